#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace sylvarin {

// The account's OAuth grant for the service's MCP endpoint. Its JSON form is
// the keyring item's value; `expiresAt` is kept as seconds since 2001-01-01
// 00:00:00 UTC (fractional), the form stored items already carry, so that an
// item decodes and encodes back to the same value.
struct VezivudGrant {
  QString clientID;
  QString accessToken;
  QString refreshToken;
  double expiresAt = 0;
  QStringList scopes;
  QString email;
  std::optional<QString> connectionID;
  bool refreshUncertain = false;

  static const QSet<QString>& requiredScopes();
  static const QSet<QString>& optionalReadScopes();

  // Throws VezivudMCPError::reconnect unless the grant belongs to `owner` and
  // is well formed (the eight rules in vezivud_grant.cpp). The clock and
  // `connectionID` are not looked at.
  void validate(const QString& owner) const;

  QSet<QString> scopeSet() const { return QSet<QString>(scopes.begin(), scopes.end()); }

  // Compact JSON; `connectionID` omitted when absent.
  QByteArray encode() const;
  // Every member but `connectionID` required with its JSON type; unknown
  // members ignored. Nothing for anything else.
  static std::optional<VezivudGrant> decode(const QByteArray& data);

  // Seconds since the grant's reference date for a wall-clock time.
  static double referenceSeconds(const QDateTime& time);

  friend bool operator==(const VezivudGrant&, const VezivudGrant&) = default;
};

// A UUID in text form: 32 hexadecimal digits of either case, grouped 8-4-4-4-12
// by hyphens (the service's ids; the system's own ids use the strict lowercase
// form of platform/strict_uuid.h).
bool parsesAsUuid(QStringView text);

}  // namespace sylvarin
