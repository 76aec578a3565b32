#include "graph/compact_layout.h"
#include "graph/header_metrics.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QSet>

#include <cmath>
#include <random>

using namespace sylvarin;

namespace {

using Kind = GraphItem::Kind;

GraphItem root(Point at = {0, 0}, const QString& name = "Acme") {
  return {"wendrel", name, "", Kind::root, Rect(at, {480, 64}), "", Size{174, 36}, "prospects"};
}
GraphItem varrow(const QString& id, Point at) {
  return {id, id, "wendrel", Kind::varrow, Rect(at, {412, 64}), "", Size{64, 36}, "prospects"};
}
GraphItem entity(const QString& id, const QString& parent) {
  return {id, id, parent, Kind::entity, Rect(0, 0, 170, 140), "", std::nullopt, "prospects"};
}

// The union of a header's display rectangles at the zooms 0.12 … 1 with the
// caption width estimated from its card.
Rect footprint(const GraphItem& h, double viewWidth) {
  const double chrome = viewWidth < 600 ? 256 : 396;
  const double w = h.kind == Kind::root && h.name == "Wendrel" ? std::min(h.frame.width, 174.0)
                                                               : std::min(h.frame.width, std::max(h.frame.width - chrome + 24, 64.0));
  Rect out = Rect::null();
  for (int m = 12; m <= 100; ++m) {
    const double z = m / 100.0, a = std::max(1 / z, 1.0), b = std::max(0.55 / z, 1.0);
    out = out.united(Rect(h.frame.midX() - a * w / 2, h.frame.minY() + (b - a) * h.frame.height, a * w, a * h.frame.height));
  }
  return out;
}

// Closer than 16 on both axes (with a little slack for rounding).
bool within16(const Rect& a, const Rect& b) {
  constexpr double m = 16 - 1e-6;
  return a.minX() < b.maxX() + m && b.minX() < a.maxX() + m && a.minY() < b.maxY() + m && b.minY() < a.maxY() + m;
}

}  // namespace

TEST(CompactLayout, NothingToArrange) {
  for (const QList<GraphItem>& items : {QList<GraphItem>{}, QList<GraphItem>{root()},
                                        QList<GraphItem>{varrow("V", {0, 0}), entity("a", "V")}}) {
    for (const auto& result : {CompactLayout::arrange(items, {1400, 900}, std::nullopt),
                               CompactLayout::organize(items, {1400, 900}, std::nullopt)}) {
      EXPECT_TRUE(result.positions.isEmpty());
      EXPECT_EQ(result.camera, (Camera{20, 24, 1}));
    }
  }
}

TEST(CompactLayout, ColumnsNearestFourToThree) {
  for (int n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    QList<GraphItem> items{root({0, -2000}), varrow("V", {0, 0})};
    for (int i = 0; i < n; ++i) items.append(entity(QString::number(i), "V"));
    const auto result = CompactLayout::arrange(items, {1400, 900}, std::nullopt);
    // The first row holds `columns` cards (the last one may hold fewer).
    const double top = result.positions.value(QStringLiteral("0")).y;
    int first = 0;
    for (int i = 0; i < n; ++i) first += result.positions.value(QString::number(i)).y == top;
    const int expected = n == 1 ? 1 : n <= 4 ? 2 : n <= 9 ? 3 : n <= 16 ? 4 : 5;
    EXPECT_EQ(first, expected);
  }
}

TEST(CompactLayout, RowsStartBelowTheFootprintAndStayCentred) {
  const QList<GraphItem> items{root({2000, -3000}), varrow("V", {0, 0}), varrow("E", {5000, 0}), entity("a", "V"),
                               entity("b", "V"), entity("c", "V"), entity("free", "")};
  for (const double width : {1400.0, 500.0}) {
    SCOPED_TRACE(width);
    const auto result = CompactLayout::arrange(items, {width, 900}, std::nullopt);
    const Rect foot = footprint(items[1], width);
    const double top = std::max(64.0 + 40, foot.maxY() + 300);
    EXPECT_NEAR(result.positions.value("a").y, top, 1e-9);
    EXPECT_NEAR(result.positions.value("c").y, top + 156, 1e-9);
    // Rows of two and one, each centred under the varrow (centre 206).
    EXPECT_NEAR(result.positions.value("a").x, 206 - 178, 1e-9);
    EXPECT_NEAR(result.positions.value("b").x, 206 - 178 + 186, 1e-9);
    EXPECT_NEAR(result.positions.value("c").x, 206 - 85, 1e-9);
    // The root and varrows keep their places; an entity without a varrow gets none.
    EXPECT_EQ(result.positions.value("V"), (Point{0, 0}));
    EXPECT_EQ(result.positions.value("E"), (Point{5000, 0}));
    EXPECT_EQ(result.positions.value("wendrel"), (Point{2000, -3000}));
    EXPECT_FALSE(result.positions.contains("free"));
  }
  // A narrow view uses the smaller chrome: a wider caption estimate, a taller
  // footprint is not implied but the width differs.
  EXPECT_GT(footprint(items[1], 500).width, footprint(items[1], 1400).width);
}

TEST(CompactLayout, ANarrowViewWidensTheCaptionEstimate) {
  // W's footprint reaches V's first row only when the caption estimate uses
  // the narrow view's 256-point chrome (180 wide instead of 64).
  const QList<GraphItem> items{root({0, -3000}), varrow("V", {0, 0}), varrow("W", {700, 500}), entity("a", "V"),
                               entity("b", "V")};
  const double start = 4.583333333333334 * 64 + 300;  // V's footprint bottom + 300
  EXPECT_NEAR(CompactLayout::arrange(items, {1400, 900}, std::nullopt).positions.value("a").y, start, 1e-9);
  const double belowW = 500 + 4.583333333333334 * 64 + 16;
  EXPECT_NEAR(CompactLayout::arrange(items, {599, 900}, std::nullopt).positions.value("a").y, belowW, 1e-9);
  EXPECT_NEAR(CompactLayout::arrange(items, {600, 900}, std::nullopt).positions.value("a").y, start, 1e-9);
}

TEST(CompactLayout, SectionsByGroupWithGaps) {
  const QList<GraphItem> items{root({0, -3000}), varrow("V", {0, 0}), entity("a", "V"), entity("b", "V"),
                               entity("c", "V"), entity("d", "V")};
  const QList<GraphGroup> groups{{"country:V:DE", "Germany", {"a", "c"}, {}}, {"criterion:G", "Key", {"c", "d"}, {}}};
  const auto result = CompactLayout::arrange(items, {1400, 900}, groups);
  // Sections: "0:country:V:DE" (a), "0:country:V:DE|1:criterion:G" (c),
  // "1:criterion:G" (d), "2:ungrouped" (b).
  const double clearance = std::max(28.0 * 1 + 16, 36.0) / 0.12;
  const Rect foot = footprint(items[1], 1400);
  // Every section's first row keeps the clearance above it free, so the first
  // row also clears the varrow's footprint by 16, and a gap smaller than the
  // clearance gives way to it.
  const double y0 = foot.maxY() + 16 + clearance;
  const double y1 = y0 + 156 + std::max(28.0 * 1 + 28, 36.0) / 0.12;
  const double y2 = y1 + 156 + clearance;  // no new key: gap 300, below the clearance
  const double y3 = y2 + 156 + clearance;
  EXPECT_NEAR(result.positions.value("a").y, y0, 1e-9);
  EXPECT_NEAR(result.positions.value("c").y, y1, 1e-9);
  EXPECT_NEAR(result.positions.value("d").y, y2, 1e-9);
  EXPECT_NEAR(result.positions.value("b").y, y3, 1e-9);
}

TEST(CompactLayout, LargerBlockFirstAndLaterRowsPushedDown) {
  // Two varrows side by side whose blocks would overlap: the block of the
  // one with more entities is placed first, the other's rows move down.
  QList<GraphItem> items{root({0, -3000}), varrow("small", {0, 0}), varrow("big", {300, 0})};
  for (int i = 0; i < 9; ++i) items.append(entity("b" + QString::number(i), "big"));
  items.append(entity("s0", "small"));
  const auto result = CompactLayout::arrange(items, {1400, 900}, std::nullopt);
  const Rect foot = footprint(items[2], 1400);
  EXPECT_NEAR(result.positions.value("b0").y, std::max(104.0, foot.maxY() + 300), 1e-9);
  // The small block's row sits exactly 16 below the big block's last row.
  const double lastBig = result.positions.value("b8").y;
  EXPECT_NEAR(result.positions.value("s0").y, lastBig + 140 + 16, 1e-9);
}

TEST(CompactLayout, NoRowComesWithin16OfAnother) {
  std::mt19937 random(77);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::uniform_real_distribution<double> place(-3000, 3000);
    QList<GraphItem> items{root({place(random), place(random)})};
    const int varrows = std::uniform_int_distribution<int>(1, 6)(random);
    for (int v = 0; v < varrows; ++v) items.append(varrow("v" + QString::number(v), {place(random), place(random)}));
    const int entities = std::uniform_int_distribution<int>(0, 60)(random);
    QList<GraphGroup> groups{{"country:x", "X", {}, {}}, {"criterion:y", "Y", {}, {}}};
    for (int e = 0; e < entities; ++e) {
      const QString id = "e" + QString::number(e);
      items.append(entity(id, "v" + QString::number(std::uniform_int_distribution<int>(0, varrows - 1)(random))));
      if (e % 3 == 0) groups[0].members.insert(id);
      if (e % 4 == 0) groups[1].members.insert(id);
    }
    const double width = round % 2 ? 500 : 1400;
    const auto result = CompactLayout::arrange(items, {width, 900}, round % 3 ? std::optional(groups) : std::nullopt);
    QList<Rect> cards, headers;
    for (const GraphItem& item : items) {
      if (item.kind == Kind::entity) {
        ASSERT_TRUE(result.positions.contains(item.id));
        cards.append(Rect(result.positions.value(item.id), {170, 140}));
      } else {
        headers.append(item.frame);
        headers.append(footprint(item, width));
      }
    }
    for (qsizetype i = 0; i < cards.size(); ++i) {
      for (qsizetype j = i + 1; j < cards.size(); ++j) EXPECT_FALSE(within16(cards[i], cards[j])) << i << " " << j;
      for (const Rect& h : headers) EXPECT_FALSE(within16(cards[i], h)) << i;
    }
    EXPECT_GE(result.camera.zoom, 0.12);
    EXPECT_LE(result.camera.zoom, 1);
  }
}

TEST(CompactLayout, CameraFitsSmallGraphsAtFullSizeAndLargeOnesAtTheFloor) {
  const QList<GraphItem> small{root({100, 50}), varrow("V", {100, 200})};
  const auto camera = CompactLayout::arrange(small, {1400, 900}, std::nullopt).camera;
  // Bounds (100, 50, 480, 214): centred at zoom 1, top 24 below the view's.
  EXPECT_EQ(camera, (Camera{(1400 - 480) / 2.0 - 100, 24 - 50, 1}));
  QList<GraphItem> big{root({0, 0}), varrow("V", {0, 0}), varrow("W", {90000, 0})};
  EXPECT_EQ(CompactLayout::arrange(big, {1400, 900}, std::nullopt).camera.zoom, 0.12);
}

TEST(CompactLayout, OrganizeShelvesSlotsThenArranges) {
  QList<GraphItem> items{root({999, 999}), varrow("V", {-500, 7000}), varrow("empty", {0, 0})};
  for (int i = 0; i < 12; ++i) items.append(entity(QString::number(i), "V"));
  const auto result = CompactLayout::organize(items, {1400, 900}, std::nullopt);
  // V: 4 columns (√(12·140/170·4/3) ≈ 3.63) by 3 rows: slot 744 by 1368. The
  // empty varrow: 1 column, 0 rows: slot 533.3 by 900.
  const double slotV = 744, slotEmpty = 64 / 0.12;
  const double total = (slotV + 360) * (1368 + 360) + (slotEmpty + 360) * (900 + 360);
  const double limit = std::max(slotV, std::sqrt(total * (1400.0 / 816)));
  EXPECT_NEAR(result.positions.value("V").x, (slotV - 412) / 2, 1e-9);
  EXPECT_NEAR(result.positions.value("V").y, 900, 1e-9);
  const bool sameShelf = slotV + 360 + slotEmpty <= limit;
  EXPECT_NEAR(result.positions.value("empty").x, sameShelf ? slotV + 360 + (slotEmpty - 412) / 2 : (slotEmpty - 412) / 2,
              1e-9);
  EXPECT_NEAR(result.positions.value("empty").y, sameShelf ? 900 : 900 + 1368 + 360, 1e-9);
  EXPECT_NEAR(result.positions.value("wendrel").x, (limit - 480) / 2, 1e-9);
  EXPECT_NEAR(result.positions.value("wendrel").y, 100, 1e-9);
  QSet<double> columns;
  for (int i = 0; i < 12; ++i) columns.insert(result.positions.value(QString::number(i)).x);
  EXPECT_EQ(columns.size(), 4);  // three full rows of four
  // Without a root, organize is arrange.
  items.removeFirst();
  EXPECT_TRUE(CompactLayout::organize(items, {1400, 900}, std::nullopt).positions.isEmpty());
}

// The stand-in's demo workspace: four varrows ("Online" under "Retail") of
// nine entities each, the first and third with a logo. Their slots are alike
// but for the logos' taller captions, and the four do not fit one shelf of
// the row limit: what does not fit goes to a shelf below the tallest slot, so
// "Auto arrange" puts one varrow (by height, then id) far below the others.
TEST(CompactLayout, TheDemoWorkspacesShapeShelvesItsSlotsByTheRowLimit) {
  const QJsonObject logo{{"version", "1"}, {"width", 120}, {"height", 48}};
  const QStringList names{"Retail", "Wholesale", "Partners", "Online"};
  QList<GraphItem> items;
  const HeaderSizes rootSizes =
      HeaderMetrics::sizes("Sylvarin Demo Co.", true, QJsonObject{{"version", "1"}, {"width", 400}, {"height", 100}});
  items.append({"wendrel", "Sylvarin Demo Co.", "", Kind::root, Rect({440, 70}, rootSizes.card), "1", rootSizes.caption,
                "prospects"});
  struct Slot {
    QString id;
    double width, height, cardWidth;
  };
  QList<Slot> shelved;
  for (int i = 0; i < 4; ++i) {
    const std::optional<QJsonObject> mark = i % 2 == 0 ? std::optional(logo) : std::nullopt;
    const HeaderSizes sizes = HeaderMetrics::sizes(names[i], false, mark);
    const QString id = QStringLiteral("v%1").arg(i);
    items.append({id, names[i], i == 3 ? "v0" : "wendrel", Kind::varrow, Rect({500.0 * i, 400}, sizes.card), "",
                  sizes.caption, "prospects"});
    // Nine entities: 4 columns (√(9·140/170·4/3) ≈ 3.14, rounded up) by 3 rows.
    const double width = std::max({sizes.card.width, sizes.caption.width / 0.12, 4 * 186.0});
    const double height = std::max(sizes.card.height, sizes.caption.height / 0.12) + 600 + 3 * 156;
    shelved.append({id, width, height, sizes.card.width});
  }
  for (int e = 0; e < 36; ++e) items.append(entity(QStringLiteral("e%1").arg(e), QStringLiteral("v%1").arg(e % 4)));
  std::stable_sort(shelved.begin(), shelved.end(), [](const Slot& a, const Slot& b) {
    return a.height != b.height ? a.height > b.height : a.id < b.id;
  });
  for (const Size view : {Size{1100, 800}, Size{1150, 830}, Size{1600, 900}}) {
    SCOPED_TRACE(view.width);
    double total = 0, widest = 0;
    for (const Slot& s : shelved) {
      total += (s.width + 360) * (s.height + 360);
      widest = std::max(widest, s.width);
    }
    const double limit = std::max(widest, std::sqrt(total * std::max(view.width / (view.height - 84), 1.0)));
    const auto result = CompactLayout::organize(items, view, std::nullopt);
    double x = 0, y = 900, shelf = 0;
    int shelves = 1;
    for (const Slot& s : shelved) {
      if (x > 0 && x + s.width > limit) {
        y += shelf + 360;
        x = 0;
        shelf = 0;
        ++shelves;
      }
      EXPECT_NEAR(result.positions.value(s.id).x, x + (s.width - s.cardWidth) / 2, 1e-9) << s.id.toStdString();
      EXPECT_NEAR(result.positions.value(s.id).y, y, 1e-9) << s.id.toStdString();
      x += s.width + 360;
      shelf = std::max(shelf, s.height);
    }
    EXPECT_GE(shelves, 2);  // one shelf never holds all four
    // Every card has a place of its own.
    QList<Rect> cards;
    for (int e = 0; e < 36; ++e) cards.append(Rect(result.positions.value(QStringLiteral("e%1").arg(e)), {170, 140}));
    for (int a = 0; a < cards.size(); ++a)
      for (int b = a + 1; b < cards.size(); ++b) EXPECT_FALSE(within16(cards[a], cards[b])) << a << " " << b;
  }
}
