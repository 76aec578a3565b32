#pragma once

#include "../toolconnection/service_fixture.h"

#include "cloud/account_directory.h"

#include <QFile>
#include <QJsonArray>

namespace sylvarin::testing {

// The stand-in with a signed-in root client, plus what Mail review needs of
// it: a minted connection with the Mail scope and a worker registered under
// it, and the account's private directory.
class MailServiceTest : public ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    directory = AgentRuntime::accountDirectory(account);
    QFile::remove(directory + QStringLiteral("/native-mail-requests.json"));
    QFile::remove(directory + QStringLiteral("/mail-action-receipts.json"));
    service->clearLog();
  }

  // A connection with the Mail scope and a worker registered under it; the
  // target payload a worker registration returns.
  QJsonObject registerWorker(const QString& worker = QStringLiteral("7a7a7a7a-1111-4222-8333-444444444444")) {
    const QJsonObject mint = runSync(cloud->json(
        QStringLiteral("/api/native/connection"), QStringLiteral("POST"),
        QJsonObject{{"installation", worker}, {"additional_scopes", QJsonArray{QStringLiteral("vezivud:mail:read")}}}));
    const QString connection = mint.value("connection_id").toString();
    service->control("PUT", QStringLiteral("/__control/native/workers/") + worker,
                     {{"revision", 1}, {"grant_id", connection}, {"enabled", true}, {"account_id", account}});
    return QJsonObject{{"worker_id", worker}, {"connection_id", connection}, {"worker_revision", 1}};
  }

  QJsonObject mail() { return service->control("GET", QStringLiteral("/__control/mail")); }
  QList<QJsonObject> posts(const QString& path) {
    QList<QJsonObject> out;
    for (const QJsonValue& entry : service->log()) {
      const QJsonObject e = entry.toObject();
      if (e.value("method").toString() == QLatin1String("POST") && e.value("path").toString() == path) out.append(e);
    }
    return out;
  }
  QByteArray fileBytes(const QString& name) {
    QFile file(directory + u'/' + name);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("(missing)");
    return file.readAll();
  }

  QString directory;
};

}  // namespace sylvarin::testing
