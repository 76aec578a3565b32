#pragma once

#include "../state/app_state_test_support.h"
#include "../cloud/memory_credential_store.h"
#include "../cloud/stand_in_service.h"

#include "cloud/account_directory.h"
#include "platform/run_sync.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_mcp_client.h"
#include "support/setup_writes.h"
#include "support/notice_text.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace sylvarin::testing {

// The application state signed in to the stand-in with the real cloud tool
// connection and the real local worker, and the agent flags as a connected
// agent leaves them. The executor, the runtime and the sounds record only.
class MailStateTest : public ::testing::Test {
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
    cloud = service->makeCloud(cloudKeyring.store());
    defaults = std::make_unique<UserDefaults>(makePrivateDirectory(QStringLiteral("prefs")) +
                                              QStringLiteral("/preferences.json"));
    AppState::Makers makers;
    // The makers are moved into the state and may run after SetUp has returned, so they capture
    // copies of this pointer and the store, not references to locals.
    StandInService* stand = service;
    CredentialStore store = grants.store();
    makers.mcp = [stand, store] {
      return std::make_unique<VezivudConnection>([stand, store] {
        VezivudMCPClient::Connection c;
        c.origin = stand->origin();
        c.trustedCertificates = stand->authority();
        return VezivudMCPClient::make(store, c, QStringLiteral("mail"),
                                      [] { return QDateTime::currentDateTimeUtc(); }, Clock::system());
      });
    };
    auto r = recorder;
    makers.executor = [r](VozaExecutionRuntime*, VezivudConnection*, Cloud*) {
      return std::make_unique<RecordingExecutor>(r);
    };
    makers.audio = [r] { return std::make_unique<RecordingAudio>(r); };
    makers.clock = &clock;
    state = std::make_unique<AppState>(cloud.get(), std::make_unique<RecordingRuntime>(r), false, defaults.get(),
                                       std::move(makers));
    runSync(state->signIn(StandInService::demoEmail, StandInService::demoPassword));
    ASSERT_TRUE(state->authenticated()) << testing::noticesText(state->notices()).toStdString();
    directory = AgentRuntime::accountDirectory(state->account());
    // Each test signs in with the same demo account, so requests saved by an earlier test could
    // still be in its directory.
    for (const char* name : {"native-mail-requests.json", "mail-action-receipts.json", "meeting-requests.json"})
      QFile::remove(directory + u'/' + QLatin1String(name));
    service->clearLog();
  }

  // The state goes first, while the clock, preferences and cloud it points to still exist; events
  // left in the queue are then delivered before those members are destroyed.
  void TearDown() override {
    state.reset();
    QCoreApplication::sendPostedEvents();
  }

  AppState& app() { return *state; }
  std::optional<QUuid> session() { return app().sessionToken(); }

  // The grant a connected agent holds, with or without the Mail scope.
  void connectTool(bool mail) {
    // connect receives a raw pointer, so the member keeps this cloud alive after the method
    // returns.
    toolCloud = app().sessionCloud();
    const QString worker = SetupWrites::around([&] { return LocalWorkerIdentity::load(directory); });
    QSet<QString> scopes;
    if (mail) scopes.insert(QStringLiteral("vezivud:mail:read"));
    runSync(app().mcp().connect(StandInService::demoEmail, toolCloud.get(), worker, false, scopes));
    app().setAgentConnected(true);
    app().setAgentStatus(QStringLiteral("Ready"));
    service->clearLog();
  }

  // Returns the text the application would show for the error, or an empty string when the work
  // succeeds.
  QString failure(QCoro::Task<> work) {
    try {
      runSync(std::move(work));
    } catch (const std::exception&) {
      return AppState::describe(std::current_exception());
    }
    return QString();
  }

  QStringList requests() {
    QStringList out;
    for (const QJsonValue& entry : service->log())
      out.append(entry.toObject().value("method").toString() + u' ' + entry.toObject().value("path").toString());
    return out;
  }
  // The path is matched by its beginning, so a review path also finds the requests for drafts
  // below it.
  QList<QJsonObject> logged(const QString& method, const QString& pathStart) {
    QList<QJsonObject> out;
    for (const QJsonValue& entry : service->log()) {
      const QJsonObject e = entry.toObject();
      if (e.value("method").toString() == method && e.value("path").toString().startsWith(pathStart)) out.append(e);
    }
    return out;
  }
  static QJsonObject bodyOf(const QJsonObject& entry) {
    return QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
  }
  QByteArray fileBytes(const QString& name) {
    QFile file(directory + u'/' + name);
    // The marker tells an absent file from an empty one.
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("(missing)");
    return file.readAll();
  }
  void hold(const QString& method, const QString& path) {
    service->setFaults(QJsonArray{QJsonObject{{"method", method}, {"path", path}, {"action", QJsonObject{{"hold", true}}}}});
  }
  void release() { service->control("POST", QStringLiteral("/__control/release")); }
  bool arrived(const QString& method, const QString& pathStart) {
    return waitUntil([&] { return !logged(method, pathStart).isEmpty(); });
  }

  MemoryCredentialStore cloudKeyring;
  MemoryCredentialStore grants;
  std::shared_ptr<Cloud> cloud;
  std::shared_ptr<Cloud> toolCloud;
  std::unique_ptr<UserDefaults> defaults;
  ManualClock clock;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Declared after the objects it points to, so that it is destroyed before them even without
  // TearDown.
  std::unique_ptr<AppState> state;
  QString directory;
};

}  // namespace sylvarin::testing
