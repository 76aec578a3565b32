#pragma once

// A signed-in session at the stand-in service (real TLS on loopback) and a
// client scoped to it, as the entity sheet holds one.
#include "cloud/cloud_client.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "stand_in_service.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace sylvarin::testing {

class RecordsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    root = service.makeCloud(keyring.store());
    runSync(root->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                       QJsonObject{{"email", StandInService::demoEmail}, {"password", StandInService::demoPassword}}));
    scoped = Cloud::scoped(root.get(), root->sessionBinding());
    const QJsonObject list = runSync(scoped->json(QStringLiteral("/api/clients")));
    for (const QJsonValue& c : list.value("clients").toArray()) clients.append(c.toObject());
    ASSERT_GE(clients.size(), 5);
    first = clients[0].value("id").toString();
    service.clearLog();
  }

  void TearDown() override {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  QJsonArray requests(const QString& method, const QString& prefix) {
    QJsonArray out;
    for (const QJsonValue& entry : service.log()) {
      const QJsonObject e = entry.toObject();
      if (e.value("method").toString() == method && e.value("path").toString().startsWith(prefix)) out.append(e);
    }
    return out;
  }
  static QJsonObject bodyOf(const QJsonValue& entry) {
    return QJsonDocument::fromJson(entry.toObject().value("body").toString().toUtf8()).object();
  }
  void fault(const QString& method, const QString& path, const QJsonObject& action, int times = 1) {
    service.setFaults(QJsonArray{QJsonObject{{"method", method}, {"path", path}, {"action", action}, {"times", times}}});
  }
  QJsonObject client(const QString& id) {
    return runSync(scoped->json(QStringLiteral("/api/clients/") + id)).value("client").toObject();
  }

  StandInService service;
  MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> root;
  std::shared_ptr<Cloud> scoped;
  QList<QJsonObject> clients;
  QString first;
};

}  // namespace sylvarin::testing
