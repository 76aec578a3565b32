/*
 * Checks the positions, bands and camera that the three ColumnLayouts arrangements compute for
 * small graphs: one root, varrows as side-by-side lanes, and entities inside the lanes. Stages
 * groups entities by their stage, countries by a key passed in, and related by the connections
 * between them. The helpers build items of fixed sizes, and the expected coordinates follow from
 * those sizes and the layout's gaps, so changing a size or a gap moves many numbers at once. The
 * tests share nothing but the constant view.
 */
#include "graph/column_layouts.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace sylvarin;

namespace {

using Kind = GraphItem::Kind;

// Only the frame's size shows in the expected results. Here and in the next two helpers the origin
// is far from where the item should land, so an item left in place fails the position checks.
GraphItem root() { return {"wendrel", "Acme", "", Kind::root, Rect(500, 500, 480, 64), "", Size{174, 36}, "prospects"}; }
GraphItem varrow(const QString& id) {
  return {id, id, "wendrel", Kind::varrow, Rect(-900, 77, 412, 64), "", Size{64, 36}, "prospects"};
}
GraphItem entity(const QString& id, const QString& parent, const QString& stage = "prospects") {
  return {id, id, parent, Kind::entity, Rect(3000, 3000, 170, 140), "", std::nullopt, stage};
}

// Text that does not parse yields an empty object instead of an error, so a typo in a literal
// shows up only as a record without its fields.
CloudRecord record(const char* text) { return CloudRecord(QJsonDocument::fromJson(QByteArray(text)).object()); }

// Equal sizes and the presence of each expected key together mean that both maps hold the same
// keys, so an item placed by mistake fails too. A missing key ends this helper, not the calling
// test.
void expectPositions(const QHash<QString, Point>& actual, const QHash<QString, Point>& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    SCOPED_TRACE(it.key().toStdString());
    ASSERT_TRUE(actual.contains(it.key()));
    EXPECT_NEAR(actual.value(it.key()).x, it.value().x, 1e-9);
    EXPECT_NEAR(actual.value(it.key()).y, it.value().y, 1e-9);
  }
}

const Size view{1400, 900};

}  // namespace

TEST(ColumnLayouts, EmptyArrangements) {
  struct Row {
    const char* name;
    QList<GraphItem> items;
  };
  const Row rows[] = {{"nothing", {}}, {"no root", {varrow("V"), entity("a", "V")}}, {"no varrow", {root(), entity("a", "")}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto s = ColumnLayouts::stages(row.items, view, {});
    EXPECT_TRUE(s.positions.isEmpty());
    EXPECT_TRUE(s.bands.isEmpty());
    EXPECT_EQ(s.camera, (Camera{20, 24, 1}));
    const auto c = ColumnLayouts::countries(row.items, {}, view);
    EXPECT_TRUE(c.positions.isEmpty());
    EXPECT_EQ(c.camera, (Camera{20, 20, 1}));
    EXPECT_EQ(ColumnLayouts::related(row.items, {}, {}, view).camera, (Camera{20, 20, 1}));
  }
}

TEST(ColumnLayouts, StagesPlacesLanesAndThreeBands) {
  // e5 has a stage without a band and e6 a parent that is no lane; neither may get a position,
  // which the size comparison enforces.
  const QList<GraphItem> items{root(),
                               varrow("V"),
                               varrow("W"),
                               entity("e1", "V"),
                               entity("e2", "V"),
                               entity("e3", "V", "demo"),
                               entity("e4", "W", "active"),
                               entity("e5", "W", "won"),
                               entity("e6", "X", "demo")};
  const auto result = ColumnLayouts::stages(items, view, {});
  // Lane V has two prospects, so two columns; W one. Both lanes are 412 wide.
  expectPositions(result.positions, {{"wendrel", {292, 0}},
                                     {"V", {108, 112}},
                                     {"W", {544, 112}},
                                     {"e1", {136, 244}},
                                     {"e2", {322, 244}},
                                     {"e3", {229, 450}},  // alone in its row: centred
                                     {"e4", {665, 656}}});
  // Each band is 206 high and starts where the one above ends: 208, 414, 620, down to 826. Its
  // entities start 36 below its top. The width 976 is the right edge of lane W, 544 + 412 = 956,
  // plus 20.
  ASSERT_EQ(result.bands.size(), 3);
  EXPECT_EQ(result.bands[0], (ColumnLayouts::Band{"prospects", Rect(0, 208, 976, 206)}));
  EXPECT_EQ(result.bands[1], (ColumnLayouts::Band{"demo", Rect(0, 414, 976, 206)}));
  EXPECT_EQ(result.bands[2], (ColumnLayouts::Band{"active", Rect(0, 620, 976, 206)}));
  // The view's height less 130, over the bottom of the last band. A width of 956 fits 1400
  // unscaled, so the height decides.
  const double zoom = 770.0 / 826;
  EXPECT_NEAR(result.camera.zoom, zoom, 1e-12);
  EXPECT_NEAR(result.camera.x, (1400 - 956 * zoom) * 0.5, 1e-9);
  EXPECT_EQ(result.camera.y, 24);

  // Folded lanes place no entity; with none left the bands go and the camera
  // fits root, varrows and the gap below them.
  const auto folded = ColumnLayouts::stages({root(), varrow("V"), entity("a", "V")}, {1400, 300}, {"V"});
  EXPECT_TRUE(folded.bands.isEmpty());
  EXPECT_EQ(folded.positions.size(), 2);
  EXPECT_NEAR(folded.camera.zoom, 0.85, 1e-12);  // (300 − 130) / 208 is below the floor
  // Here (900 − 130) / 208 is about 3.7, so the zoom stops at its cap of 1.
  const auto bare = ColumnLayouts::stages({root(), varrow("V")}, view, {});
  EXPECT_EQ(bare.camera.zoom, 1);
}

TEST(ColumnLayouts, StagesAlwaysThreeBandsAndNoOverlapInABand) {
  QList<GraphItem> items{root(), varrow("V"), varrow("W"), varrow("U")};
  for (int i = 0; i < 23; ++i)
    items.append(entity(QString::number(i), i % 3 == 0 ? "V" : i % 3 == 1 ? "W" : "U", i % 4 ? "demo" : "active"));
  const auto result = ColumnLayouts::stages(items, view, {});
  ASSERT_EQ(result.bands.size(), 3);
  EXPECT_EQ(result.bands[0].frame.height, 156 + 50);  // no prospects: one row
  for (int i = 0; i < 23; ++i)
    for (int j = i + 1; j < 23; ++j) {
      // Two entities without a position would both read as the default point and so collide here.
      // The inset keeps frames that merely touch from counting as an overlap.
      const Rect a(result.positions.value(QString::number(i)), {170, 140});
      const Rect b(result.positions.value(QString::number(j)), {170, 140});
      EXPECT_FALSE(a.insetBy(0.5, 0.5).intersects(b.insetBy(0.5, 0.5))) << i << " " << j;
    }
  // A very wide arrangement stays at zoom 0.85 and starts at x 20.
  QList<GraphItem> wide{root()};
  // Thirty lanes of 412 with gaps of 24 span 13056, still about 11098 at zoom 0.85, so centring
  // them in 1400 would give a negative x.
  for (int i = 0; i < 30; ++i) wide.append(varrow(QString::number(i)));
  const auto camera = ColumnLayouts::stages(wide, view, {}).camera;
  EXPECT_EQ(camera, (Camera{20, 24, 0.85}));
}

TEST(ColumnLayouts, BandsByKeyShareRowsAcrossFarLanes) {
  const QList<GraphItem> items{root(), varrow("V"), varrow("W"), entity("a", "V"), entity("b", "V"), entity("c", "W"),
                               entity("d", "W"), entity("loose", "")};
  const QHash<QString, QString> keys{{"a", "k1"}, {"b", "k1"}, {"c", "k2"}};
  const auto result = ColumnLayouts::countries(items, keys, view);
  expectPositions(result.positions, {{"wendrel", {184, 0}},
                                     {"V", {0, 112}},
                                     {"W", {436, 112}},
                                     {"a", {28, 236}},
                                     {"b", {214, 236}},
                                     {"c", {557, 236}},   // its lane is far from k1's: same row
                                     {"d", {557, 436}}}); // the empty key shares c's lane: 24 below
  EXPECT_TRUE(result.bands.isEmpty());
  // The lanes span 412 + 24 + 412 = 848, and (1400 − 848) / 2 = 276.
  EXPECT_EQ(result.camera, (Camera{276, 24, 1}));
}

TEST(ColumnLayouts, RelatedBandsByConnectedGroups) {
  // b comes before a here but after it in the records below, so the two orders differ.
  const QList<GraphItem> items{root(), varrow("V"), varrow("W"), entity("b", "V"), entity("a", "V"), entity("c", "W"),
                               entity("d", "W")};
  const QList<CloudRecord> entities{record(R"({"id":"a"})"), record(R"({"id":"b"})"), record(R"({"id":"c"})"),
                                    record(R"({"id":"d"})")};
  struct Row {
    const char* name;
    QList<CloudRecord> connections;
    QHash<QString, double> y;
  };
  // Only y is compared: 236 is the first band and 436 the second. The chain lists b-c before a-b,
  // so its group must join up whatever the order of the connections.
  const Row rows[] = {
      {"no connections: one band", {}, {{"a", 236}, {"b", 236}, {"c", 236}, {"d", 236}}},
      {"a connection to no entity changes nothing",
       {record(R"({"source_id":"a","target_id":"zz"})")},
       {{"a", 236}, {"b", 236}, {"c", 236}, {"d", 236}}},
      {"connected pair first, the rest below",
       {record(R"({"source_id":"c","target_id":"a"})")},
       {{"a", 236}, {"c", 236}, {"b", 436}, {"d", 436}}},
      {"chain a-b, b-c keyed by the smallest",
       {record(R"({"source_id":"b","target_id":"c"})"), record(R"({"source_id":"a","target_id":"b"})")},
       {{"b", 236}, {"a", 236}, {"c", 236}, {"d", 436}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = ColumnLayouts::related(items, entities, row.connections, view);
    for (auto it = row.y.begin(); it != row.y.end(); ++it)
      EXPECT_NEAR(result.positions.value(it.key()).y, it.value(), 1e-9) << it.key().toStdString();
  }
}
