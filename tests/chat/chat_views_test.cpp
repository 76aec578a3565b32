// The chat's views offscreen: the sidebar row (titles, clock, accessible
// labels, when its actions show and are enabled) and the chat page (what
// shows and what is enabled for each state, the question, the staged files,
// the live reply, the scroll triggers, the send shortcut, the file sheet).
#include "mailreview/views/mail_draft_view.h"
#include "app_state_test_support.h"
#include "chat/views/chat_page.h"
#include "chat/chat_drafts.h"
#include "chat/views/chat_list_view.h"
#include "cloud_test_support.h"
#include "ui/long_text.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/sheet_overlay.h"
#include "ui/type_scale.h"
#include "cloud/account_directory.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "ui_test_support.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include "platform/held_file.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "records/views/chat_file_preview.h"
#include "support/notice_text.h"
#include <QVBoxLayout>

#include <functional>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

using testing::FakeCloud;
using testing::FakeResponse;
using testing::SeenRequest;
using testing::StateUnderTest;
using testing::waitUntil;

FakeResponse service(const SeenRequest& request) {
  const QString path = request.url().path();
  if (path == QLatin1String("/api/session")) return FakeResponse::json(200, R"({"authenticated":false})");
  if (path == QLatin1String("/api/login")) {
    FakeResponse r = FakeResponse::json(
        200, R"({"authenticated":true,"csrf":"t1","account_id":"acct-chat-views","email":"owner@example.test"})");
    r.add("Set-Cookie", "__Host-vezivud_session=s1; Path=/; Secure; HttpOnly");
    return r;
  }
  if (path == QLatin1String("/api/clients")) return FakeResponse::json(200, R"({"clients":[]})");
  if (path == QLatin1String("/api/vezivud")) return FakeResponse::json(200, R"({"vezivud":[],"root_name":"Wendrel"})");
  if (path.startsWith(QLatin1String("/api/entity-"))) {
    const QByteArray key = path.endsWith("groups") ? "groups" : "connections";
    return FakeResponse::json(200, "{\"" + key + "\":[]}");
  }
  if (path == QLatin1String("/api/agents/history")) return FakeResponse::json(200, R"({"jobs":[]})");
  return FakeResponse::json(404, R"({"error":"Not found."})");
}

void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

const QString viewAccount = QStringLiteral("acct-chat-views");

struct Signed {
  FakeCloud cloud;
  StateUnderTest s{cloud.cloud.get()};
  // `files`: name and bytes of files to leave in the account directory first.
  explicit Signed(const QList<std::pair<QString, QByteArray>>& files = {}) {
    const QString directory = AgentRuntime::accountDirectory(viewAccount);
    for (const char* name : {"pending-message.json", "pending-chat-deletes.json"})
      QFile::remove(directory + QLatin1Char('/') + QLatin1String(name));
    for (const auto& [name, bytes] : files) testing::writeFile(directory + QLatin1Char('/') + name, bytes, 0600);
    cloud.network->handler = service;
    s->setLoading(false);
    runSync(s->signIn(QStringLiteral("owner@example.test"), QStringLiteral("pw")));
    EXPECT_TRUE(s->authenticated()) << testing::noticesText(s->notices()).toStdString();
    settle();
  }
};

// A host window for one view.
struct Host {
  QWidget window;
  explicit Host(QWidget* view, QSize size = QSize(900, 700)) {
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    window.resize(size);
    testing::showWindow(&window);
    settle();
  }
};

QString accessibleName(QWidget* widget) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face ? face->text(QAccessible::Name) : QString();
}

// The sidebar's list with one open section of `chats`, shown in a window.
struct ListUnderTest {
  ChatListView* list;
  QPushButton* other;
  std::unique_ptr<Host> host;
  ListUnderTest(AppState& state, const QList<CloudRecord>& chats, const QUuid& owner) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    list = new ChatListView(state, column);
    list->setOwner(owner);
    other = new QPushButton(QStringLiteral("elsewhere"), column);
    layout->addWidget(list, 1);
    layout->addWidget(other);
    list->showSections({{QStringLiteral("Earlier"), chats, true}});
    host = std::make_unique<Host>(column, QSize(300, 300));
  }
  int row(const QString& id) const { return list->listModel()->chatRow(id); }
  QAccessibleInterface* element(int row) const {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(list);
    return face ? face->child(row) : nullptr;
  }
  void click(int row, ChatListView::Part part) const {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->partRect(row, part).center());
  }
};

TEST(ChatListRows, TitleClockAndAccessibleLabels) {
  Signed app;
  const double created = 1773000000;
  struct Row {
    const char* name;
    QJsonObject chat;
    QString title;
    bool clock;
    QString pinLabel;
    QString deleteLabel;
  };
  const auto schedule = [&](double repeat, double start) {
    return QJsonObject{{"repeat_minutes", repeat}, {"start_at", start}};
  };
  // A name of megabytes is elided on every paint, so measured whole first:
  // the row and its actions are named by its start.
  const QString huge = QStringLiteral("long name ").repeated(200'000);
  const QString start = LongText::labelText(huge);
  ASSERT_LE(start.size(), LongText::labelCharacters + 1);
  const Row rows[] = {
      {"a name", {{"id", "a"}, {"name", "Plan"}, {"title", "Other"}}, "Plan", false, "Pin chat: Plan",
       "Delete chat permanently: Plan"},
      {"a name of megabytes", {{"id", "a"}, {"name", huge}}, start, false, "Pin chat: " + start,
       "Delete chat permanently: " + start},
      {"a title only", {{"id", "a"}, {"title", "Old"}}, "Old", false, "Pin chat: Old", "Delete chat permanently: Old"},
      {"no name", {{"id", "a"}}, "New chat", false, "Pin chat: ", "Delete chat permanently: "},
      {"pinned", {{"id", "a"}, {"name", "P"}, {"pinned", true}}, "P", false, "Unpin chat: P",
       "Delete chat permanently: P"},
      {"pinned as text", {{"id", "a"}, {"name", "P"}, {"pinned", "true"}}, "P", false, "Pin chat: P",
       "Delete chat permanently: P"},
      {"starts when made", {{"id", "a"}, {"created_at", created}, {"schedule", schedule(0, created)}}, "New chat", false,
       "Pin chat: ", "Delete chat permanently: "},
      {"starts a second later", {{"id", "a"}, {"created_at", created}, {"schedule", schedule(0, created + 1)}},
       "New chat", true, "Pin chat: ", "Delete chat permanently: "},
      {"repeats", {{"id", "a"}, {"created_at", created}, {"schedule", schedule(15, 0)}}, "New chat", true, "Pin chat: ",
       "Delete chat permanently: "},
      {"a start and no creation time", {{"id", "a"}, {"schedule", QJsonObject{{"start_at", 5}}}}, "New chat", true,
       "Pin chat: ", "Delete chat permanently: "},
      {"a schedule that is not an object", {{"id", "a"}, {"schedule", "daily"}}, "New chat", false, "Pin chat: ",
       "Delete chat permanently: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ListUnderTest t(*app.s.state, {CloudRecord(row.chat)}, app.s->sessionToken());
    const int at = t.row("a");
    ASSERT_EQ(at, 1) << "under its section's header";
    EXPECT_EQ(t.list->listModel()->data(t.list->listModel()->index(at)).toString(), row.title);
    EXPECT_EQ(ChatListModel::scheduled(CloudRecord(row.chat)), row.clock);
    QAccessibleInterface* element = t.element(at);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->text(QAccessible::Name), row.title);
    EXPECT_EQ(element->role(), QAccessible::Button);
    ASSERT_EQ(element->childCount(), 2);
    EXPECT_EQ(element->child(0)->text(QAccessible::Name), row.pinLabel);
    EXPECT_EQ(element->child(1)->text(QAccessible::Name), row.deleteLabel);
    EXPECT_EQ(element->child(0)->parent(), element);
    QAccessibleInterface* header = t.element(0);
    EXPECT_EQ(header->text(QAccessible::Name), "Earlier");
    EXPECT_EQ(header->text(QAccessible::Value), "Expanded");
  }
  // A newer record of the same conversation renames the row in place.
  ListUnderTest t(*app.s.state, {CloudRecord(QJsonObject{{"id", "a"}, {"name", "One"}})}, app.s->sessionToken());
  QAccessibleInterface* element = t.element(1);
  t.list->showSections({{"Earlier", {CloudRecord(QJsonObject{{"id", "a"}, {"name", "Two"}, {"pinned", true}})}, true}});
  EXPECT_EQ(t.element(1), element) << "the same element";
  EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Two"));
  EXPECT_EQ(element->child(0)->text(QAccessible::Name), QStringLiteral("Unpin chat: Two"));
}

// A new list is told to the view as the rows that went, came or changed:
// what the signals say, applied to the rows the view held, gives the rows a
// model made afresh from the new list shows; rows both lists hold keep
// their place for the view (its current row, hover and accessible
// elements follow them); and only rows whose conversation changed are told
// changed.
TEST(ChatListRows, ANewListIsToldAsTheRowsThatWentCameOrChanged) {
  using Sections = QList<ChatListModel::Section>;
  // "x" is a conversation titled "x"; "x=y" is "x" titled "y".
  const auto section = [](const char* title, const QStringList& chats, bool open) {
    QList<CloudRecord> records;
    for (const QString& chat : chats) {
      const QStringList parts = chat.split(QLatin1Char('='));
      records.append(CloudRecord(QJsonObject{{"id", parts[0]}, {"title", parts.value(1, parts[0])}}));
    }
    return ChatListModel::Section(QString::fromLatin1(title), records, open);
  };
  struct Case {
    const char* name;
    Sections from;
    Sections to;
    int came;
    int went;
    QStringList changed;  // the keys told changed
  };
  const Case cases[] = {
      {"a section opened", {section("Today", {"a", "b"}, false)}, {section("Today", {"a", "b"}, true)}, 2, 0,
       {"h\nToday"}},
      {"a section closed", {section("Today", {"a", "b"}, true)}, {section("Today", {"a", "b"}, false)}, 0, 2,
       {"h\nToday"}},
      {"a conversation on top", {section("Earlier", {"b", "c"}, true)}, {section("Earlier", {"a", "b", "c"}, true)}, 1,
       0, {}},
      {"one gone from the middle", {section("Earlier", {"a", "b", "c"}, true)}, {section("Earlier", {"a", "c"}, true)},
       0, 1, {}},
      {"renamed", {section("Earlier", {"a", "b", "c"}, true)}, {section("Earlier", {"a", "b=New", "c"}, true)}, 0, 0,
       {"c\nEarlier\nb"}},
      {"two renamed apart", {section("Earlier", {"a", "b", "c", "d"}, true)},
       {section("Earlier", {"a=1", "b", "c", "d=4"}, true)}, 0, 0, {"c\nEarlier\na", "c\nEarlier\nd"}},
      {"moved to another section", {section("Today", {"a", "b"}, true), section("Earlier", {"c"}, true)},
       {section("Today", {"b"}, true), section("Earlier", {"a", "c"}, true)}, 1, 1, {}},
      {"a section appears first", {section("Earlier", {"c"}, true)},
       {section("Today", {"a"}, true), section("Earlier", {"c"}, true)}, 2, 0, {}},
      {"a section appears closed", {section("Earlier", {"c"}, true)},
       {section("Pinned", {"p"}, false), section("Earlier", {"c"}, true)}, 1, 0, {}},
      {"the first section goes", {section("Today", {"a"}, true), section("Earlier", {"c"}, true)},
       {section("Earlier", {"c"}, true)}, 0, 2, {}},
      {"the last section goes", {section("Today", {"a"}, true), section("Earlier", {"c", "d"}, true)},
       {section("Today", {"a"}, true)}, 0, 3, {}},
      {"a closed section's conversations change", {section("Earlier", {"a", "b"}, false)},
       {section("Earlier", {"b", "c=C"}, false)}, 0, 0, {}},
      {"one section for another", {section("Pinned", {"a"}, true)}, {section("Today", {"a"}, true)}, 2, 2, {}},
      {"reordered", {section("Earlier", {"a", "b", "c", "d"}, true)}, {section("Earlier", {"a", "c", "b", "d"}, true)},
       2, 2, {}},
      {"emptied", {section("Today", {"a"}, true), section("Earlier", {"c"}, false)}, {}, 0, 3, {}},
      {"from nothing", {}, {section("Today", {"a"}, true), section("Earlier", {"c"}, false)}, 3, 0, {}},
      {"a conversation listed twice, once gone", {section("Earlier", {"a", "a=again", "b"}, true)},
       {section("Earlier", {"a", "b"}, true)}, 0, 1, {}},
  };
  // The model checker's findings come as warnings.
  static int modelWarnings;
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context,
                                                              const QString& message) {
    if (type == QtWarningMsg && QLatin1String(context.category) == QLatin1String("qt.modeltest")) {
      ++modelWarnings;
      ADD_FAILURE() << message.toStdString();
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modelWarnings = 0;
    ChatListModel model;
    model.setSections(c.from);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    const auto keys = [](const ChatListModel& m) {
      QStringList out;
      for (int row = 0; row < m.rowCount(); ++row) out.append(m.key(row));
      return out;
    };
    // The view's rows, followed through the signals alone.
    QStringList mirror = keys(model);
    QStringList changed;
    int came = 0;
    int went = 0;
    bool reset = false;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
      for (int row = first; row <= last; ++row) mirror.insert(row, model.key(row));
      came += last - first + 1;
    });
    QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeRemoved, [&](const QModelIndex&, int first, int last) {
      for (int row = first; row <= last; ++row) EXPECT_EQ(mirror.value(row), model.key(row));
    });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int last) {
      mirror.remove(first, last - first + 1);
      went += last - first + 1;
    });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& top, const QModelIndex& bottom) {
      for (int row = top.row(); row <= bottom.row(); ++row) changed.append(model.key(row));
    });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { reset = true; });
    // Where each row of the old list is held by the view.
    QList<std::pair<QString, QPersistentModelIndex>> held;
    for (int row = 0; row < model.rowCount(); ++row) held.append({model.key(row), QPersistentModelIndex(model.index(row))});

    model.setSections(c.to);
    ChatListModel fresh;
    fresh.setSections(c.to);
    EXPECT_FALSE(reset);
    EXPECT_EQ(mirror, keys(fresh));
    EXPECT_EQ(keys(model), keys(fresh));
    EXPECT_EQ(came, c.came);
    EXPECT_EQ(went, c.went);
    EXPECT_EQ(changed, c.changed);
    ASSERT_EQ(model.rowCount(), fresh.rowCount());
    for (int row = 0; row < model.rowCount(); ++row) {
      for (int role : {int(Qt::DisplayRole), int(ChatListModel::KindRole), int(ChatListModel::IdRole),
                       int(ChatListModel::SectionTitleRole), int(ChatListModel::ExpandedRole)})
        EXPECT_EQ(model.data(model.index(row), role), fresh.data(fresh.index(row), role)) << row << " " << role;
      EXPECT_EQ(model.entry(row), fresh.entry(row)) << row;
      EXPECT_EQ(model.row(model.key(row)), fresh.row(fresh.key(row))) << row;
    }
    for (const ChatListModel::Section& s : c.to) {
      EXPECT_EQ(model.headerRow(s.title), fresh.headerRow(s.title));
      for (const ChatSidebarModel::Row& chat : s.chats) EXPECT_EQ(model.chatRow(chat.id), fresh.chatRow(chat.id));
    }
    // A row taken out may come back elsewhere as a new row; every other
    // row is followed.
    qsizetype followed = 0;
    for (const auto& [key, index] : held) {
      if (!index.isValid()) continue;
      ++followed;
      EXPECT_EQ(model.key(index.row()), key);
    }
    EXPECT_EQ(followed, held.size() - c.went);
    EXPECT_EQ(modelWarnings, 0);
  }
  qInstallMessageHandler(previous);
}

TEST(ChatListRows, ActionsShowForHoverFocusAndSelectionAndKeepTheirPlace) {
  Signed app;
  const QString id = randomUuidString();
  const CloudRecord chat(QJsonObject{{"id", id}, {"name", "Plan"}, {"state", "completed"}});
  ListUnderTest t(*app.s.state, {chat}, app.s->sessionToken());
  ChatListView* list = t.list;
  const int row = t.row(id);
  const QRect own = list->partRect(row, ChatListView::Open);
  const auto keepsPlace = [&] {
    EXPECT_EQ(list->partRect(row, ChatListView::Pin).size(), QSize(28, 32));
    EXPECT_EQ(list->partRect(row, ChatListView::Delete).right(), own.right());
    EXPECT_EQ(list->partRect(row, ChatListView::Pin).right() + 1, list->partRect(row, ChatListView::Delete).left());
  };
  EXPECT_FALSE(list->actionsVisible(row));
  keepsPlace();

  testing::pointAt(list->viewport(), QPoint(10, own.center().y()));
  settle();
  EXPECT_EQ(list->hoveredRow(), row);
  EXPECT_TRUE(list->actionsVisible(row));
  testing::pointAt(t.other);
  settle();
  EXPECT_EQ(list->hoveredRow(), -1);
  EXPECT_FALSE(list->actionsVisible(row));

  // The keyboard: onto the row, then Right to pin and delete, Left back.
  list->setFocus(Qt::TabFocusReason);
  list->setCurrentIndex(list->listModel()->index(row));
  settle();
  EXPECT_FALSE(list->actionsVisible(row));
  QTest::keyClick(list, Qt::Key_Right);
  EXPECT_EQ(list->focusedAction(), QStringLiteral("pin"));
  EXPECT_TRUE(list->actionsVisible(row));
  EXPECT_TRUE(t.element(row)->child(0)->state().focused);
  QTest::keyClick(list, Qt::Key_Right);
  EXPECT_EQ(list->focusedAction(), QStringLiteral("delete"));
  QTest::keyClick(list, Qt::Key_Left);
  QTest::keyClick(list, Qt::Key_Left);
  EXPECT_EQ(list->focusedAction(), QString());
  EXPECT_TRUE(t.element(row)->state().focused);
  QTest::keyClick(list, Qt::Key_Right);
  t.other->setFocus(Qt::TabFocusReason);
  settle();
  EXPECT_FALSE(list->actionsVisible(row));

  app.s->setSelectedChatID(id);
  settle();
  EXPECT_TRUE(list->isSelected(row));
  EXPECT_TRUE(list->actionsVisible(row));
  QAccessibleInterface* face = t.element(row);
  ASSERT_TRUE(face);
  EXPECT_TRUE(face->state().selected);
  app.s->setSelectedChatID(std::nullopt);
  settle();
  EXPECT_FALSE(face->state().selected);
  keepsPlace();
}

TEST(ChatListRows, ActionsFollowTheRequestsInFlightAndTheDeletionRule) {
  Signed app;
  const QString id = randomUuidString();
  const QString runningId = randomUuidString();
  ListUnderTest t(*app.s.state,
                  {CloudRecord(QJsonObject{{"id", id}, {"state", "completed"}}),
                   CloudRecord(QJsonObject{{"id", runningId}, {"state", "running"}})},
                  app.s->sessionToken());
  const int finished = t.row(id);
  const int running = t.row(runningId);
  EXPECT_TRUE(t.list->actionEnabled(finished, ChatListView::Delete));
  EXPECT_FALSE(t.list->actionEnabled(running, ChatListView::Delete));
  EXPECT_TRUE(t.element(running)->child(1)->state().disabled);
  EXPECT_TRUE(t.list->actionEnabled(running, ChatListView::Pin));

  app.s->setChatNavigationBusy({id});
  settle();
  EXPECT_FALSE(t.list->actionEnabled(finished, ChatListView::Pin));
  EXPECT_FALSE(t.list->actionEnabled(finished, ChatListView::Delete));
  EXPECT_TRUE(t.list->actionEnabled(finished, ChatListView::Open));  // the open button stays enabled
  EXPECT_TRUE(t.list->actionEnabled(running, ChatListView::Pin));
  app.s->setChatNavigationBusy({});
  settle();
  EXPECT_TRUE(t.list->actionEnabled(finished, ChatListView::Pin));
  EXPECT_TRUE(t.list->actionEnabled(finished, ChatListView::Delete));
}

// The deletion rule also reads the attachment store, which can change
// without anything of the state changing: the row follows it too.
TEST(ChatListRows, DeleteFollowsTheAttachmentStoreBusyOrNot) {
  Signed app;
  const CloudRecord chat(QJsonObject{{"id", randomUuidString()}, {"state", "completed"}});
  ListUnderTest t(*app.s.state, {chat}, app.s->sessionToken());
  const int row = t.row(chat.id());
  ASSERT_TRUE(t.list->actionEnabled(row, ChatListView::Delete));
  const QString file = testing::makePrivateDirectory(QStringLiteral("busy")) + QStringLiteral("/notes.txt");
  testing::writeFile(file, "notes", 0600);
  // Staged for another conversation, and taken away again at the end: the
  // account's store outlives this test.
  const QString other = randomUuidString();
  spawn(app.s->attachments().add({file}, other));
  ASSERT_TRUE(app.s->attachments().busy());
  EXPECT_FALSE(t.list->actionEnabled(row, ChatListView::Delete));
  ASSERT_TRUE(waitUntil([&] { return !app.s->attachments().busy(); }));
  settle();
  EXPECT_EQ(app.s->attachments().error(), QString());
  EXPECT_TRUE(t.list->actionEnabled(row, ChatListView::Delete));
  const QList<ChatAttachment> staged = app.s->attachments().files(other);
  ASSERT_EQ(staged.size(), 1);
  runSync(app.s->attachments().remove(staged.first(), other));
  EXPECT_TRUE(app.s->attachments().files(other).isEmpty());
}

TEST(ChatListRows, ActionsCarryTheSessionTheListWasBuiltUnder) {
  Signed app;
  const QString id = randomUuidString();
  const CloudRecord chat(QJsonObject{{"id", id}, {"name", "Plan"}, {"state", "completed"}, {"navigation_revision", 3}});
  const auto sent = [&](const QByteArray& verb, const QString& path) {
    int n = 0;
    for (const SeenRequest& r : app.cloud.network->requests)
      if (r.verb == verb && r.url().path() == path) ++n;
    return n;
  };
  const QString pinPath = QStringLiteral("/api/agents/") + id + QStringLiteral("/pin");
  const QString readPath = QStringLiteral("/api/agents/") + id;
  app.s->setChats({chat});

  // A list of an earlier session does nothing.
  {
    ListUnderTest stale(*app.s.state, {chat}, randomUuid());
    stale.click(stale.row(id), ChatListView::Pin);
    stale.click(stale.row(id), ChatListView::Open);
    settle();
    EXPECT_EQ(sent("PATCH", pinPath), 0);
    EXPECT_EQ(sent("GET", readPath), 0);
  }

  ListUnderTest t(*app.s.state, {chat}, app.s->sessionToken());
  t.click(t.row(id), ChatListView::Pin);
  ASSERT_TRUE(waitUntil([&] { return sent("PATCH", pinPath) == 1; }));
  const SeenRequest* pin = nullptr;
  for (const SeenRequest& r : app.cloud.network->requests)
    if (r.verb == "PATCH" && r.url().path() == pinPath) pin = &r;
  ASSERT_TRUE(pin);
  EXPECT_EQ(QJsonDocument::fromJson(pin->body).object(), (QJsonObject{{"pinned", true}, {"revision", 3}}));
  // Opening reads the conversation.
  t.click(t.row(id), ChatListView::Open);
  EXPECT_TRUE(waitUntil([&] { return sent("GET", readPath) >= 1; }));
  // Return on the current row opens it as a click does.
  const int reads = sent("GET", readPath);
  t.list->setFocus(Qt::TabFocusReason);
  t.list->setCurrentIndex(t.list->listModel()->index(t.row(id)));
  QTest::keyClick(t.list, Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return sent("GET", readPath) > reads; }));
}

// The page over a signed-in state.
struct PageUnderTest {
  Signed app;
  std::shared_ptr<Cloud> scoped;
  ChatPage* page;
  std::unique_ptr<Host> host;
  QString folder;
  explicit PageUnderTest(QSize size = QSize(900, 700), const QList<std::pair<QString, QByteArray>>& files = {})
      : app(files) {
    scoped = Cloud::scoped(app.cloud.cloud.get(), app.cloud.cloud->sessionBinding());
    page = new ChatPage(*app.s.state, scoped, app.s->attachments());
    host = std::make_unique<Host>(page, size);
    folder = testing::makePrivateDirectory(QStringLiteral("chosen"));
  }
  void stage(const QString& name, const std::optional<QString>& chat = std::nullopt) {
    const QString path = folder + QLatin1Char('/') + name;
    testing::writeFile(path, "content", 0600);
    runSync(app.s->attachments().add({path}, chat));
    ASSERT_EQ(app.s->attachments().error(), QString());
    settle();
  }
  void open(const Conversation& conversation) {
    app.s->setSelectedChatID(conversation.job.id());
    app.s->setConversation(conversation);
    app.s->setChatMessages(conversation.messages);
    settle();
  }
};

Conversation conversation(const QString& id, const QString& state, const QJsonObject& projection = {}) {
  Conversation c;
  c.job = CloudRecord(QJsonObject{{"id", id}, {"title", "Quarterly plan"}, {"state", state}});
  c.projection = projection;
  c.messages = {{id + ":initial", "You", "Plan the quarter."}, {id + ":r1", "Sylvarin", "Here is a plan."}};
  return c;
}

TEST(ChatPageView, ANewChatShowsItsComposerAndStagedFiles) {
  PageUnderTest t;
  ChatPage* page = t.page;
  EXPECT_FALSE(page->header()->isVisible());
  EXPECT_FALSE(page->question()->isVisible());
  EXPECT_TRUE(page->addFilesButton()->isVisible());
  EXPECT_TRUE(page->sendButton()->isVisible());
  EXPECT_FALSE(page->stopButton()->isVisible());
  EXPECT_FALSE(page->stagedFiles()->isVisible());
  EXPECT_EQ(page->addFilesButton()->accessibleName(), QStringLiteral("Add files"));
  EXPECT_EQ(page->sendButton()->accessibleName(), QStringLiteral("Send message"));
  EXPECT_EQ(page->stopButton()->accessibleName(), QStringLiteral("Stop this task"));
  EXPECT_EQ(page->workingIndicator()->objectName(), QStringLiteral("chat-working"));
  EXPECT_EQ(page->workingIndicator()->accessibleName(), QStringLiteral("Sylvarin is working"));

  t.stage(QStringLiteral("notes.txt"));
  EXPECT_TRUE(page->stagedFiles()->isVisible());
  ASSERT_EQ(page->removeButtons().size(), 1);
  const QList<QLabel*> labels = page->stagedFiles()->findChildren<QLabel*>();
  QStringList texts;
  for (QLabel* label : labels) texts.append(label->text());
  EXPECT_TRUE(texts.contains(QStringLiteral("notes.txt")));
  EXPECT_TRUE(texts.contains(QLocale().formattedDataSize(7, 1, QLocale::DataSizeSIFormat)));
  // Remove takes the file away.
  QTest::mouseClick(page->removeButtons().first(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return t.app.s->attachments().files(std::nullopt).isEmpty(); }));
  settle();
  EXPECT_FALSE(page->stagedFiles()->isVisible());
}

// A draft the file cannot take (one past the most there may be) is said so
// above the composer, where the owner types it, until an older draft makes
// room and it is saved.
TEST(ChatPageView, ARefusedDraftIsSaidWhereTheOwnerTypesIt) {
  // The account keeps the most drafts there may be.
  QJsonObject kept;
  const auto id = [](int i) { return QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0')); };
  for (int i = 0; i < ChatDrafts::maximumDrafts; ++i) kept.insert(id(i), QStringLiteral("older"));
  PageUnderTest t(QSize(900, 700), {{QStringLiteral("chat-drafts.json"), QJsonDocument(kept).toJson()}});
  ChatPage* page = t.page;
  AppState& state = *t.app.s.state;
  ASSERT_EQ(state.chatDrafts().size(), ChatDrafts::maximumDrafts);
  EXPECT_FALSE(page->draftRefusal()->isVisibleTo(page));
  state.setChatInput(QStringLiteral("A new 22-character one"));
  state.persistDraft();
  settle();
  EXPECT_TRUE(page->draftRefusal()->isVisibleTo(page));
  EXPECT_EQ(page->draftRefusal()->text(), ChatDrafts::tooManyText());
  EXPECT_EQ(testing::noticeOf(state.notices(), NoticeOwner::onPage(Page::Chat)), ChatDrafts::tooManyText());

  // An older draft cleared: the new one is saved with the rest, and the
  // words go.
  t.open(conversation(id(0), QStringLiteral("completed")));
  EXPECT_FALSE(page->draftRefusal()->isVisibleTo(page));
  state.setChatInput(QString());
  state.persistDraft();
  state.setSelectedChatID(std::nullopt);
  settle();
  EXPECT_FALSE(page->draftRefusal()->isVisibleTo(page));
  EXPECT_EQ(testing::noticeOf(state.notices(), NoticeOwner::onPage(Page::Chat)), QString());
  HeldFile::flushAll();
  const QHash<QString, QString> saved = ChatDrafts::load(state.account());
  EXPECT_EQ(saved.value(QStringLiteral("new")), QStringLiteral("A new 22-character one"));
  EXPECT_FALSE(saved.contains(id(0)));
  (void)ChatDrafts::clear(state.account());
  HeldFile::flushAll();
}

TEST(ChatPageView, SendAndComposerEnabling) {
  PageUnderTest t;
  ChatPage* page = t.page;
  struct Row {
    const char* name;
    QString input;
    bool file;
    bool submitting;
    bool send;
    bool compose;
  };
  const Row rows[] = {
      {"nothing typed", "", false, false, false, true},
      {"only spaces and line breaks", " \n\t ", false, false, false, true},
      {"text", "Hello", false, false, true, true},
      {"a staged file and no text", "", true, false, true, true},
      {"while a send runs", "Hello", true, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QList<ChatAttachment> staged = t.app.s->attachments().files(std::nullopt);
    if (row.file && staged.isEmpty()) t.stage(QStringLiteral("a.txt"));
    if (!row.file && !staged.isEmpty()) runSync(t.app.s->attachments().remove(staged.first(), std::nullopt));
    t.app.s->setChatInput(row.input);
    t.app.s->setChatSubmitting(row.submitting);
    settle();
    EXPECT_EQ(page->editor()->toPlainText(), row.input);
    EXPECT_EQ(page->sendButton()->isEnabled(), row.send);
    EXPECT_EQ(page->addFilesButton()->isEnabled(), row.compose);
    for (QPushButton* remove : page->removeButtons()) EXPECT_EQ(remove->isEnabled(), row.compose);
  }
  t.app.s->setChatSubmitting(false);
  // Typing in the editor is the composer's text.
  page->editor()->setPlainText(QStringLiteral("Typed"));
  EXPECT_EQ(t.app.s->chatInput(), QStringLiteral("Typed"));
}

// A send disables the control the owner used; the focus goes to the message
// editor, not on to the window's next control (the header's first tab).
TEST(ChatPageView, AControlTheSendDisablesHandsTheFocusToTheEditor) {
  struct Row {
    const char* name;
    bool sendButton;  // else "Add files"
  };
  for (const Row& row : {Row{"Send message", true}, Row{"Add files", false}}) {
    SCOPED_TRACE(row.name);
    PageUnderTest t;
    ChatPage* page = t.page;
    t.app.s->setChatInput(QStringLiteral("Hello"));
    settle();
    QWidget* used = row.sendButton ? static_cast<QWidget*>(page->sendButton()) : page->addFilesButton();
    ASSERT_TRUE(used->isEnabled());
    used->setFocus();
    ASSERT_TRUE(used->hasFocus());
    t.app.s->setChatSubmitting(true);
    settle();
    EXPECT_FALSE(used->isEnabled());
    EXPECT_TRUE(page->editor()->hasFocus());
    t.app.s->setChatSubmitting(false);
    settle();
  }
}

TEST(ChatPageView, APendingMessageOrDeletionRestrainsTheComposer) {
  const QString id = randomUuidString();
  const QByteArray pending = QJsonDocument(QJsonObject{{"id", id},
                                                       {"path", "/api/agents/" + id + "/control"},
                                                       {"payload", QJsonObject{}},
                                                       {"text", "hello"},
                                                       {"receipt_id", "r1"}})
                                 .toJson();
  const QByteArray deleting =
      QJsonDocument(QJsonObject{{id, QJsonObject{{"id", id},
                                                 {"title", "Old"},
                                                 {"state", "completed"},
                                                 {"revision", 1},
                                                 {"titleRevision", 1},
                                                 {"fileIDs", QJsonArray{}},
                                                 {"accepted", false}}}})
          .toJson();
  struct Row {
    const char* name;
    QString file;
    QByteArray bytes;
    bool editor;
    bool send;
  };
  const Row rows[] = {
      {"a pending message", "pending-message.json", pending, true, true},
      {"a deletion under way", "pending-chat-deletes.json", deleting, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PageUnderTest t(QSize(900, 700), {{row.file, row.bytes}});
    t.app.s->setSelectedChatID(id);
    t.app.s->setChatInput(QStringLiteral("hello"));
    settle();
    ChatPage* page = t.page;
    // The state read the file at sign-in.
    EXPECT_EQ(t.app.s->pendingChat().has_value(), row.editor);
    EXPECT_EQ(t.app.s->chatDeletionPending(id), !row.editor);
    EXPECT_FALSE(page->addFilesButton()->isEnabled());
    EXPECT_EQ(page->editor()->isEnabled(), row.editor);
    EXPECT_EQ(page->sendButton()->isEnabled(), row.send);
    for (QPushButton* remove : page->removeButtons()) EXPECT_FALSE(remove->isEnabled());
  }
}

TEST(ChatPageView, APreparationShowsOnlyItsHeaderMessagesAndStop) {
  PageUnderTest t;
  const QString id = randomUuidString();
  const QJsonObject projection{
      {"native", QJsonObject{{"protocol", 1},
                             {"workflow", "today_preparation"},
                             {"preparation_task", QJsonObject{{"title", "Prepare Tuesday"}}}}},
      {"question", QJsonObject{{"message", "Which?"}, {"options", QJsonArray{QJsonObject{{"label", "A"}}}}}}};
  Conversation c = conversation(id, "running", projection);
  t.stage(QStringLiteral("x.txt"), id);
  t.open(c);
  ChatPage* page = t.page;
  ASSERT_TRUE(c.isPreparation());
  EXPECT_TRUE(page->header()->isVisible());
  EXPECT_EQ(page->titleLabel()->text(), QStringLiteral("Prepare Tuesday"));
  EXPECT_FALSE(page->question()->isVisible());
  EXPECT_FALSE(page->stagedFiles()->isVisible());
  EXPECT_FALSE(page->addFilesButton()->isVisible());
  EXPECT_FALSE(page->editor()->isVisible());
  EXPECT_FALSE(page->sendButton()->isVisible());
  EXPECT_TRUE(page->stopButton()->isVisible());
}

TEST(ChatPageView, HeaderAndQuestionOptions) {
  PageUnderTest t;
  ChatPage* page = t.page;
  const QString id = randomUuidString();
  struct Row {
    const char* name;
    QJsonValue options;
    QStringList labels;
  };
  const Row rows[] = {
      {"objects", QJsonArray{QJsonObject{{"label", "Yes"}, {"description", "Go ahead"}},
                             QJsonObject{{"label", "No"}, {"description", ""}}, QJsonObject{{"description", "x"}}},
       {"Yes", "No", ""}},
      {"not all objects", QJsonArray{QJsonObject{{"label", "Yes"}}, "No"}, {}},
      {"not an array", QJsonObject{{"label", "Yes"}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Conversation c = conversation(id, "running",
                                  {{"question", QJsonObject{{"message", "Proceed with the plan?"}, {"options", row.options}}}});
    t.open(c);
    EXPECT_TRUE(page->header()->isVisible());
    EXPECT_EQ(page->titleLabel()->text(), QStringLiteral("Quarterly plan"));
    EXPECT_EQ(page->statusLabel()->text(), QStringLiteral("Waiting for reply"));
    EXPECT_TRUE(page->question()->isVisible());
    EXPECT_TRUE(page->questionMessage()->isVisible());
    EXPECT_EQ(page->questionMessage()->text(), QStringLiteral("Proceed with the plan?"));
    QStringList labels;
    for (ChatOptionButton* option : page->optionButtons()) labels.append(option->label());
    EXPECT_EQ(labels, row.labels);
  }
  // The first row again: descriptions show only when not empty, and an
  // option replaces the composer's text (without a label: empty).
  t.open(conversation(id, "running", {{"question", QJsonObject{{"message", "Proceed with the plan?"}, {"options", rows[0].options}}}}));
  const QList<ChatOptionButton*> options = page->optionButtons();
  ASSERT_EQ(options.size(), 3);
  EXPECT_TRUE(options[0]->descriptionLabel()->isVisible());
  EXPECT_FALSE(options[1]->descriptionLabel()->isVisible());
  t.app.s->setChatInput(QStringLiteral("draft"));
  QTest::mouseClick(options[0], Qt::LeftButton);
  EXPECT_EQ(t.app.s->chatInput(), QStringLiteral("Yes"));
  QTest::mouseClick(options[2], Qt::LeftButton);
  EXPECT_EQ(t.app.s->chatInput(), QString());

  // A question already shown as the agent's last message shows only options.
  Conversation shown = conversation(id, "running", {{"question", QJsonObject{{"message", "Here is a plan."}, {"options", rows[0].options}}}});
  t.open(shown);
  EXPECT_TRUE(page->question()->isVisible());
  EXPECT_FALSE(page->questionMessage()->isVisible());
  EXPECT_EQ(page->optionButtons().size(), 3);

  // Queued without a question: "Run locally" shows.
  t.open(conversation(id, "queued"));
  EXPECT_FALSE(page->question()->isVisible());
  EXPECT_TRUE(page->runLocallyButton()->isVisible());
  EXPECT_EQ(page->statusLabel()->text(), QStringLiteral("Queued"));
  EXPECT_TRUE(page->stopButton()->isVisible());
  t.open(conversation(id, "completed"));
  EXPECT_FALSE(page->runLocallyButton()->isVisible());
  EXPECT_FALSE(page->stopButton()->isVisible());
  EXPECT_FALSE(page->localFilesButton()->isVisible());
}

// What the service and the agent write is laid out by a label on every
// width a layout asks about: each label gets its start. The question, which
// the owner answers, opens whole from "Show all"; an option's click still
// gives the composer its whole label.
TEST(ChatPageView, LongOutsideTextsGiveTheirLabelsTheirStart) {
  PageUnderTest t;
  ChatPage* page = t.page;
  const QString huge = QStringLiteral("quarterly figures ").repeated(6'000);
  const QString id = randomUuidString();
  Conversation c = conversation(id, "running");
  c.job.fields.insert("title", huge);
  c.files = {CloudRecord(QJsonObject{{"id", "f1"}, {"name", huge}})};
  const QJsonArray options{QJsonObject{{"label", huge}, {"description", huge}}};
  c.projection = {{"question", QJsonObject{{"message", huge}, {"options", options}}}};
  t.open(c);
  ASSERT_EQ(page->fileButtons().size(), 1);
  ASSERT_EQ(page->optionButtons().size(), 1);
  ChatOptionButton* option = page->optionButtons()[0];
  const struct {
    const char* name;
    QString shown;
  } rows[] = {
      {"title", page->titleLabel()->text()},
      {"file button", page->fileButtons()[0]->title()},
      {"file's accessible name", page->fileButtons()[0]->accessibleName()},
      {"question", page->questionMessage()->text()},
      {"option", option->findChildren<QLabel*>()[0]->text()},
      {"option's description", option->descriptionLabel()->text()},
      {"option's accessible name", option->accessibleName()},
      {"option's accessible description", option->accessibleDescription()},
      {"option's text", option->text()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_LE(row.shown.size(), LongText::labelCharacters + 1);
    EXPECT_TRUE(row.shown.startsWith(QStringLiteral("quarterly figures quarterly")));
  }
  // A state of the service's own words is capitalised, and bounded too.
  c.job.fields.insert("state", huge);
  c.projection = {};
  t.open(c);
  EXPECT_LE(page->statusLabel()->text().size(), LongText::labelCharacters + 1);
  EXPECT_TRUE(page->statusLabel()->text().startsWith(QStringLiteral("Quarterly Figures")));

  // The question's rest is one click away, and goes with the question.
  c.projection = {{"question", QJsonObject{{"message", huge}, {"options", QJsonArray{QJsonObject{{"label", huge}}}}}}};
  t.open(c);
  auto* showAll = page->question()->findChild<PlainButton*>(QStringLiteral("showAll"));
  ASSERT_TRUE(showAll);
  ASSERT_TRUE(showAll->isVisible());
  EXPECT_EQ(showAll->title(), LongText::showAllText(huge));
  QTest::mouseClick(showAll, Qt::LeftButton);
  settle();
  auto* viewer = t.host->window.findChild<LongTextWhole*>(QStringLiteral("longTextWhole"));
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !viewer->loading(); }));
  EXPECT_TRUE(viewer->whole() == huge);
  const QPointer<QWidget> window = viewer->window();
  QTest::mouseClick(page->optionButtons()[0], Qt::LeftButton);
  EXPECT_TRUE(t.app.s->chatInput() == huge);
  t.open(conversation(id, "running", {{"question", QJsonObject{{"message", "Proceed?"}}}}));
  EXPECT_EQ(page->questionMessage()->text(), QStringLiteral("Proceed?"));
  EXPECT_FALSE(showAll->isVisible());
  settle();
  EXPECT_TRUE(window.isNull() || !window->isVisible());
  if (window) delete window.data();
}

TEST(ChatPageView, TheLiveReplyChangesOnlyTheLastItemAndKeepsTheListAtTheBottom) {
  PageUnderTest t(QSize(700, 420));
  ChatPage* page = t.page;
  ChatMessageList* list = page->messageList();
  const QString id = randomUuidString();
  Conversation c = conversation(id, "running");
  for (int i = 0; i < 30; ++i) c.messages.append({id + QStringLiteral(":m%1").arg(i), "Sylvarin", QString(400, 'w')});
  QScrollBar* bar = list->verticalScrollBar();
  // Opening is no change of the last message for a page made before it… the
  // page is made with none, so the first list scrolls.
  t.open(c);
  ASSERT_GT(bar->maximum(), 0);
  ASSERT_EQ(list->messages().rowCount(), 32);
  // The first row measured as it comes into sight.
  const int opened = bar->value();
  bar->setValue(0);
  const QRect firstGeometry = list->contentRect(0);
  bar->setValue(opened);
  QSignalSpy resets(&list->messages(), &QAbstractItemModel::modelReset);
  QSignalSpy removals(&list->messages(), &QAbstractItemModel::rowsRemoved);
  QSignalSpy changes(&list->messages(), &QAbstractItemModel::dataChanged);

  // The working indicator shows while the job runs.
  EXPECT_TRUE(page->workingIndicator()->isVisible());
  bar->setValue(0);
  QString reply;
  for (int step = 0; step < 4; ++step) {
    reply += QString(300, QLatin1Char('r')) + QLatin1Char('\n');
    t.app.s->setReplyPreviews({{id, reply}});
    settle();
    ASSERT_EQ(list->messages().rowCount(), 33);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(list->messages().row(i).message, c.messages[i]);
    EXPECT_EQ(list->messages().row(32).message.id, id + QStringLiteral(":live-reply"));
    EXPECT_EQ(list->messages().row(32).shown, reply);
    EXPECT_EQ(list->contentRect(0), firstGeometry);
    // The growing last message is at the bottom edge of the list.
    const int bottom = list->contentRect(32).bottom() + 1;
    EXPECT_EQ(bar->value(), qMin(bar->maximum(), bottom - list->viewport()->height()));
    bar->setValue(0);
  }
  // Only the last row changed: nothing above it was taken away or reset.
  EXPECT_EQ(resets.size(), 0);
  EXPECT_EQ(removals.size(), 0);
  for (const QList<QVariant>& change : changes) {
    EXPECT_EQ(change[0].toModelIndex().row(), 32);
    EXPECT_EQ(change[1].toModelIndex().row(), 32);
  }

  // No messages: nothing scrolls.
  Conversation empty = conversation(randomUuidString(), "completed");
  empty.messages.clear();
  t.open(empty);
  EXPECT_EQ(list->messages().rowCount(), 0);
  EXPECT_EQ(bar->value(), 0);
}

TEST(ChatPageView, WorkingScrollsTheIndicatorIntoView) {
  PageUnderTest t(QSize(700, 420));
  ChatPage* page = t.page;
  ChatMessageList* list = page->messageList();
  const QString id = randomUuidString();
  Conversation c = conversation(id, "completed");
  for (int i = 0; i < 30; ++i) c.messages.append({id + QStringLiteral(":m%1").arg(i), "Sylvarin", QString(400, 'w')});
  t.open(c);
  QScrollBar* bar = list->verticalScrollBar();
  EXPECT_FALSE(page->workingIndicator()->isVisible());
  bar->setValue(0);
  Conversation running = c;
  running.job = CloudRecord(QJsonObject{{"id", id}, {"title", "Quarterly plan"}, {"state", "running"}});
  t.app.s->setConversation(running);
  settle();
  ASSERT_TRUE(t.app.s->chatIsWorking());
  EXPECT_TRUE(page->workingIndicator()->isVisible());
  EXPECT_GT(bar->value(), 0);
  const QWidget* working = page->workingIndicator();
  const int bottom =
      working->mapTo(list, QPoint(0, working->height())).y() - list->viewport()->y() + bar->value();
  EXPECT_EQ(bar->value(), qMin(bar->maximum(), bottom - list->viewport()->height()));
  // Still working: no second scroll.
  bar->setValue(0);
  t.app.s->setConversation(running);
  settle();
  EXPECT_EQ(bar->value(), 0);
}

// A failed run's reason is a line under its own conversation's messages:
// another conversation shows its own or none, and a run at work shows the
// indicator instead.
TEST(ChatPageView, ARunsFailureShowsUnderItsOwnConversationOnly) {
  PageUnderTest t(QSize(700, 420));
  ChatPage* page = t.page;
  const QString failed = randomUuidString();
  const QString other = randomUuidString();
  const QString limit = QStringLiteral("The local agent stopped at its limit of 256 model requests for one turn.");
  t.app.s->raiseNotice(NoticeOwner::ofRun(failed), limit);
  t.open(conversation(failed, "failed"));
  EXPECT_TRUE(page->runFailure()->isVisible());
  EXPECT_EQ(page->runFailure()->text(), limit);
  EXPECT_EQ(page->runFailure()->accessibleName(), limit);
  EXPECT_EQ(page->messageList()->messages().rowCount(), 2) << "the messages stay as they are";

  t.open(conversation(other, "completed"));
  EXPECT_FALSE(page->runFailure()->isVisible());
  EXPECT_EQ(page->runFailure()->text(), QString());

  t.open(conversation(failed, "running"));
  EXPECT_TRUE(page->workingIndicator()->isVisible());
  EXPECT_FALSE(page->runFailure()->isVisible());
}

// ---- long conversations ------------------------------------------------------

Conversation progressRun(const QString& id, int events) {
  Conversation c = conversation(id, "completed");
  for (int i = 1; i <= events; ++i)
    c.messages.append({id + QStringLiteral(":e%1").arg(i), "Activity",
                       QStringLiteral("Ran `grep -rn order_total src/` in the workspace (step %1 of the run)").arg(i)});
  return c;
}

// Whether the accessible tree under `face` holds an element named `name`.
bool accessibleTreeHolds(QAccessibleInterface* face, const QString& name, int depth = 0) {
  if (!face || depth > 12) return false;
  if (face->text(QAccessible::Name) == name) return true;
  for (int i = 0; i < face->childCount(); ++i)
    if (accessibleTreeHolds(face->child(i), name, depth + 1)) return true;
  return false;
}

// A long local run's reports: the page makes no widget per message, and a
// screen reader still finds each of them.
TEST(ChatPageLongConversation, TwoThousandEventsMakeNoWidgetPerMessage) {
  PageUnderTest t;
  const qsizetype widgets = t.page->findChildren<QWidget*>().size();
  const Conversation run = progressRun(randomUuidString(), 2000);
  t.open(run);
  EXPECT_LT(t.page->findChildren<QWidget*>().size(), widgets + 20);
  EXPECT_TRUE(accessibleTreeHolds(QAccessible::queryAccessibleInterface(t.page), run.messages.last().text));
  // Switching away and back makes none either.
  t.open(conversation(randomUuidString(), "completed"));
  t.open(run);
  EXPECT_LT(t.page->findChildren<QWidget*>().size(), widgets + 20);
}

// A message longer than a person reads in place shows its start, and its
// "Show all" action opens the whole of it.
TEST(ChatPageLongConversation, AMessageLongerThanAPersonReadsShowsItsStart) {
  QString words;
  while (words.size() < 1024 * 1024) words += QStringLiteral("the quarter's orders grew by four percent ");
  QString lines;
  for (int i = 0; i < 50000; ++i) lines += QStringLiteral("line %1\n").arg(i);
  const struct {
    const char* name;
    QString text;
  } rows[] = {{"a megabyte of words", words}, {"50,000 short lines", lines}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageUnderTest t;
    const QString id = randomUuidString();
    Conversation c = conversation(id, "completed");
    c.messages.append({id + ":long", "Sylvarin", row.text});
    t.open(c);
    for (QLabel* label : t.page->findChildren<QLabel*>()) EXPECT_LE(label->text().size(), LongText::shownCharacters);
    PlainButton* showAll = nullptr;
    for (PlainButton* button : t.page->findChildren<PlainButton*>())
      if (button->title() == LongText::showAllText(row.text)) showAll = button;
    ASSERT_NE(showAll, nullptr);
    EXPECT_TRUE(showAll->isVisible());
    EXPECT_EQ(accessibleName(showAll), LongText::showAllText(row.text));
    EXPECT_TRUE(accessibleTreeHolds(QAccessible::queryAccessibleInterface(t.page), LongText::showAllText(row.text)));
    QTest::mouseClick(showAll, Qt::LeftButton);
    settle();
    auto* whole = t.host->window.findChild<QPlainTextEdit*>(QStringLiteral("longTextWhole"));
    ASSERT_NE(whole, nullptr);
    // (The viewer may break long lines for display; its text is the whole.)
    auto* viewer = qobject_cast<LongTextWhole*>(whole);
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !viewer->loading(); }));
    EXPECT_TRUE(viewer->whole() == row.text);
    EXPECT_EQ(viewer->lineWrapMode(), QPlainTextEdit::WidgetWidth) << "wrapped at words, no sideways scrolling";
    // Another conversation takes the viewer of this one's message away.
    const QPointer<QWidget> window = whole->window();
    t.open(conversation(randomUuidString(), "completed"));
    settle();
    EXPECT_TRUE(window.isNull() || !window->isVisible());
    if (window) delete window.data();
  }
}

TEST(ChatPageView, CtrlReturnSendsWithoutALineBreak) {
  PageUnderTest t;
  ChatPage* page = t.page;
  int sends = 0;
  QObject::connect(page->sendButton(), &QAbstractButton::clicked, [&] { ++sends; });
  page->editor()->setFocus();
  QTest::keyClicks(page->editor(), QStringLiteral("Hello"));
  settle();
  EXPECT_EQ(t.app.s->chatInput(), QStringLiteral("Hello"));
  QTest::keyClick(page->editor(), Qt::Key_Return, Qt::ControlModifier);
  QTest::keyClick(page->editor(), Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
  settle();
  EXPECT_EQ(sends, 2);
  EXPECT_FALSE(page->editor()->toPlainText().contains(QLatin1Char('\n')));
  // Elsewhere on the page too.
  page->addFilesButton()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(page->addFilesButton(), Qt::Key_Return, Qt::ControlModifier);
  settle();
  EXPECT_EQ(sends, 3);
  page->editor()->setFocus();
  // Return alone is a line break, and a disabled send is not started.
  t.app.s->setChatInput(QString());
  settle();
  QTest::keyClick(page->editor(), Qt::Key_Return, Qt::ControlModifier);
  settle();
  EXPECT_EQ(sends, 3);
  QTest::keyClick(page->editor(), Qt::Key_Return);
  EXPECT_EQ(page->editor()->toPlainText(), QStringLiteral("\n"));
}

// The controls follow the state a turn late (when it settles). A window busy
// while the owner types into an empty composer gets the text and Ctrl+Return
// in one batch, before that turn: the shortcut goes by the state as it is
// then, not by what the button showed before, or the message is silently
// not sent (and a send the state no longer allows is not started).
TEST(ChatPageView, CtrlReturnInTheSameBatchAsTheTextGoesByTheStateAsItIsThen) {
  struct Row {
    const char* name;
    std::function<void(AppState&)> meanwhile;
    int sends;
  };
  const Row rows[] = {
      {"typed into an empty composer", [](AppState&) {}, 1},
      {"a send started meanwhile", [](AppState& state) { state.setChatSubmitting(true); }, 0},
      {"the text taken away meanwhile", [](AppState& state) { state.setChatInput(QString()); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PageUnderTest t;
    ChatPage* page = t.page;
    settle();
    ASSERT_FALSE(page->sendButton()->isEnabled());
    int sends = 0;
    QObject::connect(page->sendButton(), &QAbstractButton::clicked, [&] { ++sends; });
    page->editor()->setFocus();
    QTest::keyClicks(page->editor(), QStringLiteral("Refused message"));
    row.meanwhile(*t.app.s.state);
    QTest::keyClick(page->editor(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(sends, row.sends);
    settle();
    t.app.s->setChatSubmitting(false);
    settle();
  }
}

TEST(ChatPageView, FilesOpenTheSheetAndMailDraftsAreRows) {
  PageUnderTest t;
  ChatPage* page = t.page;
  Conversation c = conversation(randomUuidString(), "completed");
  c.files = {CloudRecord(QJsonObject{{"id", "f1"}, {"name", "report.pdf"}}), CloudRecord(QJsonObject{{"id", "f2"}})};
  c.mailDrafts = {CloudRecord(QJsonObject{{"id", "d1"}, {"title", "To Ana"}})};
  t.open(c);
  ASSERT_EQ(page->fileButtons().size(), 2);
  EXPECT_EQ(page->fileButtons()[0]->title(), QStringLiteral("report.pdf"));
  EXPECT_EQ(page->fileButtons()[1]->title(), QString());
  ASSERT_EQ(page->mailDraftRows().size(), 1);
  EXPECT_EQ(page->mailDraftRows()[0]->objectName(), QStringLiteral("d1"));
  // Each mail draft is Mail review's draft view, without comments.
  auto* draftView = qobject_cast<MailDraftView*>(page->mailDraftRows()[0]);
  ASSERT_TRUE(draftView);
  EXPECT_FALSE(draftView->actions().comments());
  EXPECT_EQ(draftView->firstButton()->text(), QStringLiteral("Reject"));

  QTest::mouseClick(page->fileButtons()[1], Qt::LeftButton);
  settle();
  ASSERT_TRUE(page->preview());
  EXPECT_EQ(page->preview()->id(), QStringLiteral("f2"));
  ASSERT_TRUE(page->previewSheet());
  // The file's preview sheet; an id that is no UUID is never requested.
  auto* shown = qobject_cast<ChatFilePreview*>(page->previewSheet()->content());
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([shown] { return !shown->loading(); }, 5000));
  EXPECT_EQ(shown->error(), QStringLiteral("Could not verify this file."));
  page->previewSheet()->dismiss();
  settle();
  EXPECT_FALSE(page->preview());
}

// A mail draft's refresh re-opens its conversation as any other opening does,
// warming the local agent, and whatever session the draft view was built in.
TEST(ChatPageView, AMailDraftRefreshReopensTheConversationAndWarmsTheAgent) {
  PageUnderTest t;
  ChatPage* page = t.page;
  const QString id = randomUuidString();
  Conversation c = conversation(id, "completed");
  c.mailDrafts = {CloudRecord(QJsonObject{{"id", "d1"}, {"title", "To Ana"}, {"state", "awaiting_approval"}})};
  t.open(c);
  ASSERT_EQ(page->mailDraftRows().size(), 1);
  auto* draftView = qobject_cast<MailDraftView*>(page->mailDraftRows()[0]);
  ASSERT_TRUE(draftView);
  // The sign-in's own steps end on the held files' writes and on its attempt
  // to connect the agent (which fails here, and resets the connection on its
  // way out, a moment later on a busy machine): once the files are on the
  // disk, their continuations ran and the attempt is over, nothing of the
  // sign-in comes after the connection set here.
  HeldFile::flushAll();
  settle();
  ASSERT_TRUE(waitUntil([&] { return !t.app.s->agentConnecting(); }));
  t.app.s->setAgentConnected(true);
  settle();
  t.app.s.recorder->log.clear();
  const qsizetype before = t.app.s->calls().count(QStringLiteral("openChat:") + id);

  // The stand-in knows no such draft: the reject fails, and the view
  // refreshes its conversation all the same.
  QTest::mouseClick(draftView->firstButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return t.app.s->calls().count(QStringLiteral("openChat:") + id) > before; }));
  settle();
  EXPECT_EQ(t.app.s.recorder->log.count(QStringLiteral("executor.prepare:") + viewAccount), 1);
}

namespace draftrows {

// `c` as a new read gives it: equal values in objects of their own.
Conversation readAgain(Conversation c) {
  for (CloudRecord& draft : c.mailDrafts)
    draft = CloudRecord(QJsonDocument::fromJson(QJsonDocument(draft.fields).toJson()).object());
  c.mailSending = QJsonDocument::fromJson(QJsonDocument(c.mailSending).toJson()).object();
  return c;
}

}  // namespace draftrows

// A mail draft's view is made again only when the draft or its sending
// changed: a follow-up reads the conversation again with the same draft,
// and the view (with what the owner may be reading in it) stays.
TEST(ChatPageView, AMailDraftsViewIsMadeAgainOnlyWhenTheDraftChanges) {
  PageUnderTest t;
  const QString id = randomUuidString();
  Conversation c = conversation(id, "completed");
  const QString body = QStringLiteral("> the client wrote\n").repeated(20000);
  c.mailDrafts = {CloudRecord(QJsonObject{{"id", "d1"},
                                          {"state", "awaiting_approval"},
                                          {"message", QJsonObject{{"subject", "Re: the offer"}, {"body", body}}}})};
  t.open(c);
  ASSERT_EQ(t.page->mailDraftRows().size(), 1);
  QPointer<QWidget> shown = t.page->mailDraftRows()[0];
  const struct {
    const char* name;
    std::function<void(Conversation&)> change;
    bool madeAgain;
  } steps[] = {
      {"read again, one more message",
       [&](Conversation& next) { next.messages.append({id + ":f1", "You", "And the pallets?"}); }, false},
      {"the body changed",
       [](Conversation& next) {
         QJsonObject fields = next.mailDrafts[0].fields;
         QJsonObject message = fields.value("message").toObject();
         message.insert("body", message.value("body").toString() + "!");
         fields.insert("message", message);
         next.mailDrafts[0] = CloudRecord(fields);
       },
       true},
      {"its sending changed", [](Conversation& next) { next.mailSending = QJsonObject{{"id", "m1"}}; }, true},
      {"the same again", [](Conversation&) {}, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    c = draftrows::readAgain(c);
    step.change(c);
    t.app.s->setConversation(c);
    t.app.s->setChatMessages(c.messages);
    settle();
    ASSERT_EQ(t.page->mailDraftRows().size(), 1);
    EXPECT_EQ(t.page->mailDraftRows()[0] != shown.data(), step.madeAgain);
    shown = t.page->mailDraftRows()[0];
  }
}

// ---- the message list -----------------------------------------------------------

// The rows that fit in `list`'s height at least, with room for one at each
// edge.
int rowsInSight(ChatMessageList* list) {
  const QFontMetrics text(TypeScale::native(14.0, QFont::Normal));
  return list->viewport()->height() / (list->messageDelegate().textTop() + text.lineSpacing()) + 2;
}

TEST(ChatMessageListView, OnlyTheRowsInSightAreMeasured) {
  PageUnderTest t;
  ChatMessageList* list = t.page->messageList();
  const QString id = randomUuidString();
  Conversation run = progressRun(id, 2000);
  t.open(run);
  QScrollBar* bar = list->verticalScrollBar();
  // The model holds every row; only the ones at the bottom were laid out.
  ASSERT_EQ(list->messages().rowCount(), 2002);
  EXPECT_LE(list->measuredRows(), rowsInSight(list));
  // (Twice when the scroll bar's showing narrows the list.)
  EXPECT_LE(list->messageDelegate().layoutsMade(), 2 * rowsInSight(list));
  // The last message at the bottom edge.
  const int view = list->viewport()->height();
  EXPECT_EQ(bar->value(), qMin(bar->maximum(), list->contentRect(2001).bottom() + 1 - view));
  EXPECT_TRUE(list->atBottom());

  // A report arriving lays out only itself; what is above stays put, and
  // the list stays at the bottom.
  const int measured = list->measuredRows();
  const int layouts = list->messageDelegate().layoutsMade();
  const QRect first = list->contentRect(0);
  const QRect before = list->contentRect(1999);
  run.messages.append({id + ":e2001", "Activity", "Ran `make` in the workspace"});
  t.app.s->setChatMessages(run.messages);
  settle();
  EXPECT_EQ(list->messageDelegate().layoutsMade(), layouts + 1);
  EXPECT_EQ(list->measuredRows(), measured + 1);
  EXPECT_EQ(list->contentRect(0), first);
  EXPECT_EQ(list->contentRect(1999), before);
  EXPECT_EQ(bar->value(), qMin(bar->maximum(), list->contentRect(2002).bottom() + 1 - view));

  // Scrolled to the top, the rows that come into sight are measured, and
  // the first row is where the list begins.
  bar->setValue(0);
  settle();
  EXPECT_LE(list->measuredRows(), 2 * rowsInSight(list) + 1);
  EXPECT_EQ(list->indexAt(list->visualRect(list->messages().index(0)).center()).row(), 0);
  EXPECT_EQ(list->contentRect(0).top(), ChatMessageList::padding);
  EXPECT_FALSE(list->atBottom());

  // Another width measures again only what is in sight.
  t.host->window.resize(600, 700);
  settle();
  EXPECT_LE(list->measuredRows(), rowsInSight(list));
}

TEST(ChatMessageListView, TextIsSelectedAcrossMessagesAndCopied) {
  PageUnderTest t;
  ChatMessageList* list = t.page->messageList();
  const QString id = randomUuidString();
  Conversation c = conversation(id, "completed");
  QString long_;
  while (long_.size() <= LongText::shownCharacters) long_ += QStringLiteral("more words ");
  c.messages.append({id + ":long", "Sylvarin", long_});
  t.open(c);
  ASSERT_TRUE(list->messages().row(2).cut);
  EXPECT_LE(list->messages().row(2).shown.size(), ChatMessageModel::cutCharacters);
  EXPECT_TRUE(list->selectedText().isEmpty());
  QApplication::clipboard()->clear();

  struct Case {
    const char* name;
    int fromRow, fromPosition, toRow, toPosition;
    QString copied;
  } cases[] = {
      {"within a message", 0, 5, 0, 12, "the qua"},
      {"across two messages", 0, 5, 1, 4, "the quarter.\n\nHere"},
      {"backwards", 1, 4, 0, 5, "the quarter.\n\nHere"},
      {"a cut message to its end", 2, 0, 2, LongText::shownCharacters + 1, long_},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    list->select(row.fromRow, row.fromPosition, row.toRow, row.toPosition);
    EXPECT_EQ(list->selectedText(), row.copied);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), row.copied);
  }
  // With the keyboard: from the first message in sight, a character at a
  // time and on to the end of its message.
  list->clearTextSelection();
  list->scrollTo(list->messages().index(0));
  for (int i = 0; i < 4; ++i) QTest::keyClick(list, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(list->selectedText(), QStringLiteral("Plan"));
  QTest::keyClick(list, Qt::Key_End, Qt::ShiftModifier);
  EXPECT_EQ(list->selectedText(), QStringLiteral("Plan the quarter."));
  QTest::keyClick(list, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(list, Qt::Key_End, Qt::ShiftModifier);
  EXPECT_EQ(list->selectedText(), QStringLiteral("Plan the quarter.\n\nHere is a plan."));
  QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(list->selectedText(), QStringLiteral("Plan the quarter.\n\nHere is a plan.\n\n") + long_);

  // With the pointer: pressed at the start of the first message's text and
  // released at the end of the second's.
  list->scrollTo(list->messages().index(0));
  settle();
  const int textTop = list->messageDelegate().textTop();
  const QRect firstRow = list->visualRect(list->messages().index(0));
  const QRect secondRow = list->visualRect(list->messages().index(1));
  const QPoint start(firstRow.left(), firstRow.top() + textTop + 3);
  const QPoint end(secondRow.right(), secondRow.top() + textTop + 3);
  QTest::mousePress(list->viewport(), Qt::LeftButton, {}, start);
  QMouseEvent move(QEvent::MouseMove, end, list->viewport()->mapToGlobal(end), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &move);
  QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, end);
  EXPECT_EQ(list->selectedText(), QStringLiteral("Plan the quarter.\n\nHere is a plan."));
  // A double click selects a word.
  const int x = list->messageDelegate().layout(list->messages().row(0), firstRow.width()).lineAt(0).cursorToX(7);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, QPoint(firstRow.left() + x, start.y()));
  QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, QPoint(firstRow.left() + x, start.y()));
  EXPECT_EQ(list->selectedText(), QStringLiteral("the"));
}

// After two follow-ups the job's own result (one id) is the answer of the
// second, while the answer of the first has moved among the kept results:
// the row of that id is painted with its new text at its new height, as a
// list given the messages at once paints it.
TEST(ChatMessageListView, AMessageIdThatComesBackWithOtherTextIsPaintedWithIt) {
  const QString id = randomUuidString();
  QString first;
  for (int i = 0; i < 30; ++i) first += QStringLiteral("You said: Second follow-up zebra. ");
  const ChatMessage opening{id + ":initial", "You", "Look at the figures."};
  const ChatMessage answer{id + ":turn-1:result", "Sylvarin", "The figures are in."};
  const ChatMessage a{id + ":1", "You", "Second follow-up zebra."};
  const ChatMessage b{id + ":2", "You", "Third follow-up yak."};
  const QList<QList<ChatMessage>> steps = {
      {opening, answer, a, {id + ":result", "Sylvarin", first}},
      {opening, answer, a, {id + ":turn-2:result", "Sylvarin", first}, b},
      {opening, answer, a, {id + ":turn-2:result", "Sylvarin", first}, b, {id + ":result", "Sylvarin", "Yak."}},
  };
  auto* shown = new ChatMessageList;
  Host host(shown, QSize(700, 900));
  for (const QList<ChatMessage>& step : steps) {
    shown->messages().setMessages(step);
    settle();
  }
  auto* fresh = new ChatMessageList;
  Host other(fresh, QSize(700, 900));
  fresh->messages().setMessages(steps.back());
  settle();
  ASSERT_EQ(shown->messages().rowCount(), 6);
  const int width = shown->contentRect(5).width();
  EXPECT_EQ(shown->messageDelegate().layout(shown->messages().row(5), width).text().toStdString(), "Yak.");
  for (int row = 0; row < 6; ++row) EXPECT_EQ(shown->contentRect(row), fresh->contentRect(row)) << "row " << row;
  EXPECT_TRUE(shown->viewport()->grab().toImage() == fresh->viewport()->grab().toImage())
      << "painted otherwise than the same messages given at once";
}

TEST(ChatMessageListView, ScreenReadersReadEachMessageWithItsRole) {
  PageUnderTest t;
  ChatMessageList* list = t.page->messageList();
  t.open(conversation(randomUuidString(), "completed"));
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(list);
  ASSERT_NE(face, nullptr);
  // The two messages, then the footer (the conversation's files and drafts).
  ASSERT_EQ(face->childCount(), 3);
  EXPECT_EQ(face->child(2)->object(), list->footer());
  EXPECT_EQ(face->child(0)->text(QAccessible::Name), QStringLiteral("Plan the quarter."));
  EXPECT_EQ(face->child(0)->text(QAccessible::Description), QStringLiteral("You"));
  EXPECT_EQ(face->child(1)->text(QAccessible::Name), QStringLiteral("Here is a plan."));
  EXPECT_EQ(face->child(1)->text(QAccessible::Description), QStringLiteral("Sylvarin"));
  EXPECT_EQ(face->indexOfChild(face->child(1)), 1);
  EXPECT_EQ(face->child(1)->parent(), face);
  EXPECT_EQ(list->objectName(), QStringLiteral("chatMessages"));

  // While the job runs, the working indicator is found after the rows.
  t.open(conversation(randomUuidString(), "running"));
  ASSERT_TRUE(t.app.s->chatIsWorking());
  EXPECT_TRUE(
      accessibleTreeHolds(QAccessible::queryAccessibleInterface(t.page), QStringLiteral("Sylvarin is working")));
}

}  // namespace
}  // namespace sylvarin
