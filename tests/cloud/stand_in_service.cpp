#include "stand_in_service.h"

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
  certificates_ = makePrivateDirectory(QStringLiteral("cloud-certs"));
  QProcess certs;
  certs.start(tools + QStringLiteral("/make-certs.sh"), {certificates_});
  if (!certs.waitForFinished(60'000) || certs.exitCode() != 0) {
    ADD_FAILURE() << "make-certs.sh failed: " << certs.readAllStandardError().toStdString();
    return;
  }
  authority_ = QSslCertificate::fromPath(certificates_ + QStringLiteral("/ca.pem"));

  const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
  if (node.isEmpty()) {
    ADD_FAILURE() << "node is not installed";
    return;
  }
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(node, {tools + QStringLiteral("/server.js"), QStringLiteral("--cert"), certificates_,
                        QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--seed"), seed,
                        QStringLiteral("--exit-with-stdin")});
  if (!process_.waitForStarted(30'000)) {
    ADD_FAILURE() << "the stand-in service did not start";
    return;
  }
  QByteArray line;
  while (!line.contains('\n') && process_.waitForReadyRead(30'000)) line += process_.readAllStandardOutput();
  const QByteArray prefix = "listening ";
  if (!line.startsWith(prefix)) {
    ADD_FAILURE() << "the stand-in service did not report its port: " << line.toStdString();
    return;
  }
  origin_ = QUrl(QString::fromUtf8(line.mid(prefix.size()).trimmed()));
}

StandInService::~StandInService() {
  if (process_.state() != QProcess::NotRunning) {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(10'000)) {
      process_.kill();
      process_.waitForFinished(10'000);
    }
  }
}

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
  tls.addCaCertificates(authority_);
  request.setSslConfiguration(tls);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* reply = network_.sendCustomRequest(request, verb, QJsonDocument(body).toJson());
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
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
  return control("GET", QStringLiteral("/__control/log")).value(QStringLiteral("entries")).toArray();
}
void StandInService::clearLog() { control("DELETE", QStringLiteral("/__control/log")); }
void StandInService::expireSessions() { control("POST", QStringLiteral("/__control/expire-sessions")); }

}  // namespace sylvarin::testing
