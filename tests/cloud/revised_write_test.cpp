// The owner's write under a revision against the stand-in service, each
// fault the service can serve: what is sent, what is read back, and how the
// write ends.
#include "cloud/cloud_records.h"
#include "support/clock_moving_wait.h"
#include "cloud/error_description.h"
#include "cloud/revised_write.h"
#include "cloud/sylvarin_error.h"
#include "cloud_test_support.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "stand_in_service.h"
#include "support/wait_until.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace sylvarin {
namespace revised_write_test {

using namespace std::chrono_literals;
using testing::MemoryCredentialStore;
using testing::StandInService;

const QString varrow = QStringLiteral("aaaaaaaa-0000-4000-8000-00000000000a");
const QString other = QStringLiteral("aaaaaaaa-0000-4000-8000-00000000000b");
const QString entity = QStringLiteral("eeeeeeee-0000-4000-8000-00000000000e");

// The entity as the program last read it, at revision 1. reset() puts the same object at the
// service, so a write based on it is current until changeAtService() moves the service on.
QJsonObject held() {
  return {{"id", entity}, {"name", "Birch"}, {"varrow", varrow}, {"revision", 1}, {"stage", "prospects"}};
}

// How the write ends.
enum class Ends { saved, conflict, refused };

// Runs the real client against a running service, with the waits between attempts on a manual
// clock. A test sets the service's state and faults, starts the write with detach() or with
// startDetach() and finish(), then compares the outcome with the requests the service logged.
class RevisedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    cloud = service.makeCloud(keyring.store());
    const QJsonObject login{{"email", StandInService::demoEmail}, {"password", StandInService::demoPassword}};
    runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"), login));
  }
  void TearDown() override { testing::drainCredentialWorker(); }

  // One service process serves all rows of a table, so each row begins by putting back both varrow
  // entries and the entity, and by dropping the faults left from the row before.
  void reset() {
    auto v = [](const QString& id, const char* name) {
      return QJsonObject{{"id", id}, {"name", name}, {"parent_id", QJsonValue()}, {"revision", 1}};
    };
    service.control("PATCH", "/__control/workspace",
                    {{"vezivud", QJsonArray{v(varrow, "A"), v(other, "B")}}, {"clients", QJsonArray{held()}}});
    service.setFaults({});
  }
  // The entity's varrow changed at the service past the held revision.
  void changeAtService(const QString& to) {
    // The body carries revision 1, so the change is accepted only while the service still holds
    // that revision, as it does right after reset().
    QJsonObject body = held();
    body.insert("varrow", to);
    runSync(cloud->json("/api/clients/" + entity, "PATCH", body));
  }
  QStringList requests() {
    QStringList out;
    for (const QJsonValue& entry : service.log()) {
      const QJsonObject e = entry.toObject();
      // Only methods are kept, in logged order, and paths outside the clients are dropped.
      if (e.value("path").toString().startsWith("/api/clients")) out.append(e.value("method").toString());
    }
    return out;
  }

  // Once done is true, exactly one of saved and failure is set. It is shared with the coroutine,
  // which may still be running when finish() gives up waiting.
  struct Outcome {
    bool done = false;
    std::optional<CloudRecord> saved;
    std::exception_ptr failure;
  };

  // Detaches the held entity, the retry's waits on a manual clock.
  void startDetach(std::shared_ptr<Outcome> outcome) {
    // The lambda captures nothing and takes all it needs as parameters: those are copied into the
    // coroutine's frame, whereas captures would vanish with the temporary lambda at the first
    // suspension.
    spawn([](std::shared_ptr<Cloud> c, ManualClock* clock, std::shared_ptr<Outcome> out) -> QCoro::Task<> {
      try {
        CloudRecords records(c);
        QCoro::Task<CloudRecord> changing =
            records.changeEntity(CloudRecord(held()), QJsonObject{{"varrow", ""}}, clock);
        out->saved = co_await std::move(changing);
      } catch (...) {
        out->failure = std::current_exception();
      }
      out->done = true;
    }(cloud, &clock, std::move(outcome)));
  }
  void finish(const std::shared_ptr<Outcome>& outcome) {
    // Nothing else moves the manual clock, so a write that waits before asking again would stay
    // asleep without this.
    EXPECT_TRUE(testing::waitMovingClock(clock, [&] { return outcome->done; }));
  }
  Outcome detach() {
    auto outcome = std::make_shared<Outcome>();
    startDetach(outcome);
    finish(outcome);
    return *outcome;
  }

  // Members are destroyed in reverse order, so the fixture lets go of cloud before the clock, the
  // credential store and the service go.
  StandInService service;
  MemoryCredentialStore keyring;
  ManualClock clock;
  std::shared_ptr<Cloud> cloud;
};

// A fault for one method on the one entity. With times at 0 it does not run out: the row with 503
// on every attempt meets it on all three PATCH requests.
QJsonObject rule(QJsonObject action, int times = 1, const QString& method = QStringLiteral("PATCH")) {
  return {{"method", method}, {"path", "/api/clients/" + entity}, {"times", times}, {"action", action}};
}

// A fault that leaves the result unknown is followed by a read before the next send. With one 500
// the order is PATCH, GET, PATCH: the read shows varrow unchanged at revision 1, so the write goes
// out again. When the read shows the change made, the write counts as saved; when it shows another
// value, it ends as a conflict.
TEST_F(RevisedWrites, EachFaultIsReadBackOrAskedAgainAndNothingIsWrittenOverAnotherChange) {
  const QJsonObject noRecord{{"status", 409}, {"body", QJsonObject{{"error", "Not now."}}}};
  enum class Before { nothing, made, other };
  struct Row {
    const char* name;
    QJsonArray faults;
    // At the service before the write: the owner's change already made, or
    // another client's.
    Before before;
    // The requests on the entity, in order; not checked when empty (the
    // network layer may send a write again by itself on a dropped
    // connection).
    QStringList requests;
    // A conflict and a refusal can carry the same text, such as "Not now.", so the exception's
    // type tells them apart.
    Ends ends;
    QString text;
  } rows[] = {
      {"500, not made: read, then sent again", {rule({{"status", 500}})}, Before::nothing, {"PATCH", "GET", "PATCH"}, Ends::saved, {}},
      {"503, not made: read, then sent again", {rule({{"status", 503}})}, Before::nothing, {"PATCH", "GET", "PATCH"}, Ends::saved, {}},
      {"429, not made", {rule({{"status", 429}})}, Before::nothing, {"PATCH", "GET", "PATCH"}, Ends::saved, {}},
      {"every reply lost, made by the first: read back", {rule({{"drop", true}}, 0)}, Before::nothing, {}, Ends::saved, {}},
      {"a 409 carrying the change made", {}, Before::made, {"PATCH"}, Ends::saved, {}},
      {"a 409 carrying another change", {}, Before::other, {"PATCH"}, Ends::conflict, "This entity changed. Reload it."},
      {"a 409 without the record, the change made: read back", {rule(noRecord)}, Before::made, {"PATCH", "GET"}, Ends::saved, {}},
      {"a 409 without the record, another change: read back", {rule(noRecord)}, Before::other, {"PATCH", "GET"}, Ends::conflict, "Not now."},
      {"a 409 without the record, nothing changed", {rule(noRecord)}, Before::nothing, {"PATCH", "GET"}, Ends::conflict, "Not now."},
      {"a 409 without the record whose read fails", {rule(noRecord), rule({{"status", 503}}, 0, "GET")}, Before::nothing,
       {"PATCH", "GET", "GET", "GET"}, Ends::refused, "Not now."},
      {"a refusal in words is not asked again", {rule({{"status", 400}, {"body", QJsonObject{{"error", "No."}}}})},
       Before::nothing, {"PATCH"}, Ends::refused, "No."},
      {"503 on every attempt: the last fault", {rule({{"status", 503}}, 0)}, Before::nothing,
       {"PATCH", "GET", "PATCH", "GET", "PATCH"}, Ends::refused, "Cloud request failed (503)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    if (row.before == Before::made) changeAtService("");
    if (row.before == Before::other) changeAtService(other);
    // Set after the earlier change, whose own PATCH would otherwise use up the fault; the log is
    // cleared for the same reason, so that it holds this write's requests alone.
    service.setFaults(row.faults);
    service.clearLog();
    const Outcome outcome = detach();
    ASSERT_TRUE(outcome.done);
    if (!row.requests.isEmpty()) {
      EXPECT_EQ(requests(), row.requests);
    }
    if (row.ends == Ends::saved) {
      ASSERT_TRUE(outcome.saved) << describeError(outcome.failure).toStdString();
      EXPECT_EQ((*outcome.saved)["varrow"], "");
      // Revision 2 shows that the change was made once, whether by this write or by the one before
      // it.
      EXPECT_EQ(outcome.saved->fields.value("revision"), 2);
      continue;
    }
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(describeError(outcome.failure), row.text);
    bool conflict = false;
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const WriteConflict& error) {
      conflict = true;
      // The entity as the service holds it comes with the conflict.
      ASSERT_TRUE(error.current());
      EXPECT_EQ(error.current()->value("id"), entity);
      // Where nothing changed at the service, the conflict still carries the entity, with its
      // first varrow.
      EXPECT_EQ(error.current()->value("varrow"), row.before == Before::other ? other : varrow);
    } catch (...) {
    }
    EXPECT_EQ(conflict, row.ends == Ends::conflict);
    // Whatever another client did stays as it did it.
    service.setFaults({});
    // Read with the faults gone, since the row whose read fails answers each GET with 503.
    const QJsonObject stored = runSync(cloud->json("/api/clients/" + entity)).value("client").toObject();
    EXPECT_EQ(stored.value("varrow"), row.before == Before::other ? other : varrow);
  }
}

// A reply lost before the service made the write, and another client's change
// landing while the program waits to ask again: the read finds it, and the
// write is not sent over it.
TEST_F(RevisedWrites, AnotherChangeFoundByTheReadAfterALostReplyIsAConflict) {
  reset();
  service.setFaults({rule({{"status", 502}})});
  auto outcome = std::make_shared<Outcome>();
  startDetach(outcome);
  // A sleeper on the clock means the 502 has arrived and its single use is spent. Only then can
  // the other change go through untouched and land between the first attempt and the read.
  ASSERT_TRUE(testing::waitUntil([&] { return clock.sleeperCount() > 0; }));
  changeAtService(other);
  // Drops the first PATCH and the other client's, so the lone GET expected below proves that no
  // second write was sent.
  service.clearLog();
  finish(outcome);
  EXPECT_EQ(requests(), QStringList{"GET"});
  EXPECT_EQ(describeError(outcome->failure), CloudRecords::entityChangedText);
  bool conflict = false;
  try {
    std::rethrow_exception(outcome->failure);
  } catch (const WriteConflict& error) {
    conflict = error.current() && error.current()->value("varrow") == other;
  } catch (...) {
  }
  EXPECT_TRUE(conflict);
}

TEST(RevisedWrite, ShowsChangesReadsTextsAsTheRecordsAre) {
  // A missing text and a value of another type both read as empty, so they match a change to "".
  EXPECT_TRUE(showsChanges(QJsonObject{{"id", "x"}}, QJsonObject{{"varrow", ""}}));
  EXPECT_TRUE(showsChanges(QJsonObject{{"varrow", 5}}, QJsonObject{{"varrow", ""}}));
  EXPECT_FALSE(showsChanges(QJsonObject{{"varrow", "a"}}, QJsonObject{{"varrow", ""}}));
  EXPECT_TRUE(showsChanges(QJsonObject{{"archived", false}}, QJsonObject{{"archived", false}}));
  // A missing flag does not count as false, unlike a missing text.
  EXPECT_FALSE(showsChanges(QJsonObject{}, QJsonObject{{"archived", false}}));
  // UUIDs match whatever their case, other ids only exactly, and an empty id matches nothing, not
  // even another empty one.
  EXPECT_TRUE(isItem(QJsonObject{{"id", entity.toUpper()}}, entity));
  EXPECT_FALSE(isItem(QJsonObject{{"id", "Custom-A"}}, "custom-a"));
  EXPECT_FALSE(isItem(QJsonObject{{"id", ""}}, ""));
}

}  // namespace revised_write_test
}  // namespace sylvarin
