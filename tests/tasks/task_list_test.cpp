// Loading the task list into AppState against the stand-in over real TLS:
// overlapping loads, sign-out while a load waits, failures, the detail pane
// kept in step, and a load on every navigation to Tasks.
#include "task_test_support.h"
#include "support/notice_text.h"

namespace sylvarin {
namespace {

using testing::TaskFixture;
using testing::taskA;
using testing::taskB;
using testing::taskC;
using testing::taskFixture;
using testing::waitUntil;

class TaskList : public TaskFixture {};

TEST_F(TaskList, TheNewestOfTwoOverlappingLoadsWinsInEitherReplyOrder) {
  setTasks({taskFixture(taskA, {}), taskFixture(taskB, {{"status", "done"}})});
  for (const bool firstHeld : {true, false}) {
    SCOPED_TRACE(firstHeld ? "the first reply comes last" : "the second reply comes last");
    // Hold one of the two task requests; the other answers at once.
    QJsonArray faults;
    if (!firstHeld) faults.append(QJsonObject{{"path", "/api/tasks"}, {"action", QJsonObject{}}});
    faults.append(QJsonObject{{"path", "/api/tasks"}, {"action", QJsonObject{{"hold", true}}}});
    service.setFaults(faults);
    const qsizetype sent = requests("GET", "/api/tasks").size();
    bool firstEnded = false, secondEnded = false;
    spawn([](AppState* s, bool* ended) -> QCoro::Task<> {
      co_await s->refreshTasks(QStringLiteral("next"));
      *ended = true;
    }(&state(), &firstEnded));
    spawn([](AppState* s, bool* ended) -> QCoro::Task<> {
      co_await s->refreshTasks(QStringLiteral("done"));
      *ended = true;
    }(&state(), &secondEnded));
    EXPECT_TRUE(state().tasksLoading());
    EXPECT_TRUE(state().tasks().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return firstHeld ? secondEnded : firstEnded; }));
    // The first load's reply never writes; the second's does once it comes.
    EXPECT_EQ(state().tasksLoading(), firstHeld ? false : true);
    EXPECT_EQ(ids(), firstHeld ? QStringList{taskB} : QStringList{});
    // The held request has reached the service (the other one's reply says
    // nothing of it, on a busy machine): a release before it would find
    // nothing to release.
    ASSERT_TRUE(waitUntil([&] { return requests("GET", "/api/tasks").size() == sent + 2; }));
    service.control("POST", "/__control/release");
    ASSERT_TRUE(waitUntil([&] { return firstEnded && secondEnded; }));
    EXPECT_FALSE(state().tasksLoading());
    EXPECT_EQ(ids(), QStringList{taskB});
    EXPECT_EQ(testing::noticesText(state().notices()), QString());
  }
}

TEST_F(TaskList, SignOutWhileALoadWaitsDropsItsReply) {
  setTasks({taskFixture(taskA, {})});
  state().setTaskFilter("done");
  service.setFaults({QJsonObject{{"path", "/api/tasks"}, {"action", QJsonObject{{"hold", true}}}}});
  bool ended = false;
  spawn([](AppState* s, bool* ended) -> QCoro::Task<> {
    co_await s->refreshTasks(QStringLiteral("next"));
    *ended = true;
  }(&state(), &ended));
  ASSERT_TRUE(waitUntil([&] { return !requests("GET", "/api/tasks").isEmpty(); }));
  runSync(state().signOut(std::nullopt));
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return ended; }));
  EXPECT_TRUE(state().tasks().isEmpty());
  EXPECT_FALSE(state().tasksLoading());
  EXPECT_EQ(state().taskFilter(), "next");
  EXPECT_EQ(testing::noticesText(state().notices()), QString());
}

TEST_F(TaskList, AFailureShowsItsTextAndLeavesTheListEmpty) {
  setTasks({taskFixture(taskA, {})});
  runSync(state().refreshTasks("next"));
  ASSERT_EQ(ids(), QStringList{taskA});
  state().setTaskDetail(state().tasks().first());
  // The list's own words after the client's failures.
  const auto unread = [](const QString& reason) {
    return "The tasks could not be loaded (" + reason + "). Retry, or check the connection first.";
  };
  const QString notAnswered = AppState::tasksNotAnsweredText;
  const struct {
    const char* name;
    QJsonObject action;
    QString listed;  // what the empty list says
  } rows[] = {
      // What the service wrote beside an error status is never the message.
      {"service text", {{"status", 503}, {"body", QJsonObject{{"error", "Tasks are resting."}}}}, notAnswered},
      {"no text", {{"status", 500}, {"body", QJsonObject{}}}, notAnswered},
      {"not an object", {{"status", 200}, {"body", QJsonArray{}}}, unread("Invalid cloud response")},
      {"tasks not a list", {{"status", 200}, {"body", QJsonObject{{"tasks", QJsonObject{{"0", 1}}}}}},
       unread("Could not read tasks")},
      {"next on an empty page", {{"status", 200}, {"body", QJsonObject{{"tasks", QJsonArray{}}, {"next", "x"}}}},
       unread("Task pagination changed. Reload tasks")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    state().setNotices({});
    service.setFaults({QJsonObject{{"path", "/api/tasks"}, {"action", row.action}}});
    runSync(state().refreshTasks("next"));
    EXPECT_EQ(state().tasksFailure(), row.listed);
    // Said once, in the list beside Retry: the header banner stays clear.
    EXPECT_EQ(testing::noticesText(state().notices()), QString());
    EXPECT_TRUE(state().tasks().isEmpty());
    EXPECT_FALSE(state().tasksLoading());
    EXPECT_TRUE(state().taskDetail());  // kept on a failure
  }
}

// Other clients write tasks: a row that is no object or has no id costs
// only itself, never the list.
TEST_F(TaskList, AHostileRowCostsOnlyItself) {
  const QJsonArray listed{1, "task", QJsonObject{{"title", "no id"}}, QJsonObject{{"id", 4}, {"title", "numeric id"}},
                          taskFixture(taskA, {})};
  service.setFaults({QJsonObject{{"path", "/api/tasks"}, {"action", QJsonObject{{"status", 200}, {"body", QJsonObject{{"tasks", listed}}}}}}});
  runSync(state().refreshTasks("next"));
  EXPECT_EQ(testing::noticesText(state().notices()), QString());
  EXPECT_EQ(ids(), QStringList{taskA});
}

TEST_F(TaskList, TheDetailFollowsTheReloadedRecordOrCloses) {
  setTasks({taskFixture(taskA, {}), taskFixture(taskB, {})});
  runSync(state().refreshTasks("next"));
  state().setTaskDetail(state().tasks().first());
  const QString shown = state().taskDetail()->id();
  // The service's copy moved on: the pane shows the new revision.
  QJsonArray changed;
  for (const QJsonValue& t : storedTasks()) {
    QJsonObject task = t.toObject();
    if (task["id"] == shown) task["revision"] = 7;
    changed.append(task);
  }
  setTasks(changed);
  runSync(state().refreshTasks("next"));
  ASSERT_TRUE(state().taskDetail());
  EXPECT_EQ(state().taskDetail()->fields.value("revision").toInt(), 7);
  // No longer in the filter: the pane closes.
  runSync(state().refreshTasks("done"));
  EXPECT_FALSE(state().taskDetail());
}

TEST_F(TaskList, SnoozedAndNextFollowTheServiceDayAndTheOrder) {
  setTasks({
      taskFixture(taskA, {{"snoozed_until", "2026-12-20"}, {"due_on", "2026-12-01"}}),
      taskFixture(taskB, {{"snoozed_until", "2026-12-14"}, {"due_on", "2026-12-02"}, {"priority", "low"}}),
      taskFixture(taskC, {{"due_on", "2026-12-02"}, {"priority", "high"}}),
      taskFixture("dddddddd-0000-4000-8000-000000000004", {{"due_on", QJsonValue::Null}}),
  });
  runSync(state().refreshTasks("next"));
  // A snooze day that is today has ended; undated last, high before low.
  EXPECT_EQ(ids(), (QStringList{taskC, taskB, "dddddddd-0000-4000-8000-000000000004"}));
  runSync(state().refreshTasks("snoozed"));
  EXPECT_EQ(ids(), QStringList{taskA});
}

TEST_F(TaskList, TheStandInAnswersRepeatsAsTheFirstTime) {
  setTasks({taskFixture(taskA, {{"revision", 1}})});
  auto client = state().sessionCloud();
  const QString id = QStringLiteral("ffffffff-0000-4000-8000-00000000000f");
  const QJsonObject create{{"id", id}, {"client_id", firstEntity()}, {"title", "T"}, {"reason", ""}, {"outcome", ""},
                           {"due_on", ""}, {"priority", "normal"}, {"status", "open"}};
  runSync(client->json("/api/tasks", "POST", create));
  EXPECT_EQ(runSync(client->json("/api/tasks", "POST", create))["task"].toObject()["id"], id);
  QJsonObject other = create;
  other["title"] = "Another";
  EXPECT_THROW(runSync(client->json("/api/tasks", "POST", other)), SylvarinError);
  // A change, its undo, and the same undo again: the second changes nothing.
  const QJsonObject changed =
      runSync(client->json("/api/tasks/" + taskA, "PATCH", QJsonObject{{"snoozed_until", "2026-12-20"}, {"revision", 1}}));
  const QString event = changed["event_id"].toString();
  const QJsonObject undo{{"event_id", event}, {"revision", 2}};
  runSync(client->json("/api/tasks/" + taskA + "/undo", "POST", undo));
  EXPECT_FALSE(stored(taskA).contains("snoozed_until"));
  EXPECT_EQ(stored(taskA)["revision"], 3);
  runSync(client->json("/api/tasks/" + taskA + "/undo", "POST", undo));
  EXPECT_EQ(stored(taskA)["revision"], 3);
  // Setting a status ends a snooze.
  runSync(client->json("/api/tasks/" + taskA, "PATCH", QJsonObject{{"snoozed_until", "2026-12-20"}, {"revision", 3}}));
  runSync(client->json("/api/tasks/" + taskA, "PATCH", QJsonObject{{"status", "open"}, {"revision", 4}}));
  EXPECT_FALSE(stored(taskA).contains("snoozed_until"));
}

TEST_F(TaskList, EveryNavigationToTasksLoadsOnce) {
  setTasks({taskFixture(taskA, {})});
  service.clearLog();
  state().navigate(Page::Tasks);
  state().navigate(Page::Tasks);
  ASSERT_TRUE(waitUntil([&] { return requests("GET", "/api/tasks").size() == 2 && !state().tasksLoading(); }));
  EXPECT_EQ(ids(), QStringList{taskA});
  EXPECT_TRUE(requests("GET", "/api/tasks").first().value("path").toString().contains("status=next"));
}

}  // namespace
}  // namespace sylvarin
