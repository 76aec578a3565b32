#pragma once

#include "support/node_stand_in.h"

#include "cloud/cloud_client.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <memory>

namespace sylvarin::testing {

// The stand-in cloud service (tools/cloud) run for one test: a fresh
// throw-away CA and server certificate made with openssl, the service on a
// free loopback port, stopped when this object goes away.
class StandInService {
 public:
  explicit StandInService(const QString& seed = QStringLiteral("demo"));
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  bool started() const { return !origin_.isEmpty(); }
  QUrl origin() const { return origin_; }
  const QList<QSslCertificate>& authority() const { return authority_; }
  // The folder of the test CA ("ca.pem"), for a client in another process.
  const QString& certificatesDirectory() const { return certificates_; }

  // A root client that trusts the test CA, over the real network.
  std::shared_ptr<Cloud> makeCloud(CredentialStore store) const;

  // Control endpoints (never reachable through Cloud).
  void setFaults(const QJsonArray& faults);
  QJsonArray log();
  void clearLog();
  void expireSessions();
  // Any control endpoint: verb, path under /__control/, JSON body.
  QJsonObject control(const QByteArray& verb, const QString& path, const QJsonObject& body = {});

  static inline const QString demoEmail = QStringLiteral("owner@sylvarin.test");
  static inline const QString demoPassword = QStringLiteral("sylvarin-demo");

 private:
  NodeStandIn server_;
  QString certificates_;
  QUrl origin_;
  QList<QSslCertificate> authority_;
  QNetworkAccessManager network_;
};

}  // namespace sylvarin::testing
