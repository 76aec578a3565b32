// The Settings page used the way a new user follows the run command's
// printed lines, with every real part behind it: Custom server, the stand-in
// model's URL, key and model, Import folder (a real workspace volume), Apply
// changes until "Ready", "Run queued tasks locally" on; then a queued chat is
// answered by the local agent. The stand-in model serves the build's
// development certificate, which the model bridge trusts by itself (no test
// CA is handed to it). The workspace label's context menu then shows the
// prepared workspace.
#include "ui/named_field.h"
#include "app_state_test_support.h"
#include "cloud/build_settings.h"
#include "memory_credential_store.h"
#include "modelrelay/stand_in_model.h"
#include "platform/file_revealer.h"
#include "platform/run_sync.h"
#include "settings/views/settings_page.h"
#include "stand_in_service.h"
#include "toolconnection/vezivud_mcp_client.h"
#include "ui_test_support.h"
#include "volume_test_support.h"
#include "workspace/workspace_isolation.h"
#include "support/notice_text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

using testing::MemoryCredentialStore;
using testing::StandInModel;
using testing::StandInService;

class RecordingRevealer : public FileRevealer {
 public:
  explicit RecordingRevealer(QStringList* log) : log_(log) {}
  void open(const QString& folder) override { log_->append(QStringLiteral("open:") + folder); }
  QCoro::Task<bool> reveal(QString path) override {
    log_->append(QStringLiteral("reveal:") + path);
    co_return true;
  }

 private:
  QStringList* log_;
};

TEST(SettingsConnect, TheLocalAgentConnectsThroughTheSettingsPageAndAnswersAChat) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  const QString developmentCA = BuildSettings::cloudCaFile();
  if (developmentCA.isEmpty() || !QFileInfo::exists(developmentCA))
    GTEST_SKIP() << "this build trusts no development CA (SYLVARIN_CLOUD_CA_FILE)";
  StandInService service;
  StandInModel::Options options;
  options.key = QStringLiteral("sylvarin-demo-key");
  options.model = QStringLiteral("sylvarin-demo");
  options.certificates = QFileInfo(developmentCA).absolutePath();
  StandInModel model(options);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(model.started());
  MemoryCredentialStore cloudKeyring;
  MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> cloud = service.makeCloud(cloudKeyring.store());
  auto defaults = std::make_unique<UserDefaults>(testing::makePrivateDirectory(QStringLiteral("prefs")) +
                                                 QStringLiteral("/preferences.json"));
  AppState::Makers makers;
  StandInService* stand = &service;
  CredentialStore grants = keyring.store();
  makers.mcp = [stand, grants] {
    return std::make_unique<VezivudConnection>([stand, grants] {
      VezivudMCPClient::Connection c;
      c.origin = stand->origin();
      c.trustedCertificates = stand->authority();
      return VezivudMCPClient::make(grants, c, QStringLiteral("settings"),
                                    [] { return QDateTime::currentDateTimeUtc(); }, Clock::system());
    });
  };
  makers.credentials = keyring.store();
  // The application's own parts: the bridge gets no extra certificates.
  auto runtime = std::make_unique<VozaExecutionRuntime>(Clock::system(), ExecutionPartMakers::real());
  auto state = std::make_unique<AppState>(cloud.get(), std::move(runtime), false, defaults.get(), std::move(makers));
  AppState& app = *state;
  QStringList revealed;
  app.fileRevealer = std::make_shared<RecordingRevealer>(&revealed);
  const QString project = testing::makePrivateDirectory(QStringLiteral("demo-project"));
  testing::writeFile(project + QStringLiteral("/readme.txt"), "The demo project.\n");
  int panels = 0;
  app.chooseFolder = [&] {
    ++panels;
    return std::optional<QString>(project);
  };

  runSync(app.signIn(StandInService::demoEmail, StandInService::demoPassword));
  ASSERT_TRUE(app.authenticated()) << testing::noticesText(app.notices()).toStdString();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.agentConnecting(); }, 60000));

  auto page = std::make_unique<SettingsPage>(app);
  page->resize(1000, 800);
  testing::showWindow(page.get());
  SettingsPage& p = *page;
  // The printed lines: Custom server, its URL, key and model.
  const int custom = p.serverPicker()->findText(QStringLiteral("Custom server"));
  ASSERT_GE(custom, 0);
  p.serverPicker()->setCurrentIndex(custom);
  emit p.serverPicker()->activated(custom);
  ASSERT_TRUE(p.serviceURLField()->isVisible());
  QUrl url = model.base();
  url.setHost(QStringLiteral("localhost"));
  p.serviceURLField()->lineEdit()->clear();
  QTest::keyClicks(p.serviceURLField()->lineEdit(), url.toString());
  p.apiKeyField()->clear();
  QTest::keyClicks(p.apiKeyField(), options.key);
  p.modelField()->lineEdit()->clear();
  QTest::keyClicks(p.modelField()->lineEdit(), options.model);
  EXPECT_EQ(app.config().serviceURL, url.toString());

  // Import folder: the demo project becomes the account's workspace volume.
  ASSERT_TRUE(p.importButton()->isEnabled());
  QTest::mouseClick(p.importButton(), Qt::LeftButton);
  EXPECT_EQ(panels, 1);
  ASSERT_TRUE(testing::waitUntil([&] { return !app.agentConnecting(); }, 60000)) << app.agentStatus().toStdString();
  EXPECT_TRUE(testing::noticesText(app.notices()).isEmpty()) << testing::noticesText(app.notices()).toStdString();
  EXPECT_NE(app.config().workspace, QString());
  EXPECT_EQ(p.workspaceLabel()->toolTip(), app.config().workspace);

  // A run's failure reported before, and the service not heard: their texts
  // are shown until the agent is connected again, and not beside "Ready". A
  // page's notice is no notice of the agent's and stays.
  const QString failed = QStringLiteral("The task failed because an operation could not be confirmed.");
  app.executor().notice(failed);
  EXPECT_EQ(testing::noticeOf(app.notices(), NoticeOwner::queue()), failed);
  app.desktop().unanswered(DesktopWorker::unansweredText());
  EXPECT_EQ(testing::noticeOf(app.notices(), NoticeOwner::worker()), DesktopWorker::unansweredText());
  const QString changed = QStringLiteral("This task changed. Reload it.");
  app.raiseNotice(NoticeOwner::onPage(Page::Tasks), changed);

  // Apply changes (or Retry, before the first connection) until "Ready".
  ASSERT_TRUE(p.connectButton()->isEnabled());
  QTest::mouseClick(p.connectButton(), Qt::LeftButton);
  ASSERT_TRUE(testing::waitUntil([&] { return app.agentConnected() && !app.agentConnecting(); }, 90000))
      << app.agentStatus().toStdString() << " / " << testing::noticesText(app.notices()).toStdString();
  EXPECT_EQ(app.agentStatus(), QStringLiteral("Ready"));
  EXPECT_EQ(testing::noticesText(app.notices()), changed);
  app.clearNotice(NoticeOwner::onPage(Page::Tasks));
  EXPECT_EQ(p.connectButton()->text(), QStringLiteral("Apply changes"));
  EXPECT_TRUE(p.apiKeyField()->text().isEmpty() || p.apiKeyField()->text() == options.key);

  // The workspace label's menu shows the prepared workspace.
  const QStringList offered = testing::pickFromContextMenu(p.workspaceLabel(), QStringLiteral("Show workspace in file manager"));
  EXPECT_EQ(offered, QStringList{QStringLiteral("Show workspace in file manager")});
  // The volume is proved off the main thread before the folder is shown.
  ASSERT_TRUE(testing::waitUntil([&] { return !revealed.isEmpty(); }, 30000)) << testing::noticesText(app.notices()).toStdString();
  ASSERT_EQ(revealed.size(), 1);
  EXPECT_EQ(revealed.first(), QStringLiteral("open:") + app.config().workspace);

  // "Run queued tasks locally", then a queued chat answered by the local agent.
  ASSERT_FALSE(p.workerToggle()->isChecked());
  p.workerToggle()->click();
  EXPECT_TRUE(app.workerEnabled());
  EXPECT_TRUE(p.workerToggle()->isChecked());
  const QString id =
      service
          .control("POST", QStringLiteral("/__control/executions/enqueue"),
                   QJsonObject{{"account_id", app.account()},
                               {"kind", "chat"},
                               {"context", QJsonObject{{"conversation_turn",
                                                        QJsonObject{{"message_id", "turn-1"},
                                                                    {"instruction", "What is in the project?"}}}}}})
          .value("id")
          .toString();
  ASSERT_FALSE(id.isEmpty());
  const auto record = [&] { return service.control("GET", QStringLiteral("/__control/executions/") + id); };
  ASSERT_TRUE(testing::waitUntil([&] { return record().value("state").toString() == QStringLiteral("completed"); }, 90000))
      << QJsonDocument(record()).toJson().toStdString() << app.agentStatus().toStdString();
  EXPECT_TRUE(record().value("result").toObject().value("result").toString().startsWith(QStringLiteral("You said: ")));
  EXPECT_FALSE(model.log().isEmpty());

  // A field edited after "Ready": the status asks for Apply, and nothing is
  // claimed with the settings the agent still runs with.
  p.modelField()->lineEdit()->clear();
  QTest::keyClicks(p.modelField()->lineEdit(), QStringLiteral("another-model"));
  EXPECT_TRUE(app.agentSettingsPending());
  EXPECT_EQ(p.statusLabel()->text(), SettingsPage::pendingText);
  EXPECT_EQ(p.connectButton()->text(), QStringLiteral("Apply changes"));
  EXPECT_FALSE(app.executor().hasQueue());
  // Typed back as it was: the queue runs again without an Apply.
  p.modelField()->lineEdit()->clear();
  QTest::keyClicks(p.modelField()->lineEdit(), options.model);
  EXPECT_FALSE(app.agentSettingsPending());
  EXPECT_EQ(p.statusLabel()->text(), QStringLiteral("Ready"));
  ASSERT_TRUE(testing::waitUntil([&] { return app.executor().hasQueue(); }, 30000));
  // A key typed anew is a change too; a chat queued meanwhile waits for the
  // Apply and is answered after it.
  QTest::keyClicks(p.apiKeyField(), options.key);
  EXPECT_EQ(p.statusLabel()->text(), SettingsPage::pendingText);
  EXPECT_FALSE(app.executor().hasQueue());
  const QString second =
      service
          .control("POST", QStringLiteral("/__control/executions/enqueue"),
                   QJsonObject{{"account_id", app.account()},
                               {"kind", "chat"},
                               {"context", QJsonObject{{"conversation_turn",
                                                        QJsonObject{{"message_id", "turn-2"},
                                                                    {"instruction", "And now?"}}}}}})
          .value("id")
          .toString();
  ASSERT_FALSE(second.isEmpty());
  // A claim already in flight when the key was typed ends first (a connect
  // waits for no claim).
  ASSERT_TRUE(testing::waitUntil([&] { return !app.executor().claiming() && !app.executor().run; }, 30000));
  QTest::mouseClick(p.connectButton(), Qt::LeftButton);
  EXPECT_TRUE(app.agentConnecting());
  ASSERT_TRUE(testing::waitUntil([&] { return app.agentConnected() && !app.agentConnecting(); }, 90000))
      << app.agentStatus().toStdString();
  EXPECT_EQ(p.statusLabel()->text(), QStringLiteral("Ready"));
  const auto secondRecord = [&] { return service.control("GET", QStringLiteral("/__control/executions/") + second); };
  ASSERT_TRUE(testing::waitUntil(
      [&] { return secondRecord().value("state").toString() == QStringLiteral("completed"); }, 90000))
      << QJsonDocument(secondRecord()).toJson().toStdString() << app.agentStatus().toStdString();

  page.reset();
  runSync(app.shutdown(), std::chrono::seconds(60));
  state.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  WorkspaceIsolation::unregisterAllForTesting();
  testing::detachTestVolumes();
}

}  // namespace
}  // namespace sylvarin
