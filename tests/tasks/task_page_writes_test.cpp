// A task's "done" from the Tasks page when the service's answer did not reach
// the page: the change made while its reply was lost is taken from the 409 or
// found by reading the task back, and someone else's change is never written
// over: the page shows the task as it stands and the owner's next change goes
// under its revision.
#include "task_test_support.h"
#include "support/clock_moving_wait.h"

#include "tasks/views/task_page.h"
#include "support/notice_text.h"

#include <QWidget>

namespace sylvarin {
namespace task_page_writes_test {

using namespace std::chrono_literals;
using testing::taskA;
using testing::taskB;
using testing::taskFixture;
using testing::waitUntil;

enum class Meets { committed409, lostReplyReadBack, otherChange };

class TaskPageWrites : public testing::TaskFixture {
 protected:
  void TearDown() override {
    page.reset();
    window.reset();
    TaskFixture::TearDown();
  }

  TaskPage& open() {
    state().setTaskFilter("next");
    runSync(state().refreshTasks("next"));
    page.reset();
    window = std::make_unique<QWidget>();
    page = std::make_unique<TaskPage>(state(), window.get());
    return *page;
  }

  std::optional<CloudRecord> listed(const QString& id) {
    for (const CloudRecord& task : state().tasks())
      if (task.id() == id) return task;
    return std::nullopt;
  }

  // Changes the task at the service as another client would.
  void changeAtService(const QString& id, const QString& status) {
    runSync(cloud->json("/api/tasks/" + id, "PATCH", QJsonObject{{"status", status}, {"revision", 1}}));
  }

  // Sends "done" for the task as the page holds it, moving the manual clock
  // through the retry's waits.
  void done(const CloudRecord& task) {
    bool finished = false;
    spawn([](TaskPage* p, CloudRecord t, QJsonObject change, bool* flag) -> QCoro::Task<> {
      co_await p->update(t, change);
      *flag = true;
    }(page.get(), task, QJsonObject{{"status", "done"}}, &finished));
    ASSERT_TRUE(testing::waitMovingClock(s->clock, [&] { return finished && !state().tasksLoading(); }));
  }

  std::unique_ptr<QWidget> window;
  std::unique_ptr<TaskPage> page;
};

TEST_F(TaskPageWrites, ADoneMadeWhileItsReplyWasLostIsShownAsMadeAndNeverSentOverAnotherChange) {
  struct Row {
    const char* name;
    Meets meets;
  } rows[] = {
      {"a committed write taken from the 409", Meets::committed409},
      {"a lost reply then the read-back", Meets::lostReplyReadBack},
      {"someone else's change", Meets::otherChange},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setTasks({taskFixture(taskA, {}), taskFixture(taskB, {})});
    state().setNotices({});
    open();
    const std::optional<CloudRecord> held = listed(taskA);
    ASSERT_TRUE(held);
    if (row.meets == Meets::committed409) changeAtService(taskA, "done");
    if (row.meets == Meets::otherChange) changeAtService(taskA, "dismissed");
    service.clearLog();
    if (row.meets == Meets::lostReplyReadBack)
      service.setFaults({QJsonObject{
          {"method", "PATCH"}, {"path", "/api/tasks/" + taskA}, {"times", 0}, {"action", QJsonObject{{"drop", true}}}}});

    done(*held);
    service.setFaults({});

    const QList<QJsonObject> patches = requests("PATCH", "/api/tasks/");
    ASSERT_GE(patches.size(), 1);
    for (const QJsonObject& patch : patches) EXPECT_EQ(bodyOf(patch), (QJsonObject{{"status", "done"}, {"revision", 1}}));
    EXPECT_TRUE(page->updating().isEmpty());
    // No event came back to undo by.
    EXPECT_FALSE(page->lastUndo());
    if (row.meets == Meets::otherChange) {
      EXPECT_EQ(testing::noticeOf(state().notices(), NoticeOwner::onPage(Page::Tasks)), "This task changed. Reload it.");
      EXPECT_EQ(stored(taskA)["status"], "dismissed");
      const std::optional<CloudRecord> now = listed(taskA);
      ASSERT_TRUE(now);
      EXPECT_EQ((*now)["status"], "dismissed");
      EXPECT_EQ(now->fields.value("revision"), 2);
      // The owner's next "done" goes under the task's revision.
      state().setNotices({});
      service.clearLog();
      done(*now);
      EXPECT_EQ(testing::noticesText(state().notices()), QString());
      ASSERT_EQ(requests("PATCH", "/api/tasks/").size(), 1);
      EXPECT_EQ(bodyOf(requests("PATCH", "/api/tasks/").first()).value("revision"), 2);
    } else {
      EXPECT_EQ(testing::noticesText(state().notices()), QString());
      // The list was read again: the task has left "Next".
      EXPECT_FALSE(requests("GET", "/api/tasks").isEmpty());
    }
    EXPECT_EQ(stored(taskA)["status"], "done");
    EXPECT_FALSE(listed(taskA));
    EXPECT_TRUE(listed(taskB));
  }
}

// "This task changed. Reload it." is the Tasks page's: no other page's
// banner shows it, and it goes when the page is left or the tasks are read
// again; what the whole program tells stays through both.
TEST_F(TaskPageWrites, AChangedTaskIsToldOnTasksAloneUntilThePageIsLeftOrReadAgain) {
  struct Row {
    const char* name;
    std::function<void(AppState&)> then;
  } rows[] = {
      {"left for Settings", [](AppState& a) { a.navigate(Page::Settings); }},
      {"left for Calendar", [](AppState& a) { a.navigate(Page::Calendar); }},
      {"the tasks read again", [](AppState& a) { runSync(a.refreshTasks(a.taskFilter())); }},
  };
  const QString changed = QStringLiteral("This task changed. Reload it.");
  const QString program = QStringLiteral("This API key will not be remembered: the keyring is locked or unavailable.");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setTasks({taskFixture(taskA, {}), taskFixture(taskB, {})});
    state().setNotices({});
    state().setPage(Page::Tasks);
    state().raiseNotice(NoticeOwner::program(), program);
    open();
    const std::optional<CloudRecord> held = listed(taskA);
    ASSERT_TRUE(held);
    changeAtService(taskA, "dismissed");
    done(*held);
    ASSERT_EQ(testing::noticeOf(state().notices(), NoticeOwner::onPage(Page::Tasks)), changed);
    EXPECT_EQ(Notices::joined(state().notices().banner(Page::Tasks)), program + u'\n' + changed);
    for (const Page other : {Page::Settings, Page::Calendar, Page::Graph, Page::Chat})
      EXPECT_EQ(Notices::joined(state().notices().banner(other)), program) << AppState::pageTitle(other).toStdString();

    row.then(state());
    EXPECT_EQ(testing::noticeOf(state().notices(), NoticeOwner::onPage(Page::Tasks)), QString());
    EXPECT_EQ(testing::noticesText(state().notices()), program);
  }
}

}  // namespace task_page_writes_test
}  // namespace sylvarin
