/*
 * Checks, serialises and saves the agent's settings. Validation throws at the first rule that
 * fails, and its URL rule cuts scheme, authority and host out of the raw text by position. Reading
 * JSON back checks only that the members are strings, so the result may still fail validation.
 * Saving takes finished bytes and does not look inside them.
 */
#include "cloud/agent_configuration.h"

#include "platform/grapheme_count.h"

#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "workspace/workspace_locations.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <sys/stat.h>

#include <cerrno>

namespace sylvarin {

namespace AgentConfigurationRules {

bool isAcceptedServiceURL(const QString& text) {
  // QUrl lowercases the scheme and host it reports, so the exact-case rules
  // read the raw text; QUrl in strict mode only vouches for overall syntax.
  if (!QUrl(text, QUrl::StrictMode).isValid()) return false;
  const qsizetype colon = text.indexOf(u':');
  // Covers both a missing colon (-1) and an empty scheme (0).
  if (colon <= 0) return false;
  const QString scheme = text.left(colon);
  if (scheme != u"https" && scheme != u"http") return false;
  if (!QStringView(text).mid(colon + 1).startsWith(u"//")) return false;  // no authority, no host
  if (text.contains(u'?') || text.contains(u'#')) return false;          // even an empty one

  const qsizetype authorityStart = colon + 3;
  qsizetype authorityEnd = text.indexOf(u'/', authorityStart);
  if (authorityEnd < 0) authorityEnd = text.size();
  const QString authority = text.mid(authorityStart, authorityEnd - authorityStart);
  if (authority.contains(u'@')) return false;  // a user or password

  QString host;
  // An IPv6 host has colons of its own, so it is read up to its bracket; cutting at the first
  // colon would leave only "[".
  if (authority.startsWith(u'[')) {
    const qsizetype close = authority.indexOf(u']');
    if (close < 0) return false;
    host = authority.mid(1, close - 1);
    const QStringView rest = QStringView(authority).mid(close + 1);
    if (!rest.isEmpty() && !rest.startsWith(u':')) return false;
  } else {
    host = authority.section(u':', 0, 0);
  }
  if (host.isEmpty()) return false;
  if (scheme == u"https") return true;
  // Plain http is for this machine only, and the whole host must match: "localhost.example" is
  // refused.
  return host == u"localhost" || host == u"127.0.0.1" || host == u"::1";
}

}  // namespace AgentConfigurationRules

namespace {

// A workspace volume whose daemon has gone answers ENOTCONN: the folder is
// there, only its volume must be attached again, which preparing it does.
bool isExistingDirectory(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return errno == ENOTCONN;
  // stat follows symbolic links, so a link to a folder counts as a folder.
  return S_ISDIR(st.st_mode);
}

}  // namespace

void AgentConfiguration::validate() const {
  if (!AgentConfigurationRules::isAcceptedServiceURL(serviceURL)) {
    throw SylvarinError::message(QStringLiteral("Use an HTTPS service URL, or a local service."));
  }
  // Trimming serves only the blank test; the length counts the untrimmed text, outer spaces
  // included.
  if (model.trimmed().isEmpty() || graphemeCount(model) > maximumModelLength) {
    throw SylvarinError::message(QStringLiteral("Choose a model."));
  }
  // The location rules get an absolute path even for a relative workspace, which is then refused
  // by the next check.
  WorkspaceLocations::validate(QDir::current().absoluteFilePath(workspace));
  if (!workspace.startsWith(u'/') || !isExistingDirectory(workspace)) {
    throw SylvarinError::message(QStringLiteral("Choose an existing workspace folder."));
  }
}

QByteArray AgentConfiguration::toJson() const {
  QJsonObject object;
  object.insert(QStringLiteral("serviceURL"), serviceURL);
  object.insert(QStringLiteral("model"), model);
  object.insert(QStringLiteral("workspace"), workspace);
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<AgentConfiguration> AgentConfiguration::fromJson(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  const QJsonValue url = object.value(QStringLiteral("serviceURL"));
  const QJsonValue model = object.value(QStringLiteral("model"));
  const QJsonValue workspace = object.value(QStringLiteral("workspace"));
  // A missing member reads as undefined, not as a string, so it is refused here too.
  if (!url.isString() || !model.isString() || !workspace.isString()) return std::nullopt;
  return AgentConfiguration{url.toString(), model.toString(), workspace.toString()};
}

void writeAgentSettings(const QByteArray& settings, const QString& root) {
  const QString name = QStringLiteral("agent.json");
  try {
    PrivateJSONFile::write(settings, root, name);
  } catch (...) {
    // Whatever the writer threw is replaced, so the caller sees one error type but not the
    // underlying cause.
    throw SylvarinError::message(
        QStringLiteral("Could not save the agent settings to %1. Check that the account folder is yours alone and "
                       "writable and that the disk has room, then try again.")
            .arg(QDir(root).filePath(name)));
  }
}

}  // namespace sylvarin
