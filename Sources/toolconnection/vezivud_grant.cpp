/*
 * Checks a grant against its owner and converts it to and from compact JSON. Decoding judges only
 * the JSON types, so a decoded grant can still fail validate(), which looks at the owner, the
 * scopes and the form of the id and tokens. Expiry is a count of seconds from the start of 2001
 * UTC, the scale referenceSeconds() produces.
 */
#include "toolconnection/vezivud_grant.h"

#include "toolconnection/vezivud_mcp_error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace sylvarin {

namespace {

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
constexpr double referenceDateOffset = 978307200.0;

// Accepts 1 to 4096 bytes of ASCII letters, digits and . _ ~ + / = - only, so a space, quote or
// line break fails. Each accepted character is one byte in UTF-8, which makes the limit 4096
// characters as well.
bool isTokenText(const QString& token) {
  if (token.isEmpty() || token.toUtf8().size() > 4096) return false;
  for (const QChar c : token) {
    const char16_t u = c.unicode();
    const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                    u == u'.' || u == u'_' || u == u'~' || u == u'+' || u == u'/' || u == u'=' || u == u'-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Tests the shape alone: hyphens at offsets 8, 13, 18 and 23, hex digits of either case elsewhere.
// Version and variant digits are not looked at, and the braced form fails because it has 38
// characters.
bool parsesAsUuid(QStringView text) {
  if (text.size() != 36) return false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t u = text[i].unicode();
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (u != u'-') return false;
      continue;
    }
    const bool hex = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
    if (!hex) return false;
  }
  return true;
}

const QSet<QString>& VezivudGrant::requiredScopes() {
  static const QSet<QString> scopes = {QStringLiteral("vezivud:read"), QStringLiteral("vezivud:write"),
                                       QStringLiteral("vezivud:execute"), QStringLiteral("vezivud:manage")};
  return scopes;
}

const QSet<QString>& VezivudGrant::optionalReadScopes() {
  static const QSet<QString> scopes = {QStringLiteral("vezivud:mail:read"), QStringLiteral("vezivud:calendar:read")};
  return scopes;
}

// Every broken rule throws the same reconnect error. Scopes beyond the required four are accepted.
// The expiry must be finite but may lie in the past, and connectionID is not examined.
void VezivudGrant::validate(const QString& owner) const {
  // In this order; the first broken rule decides.
  const bool valid = email.toLower() == owner.toLower() && !owner.isEmpty() && parsesAsUuid(clientID) &&
                     !refreshUncertain && scopeSet().contains(requiredScopes()) && isTokenText(accessToken) &&
                     isTokenText(refreshToken) && std::isfinite(expiresAt);
  if (!valid) throw VezivudMCPError::reconnect();
}

QByteArray VezivudGrant::encode() const {
  QJsonObject object{
      {QStringLiteral("clientID"), clientID},
      {QStringLiteral("accessToken"), accessToken},
      {QStringLiteral("refreshToken"), refreshToken},
      {QStringLiteral("expiresAt"), expiresAt},
      {QStringLiteral("scopes"), QJsonArray::fromStringList(scopes)},
      {QStringLiteral("email"), email},
      {QStringLiteral("refreshUncertain"), refreshUncertain},
  };
  // Left out when unset, not written as null: decode() takes a missing key or a string and refuses
  // null.
  if (connectionID) object.insert(QStringLiteral("connectionID"), *connectionID);
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<VezivudGrant> VezivudGrant::decode(const QByteArray& data) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(data, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject o = document.object();
  const auto text = [&](const char* key) { return o.value(QLatin1String(key)); };
  if (!text("clientID").isString() || !text("accessToken").isString() || !text("refreshToken").isString() ||
      !text("expiresAt").isDouble() || !text("scopes").isArray() || !text("email").isString() ||
      !text("refreshUncertain").isBool()) {
    return std::nullopt;
  }
  const QJsonValue connection = text("connectionID");
  if (!connection.isUndefined() && !connection.isString()) return std::nullopt;
  VezivudGrant grant;
  // One entry that is not a string rejects the whole grant; skipping it would silently change the
  // scopes.
  for (const QJsonValue& scope : text("scopes").toArray()) {
    if (!scope.isString()) return std::nullopt;
    grant.scopes.append(scope.toString());
  }
  grant.clientID = text("clientID").toString();
  grant.accessToken = text("accessToken").toString();
  grant.refreshToken = text("refreshToken").toString();
  grant.expiresAt = text("expiresAt").toDouble();
  grant.email = text("email").toString();
  if (connection.isString()) grant.connectionID = connection.toString();
  grant.refreshUncertain = text("refreshUncertain").toBool();
  return grant;
}

// Milliseconds survive as a fraction: 2001-01-01 00:00:01.500 UTC is 978307201500 ms, which gives
// 1.5. Earlier times come out negative.
double VezivudGrant::referenceSeconds(const QDateTime& time) {
  return double(time.toMSecsSinceEpoch()) / 1000.0 - referenceDateOffset;
}

}  // namespace sylvarin
