#pragma once

#include "toolconnection/vezivud_grant.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace sylvarin::testing {

// The grant the connection builds from the service's reply to
// POST /api/native/connection, for `email`, its expiry counted from `now`.
inline VezivudGrant grantFromConnectionReply(const QJsonObject& reply, const QString& email, const QDateTime& now) {
  VezivudGrant grant;
  grant.clientID = reply.value(QStringLiteral("client_id")).toString();
  grant.accessToken = reply.value(QStringLiteral("access_token")).toString();
  grant.refreshToken = reply.value(QStringLiteral("refresh_token")).toString();
  grant.expiresAt = VezivudGrant::referenceSeconds(now) + reply.value(QStringLiteral("expires_in")).toDouble();
  grant.scopes = reply.value(QStringLiteral("scope")).toString().split(u' ', Qt::SkipEmptyParts);
  grant.email = email;
  grant.connectionID = reply.value(QStringLiteral("connection_id")).toString();
  return grant;
}

}  // namespace sylvarin::testing
