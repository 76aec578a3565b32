/*
 * Starts the service as a separate process with certificates made for it and reaches it in two
 * ways. makeCloud() builds the client under test, while control() sends requests of its own to set
 * faults, handle the log and expire sessions. Both use the origin and authority that the
 * constructor fills in, so the server must have started first.
 */
#include "stand_in_service.h"

#include "support/node_stand_in.h"
#include "support/temporary_home.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

namespace sylvarin::testing {

StandInService::StandInService(const QString& seed) {
  const QString tools = QStringLiteral(SYLVARIN_CLOUD_STAND_IN_DIR);
  certificates_ = makeStandInCertificates(tools + QStringLiteral("/make-certs.sh"), QStringLiteral("cloud-certs"));
  // Without certificates the server is not started and origin_ stays empty.
  if (certificates_.isEmpty()) return;
  authority_ = QSslCertificate::fromPath(certificates_ + QStringLiteral("/ca.pem"));
  // Port 0 lets the system pick a free port, so runs side by side do not collide; the address
  // comes back from start().
  QStringList arguments{tools + QStringLiteral("/server.js"), QStringLiteral("--cert"), certificates_,
                        QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--seed"), seed,
                        QStringLiteral("--exit-with-stdin")};
#ifdef SYLVARIN_CHAT_FILE_TOKEN_PREFIX
  // Tests that publish chat files: the service issues the tokens this build
  // expects.
  arguments << QStringLiteral("--chat-file-token-prefix") << QStringLiteral(SYLVARIN_CHAT_FILE_TOKEN_PREFIX);
#endif
  origin_ = server_.start(arguments, QStringLiteral("the stand-in service"));
}

StandInService::~StandInService() = default;

std::shared_ptr<Cloud> StandInService::makeCloud(CredentialStore store) const {
  CloudConnection connection;
  connection.origin = origin_;
  connection.trustedCertificates = authority_;
  return std::make_shared<Cloud>(std::move(store), connection);
}

QJsonObject StandInService::control(const QByteArray& verb, const QString& path, const QJsonObject& body) {
  QUrl url = origin_;
  url.setPath(path);
  QNetworkRequest request(url);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // The authority is added for this request alone, leaving the process-wide TLS defaults as they
  // were.
  tls.addCaCertificates(authority_);
  request.setSslConfiguration(tls);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* reply = network_.sendCustomRequest(request, verb, QJsonDocument(body).toJson());
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
  // A finished reply would not signal again, so the loop is entered only while it is pending. The
  // wait is at most 30 seconds.
  if (!reply->isFinished()) loop.exec();
  const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
  EXPECT_EQ(reply->error(), QNetworkReply::NoError) << path.toStdString();
  reply->deleteLater();
  return out;
}

void StandInService::setFaults(const QJsonArray& faults) {
  control("PUT", QStringLiteral("/__control/faults"), QJsonObject{{QStringLiteral("faults"), faults}});
}
QJsonArray StandInService::log() {
  // A reply without entries gives an empty array.
  return control("GET", QStringLiteral("/__control/log")).value(QStringLiteral("entries")).toArray();
}
void StandInService::clearLog() { control("DELETE", QStringLiteral("/__control/log")); }
void StandInService::expireSessions() { control("POST", QStringLiteral("/__control/expire-sessions")); }

}  // namespace sylvarin::testing
