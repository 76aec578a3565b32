// The Tasks page and the task editor offscreen, against the stand-in service:
// the rows, status changes with undo, snooze, changes in flight, late replies,
// and the editor's saves.
#include "task_test_support.h"
#include "ui_test_support.h"

#include "cloud/account_directory.h"
#include "ui/long_text.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/sheet_overlay.h"
#include "tasks/views/day_field.h"
#include "tasks/views/task_editor.h"
#include "tasks/views/task_page.h"
#include "tasks/views/task_preparation_view.h"
#include "platform/strict_uuid.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include "ui/named_field.h"
#include "support/notice_text.h"
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace sylvarin {
namespace {

using testing::TaskFixture;
using testing::taskA;
using testing::taskB;
using testing::taskC;
using testing::taskFixture;
using testing::waitUntil;

// Drives the page and the editor through their own buttons and fields, then compares three things:
// the widgets, AppState, and the requests the service logged. A test stores tasks, loads them into
// the state, builds the widgets and often plants a fault that shapes or holds a coming reply.
// Clicks start work that ends later, so tests wait on a condition before they judge the result.
// The lookups find widgets by object name, button text or the row's taskID property; rowOf
// refreshes the page first, which can replace the rows, so take row and button pointers anew after
// a refresh.
QWidget* rowOf(TaskPage& page, const QString& id) {
  page.refreshNow();
  for (QWidget* row : page.list()->findChildren<QWidget*>(QStringLiteral("task-row")))
    if (row->property("taskID").toString() == id) return row;
  return nullptr;
}

// Matches the whole text and gives the first hit. A null parent gives null, so the result of rowOf
// or detail() can be passed straight in; callers that click at once rely on the button being
// there.
QPushButton* buttonIn(QWidget* within, const QString& text) {
  if (!within) return nullptr;
  for (QPushButton* b : within->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Goes through rowOf, so asking for the circle refreshes the page too. A test that needs the
// button as it was before a refresh must keep the pointer it already has.
QAbstractButton* circleOf(TaskPage& page, const QString& id) {
  QWidget* row = rowOf(page, id);
  return row ? row->findChild<QAbstractButton*>(QStringLiteral("status-circle")) : nullptr;
}

// Puts a TaskPage on a plain window with a sheet host beside it. The page is built by open(), not
// in SetUp, because its tasks and filter have to be in the state first.
class TaskPageTest : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    window = std::make_unique<QWidget>();
    window->resize(1200, 900);
    sheets = new SheetHost(window.get());
  }
  void TearDown() override {
    // The page goes first: it was built on the window, and a window that deleted it as its child
    // would leave the unique_ptr to delete it again. The state it refers to is torn down last, by
    // the base fixture.
    page.reset();
    window.reset();
    TaskFixture::TearDown();
  }
  // The load runs to its end before the page is built, so the page starts from a settled list, or
  // from a settled failure. The new page is constructed before the assignment destroys an old one;
  // loops therefore call page.reset() first, so that two pages never share the state.
  TaskPage& open(const QString& filter = QStringLiteral("next")) {
    state().setTaskFilter(filter);
    runSync(state().refreshTasks(filter));
    page = std::make_unique<TaskPage>(state(), window.get(), sheets);
    page->resize(1200, 900);
    return *page;
  }
  // An accepted change is followed by a reload of the list. Waiting for only one of the two could
  // let a test read the list between the change and its reload.
  bool idle() { return page->updating().isEmpty() && !state().tasksLoading(); }

  std::unique_ptr<QWidget> window;
  SheetHost* sheets = nullptr;
  std::unique_ptr<TaskPage> page;
};

TEST_F(TaskPageTest, RowsByFilterStatusPriorityAndDay) {
  const QString entity = firstEntity();
  const QString entityName = state().workspace()->entities.first().name();
  // One stored task and what its row must show. accent is the colour of the day label, high the
  // presence of the priority label, and first the text of the action that goes with the filter:
  // Snooze under next, Reopen under the others.
  struct Row {
    const char* name;
    const char* filter;
    QJsonObject fields;
    QString symbol, day;  // day: the label, empty for none
    bool accent, high;
    QString entityText, first;
  };
  // Today is 14 December 2026 here. A due day of the 13th is therefore overdue and accented, while
  // the 14th itself is not. The snoozed and done rows also have a past due day and high priority,
  // yet show neither the accent nor the priority label: those belong to work that is still waiting
  // under next.
  const std::vector<Row> rows = {
      {"overdue high under next", "next", {{"due_on", "2026-12-13"}, {"priority", "high"}, {"client_id", entity}},
       "circle", "13 Dec", true, true, entityName, "Snooze"},
      {"due today", "next", {{"due_on", "2026-12-14"}}, "circle", "Today", false, false, "Client unavailable", "Snooze"},
      {"due next year", "next", {{"due_on", "2027-01-05"}}, "circle", "5 Jan 2027", false, false, "Client unavailable", "Snooze"},
      {"no day", "next", {{"due_on", QJsonValue::Null}}, "circle", "", false, false, "Client unavailable", "Snooze"},
      {"snoozed shows its snooze day, never accented", "snoozed",
       {{"snoozed_until", "2026-12-15"}, {"due_on", "2026-12-01"}, {"priority", "high"}},
       "circle", "Tomorrow", false, false, "Client unavailable", "Reopen"},
      {"done overdue is not accented", "done", {{"status", "done"}, {"due_on", "2026-12-01"}, {"priority", "high"}},
       "checkmark.circle.fill", "1 Dec", false, false, "Client unavailable", "Reopen"},
      {"dismissed shows the empty circle", "dismissed", {{"status", "dismissed"}}, "circle", "", false, false,
       "Client unavailable", "Reopen"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The page from the turn before is dropped before the stored tasks change, so it cannot react
    // to the next load.
    page.reset();
    setTasks({taskFixture(taskA, row.fields)});
    TaskPage& p = open(QString::fromUtf8(row.filter));
    QWidget* r = rowOf(p, taskA);
    ASSERT_TRUE(r);
    auto* circle = qobject_cast<PlainButton*>(r->findChild<QAbstractButton*>("status-circle"));
    ASSERT_TRUE(circle);
    EXPECT_EQ(circle->symbol(), row.symbol);
    EXPECT_EQ(circle->accessibleName(), "Complete Task aaaa");
    QLabel* day = r->findChild<QLabel*>("task-day");
    // A row without a day has no label at all. That passes against the empty expected text, since
    // Qt treats a null and an empty string as equal.
    EXPECT_EQ(day ? day->text() : QString(), row.day);
    if (day) {
      EXPECT_EQ(day->palette().color(QPalette::WindowText), row.accent ? Palette::accent() : Palette::muted());
    }
    EXPECT_EQ(r->findChild<QLabel*>("task-priority") != nullptr, row.high);
    auto* entityButton = qobject_cast<PlainButton*>(r->findChild<QAbstractButton*>("task-entity"));
    EXPECT_EQ(entityButton->title(), row.entityText);
    EXPECT_TRUE(buttonIn(r, row.first));
    EXPECT_TRUE(buttonIn(r, "Edit"));
    // The title begins the row beside its circle, however tall the day,
    // priority and buttons make the row.
    window->show();
    p.show();
    // Child positions are only settled when the layout has run. Activating it here gives real
    // coordinates without waiting for a layout event; otherwise the two tops could agree merely
    // because neither widget had been placed.
    r->layout()->activate();
    auto* titleButton = r->findChild<QAbstractButton*>("task-title");
    ASSERT_TRUE(titleButton);
    EXPECT_EQ(titleButton->geometry().top(), circle->geometry().top());
  }
}

// The list is made again after a click or a reload; the button the owner
// was on keeps the focus (by its task), it never jumps to the first row's
// circle or out of the page.
TEST_F(TaskPageTest, FocusStaysOnTheRowTheOwnerWasOnAcrossARebuild) {
  setTasks({taskFixture(taskA, {}), taskFixture(taskB, {})});
  TaskPage& p = open();
  testing::showWindow(window.get());
  struct Row {
    const char* name;
    QString button;  // object name in taskB's row
  };
  const Row rows[] = {{"the title", "task-title"}, {"the circle", "status-circle"}, {"Edit", "task-edit"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QWidget* before = rowOf(p, taskB);
    ASSERT_TRUE(before);
    auto* button = before->findChild<QAbstractButton*>(row.button);
    ASSERT_TRUE(button);
    button->setFocus();
    ASSERT_TRUE(button->hasFocus());
    // The QPointer turns null when the button is deleted. That is the proof that the row was
    // really replaced, and that the focus was carried over to a new button and did not just stay
    // on the old one.
    const QPointer<QAbstractButton> old = button;
    p.refreshNow();
    QCoreApplication::processEvents();
    // Widgets given to deleteLater() are not deleted by a plain processEvents(), so their deletion
    // is asked for by name. Without it the old button would still exist and the last check of the
    // turn would fail.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->objectName(), row.button);
    // The button sits directly in its row, and the row carries the task's id. The object name
    // alone would not do, as taskA's row has buttons of the same names.
    QWidget* rowOfFocus = focused->parentWidget();
    ASSERT_TRUE(rowOfFocus);
    EXPECT_EQ(rowOfFocus->property("taskID").toString(), taskB);
    EXPECT_FALSE(old) << "the list was not made again";
  }
}

TEST_F(TaskPageTest, ADoubleClickSendsOneChangeAndUndoPutsItBack) {
  setTasks({taskFixture(taskA, {{"revision", 4}}), taskFixture(taskB, {})});
  TaskPage& p = open();
  service.clearLog();
  // Both clicks go to one pointer, fetched once. Calling circleOf between them would refresh the
  // page and return the disabled button, and the test would no longer show what a quick second
  // click on the same widget does.
  QAbstractButton* circle = circleOf(p, taskA);
  circle->click();
  circle->click();
  EXPECT_TRUE(p.updating().contains(taskA));
  EXPECT_FALSE(circleOf(p, taskA)->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return idle(); }));
  const QList<QJsonObject> patches = requests("PATCH", "/api/tasks/");
  ASSERT_EQ(patches.size(), 1);
  EXPECT_EQ(bodyOf(patches.first()), (QJsonObject{{"status", "done"}, {"revision", 4}}));
  EXPECT_EQ(stored(taskA)["status"], "done");
  ASSERT_TRUE(p.lastUndo());
  // The change was sent with revision 4 and the service raised it to 5. The undo has to name the
  // revision the change produced, which is what the POST body is checked for further down.
  EXPECT_EQ(p.lastUndo()->revision, 5);
  // A done task no longer belongs under next, so the reload has dropped it.
  EXPECT_EQ(ids(), QStringList{taskB});
  p.refreshNow();
  EXPECT_TRUE(p.undoButton()->isVisibleTo(&p));

  // A refused undo keeps the button; an accepted one hides it.
  service.setFaults({QJsonObject{{"path", "/api/tasks/" + taskA + "/undo"},
                                 {"action", QJsonObject{{"status", 409}, {"body", QJsonObject{{"error", "Not now."}}}}}}});
  runSync(p.undo());
  EXPECT_EQ(testing::noticeOf(state().notices(), NoticeOwner::onPage(Page::Tasks)), "Not now.");
  EXPECT_TRUE(p.lastUndo());
  // The planted refusal was spent on the first attempt, so the same undo now reaches the service's
  // normal answer.
  runSync(p.undo());
  EXPECT_FALSE(p.lastUndo());
  p.refreshNow();
  EXPECT_FALSE(p.undoButton()->isVisibleTo(&p));
  EXPECT_EQ(stored(taskA)["status"], "open");
  EXPECT_EQ(bodyOf(requests("POST", "/api/tasks/").last())["revision"], 5);
  EXPECT_EQ(ids(), (QStringList{taskA, taskB}));
}

TEST_F(TaskPageTest, AReplyWithoutAnEventReloadsWithoutANewUndo) {
  // A null revision is sent as 0, as the body below shows, so the request still carries a number.
  setTasks({taskFixture(taskA, {{"revision", QJsonValue::Null}})});
  TaskPage& p = open();
  service.clearLog();
  // Limited to PATCH, so the reload that follows gets the real list. The reply is a success but
  // names no event, and without an event there is nothing an undo could refer to.
  service.setFaults({QJsonObject{{"method", "PATCH"}, {"path", "/api/tasks/" + taskA},
                                 {"action", QJsonObject{{"status", 200}, {"body", QJsonObject{{"ok", true}}}}}}});
  runSync(p.update(state().tasks().first(), QJsonObject{{"status", "dismissed"}}));
  EXPECT_EQ(bodyOf(requests("PATCH", "/api/tasks/").first()), (QJsonObject{{"status", "dismissed"}, {"revision", 0}}));
  EXPECT_FALSE(p.lastUndo());
  EXPECT_EQ(requests("GET", "/api/tasks").size(), 1);
  EXPECT_TRUE(p.updating().isEmpty());
}

TEST_F(TaskPageTest, ARefusedChangeShowsTheTextAndDoesNotReload) {
  setTasks({taskFixture(taskA, {{"revision", 2}})});
  TaskPage& p = open();
  service.clearLog();
  // A copy with an older revision: the service holds 2 and this one says 1, as if another client
  // had changed the task since it was read. The record in the state is not touched.
  CloudRecord old = state().tasks().first();
  old.fields["revision"] = 1;
  runSync(p.update(old, QJsonObject{{"status", "done"}}));
  EXPECT_EQ(testing::noticeOf(state().notices(), NoticeOwner::onPage(Page::Tasks)), "This task changed. Reload it.");
  // The refusal leaves the list as it was read. Loading again is left to the owner, as the notice
  // says.
  EXPECT_TRUE(requests("GET", "/api/tasks").isEmpty());
  EXPECT_FALSE(p.lastUndo());
}

TEST_F(TaskPageTest, DoneFromTheDetailClosesThePane) {
  setTasks({taskFixture(taskA, {{"reason", "Waiting."}, {"source_url", "https://example.test/a"}})});
  TaskPage& p = open();
  state().setTaskDetail(state().tasks().first());
  p.refreshNow();
  ASSERT_TRUE(p.detail());
  EXPECT_TRUE(rowOf(p, taskA)->property("marked").toBool());
  EXPECT_TRUE(p.detail()->findChild<QAbstractButton*>("task-source"));
  EXPECT_TRUE(p.preparationView());
  buttonIn(p.detail(), "Done")->click();
  ASSERT_TRUE(waitUntil([&] { return idle(); }));
  // The state lets go of the task first; the pane follows when the page is refreshed.
  EXPECT_FALSE(state().taskDetail());
  p.refreshNow();
  EXPECT_FALSE(p.detail());
  EXPECT_TRUE(ids().isEmpty());
}

// A task's texts come from the service and often from the agent: each label
// and button lays out their start. What blocks the task and when it is done
// open whole from "Show all"; the editor's fields hold the whole values.
TEST_F(TaskPageTest, LongTaskTextsShowTheirStartAndTheFieldsOpenWhole) {
  // The phrase is 23 characters long, so this makes 1,150,000 of them, and the reason below has
  // 1,200,000. A label that laid out the whole text would have to shape all of it.
  const QString huge = QStringLiteral("call the supplier back ").repeated(50'000);
  const QString reason = QStringLiteral("Waiting for the signed order. ").repeated(40'000);
  QString outcome;
  for (int i = 0; i < 3000; ++i) outcome += QStringLiteral("line %1 of the checklist\n").arg(i);
  const QString entity = randomUuidString();
  WorkspaceSnapshot workspace = state().workspace().value_or(WorkspaceSnapshot{});
  workspace.entities.append(CloudRecord(QJsonObject{{"id", entity}, {"name", huge}}));
  // The title also stands in as the due day. A day text that cannot be read is shown as it is, so
  // the day label needs the same limit as the others.
  setTasks({taskFixture(taskA, {{"title", huge}, {"client_id", entity}, {"reason", reason}, {"outcome", outcome},
                                {"due_on", huge}})});
  TaskPage& p = open();
  // The long entity name enters the state only after the page was built; the refresh inside rowOf
  // brings it into the row.
  state().setWorkspace(workspace);
  QWidget* row = rowOf(p, taskA);
  ASSERT_TRUE(row);
  state().setTaskDetail(state().tasks().first());
  p.refreshNow();
  ASSERT_TRUE(p.detail());
  QLabel* detailTitle = nullptr;
  for (QLabel* label : p.detail()->findChildren<QLabel*>())
    if (label->text().startsWith(QStringLiteral("call the supplier"))) detailTitle = label;
  ASSERT_TRUE(detailTitle);
  const struct {
    const char* name;
    QString shown;
  } rows[] = {
      {"row title", row->findChild<PlainButton*>("task-title")->title()},
      {"circle's accessible name", row->findChild<QAbstractButton*>("status-circle")->accessibleName()},
      {"entity", row->findChild<PlainButton*>("task-entity")->title()},
      {"day", row->findChild<QLabel*>("task-day")->text()},
      {"detail title", detailTitle->text()},
      {"due", p.detail()->findChild<QLabel*>("task-due")->text()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // One bound serves all six texts. The circle's accessible name is the longest, with the nine
    // characters of "Complete " before the title, and one more character is allowed beyond the
    // cut.
    EXPECT_LE(r.shown.size(), QStringLiteral("Complete ").size() + LongText::labelCharacters + 1);
    EXPECT_TRUE(r.shown.contains(QStringLiteral("call the supplier back call")));
  }
  // Every label of the page, the fields' included, is bounded.
  for (QLabel* label : p.findChildren<QLabel*>()) EXPECT_LE(label->text().size(), LongText::labelCharacters + 1);

  // The editor: the entity's choice gets the start; its fields are not cut
  // to a label's.
  auto* editor = new TaskEditor(state(), state().tasks().first(), [] {});
  // This editor is never presented on a sheet, so the test has to own it.
  const std::unique_ptr<TaskEditor> owned(editor);
  const int chosen = editor->entityChoice()->currentIndex();
  // Index 0 is the "Choose entity" entry; anything above it means the task's own entity was found
  // among the choices.
  ASSERT_GT(chosen, 0);
  EXPECT_LE(editor->entityChoice()->itemText(chosen).size(), LongText::labelCharacters + 1);
  EXPECT_TRUE(editor->entityChoice()->itemText(chosen).startsWith(QStringLiteral("call the supplier")));
  EXPECT_GT(editor->titleField()->value().size(), LongText::labelCharacters + 1);
  // Only a prefix is asked for, so the field may have a limit of its own, as long as it is well
  // above a label's.
  EXPECT_TRUE(huge.startsWith(editor->titleField()->value()));

  // In the order in which the pane creates the fields, because the buttons from findChildren are
  // matched to them by index. Exactly two are expected: the cut title and due day offer no button.
  const struct {
    const char* name;
    QString whole;
  } fields[] = {{"Blocker", reason}, {"Done when", outcome}};
  QList<PlainButton*> showAll = p.detail()->findChildren<PlainButton*>("showAll");
  ASSERT_EQ(showAll.size(), 2);
  for (qsizetype i = 0; i < 2; ++i) {
    SCOPED_TRACE(fields[i].name);
    EXPECT_EQ(showAll[i]->title(), LongText::showAllText(fields[i].whole));
    showAll[i]->click();
    auto* viewer = window->findChild<LongTextWhole*>(QStringLiteral("longTextWhole"));
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->window()->windowTitle(), QString::fromUtf8(fields[i].name));
    // The viewer takes its text in over time, so the comparison has to wait until it has finished.
    ASSERT_TRUE(waitUntil([&] { return !viewer->loading(); }));
    // Compared inside EXPECT_TRUE so that a failure does not print more than a million characters.
    EXPECT_TRUE(viewer->whole() == fields[i].whole);
    // Deleted before the next turn, or findChild could return this viewer again in place of the
    // one the second button opens.
    delete viewer->window();
  }
}

TEST_F(TaskPageTest, TheSourceLinkNeedsHttpOrHttpsAsWritten) {
  // The scheme is judged on the stored text. QUrl turns a scheme into lower case, so a check made
  // on the parsed address would let the HTTPS row through.
  const struct {
    const char* url;
    bool link;
  } rows[] = {{"https://example.test/a", true}, {"http://example.test/a", true}, {"HTTPS://example.test/a", false},
              {"mailto:owner@example.test", false}, {"::not a url", false}, {"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    page.reset();
    setTasks({taskFixture(taskA, {{"source_url", row.url}})});
    TaskPage& p = open();
    state().setTaskDetail(state().tasks().first());
    p.refreshNow();
    auto* link = p.detail()->findChild<QAbstractButton*>("task-source");
    EXPECT_EQ(link != nullptr, row.link);
    if (!link) continue;
    QUrl opened;
    // Takes the place of the real opener, so the click starts no browser. It refers to this turn's
    // variable and is therefore set again in each turn, before the click.
    state().openLink = [&](const QUrl& url) { opened = url; };
    link->click();
    EXPECT_EQ(opened, QUrl(row.url));
  }
}

// The row shows a running change by disabling its buttons. The pane keeps its buttons enabled, and
// a click there on Dismiss is dropped while the change runs.
TEST_F(TaskPageTest, AChangeInFlightDisablesTheRowAndIgnoresThePane) {
  setTasks({taskFixture(taskA, {})});
  TaskPage& p = open();
  state().setTaskDetail(state().tasks().first());
  service.clearLog();
  service.setFaults({QJsonObject{{"method", "PATCH"}, {"path", "/api/tasks/" + taskA}, {"action", QJsonObject{{"hold", true}}}}});
  circleOf(p, taskA)->click();
  // The request has to reach the service before it can be released, and before the count of one
  // further down means anything.
  ASSERT_TRUE(waitUntil([&] { return requests("PATCH", "/api/tasks/").size() == 1; }));
  QWidget* row = rowOf(p, taskA);
  EXPECT_FALSE(circleOf(p, taskA)->isEnabled());
  EXPECT_FALSE(buttonIn(row, "Snooze")->isEnabled());
  EXPECT_FALSE(buttonIn(row, "Edit")->isEnabled());
  for (const char* title : {"Done", "Dismiss", "Edit", "Snooze"}) EXPECT_TRUE(buttonIn(p.detail(), title)->isEnabled()) << title;
  buttonIn(p.detail(), "Dismiss")->click();
  // The snooze sheet opens, its own button disabled while the change runs.
  buttonIn(p.detail(), "Snooze")->click();
  ASSERT_TRUE(p.sheet());
  QPushButton* snooze = buttonIn(p.sheet()->content(), "Snooze");
  EXPECT_FALSE(snooze->isEnabled());
  // A request that is not sent gives no event to wait for, so the test allows a short time in
  // which a wrong second PATCH would reach the log.
  QTest::qWait(50);
  EXPECT_EQ(requests("PATCH", "/api/tasks/").size(), 1);
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return idle(); }));
  // The circle's change is the one that was stored; had the pane's click been queued and sent
  // later, the status would be "dismissed".
  EXPECT_EQ(stored(taskA)["status"], "done");
}

// The sheet offers 15 December, the day after the fixture's today. Switching the field off empties
// its value, and the sheet's button goes with it, since a snooze needs a day to end on.
TEST_F(TaskPageTest, TheSnoozeSheetStartsTomorrowAndClosesAfterARefusal) {
  setTasks({taskFixture(taskA, {}), taskFixture(taskB, {})});
  TaskPage& p = open();
  buttonIn(rowOf(p, taskA), "Snooze")->click();
  ASSERT_TRUE(p.sheet());
  auto* field = p.sheet()->content()->findChild<DayField*>();
  ASSERT_TRUE(field);
  EXPECT_EQ(field->value(), "2026-12-15");
  QPushButton* snooze = buttonIn(p.sheet()->content(), "Snooze");
  EXPECT_TRUE(snooze->isEnabled());
  field->toggle()->click();
  EXPECT_FALSE(snooze->isEnabled());
  field->toggle()->click();
  EXPECT_EQ(field->value(), "2026-12-14");  // switched on again: today
  field->picker()->setDate(QDate(2026, 12, 20));
  snooze->click();
  // The sheet closes only once the change has been answered, so both conditions are needed before
  // the stored task and the reloaded list are read.
  ASSERT_TRUE(waitUntil([&] { return !p.sheet() && idle(); }));
  EXPECT_EQ(stored(taskA)["snoozed_until"], "2026-12-20");
  EXPECT_EQ(ids(), QStringList{taskB});

  // Refused: the sheet still closes, and the text shows.
  buttonIn(rowOf(p, taskB), "Snooze")->click();
  service.setFaults({QJsonObject{{"method", "PATCH"}, {"path", "/api/tasks/" + taskB},
                                 {"action", QJsonObject{{"status", 409}, {"body", QJsonObject{{"error", "Too late."}}}}}}});
  // Sent with the suggested day untouched. The planted 409 answers this change, so what is tested
  // is the closing of the sheet on a refusal and not the choice of a day.
  buttonIn(p.sheet()->content(), "Snooze")->click();
  ASSERT_TRUE(waitUntil([&] { return !p.sheet() && idle(); }));
  EXPECT_EQ(testing::noticeOf(state().notices(), NoticeOwner::onPage(Page::Tasks)), "Too late.");
}

TEST_F(TaskPageTest, ALateReplyAfterSignOutChangesNothing) {
  setTasks({taskFixture(taskA, {})});
  TaskPage& p = open();
  service.clearLog();
  service.setFaults({QJsonObject{{"method", "PATCH"}, {"path", "/api/tasks/" + taskA}, {"action", QJsonObject{{"hold", true}}}}});
  circleOf(p, taskA)->click();
  ASSERT_TRUE(waitUntil([&] { return requests("PATCH", "/api/tasks/").size() == 1; }));
  // Signs out while the PATCH is held, so its reply arrives for a session that has ended.
  runSync(state().signOut(std::nullopt));
  service.control("POST", "/__control/release");
  // The emptied set is the sign that the late reply was handled. Only then do the missing undo,
  // notice and reload prove anything; checked earlier, they would pass because nothing had arrived
  // yet.
  ASSERT_TRUE(waitUntil([&] { return p.updating().isEmpty(); }));
  EXPECT_FALSE(p.lastUndo());
  EXPECT_EQ(testing::noticesText(state().notices()), QString());
  EXPECT_TRUE(requests("GET", "/api/tasks").isEmpty());
  // A page left from that session sends nothing more.
  runSync(p.update(CloudRecord(taskFixture(taskA, {})), QJsonObject{{"status", "done"}}));
  EXPECT_EQ(requests("PATCH", "/api/tasks/").size(), 1);
}

TEST_F(TaskPageTest, AFilterChangeClosesThePaneAndReloads) {
  setTasks({taskFixture(taskA, {}), taskFixture(taskB, {{"status", "done"}})});
  TaskPage& p = open();
  state().setTaskDetail(state().tasks().first());
  service.clearLog();
  p.filterButton("done")->click();
  EXPECT_EQ(state().taskFilter(), "done");
  // The pane closes with the click itself, before the new list has arrived, so a task from the old
  // filter is not left beside the new one.
  EXPECT_FALSE(state().taskDetail());
  ASSERT_TRUE(waitUntil([&] { return !state().tasksLoading() && ids() == QStringList{taskB}; }));
  EXPECT_EQ(requests("GET", "/api/tasks").size(), 1);
  EXPECT_EQ(p.filterButton("done")->accessibleName(), "Done");
}

// One refused read of the list: the list says so in words with Retry, and
// the shown filter's own button reads it again too.
TEST_F(TaskPageTest, AFailedReadSaysSoAndIsRetried) {
  setTasks({taskFixture(taskA, {})});
  service.setFaults({QJsonObject{{"method", "GET"}, {"path", "/api/tasks"},
                                 {"action", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "boom"}}}}}}});
  // The load inside open() uses up the planted failure, so the page is built on a list that has
  // already failed, and the retry below gets a real answer.
  TaskPage& p = open();
  p.refreshNow();
  EXPECT_TRUE(ids().isEmpty());
  auto* text = p.list()->findChild<QLabel*>(QStringLiteral("tasks-failed-text"));
  ASSERT_TRUE(text);
  // In words, once, beside Retry: what the service replied is neither the
  // list's message nor the header banner's.
  EXPECT_EQ(text->text(), "The service did not answer the task list. Retry in a moment.");
  EXPECT_EQ(testing::noticesText(state().notices()), QString());
  // The whole window is searched, not just the list, so the service's own words cannot turn up in
  // some other label either.
  for (QLabel* label : window->findChildren<QLabel*>()) EXPECT_FALSE(label->text().contains("boom"));
  QPushButton* retry = p.list()->findChild<QPushButton*>(QStringLiteral("tasks-retry"));
  ASSERT_TRUE(retry);
  service.clearLog();
  retry->click();
  ASSERT_TRUE(waitUntil([&] { return !state().tasksLoading() && ids() == QStringList{taskA}; }));
  p.refreshNow();
  EXPECT_FALSE(p.list()->findChild<QLabel*>(QStringLiteral("tasks-failed-text")));
  EXPECT_EQ(requests("GET", "/api/tasks").size(), 1);

  // Refused again; the shown filter's button reads the list again.
  service.setFaults({QJsonObject{{"method", "GET"}, {"path", "/api/tasks"},
                                 {"action", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "boom"}}}}}}});
  runSync(state().refreshTasks(state().taskFilter()));
  EXPECT_TRUE(ids().isEmpty());
  service.clearLog();
  // This filter is already the chosen one. The click must load again all the same, not be skipped
  // as no change.
  p.filterButton("next")->click();
  ASSERT_TRUE(waitUntil([&] { return !state().tasksLoading() && ids() == QStringList{taskA}; }));
  EXPECT_EQ(requests("GET", "/api/tasks").size(), 1);
}

TEST_F(TaskPageTest, TheDetailKeepsItsPreparationViewForTheSameTaskOnly) {
  setTasks({taskFixture(taskA, {}), taskFixture(taskB, {})});
  TaskPage& p = open();
  state().setTaskDetail(state().tasks()[0]);
  p.refreshNow();
  // A QPointer, so that a view deleted by the refresh reads as null. The comparison with the
  // page's present view would then fail, even if a new view happened to get the same address.
  QPointer<TaskPreparationView> first = p.preparationView();
  ASSERT_TRUE(first);
  // The same id with a new revision and title, as a reload would bring it. The pane's texts must
  // change while the preparation view, with whatever it has loaded, stays.
  CloudRecord refreshed = state().tasks()[0];
  refreshed.fields["revision"] = 9;
  refreshed.fields["title"] = "Renamed";
  state().setTaskDetail(refreshed);
  p.refreshNow();
  EXPECT_EQ(p.preparationView(), first.data());
  QStringList texts;
  // isVisibleTo asks whether a label would show if the pane did, which works although the window
  // was never shown, and it leaves out labels that are hidden on purpose.
  for (QLabel* l : p.detail()->findChildren<QLabel*>()) if (l->isVisibleTo(p.detail())) texts.append(l->text());
  EXPECT_TRUE(texts.contains("Renamed"));
  auto* title = qobject_cast<PlainButton*>(rowOf(p, state().tasks()[1].id())->findChild<QAbstractButton*>("task-title"));
  title->click();
  p.refreshNow();
  EXPECT_EQ(state().taskDetail()->id(), state().tasks()[1].id());
  EXPECT_NE(p.preparationView(), first.data());
  // The new view has to belong to the second task; being a different object is not enough.
  EXPECT_EQ(p.preparationView()->taskID(), state().tasks()[1].id());
}

// A damaged preparation-requests.json: the pane shows its whole error (the
// file kept aside, to be repaired or moved away), readable where the pane
// puts it, and no "Loading preparation..." that never ends.
TEST_F(TaskPageTest, ADamagedRequestsFileShowsItsWholeErrorAndNothingLoading) {
  const QString path = AgentRuntime::accountDirectory(state().account()) + "/preparation-requests.json";
  // Written before the pane is opened, so that its first read of the requests already meets the
  // damaged text.
  testing::writeFile(path, "{not json");
  setTasks({taskFixture(taskA, {})});
  TaskPage& p = open();
  // The page beside the widest chat sidebar in a 1200-point window.
  window->resize(780, 800);
  p.resize(780, 800);
  testing::showWindow(window.get());
  state().setTaskDetail(state().tasks().first());
  p.refreshNow();
  QLabel* error = nullptr;
  // The read ends some time after the refresh, so the label is looked up again on each try; the
  // pane may not have had it at first.
  ASSERT_TRUE(waitUntil([&] {
    error = p.detail() ? p.detail()->findChild<QLabel*>("preparation-error") : nullptr;
    return error && error->isVisible();
  }));
  // A few rounds of events let the layout settle after the label has appeared, since its height is
  // measured below.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  QString shown = error->text();
  // Zero-width spaces give a long path places to wrap. They are invisible, but a search for the
  // file name would fail on them, so they come out before the text is compared.
  shown.remove(QChar(0x200B));
  EXPECT_TRUE(shown.contains("preparation-requests.json")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("until it is repaired or moved away.")) << shown.toStdString();
  // Tall enough for every line at its width, and laid out from its top.
  EXPECT_GE(error->height(), error->heightForWidth(error->width()));
  EXPECT_TRUE(error->alignment() & Qt::AlignTop);
  // Nothing waits for a read that failed.
  for (QLabel* label : p.detail()->findChildren<QLabel*>()) {
    if (label->isVisibleTo(p.detail())) {
      EXPECT_NE(label->text(), "Loading preparation...");
    }
  }
  // The file stays as it was.
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "{not json");
}

// Only 150 of the 400 rows are made at first, and each arrival at the end of the scroll bar adds
// more. This keeps a long list quick to open.
TEST_F(TaskPageTest, ALongListBuildsItsRowsAsItIsScrolled) {
  QJsonArray many;
  for (int n = 0; n < 400; ++n)
    many.append(taskFixture(QStringLiteral("%1-0000-4000-8000-000000000000").arg(n, 8, 10, QChar(u'0')), {{"created_at", n}}));
  setTasks(many);
  TaskPage& p = open();
  window->show();
  ASSERT_EQ(state().tasks().size(), 400);
  p.refreshNow();
  EXPECT_EQ(p.builtRows(), 150);
  QCoreApplication::processEvents();
  // A scroll area holds its widget inside a viewport, so the area is two parents up. The cast and
  // the check after it catch a change in that nesting.
  auto* scroll = p.list()->parentWidget()->parentWidget();
  auto* area = qobject_cast<QScrollArea*>(scroll);
  ASSERT_TRUE(area);
  // Rows added in one turn move the end further down, so events run first to update the maximum
  // and then the bar is sent there. The limit of ten turns ends the test if no more rows come.
  for (int turn = 0; turn < 10 && p.builtRows() < 400; ++turn) {
    QCoreApplication::processEvents();
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
  }
  EXPECT_EQ(p.builtRows(), 400);
  EXPECT_TRUE(rowOf(p, "00000399-0000-4000-8000-000000000000"));
}

TEST_F(TaskPageTest, ThePageTakesItsSheetsWithIt) {
  setTasks({taskFixture(taskA, {})});
  TaskPage& p = open();
  p.addButton()->click();
  ASSERT_TRUE(p.sheet());
  EXPECT_TRUE(qobject_cast<TaskEditor*>(p.sheet()->content()));
  page.reset();
  // The host belongs to the window and outlives the page. A sheet left on it would stay open with
  // an editor whose page is gone.
  EXPECT_EQ(sheets->topmost(), nullptr);
}

// The editor.

class TaskEditorTest : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    window = std::make_unique<QWidget>();
    window->resize(1000, 900);
    sheets = new SheetHost(window.get());
  }
  void TearDown() override {
    // Takes the host and an editor that is still open with it, while the state they refer to is
    // alive.
    window.reset();
    TaskFixture::TearDown();
  }
  // No record means a new task. The sheet takes the editor over, so the returned pointer is good
  // only while the sheet is open; after a save that closes it, tests look at the host and the
  // request log instead.
  TaskEditor* present(std::optional<CloudRecord> record) {
    auto* editor = new TaskEditor(state(), std::move(record), [this] { ++saves; });
    overlay = sheets->present(editor);
    return editor;
  }
  void type(TaskEditor* editor, const QString& title) {
    QTest::keyClicks(editor->titleField()->lineEdit(), title);
  }
  // Setting the index in code does not make a QComboBox emit activated(), which is kept for
  // choices made by the user. The signal is sent by hand so that the editor sees the choice as
  // one.
  void chooseEntity(TaskEditor* editor, int index) {
    editor->entityChoice()->setCurrentIndex(index);
    emit editor->entityChoice()->activated(index);
  }

  std::unique_ptr<QWidget> window;
  SheetHost* sheets = nullptr;
  QPointer<SheetOverlay> overlay;
  int saves = 0;
};

TEST_F(TaskEditorTest, SaveNeedsAnActionAndAnEntityAndEntitiesAreSortedByName) {
  TaskEditor* editor = present(std::nullopt);
  EXPECT_EQ(editor->entityChoice()->itemText(0), "Choose entity");
  QStringList names;
  // Starts at 1 to leave out the "Choose entity" entry, which stands first whatever the names are.
  for (int i = 1; i < editor->entityChoice()->count(); ++i) names.append(editor->entityChoice()->itemText(i));
  QStringList sorted = names;
  // Compares plain QString order, without regard to language: capital letters come before small
  // ones. A sort by locale in the editor could fail here.
  std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return a < b; });
  EXPECT_EQ(names, sorted);
  EXPECT_EQ(names.size(), state().workspace()->entities.size());
  EXPECT_FALSE(editor->saveButton()->isEnabled());
  type(editor, "   ");
  // Still off for want of an entity; the next step shows that the spaces themselves were not the
  // obstacle.
  EXPECT_FALSE(editor->saveButton()->isEnabled());
  chooseEntity(editor, 1);
  EXPECT_TRUE(editor->saveButton()->isEnabled());  // spaces are an action as typed
}

TEST_F(TaskEditorTest, ANewTaskKeepsItsIdAcrossALostReply) {
  TaskEditor* editor = present(std::nullopt);
  type(editor, "Call back");
  chooseEntity(editor, 2);
  const QString entity = editor->entityChoice()->itemData(2).toString();
  service.clearLog();
  // The task is stored, the replies are lost (the network layer's own resend
  // included).
  service.setFaults({QJsonObject{{"method", "POST"}, {"path", "/api/tasks"}, {"times", 0}, {"action", QJsonObject{{"drop", true}}}}});
  runSync(editor->save());
  service.setFaults({});
  EXPECT_FALSE(editor->error().isEmpty());
  // From the editor's side the save failed, so it stays open with an error although the service
  // already has the task.
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(sheets->topmost(), overlay.data());
  runSync(editor->save());
  EXPECT_EQ(saves, 1);
  const QList<QJsonObject> posts = requests("POST", "/api/tasks");
  ASSERT_GE(posts.size(), 2);
  // The id is part of the body, so equal bodies mean the second save sent the same new task again.
  // The service can then treat it as a repeat; a fresh id would have made a second task.
  for (const QJsonObject& post : posts) EXPECT_EQ(bodyOf(post), bodyOf(posts[0]));
  const QJsonObject body = bodyOf(posts[0]);
  EXPECT_EQ(body["due_on"], "");
  EXPECT_EQ(body["priority"], "normal");
  EXPECT_EQ(body["status"], "open");
  EXPECT_EQ(body["title"], "Call back");
  EXPECT_EQ(body["client_id"], entity);
  int stored = 0;
  // Each comparison adds 0 or 1, so the sum is the number of stored tasks with this id.
  for (const QJsonValue& t : storedTasks()) stored += t.toObject()["id"] == body["id"];
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(sheets->topmost(), nullptr);  // closed after the accepted save
}

TEST_F(TaskEditorTest, AnEditKeepsValuesThatAreNotAmongTheChoices) {
  const QString unknown = QStringLiteral("eeeeeeee-0000-4000-8000-00000000000e");
  setTasks({taskFixture(taskA, {{"client_id", unknown}, {"priority", QJsonValue::Null}, {"revision", QJsonValue::Null}})});
  runSync(state().refreshTasks("next"));
  TaskEditor* editor = present(state().tasks().first());
  // An index of -1 means nothing is chosen. Falling back to the first entry would make a save
  // replace the entity with a value the owner never picked.
  EXPECT_EQ(editor->entityChoice()->currentIndex(), -1);
  EXPECT_EQ(editor->priorityChoice()->currentIndex(), -1);
  EXPECT_TRUE(editor->saveButton()->isEnabled());
  service.clearLog();
  runSync(editor->save());
  const QJsonObject body = bodyOf(requests("PATCH", "/api/tasks/").first());
  // The unknown entity goes back as it was read. A null priority is sent as empty text and a null
  // revision as 0, and the service refuses the latter with the message checked at the end.
  EXPECT_EQ(body["client_id"], unknown);
  EXPECT_EQ(body["priority"], "");
  EXPECT_EQ(body["revision"], 0);
  EXPECT_FALSE(body.contains("id"));
  EXPECT_EQ(editor->error(), "This task changed. Reload it.");
}

// A title longer than a one-line field holds by default comes back from an
// edit of it, and of another field, exactly as it was read.
TEST_F(TaskEditorTest, AFortyThousandCharacterTitleSurvivesAnEditUnchanged) {
  QString title;
  for (int i = 0; title.size() < 40'000; ++i) title += QStringLiteral("step %1 of the supplier plan; ").arg(i);
  // A QLineEdit holds 32,767 characters unless told otherwise, so 40,000 would lose its last 7,233
  // in a field left at that default.
  title.truncate(40'000);
  setTasks({taskFixture(taskA, {{"title", title}})});
  runSync(state().refreshTasks("next"));
  TaskEditor* editor = present(state().tasks().first());
  window->show();
  QLineEdit* line = editor->titleField()->lineEdit();
  EXPECT_TRUE(line->text() == title);
  line->setFocus();
  // Moves the cursor to the end without selecting, so the full stop is added after the title and
  // the backspace removes just that. The field has then been edited, yet its text should be the
  // one that was read.
  line->end(false);
  QTest::keyClick(line, Qt::Key_Period);
  QTest::keyClick(line, Qt::Key_Backspace);
  NamedField* reason = nullptr;
  for (NamedField* field : editor->findChildren<NamedField*>())
    if (field->title() == QStringLiteral("Reason")) reason = field;
  ASSERT_TRUE(reason);
  // A second field is changed for real, so the PATCH carries a wanted change together with the
  // title that must not move.
  QTest::keyClicks(reason->editor(), QStringLiteral("Asked twice."));
  service.clearLog();
  runSync(editor->save());
  const QList<QJsonObject> patches = requests("PATCH", "/api/tasks/");
  ASSERT_EQ(patches.size(), 1);
  const QJsonObject body = bodyOf(patches.first());
  EXPECT_EQ(body["title"].toString().size(), 40'000);
  EXPECT_TRUE(body["title"].toString() == title);
  EXPECT_TRUE(body["reason"].toString().endsWith(QStringLiteral("Asked twice.")));
}

TEST_F(TaskEditorTest, SignOutDuringASaveAndEscapeWhileBusy) {
  window->show();
  TaskEditor* editor = present(std::nullopt);
  type(editor, "Plan");
  chooseEntity(editor, 1);
  service.clearLog();
  service.setFaults({QJsonObject{{"method", "POST"}, {"path", "/api/tasks"}, {"action", QJsonObject{{"hold", true}}}}});
  editor->saveButton()->click();
  ASSERT_TRUE(waitUntil([&] { return requests("POST", "/api/tasks").size() == 1; }));
  EXPECT_TRUE(editor->busy());
  QTest::keyClick(overlay, Qt::Key_Escape);
  // A point near the corner lies on the overlay outside the sheet's content. A click there, like
  // Escape, must not close the editor while its save is running.
  QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(2, 2));
  QCoreApplication::processEvents();
  ASSERT_EQ(sheets->topmost(), overlay.data());
  runSync(state().signOut(std::nullopt));
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return !editor->busy(); }));
  // The reply belongs to the session that was signed out, so it counts as no save and does not
  // close the sheet. The editor only stops being busy, after which Escape works again.
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(sheets->topmost(), overlay.data());
  // Not busy: Escape closes it.
  QTest::keyClick(overlay, Qt::Key_Escape);
  QCoreApplication::processEvents();
  EXPECT_EQ(sheets->topmost(), nullptr);
}

}  // namespace
}  // namespace sylvarin
