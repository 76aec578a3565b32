/*
 * Checks how cloud records become placed cards on the workspace graph. The layout tests fill a
 * WorkspaceSnapshot from JSON literals, call graphItems(), and look cards up by index or by id.
 * The root card comes first and the varrow cards follow in record order. The expected numbers
 * share one default grid: varrows stand 570 apart at y 400, and their 170 by 140 entity cards
 * start 100 below them, in three columns 190 apart and rows 170 apart. A valid saved position
 * replaces the default one for its card.
 */
#include "cloud/workspace_snapshot.h"

#include "graph/header_metrics.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace sylvarin;

namespace {

// Text that does not parse, or whose top level is not an object, gives an empty object here and no
// failure. A typing slip in a test's JSON therefore shows up later, as missing fields.
QJsonObject object(const char* json) { return QJsonDocument::fromJson(json).object(); }
CloudRecord record(const char* json) { return CloudRecord(object(json)); }

QList<CloudRecord> records(std::initializer_list<const char*> jsons) {
  QList<CloudRecord> out;
  for (const char* json : jsons) out.append(record(json));
  return out;
}

// Returns a reference into the caller's list, so the list must outlive it. An unknown id records a
// failure and returns a static blank item: the test runs on, and the reference stays valid.
const GraphItem& item(const QList<GraphItem>& items, const QString& id) {
  for (const GraphItem& i : items) {
    if (i.id == id) return i;
  }
  static GraphItem none;
  ADD_FAILURE() << "no item " << id.toStdString();
  return none;
}

// Returns the point by value, so it can be asked of a temporary list, as in origin(s.graphItems(),
// "o0").
Point origin(const QList<GraphItem>& items, const QString& id) { return item(items, id).frame.origin(); }

}  // namespace

TEST(CloudRecord, TypedReaders) {
  const CloudRecord r = record(R"({"id":"e1","name":"","title":"Lunch","revision":7,"stage":null})");
  EXPECT_EQ(r.id(), "e1");
  EXPECT_EQ(r.name(), "");  // an empty name is kept, no fall-back
  // operator[] reads strings only: a number, a null and a missing key all come back as an empty
  // string.
  EXPECT_EQ(r["revision"], "");
  EXPECT_EQ(r["stage"], "");
  EXPECT_EQ(r["missing"], "");
  // The title stands in only when the name is not a string. In the next case the title is not a
  // string either, so the name ends up empty.
  EXPECT_EQ(record(R"({"name":5,"title":"Lunch"})").name(), "Lunch");
  EXPECT_EQ(record(R"({"title":["x"]})").name(), "");
  EXPECT_EQ(record(R"({"id":12})").id(), "");
}

TEST(WorkspaceSnapshot, CoordinateReadsOnlyNumbers) {
  // The result is optional, so the EXPECT_FALSE lines below test for "no value", not for zero. A
  // null value and an absent one (nullopt) are both refused, and booleans and numeric strings are
  // not converted.
  EXPECT_EQ(WorkspaceSnapshot::coordinate(QJsonValue(12.5)), 12.5);
  EXPECT_EQ(WorkspaceSnapshot::coordinate(QJsonValue(qint64(-3))), -3.0);
  EXPECT_FALSE(WorkspaceSnapshot::coordinate(QJsonValue(true)));
  EXPECT_FALSE(WorkspaceSnapshot::coordinate(QJsonValue(QStringLiteral("12"))));
  EXPECT_FALSE(WorkspaceSnapshot::coordinate(QJsonValue()));
  EXPECT_FALSE(WorkspaceSnapshot::coordinate(std::nullopt));
}

TEST(WorkspaceSnapshot, DefaultsAndTheRootCard) {
  const WorkspaceSnapshot snapshot;
  EXPECT_EQ(snapshot.businessName, "Sylvarin");
  EXPECT_EQ(snapshot.layoutRevision, 0);
  EXPECT_FALSE(snapshot.rootLogo.has_value());
  const QList<GraphItem> items = snapshot.graphItems();
  ASSERT_EQ(items.size(), 1);
  const GraphItem& root = items[0];
  // The expected card size comes from HeaderMetrics with the same arguments the snapshot should
  // use, so the test holds whatever the text measures. The flag is true for the root card and
  // false for varrow cards.
  const HeaderSizes sizes = HeaderMetrics::sizes("Sylvarin", true, std::nullopt);
  EXPECT_EQ(root, (GraphItem{"wendrel", "Sylvarin", "", GraphItem::Kind::root, Rect(440, 70, sizes.card.width,
                                                                                       sizes.card.height),
                             "", sizes.caption, "prospects"}));
}

TEST(WorkspaceSnapshot, VarrowCards) {
  WorkspaceSnapshot s;
  s.businessName = "Acme";
  s.rootLogo = object(R"({"version":"r9","width":100,"height":50})");
  // The three records cover an empty parent, a real parent and a missing parent, together with no
  // logo, a logo object and a logo of the wrong type.
  s.vezivud = records({R"({"id":"v0","name":"Clients","parent_id":"","stage":"won"})",
                       R"({"id":"v1","name":"Sub","parent_id":"v0","logo":{"version":"l2"}})",
                       R"({"id":"v2","name":"Odd","logo":"not an object"})"});
  const QList<GraphItem> items = s.graphItems();
  ASSERT_EQ(items.size(), 4);
  EXPECT_EQ(items[0].logoVersion, "r9");
  EXPECT_EQ(items[0].frame.size(), HeaderMetrics::sizes("Acme", true, s.rootLogo).card);
  const GraphItem& v0 = items[1];
  EXPECT_EQ(v0.parent, "wendrel");
  EXPECT_EQ(v0.kind, GraphItem::Kind::varrow);
  // The record says "won", yet the card carries "prospects": a varrow's own stage is not taken
  // over.
  EXPECT_EQ(v0.stage, "prospects");
  EXPECT_EQ(v0.frame.origin(), (Point{0, 400}));
  EXPECT_EQ(v0.captionSize, HeaderMetrics::sizes("Clients", false, std::nullopt).caption);
  EXPECT_EQ(items[2].parent, "v0");
  EXPECT_EQ(items[2].logoVersion, "l2");
  // The default column follows the record's place in the list, not its parent: v1 is a child of v0
  // but still stands at 1 * 570.
  EXPECT_EQ(items[2].frame.origin(), (Point{570, 400}));
  EXPECT_EQ(items[3].parent, "wendrel");
  EXPECT_EQ(items[3].logoVersion, "");
  EXPECT_EQ(items[3].frame.origin(), (Point{1140, 400}));
}

// Without a saved arrangement, the cards of neighbouring lanes never overlap
// (names cut at the lane's edge otherwise), and a lane's cards sit within its
// own span; saved positions stay where they were saved, even overlapping.
TEST(WorkspaceSnapshot, FirstLayoutLanesStandApart) {
  WorkspaceSnapshot s;
  s.vezivud = records({R"({"id":"v0","name":"Retail"})", R"({"id":"v1","name":"Wholesale"})",
                       R"({"id":"v2","name":"Partners"})", R"({"id":"v3","name":"Online","parent_id":"v0"})"});
  QList<CloudRecord> entities;
  // Deals the cards out in turn, ten to a lane, so each lane fills three rows and starts a fourth.
  for (int i = 0; i < 40; ++i)
    entities.append(CloudRecord(QJsonObject{{"id", QStringLiteral("e%1").arg(i)},
                                            {"varrow", QStringLiteral("v%1").arg(i % 4)}}));
  s.entities = entities;
  struct Row {
    const char* name;
    const char* layout;
    bool overlapping;
  };
  // The old spacing, saved: lanes 500 apart, whose grids overlap by 50.
  const QByteArray saved = [] {
    QJsonObject positions;
    for (int v = 0; v < 4; ++v)
      positions.insert(QStringLiteral("v%1").arg(v), QJsonObject{{"x", 500 * v}, {"y", 400}});
    for (int i = 0; i < 40; ++i) {
      // v is the lane and k the card's slot in it. For e5, v = 1 and k = 1, which gives x = 500 +
      // 190 = 690 and y = 500. Column 2 of lane 0 spans 380 to 550 and so runs 50 into lane 1,
      // which begins at 500.
      const int v = i % 4, k = i / 4;
      positions.insert(QStringLiteral("e%1").arg(i),
                       QJsonObject{{"x", 500 * v + 190 * (k % 3)}, {"y", 500 + 170 * (k / 3)}});
    }
    return QJsonDocument(QJsonObject{{"positions", positions}}).toJson(QJsonDocument::Compact);
  }();
  // The rows keep bare pointers, so `saved` has to stay alive and unchanged while they are in use.
  const Row rows[] = {{"no arrangement", "{}", false},
                      {"an arrangement without positions", R"({"view":{"x":1,"y":2,"z":0.5}})", false},
                      {"saved positions", saved.constData(), true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    s.layout = object(row.layout);
    const QList<GraphItem> items = s.graphItems();
    QHash<QString, int> laneOf;
    for (int v = 0; v < 4; ++v) laneOf.insert(QStringLiteral("v%1").arg(v), v);
    bool overlap = false;
    for (const GraphItem& a : items)
      for (const GraphItem& b : items) {
        // Only entity cards of different lanes are compared. The parent test also drops the
        // pairing of a card with itself.
        if (a.kind != GraphItem::Kind::entity || b.kind != GraphItem::Kind::entity || a.parent == b.parent) continue;
        overlap = overlap || a.frame.intersects(b.frame);
      }
    EXPECT_EQ(overlap, row.overlapping);
    if (row.overlapping) {
      EXPECT_EQ(origin(items, "v1"), (Point{500, 400}));
      EXPECT_EQ(origin(items, "e5"), (Point{690, 500}));
      continue;
    }
    // Each lane's cards start under its varrow and end before the next
    // lane's first column.
    for (const GraphItem& card : items) {
      if (card.kind != GraphItem::Kind::entity) continue;
      const Rect lane = item(items, card.parent).frame;
      EXPECT_GE(card.frame.minX(), lane.minX()) << card.id.toStdString();
      // The third column ends at 2 * 190 + 170 = 550, which leaves 20 free before the next lane at
      // 570.
      EXPECT_LT(card.frame.maxX(), lane.minX() + 570) << card.id.toStdString();
    }
  }
}

// Entities whose varrow was deleted (each its own, or several of one), or
// that name none, hide no other card: they stood on one point under the first
// lane, 60 units off its grid, over its own cards and each other.
TEST(WorkspaceSnapshot, EntitiesOfNoVarrowHideNoCards) {
  WorkspaceSnapshot s;
  s.vezivud = records({R"({"id":"v0","name":"Retail"})", R"({"id":"v1","name":"Wholesale"})",
                       R"({"id":"v2","name":"Partners"})"});
  QList<CloudRecord> entities;
  for (int i = 0; i < 90; ++i)
    entities.append(CloudRecord(QJsonObject{{"id", QStringLiteral("e%1").arg(i)},
                                            {"varrow", QStringLiteral("v%1").arg(i % 3)}}));
  for (int i = 0; i < 90; ++i) {
    // Of the 90 orphans, 30 each name a deleted varrow of their own, 30 share the deleted "gone",
    // 10 name the root card, and the remaining 20 have no varrow key at all.
    QJsonObject orphan{{"id", QStringLiteral("o%1").arg(i)}};
    if (i % 3 == 0) orphan.insert("varrow", QStringLiteral("gone-%1").arg(i));
    if (i % 3 == 1) orphan.insert("varrow", QStringLiteral("gone"));
    if (i % 9 == 2) orphan.insert("varrow", QStringLiteral("wendrel"));
    entities.append(CloudRecord(orphan));
  }
  s.entities = entities;
  const QList<GraphItem> items = s.graphItems();
  int overlaps = 0;
  // The id comparison counts each pair once and never sets a card against itself.
  for (const GraphItem& a : items)
    for (const GraphItem& b : items)
      if (a.kind == GraphItem::Kind::entity && b.kind == GraphItem::Kind::entity && a.id < b.id &&
          a.frame.intersects(b.frame))
        ++overlaps;
  EXPECT_EQ(overlaps, 0);
  // Their lane starts where the next lane would, level with the others.
  EXPECT_EQ(origin(items, "o0"), (Point{1710, 500}));
  // The lane begins at 1710, one step of 570 past v2 at 1140. o1 takes the second column at 1710 +
  // 190, and o3, the fourth card, wraps to the second row at 500 + 170.
  EXPECT_EQ(origin(items, "o1"), (Point{1900, 500}));
  EXPECT_EQ(origin(items, "o3"), (Point{1710, 670}));
  for (const GraphItem& card : items) {
    if (card.id.startsWith('o')) {
      EXPECT_GE(card.frame.minX(), 1710) << card.id.toStdString();
    }
  }
  // A saved place still holds.
  s.layout = object(R"({"positions":{"o0":{"x":5,"y":6}}})");
  EXPECT_EQ(origin(s.graphItems(), "o0"), (Point{5, 6}));
}

TEST(WorkspaceSnapshot, EntityGridSlots) {
  WorkspaceSnapshot s;
  s.vezivud = records({R"({"id":"v0","name":"A"})", R"({"id":"v1","name":"B"})"});
  // The entities reach their slots in list order within each lane. The u cards cover the ways to
  // have no varrow card: a missing key, an empty string, the root's id, an unknown id and a
  // number.
  s.entities = records({
      R"({"id":"e1","varrow":"v1"})", R"({"id":"e2","varrow":"v1"})", R"({"id":"e3","varrow":"v1"})",
      R"({"id":"e4","varrow":"v1"})", R"({"id":"e5","varrow":"v1"})",
      R"({"id":"p1","varrow":"v0"})", R"({"id":"p2","varrow":"v0"})",
      R"({"id":"u1"})", R"({"id":"u2","varrow":""})", R"({"id":"u3","varrow":"wendrel"})",
      R"({"id":"u4","varrow":"nope"})", R"({"id":"u5","varrow":"nope"})", R"({"id":"u6","varrow":5})",
  });
  // v1 is placed; p1 is placed and still takes its slot in the count.
  s.layout = object(R"({"positions":{"v1":{"x":2000,"y":100},"p1":{"x":-5,"y":-6}}})");
  const QList<GraphItem> items = s.graphItems();
  struct Row {
    const char* id;
    Point at;
  };
  // Slots count from the varrow's actual place: e5 is slot 4 of v1, so column 1 and row 1 give
  // 2000 + 190 and 100 + 100 + 170. p2 stays in the second column although p1 was moved away. u1
  // stands at 2000 + 570, level with e1.
  const Row rows[] = {
      {"v1", {2000, 100}},  {"e1", {2000, 200}}, {"e2", {2190, 200}}, {"e3", {2380, 200}},
      {"e4", {2000, 370}},  {"e5", {2190, 370}}, {"p1", {-5, -6}},    {"p2", {190, 500}},
      // Of no varrow card: one lane of their own right of the rightmost
      // varrow (v1), in entity order.
      {"u1", {2570, 200}},  {"u2", {2760, 200}}, {"u3", {2950, 200}}, {"u4", {2570, 370}},
      {"u5", {2760, 370}},  {"u6", {2950, 370}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(origin(items, row.id), row.at);
  }
  const GraphItem& e1 = item(items, "e1");
  EXPECT_EQ(e1.kind, GraphItem::Kind::entity);
  EXPECT_EQ(e1.parent, "v1");
  EXPECT_EQ(e1.frame.size(), (Size{170, 140}));
  EXPECT_FALSE(e1.captionSize.has_value());
  // The parent link and the lane are separate matters: u3 keeps the root as its parent and u1 has
  // none, yet both stand in the same lane.
  EXPECT_EQ(item(items, "u1").parent, "");
  EXPECT_EQ(item(items, "u3").parent, "wendrel");
}

TEST(WorkspaceSnapshot, SavedPositionRules) {
  struct Row {
    const char* name;
    const char* layout;
    Point root;
    Point entity;
  };
  // A bad coordinate costs only its own card the saved place, while an entry that is not an object
  // voids the whole map. With no varrow in the snapshot, the entity's default place is (0, 900).
  const Row rows[] = {
      {"both placed", R"({"positions":{"wendrel":{"x":1,"y":2},"e":{"x":3.5,"y":4}}})", {1, 2}, {3.5, 4}},
      {"one non-object entry disables all", R"({"positions":{"wendrel":{"x":1,"y":2},"e":{"x":3,"y":4},"z":7}})",
       {440, 70}, {0, 900}},
      {"x as a string", R"({"positions":{"wendrel":{"x":"1","y":2},"e":{"x":3,"y":4}}})", {440, 70}, {3, 4}},
      {"only x", R"({"positions":{"wendrel":{"x":1},"e":{"x":3,"y":4}}})", {440, 70}, {3, 4}},
      {"boolean coordinate", R"({"positions":{"wendrel":{"x":true,"y":2}}})", {440, 70}, {0, 900}},
      {"positions not an object", R"({"positions":[1,2]})", {440, 70}, {0, 900}},
      {"no positions", R"({})", {440, 70}, {0, 900}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkspaceSnapshot s;
    s.entities = records({R"({"id":"e"})"});
    s.layout = object(row.layout);
    const QList<GraphItem> items = s.graphItems();
    EXPECT_EQ(origin(items, "wendrel"), row.root);
    EXPECT_EQ(origin(items, "e"), row.entity);
  }
}

TEST(WorkspaceSnapshot, EntityLogoVersionAndStage) {
  struct Row {
    const char* json;
    const char* version;
    const char* stage;
  };
  // A non-empty logo_version string wins, then a whole-number revision, then "0". Fractions,
  // strings and booleans do not count as revisions, nor does the huge value, about a thousand
  // times 2^53, beyond which a double cannot hold every integer. An empty or missing stage becomes
  // "prospects".
  const Row rows[] = {
      {R"({"id":"a","logo_version":"v3","revision":7,"stage":"won"})", "v3", "won"},
      {R"({"id":"a","logo_version":"","revision":7})", "7", "prospects"},
      {R"({"id":"a","revision":7,"stage":""})", "7", "prospects"},
      {R"({"id":"a"})", "0", "prospects"},
      {R"({"id":"a","revision":7.5})", "0", "prospects"},
      {R"({"id":"a","revision":"7"})", "0", "prospects"},
      {R"({"id":"a","revision":true})", "0", "prospects"},
      {R"({"id":"a","revision":9007199254740993e3})", "0", "prospects"},
      {R"({"id":"a","logo_version":4,"revision":12})", "12", "prospects"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    WorkspaceSnapshot s;
    s.entities = records({row.json});
    const QList<GraphItem> items = s.graphItems();
    // Index 1 is the entity, because the root card takes index 0 and there are no varrows.
    const GraphItem& e = items.at(1);
    EXPECT_EQ(e.logoVersion, row.version);
    EXPECT_EQ(e.stage, row.stage);
  }
}
