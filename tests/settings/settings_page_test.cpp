// The Settings page and its Skills tab offscreen, over a signed-in state and
// the stand-in service over real TLS.
#include "ui/group_disclosure.h"
#include "support/clock_moving_wait.h"
#include "ui/long_text.h"
#include "ui/named_field.h"
#include "app_state_test_support.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "settings/views/settings_page.h"
#include "settings/views/skills_settings.h"
#include "stand_in_service.h"
#include "ui_test_support.h"
#include "support/notice_text.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QPointer>
#include <QApplication>

#include <gtest/gtest.h>

#include <functional>

namespace sylvarin {
namespace {

using testing::MemoryCredentialStore;
using testing::StandInService;
using testing::StateUnderTest;
using testing::waitUntil;

class SettingsPageTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Whatever a test puts into the service is still there when the next
  // one starts, which is why SetUp posts a reset before anything reads from it.
  static void SetUpTestSuite() { service = new StandInService; }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  // A fatal assertion here makes the test framework skip the test's body, so a test can rely on a
  // started service and an authenticated state. The reset comes before the sign-in so that the
  // sign-in already meets the fresh data.
  void SetUp() override {
    ASSERT_TRUE(service->started());
    service->control("POST", "/__control/reset");
    cloud = service->makeCloud(keyring.store());
    s = std::make_unique<StateUnderTest>(cloud.get());
    runSync(state().signIn(StandInService::demoEmail, StandInService::demoPassword));
    ASSERT_TRUE(state().authenticated()) << testing::noticesText(state().notices()).toStdString();
    asked.clear();
    answer = false;
    // The question is a static hook of the class and not of one view, so it is installed anew for
    // each test, bound to this test's asked and answer. With answer false, the default, a question
    // about unsaved edits is refused; a test that wants to go on must set answer to true before
    // the click.
    SkillsSettings::question() = [this](QWidget*, const QString& title, const QString&) {
      asked.append(title);
      return answer;
    };
  }

  // The page goes first because it was built on a reference to the state. The events pumped after
  // each step let work that was already posted run while the objects that remain still exist.
  void TearDown() override {
    page.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    s.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  AppState& state() { return *s->state; }

  // Makes a new page for the session that is signed in now, 1000 by 800 and shown. The new page is
  // constructed before the assignment destroys the one it replaces, so a loop that opens a page
  // per case resets page first if the two must not live together. References from an earlier call
  // end with the old page.
  SettingsPage& openPage() {
    page = std::make_unique<SettingsPage>(state());
    page->resize(1000, 800);
    testing::showWindow(page.get());
    return *page;
  }

  // The Skills tab with its first read done.
  SkillsSettings& openSkills() {
    openPage().setTab(QStringLiteral("Skills"));
    SkillsSettings* view = page->skillsView();
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(view);
    // The rows are made a step per turn of the event loop after they arrive,
    // and a row put in a shown list shows on the turn after: wait for both.
    EXPECT_TRUE(waitUntil([&] {
      // Three conditions, since each can hold too early by itself: the read must be over, it must
      // have brought rows, and the steps that make the widgets must have ended. A library without
      // skills would let this wait run out, so tests of an empty or failed first read, or of a
      // list still being made, open the tab by hand.
      return !view->library()->loading() && !view->library()->rows().isEmpty() && !view->listBuilding();
    }));
    QCoreApplication::processEvents();
    return *view;
  }

  // Counts the entries the state under test has logged so far. The sign-in may have left some, so
  // a test compares two readings and not one reading with zero.
  int applyFilterCalls() { return int(state().calls().count(QStringLiteral("applyFilter"))); }

  // Gives the groups' keys, not the words shown. A key joins the kind and the group, as in
  // "custom:Sales", so a core and a custom group of the same name stay distinct in a comparison.
  static QStringList titles(const QList<GroupDisclosure*>& groups) {
    QStringList out;
    for (GroupDisclosure* g : groups) out.append(g->objectName());
    return out;
  }
  // Gives the text on each row, in the order of the list passed in. For a very long skill name
  // that is only its start.
  static QStringList names(const QList<QPushButton*>& rows) {
    QStringList out;
    for (QPushButton* r : rows) out.append(r->text());
    return out;
  }

  static inline StandInService* service = nullptr;
  // The order of these members matters if they are left to be destroyed by themselves: the reverse
  // of the declarations lets the page go before the state, the state before the cloud, and the
  // cloud before the keyring whose store it was made with.
  MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> cloud;
  std::unique_ptr<StateUnderTest> s;
  std::unique_ptr<SettingsPage> page;
  QStringList asked;
  bool answer = false;
};

TEST_F(SettingsPageTest, ProviderFieldsShowOnlyForTheCustomServerAndKeepTheirValues) {
  SettingsPage& p = openPage();
  // The page is already open when the state is changed, so these lines also show that its fields
  // follow the state and are not just set up when the page is made.
  state().setModelProvider(ModelProvider::Vextrel);
  AgentConfiguration config = state().config();
  config.serviceURL.clear();
  config.model.clear();
  state().setConfig(config);
  EXPECT_FALSE(p.serviceURLField()->isVisible());
  EXPECT_FALSE(p.apiKeyColumn()->isVisible());
  EXPECT_FALSE(p.modelField()->isVisible());
  p.serverPicker()->setCurrentIndex(1);
  // In Qt, setCurrentIndex does not emit activated, which stands for a choice by the user. The
  // test emits it by hand; without that the page would not take the new index as the owner's
  // choice.
  emit p.serverPicker()->activated(1);
  EXPECT_EQ(state().modelProvider(), ModelProvider::Custom);
  ASSERT_TRUE(p.serviceURLField()->isVisible());
  EXPECT_TRUE(p.apiKeyColumn()->isVisible());
  EXPECT_EQ(p.apiKeyField()->echoMode(), QLineEdit::Password);
  QTest::keyClicks(p.serviceURLField()->lineEdit(), QStringLiteral("https://localhost:8444/v1"));
  QTest::keyClicks(p.apiKeyField(), QStringLiteral("demo-key"));
  QTest::keyClicks(p.modelField()->lineEdit(), QStringLiteral("demo-model"));
  // Read right after the typing, with no wait and no click on Apply: each keystroke goes straight
  // into the state's configuration.
  EXPECT_EQ(state().config().serviceURL, QStringLiteral("https://localhost:8444/v1"));
  EXPECT_EQ(state().config().model, QStringLiteral("demo-model"));
  EXPECT_EQ(state().apiKey(), QStringLiteral("demo-key"));
  // Only the signal is sent here and the picker is not moved first, so the index carried by the
  // signal is what makes the page hide its fields.
  emit p.serverPicker()->activated(0);
  EXPECT_FALSE(p.serviceURLField()->isVisible());
  // Hiding the fields must not drop what was typed. The key stays in the state under the other
  // provider, and choosing index 1 again brings all three values back below.
  EXPECT_EQ(state().apiKey(), QStringLiteral("demo-key"));
  emit p.serverPicker()->activated(1);
  EXPECT_EQ(p.serviceURLField()->value(), QStringLiteral("https://localhost:8444/v1"));
  EXPECT_EQ(p.apiKeyField()->text(), QStringLiteral("demo-key"));
  EXPECT_EQ(p.modelField()->value(), QStringLiteral("demo-model"));
}

TEST_F(SettingsPageTest, WorkspaceLabelAndItsPath) {
  SettingsPage& p = openPage();
  AgentConfiguration config = state().config();
  config.workspace.clear();
  state().setConfig(config);
  // A name without a path must not show: while the workspace path is empty the label reads
  // "Workspace" and has no tooltip, whatever name the state holds.
  state().setWorkspaceName(QStringLiteral("ignored"));
  EXPECT_EQ(p.workspaceLabel()->text(), QStringLiteral("Workspace"));
  EXPECT_EQ(p.workspaceLabel()->toolTip(), QString());
  config.workspace = QStringLiteral("/home/owner/projects/acme");
  state().setConfig(config);
  state().setWorkspaceName(QStringLiteral("acme"));
  EXPECT_EQ(p.workspaceLabel()->text(), QStringLiteral("acme"));
  EXPECT_EQ(p.workspaceLabel()->toolTip(), QStringLiteral("/home/owner/projects/acme"));
  // QLabel guesses by default whether its text is markup. A folder's name is arbitrary text, so
  // plain text has to be set for a name with angle brackets to be shown as it is written.
  EXPECT_EQ(p.workspaceLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(p.importButton()->toolTip(), QStringLiteral("Create a local workspace from this folder."));
}

TEST_F(SettingsPageTest, TheWorkspaceLabelsMenuRevealsOnlyForItsOwnSession) {
  // Without a prepared workspace the state explains itself; after a session
  // change the item does nothing. (The prepared workspace is opened in the
  // connect test with every real part.)
  struct Row {
    const char* name;
    bool sessionChanged;
    // The notice expected on the Settings page after the item is picked; an empty string means
    // that nothing was said.
    QString error;
  };
  const Row rows[] = {{"own session", false, QStringLiteral("Connect the workspace before opening it.")},
                      {"after a session change", true, QString()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SettingsPage& p = openPage();
    AgentConfiguration config = state().config();
    // An ordinary folder that no import has prepared, so the first case gets the request to
    // connect the workspace and does not open anything.
    config.workspace = testing::makePrivateDirectory(QStringLiteral("plain"));
    state().setConfig(config);
    if (row.sessionChanged) {
      // Signing in again gives the state a new session while p still belongs to the old one. The
      // wait and the pumped events let the new session settle before the menu is used, so that
      // nothing it does late is taken for the menu's effect.
      runSync(state().signOut(std::nullopt));
      runSync(state().signIn(StandInService::demoEmail, StandInService::demoPassword));
      ASSERT_TRUE(waitUntil([&] { return !state().agentConnecting(); }));
      for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    }
    // Clears what the sign-in or the configuration change may have raised, so that the notice read
    // below can only come from the menu item.
    state().setNotices({});
    EXPECT_EQ(p.workspaceLabel()->contextMenuPolicy(), Qt::CustomContextMenu);
    const QStringList offered = testing::pickFromContextMenu(p.workspaceLabel(), QStringLiteral("Show workspace in file manager"));
    // The item is offered in both cases, also after the session change. Only the effect of picking
    // it differs, and the notice below tells the two apart.
    EXPECT_EQ(offered, QStringList{QStringLiteral("Show workspace in file manager")});
    EXPECT_EQ(testing::noticeOf(state().notices(), NoticeOwner::onPage(Page::Settings)), row.error);
    page.reset();
  }
}

TEST_F(SettingsPageTest, ConnectingOrBusyDisablesOnlyImportAndConnect) {
  SettingsPage& p = openPage();
  struct Row {
    const char* name;
    bool connecting, busy, connected;
    // Whether Import and Connect can be pressed: only when the agent is neither connecting nor
    // busy. The label depends on connected alone, so a busy connected agent shows "Apply changes"
    // on a disabled button.
    bool enabled;
    const char* label;
  };
  const std::vector<Row> rows = {
      {"idle, never connected", false, false, false, true, "Retry"},
      {"connecting", true, false, false, false, "Retry"},
      {"busy and connected", false, true, true, false, "Apply changes"},
      {"idle and connected", false, false, true, true, "Apply changes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The flags are set directly, with no real connection behind them. Each row sets all three, so
    // that no row inherits a value from the row before it.
    state().setAgentConnecting(row.connecting);
    state().setAgentBusy(row.busy);
    state().setAgentConnected(row.connected);
    EXPECT_EQ(p.importButton()->isEnabled(), row.enabled);
    EXPECT_EQ(p.connectButton()->isEnabled(), row.enabled);
    EXPECT_EQ(p.connectButton()->text(), QString::fromLatin1(row.label));
    // The element type is written out because the widgets are of different classes, from which a
    // bare braced list could deduce no common type.
    for (QWidget* w : std::initializer_list<QWidget*>{p.themePicker(), p.motionToggle(), p.serverPicker(),
                                                      p.workerToggle(), p.reloadButton()})
      EXPECT_TRUE(w->isEnabled());
  }
}

TEST_F(SettingsPageTest, AnApplyShowsItsProgressAndAFailureBesideTheButton) {
  SettingsPage& p = openPage();
  // The sign-in may have started a connection of its own. It has to end first, or its status
  // changes would be recorded among those of the click.
  ASSERT_TRUE(waitUntil([&] { return !state().agentConnecting(); }));
  // What the label beside the button reads, each time it changes.
  QStringList shown;
  QObject::connect(&state(), &AppState::changed, page.get(), [&](AppState::Field) {
    // A change of any state field calls this, so the same text would be seen many times. Only a
    // text that differs from the last one is kept, which leaves the sequence of distinct texts in
    // their order.
    if (shown.isEmpty() || shown.last() != p.statusLabel()->text()) shown.append(p.statusLabel()->text());
  });
  const int custom = p.serverPicker()->findText(QStringLiteral("Custom server"));
  p.serverPicker()->setCurrentIndex(custom);
  emit p.serverPicker()->activated(custom);
  p.apiKeyField()->clear();
  // Starts the record again after the provider and the key were changed, with the text shown now
  // as its first entry. That entry is what mid(1) drops below, so the expected list begins with
  // the first text the click brought.
  shown = QStringList{p.statusLabel()->text()};
  // Goes through the button and not through connectAgent, so the test also covers that the button
  // is enabled after the earlier attempt ended.
  QTest::mouseClick(p.connectButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !state().agentConnecting(); }));
  // Here the connection cannot succeed (no key, no real workspace): its
  // error stays beside the button, which offers to retry.
  const QString failure = state().agentStatus();
  EXPECT_FALSE(failure.isEmpty());
  EXPECT_NE(failure, QStringLiteral("Ready"));
  EXPECT_EQ(p.statusLabel()->text(), failure);
  EXPECT_TRUE(p.statusLabel()->isVisible());
  EXPECT_EQ(p.connectButton()->text(), QStringLiteral("Retry"));
  // Both stages must be seen in this order, and nothing between them and the failure. An extra
  // text, such as a flash of the old status, would make the lists differ.
  const QStringList expected{QStringLiteral("Starting AI..."), QStringLiteral("Preparing workspace..."), failure};
  EXPECT_EQ(shown.mid(1), expected) << shown.join(" | ").toStdString();
}

// A claim the service refused ends the claim loop while the agent stays
// connected: the service's words beside Retry (not "Apply changes"), and the
// switch still on, as the service still lists the worker enabled. The
// switch's own click leaves that behind.
TEST_F(SettingsPageTest, ARefusedClaimShowsRetryAndTheSwitchAsTheServiceListsIt) {
  SettingsPage& p = openPage();
  ASSERT_TRUE(waitUntil([&] { return !state().agentConnecting(); }));
  // A connected agent with its worker on is set up by hand, with no real connection. The check of
  // "Apply changes" below fixes the starting point, so that "Retry" can only come from the notice
  // that follows.
  state().setWorkerEnabled(true);
  state().setAgentConnected(true);
  state().setAgentStatus(QStringLiteral("Ready"));
  EXPECT_EQ(p.connectButton()->text(), QStringLiteral("Apply changes"));
  const QString refused = QStringLiteral(
      "Sylvarin could not confirm this operation (409). The service says: This worker is claimed elsewhere.");
  state().executor().notice(refused);
  EXPECT_EQ(p.connectButton()->text(), QStringLiteral("Retry"));
  EXPECT_TRUE(p.connectButton()->isEnabled());
  EXPECT_EQ(p.statusLabel()->text(), refused);
  EXPECT_TRUE(p.workerToggle()->isChecked());
  // The switch was still on, so this click turns it off. The agent stayed connected all along, so
  // with the refusal left behind the button reads "Apply changes" again.
  p.workerToggle()->click();
  EXPECT_FALSE(p.workerToggle()->isChecked());
  EXPECT_EQ(p.connectButton()->text(), QStringLiteral("Apply changes"));
}

// Apply and Retry are disabled while the agent connects; the focus they had
// comes back to them, never to the worker's switch beside them, where the
// owner's next Space would switch the worker.
TEST_F(SettingsPageTest, FocusStaysOnApplyOrRetryThroughTheConnect) {
  SettingsPage& p = openPage();
  page->activateWindow();
  // A widget reports focus only while its window is active, so without this wait the focus checks
  // below could fail for a reason that has nothing to do with the page.
  ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
  ASSERT_TRUE(waitUntil([&] { return !state().agentConnecting(); }));
  struct Row {
    const char* name;
    bool connected;
    const char* label;
    bool keyboard;
  };
  const Row rows[] = {
      {"Apply pressed with Space", true, "Apply changes", true},
      {"Apply clicked", true, "Apply changes", false},
      {"Retry pressed with Space", false, "Retry", true},
      {"Retry clicked", false, "Retry", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    state().setAgentConnected(row.connected);
    ASSERT_EQ(p.connectButton()->text(), QString::fromLatin1(row.label));
    // Taken before the key or click, to prove at the end of the row that no key press reached the
    // switch beside the button.
    const bool worker = p.workerToggle()->isChecked();
    // Remembers that the button was disabled at some moment. The connection may start and fail
    // between two looks of the wait, and an enabled button alone would not tell a finished connect
    // from one that has not begun.
    bool disabled = false;
    const QMetaObject::Connection watching = QObject::connect(
        &state(), &AppState::changed, page.get(), [&](AppState::Field) { disabled = disabled || !p.connectButton()->isEnabled(); });
    // Focus has to be on the button before it is pressed, since the test is about getting back a
    // focus that was there. It is set again for each row.
    p.connectButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(p.connectButton()->hasFocus());
    if (row.keyboard)
      QTest::keyClick(p.connectButton(), Qt::Key_Space);
    else
      QTest::mouseClick(p.connectButton(), Qt::LeftButton);
    // Waits for the whole cycle: disabled once, the connection over, and the button enabled again.
    // Looking at the focus any sooner could find it elsewhere while the button cannot hold it.
    ASSERT_TRUE(waitUntil([&] { return disabled && !state().agentConnecting() && p.connectButton()->isEnabled(); }));
    EXPECT_EQ(QApplication::focusWidget(), p.connectButton());
    EXPECT_FALSE(p.workerToggle()->hasFocus());
    // The next Space is the button's again: the worker stays as it was.
    EXPECT_EQ(p.workerToggle()->isChecked(), worker);
    // The lambda refers to this row's disabled flag, which ends with the loop's body, so the
    // connection must end with it too.
    QObject::disconnect(watching);
  }
}

TEST_F(SettingsPageTest, MotionIsAppliedAfterEachChangeAndNotOnOpening) {
  const int before = applyFilterCalls();
  SettingsPage& p = openPage();
  // Opening the page shows the stored setting and must not apply it: the count has not moved.
  // After that each of the two clicks adds exactly one call, which makes before + 2, and the
  // second brings the setting back to where it began.
  EXPECT_EQ(applyFilterCalls(), before);
  const bool initial = state().motion();
  p.motionToggle()->click();
  EXPECT_EQ(state().motion(), !initial);
  p.motionToggle()->click();
  EXPECT_EQ(state().motion(), initial);
  EXPECT_EQ(applyFilterCalls(), before + 2);
}

TEST_F(SettingsPageTest, TheWorkerToggleGoesThroughSetWorkerEnabled) {
  SettingsPage& p = openPage();
  const bool before = state().workerEnabled();
  // The key names the place where the preference is stored, so the test can compare three things
  // after one click: the state, the stored value and the switch itself.
  const QString key = state().workerPreferenceKey();
  p.workerToggle()->click();
  EXPECT_EQ(state().workerEnabled(), !before);
  EXPECT_EQ(s->defaults->boolValue(key), !before);  // only setWorkerEnabled stores it
  EXPECT_EQ(p.workerToggle()->isChecked(), !before);
}

TEST_F(SettingsPageTest, ClicksAfterASessionChangeDoNothing) {
  int chosen = 0;
  // Counts how often a folder is asked for and answers as if the owner had cancelled. An import
  // that went ahead in spite of the session change would show as a count above zero.
  state().chooseFolder = [&chosen] {
    ++chosen;
    return std::optional<QString>();
  };
  SettingsPage& p = openPage();
  // The page keeps the session token it was opened with, and that is what its actions can be held
  // against. The checks show that it equals the state's token at first and differs after the
  // second sign-in.
  const QUuid owner = p.owner();
  EXPECT_EQ(owner, state().sessionToken());
  runSync(state().signOut(std::nullopt));
  runSync(state().signIn(StandInService::demoEmail, StandInService::demoPassword));
  ASSERT_NE(state().sessionToken(), owner);
  ASSERT_TRUE(waitUntil([&] { return !state().agentConnecting(); }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  // Read only after the new session's own connection attempt is over, so a later difference could
  // only come from the two calls below.
  const QString status = state().agentStatus();
  // Called directly and not by clicking, so that it is the handlers that refuse and not a button
  // that happens to be disabled.
  p.importFolder();
  p.connectAgent();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(chosen, 0);
  EXPECT_EQ(state().agentStatus(), status);
}

TEST_F(SettingsPageTest, UnsavedSkillEditsSurviveATabSwitch) {
  SkillsSettings& view = openSkills();
  std::shared_ptr<SkillsLibrary> library = view.library();
  // The view and the page hold the same library object. The edit lives in that object and not in
  // the text field, which is why it can outlast a view.
  EXPECT_EQ(library, page->skills());
  QTest::keyClicks(view.nameField()->lineEdit(), QStringLiteral(" edited"));
  const QString edited = library->name();
  ASSERT_TRUE(library->dirty());
  page->setTab(QStringLiteral("General"));
  page->setTab(QStringLiteral("Skills"));
  // The view is asked for again after the switch, as it need not be the widget that was there
  // before. The old reference is not used from here on.
  SkillsSettings* again = page->skillsView();
  ASSERT_TRUE(again);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  // Any read started by coming back to the tab is over before the name is compared, so an answer
  // from the service that overwrote the edit would be caught.
  ASSERT_TRUE(waitUntil([&] { return !library->loading(); }));
  EXPECT_EQ(again->nameField()->value(), edited);
  EXPECT_EQ(library->name(), edited);
}

TEST_F(SettingsPageTest, SkillsFilter) {
  SkillsSettings& view = openSkills();
  const int all = int(view.library()->rows().size());
  struct Row {
    const char* name;
    QString search;
    int shown;  // skills in the listed groups
  };
  // The seed: "Plain notes" has no group, "Skill 2" and "Skill 10" are in
  // "General" explicitly, and two core skills too.
  const std::vector<Row> rows = {
      {"empty", "", all},
      {"one space", " ", all},
      {"GENERAL", "GENERAL", 5},
      {"no match", "zzz-no-such-skill", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    view.searchField()->clear();
    QTest::keyClicks(view.searchField(), row.search);
    // QLineEdit emits textEdited for typing but not for clear, and typing an empty string sends no
    // key at all. For an empty search the signal has to be sent by hand, or the view would keep
    // the search before it.
    if (row.search.isEmpty()) emit view.searchField()->textEdited(QString());
    int shown = 0;
    // Counted from the listing made for the view's current search and not from the rows in sight,
    // because the rows of a closed group do not show and the groups start closed.
    for (const SkillsSection& section : skillsListing(view.library()->rows(), view.search()))
      for (const SkillsGroup& group : section.groups) shown += int(group.skills.size());
    EXPECT_EQ(shown, row.shown);
    // Both heading labels exist in every case; whether one is hidden is a matter of its visibility
    // and not of this count.
    EXPECT_EQ(view.sectionHeadings().size(), 2);
    if (row.shown == 0) {
      EXPECT_TRUE(view.groups().isEmpty());
    }
  }
}

// A search that finds skills of one section only shows no empty heading over
// the other; without a search, or when nothing matches, both headings stand.
TEST_F(SettingsPageTest, ASearchHidesTheHeadingOfASectionItLeavesEmpty) {
  SkillsSettings& view = openSkills();
  struct Row {
    const char* name;
    QString search;
    bool core;
    bool custom;
  };
  // The rows run in this order on one view, so each also tests the step from the search before it.
  // The last one checks that clearing a search that found nothing leaves both headings standing.
  const Row rows[] = {
      {"no search", "", true, true},
      {"custom skills only", "Plain notes", false, true},
      {"both sections", "GENERAL", true, true},
      {"nothing", "zzz-no-such-skill", true, true},
      {"the search cleared", "", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    view.searchField()->clear();
    QTest::keyClicks(view.searchField(), row.search);
    if (row.search.isEmpty()) emit view.searchField()->textEdited(QString());
    const QList<QLabel*> headings = view.sectionHeadings();
    ASSERT_EQ(headings.size(), 2);
    EXPECT_EQ(headings[0]->text(), "Core skills");
    // isVisibleTo asks whether the label would show if the view did. It therefore tests the
    // heading's own hiding and does not depend on the window.
    EXPECT_EQ(headings[0]->isVisibleTo(&view), row.core);
    EXPECT_EQ(headings[1]->isVisibleTo(&view), row.custom);
  }
}

// A keystroke filters the rows in place: the rows it keeps are the widgets
// that were there, and those it hides come back as they were.
TEST_F(SettingsPageTest, ASearchKeystrokeFiltersTheRowsInPlace) {
  SkillsSettings& view = openSkills();
  QTest::keyClicks(view.searchField(), QStringLiteral("s"));
  const QList<QPushButton*> before = view.rows();
  ASSERT_GE(before.size(), 3);
  // A QPointer turns null when its widget is deleted, so these lists show later whether a row or
  // group was destroyed, where a plain pointer would say nothing.
  QList<QPointer<QPushButton>> kept(before.begin(), before.end());
  QList<QPointer<GroupDisclosure>> groups;
  for (GroupDisclosure* g : view.groups()) groups.append(g);
  // Typed after the "s", this makes the search "s" + "kill 1", that is "skill 1". It matches
  // "Skill 10" but not "Skill 2", and so narrows the list to one row.
  QTest::keyClicks(view.searchField(), QStringLiteral("kill 1"));
  const QList<QPushButton*> after = view.rows();
  EXPECT_EQ(names(after), QStringList{"Skill 10"});
  for (const QPointer<QPushButton>& row : kept) EXPECT_TRUE(row);
  for (const QPointer<GroupDisclosure>& g : groups) EXPECT_TRUE(g);
  ASSERT_EQ(after.size(), 1);
  EXPECT_TRUE(before.contains(after[0]));
  EXPECT_TRUE(after[0]->isVisible());
  // Back to the first letter: the same rows, in the same order.
  for (int i = 0; i < 6; ++i) QTest::keyClick(view.searchField(), Qt::Key_Backspace);
  EXPECT_EQ(view.search(), "s");
  // Six backspaces took away the six characters of "kill 1" and left the "s". Comparing the lists
  // of pointers checks both things at once: the widgets are the same ones, and they stand in the
  // same order.
  EXPECT_EQ(view.rows(), before);
  // The open skill is marked on its row, and a write disables every row, in place.
  for (const LibrarySkill& skill : view.library()->rows())
    if (skill.name() == QStringLiteral("Skill 10")) view.openRow(skill);
  for (QPushButton* row : view.rows())
    EXPECT_EQ(row->property("current").toBool(), row->text() == QStringLiteral("Skill 10")) << row->text().toStdString();
  EXPECT_EQ(view.rows(), before);
}

// Instructions of a megabyte on one line are shown read-only in the long
// text viewer, not in a wrapping editor; the skill stays unedited.
TEST_F(SettingsPageTest, InstructionsOfAMegabyteOnOneLineAreShownNotEdited) {
  SkillsSettings& view = openSkills();
  SkillsLibrary& library = *view.library();
  const QString huge(1024 * 1024, u'x');
  // Takes a real row's record and replaces only the instructions, so the id and the other fields
  // remain those of a skill the service knows. The text has 1,048,576 characters and not a single
  // line break.
  QJsonObject record = library.rows().first().fields;
  record.insert("instructions", huge);
  library.select(LibrarySkill{record});
  EXPECT_FALSE(library.dirty());
  ASSERT_TRUE(view.instructionsView());
  EXPECT_TRUE(view.instructionsView()->isVisibleTo(&view));
  EXPECT_FALSE(view.instructionsField()->isVisibleTo(&view));
  // whole gives the text as it was set, without the breaks counted by addedBreaks. The text is
  // broken up for display only, and nothing of that may reach the skill.
  EXPECT_EQ(view.instructionsView()->whole(), huge);
  EXPECT_GT(view.instructionsView()->addedBreaks(), 0);
  // The hidden editor must not have been given the long text either, since laying it out there is
  // the cost the viewer avoids.
  EXPECT_LT(view.instructionsField()->toPlainText().size(), huge.size());
  EXPECT_FALSE(library.dirty());
  // A change of its name cannot be saved, and the words beside Save say so
  // without asking for the shortening the viewer does not allow.
  library.setName(library.name() + QStringLiteral(" renamed"));
  EXPECT_TRUE(view.editorError()->isVisibleTo(&view));
  EXPECT_TRUE(view.editorError()->text().contains(QStringLiteral("too long to edit here")))
      << view.editorError()->text().toStdString();
  EXPECT_FALSE(view.editorError()->text().contains(QStringLiteral("Shorten")));
  EXPECT_FALSE(view.saveButton()->isEnabled());
  // An ordinary skill: the editor again, with its text.
  library.select(library.rows().first());
  // Selecting through the library asks no question, although the name was changed and answer is
  // false; the question belongs to the view's own actions.
  EXPECT_TRUE(view.instructionsField()->isVisibleTo(&view));
  EXPECT_FALSE(view.instructionsView()->isVisibleTo(&view));
  EXPECT_EQ(view.instructionsField()->toPlainText(), library.rows().first().instructions());
  EXPECT_FALSE(library.dirty());
}

TEST_F(SettingsPageTest, GroupExpansionDuringAndAfterASearch) {
  SkillsSettings& view = openSkills();
  // Looks a group up by its key and gives null when the current search does not list it. toggle
  // below uses the result at once, so it may only be called with a key that is listed.
  auto group = [&](const QString& key) -> GroupDisclosure* {
    for (GroupDisclosure* g : view.groups())
      if (g->objectName() == key) return g;
    return nullptr;
  };
  auto toggle = [&](const QString& key) {
    group(key)->header()->click();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  };
  const QString sales = QStringLiteral("custom:Sales");
  ASSERT_TRUE(group(sales));
  EXPECT_FALSE(group(sales)->isExpanded());  // all start closed
  toggle(QStringLiteral("core:General"));
  EXPECT_TRUE(group(QStringLiteral("core:General"))->isExpanded());
  EXPECT_FALSE(group(QStringLiteral("custom:General"))->isExpanded());  // independent of core's

  // A search opens the groups it lists, Sales included, though the owner never opened it. Closing
  // it now counts for this search only and is kept in searchCollapsed.
  QTest::keyClicks(view.searchField(), QStringLiteral("a"));
  EXPECT_TRUE(group(sales)->isExpanded());
  toggle(sales);
  EXPECT_FALSE(group(sales)->isExpanded());
  EXPECT_TRUE(view.searchCollapsed().contains(sales));
  // The search is now "al", which still finds Sales. A changed search opens its groups anew, so
  // the closing made under "a" no longer holds.
  QTest::keyClicks(view.searchField(), QStringLiteral("l"));
  EXPECT_TRUE(group(sales)->isExpanded());
  // The groups the owner opened outside a search are kept apart. Neither the search nor the toggle
  // made during it has touched them, so core:General is still the only entry.
  EXPECT_EQ(view.library()->expandedGroups(), QSet<QString>{QStringLiteral("core:General")});

  view.searchField()->clear();
  emit view.searchField()->textEdited(QString());
  // With the search gone the list goes back to the owner's own choice: Sales closed as it was at
  // the start, core:General open as it was toggled before the search.
  EXPECT_FALSE(group(sales)->isExpanded());
  EXPECT_TRUE(group(QStringLiteral("core:General"))->isExpanded());
}

// A long list is made a step at a time, the open groups' rows first, so
// that neither the first opening nor a Reload holds the window while
// thousands of rows are made or let go; in the end it is the whole list,
// each row once.
TEST_F(SettingsPageTest, ALongListIsMadeAStepAtATimeOpenGroupsFirst) {
  // Puts a list of 1000 custom skills in place of the service's own: 0 to 799 in Group A and 800
  // to 999 in Group B. Only the name of skill 0 varies, so seeding twice with different names
  // changes exactly one skill.
  const auto seed = [&](const QString& firstName) {
    QJsonArray skills;
    for (int i = 0; i < 1000; ++i)
      skills.append(QJsonObject{{"id", QStringLiteral("skill-%1").arg(i, 4, 10, QLatin1Char('0'))},
                                {"name", i == 0 ? firstName : QStringLiteral("Skill %1").arg(i)},
                                {"description", "When it is asked for."},
                                {"instructions", "Answer briefly."},
                                {"group", i < 800 ? "Group A" : "Group B"},
                                {"kind", "custom"},
                                {"revision", 1}});
    service->control("PUT", "/__control/skills", {{"skills", skills}});
  };
  seed(QStringLiteral("Skill 0"));
  openPage().setTab(QStringLiteral("Skills"));
  SkillsSettings* view = page->skillsView();
  ASSERT_TRUE(view);
  const QString open = QStringLiteral("custom:Group B");
  // Set before the rows arrive, so that the first step already knows which group is open. Group B
  // comes second in the list, so finding its rows made first proves that open groups go ahead of
  // the list's order.
  view->library()->expandedGroups() = {open};
  // Counts every row widget there is under the view, also in closed groups, while rows gives only
  // those of open groups. With the list complete and Group B open the two are 1000 and 200.
  const auto made = [&] { return view->findChildren<QPushButton*>(QStringLiteral("skillRow")).size(); };
  // What the rows' arrival made before the window's next turn: one step.
  struct Seen {
    // A value of -1 means that nothing has been recorded yet, which zero could not say, as zero
    // rows would be a valid reading.
    qsizetype made = -1;
    qsizetype shown = -1;
    qsizetype groups = -1;
    bool building = false;
  };
  Seen first;
  QMetaObject::Connection watching = QObject::connect(view->library().get(), &SkillsLibrary::changed, view, [&] {
    // Records once only, at the first signal that finds all 1000 rows in the library. Later
    // signals would measure the list after further steps.
    if (first.made >= 0 || view->library()->rows().size() != 1000) return;
    first = {made(), view->rows().size(), view->groups().size(), view->listBuilding()};
  });
  ASSERT_TRUE(waitUntil([&] { return first.made >= 0; }));
  // A step's work: both groups' headers, then the open group's rows.
  const int rowsOfTheFirstStep = SkillsSettings::stepWork - 2 * SkillsSettings::groupWork;
  EXPECT_EQ(first.groups, 2);
  EXPECT_EQ(first.made, rowsOfTheFirstStep);
  EXPECT_EQ(first.shown, rowsOfTheFirstStep) << "the open group's rows come first";
  EXPECT_TRUE(first.building);
  ASSERT_TRUE(waitUntil([&] { return !view->listBuilding(); }));
  EXPECT_EQ(made(), 1000);
  ASSERT_EQ(view->rows().size(), 200);
  EXPECT_EQ(view->rows().first()->text(), QStringLiteral("Skill 800"));
  EXPECT_EQ(view->rows().last()->text(), QStringLiteral("Skill 999"));
  // The keyboard goes through the list in its order, whichever rows were
  // made first: each group's header, then its rows.
  view->library()->expandedGroups() = {QStringLiteral("custom:Group A"), open};
  // Changing the set of open groups does not by itself refresh the list. A letter typed and
  // cleared again makes the view go through its list and take the new set; the other tests that
  // assign expandedGroups do the same.
  QTest::keyClicks(view->searchField(), QStringLiteral("s"));
  view->searchField()->clear();
  emit view->searchField()->textEdited(QString());
  const QList<QPushButton*> rows = view->rows();
  const QList<GroupDisclosure*> groups = view->groups();
  ASSERT_EQ(rows.size(), 1000);
  ASSERT_EQ(groups.size(), 2);
  QList<QWidget*> order{groups[0]->header()};
  for (qsizetype i = 0; i < rows.size(); ++i) {
    // Group A fills the first 800 places, so the header of Group B comes just before row 800, and
    // row 800 is the first of its group.
    if (i == 800) order.append(groups[1]->header());
    order.append(rows[i]);
  }
  QWidget* at = order.first();
  for (qsizetype i = 1; i < order.size(); ++i) {
    // Moves on at least once, then skips what Tab would not stop at: widgets without tab focus and
    // those hidden in the view. What is left must be the expected header or row, so a stray stop
    // between two rows fails as well.
    do at = at->nextInFocusChain();
    while (!(at->focusPolicy() & Qt::TabFocus) || !at->isVisibleTo(view));
    ASSERT_EQ(at, order[i]) << "at " << i;
  }
  view->library()->expandedGroups() = {open};
  QTest::keyClicks(view->searchField(), QStringLiteral("s"));
  view->searchField()->clear();
  emit view->searchField()->textEdited(QString());

  // Reload after a change at the service: only the row of the skill
  // renamed changes, in place, as the rows arrive; the open group's 200
  // rows stay in sight as the same widgets.
  QObject::disconnect(watching);
  // Only Group B is open again at this point, so this holds its 200 row widgets. The renamed skill
  // is in the closed Group A, and therefore none of these may be replaced.
  const QList<QPushButton*> shownBefore = view->rows();
  seed(QStringLiteral("Skill 0, renamed"));
  first = Seen();
  QList<QPushButton*> shownAtOnce;
  watching = QObject::connect(view->library().get(), &SkillsLibrary::changed, view, [&] {
    // Waits for the end of loading and not for a number of rows, because the library holds 1000
    // rows both before and after this Reload.
    if (first.made >= 0 || view->library()->loading()) return;
    first = {made(), view->rows().size(), view->groups().size(), view->listBuilding()};
    shownAtOnce = view->rows();
  });
  view->reloadButton()->click();
  ASSERT_TRUE(waitUntil([&] { return first.made >= 0; }));
  // All 1000 widgets are there at the very moment the new rows arrive. A list thrown away and made
  // again would have only a first step's worth of rows by then.
  EXPECT_EQ(first.made, 1000);
  EXPECT_EQ(first.shown, 200);
  EXPECT_EQ(shownAtOnce, shownBefore) << "the open group's rows are kept as they are";
  EXPECT_FALSE(first.building) << "a rename is done in place, with nothing left for later steps";
  ASSERT_TRUE(waitUntil([&] { return !view->listBuilding(); }));
  QObject::disconnect(watching);
  EXPECT_EQ(made(), 1000);
  view->library()->expandedGroups() = {QStringLiteral("custom:Group A"), open};
  QTest::keyClicks(view->searchField(), QStringLiteral("skill"));
  QSet<QString> names;
  // Collecting the names in a set shows duplicates: 1000 rows with 1000 different names means that
  // no skill has two rows and that the old name is gone.
  for (QPushButton* row : view->rows()) names.insert(row->text());
  EXPECT_EQ(view->rows().size(), 1000);
  EXPECT_EQ(names.size(), 1000);
  EXPECT_TRUE(names.contains(QStringLiteral("Skill 0, renamed")));
  EXPECT_FALSE(names.contains(QStringLiteral("Skill 0")));
}

// Groups are made a step at a time too, by the same measure of work: a list
// of many one-skill groups does not make all its headers at once.
TEST_F(SettingsPageTest, ManySmallGroupsAreMadeAStepAtATimeInTheirOrder) {
  // 500 groups of one skill each. The numbers in the group names are padded to three digits, so
  // that sorting them as text gives the same order as counting, and the expected list can be made
  // by a plain loop.
  QJsonArray skills;
  for (int i = 0; i < 500; ++i)
    skills.append(QJsonObject{{"id", QStringLiteral("skill-%1").arg(i, 4, 10, QLatin1Char('0'))},
                              {"name", QStringLiteral("Skill %1").arg(i)},
                              {"description", "When it is asked for."},
                              {"instructions", "Answer briefly."},
                              {"group", QStringLiteral("Group %1").arg(i, 3, 10, QLatin1Char('0'))},
                              {"kind", "custom"},
                              {"revision", 1}});
  service->control("PUT", "/__control/skills", {{"skills", skills}});
  openPage().setTab(QStringLiteral("Skills"));
  SkillsSettings* view = page->skillsView();
  ASSERT_TRUE(view);
  qsizetype firstGroups = -1;
  QObject::connect(view->library().get(), &SkillsLibrary::changed, view, [&] {
    if (firstGroups < 0 && !view->library()->loading() && view->library()->rows().size() == 500)
      firstGroups = view->groups().size();
  });
  ASSERT_TRUE(waitUntil([&] { return firstGroups >= 0; }));
  // Here the headers alone use up the first step, so their number is the step's budget divided by
  // the cost of one header. Counting only rows as work would have made all 500 headers at once.
  EXPECT_EQ(firstGroups, SkillsSettings::stepWork / SkillsSettings::groupWork);
  EXPECT_TRUE(view->listBuilding());
  ASSERT_TRUE(waitUntil([&] { return !view->listBuilding(); }));
  QStringList expected;
  for (int i = 0; i < 500; ++i) expected.append(QStringLiteral("custom:Group %1").arg(i, 3, 10, QLatin1Char('0')));
  EXPECT_EQ(titles(view->groups()), expected);
  EXPECT_EQ(view->findChildren<QPushButton*>(QStringLiteral("skillRow")).size(), 500);
}

// A list that changes while its steps are still running: a Reload in the
// middle of the making (or of the letting go) ends with the newest list
// only, every group and row once and in the list's order, whatever the
// change did to the groups.
TEST_F(SettingsPageTest, AReloadWhileTheListIsMadeEndsWithTheNewestListInOrder) {
  // Makes count skills spread in turn over the groups, every fourth one a core skill. A name can
  // therefore stand for a core and a custom group. With 2 groups, skill 0 puts a core "Group 0" in
  // the list and skill 2 a custom one, while "Group 1" has only odd numbers and is custom only:
  // three groups in all.
  const auto list = [](int count, int groups, const QString& prefix) {
    QJsonArray skills;
    for (int i = 0; i < count; ++i)
      skills.append(QJsonObject{{"id", QStringLiteral("skill-%1").arg(i, 4, 10, QLatin1Char('0'))},
                                {"name", QStringLiteral("%1 %2").arg(prefix).arg(i)},
                                {"description", "When it is asked for."},
                                {"instructions", "Answer briefly."},
                                {"group", QStringLiteral("Group %1").arg(i % groups)},
                                {"kind", i % 4 ? "custom" : "builtin"},
                                {"revision", 1}});
    return skills;
  };
  const struct {
    const char* name;
    QJsonArray before;
    QJsonArray after;
  } cases[] = {
      {"the same shape, renamed", list(600, 3, "Skill"), list(600, 3, "Renamed")},
      {"many groups become few", list(600, 300, "Skill"), list(450, 2, "Other")},
      {"few groups become many", list(600, 2, "Skill"), list(700, 350, "Other")},
      {"a long list becomes a short one", list(900, 30, "Skill"), list(3, 2, "Left")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->control("PUT", "/__control/skills", {{"skills", c.before}});
    openPage().setTab(QStringLiteral("Skills"));
    SkillsSettings* view = page->skillsView();
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitUntil([&] { return !view->library()->loading() && !view->library()->rows().isEmpty(); }));
    // Without this the case would prove nothing: the Reload below has to meet a list whose steps
    // are still running.
    ASSERT_TRUE(view->listBuilding()) << "the first list is still being made";
    service->control("PUT", "/__control/skills", {{"skills", c.after}});
    view->reloadButton()->click();
    // A second change while the first Reload's list is being made, or the
    // replaced one let go.
    ASSERT_TRUE(waitUntil([&] { return !view->library()->loading(); }));
    // Read right after the first Reload's rows arrived, to know whether the second Reload really
    // came in the middle of the work. The check further down lets it be false only for a list
    // shorter than one step's budget, such as the one of three skills.
    const bool stillMaking = view->listBuilding();
    service->control("PUT", "/__control/skills", {{"skills", c.after}});
    QJsonArray newest = c.after;
    QJsonObject first = newest[0].toObject();
    // Only the name really changes, as skill 0 is in "Group 0" in every list. The new name exists
    // in no earlier list, so finding it proves that the last Reload won.
    first["name"] = "Newest name";
    first["group"] = "Group 0";
    newest[0] = first;
    service->control("PUT", "/__control/skills", {{"skills", newest}});
    view->reloadButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !view->library()->loading() && !view->listBuilding(); }));
    EXPECT_TRUE(stillMaking || c.after.size() < SkillsSettings::stepWork);
    QCoreApplication::processEvents();

    // Every group open: the whole list shows.
    QStringList keys;
    QStringList names;
    // The expected order comes from the same listing function, applied to the library's rows with
    // no search. The widgets are then held against it, so a mistake in keeping them in step shows
    // up as a different order.
    const QList<SkillsSection> listing = skillsListing(view->library()->rows(), QString());
    for (const SkillsSection& section : listing)
      for (const SkillsGroup& group : section.groups) {
        keys.append(group.key);
        for (const LibrarySkill& skill : group.skills) names.append(skill.name());
      }
    // Rows of closed groups are not in rows, so every group is opened before the names are
    // compared.
    view->library()->expandedGroups() = QSet<QString>(keys.begin(), keys.end());
    QTest::keyClicks(view->searchField(), QStringLiteral("a"));
    view->searchField()->clear();
    emit view->searchField()->textEdited(QString());
    EXPECT_EQ(names.size(), newest.size());
    EXPECT_TRUE(names.contains(QStringLiteral("Newest name")));
    EXPECT_EQ(titles(view->groups()), keys);
    EXPECT_EQ(this->names(view->rows()), names);
    EXPECT_EQ(view->findChildren<QPushButton*>(QStringLiteral("skillRow")).size(), names.size())
        << "no row of an earlier list is left";
    // Counts the disclosures under the view and not just those listed, so a group left over from
    // one of the earlier lists would be found even when hidden.
    EXPECT_EQ(view->findChildren<GroupDisclosure*>().size(), keys.size());
    page.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
}

// A Reload keeps what did not change: each case ends with the list a fresh
// open of the same skills shows (groups, rows, the keyboard's order, with
// and without a search), the rows of skills unchanged (and those changed in
// place) as the same widgets, the groups kept as the same disclosures, and
// no widget of a row or group gone left over.
TEST_F(SettingsPageTest, AReloadRemakesOnlyWhatChanged) {
  const auto skill = [](const QString& id, const QString& name, const QString& group, bool core = false) {
    return QJsonObject{{"id", id},          {"name", name},
                       {"description", "When it is asked for."},
                       {"instructions", "Answer briefly."},
                       {"group", group},    {"kind", core ? "builtin" : "custom"},
                       {"revision", 1}};
  };
  // Three custom groups of the given size and three core skills. With 6 in each group that makes
  // 21 skills; the case that needs a running list uses 200 and so starts with 603.
  const auto base = [&](int each) {
    QJsonArray skills;
    for (const char* group : {"Alpha", "Beta", "Gamma"})
      for (int i = 0; i < each; ++i)
        skills.append(skill(QStringLiteral("%1-%2").arg(group).arg(i), QStringLiteral("%1 skill %2").arg(group).arg(i), group));
    for (int i = 0; i < 3; ++i) skills.append(skill(QStringLiteral("core-%1").arg(i), QStringLiteral("Core %1").arg(i), "General", true));
    return skills;
  };
  using Change = std::function<void(QJsonArray&)>;
  // Gives the place of a skill by its id. An id that is not in the list fails the test at once,
  // and the 0 is returned only so that the function can go on.
  const auto at = [](QJsonArray& skills, const QString& id) -> qsizetype {
    for (qsizetype i = 0; i < skills.size(); ++i)
      if (skills[i].toObject().value("id").toString() == id) return i;
    ADD_FAILURE() << "no skill " << id.toStdString();
    return 0;
  };
  // Makes a change that is applied later, when its case runs. It therefore captures its values by
  // copy; references to these arguments would no longer be valid by then.
  const auto set = [at](const QString& id, const char* key, const QString& value) -> Change {
    return [=](QJsonArray& skills) {
      const qsizetype i = at(skills, id);
      QJsonObject object = skills[i].toObject();
      object[QLatin1String(key)] = value;
      skills[i] = object;
    };
  };
  // "zz" sorts after the digits of the other names, so Beta-1 moves from the second place of its
  // group to the last while it keeps its id and its group.
  const Change renameLast = set("Beta-1", "name", "Beta skill zz, renamed");
  const struct {
    const char* name;
    int each;          // skills in each custom group before
    Change middle;     // a change reloaded first, whose steps still run
    Change change;
    // Set where no skill of the old list survives. It turns round the check that some rows were
    // kept, so a case cannot pass by accident with nothing left to compare.
    bool noneKept = false;
  } cases[] = {
      {"one skill renamed, its row moving within its group", 6, nullptr, renameLast},
      {"one skill moved to another group", 6, nullptr, set("Alpha-2", "group", "Gamma")},
      {"one skill removed", 6, nullptr, [at](QJsonArray& s) { s.removeAt(at(s, "Beta-3")); }},
      {"one skill added, first in its group", 6, nullptr,
       [&](QJsonArray& s) { s.append(skill("Beta-new", "Beta skill 0 and a half", "Beta")); }},
      {"a group's order reversed", 6, nullptr,
       [](QJsonArray& s) {
         for (qsizetype i = 0; i < s.size(); ++i) {
           QJsonObject object = s[i].toObject();
           if (object["group"] != QJsonValue("Gamma")) continue;
           // The number is taken from the id and not from the name being changed. With six skills,
           // Gamma-0 becomes "Gamma skill 5" and Gamma-5 becomes "Gamma skill 0": the order turns
           // round while every id, and so every row, stays.
           const int n = object["id"].toString().section('-', 1).toInt();
           object["name"] = QStringLiteral("Gamma skill %1").arg(5 - n);
           s[i] = object;
         }
       }},
      {"a whole group gone", 6, nullptr,
       [](QJsonArray& s) {
         // Runs from the end, because removing an entry moves those after it; going forwards would
         // skip the neighbour of each one removed.
         for (qsizetype i = s.size() - 1; i >= 0; --i)
           if (s[i].toObject()["group"] == QJsonValue("Beta")) s.removeAt(i);
       }},
      {"everything new", 6, nullptr,
       [&](QJsonArray& s) {
         s = QJsonArray{};
         // Odd numbers go to Beta, which was listed before, and even ones to Delta, which is new.
         // The Beta disclosure has to survive although none of its rows does.
         for (int i = 0; i < 8; ++i) s.append(skill(QStringLiteral("new-%1").arg(i), QStringLiteral("New %1").arg(i), i % 2 ? "Beta" : "Delta"));
       },
       true},
      {"a Reload while the last one's steps still run", 200,
       [&](QJsonArray& s) {
         // Adds 400 skills in a new group, enough work to keep the steps running when the second
         // Reload arrives. Gamma-7 is renamed in the first change only, and Beta-1 in the second,
         // so both must be in the final list.
         for (int i = 0; i < 400; ++i) s.append(skill(QStringLiteral("more-%1").arg(i), QStringLiteral("More %1").arg(i), "Delta"));
         set("Gamma-7", "name", "Gamma skill renamed first")(s);
       },
       renameLast},
  };
  // Opens every group but one, makes the view take that in by typing and clearing a letter, and
  // leaves it with the given search. It is used in the same way on the reloaded list and on the
  // fresh one, so the two are compared under equal conditions.
  const auto showAll = [&](SkillsSettings* view, const QString& search) {
    QSet<QString> keys;
    for (const SkillsSection& section : skillsListing(view->library()->rows(), QString()))
      for (const SkillsGroup& group : section.groups) keys.insert(group.key);
    keys.remove(QStringLiteral("custom:Gamma"));  // one group left closed
    view->library()->expandedGroups() = keys;
    QTest::keyClicks(view->searchField(), QStringLiteral("x"));
    view->searchField()->clear();
    if (!search.isEmpty()) QTest::keyClicks(view->searchField(), search);
    else emit view->searchField()->textEdited(QString());
  };
  // What the list shows, and the keyboard's way through it.
  const auto seen = [&](SkillsSettings* view) {
    QStringList out = titles(view->groups());
    for (QPushButton* row : view->rows()) out.append(row->property("skillID").toString() + u'=' + row->text());
    out.append(QStringLiteral("keyboard:"));
    QWidget* at = view->searchField();
    // The focus chain is a ring, so the walk normally ends when it comes back to the search field.
    // The bound only keeps a broken chain from running for ever.
    for (int i = 0; i < 100000; ++i) {
      at = at->nextInFocusChain();
      if (at == view->searchField()) break;
      if (!(at->focusPolicy() & Qt::TabFocus) || !at->isVisibleTo(view) || !view->isAncestorOf(at)) continue;
      if (at->objectName() == QStringLiteral("skillRow"))
        out.append(at->property("skillID").toString());
      else if (auto* group = qobject_cast<GroupDisclosure*>(at->parentWidget()); group && group->header() == at)
        out.append(group->objectName());
    }
    return out.join(u'\n').toStdString();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QJsonArray before = base(c.each);
    service->control("PUT", "/__control/skills", {{"skills", before}});
    openPage().setTab(QStringLiteral("Skills"));
    SkillsSettings* view = page->skillsView();
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitUntil([&] { return !view->library()->loading() && !view->library()->rows().isEmpty() && !view->listBuilding(); }));
    showAll(view, QString());
    // Remembers every row by its skill's id, also those in the closed group. Being guarded
    // pointers, they tell after the Reload whether the same widget still lives.
    QHash<QString, QPointer<QPushButton>> rowOf;
    QHash<QString, QString> groupOf;
    for (QPushButton* row : view->findChildren<QPushButton*>(QStringLiteral("skillRow"))) rowOf.insert(row->property("skillID").toString(), row);
    QHash<QString, QPointer<GroupDisclosure>> disclosureOf;
    for (GroupDisclosure* group : view->findChildren<GroupDisclosure*>()) disclosureOf.insert(group->objectName(), group);
    for (const QJsonValue& value : std::as_const(before)) groupOf.insert(value["id"].toString(), value["group"].toString());
    // The map has one entry per id, so equal sizes mean that each skill had its row before the
    // change was made.
    ASSERT_EQ(rowOf.size(), before.size());

    QJsonArray after = before;
    if (c.middle) {
      c.middle(after);
      service->control("PUT", "/__control/skills", {{"skills", after}});
      view->reloadButton()->click();
      ASSERT_TRUE(waitUntil([&] { return !view->library()->loading(); }));
      ASSERT_TRUE(view->listBuilding()) << "the first Reload's steps still run";
    }
    c.change(after);
    service->control("PUT", "/__control/skills", {{"skills", after}});
    // The focus on a row kept stays on it.
    QPushButton* focused = rowOf.value(QStringLiteral("Alpha-0"));
    // Alpha-0 is in an open group and is left unchanged by every case except the one where
    // everything is new; there its row goes away, and it is not given the focus.
    if (!c.noneKept) focused->setFocus();
    view->reloadButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !view->library()->loading() && !view->listBuilding(); }));
    QCoreApplication::processEvents();
    ASSERT_EQ(view->library()->rows().size(), after.size());

    // Kept: every skill still in its group keeps its row, and each group
    // still listed its disclosure.
    int kept = 0;
    for (const QJsonValue& value : std::as_const(after)) {
      const QString id = value["id"].toString();
      // A row has to be kept only if its skill was there before and is still in the same group.
      // Alpha-2, moved to Gamma, is the example of a skill whose row may be made again.
      const bool stays = rowOf.contains(id) && groupOf.value(id) == value["group"].toString();
      if (!stays) continue;
      ++kept;
      EXPECT_TRUE(rowOf.value(id)) << id.toStdString() << " was made again";
      if (rowOf.value(id)) {
        EXPECT_EQ(rowOf.value(id)->property("skillID").toString(), id);
      }
    }
    EXPECT_EQ(kept == 0, c.noneKept);
    for (QPushButton* row : view->findChildren<QPushButton*>(QStringLiteral("skillRow"))) {
      const QString id = row->property("skillID").toString();
      // An old widget that still lives must be the only one for its skill. If it was let go, as
      // may happen to a skill that changed its group, a new row is fine.
      if (rowOf.value(id) && rowOf.value(id) != row) ADD_FAILURE() << id.toStdString() << " has a new row beside its old one";
    }
    for (auto it = disclosureOf.cbegin(); it != disclosureOf.cend(); ++it) {
      const bool listed = titles(view->groups()).contains(it.key());
      // Works in both directions: a group that is still listed must have its old disclosure, and
      // one that is gone must have had it deleted, not merely hidden.
      EXPECT_EQ(bool(it.value()), listed) << it.key().toStdString();
    }
    if (!c.noneKept) {
      // If the window is not active no widget has the focus at all, which is accepted. What may
      // not happen is that another widget has it.
      EXPECT_TRUE(focused->hasFocus() || !QApplication::focusWidget()) << "focus left the row kept";
    }
    EXPECT_EQ(view->findChildren<QPushButton*>(QStringLiteral("skillRow")).size(), after.size()) << "no row gone is left";

    showAll(view, QString());
    const std::string reloaded = seen(view);
    // A second picture under a search, since filtering hides rows in place and could go wrong on
    // rows that were kept even when the full list looks right.
    showAll(view, QStringLiteral("1"));
    const std::string reloadedSearched = seen(view);
    // A fresh open of the same skills.
    page.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    openPage().setTab(QStringLiteral("Skills"));
    view = page->skillsView();
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitUntil([&] { return !view->library()->loading() && !view->library()->rows().isEmpty() && !view->listBuilding(); }));
    showAll(view, QString());
    EXPECT_EQ(seen(view), reloaded);
    showAll(view, QStringLiteral("1"));
    EXPECT_EQ(seen(view), reloadedSearched);
    // Only the lines of rows contain "=", so this makes sure that the two equal texts before it
    // were not equal merely because the search found nothing.
    EXPECT_NE(reloadedSearched.find("=") , std::string::npos) << "the search shows some rows";
    page.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
}

TEST_F(SettingsPageTest, GroupsAndNamesInTheirOrder) {
  SkillsSettings& view = openSkills();
  // Core groups come before custom ones, and each kind has a "General" of its own.
  EXPECT_EQ(titles(view.groups()), (QStringList{"core:General", "core:research", "custom:General", "custom:Sales"}));
  view.library()->expandedGroups() = {QStringLiteral("custom:General"), QStringLiteral("custom:Sales")};
  QTest::keyClicks(view.searchField(), QStringLiteral("x"));  // rebuilds the list
  view.searchField()->clear();
  emit view.searchField()->textEdited(QString());
  // Numbers in names are compared as numbers, which puts "Skill 2" before "Skill 10", and case
  // does not count, which puts "alpha" before "Zeta". The first three names belong to General, the
  // last two to Sales.
  EXPECT_EQ(names(view.rows()).join(u'|'), QStringLiteral("Plain notes|Skill 2|Skill 10|alpha|Zeta"))
      << names(view.rows()).join(u'|').toStdString();

  // Zeta before alpha as group names.
  QJsonArray skills{QJsonObject{{"id", "a"}, {"name", "A"}, {"group", "alpha"}},
                    QJsonObject{{"id", "z"}, {"name", "Z"}, {"group", "Zeta"}}};
  const QList<SkillsSection> listing = skillsListing({LibrarySkill{skills[0].toObject()}, LibrarySkill{skills[1].toObject()}}, {});
  ASSERT_EQ(listing[1].groups.size(), 2);
  // Groups sort differently from skills: capitals come before small letters, so "Zeta" stands
  // before "alpha". Neither record has a kind, so both land in the second section, the custom one.
  EXPECT_EQ(listing[1].groups[0].name, QStringLiteral("Zeta"));
}

TEST_F(SettingsPageTest, EnablingRulesAndCtrlS) {
  SkillsSettings& view = openSkills();
  SkillsLibrary& library = *view.library();
  // A skill without "kind" is custom: no restore.
  for (const LibrarySkill& row : library.rows())
    if (row.id() == QStringLiteral("custom-plain")) view.openRow(row);
  EXPECT_FALSE(view.restoreButton()->isVisibleTo(&view));
  EXPECT_FALSE(view.saveButton()->isEnabled());  // unchanged
  EXPECT_FALSE(view.saveAction()->isEnabled());
  service->clearLog();
  view.nameField()->lineEdit()->setFocus();
  QTest::keyClick(view.nameField()->lineEdit(), Qt::Key_S, Qt::ControlModifier);
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  // Ctrl+S on an unchanged skill must not reach the service at all. The log was cleared just
  // before the key, so any entry would come from it.
  EXPECT_TRUE(service->log().isEmpty());

  view.nameField()->lineEdit()->clear();
  QTest::keyClicks(view.nameField()->lineEdit(), QStringLiteral("   "));
  // A name of spaces only is a change, so the skill is dirty, but it is not a valid name. Save
  // needs both conditions.
  EXPECT_TRUE(library.dirty());
  EXPECT_FALSE(view.saveButton()->isEnabled());  // not valid

  QTest::keyClicks(view.nameField()->lineEdit(), QStringLiteral("Plainer"));
  EXPECT_TRUE(view.saveButton()->isEnabled());
  EXPECT_TRUE(view.saveAction()->isEnabled());
  // The service holds its answer to the save until it is released. Otherwise the busy state
  // checked below could be over before the test had looked at it.
  service->setFaults({QJsonObject{{"method", "PATCH"}, {"path", "/api/skills/custom-plain"}, {"action", QJsonObject{{"hold", true}}}}});
  view.saveAction()->trigger();
  ASSERT_TRUE(waitUntil([&] { return library.busy(); }));
  EXPECT_FALSE(view.editor()->isEnabled());
  EXPECT_FALSE(view.reloadButton()->isEnabled());
  EXPECT_FALSE(view.addButton()->isEnabled());
  EXPECT_TRUE(view.searchField()->isEnabled());
  EXPECT_TRUE(view.editorProgress()->isVisibleTo(&view));
  EXPECT_FALSE(view.headerProgress()->isVisibleTo(&view));
  for (QPushButton* row : view.rows()) EXPECT_FALSE(row->isEnabled());
  // The request has to be in the service's log before the release, so that the release finds
  // something to let go.
  ASSERT_TRUE(waitUntil([&] { return !service->log().isEmpty(); }));
  service->control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return !library.busy(); }));
  EXPECT_EQ(view.noticeLabel()->text(), QStringLiteral("Saved"));
  // The spaces typed earlier are still in front: a name only has to contain something, and it is
  // kept as it was typed.
  EXPECT_EQ(library.name(), QStringLiteral("   Plainer"));

  // Restore is shown for core skills and enabled only when customized.
  for (const char* id : {"core-writing", "core-meetings"}) {
    for (const LibrarySkill& row : library.rows())
      if (row.id() == QString::fromLatin1(id)) view.openRow(row);
    EXPECT_TRUE(view.restoreButton()->isVisibleTo(&view));
    // Of the two core skills only core-meetings is customized. It comes last in the loop and so
    // stays open, which makes it the skill that the Restore click below acts on.
    EXPECT_EQ(view.restoreButton()->isEnabled(), QByteArray(id) == "core-meetings");
  }
  answer = true;
  view.restoreButton()->click();
  // Exactly one question in the whole test: opening the other rows asked nothing, because the
  // skill had no unsaved edits at those times.
  EXPECT_EQ(asked, QStringList{"Restore the original core skill?"});
  ASSERT_TRUE(waitUntil([&] { return library.notice() == QStringLiteral("Restored"); }));
}

TEST_F(SettingsPageTest, TheDiscardQuestion) {
  struct Row {
    const char* name;
    const char* action;  // "row", "add", "reload"
    bool discard;
    QString nameAfter;  // the editor's name afterwards ("" for a new skill)
    bool reads;
  };
  const std::vector<Row> rows = {
      {"row, cancel", "row", false, "Skill 2 edited", false},
      {"row, discard", "row", true, "Zeta", true},
      {"add, cancel", "add", false, "Skill 2 edited", false},
      {"add, discard", "add", true, "", false},
      {"reload, cancel", "reload", false, "Skill 2 edited", false},
      {"reload, discard", "reload", true, "Skill 2", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The page of the row before goes away with its edits, so each row starts with a new view of
    // the seed. Nothing here is saved, so "Skill 2" still has its own name at the service.
    page.reset();
    SkillsSettings& view = openSkills();
    SkillsLibrary& library = *view.library();
    std::optional<LibrarySkill> zeta;
    for (const LibrarySkill& skill : library.rows()) {
      if (skill.name() == QStringLiteral("Skill 2")) library.select(skill);
      if (skill.name() == QStringLiteral("Zeta")) zeta = skill;
    }
    ASSERT_TRUE(zeta);
    library.setName(QStringLiteral("Skill 2 edited"));
    asked.clear();
    answer = row.discard;
    // Cleared after the opening reads, so the log shows only what the action itself asked for.
    // Opening a row and Reload read from the service after a discard; Add needs nothing from it,
    // and a cancelled action sends nothing.
    service->clearLog();
    const QByteArray action = row.action;
    if (action == "row") view.openRow(*zeta);
    if (action == "add") view.addButton()->click();
    if (action == "reload") view.reloadButton()->click();
    EXPECT_EQ(asked, QStringList{"Discard unsaved changes?"});
    ASSERT_TRUE(waitUntil([&] { return !library.loading(); }));
    EXPECT_EQ(library.name(), row.nameAfter);
    // An empty name afterwards stands for a new skill being written, so the same column of the
    // table decides whether the library must say that it is creating one.
    EXPECT_EQ(library.creating(), row.nameAfter.isEmpty());
    EXPECT_EQ(!service->log().isEmpty(), row.reads);
  }
}

TEST_F(SettingsPageTest, AFailedSaveShowsItsErrorInViewBesideSave) {
  SkillsSettings& view = openSkills();
  // The page's size in the default 1400 x 900 window, beside the sidebar and
  // under the header.
  page->resize(1155, 808);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  SkillsLibrary& library = *view.library();
  for (const LibrarySkill& row : library.rows())
    if (row.id() == QStringLiteral("custom-plain")) view.openRow(row);
  QTest::keyClicks(view.nameField()->lineEdit(), QStringLiteral(" again"));
  ASSERT_TRUE(view.saveButton()->isEnabled());
  // A 503 on every attempt: the save asks again within its bound, then says
  // the service's words.
  service->setFaults({QJsonObject{{"method", "PATCH"}, {"path", "/api/skills/custom-plain"}, {"times", 0},
                                  {"action", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Try later."}}}}}}});
  view.saveButton()->click();
  // This wait is given the state's clock as well as a condition. Both must hold: the attempts are
  // over, and an error has been set, so it does not stop before the save has failed.
  ASSERT_TRUE(testing::waitMovingClock(s->clock, [&] { return !library.busy() && !library.error().isEmpty(); }));
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  QLabel* error = view.editorError();
  EXPECT_EQ(error->text(), QStringLiteral("Try later."));
  ASSERT_TRUE(error->isVisible());
  // Whole on screen: no scroll area between it and the page hides any of it.
  EXPECT_EQ(error->visibleRegion().boundingRect(), error->rect());
  const QRect shown(error->mapTo(page.get(), QPoint(0, 0)), error->size());
  EXPECT_TRUE(page->rect().contains(shown));
  // Beside the action: just above Save, in the editor's column.
  const QRect save(view.saveButton()->mapTo(page.get(), QPoint(0, 0)), view.saveButton()->size());
  // Both rectangles are mapped to the page before they are compared, as the label and the button
  // may have different parents. The gap between the label's bottom and the button's top must be
  // under 40 pixels.
  EXPECT_LE(shown.bottom(), save.top());
  EXPECT_LT(save.top() - shown.bottom(), 40);
}

TEST_F(SettingsPageTest, ReadyWithoutAWorkspaceSaysWhatIsMissing) {
  SettingsPage& p = openPage();
  const QString missing =
      QStringLiteral("Connected, but no project folder yet. Import a folder for the agent to work in.");
  const struct {
    const char* name;
    bool connected;
    QString status;
    QString workspace;
    QString shown;
  } rows[] = {
      {"ready, no workspace", true, "Ready", "", missing},
      {"ready with a workspace", true, "Ready", "/home/owner/project", "Ready"},
      {"connecting", false, "Connecting...", "", "Connecting..."},
      {"a failure", false, "Enter an API key.", "", "Enter an API key."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AgentConfiguration config = state().config();
    config.workspace = row.workspace;
    state().setConfig(config);
    state().setAgentConnected(row.connected);
    state().setAgentStatus(row.status);
    EXPECT_EQ(p.statusLabel()->text(), row.shown);
  }
}

// Fields that differ from what the agent runs with win over "Ready" and over
// the missing folder; a status of a disconnected agent is shown as it is.
TEST(SettingsPageStatus, ChangedFieldsAskToBeApplied) {
  const struct {
    const char* name;
    bool connected;
    QString status;
    bool imported;
    bool pending;
    QString shown;
  } rows[] = {
      {"ready, nothing changed", true, "Ready", true, false, "Ready"},
      {"ready, fields changed", true, "Ready", true, true, SettingsPage::pendingText},
      {"ready without a folder, fields changed", true, "Ready", false, true, SettingsPage::pendingText},
      {"not connected", false, "Enter an API key.", true, true, "Enter an API key."},
      {"a refused folder, fields changed", true, "Choose a folder of regular files.", true, true,
       "Choose a folder of regular files. " + SettingsPage::pendingText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // statusText is a static function of its four arguments, so no page or service is needed. A
    // connected agent with pending fields shows the request to apply instead of "Ready", but a
    // status that reports a problem is kept and the request is added after it.
    EXPECT_EQ(SettingsPage::statusText(row.connected, row.status, row.imported, row.pending), row.shown);
  }
  EXPECT_TRUE(SettingsPage::pendingText.endsWith(QStringLiteral("Apply changes to use them.")));
}

// A long refusal beside the button is wrapped whole at the window's width,
// named whole to assistive technology and copied whole from its menu.
TEST_F(SettingsPageTest, ALongStatusIsWrappedWholeAndCanBeCopied) {
  SettingsPage& p = openPage();
  page->resize(1600, 1000);
  ASSERT_TRUE(waitUntil([&] { return !state().agentConnecting(); }));
  const QString refusal = QStringLiteral(
      "The local workspace could not be prepared. Your original folder was not changed. The folder "
      "/home/owner/.cache/SylvarinWorkspaces/0f4c1a9e2b7d48c6a3e5f1d2c9b8a7e6f5d4c3b2a1908f7e6d5c4b3a29180706 "
      "is owned by someone else (uid 0, mode 0755). Remove it, or give it to this user with chown, then "
      "choose the folder again.");
  state().setAgentConnected(false);
  state().setAgentStatus(refusal);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  QLabel* label = p.statusLabel();
  EXPECT_EQ(label->text(), refusal);
  EXPECT_TRUE(label->wordWrap());
  // Every wrapped line fits in the label, and the label in the window.
  EXPECT_GT(label->height(), 2 * label->fontMetrics().lineSpacing());
  // The height Qt asks for at this width is the room the whole wrapped text needs. A smaller label
  // would cut off the last lines.
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
  const QRect onPage(label->mapTo(page.get(), QPoint(0, 0)), label->size());
  EXPECT_LE(onPage.right(), page->width());
  EXPECT_EQ(label->accessibleName(), refusal);
  const QList<QAction*> actions = label->actions();
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions.first()->text(), QStringLiteral("Copy"));
  actions.first()->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), refusal);
}

// A status may quote the agent or the service at any length: the wrapped
// label lays out its start, while its accessible name, Copy and "Show all"
// give the whole. The account's email gets its start.
TEST_F(SettingsPageTest, ALongStatusLaysOutItsStartAndKeepsTheWholeAtHand) {
  SettingsPage& p = openPage();
  ASSERT_TRUE(waitUntil([&] { return !state().agentConnecting(); }));
  state().setAgentConnected(false);
  const QString email = QStringLiteral("owner") + QString(200'000, u'x') + QStringLiteral("@example.test");
  state().setEmail(email);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  bool found = false;
  for (QLabel* shown : page->findChildren<QLabel*>()) {
    // No label on the page may hold much more than labelCharacters, whichever one shows the email;
    // one extra character is allowed. The search for "ownerxxx" then makes sure that the start of
    // the email is really shown and was not just left out.
    EXPECT_LE(shown->text().size(), LongText::labelCharacters + 1);
    found = found || shown->text().startsWith(QStringLiteral("ownerxxx"));
  }
  EXPECT_TRUE(found);
  QString lines;
  for (int i = 0; i < 5000; ++i) lines += QStringLiteral("step %1 failed\n").arg(i);
  const struct {
    const char* name;
    QString status;
    bool cut;
  } rows[] = {
      {"a sentence", "Enter an API key.", false},
      {"a quoted reply of a megabyte",
       QStringLiteral("The agent answered: ") + QStringLiteral("refused ").repeated(130'000), true},
      {"5,000 short lines", lines, true},
  };
  QLabel* label = p.statusLabel();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    state().setAgentStatus(row.status);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_LE(label->text().size(), LongText::labelCharacters + 1);
    EXPECT_EQ(label->text() == row.status, !row.cut);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both texts on a failure, and
    // these can be a megabyte long.
    EXPECT_TRUE(label->accessibleName() == row.status);
    QStringList menu;
    for (QAction* action : label->actions()) menu.append(action->text());
    // "Show all" is offered only when something was cut. Copy is first in both cases, and the
    // lines below rely on that order when they take the first and the last action.
    EXPECT_EQ(menu, row.cut ? QStringList({"Copy", "Show all"}) : QStringList{"Copy"});
    label->actions().first()->trigger();
    EXPECT_TRUE(QGuiApplication::clipboard()->text() == row.status);
    if (!row.cut) continue;
    label->actions().last()->trigger();
    auto* viewer = page->findChild<LongTextWhole*>(QStringLiteral("longTextWhole"));
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !viewer->loading(); }));
    EXPECT_TRUE(viewer->whole() == row.status);
    // Closes the window that holds the viewer. The next row looks the viewer up by the same object
    // name and would otherwise find this one, with the old text.
    delete viewer->window();
  }
}

// Skills come from the service: a row and a group lay out the start of a
// name of any length; the editor's field is not cut to a label's start.
TEST_F(SettingsPageTest, LongSkillNamesAndGroupsGiveTheirRowsTheirStart) {
  const QString name = QStringLiteral("Summarise ") + QStringLiteral("the ledger ").repeated(100'000);
  const QString group = QStringLiteral("Finance ").repeated(100'000);
  service->control("PUT", "/__control/skills",
                   {{"skills", QJsonArray{QJsonObject{{"id", "long"},
                                                      {"name", name},
                                                      {"description", "When it is asked for."},
                                                      {"instructions", "Answer briefly."},
                                                      {"group", group},
                                                      {"kind", "custom"},
                                                      {"revision", 1}}}}});
  SkillsSettings& view = openSkills();
  ASSERT_EQ(view.groups().size(), 1);
  // Groups start closed, and a closed group's rows are not in rows, so the single group is opened
  // to get at its row.
  view.groups().first()->setExpanded(true);
  QCoreApplication::processEvents();
  ASSERT_EQ(view.rows().size(), 1);
  const struct {
    const char* name;
    QString shown;
    QString start;
  } rows[] = {
      {"row", view.rows().first()->text(), QStringLiteral("Summarise the ledger")},
      {"group", view.groups().first()->title(), QStringLiteral("Finance Finance")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_LE(row.shown.size(), LongText::labelCharacters + 1);
    EXPECT_TRUE(row.shown.startsWith(row.start));
  }
  view.openRow(view.library()->rows().first());
  // The field holds more than a label would, but it need not hold all of the 1,100,010 characters.
  // What it shows has to be the beginning of the name, with nothing put in its place.
  EXPECT_GT(view.nameField()->value().size(), LongText::labelCharacters + 1);
  EXPECT_TRUE(name.startsWith(view.nameField()->value()));
}

TEST_F(SettingsPageTest, AFirstReadErrorShowsUnderTheHeader) {
  // Set before the tab is opened, because opening it starts the first read. openSkills cannot be
  // used here, as it waits for rows that this read does not bring.
  service->setFaults({QJsonObject{{"method", "GET"}, {"path", "/api/skills"},
                                  {"action", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Try later."}}}}}}});
  openPage().setTab(QStringLiteral("Skills"));
  SkillsSettings* view = page->skillsView();
  ASSERT_TRUE(waitUntil([&] { return !view->library()->error().isEmpty(); }));
  EXPECT_TRUE(view->headerError()->isVisibleTo(view));
  EXPECT_EQ(view->headerError()->text(), QStringLiteral("Try later."));
  // With no list read there is no skill to edit, so the editor is hidden and the service's words
  // stand under the header instead.
  EXPECT_FALSE(view->editor()->isVisibleTo(view));
}

}  // namespace
}  // namespace sylvarin
