// The main window's views offscreen: the three window states, page switching
// and rebuilding, sheets, the conflict alert, the resize handle, the sign-in
// form, the header and the graph page chrome. Each state is also rendered to
// a PNG under /tmp for a look.
#include "records/views/entity_page.h"
#include "mailboxes/views/linkedin_page.h"
#include "shell/chat_sidebar.h"
#include "ui/control_cursor.h"
#include "shell/graph_page.h"
#include "ui/group_disclosure.h"
#include "shell/main_header.h"
#include "shell/main_window.h"
#include "ui/named_field.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/read_notice_bar.h"
#include "shell/root_view.h"
#include "ui/sheet_overlay.h"
#include "shell/sidebar_resize_handle.h"
#include "shell/sign_in_view.h"
#include "mailboxes/views/mail_page.h"
#include "app_state_test_support.h"
#include "calendar/views/calendar_page.h"
#include "chat/views/chat_page.h"
#include "tasks/views/task_page.h"
#include "chat/chat_sidebar_model.h"
#include "chat/views/chat_list_view.h"
#include "cloud_test_support.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"
#include "ui/long_text.h"
#include "ui_test_support.h"

#include <QAccessible>
#include <QCheckBox>
#include <QTabBar>
#include <QApplication>
#include <QAccessibleValueInterface>
#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "settings/views/settings_page.h"
#include "settings/views/skills_settings.h"
#include "tasks/views/task_page.h"
#include "support/notice_text.h"

#include <gtest/gtest.h>

#include <functional>

namespace sylvarin {
namespace {

using testing::FakeCloud;
using testing::FakeResponse;
using testing::SeenRequest;
using testing::StateUnderTest;
using testing::waitUntil;
using Field = AppState::Field;

FakeResponse service(const SeenRequest& request) {
  const QString path = request.url().path();
  if (path == QLatin1String("/api/session")) return FakeResponse::json(200, R"({"authenticated":false})");
  if (path == QLatin1String("/api/login")) {
    FakeResponse r = FakeResponse::json(
        200, R"({"authenticated":true,"csrf":"t1","account_id":"acct-v","email":"owner@example.test"})");
    r.add("Set-Cookie", "__Host-vezivud_session=s1; Path=/; Secure; HttpOnly");
    return r;
  }
  if (path == QLatin1String("/api/logout")) return FakeResponse::json(200, "{}");
  if (path == QLatin1String("/api/clients")) return FakeResponse::json(200, R"({"clients":[]})");
  if (path == QLatin1String("/api/vezivud")) return FakeResponse::json(200, R"({"vezivud":[],"root_name":"Wendrel"})");
  if (path == QLatin1String("/api/agents/history")) return FakeResponse::json(200, R"({"jobs":[]})");
  if (path.startsWith(QLatin1String("/api/entity-"))) {
    const QByteArray key = path.endsWith("groups") ? "groups" : "connections";
    return FakeResponse::json(200, "{\"" + key + "\":[]}");
  }
  return FakeResponse::json(404, R"({"error":"Not found."})");
}

void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// A picture of the view for a person to look at, only where one asked for
// them (SYLVARIN_TEST_SCREENSHOTS names a folder): a fixed name in /tmp is
// one any other user of the machine could have put a link at.
void save(QWidget* widget, const QString& name) {
  const QString folder = qEnvironmentVariable("SYLVARIN_TEST_SCREENSHOTS");
  if (folder.isEmpty()) return;
  widget->grab().save(folder + QStringLiteral("/sylvarin-shell-%1.png").arg(name));
}

struct Window {
  FakeCloud cloud;
  StateUnderTest s{cloud.cloud.get()};
  std::unique_ptr<RootView> root;

  Window() {
    cloud.network->handler = service;
    root = std::make_unique<RootView>(*s.state);
    root->resize(1400, 900);
  }
  void show() {
    testing::showWindow(root.get());
    settle();
  }
  void signIn() {
    s->setLoading(false);
    runSync(s->signIn(QStringLiteral("owner@example.test"), QStringLiteral("pw")));
    ASSERT_TRUE(s->authenticated()) << testing::noticesText(s->notices()).toStdString();
    settle();
  }
};

TEST(RootViewStates, RestoringSignedOutSignedIn) {
  Window w;
  w.cloud.network->handler = [](const SeenRequest& r) {
    FakeResponse response = service(r);
    response.hold = true;  // the restore waits
    return response;
  };
  w.s->raiseNotice(NoticeOwner::program(), QStringLiteral("hidden while loading"));
  w.show();
  EXPECT_TRUE(w.root->restoreStarted());
  EXPECT_EQ(w.root->content(), RootView::Content::Progress);
  EXPECT_EQ(w.root->header()->pageButton(Page::Graph), nullptr);
  EXPECT_EQ(w.root->signInView(), nullptr);
  EXPECT_FALSE(w.root->sidebar());
  save(w.root.get(), QStringLiteral("restoring"));

  ASSERT_TRUE(waitUntil([&] { return w.cloud.network->heldCount() == 1; }));
  w.cloud.network->releaseHeld(FakeResponse::json(200, R"({"authenticated":false})"));
  ASSERT_TRUE(waitUntil([&] { return !w.s->loading(); }));
  w.cloud.network->handler = service;
  settle();
  EXPECT_EQ(w.root->content(), RootView::Content::SignIn);
  ASSERT_TRUE(w.root->signInView());
  EXPECT_FALSE(w.root->resizeHandle()->isVisible());
  save(w.root.get(), QStringLiteral("signed-out"));

  w.s->setNotices({});
  w.signIn();
  EXPECT_EQ(w.root->content(), RootView::Content::SignedIn);
  ASSERT_TRUE(w.root->sidebar());
  EXPECT_FALSE(w.root->sidebarAnimating());  // no slide at acceptance
  EXPECT_TRUE(w.root->resizeHandle()->isVisible());
  EXPECT_TRUE(w.root->header()->pageButton(Page::Graph));
  EXPECT_TRUE(qobject_cast<GraphPage*>(w.root->page()));
  EXPECT_FALSE(w.root->banner()->isVisible());
  save(w.root.get(), QStringLiteral("signed-in"));

  w.s->raiseNotice(NoticeOwner::program(), QStringLiteral("Something to read."));
  settle();
  EXPECT_TRUE(w.root->banner()->isVisible());
  EXPECT_EQ(w.root->bannerText()->text(), QStringLiteral("Something to read."));
  save(w.root.get(), QStringLiteral("signed-in-error"));
  QTest::mouseClick(w.root->banner()->findChild<QPushButton*>(), Qt::LeftButton);
  settle();
  EXPECT_EQ(testing::noticesText(w.s->notices()), QString());
}

// The progress view at launch names what it waits for, in words and for a
// screen reader, and says so when it asks the service again.

// The banner tells what the whole program reports and what the open page
// does, never a run's failure (its conversation tells it) nor another page's
// notice; leaving a page ends its notice, and Dismiss ends what was shown.
TEST(RootViewStates, TheBannerShowsTheWholeProgramAndTheOpenPageNeverARun) {
  Window w;
  w.show();
  w.signIn();
  w.s->navigate(Page::Graph);
  w.s->setNotices({});
  settle();
  const auto banner = [&] { return w.root->banner()->isVisible() ? w.root->bannerText()->text() : QString(); };
  w.s->raiseNotice(NoticeOwner::ofRun(QStringLiteral("r1")), QStringLiteral("The run failed."));
  w.s->raiseNotice(NoticeOwner::onPage(Page::Tasks), QStringLiteral("This task changed. Reload it."));
  settle();
  EXPECT_EQ(banner(), QString());
  w.s->navigate(Page::Tasks);
  settle();
  EXPECT_EQ(banner(), QStringLiteral("This task changed. Reload it."));
  w.s->raiseNotice(NoticeOwner::worker(), DesktopWorker::unansweredText());
  settle();
  EXPECT_EQ(banner(), QStringLiteral("This task changed. Reload it.\n") + DesktopWorker::unansweredText());
  w.s->navigate(Page::Settings);
  settle();
  EXPECT_EQ(banner(), DesktopWorker::unansweredText());
  EXPECT_EQ(testing::noticeOf(w.s->notices(), NoticeOwner::onPage(Page::Tasks)), QString());
  QTest::mouseClick(w.root->banner()->findChild<QPushButton*>(), Qt::LeftButton);
  settle();
  EXPECT_EQ(banner(), QString());
  // The run's notice is its conversation's to end.
  EXPECT_EQ(testing::noticesText(w.s->notices()), QStringLiteral("The run failed."));
}
TEST(RootViewStates, TheProgressViewNamesWhatItWaitsFor) {
  Window w;
  w.cloud.network->handler = [](const SeenRequest& r) {
    FakeResponse response = service(r);
    response.hold = true;
    return response;
  };
  w.show();
  ASSERT_EQ(w.root->content(), RootView::Content::Progress);
  auto named = [&](const QString& words) {
    bool bar = false;
    bool label = false;
    for (QProgressBar* b : w.root->findChildren<QProgressBar*>())
      bar = bar || (b->isVisible() && b->accessibleName() == words);
    for (QLabel* l : w.root->findChildren<QLabel*>()) label = label || (l->isVisible() && l->text() == words);
    return bar && label;
  };
  EXPECT_TRUE(named(QStringLiteral("Connecting to the Sylvarin service…")));
  w.s->setLoadingStatus(QStringLiteral("Could not reach the Sylvarin service — retrying."));
  settle();
  EXPECT_TRUE(named(QStringLiteral("Could not reach the Sylvarin service — retrying.")));
  ASSERT_TRUE(waitUntil([&] { return w.cloud.network->heldCount() == 1; }));
  w.cloud.network->releaseHeld(FakeResponse::json(200, R"({"authenticated":false})"));
  ASSERT_TRUE(waitUntil([&] { return !w.s->loading(); }));
}

// A workspace that could not be loaded at sign-in: the graph page says so
// with a Retry, which reads it again at once; once loaded the words go.
TEST(GraphPageChrome, AWorkspaceNotLoadedIsSaidWithARetry) {
  Window w;
  auto failing = std::make_shared<bool>(true);
  w.cloud.network->handler = [failing](const SeenRequest& r) {
    if (*failing && r.url().path() == QLatin1String("/api/clients"))
      return FakeResponse::json(500, R"({"error":"boom"})");
    return service(r);
  };
  w.show();
  w.signIn();
  auto* graph = qobject_cast<GraphPage*>(w.root->page());
  ASSERT_TRUE(graph);
  ReadNoticeBar* notice = graph->workspaceNotice();
  ASSERT_TRUE(waitUntil([&] { return notice->isVisible(); }));
  EXPECT_EQ(notice->text(), QStringLiteral("Could not load the workspace — retrying."));
  EXPECT_TRUE(notice->retryButton()->isVisible());
  EXPECT_FALSE(w.root->banner()->isVisible()) << "no raw service text beside it";
  save(w.root.get(), QStringLiteral("workspace-retrying"));
  *failing = false;
  QTest::mouseClick(notice->retryButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return bool(w.s->workspace()); }));
  settle();
  EXPECT_FALSE(notice->isVisible());
}

TEST(RootViewStates, PagesSwitchUnderTheSameHeaderAndRebuildForANewSession) {
  Window w;
  w.show();
  w.signIn();
  MainHeader* header = w.root->header();
  ChatSidebar* sidebar = w.root->sidebar();
  for (Page page : {Page::Tasks, Page::Mail, Page::Calendar, Page::LinkedIn, Page::Settings, Page::Chat}) {
    w.s->navigate(page);
    settle();
    EXPECT_EQ(w.root->header(), header);
    EXPECT_EQ(w.root->sidebar(), sidebar);
    // Every page of the header is its subsystem's own now.
    QWidget* shown = w.root->page();
    switch (page) {
      case Page::Settings: EXPECT_TRUE(dynamic_cast<SettingsPage*>(shown)); break;
      case Page::Mail: EXPECT_TRUE(dynamic_cast<MailPage*>(shown)); break;
      case Page::Chat: EXPECT_TRUE(dynamic_cast<ChatPage*>(shown)); break;
      case Page::Calendar: EXPECT_TRUE(dynamic_cast<CalendarPage*>(shown)); break;
      case Page::Tasks: EXPECT_TRUE(dynamic_cast<TaskPage*>(shown)); break;
      case Page::LinkedIn: EXPECT_TRUE(dynamic_cast<LinkedInPage*>(shown)); break;
      default: ADD_FAILURE() << "unexpected page";
    }
  }
  save(w.root.get(), QStringLiteral("chat-page"));
  w.s->navigate(Page::Graph);
  settle();
  auto* graph = qobject_cast<GraphPage*>(w.root->page());
  ASSERT_TRUE(graph);
  QPointer<QWidget> before = graph;

  runSync(w.s->signOut(std::nullopt));
  settle();
  EXPECT_EQ(w.root->content(), RootView::Content::SignIn);
  w.signIn();
  ASSERT_TRUE(w.root->page());
  EXPECT_NE(w.root->page(), before.data());
}

TEST(RootViewSheets, EscapeAndAnOutsideClickWriteTheFieldBack) {
  Window w;
  w.show();
  w.signIn();
  w.s->setSelectedEntity(CloudRecord(QJsonObject{{"id", "e1"}, {"name", "Acme"}}));
  settle();
  EXPECT_EQ(w.root->presentedSheet(), Field::SelectedEntity);
  ASSERT_TRUE(w.root->sheets()->topmost());
  save(w.root.get(), QStringLiteral("sheet"));
  QTest::keyClick(w.root->sheets()->topmost(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(w.s->selectedEntity());
  EXPECT_FALSE(w.root->sheets()->topmost());

  w.s->setManagingGroups(true);
  settle();
  SheetOverlay* sheet = w.root->sheets()->topmost();
  ASSERT_TRUE(sheet);
  QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, sheet->height() - 5));
  settle();
  EXPECT_FALSE(w.s->managingGroups());

  // Another entity in the same field replaces the sheet; the same entity
  // read anew keeps it (sheet, page and editor).
  auto shownEntity = [&w]() -> QString {
    auto* page = qobject_cast<EntityPage*>(w.root->sheets()->topmost()->content());
    return page ? page->editor()->identity() : QString();
  };
  w.s->setSelectedEntity(CloudRecord(QJsonObject{{"id", "e1"}, {"name", "Acme"}}));
  settle();
  ASSERT_TRUE(w.root->sheets()->topmost());
  EXPECT_EQ(shownEntity(), QStringLiteral("e1"));
  w.s->setSelectedEntity(CloudRecord(QJsonObject{{"id", "e2"}, {"name", "Beta"}}));
  settle();
  ASSERT_EQ(w.root->sheets()->sheets().size(), 1);
  EXPECT_EQ(shownEntity(), QStringLiteral("e2"));
  QWidget* kept = w.root->sheets()->topmost()->content();
  w.s->setSelectedEntity(CloudRecord(QJsonObject{{"id", "e2"}, {"name", "Beta renamed"}, {"revision", 2}}));
  settle();
  ASSERT_EQ(w.root->sheets()->sheets().size(), 1);
  EXPECT_EQ(w.root->sheets()->topmost()->content(), kept);
  w.s->setSelectedEntity(std::nullopt);
  settle();
  EXPECT_FALSE(w.root->sheets()->topmost());

  // Clearing the field from code closes the sheet too.
  w.s->setNewVarrow(true);
  settle();
  EXPECT_TRUE(w.root->sheets()->topmost());
  w.s->setNewVarrow(false);
  settle();
  EXPECT_FALSE(w.root->sheets()->topmost());
}

TEST(RootViewAlert, TheConflictAlertsTwoButtons) {
  Window w;
  w.show();
  w.signIn();
  w.s->setLayoutConflict(true);
  settle();
  QMessageBox* alert = w.root->conflictAlert();
  ASSERT_TRUE(alert);
  QStringList titles;
  for (QAbstractButton* b : alert->buttons()) titles.append(b->text());
  EXPECT_TRUE(titles.contains(QStringLiteral("Keep my conflicting changes")));
  EXPECT_TRUE(titles.contains(QStringLiteral("Use the saved arrangement")));
  EXPECT_EQ(alert->escapeButton()->text(), QStringLiteral("Use the saved arrangement"));
  for (QAbstractButton* b : alert->buttons())
    if (b->text() == QStringLiteral("Keep my conflicting changes")) b->click();
  settle();
  EXPECT_FALSE(w.s->layoutConflict());
}

namespace wholetext {

// The whole-text windows on screen.
QList<QWidget*> shownWholeTexts() {
  QList<QWidget*> shown;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == QLatin1String("longTextDialog") && widget->isVisible()) shown.append(widget);
  return shown;
}

Conversation withLongMessage(const QString& id, const QString& text) {
  Conversation c;
  c.job = CloudRecord(QJsonObject{{"id", id}, {"title", "Quarterly plan"}, {"state", "completed"}});
  c.messages = {{id + ":initial", "You", "Plan the quarter."}, {id + ":long", "Sylvarin", text}};
  return c;
}

}  // namespace wholetext

// "Show all" on a message of the chat page opens one window, however often
// it is clicked, and the window goes when what it came from does: the page
// left, another conversation chosen (one not read yet, whose messages are
// still to come), the session signed out.
TEST(RootViewWholeText, OneWindowPerTextClosedWithItsPageConversationOrSession) {
  const struct {
    const char* name;
    std::function<void(Window&)> leave;
  } cases[] = {
      {"page left", [](Window& w) { w.s->navigate(Page::Graph); }},
      {"conversation switched", [](Window& w) { w.s->setSelectedChatID(randomUuidString()); }},
      {"signed out", [](Window& w) { runSync(w.s->signOut(std::nullopt)); }},
  };
  const QString text = QStringLiteral("the quarter's orders grew by four percent\n").repeated(20000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stops on its own failure alone.
    [&] {
      Window w;
      w.show();
      w.signIn();
      w.s->navigate(Page::Chat);
      settle();
      ASSERT_TRUE(qobject_cast<ChatPage*>(w.root->page()));
      const Conversation conversation = wholetext::withLongMessage(randomUuidString(), text);
      w.s->setSelectedChatID(conversation.job.id());
      w.s->setConversation(conversation);
      w.s->setChatMessages(conversation.messages);
      settle();
      PlainButton* showAll = nullptr;
      for (PlainButton* button : w.root->page()->findChildren<PlainButton*>())
        if (button->title() == LongText::showAllText(text) && button->isVisible()) showAll = button;
      ASSERT_TRUE(showAll);
      QTest::mouseClick(showAll, Qt::LeftButton);
      settle();
      ASSERT_EQ(wholetext::shownWholeTexts().size(), 1);
      const QPointer<QWidget> window = wholetext::shownWholeTexts().first();
      QTest::mouseClick(showAll, Qt::LeftButton);
      settle();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      // A second click shows the window open: not another one in its place.
      ASSERT_TRUE(window && window->isVisible());
      ASSERT_EQ(wholetext::shownWholeTexts(), QList<QWidget*>{window.data()});
      c.leave(w);
      settle();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      EXPECT_TRUE(window.isNull() || !window->isVisible());
      EXPECT_TRUE(wholetext::shownWholeTexts().isEmpty());
    }();
  }
}

// Message boxes on screen.
int visibleAlerts() {
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<QMessageBox*>(widget) && widget->isVisible()) ++count;
  return count;
}

TEST(RootViewAlert, TheConflictAlertClosesWhenItsFieldGoesFalse) {
  Window w;
  w.show();
  w.signIn();
  w.s->setLayoutConflict(true);
  settle();
  ASSERT_TRUE(w.root->conflictAlert());
  EXPECT_EQ(visibleAlerts(), 1);
  const int saves = w.s->calls().count(QStringLiteral("queueLayoutSave"));
  // Signing out clears the account state, `layoutConflict` with it.
  runSync(w.s->signOut(std::nullopt));
  settle();
  EXPECT_FALSE(w.s->layoutConflict());
  EXPECT_FALSE(w.root->conflictAlert());
  EXPECT_EQ(visibleAlerts(), 0);
  EXPECT_EQ(w.s->calls().count(QStringLiteral("queueLayoutSave")), saves);  // nothing chosen for the owner
  // A new conflict opens a new alert.
  w.signIn();
  w.s->setLayoutConflict(true);
  settle();
  EXPECT_TRUE(w.root->conflictAlert());
  EXPECT_EQ(visibleAlerts(), 1);
  w.s->setLayoutConflict(false);
  settle();
  EXPECT_EQ(visibleAlerts(), 0);
}

TEST(RootViewHandlers, SoundAndForestRunTheirHandlerOncePerChange) {
  Window w;
  w.show();
  w.signIn();
  const auto filters = [&] { return w.s->calls().count(QStringLiteral("applyFilter")); };
  const int before = filters();
  w.s->setForest(true);
  settle();
  EXPECT_EQ(filters(), before + 1);
  w.s->setForest(true);
  settle();
  EXPECT_EQ(filters(), before + 1);
  // The sound's handler alone: what the sign-in started may still land in
  // the log meanwhile on a busy machine (the runtime closing, say).
  const auto audioCalls = [&] {
    QStringList calls;
    for (const QString& entry : w.s.recorder->log)
      if (entry.startsWith(QLatin1String("audio."))) calls << entry;
    return calls;
  };
  w.s.recorder->log.clear();
  w.s->setSound(false);
  settle();
  EXPECT_EQ(audioCalls(), QStringList{QStringLiteral("audio.off")});
}

TEST(SidebarResizeHandle, KeysClampAndTheAccessibleValue) {
  Window w;
  w.show();
  w.signIn();
  SidebarResizeHandle* handle = w.root->resizeHandle();
  QTest::mouseClick(handle, Qt::LeftButton);
  EXPECT_TRUE(handle->hasFocus());
  struct Row {
    Qt::Key key;
    double expected;
  };
  const Row rows[] = {{Qt::Key_Right, 261}, {Qt::Key_End, 420}, {Qt::Key_Right, 420},
                      {Qt::Key_Home, 220},  {Qt::Key_Left, 220}, {Qt::Key_Right, 236}};
  for (const Row& row : rows) {
    QTest::keyClick(handle, row.key);
    EXPECT_EQ(w.s->sidebarWidth(), row.expected);
  }
  EXPECT_EQ(SidebarResizeHandle::clamped(std::nan("")), 245);
  settle();
  EXPECT_EQ(w.root->sidebar()->width(), 236);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(handle);
  ASSERT_TRUE(accessible);
  EXPECT_EQ(accessible->role(), QAccessible::Splitter);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Resize chat sidebar"));
  ASSERT_TRUE(accessible->valueInterface());
  accessible->valueInterface()->setCurrentValue(1000);
  EXPECT_EQ(w.s->sidebarWidth(), 420);
  for (const QVariant& notANumber : {QVariant(QStringLiteral("300")), QVariant(), QVariant(true)}) {
    accessible->valueInterface()->setCurrentValue(notANumber);
    EXPECT_EQ(w.s->sidebarWidth(), 420);
  }
  accessible->valueInterface()->setCurrentValue(300.0);
  EXPECT_EQ(w.s->sidebarWidth(), 300);
  // Escape outside a drag is taken by the handle and changes nothing.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  escape.ignore();
  QCoreApplication::sendEvent(handle, &escape);
  EXPECT_TRUE(escape.isAccepted());
  EXPECT_EQ(w.s->sidebarWidth(), 300);
  // A one-point line in the border colour down the middle of the handle.
  const QImage picture = handle->grab().toImage();
  const qreal ratio = picture.devicePixelRatio();
  const int middle = int(SidebarResizeHandle::thickness / 2 * ratio);
  EXPECT_EQ(picture.pixelColor(middle, picture.height() / 2).rgb(), Palette::border().rgb());
  EXPECT_NE(picture.pixelColor(0, picture.height() / 2).rgb(), Palette::border().rgb());
  accessible->valueInterface()->setCurrentValue(1000);
  EXPECT_EQ(w.s->sidebarWidth(), 420);

  // Collapsing leaves no sidebar and no handle, and changes nothing else.
  const QSet<QString> expanded = w.s->expandedChatSections();
  QTest::mouseClick(w.root->sidebar()->collapseButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !w.root->sidebar(); }));
  EXPECT_FALSE(w.s->sidebar());
  EXPECT_EQ(w.s->sidebarWidth(), 420);
  EXPECT_EQ(w.s->expandedChatSections(), expanded);
  EXPECT_FALSE(handle->isVisible());
  save(w.root.get(), QStringLiteral("sidebar-collapsed"));
  // The header's expand button is then its first item.
  ASSERT_TRUE(w.root->header()->expandButton());
  EXPECT_EQ(w.root->header()->items().first(), w.root->header()->expandButton());
}

TEST(SidebarAnimation, SlidesOrNotUnderReduceMotion) {
  for (bool reduce : {false, true}) {
    SCOPED_TRACE(reduce ? "reduce motion" : "motion");
    testing::ScopedReduceMotion motion(reduce);
    Window w;
    w.show();
    w.signIn();
    w.s->setSidebar(false);
    settle();
    EXPECT_EQ(w.root->sidebarAnimating(), !reduce);
    ASSERT_TRUE(waitUntil([&] { return !w.root->sidebarAnimating(); }));
    settle();
    EXPECT_FALSE(w.root->sidebar());
    w.s->setSidebar(true);
    settle();
    EXPECT_EQ(w.root->sidebarAnimating(), !reduce);
    ASSERT_TRUE(waitUntil([&] { return !w.root->sidebarAnimating(); }));
    EXPECT_TRUE(w.root->sidebar());
  }
}

TEST(SignIn, ButtonRulesAndTheAction) {
  Window w;
  w.show();
  ASSERT_TRUE(waitUntil([&] { return !w.s->loading(); }));
  settle();
  w.cloud.network->requests.clear();
  SignInView* view = w.root->signInView();
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->errorLabel()->isVisible());
  EXPECT_TRUE(view->signInButton()->isEnabled());
  EXPECT_EQ(view->signInButton()->text(), QStringLiteral("Sign in"));

  w.s->setBusy(true);
  settle();
  EXPECT_FALSE(view->signInButton()->isEnabled());
  EXPECT_EQ(view->signInButton()->text(), QStringLiteral("Signing in..."));
  QTest::keyClick(view->passwordField(), Qt::Key_Return);
  EXPECT_TRUE(w.cloud.network->requests.isEmpty());
  w.s->setBusy(false);
  w.s->setSessionExpiring(true);
  settle();
  EXPECT_FALSE(view->signInButton()->isEnabled());
  w.s->setSessionExpiring(false);
  settle();

  w.cloud.network->handler = [](const SeenRequest& r) {
    if (r.url().path() == QLatin1String("/api/login"))
      return FakeResponse::json(401, R"({"error":"The email or password is not right."})");
    return service(r);
  };
  view->emailField()->lineEdit()->setText(QStringLiteral(" owner@example.test "));
  view->passwordField()->setText(QStringLiteral("secret "));
  view->passwordField()->setFocus();
  QTest::keyClick(view->passwordField(), Qt::Key_Return);
  EXPECT_EQ(view->passwordField()->text(), QString());
  EXPECT_EQ(view->emailField()->value(), QStringLiteral(" owner@example.test "));
  ASSERT_TRUE(waitUntil([&] { return !w.s->busy() && !testing::noticeOf(w.s->notices(), NoticeOwner::session()).isEmpty(); }));
  settle();
  const SeenRequest& login = w.cloud.network->requests.last();
  EXPECT_EQ(QJsonDocument::fromJson(login.body).object(),
            (QJsonObject{{"email", " owner@example.test "}, {"password", "secret "}}));
  EXPECT_TRUE(view->errorLabel()->isVisible());
  EXPECT_EQ(view->errorLabel()->text(), QStringLiteral("The email or password is not right."));
  save(w.root.get(), QStringLiteral("signed-out-error"));
  EXPECT_EQ(SignInView::serviceLink(QStringLiteral("/recover")).path(), QStringLiteral("/recover"));
}

TEST(Header, TitlesAndActions) {
  Window w;
  w.show();
  w.signIn();
  MainHeader* header = w.root->header();
  for (Page page : {Page::Chat, Page::Settings}) {
    w.s->navigate(page);
    settle();
    for (Page p : {Page::Graph, Page::Tasks, Page::Mail, Page::Calendar, Page::LinkedIn})
      EXPECT_EQ(header->pageButton(p)->textColor(), Palette::muted());
  }
  const auto taskRequests = [&] {
    int count = 0;
    for (const auto& seen : w.cloud.network->requests)
      if (seen.url().path() == QStringLiteral("/api/tasks")) ++count;
    return count;
  };
  const int before = taskRequests();
  QTest::mouseClick(header->pageButton(Page::Tasks), Qt::LeftButton);
  settle();
  EXPECT_EQ(header->pageButton(Page::Tasks)->textColor(), Palette::accent());
  QTest::mouseClick(header->pageButton(Page::Tasks), Qt::LeftButton);
  settle();
  EXPECT_EQ(taskRequests() - before, 2);
  EXPECT_EQ(header->settingsButton()->toolTip(), QStringLiteral("Settings"));
  EXPECT_EQ(header->settingsButton()->accessibleName(), QStringLiteral("Settings"));

  // Two quick presses of "Sign out": the second does nothing.
  w.cloud.network->requests.clear();
  header->signOutButton()->click();
  header->signOutButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !w.s->authenticated() && !w.s->busy(); }));
  int logouts = 0;
  for (const SeenRequest& r : w.cloud.network->requests) logouts += r.url().path() == QLatin1String("/api/logout");
  EXPECT_EQ(logouts, 1);
}

// The main window fitted to the screen's free area, shown and signed in.
void showSignedIn(MainWindow& window, StateUnderTest& s, const QRect& available) {
  window.fitInto(available);
  testing::showWindow(&window);
  window.fitInto(available);
  s->setLoading(false);
  runSync(s->signIn(QStringLiteral("owner@example.test"), QStringLiteral("pw")));
  ASSERT_TRUE(s->authenticated()) << testing::noticesText(s->notices()).toStdString();
}

// The main window on a small logical screen (the test's own screen; ctest
// runs it again on 1280x800 and 1920x1080 at scale factor 2): the window
// fits, its content is laid out within it, and the header's and the graph
// toolbar's controls stay inside it, down to the window's least size.
TEST(Header, TheHeaderAndToolbarStayInsideASmallWindow) {
  FakeCloud cloud;
  cloud.network->handler = service;
  StateUnderTest s(cloud.cloud.get());
  MainWindow window(*s.state);
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_TRUE(screen);
  const QRect available = screen->availableGeometry();
  ASSERT_NO_FATAL_FAILURE(showSignedIn(window, s, available));
  settle();
  const QSize least = window.minimumSize();
  const struct {
    const char* name;
    QSize size;
  } rows[] = {
      {"first frame", window.size()},
      {"least size", least},
  };
  for (const auto& row : rows) {
    for (const bool sidebar : {true, false}) {
      SCOPED_TRACE(QStringLiteral("%1, sidebar %2, screen %3x%4 at scale %5")
                       .arg(QString::fromLatin1(row.name), sidebar ? QStringLiteral("open") : QStringLiteral("closed"))
                       .arg(available.width())
                       .arg(available.height())
                       .arg(screen->devicePixelRatio())
                       .toStdString());
      s->setSidebar(sidebar);
      window.resize(row.size);
      settle();
      const QRect inside = window.rect();
      ASSERT_TRUE(available.contains(window.frameGeometry()));
      RootView* root = window.rootView();
      const QRect rootRect(root->mapTo(&window, QPoint(0, 0)), root->size());
      EXPECT_TRUE(inside.contains(rootRect)) << "the content is laid out " << root->width() << "x" << root->height()
                                             << " in a window of " << inside.width() << "x" << inside.height();
      MainHeader* header = root->header();
      ASSERT_TRUE(header);
      const QList<QWidget*> items = header->items();
      EXPECT_FALSE(items.isEmpty());
      for (QWidget* item : items) {
        const QRect at(item->mapTo(&window, QPoint(0, 0)), item->size());
        EXPECT_TRUE(inside.contains(at)) << item->metaObject()->className() << " "
                                         << item->accessibleName().toStdString() << " at " << at.x() << "," << at.y()
                                         << " " << at.width() << "x" << at.height();
      }
      for (QWidget* control : {static_cast<QWidget*>(header->settingsButton()), static_cast<QWidget*>(header->signOutButton())}) {
        ASSERT_TRUE(control);
        EXPECT_TRUE(control->isVisibleTo(&window));
        const QRect at(control->mapTo(&window, QPoint(0, 0)), control->size());
        EXPECT_TRUE(inside.contains(at));
        EXPECT_GT(control->width(), 0);
      }
      // Every page stays reachable: its title in the bar or in "More".
      QStringList reachable;
      for (Page page : {Page::Graph, Page::Tasks, Page::Mail, Page::Calendar, Page::LinkedIn})
        if (PlainButton* button = header->pageButton(page); button && button->isVisibleTo(&window))
          reachable.append(AppState::pageTitle(page));
      if (header->moreButton())
        for (QAction* action : header->moreMenu()->actions()) reachable.append(action->text());
      EXPECT_EQ(reachable.size(), 5) << reachable.join(u',').toStdString();
      QWidget* toolbar = root->findChild<QWidget*>(QStringLiteral("graphToolbar"));
      ASSERT_TRUE(toolbar);
      const QRect bar(toolbar->mapTo(&window, QPoint(0, 0)), toolbar->size());
      EXPECT_TRUE(inside.contains(bar)) << "the graph toolbar at " << bar.x() << "," << bar.y() << " " << bar.width()
                                        << "x" << bar.height();
      EXPECT_GT(bar.width(), 0);
      // Every tool stays reachable: shown whole inside the toolbar's box,
      // or in "More tools"; so does the theme.
      auto* graph = qobject_cast<GraphPage*>(root->page());
      ASSERT_TRUE(graph);
      QStringList inMenu;
      if (graph->moreToolsButton()->isVisibleTo(&window)) {
        const QRect more(graph->moreToolsButton()->mapTo(&window, QPoint(0, 0)), graph->moreToolsButton()->size());
        EXPECT_TRUE(bar.contains(more)) << "More tools at " << more.x() << "," << more.y();
        for (QAction* action : graph->moreToolsMenu()->actions()) inMenu.append(action->text());
      }
      for (const char* tool : {"Zoom out", "Zoom in", "Fit", "Collapse all", "Expand all", "Auto arrange",
                               "Undo arrangement", "Redo arrangement", "Groups"}) {
        SCOPED_TRACE(tool);
        PlainButton* button = graph->toolButton(QString::fromLatin1(tool));
        ASSERT_TRUE(button);
        if (button->isVisibleTo(&window)) {
          const QRect at(button->mapTo(&window, QPoint(0, 0)), button->size());
          EXPECT_TRUE(bar.contains(at)) << "at " << at.x() << "," << at.y() << " in a bar of " << bar.x() << ".."
                                        << bar.right();
        } else {
          EXPECT_TRUE(inMenu.contains(QString::fromLatin1(tool))) << inMenu.join(u',').toStdString();
        }
      }
      if (graph->themePicker()->isVisibleTo(&window)) {
        const QRect at(graph->themePicker()->mapTo(&window, QPoint(0, 0)), graph->themePicker()->size());
        EXPECT_TRUE(bar.contains(at)) << "the theme at " << at.x() << "," << at.y();
      } else {
        EXPECT_TRUE(inMenu.contains(QStringLiteral("Sylvarin"))) << inMenu.join(u',').toStdString();
      }
    }
  }
}

// On a small screen at a large scale (1280x800 pixels at scale 2 is 640x400
// points) the sign-in form keeps its natural sizes and scrolls: no label or
// field is squeezed below its own height.
TEST(SignIn, TheFormKeepsItsSizesInASmallWindow) {
  FakeCloud cloud;
  cloud.network->handler = service;
  StateUnderTest s(cloud.cloud.get());
  MainWindow window(*s.state);
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_TRUE(screen);
  const QRect available = screen->availableGeometry();
  window.fitInto(available);
  testing::showWindow(&window);
  s->setLoading(false);
  s->raiseNotice(NoticeOwner::session(), QStringLiteral("This sign-in will not be remembered: the keyring is locked or unavailable."));
  settle();
  for (const QSize size : {window.size(), window.minimumSize()}) {
    SCOPED_TRACE(QStringLiteral("window %1x%2 on a screen of %3x%4 at scale %5")
                     .arg(size.width())
                     .arg(size.height())
                     .arg(available.width())
                     .arg(available.height())
                     .arg(screen->devicePixelRatio())
                     .toStdString());
    window.resize(size);
    settle();
    SignInView* view = window.rootView()->signInView();
    ASSERT_TRUE(view);
    auto* form = view->findChild<QWidget*>(QStringLiteral("signInForm"));
    ASSERT_TRUE(form);
    // Its own height for its width (the error's text wraps).
    auto natural = [](const QWidget* w) {
      return w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height();
    };
    EXPECT_GE(form->height(), natural(form));
    for (QWidget* part : {static_cast<QWidget*>(view->emailField()), static_cast<QWidget*>(view->passwordField()),
                          static_cast<QWidget*>(view->errorLabel()), static_cast<QWidget*>(view->signInButton()),
                          static_cast<QWidget*>(view->recoverLink()), static_cast<QWidget*>(view->privacyLink())}) {
      EXPECT_GE(part->height(), natural(part)) << part->metaObject()->className() << " "
                                               << part->accessibleName().toStdString();
    }
    for (QLabel* label : form->findChildren<QLabel*>()) {
      if (label->isVisibleTo(form) && !label->wordWrap()) {
        EXPECT_GE(label->height(), label->fontMetrics().height()) << label->text().toStdString();
      }
    }
    EXPECT_GE(view->passwordField()->height(), 40);
    // What does not fit scrolls; the button can be scrolled into view.
    auto* scroll = view->findChild<QScrollArea*>(QStringLiteral("signInScroll"));
    ASSERT_TRUE(scroll);
    if (form->height() > view->height()) {
      EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    }
    // Tab from the window goes to the email field, as the owner types
    // (the scroll area takes no focus of its own).
    window.activateWindow();
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    QTest::keyClick(&window, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), view->emailField()->lineEdit());
    scroll->ensureWidgetVisible(view->signInButton());
    settle();
    const QRect button(view->signInButton()->mapTo(view, QPoint(0, 0)), view->signInButton()->size());
    EXPECT_TRUE(view->rect().contains(button)) << button.y() << " in " << view->height();
  }
}

// The Settings page on a small screen at a large scale (the test's own
// screen; ctest runs it again on 1280x800 at scale factor 2): the whole page,
// its title and tabs included, is one scroll area that fills the page; no
// scroll area of its own inside holds the General tab in a strip, and every
// control of the AI road can be scrolled into view. With
// SYLVARIN_TEST_SHOTS_DIR set, the page is kept as a picture there.
TEST(SettingsInAWindow, TheWholePageIsOneScrollArea) {
  FakeCloud cloud;
  cloud.network->handler = service;
  StateUnderTest s(cloud.cloud.get());
  MainWindow window(*s.state);
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_TRUE(screen);
  const QRect available = screen->availableGeometry();
  ASSERT_NO_FATAL_FAILURE(showSignedIn(window, s, available));
  s->setModelProvider(ModelProvider::Custom);
  s->navigate(Page::Settings);
  // The custom server starts the agent off the window's thread; its status
  // line comes in when that start ends and lengthens the page, which lays
  // its wrapped lines out in a pass of its own. The page is looked at once
  // it has both.
  ASSERT_TRUE(waitUntil([&] { return !s->agentConnecting(); }));
  settle();
  const QString where = QStringLiteral("window %1x%2 on a screen of %3x%4 at scale %5")
                            .arg(window.width())
                            .arg(window.height())
                            .arg(available.width())
                            .arg(available.height())
                            .arg(screen->devicePixelRatio());
  SCOPED_TRACE(where.toStdString());
  auto* page = qobject_cast<SettingsPage*>(window.rootView()->page());
  ASSERT_TRUE(page);
  QScrollArea* scroll = page->scrollArea();
  ASSERT_TRUE(scroll);
  // It fills the page: nothing fixed above or beside it.
  EXPECT_EQ(QRect(scroll->mapTo(page, QPoint(0, 0)), scroll->size()), page->rect());
  const QList<QScrollArea*> areas = page->findChildren<QScrollArea*>();
  EXPECT_EQ(areas, QList<QScrollArea*>{scroll}) << areas.size() << " scroll areas in the General tab";
  QLabel* title = nullptr;
  for (QLabel* label : page->findChildren<QLabel*>())
    if (label->text() == QLatin1String("Settings")) title = label;
  ASSERT_TRUE(title);
  const QList<QWidget*> parts = {title,
                                 page->tabBar(),
                                 page->reloadButton(),
                                 page->themePicker(),
                                 page->serverPicker(),
                                 page->serviceURLField(),
                                 page->apiKeyField(),
                                 page->modelField(),
                                 page->importButton(),
                                 page->connectButton(),
                                 page->workerToggle()};
  for (QWidget* part : parts) {
    SCOPED_TRACE(part->metaObject()->className() + (" " + part->accessibleName().toStdString()));
    ASSERT_TRUE(part->isVisibleTo(page));
    // Inside the one scroll area, at its own height.
    EXPECT_TRUE(scroll->widget()->isAncestorOf(part));
    EXPECT_GE(part->height(), part->minimumSizeHint().height());
    // Scrolled to it, it is seen whole (a field's own cursor aside, which
    // ensureWidgetVisible would follow).
    // (Scrolled again once the page has settled: a status line coming in
    // meanwhile may move the parts below it down.)
    for (int scrolled = 0; scrolled < 2; ++scrolled) {
      const QPoint inSheet = part->mapTo(scroll->widget(), QPoint(0, 0));
      scroll->ensureVisible(inSheet.x() + part->width() / 2, inSheet.y() + part->height() / 2, 0,
                            (part->height() + 1) / 2);
      settle();
    }
    const QRect at(part->mapTo(scroll->viewport(), QPoint(0, 0)), part->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(at))
        << "at " << at.y() << ".." << at.bottom() << " in a view of " << scroll->viewport()->height();
  }
  // Nothing needs a sideways scroll.
  EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
  // Scrolled down, the title has moved up with the rest.
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  settle();
  if (scroll->verticalScrollBar()->maximum() > 0) {
    EXPECT_LT(title->mapTo(scroll->viewport(), QPoint(0, 0)).y(), 0);
  }
  if (const QString shots = qEnvironmentVariable("SYLVARIN_TEST_SHOTS_DIR"); !shots.isEmpty()) {
    const QString name = QStringLiteral("%1/settings-%2x%3-scale-%4").arg(shots).arg(available.width() *
                         screen->devicePixelRatio()).arg(available.height() * screen->devicePixelRatio())
                         .arg(screen->devicePixelRatio());
    scroll->verticalScrollBar()->setValue(0);
    settle();
    window.grab().save(name + QStringLiteral("-top.png"));
    scroll->ensureWidgetVisible(page->workerToggle(), 0, 0);
    settle();
    window.grab().save(name + QStringLiteral("-scrolled.png"));
  }
  // The Skills tab scrolls in the same area, with no room kept for General.
  page->setTab(QStringLiteral("Skills"));
  settle();
  ASSERT_TRUE(page->skillsView());
  EXPECT_TRUE(scroll->widget()->isAncestorOf(page->skillsView()));
}

void activate(QWidget* window) {
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}

TEST(Header, TheControlUsedKeepsTheKeyboardFocusAndTheHover) {
  testing::ScopedReduceMotion motion(true);  // hover highlights appear at once
  Window w;
  w.show();
  w.signIn();
  activate(w.root.get());
  MainHeader* header = w.root->header();
  struct Row {
    const char* name;
    std::function<QWidget*()> control;
    Page page;  // after the key
  };
  const Row rows[] = {
      {"Tasks", [&] { return header->pageButton(Page::Tasks); }, Page::Tasks},
      {"Mail", [&] { return header->pageButton(Page::Mail); }, Page::Mail},
      {"settings", [&] { return header->settingsButton(); }, Page::Settings},
      {"Graph", [&] { return header->pageButton(Page::Graph); }, Page::Graph},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Guarded: a control rebuilt under the test would be deleted.
    const QPointer<QWidget> control = row.control();
    ASSERT_TRUE(control);
    testing::pointAt(control);
    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasFocus());
    ASSERT_TRUE(ControlCursor::of(control)->hovering());
    QTest::keyClick(control, Qt::Key_Space);
    settle();
    EXPECT_EQ(w.s->page(), row.page);
    ASSERT_TRUE(control);
    EXPECT_EQ(row.control(), control.data());  // the same control, not a new one
    EXPECT_EQ(QApplication::focusWidget(), control.data());
    EXPECT_TRUE(ControlCursor::of(control)->hovering());
  }
  // Collapsing the sidebar shows the expand button beside the same titles.
  PlainButton* tasks = header->pageButton(Page::Tasks);
  w.s->setSidebar(false);
  settle();
  ASSERT_TRUE(header->expandButton());
  EXPECT_EQ(header->items().first(), header->expandButton());
  EXPECT_EQ(header->pageButton(Page::Tasks), tasks);
}

TEST(GraphChrome, ButtonsLabelsThemeAndSearch) {
  Window w;
  w.show();
  w.signIn();
  auto* page = qobject_cast<GraphPage*>(w.root->page());
  ASSERT_TRUE(page);
  struct Row {
    const char* help;
    const char* call;
  };
  const Row rows[] = {{"Collapse all", "foldAll:true"},        {"Expand all", "foldAll:false"},
                      {"Auto arrange", "arrangeGraph"},         {"Undo arrangement", "undoArrangement"},
                      {"Redo arrangement", "redoArrangement"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.help);
    PlainButton* button = page->toolButton(QString::fromLatin1(row.help));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->toolTip(), QString::fromLatin1(row.help));
    const int before = w.s->calls().count(QString::fromLatin1(row.call));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(w.s->calls().count(QString::fromLatin1(row.call)), before + 1);
  }
  QTest::mouseClick(page->toolButton(QStringLiteral("Groups")), Qt::LeftButton);
  EXPECT_TRUE(w.s->managingGroups());
  EXPECT_EQ(w.s->groupVarrow(), QString());
  EXPECT_FALSE(w.s->newGroupFromSelection());
  w.s->setManagingGroups(false);
  settle();

  // Without motion the zoom buttons apply at once (they animate otherwise).
  w.s->scene().motion = false;
  QTest::mouseClick(page->toolButton(QStringLiteral("Zoom in")), Qt::LeftButton);
  settle();
  EXPECT_EQ(page->zoomLabel()->text(), QStringLiteral("100%"));
  QTest::mouseClick(page->toolButton(QStringLiteral("Zoom in")), Qt::LeftButton);
  EXPECT_EQ(w.s->zoom(), 1.0);

  const std::pair<double, const char*> zooms[] = {{0.86, "86%"}, {0.125, "13%"}, {0.12, "12%"}, {1, "100%"}};
  for (const auto& [zoom, text] : zooms) EXPECT_EQ(GraphPage::zoomText(zoom), QString::fromLatin1(text));

  EXPECT_FALSE(page->soundBox()->isVisible());
  page->themePicker()->setCurrentIndex(1);
  emit page->themePicker()->activated(1);
  settle();
  EXPECT_TRUE(w.s->forest());
  EXPECT_TRUE(page->soundBox()->isVisible());
  EXPECT_EQ(page->soundButton()->toolTip(), QStringLiteral("Stop forest sounds"));
  QAccessibleInterface* sound = QAccessible::queryAccessibleInterface(page->soundButton());
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->text(QAccessible::Value), QStringLiteral("On"));
  save(w.root.get(), QStringLiteral("forest-theme"));
  QTest::mouseClick(page->soundButton(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(w.s->sound());
  EXPECT_EQ(page->soundButton()->toolTip(), QStringLiteral("Play forest sounds"));
  EXPECT_EQ(sound->text(QAccessible::Value), QStringLiteral("Off"));

  // Escape in an empty search still applies the filter.
  const int filters = w.s->calls().count(QStringLiteral("applyFilter"));
  QTest::keyClick(page->searchField(), Qt::Key_Escape);
  EXPECT_EQ(w.s->calls().count(QStringLiteral("applyFilter")), filters + 1);
  QTest::keyClicks(page->searchField(), QStringLiteral("ac"));
  EXPECT_EQ(w.s->search(), QStringLiteral("ac"));
  EXPECT_EQ(w.s->calls().count(QStringLiteral("applyFilter")), filters + 3);
  EXPECT_EQ(page->searchField()->accessibleName(), QStringLiteral("Search graph"));

  // The search survives a page switch.
  w.s->navigate(Page::Mail);
  settle();
  w.s->navigate(Page::Graph);
  settle();
  page = qobject_cast<GraphPage*>(w.root->page());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->searchField()->text(), QStringLiteral("ac"));

  // In a narrow window the tools keep their size; those that do not fit
  // give way to "More tools", whose menu runs them.
  w.root->resize(760, 640);
  settle();
  EXPECT_LE(page->toolbarScroll()->widget()->width(), page->toolbarScroll()->viewport()->width());
  EXPECT_EQ(page->toolbarScroll()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  ASSERT_TRUE(page->moreToolsButton()->isVisibleTo(page));
  PlainButton* groups = page->toolButton(QStringLiteral("Groups"));
  ASSERT_TRUE(groups);
  EXPECT_FALSE(groups->isVisibleTo(page));
  EXPECT_EQ(page->toolButton(QStringLiteral("Zoom out"))->width(), 32);
  QAction* viaMenu = nullptr;
  for (QAction* action : page->moreToolsMenu()->actions())
    if (action->text() == QLatin1String("Groups")) viaMenu = action;
  ASSERT_TRUE(viaMenu);
  w.s->setManagingGroups(false);
  viaMenu->trigger();
  EXPECT_TRUE(w.s->managingGroups());
  w.s->setManagingGroups(false);
  settle();
  // Wide again, every tool is back in the row.
  w.root->resize(1400, 900);
  settle();
  EXPECT_FALSE(page->moreToolsButton()->isVisibleTo(page));
  EXPECT_TRUE(groups->isVisibleTo(page));
  w.root->resize(900, 640);
  settle();
  EXPECT_EQ(page->toolbarBox()->geometry().left(), (page->width() - page->toolbarBox()->width()) / 2);
  save(w.root.get(), QStringLiteral("narrow"));
}

namespace {

// Whether the list shows the section `title` open.
bool shownOpen(ChatSidebar* sidebar, const QString& title) {
  const ChatListModel* model = sidebar->list()->listModel();
  const int row = model->headerRow(title);
  return row >= 0 && model->entry(row).expanded;
}

void clickHeader(ChatSidebar* sidebar, const QString& title) {
  ChatListView* list = sidebar->list();
  const int row = list->listModel()->headerRow(title);
  ASSERT_GE(row, 0) << title.toStdString();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->partRect(row, ChatListView::Open).center());
}

}  // namespace

TEST(ChatSidebarView, SectionsExpansionAndNewChat) {
  Window w;
  w.show();
  w.signIn();
  const double now = QDateTime::currentDateTime().toSecsSinceEpoch();
  const double yesterday = QDateTime(QDate::currentDate().addDays(-1), QTime(12, 0)).toSecsSinceEpoch();
  w.s->setChats({CloudRecord(QJsonObject{{"id", "a"}, {"title", "Pinned today"}, {"pinned", true}, {"created_at", now}}),
                 CloudRecord(QJsonObject{{"id", "b"}, {"title", "Plan"}, {"created_at", now}}),
                 CloudRecord(QJsonObject{{"id", "c"}, {"created_at", yesterday}})});
  settle();
  ChatSidebar* sidebar = w.root->sidebar();
  EXPECT_EQ(sidebar->sectionTitles(), (QStringList{"Pinned", "Today", "Yesterday"}));
  EXPECT_EQ(sidebar->list()->listModel()->rowCount(), 3) << "a closed section is its header only";
  for (const QString& title : sidebar->sectionTitles()) EXPECT_FALSE(shownOpen(sidebar, title));
  clickHeader(sidebar, "Today");
  settle();
  EXPECT_EQ(w.s->expandedChatSections(), QSet<QString>{QStringLiteral("Today")});
  EXPECT_EQ(sidebar->list()->listModel()->rowCount(), 4);
  EXPECT_EQ(sidebar->list()->listModel()->chatRow("b"), 2);
  save(w.root.get(), QStringLiteral("sidebar-sections"));
  w.s->navigate(Page::Mail);
  settle();
  EXPECT_TRUE(shownOpen(sidebar, "Today"));

  QTest::mouseClick(w.root->sidebar()->newChatButton(), Qt::LeftButton);
  EXPECT_TRUE(w.s->calls().contains(QStringLiteral("newChat:wendrel")));
  EXPECT_EQ(w.s->page(), Page::Chat);
  // The composer has the keys: what the owner types next is the message.
  settle();
  auto* chat = qobject_cast<ChatPage*>(w.root->page());
  ASSERT_TRUE(chat);
  EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == chat->editor(); }));
  EXPECT_EQ(w.root->sidebar()->emailLabel()->text(), QStringLiteral("owner@example.test"));
}

// A list that failed to load is not an account without conversations: the
// sidebar says so above the list, with a Retry that reads it at once, both
// while it is being asked again and once it failed for good; the notice goes
// when the whole list is read.
TEST(ChatSidebarView, AListThatFailedToLoadSaysSoWithARetry) {
  Window w;
  int answer = 500;  // what the next list read gets
  w.cloud.network->handler = [&answer](const SeenRequest& r) {
    if (r.url().path() != QLatin1String("/api/agents/history")) return service(r);
    if (answer != 200) return FakeResponse::json(answer, R"({"error":"Down for a moment."})");
    return FakeResponse::json(
        200, R"({"jobs":[{"id":"0a6f4c1e-2b3d-4e5f-8a9b-0c1d2e3f4a01","title":"Plan","created_at":1000}]})");
  };
  w.show();
  w.signIn();
  ChatSidebar* sidebar = w.root->sidebar();
  ASSERT_TRUE(sidebar);
  EXPECT_TRUE(sidebar->listNotice()->isVisible());
  EXPECT_EQ(sidebar->listNoticeText()->text(), QStringLiteral("Could not load the conversations — retrying."));
  EXPECT_TRUE(sidebar->listRetryButton()->isVisible());
  EXPECT_TRUE(sidebar->sectionTitles().isEmpty());

  // Refused in words: nothing is asked again by itself, Retry stays.
  answer = 404;
  QTest::mouseClick(sidebar->listRetryButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return w.s->chatListNotice().kind == ReadNotice::Kind::failed; }));
  settle();
  EXPECT_EQ(sidebar->listNoticeText()->text(), QStringLiteral("Could not load the conversations: Down for a moment."));
  EXPECT_TRUE(sidebar->listRetryButton()->isVisible());

  answer = 200;
  QTest::mouseClick(sidebar->listRetryButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return w.s->chats().size() == 1; }));
  settle();
  EXPECT_FALSE(sidebar->listNotice()->isVisible());
  EXPECT_EQ(sidebar->sectionTitles(), QStringList{QStringLiteral("Earlier")});
}

// The open conversation's section opens for it (a new chat lands in a
// closed "Today"), once: closing it again afterwards stays closed.
TEST(ChatSidebarView, TheOpenConversationsSectionOpensForIt) {
  Window w;
  w.show();
  w.signIn();
  const double now = QDateTime::currentDateTime().toSecsSinceEpoch();
  const double yesterday = QDateTime(QDate::currentDate().addDays(-1), QTime(12, 0)).toSecsSinceEpoch();
  w.s->setChats({CloudRecord(QJsonObject{{"id", "b"}, {"title", "Plan"}, {"created_at", yesterday}})});
  settle();
  EXPECT_TRUE(w.s->expandedChatSections().isEmpty());
  // A new conversation is selected before the list holds it.
  w.s->setSelectedChatID(QStringLiteral("new"));
  settle();
  EXPECT_TRUE(w.s->expandedChatSections().isEmpty());
  w.s->setChats({CloudRecord(QJsonObject{{"id", "new"}, {"title", "Fresh"}, {"created_at", now}}),
                 CloudRecord(QJsonObject{{"id", "b"}, {"title", "Plan"}, {"created_at", yesterday}})});
  settle();
  EXPECT_EQ(w.s->expandedChatSections(), QSet<QString>{QStringLiteral("Today")});
  ChatSidebar* sidebar = w.root->sidebar();
  ASSERT_EQ(sidebar->sectionTitles().size(), 2);
  EXPECT_TRUE(shownOpen(sidebar, "Today"));
  // Closed by the owner, it stays closed while the same conversation is open.
  clickHeader(sidebar, "Today");
  settle();
  EXPECT_TRUE(w.s->expandedChatSections().isEmpty());
  w.s->setChats(w.s->chats());
  settle();
  EXPECT_TRUE(w.s->expandedChatSections().isEmpty());
  // Another conversation opens its own.
  w.s->setSelectedChatID(QStringLiteral("b"));
  settle();
  EXPECT_EQ(w.s->expandedChatSections(), QSet<QString>{QStringLiteral("Yesterday")});
}

TEST(ChatSidebarView, SectionsAndRowsStayInPlaceForTheKeyboard) {
  testing::ScopedReduceMotion motion(true);
  Window w;
  w.show();
  w.signIn();
  activate(w.root.get());
  const double now = QDateTime::currentDateTime().toSecsSinceEpoch();
  const double yesterday = QDateTime(QDate::currentDate().addDays(-1), QTime(12, 0)).toSecsSinceEpoch();
  w.s->setChats({CloudRecord(QJsonObject{{"id", "b"}, {"title", "Plan"}, {"created_at", now}}),
                 CloudRecord(QJsonObject{{"id", "c"}, {"title", "Older"}, {"created_at", yesterday}})});
  settle();
  ChatSidebar* sidebar = w.root->sidebar();
  ChatListView* list = sidebar->list();
  const ChatListModel* model = list->listModel();
  ASSERT_EQ(sidebar->sectionTitles().size(), 2);
  const int today = model->headerRow("Today");
  testing::pointAt(list->viewport(), list->partRect(today, ChatListView::Open).center());
  list->setFocus(Qt::TabFocusReason);
  list->setCurrentIndex(model->index(today));
  ASSERT_TRUE(list->hasFocus());
  ASSERT_EQ(list->highlightedSection(), "Today");
  ASSERT_GT(list->sectionHighlight(), 0.0);
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(list);
  ASSERT_TRUE(face);
  EXPECT_EQ(face->focusChild(), face->child(today));

  struct Row {
    const char* name;
    Qt::Key key;
    bool expanded;
  };
  const Row rows[] = {{"Right expands", Qt::Key_Right, true},
                      {"Left collapses", Qt::Key_Left, false},
                      {"Space toggles", Qt::Key_Space, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QTest::keyClick(list, row.key);
    settle();
    EXPECT_EQ(w.s->expandedChatSections().contains(QStringLiteral("Today")), row.expanded);
    ASSERT_EQ(sidebar->sectionTitles().size(), 2);
    EXPECT_EQ(model->headerRow("Today"), today);
    EXPECT_EQ(shownOpen(sidebar, "Today"), row.expanded);
    EXPECT_EQ(face->child(today)->text(QAccessible::Value), row.expanded ? "Expanded" : "Collapsed");
    EXPECT_EQ(QApplication::focusWidget(), list);
    EXPECT_EQ(list->currentIndex().row(), today);
    EXPECT_GT(list->sectionHighlight(), 0.0);  // still hovered
  }

  // A renamed conversation and a new one elsewhere keep the row in focus.
  QTest::keyClick(list, Qt::Key_Down);
  ASSERT_EQ(list->currentIndex().row(), model->chatRow("b"));
  QAccessibleInterface* element = face->child(model->chatRow("b"));
  w.s->setChats({CloudRecord(QJsonObject{{"id", "b"}, {"title", "Plan, revised"}, {"created_at", now}}),
                 CloudRecord(QJsonObject{{"id", "a"}, {"title", "Pinned"}, {"pinned", true}, {"created_at", now}}),
                 CloudRecord(QJsonObject{{"id", "c"}, {"title", "Older"}, {"created_at", yesterday}})});
  settle();
  EXPECT_EQ(sidebar->sectionTitles(), (QStringList{"Pinned", "Today", "Yesterday"}));
  EXPECT_EQ(list->currentIndex().row(), model->chatRow("b"));
  EXPECT_EQ(face->child(model->chatRow("b")), element) << "the same element, renamed";
  EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Plan, revised"));
  EXPECT_TRUE(element->state().focused);
  EXPECT_EQ(QApplication::focusWidget(), list);
  // Only the first section has no space above it.
  const auto gap = [&](const QString& title) {
    const int row = model->headerRow(title);
    return list->partRect(row, ChatListView::Open).top() - list->visualRect(model->index(row)).top();
  };
  EXPECT_EQ(gap("Pinned"), 0);
  EXPECT_EQ(gap("Today"), ChatListView::sectionGap);
}

// A year of conversations: a collapsed section is one row, and a change of
// the list or a keystroke repaints only rows in sight that changed, and tells
// accessibility of the one renamed row, not of every row.
TEST(ChatSidebarView, ALongListTouchesOnlyTheRowsThatChanged) {
  testing::ScopedReduceMotion motion(true);
  Window w;
  w.show();
  w.signIn();
  QList<CloudRecord> chats;
  for (int i = 0; i < 600; ++i)
    chats.append(CloudRecord(QJsonObject{{"id", QStringLiteral("c%1").arg(i, 4, 10, QLatin1Char('0'))},
                                         {"title", QStringLiteral("Chat %1").arg(i)},
                                         {"created_at", 1000 + i}}));
  w.s->setChats(chats);
  settle();
  ChatSidebar* sidebar = w.root->sidebar();
  ChatListView* list = sidebar->list();
  const ChatListModel* model = list->listModel();
  EXPECT_EQ(sidebar->sectionTitles(), QStringList{"Earlier"});
  EXPECT_EQ(model->rowCount(), 1);
  w.s->setExpandedChatSections({QStringLiteral("Earlier")});
  settle();
  ASSERT_EQ(model->rowCount(), 601);
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(list);
  QAccessibleInterface* renamed = face->child(model->chatRow("c0250"));
  ASSERT_TRUE(renamed);

  struct Paints : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++count;
      return false;
    }
  } paints;
  list->viewport()->installEventFilter(&paints);
  settle();
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"a keystroke in the composer", [&] { w.s->setChatInput(QStringLiteral("typing")); }},
      {"an error shown", [&] { w.s->raiseNotice(NoticeOwner::program(), QStringLiteral("Something to read.")); }},
      {"a conversation out of sight selected", [&] { w.s->setSelectedChatID(QStringLiteral("c0100")); }},
      {"a conversation out of sight renamed",
       [&] {
         chats[250].fields.insert("title", "Renamed");
         w.s->setChats(chats);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    paints.count = 0;
    change.apply();
    settle();
    EXPECT_EQ(paints.count, 0);
  }
  // A new conversation on top moves the rows in sight.
  paints.count = 0;
  chats.append(CloudRecord(QJsonObject{{"id", "c9999"}, {"title", "Newest"}, {"created_at", 5000}}));
  w.s->setChats(chats);
  settle();
  EXPECT_GT(paints.count, 0);
  list->viewport()->removeEventFilter(&paints);

  // The renamed row is the same element, with its new names.
  EXPECT_EQ(face->child(model->chatRow("c0250")), renamed);
  EXPECT_EQ(renamed->text(QAccessible::Name), QStringLiteral("Renamed"));
  EXPECT_EQ(renamed->child(0)->text(QAccessible::Name), QStringLiteral("Pin chat: Renamed"));
  // On screen in the list's order, top to bottom.
  ASSERT_EQ(model->rowCount(), 602);
  EXPECT_EQ(model->entry(1).chat.id(), QStringLiteral("c9999"));
  EXPECT_EQ(model->entry(2).chat.id(), QStringLiteral("c0599"));
  EXPECT_EQ(model->entry(601).chat.id(), QStringLiteral("c0000"));
  for (int i = 1; i < model->rowCount(); ++i)
    ASSERT_LT(list->visualRect(model->index(i - 1)).top(), list->visualRect(model->index(i)).top()) << i;
}

TEST(ChatSidebarView, ListChangesAnimateUnlessReduceMotion) {
  for (bool reduce : {false, true}) {
    SCOPED_TRACE(reduce ? "reduce motion" : "motion");
    testing::ScopedReduceMotion motion(reduce);
    Window w;
    w.show();
    w.signIn();
    ChatSidebar* sidebar = w.root->sidebar();
    EXPECT_FALSE(sidebar->listAnimating());
    w.s->setChats({CloudRecord(QJsonObject{{"id", "a"}, {"title", "One"}})});
    settle();
    EXPECT_EQ(sidebar->listAnimating(), !reduce);
    ASSERT_TRUE(waitUntil([&] { return !sidebar->listAnimating(); }));
    // A new title under the same ids is no list change.
    w.s->setChats({CloudRecord(QJsonObject{{"id", "a"}, {"title", "Renamed"}})});
    settle();
    EXPECT_FALSE(sidebar->listAnimating());
    w.s->setChats({});
    settle();
    EXPECT_EQ(sidebar->listAnimating(), !reduce);
    EXPECT_TRUE(sidebar->sectionTitles().isEmpty());
    EXPECT_EQ(sidebar->list()->listModel()->rowCount(), 0);
  }
}

TEST(ChatSidebarModelSections, OrderAndGrouping) {
  const QDateTime now(QDate(2026, 3, 10), QTime(15, 0));
  const double today = QDateTime(QDate(2026, 3, 10), QTime(9, 0)).toSecsSinceEpoch();
  const double yesterday = QDateTime(QDate(2026, 3, 9), QTime(9, 0)).toSecsSinceEpoch();
  const double earlier = QDateTime(QDate(2026, 1, 1), QTime(9, 0)).toSecsSinceEpoch();
  auto row = [](const char* id, double created, bool pinned = false) {
    QJsonObject o{{"id", id}, {"pinned", pinned}};
    if (created >= 0) o.insert("created_at", created);
    return CloudRecord(o);
  };
  const auto sections = ChatSidebarModel::sections(
      {row("x", earlier), row("p", today, true), row("t1", today), row("t2", today), row("y", yesterday), row("n", -1)},
      now, QTimeZone::systemTimeZone());
  ASSERT_EQ(sections.size(), 4);
  EXPECT_EQ(sections[0].title, QStringLiteral("Pinned"));
  EXPECT_EQ(sections[0].rows.size(), 1);
  EXPECT_EQ(sections[1].rows[0].id(), QStringLiteral("t2"));  // equal times: id descending
  EXPECT_EQ(sections[2].title, QStringLiteral("Yesterday"));
  EXPECT_EQ(sections[3].rows.size(), 2);
  EXPECT_EQ(sections[3].rows[1].id(), QStringLiteral("n"));  // no time counts as 0
  EXPECT_TRUE(ChatSidebarModel::sections({}, now, QTimeZone::systemTimeZone()).isEmpty());
}

}  // namespace
}  // namespace sylvarin
