#pragma once

#include "../cloud/memory_credential_store.h"
#include "../cloud/stand_in_service.h"
#include "connection_teardown.h"
#include "minted_grant.h"
#include "cloud/account_directory.h"
#include "cloud/cloud_client.h"
#include "cloud/sylvarin_error.h"
#include "cloud/transport_error.h"
#include "platform/strict_uuid.h"
#include "platform/clock.h"
#include "platform/run_sync.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_grant.h"
#include "toolconnection/vezivud_mcp_client.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "support/setup_writes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace sylvarin::testing {

inline const QString ownerEmail = QStringLiteral("owner@sylvarin.test");
inline const QString leaseNamespace = QStringLiteral("test-namespace");
inline const QString installation = QStringLiteral("0f0f0f0f-1111-4222-8333-444444444444");

// The error a task ends with, for expectations on its kind.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> task) {
  try {
    runSync(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

inline std::optional<VezivudMCPError::Case> mcpCase(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const VezivudMCPError& e) {
    return e.kind();
  } catch (...) {
    return std::nullopt;
  }
}

inline QString textOf(const std::exception_ptr& error) {
  if (!error) return QStringLiteral("(no error)");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
}

// The stand-in service, started once per test suite and reset before every
// test; a signed-in root client; a manual clock and a movable wall clock.
class ServiceTest : public ::testing::Test {
 public:
  static inline StandInService* service = nullptr;

  static void SetUpTestSuite() { service = new StandInService(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(service->started());
    service->control("POST", QStringLiteral("/__control/reset"));
    service->clearLog();
    cloud = service->makeCloud(cloudKeyring.store());
    const QJsonObject login = runSync(cloud->json(
        QStringLiteral("/api/login"), QStringLiteral("POST"),
        QJsonObject{{QStringLiteral("email"), ownerEmail}, {QStringLiteral("password"), StandInService::demoPassword}}));
    account = login.value(QStringLiteral("account_id")).toString();
    service->clearLog();
  }

  void TearDown() override {
    // Let sleepers woken by cancellation leave the manual clock before it goes.
    QCoreApplication::processEvents();
    // A client the test let go is only queued for deletion, and no event loop
    // outside exec() deletes it. Left queued, it outlives the suite's
    // stand-in with its network thread and TLS connections still alive while
    // the process exits, which can crash after every test passed. Delete it
    // now, while the clock and keyring it refers to still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Drops a client now: the program's clients are deleted from the event
  // loop, and its lock must be gone before the next step of a test.
  static void dispose(std::shared_ptr<VezivudMCPClient>& client) {
    client->reset();
    client.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // A fresh account directory and its worker identity, and a connection
  // verified for that worker, which the stand-in holds registered and enabled.
  void connectWorker(QString& root, QString& worker, std::unique_ptr<VezivudConnection>& connection) {
    QDir(AgentRuntime::accountDirectory(account)).removeRecursively();
    root = AgentRuntime::accountDirectory(account);
    worker = SetupWrites::around([&] { return LocalWorkerIdentity::load(root); });
    connection = std::make_unique<VezivudConnection>([this] { return makeClient(); });
    runSync(connection->connect(ownerEmail, cloud.get(), worker, false, {}));
    ASSERT_TRUE(connection->verifiedConnectionID());
    service->control("PUT", QStringLiteral("/__control/native/workers/") + worker,
                     {{"enabled", true}, {"account_id", account}});
  }

  std::shared_ptr<VezivudMCPClient> makeClient() {
    VezivudMCPClient::Connection connection;
    connection.origin = service->origin();
    connection.trustedCertificates = service->authority();
    return VezivudMCPClient::make(keyring.store(), connection, leaseNamespace, [this] { return now; }, clock);
  }

  // A grant minted by the service for the signed-in session, as the
  // connection builds it.
  VezivudGrant mint(const QJsonArray& additionalScopes = {}) {
    const QJsonObject reply = runSync(cloud->json(
        QStringLiteral("/api/native/connection"), QStringLiteral("POST"),
        QJsonObject{{QStringLiteral("installation"), installation},
                    {QStringLiteral("additional_scopes"), additionalScopes}}));
    const VezivudGrant grant = grantFromConnectionReply(reply, ownerEmail, now);
    service->clearLog();
    return grant;
  }

  void setFaults(const QJsonArray& faults) { service->setFaults(faults); }
  void setSettings(const QJsonObject& settings) {
    service->control("PUT", QStringLiteral("/__control/native/settings"), settings);
  }

  // The logged requests to `path` (without the query), in order.
  QList<QJsonObject> requests(const QString& path) {
    QList<QJsonObject> out;
    for (const QJsonValue& entry : service->log()) {
      const QJsonObject e = entry.toObject();
      if (QUrl(e.value(QStringLiteral("path")).toString()).path() == path) out.append(e);
    }
    return out;
  }
  // The JSON-RPC methods of the logged /mcp requests, in order.
  QStringList rpcMethods() {
    QStringList out;
    for (const QJsonObject& e : requests(QStringLiteral("/mcp"))) {
      out.append(QJsonDocument::fromJson(e.value(QStringLiteral("body")).toString().toUtf8())
                     .object()
                     .value(QStringLiteral("method"))
                     .toString());
    }
    return out;
  }
  static QJsonObject bodyOf(const QJsonObject& entry) {
    return QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
  }

  std::optional<VezivudGrant> storedGrant() {
    const std::optional<QByteArray> data = keyring.item(VezivudMCPClient::key(ownerEmail));
    return data ? VezivudGrant::decode(*data) : std::nullopt;
  }

  MemoryCredentialStore cloudKeyring;
  MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> cloud;
  QString account;
  ManualClock clock;
  QDateTime now = QDateTime::currentDateTimeUtc();
};

inline QJsonObject rule(const QString& path, const QJsonObject& action, const QJsonObject& match = {}) {
  QJsonObject r = match;
  r.insert(QStringLiteral("path"), path);
  r.insert(QStringLiteral("action"), action);
  return r;
}

}  // namespace sylvarin::testing
