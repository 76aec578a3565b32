/*
 * Gives task tests a fixture that signs a state in to a running service and then lets them look
 * from both sides. A test seeds tasks at the service, acts through the state, and compares what
 * the state lists with what the service stored and which requests it logged. The clock and the
 * service's day are set before sign-in, and the state is torn down before the cloud it uses.
 */
#pragma once

// A signed-in AppState over the stand-in service with a fixed set of tasks,
// the service's day and the state's wall clock both on 14 December 2026 in
// the business zone.
#include "app_state_test_support.h"
#include "cloud_test_support.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "stand_in_service.h"
#include "support/notice_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <gtest/gtest.h>

// Readable texts in failure messages; found by argument lookup.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace sylvarin::testing {

// Noon in Sofia on 14 December is 10:00 UTC, so the date is the same in both zones. The sum is
// right only while the clock's epoch is the Unix one.
inline Clock::WallTimePoint sofiaNoon(int year, int month, int day) {
  const QDateTime moment(QDate(year, month, day), QTime(12, 0), QTimeZone(QByteArrayLiteral("Europe/Sofia")));
  return Clock::WallTimePoint{} + std::chrono::milliseconds(moment.toMSecsSinceEpoch());
}

inline QJsonObject taskFixture(const QString& id, QJsonObject fields) {
  QJsonObject task{{"id", id},           {"title", "Task " + id.left(4)}, {"client_id", ""}, {"status", "open"},
                   {"priority", "normal"}, {"created_at", 1}, {"revision", 1}};
  // A null field removes the default instead of storing null: {"priority", null} yields a task
  // without that key.
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it.value().isNull()) task.remove(it.key()); else task.insert(it.key(), it.value());
  }
  return task;
}

class TaskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    cloud = service.makeCloud(keyring.store());
    s = std::make_unique<StateUnderTest>(cloud.get());
    s->clock.setWall(sofiaNoon(2026, 12, 14));
    service.control("PUT", "/__control/tasks/day", QJsonObject{{"day", "2026-12-14"}});
    runSync(s->state->signIn(StandInService::demoEmail, StandInService::demoPassword));
    ASSERT_TRUE(state().authenticated()) << testing::noticesText(state().notices()).toStdString();
  }
  void TearDown() override {
    // The state was built on the raw pointer from cloud.get(), so it must go while cloud is alive,
    // and before the drain so that nothing it does while ending comes later.
    s.reset();
    drainCredentialWorker();
  }

  AppState& state() { return *s->state; }
  void setTasks(const QJsonArray& tasks) {
    service.control("PATCH", "/__control/workspace", QJsonObject{{"tasks", tasks}});
  }
  QJsonArray storedTasks() { return service.control("GET", "/__control/tasks").value("tasks").toArray(); }
  // An unknown id gives an empty object, so check for that before reading fields.
  QJsonObject stored(const QString& id) {
    for (const QJsonValue& t : storedTasks())
      if (t.toObject().value("id").toString() == id) return t.toObject();
    return {};
  }
  // The logged requests "METHOD path" whose path starts with `prefix`.
  QList<QJsonObject> requests(const QString& method, const QString& prefix) {
    QList<QJsonObject> out;
    for (const QJsonValue& entry : service.log()) {
      const QJsonObject e = entry.toObject();
      if (e.value("method").toString() == method && e.value("path").toString().startsWith(prefix)) out.append(e);
    }
    return out;
  }
  static QJsonObject bodyOf(const QJsonObject& entry) {
    // The log keeps the body as text; one that is not a JSON object comes back empty.
    return QJsonDocument::fromJson(entry.value("body").toString().toUtf8()).object();
  }
  QStringList ids() const {
    QStringList out;
    for (const CloudRecord& t : s->state->tasks()) out.append(t.id());
    return out;
  }
  // Needs a loaded workspace with at least one entity.
  QString firstEntity() const { return s->state->workspace()->entities.first().id(); }

  StandInService service;
  MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> cloud;
  std::unique_ptr<StateUnderTest> s;
};

inline const QString taskA = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");
inline const QString taskB = QStringLiteral("bbbbbbbb-0000-4000-8000-000000000002");
inline const QString taskC = QStringLiteral("cccccccc-0000-4000-8000-000000000003");

}  // namespace sylvarin::testing
