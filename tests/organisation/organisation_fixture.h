#pragma once

// A signed-in state over the stand-in service whose demo workspace is
// replaced by a small known one: varrows A, B (under A) and C; entities e1
// and e2 under A, e3 under B, e4 under C and e5 under none; entity groups of
// A named "beta", "Alpha", "alpha" and "Beta" and one of C. The arrangement
// save waits on a manual clock.
#include "app_state_test_support.h"
#include "cloud/account_directory.h"
#include "graph/compact_layout.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "stand_in_service.h"
#include "support/notice_text.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <cmath>

#include <gtest/gtest.h>

namespace sylvarin::testing {

inline const QString varrowA = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");
inline const QString varrowB = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000002");
inline const QString varrowC = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000003");
// Meant for a single digit: 7 fills the last place of the id's final twelve-character group, while
// 10 would make that group thirteen long.
inline QString entityID(int n) { return QStringLiteral("eeeeeeee-0000-4000-8000-00000000000%1").arg(n); }
inline QString groupID(int n) { return QStringLiteral("99999999-0000-4000-8000-00000000000%1").arg(n); }

// Malformed text, or JSON whose top level is not an object, gives an empty object and no error.
inline QJsonObject parseObject(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

inline QJsonObject fixtureWorkspace() {
  auto varrow = [](const QString& id, const char* name, const QJsonValue& parent) {
    return QJsonObject{{"id", id}, {"name", name}, {"parent_id", parent}, {"revision", 1}};
  };
  auto entity = [](int n, const char* name, const QString& varrow, const char* country) {
    QJsonObject e{{"id", entityID(n)}, {"name", name}, {"revision", 1}, {"country", country}, {"stage", "prospects"}};
    // An entity outside the varrows has no "varrow" key at all, not an empty one.
    if (!varrow.isEmpty()) e.insert("varrow", varrow);
    return e;
  };
  // The creation time grows with n, so group 3 gets 1767225603 and sorts by time after group 2.
  auto group = [](int n, const char* name, const QString& varrow, QJsonArray members) {
    return QJsonObject{{"id", groupID(n)}, {"name", name}, {"varrow_id", varrow}, {"members", members},
                       {"revision", 1}, {"created_at", 1767225600 + n}};
  };
  // Letter case matters to the order here: "Birch" comes before "alder" when compared by character
  // code, but after it when case is ignored. Likewise "Alpha" and "alpha" tie once case is
  // ignored, and only their other fields tell them apart.
  return QJsonObject{
      {"rootName", "Fixture Co."},
      {"rootLogo", QJsonValue()},
      {"vezivud", QJsonArray{varrow(varrowA, "A", QJsonValue()), varrow(varrowB, "B", varrowA), varrow(varrowC, "C", QJsonValue())}},
      {"clients", QJsonArray{entity(1, "Birch", varrowA, "DE"), entity(2, "alder", varrowA, "DE"),
                             entity(3, "Cedar", varrowB, "FR"), entity(4, "Elm", varrowC, "DE"),
                             entity(5, "Fir", QString(), "")}},
      {"groups", QJsonArray{group(1, "beta", varrowA, {entityID(1)}), group(2, "Alpha", varrowA, {entityID(2)}),
                            group(3, "alpha", varrowA, {}), group(4, "Beta", varrowA, {}),
                            group(5, "Cs", varrowC, {entityID(4)})}},
  };
}

class OrganisationFixture : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp early and the test body is skipped, but TearDown still runs,
  // possibly with s empty.
  void SetUp() override {
    ASSERT_TRUE(service.started());
    service.control("PATCH", "/__control/workspace", fixtureWorkspace());
    cloud = service.makeCloud(keyring.store());
    s = std::make_unique<StateUnderTest>(cloud.get(), QString(), &clock);
    runSync((*s)->signIn(StandInService::demoEmail, StandInService::demoPassword));
    ASSERT_TRUE(state().authenticated()) << testing::noticesText(state().notices()).toStdString();
    const QString directory = AgentRuntime::accountDirectory(state().account());
    // A layout file may be left in the account's directory from an earlier run. It is removed and
    // the state reloaded, so that tests start without it.
    if (QFile::exists(directory + "/graph-layout.json")) {
      ASSERT_TRUE(QFile::remove(directory + "/graph-layout.json"));
      runSync(state().reload());
    }
    ASSERT_TRUE(state().workspace());
    ASSERT_EQ(state().workspace()->entities.size(), 5);
    // Drops the sign-in and loading requests, so writes() and requests() report only what the test
    // itself causes.
    service.clearLog();
  }

  void TearDown() override {
    // Queued callbacks are delivered while the state still exists; the second round handles
    // whatever its destruction leaves in the queue.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    s.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  AppState& state() { return *s->state; }
  // The pointer refers to the element inside the workspace's list, so look it up again after a
  // reload or mutation. An unknown id gives null.
  const CloudRecord* entity(const QString& id) {
    for (const CloudRecord& e : state().workspace()->entities)
      if (e.id() == id) return &e;
    return nullptr;
  }
  // An id with no stored position gives an undefined value.
  QJsonValue position(const QString& id) { return state().workspace()->layout.value("positions").toObject().value(id); }
  // The logged requests other than the reads of a reload.
  QJsonArray writes() {
    QJsonArray out;
    for (const QJsonValue& entry : service.log())
      if (entry.toObject().value("method").toString() != "GET") out.append(entry);
    return out;
  }
  QJsonArray requests(const QString& method, const QString& prefix) {
    QJsonArray out;
    for (const QJsonValue& entry : service.log()) {
      const QJsonObject e = entry.toObject();
      // The method must match exactly but the path only by its start, so "/a" also picks up "/ab".
      if (e.value("method").toString() == method && e.value("path").toString().startsWith(prefix)) out.append(e);
    }
    return out;
  }
  // Puts a varrow's header card at `at`, as a drag would leave it.
  void placeHeader(const QString& varrow, Point at) {
    state().mutateWorkspace([&](WorkspaceSnapshot& w) {
      // Qt's JSON values are copies, so the changed object has to be inserted back into the
      // layout; positions of other items are kept.
      QJsonObject positions = w.layout.value("positions").toObject();
      positions.insert(varrow, QJsonObject{{"x", at.x}, {"y", at.y}});
      w.layout.insert("positions", positions);
    });
  }
  // The varrow's entity cards stand where the compact arrangement packs them
  // around the header where it is now: in rows below it, centred under it.
  void expectPackedUnderHeader(const QString& varrow) {
    const QList<GraphItem> items = state().workspace()->graphItems();
    const QList<GraphGroup> groups = state().workspace()->graphGroups(items);
    const QSizeF size = state().scene().size();
    // The arrangement is computed afresh from the current items, so the expected places follow the
    // header wherever it was put.
    const CompactLayout::Result arranged = CompactLayout::arrange(
        items, Size{size.width(), size.height()}, groups.isEmpty() ? std::nullopt : std::optional(groups));
    const GraphItem* header = nullptr;
    for (const GraphItem& item : items)
      if (item.id == varrow) header = &item;
    // An ASSERT in this helper returns only from the helper; the calling test carries on.
    ASSERT_TRUE(header);
    int cards = 0;
    for (const GraphItem& item : items) {
      if (item.kind != GraphItem::Kind::entity || item.parent != varrow) continue;
      ++cards;
      ASSERT_TRUE(arranged.positions.contains(item.id)) << item.id.toStdString();
      EXPECT_EQ(item.frame.origin(), arranged.positions.value(item.id)) << item.id.toStdString();
      EXPECT_GT(item.frame.minY(), header->frame.maxY()) << item.id.toStdString();
      EXPECT_LT(item.frame.minY(), header->frame.maxY() + 4000) << item.id.toStdString();
      // With cards 200 wide and the header centred at 500, a card's centre must lie strictly
      // between 100 and 900.
      EXPECT_LT(std::abs(item.frame.midX() - header->frame.midX()), 2 * item.frame.width) << item.id.toStdString();
    }
    // Without this, a varrow with no entity cards would pass unchecked.
    EXPECT_GT(cards, 0);
  }

  // The log keeps a body as text; parsing it lets tests compare fields regardless of key order.
  static QJsonObject bodyOf(const QJsonValue& entry) {
    return parseObject(entry.toObject().value("body").toString().toUtf8());
  }
  void fault(const QString& method, const QString& path, const QJsonObject& action) {
    service.setFaults(QJsonArray{QJsonObject{{"method", method}, {"path", path}, {"action", action}}});
  }

  // Members are destroyed in reverse order, so s, which holds raw pointers to the cloud and the
  // clock, goes before both.
  StandInService service;
  MemoryCredentialStore keyring;
  ManualClock clock;
  std::shared_ptr<Cloud> cloud;
  std::unique_ptr<StateUnderTest> s;
};

}  // namespace sylvarin::testing
