// An entity's varrow changed from the graph (a detach, a move) when the
// service's answer did not reach the program: the write that was made while
// its reply was lost is taken from the 409 or from reading the entity back,
// never sent over someone else's change, and a conflict leaves the entity as
// the service holds it so that the owner's next change goes through.
#include "organisation_fixture.h"
#include "support/clock_moving_wait.h"

#include "platform/spawn.h"
#include "support/notice_text.h"

namespace sylvarin {
namespace organisation_writes_test {

using namespace std::chrono_literals;
using testing::entityID;
using testing::varrowA;
using testing::varrowB;
using testing::varrowC;
using testing::waitUntil;

enum class Road { detach, move };
enum class Meets {
  // The service made the owner's change while its reply was lost; the
  // program still holds the entity's old revision.
  committed409,
  // Every reply to the write is lost (the first one was made); the program
  // reads the entity back.
  lostReplyReadBack,
  // Someone else put the entity under another varrow first.
  otherChange,
};

class OrganisationWrites : public testing::OrganisationFixture {
 protected:
  // The entity and the varrow each road changes it to.
  static QString entityOf(Road road) { return road == Road::detach ? entityID(2) : entityID(1); }
  static QString targetOf(Road road) { return road == Road::detach ? QString() : varrowC; }

  // Changes the entity at the service as another client would, past the
  // program's view of it.
  void changeAtService(const QString& id, const QString& varrow) {
    QJsonObject body = entity(id)->fields;
    body.insert("varrow", varrow);
    runSync(cloud->json("/api/clients/" + id, "PATCH", body));
  }

  // Runs the road to its end, moving the manual clock through the retry's
  // waits whenever it sleeps.
  void run(Road road) {
    bool done = false;
    const QString id = entityOf(road);
    const QString target = targetOf(road);
    const QUuid session = state().sessionToken();
    spawn([](AppState* s, Road which, QString entity, QString to, QUuid token, bool* finished) -> QCoro::Task<> {
      if (which == Road::detach)
        co_await s->attachEntity(entity, to, QPointF(31, 41), token);
      else
        co_await s->moveEntity(entity, to, token);
      *finished = true;
    }(&state(), road, id, target, session, &done));
    ASSERT_TRUE(testing::waitMovingClock(clock, [&] { return done; }));
  }
};

TEST_F(OrganisationWrites, AWriteMadeWhileItsReplyWasLostIsShownAsMadeAndNeverSentOverAnotherChange) {
  struct Row {
    const char* name;
    Road road;
    Meets meets;
  } rows[] = {
      {"detach, a committed write taken from the 409", Road::detach, Meets::committed409},
      {"detach, a lost reply then the read-back", Road::detach, Meets::lostReplyReadBack},
      {"detach, someone else's change", Road::detach, Meets::otherChange},
      {"move, a committed write taken from the 409", Road::move, Meets::committed409},
      {"move, a lost reply then the read-back", Road::move, Meets::lostReplyReadBack},
      {"move, someone else's change", Road::move, Meets::otherChange},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.control("PATCH", "/__control/workspace", testing::fixtureWorkspace());
    runSync(state().reload());
    state().setNotices({});
    const QString id = entityOf(row.road);
    const QString target = targetOf(row.road);
    ASSERT_EQ(entity(id)->fields.value("revision"), 1);
    if (row.meets == Meets::committed409) changeAtService(id, target);
    if (row.meets == Meets::otherChange) changeAtService(id, varrowB);
    const QJsonValue placedBefore = position(id);
    service.clearLog();
    if (row.meets == Meets::lostReplyReadBack)
      service.setFaults(QJsonArray{QJsonObject{
          {"method", "PATCH"}, {"path", "/api/clients/" + id}, {"times", 0}, {"action", QJsonObject{{"drop", true}}}}});

    run(row.road);
    service.setFaults({});

    const QJsonArray patches = requests("PATCH", "/api/clients/");
    ASSERT_GE(patches.size(), 1);
    // Every write went under the revision the owner's view held: none was
    // sent under a revision read afterwards.
    for (const QJsonValue& patch : patches) EXPECT_EQ(bodyOf(patch).value("revision"), 1);
    const QJsonArray readBacks = requests("GET", "/api/clients/" + id);
    EXPECT_EQ(readBacks.size(), row.meets == Meets::lostReplyReadBack ? 1 : 0);
    const CloudRecord* held = entity(id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->fields.value("revision"), 2);
    if (row.meets == Meets::otherChange) {
      EXPECT_EQ(testing::noticeOf(state().notices(), NoticeOwner::onPage(Page::Graph)), "This entity changed. Reload it.");
      // The graph shows the entity where the other change put it, and the
      // owner's next change goes under its revision.
      EXPECT_EQ((*held)["varrow"], varrowB);
      EXPECT_EQ(position(id), placedBefore);
      state().setNotices({});
      service.clearLog();
      run(row.road);
      EXPECT_EQ(testing::noticesText(state().notices()), QString());
      ASSERT_EQ(requests("PATCH", "/api/clients/").size(), 1);
      EXPECT_EQ(bodyOf(requests("PATCH", "/api/clients/")[0]).value("revision"), 2);
      EXPECT_EQ((*entity(id))["varrow"], target);
    } else {
      EXPECT_EQ(testing::noticesText(state().notices()), QString());
      EXPECT_EQ((*held)["varrow"], target);
      EXPECT_TRUE(position(id).isObject());
      if (row.road == Road::detach) {
        EXPECT_EQ(position(id), (QJsonObject{{"x", 31}, {"y", 41}}));
      }
    }
    EXPECT_TRUE(state().scene().busyIDs().isEmpty());
  }
}

// A lost reply whose write was not made is sent again as it was, once the
// read shows the entity unchanged at the revision it went under.
TEST_F(OrganisationWrites, AWriteLostBeforeTheServiceMadeItIsSentAgainUnderTheSameRevision) {
  service.setFaults(QJsonArray{QJsonObject{
      {"method", "PATCH"}, {"path", "/api/clients/" + entityID(2)}, {"times", 1}, {"action", QJsonObject{{"status", 503}}}}});
  run(Road::detach);
  EXPECT_EQ(testing::noticesText(state().notices()), QString());
  const QJsonArray patches = requests("PATCH", "/api/clients/");
  ASSERT_EQ(patches.size(), 2);
  EXPECT_EQ(bodyOf(patches[0]), bodyOf(patches[1]));
  EXPECT_EQ(requests("GET", "/api/clients/" + entityID(2)).size(), 1);
  EXPECT_EQ((*entity(entityID(2)))["varrow"], "");
  EXPECT_EQ(entity(entityID(2))->fields.value("revision"), 2);
}

// A session that ends while the write waits to be asked again ends its road:
// nothing more is sent, nothing shown.
TEST_F(OrganisationWrites, ASignOutDuringTheWaitEndsTheRoad) {
  service.setFaults(QJsonArray{QJsonObject{
      {"method", "PATCH"}, {"path", "/api/clients/" + entityID(1)}, {"times", 0}, {"action", QJsonObject{{"status", 503}}}}});
  bool done = false;
  spawn([](AppState* s, QString entity, QUuid token, bool* finished) -> QCoro::Task<> {
    co_await s->moveEntity(entity, testing::varrowC, token);
    *finished = true;
  }(&state(), entityID(1), state().sessionToken(), &done));
  ASSERT_TRUE(waitUntil([&] { return clock.sleeperCount() > 0; }));
  runSync(state().signOut(std::nullopt));
  ASSERT_TRUE(testing::waitMovingClock(clock, [&] { return done; }));
  EXPECT_EQ(requests("PATCH", "/api/clients/").size(), 1);
  EXPECT_EQ(testing::noticesText(state().notices()), QString());
}

}  // namespace organisation_writes_test
}  // namespace sylvarin
