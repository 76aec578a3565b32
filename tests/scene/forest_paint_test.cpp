#include "ui/palette.h"
#include "scene/forest_atlas.h"
#include "scene/forest_atmosphere.h"
#include "scene/forest_canvas.h"
#include "scene/forest_clouds.h"
#include "scene/forest_terrain_layer.h"
#include "scene/forest_terrain_paint.h"

#include "scene_fixture.h"

#include <QPainter>
#include <QPainterPath>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sylvarin {
namespace {

using testing::card;
using K = GraphItem::Kind;
namespace Paint = ForestTerrainPaint;

TEST(ForestHash, Table) {
  struct Row {
    std::int64_t i, j, k;
    double value;
  } rows[] = {
      {0, 0, 0, 0},           {1, 0, 0, 0.508124},  {0, 1, 0, 0.768275},
      {0, 0, 1, 0.227729},    {1, 2, 3, 0.239216},  {-1, 0, 0, 0.540498},
      {1 + (std::int64_t(1) << 32), 0, 0, 0.508124},  // only the low 32 bits count
  };
  for (const Row& r : rows) EXPECT_NEAR(forestHash(r.i, r.j, r.k), r.value, 5e-7) << r.i << "," << r.j << "," << r.k;
}

TEST(ForestTerrainGeometry, BlockedThresholdsAtCardsAndRoads) {
  // A card, and far below it its child: a straight vertical road between.
  const QList<GraphItem> items{card("a", K::entity, "", Rect(0, 0, 100, 100)),
                               card("b", K::entity, "a", Rect(0, 3000, 100, 100))};
  const Paint::Geometry g(items, 1);
  ASSERT_EQ(g.curves.size(), 1);
  const double r = 10;
  struct Row {
    const char* name;
    double x, y;
    bool blocked;
  } rows[] = {
      {"r + 64 right of the card", 100 + r + 64, 50, false},
      {"just nearer the card", 100 + r + 63.999, 50, true},
      {"r + 64 off the card's corner", 100 + (r + 64) / std::sqrt(2.0), -(r + 64) / std::sqrt(2.0), false},
      {"inside the card", 50, 50, true},
      {"r + 38 beside the road", 50 + r + 38, 1500, false},
      {"just nearer the road", 50 + r + 37.999, 1500, true},
      {"on the road", 50, 1500, true},
  };
  for (const Row& row : rows) EXPECT_EQ(g.blocked(row.x, row.y, r), row.blocked) << row.name;
}

TEST(ForestTerrainGeometry, NoRoadWithoutAListedParent) {
  const QList<GraphItem> items{card("wendrel", K::root, "", Rect(0, 0, 200, 60), Size{200, 60}),
                               card("e", K::entity, "missing", Rect(0, 400, 170, 140))};
  const Paint::Geometry g(items, 0.5);
  EXPECT_TRUE(g.curves.isEmpty());
  EXPECT_TRUE(g.pathIndex.query(Rect(-1e6, -1e6, 2e6, 2e6)).empty());
  EXPECT_EQ(g.topology, (QList<QString>{QStringLiteral("wendrel") + QChar(0), QStringLiteral("e") + QChar(0) + "missing"}));
  // A header's road runs from its display frame's centre.
  const QList<GraphItem> linked{items[0], card("v", K::varrow, "wendrel", Rect(0, 400, 180, 50), Size{180, 50})};
  const Paint::Geometry h(linked, 0.5);
  ASSERT_EQ(h.curves.size(), 1);
  const Rect d = linked[0].displayFrame(0.5);
  EXPECT_DOUBLE_EQ(h.curves[0].points.first().x, d.midX());
  EXPECT_DOUBLE_EQ(h.curves[0].points.first().y, d.midY());
  EXPECT_EQ(h.curves[0].points.size(), 17);
}

TEST(ForestTerrainPaint, ReliefIsTransparentOnFlatGroundAndNeverStrong) {
  const QImage relief = Paint::relief();
  ASSERT_EQ(relief.size(), QSize(256, 256));
  int flat = 0, maxAlpha = 0;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      const QRgb p = relief.pixel(x, y);
      maxAlpha = std::max(maxAlpha, qAlpha(p));
      if (qAlpha(p) == 0) {
        ++flat;
        EXPECT_EQ(p, 0u) << x << "," << y;
      }
      EXPECT_LE(qRed(p), qAlpha(p));
    }
  EXPECT_GT(flat, 0);
  EXPECT_EQ(maxAlpha, 122);  // 0.48 × 255, reached where the slope is steep
}

// The mean colour step between two columns (or rows) of a picture.
double step(const QImage& image, bool columns, int a, int b) {
  double total = 0;
  for (int i = 0; i < 1024; ++i) {
    const QRgb p = columns ? image.pixel(a, i) : image.pixel(i, a);
    const QRgb q = columns ? image.pixel(b, i) : image.pixel(i, b);
    total += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
  }
  return total / 1024;
}

TEST(ForestTerrainPaint, GroundTexturesTileSeamlessly) {
  for (bool sand : {false, true}) {
    const QImage ground = Paint::ground(sand);
    ASSERT_EQ(ground.size(), QSize(1024, 1024));
    double inside = 0;
    for (int c = 100; c < 1000; c += 100) inside += step(ground, true, c, c + 1) / 9;
    // Across the wrap the picture changes no more than between neighbours
    // inside it (a shape cut at the edge would jump).
    EXPECT_LT(step(ground, true, 1023, 0), 2 * inside + 0.5) << sand;
    EXPECT_LT(step(ground, false, 1023, 0), 2 * inside + 0.5) << sand;
  }
}

TEST(ForestTerrainPaint, ClearingsFollowCardsAndRoads) {
  const Paint::Atlas atlas = Paint::Atlas::build();
  const QList<GraphItem> items{card("a", K::entity, "", Rect(100, 100, 170, 140)),
                               card("b", K::entity, "a", Rect(100, 700, 170, 140))};
  const Paint::Geometry g(items, 1);
  const QImage tile = Paint::tile(0, 0, 1, g, atlas);
  ASSERT_EQ(tile.size(), QSize(516, 516));
  // Level 1: world (x, y) is pixel (x + 2, y + 2). Sand under the card and
  // on the road, grass far from both.
  const auto sandy = [](QRgb p) {
    const QColor sand = Palette::sand();
    return std::abs(qRed(p) - sand.red()) + std::abs(qGreen(p) - sand.green()) + std::abs(qBlue(p) - sand.blue()) < 40;
  };
  EXPECT_TRUE(sandy(tile.pixel(185 + 2, 170 + 2)));
  EXPECT_TRUE(sandy(tile.pixel(185 + 2, 470 + 2)));
  EXPECT_FALSE(sandy(tile.pixel(480, 480)));
  // Same world area at half the level: the same ground at half the pixels.
  const QImage coarse = Paint::tile(0, 0, 0.5, g, atlas);
  EXPECT_TRUE(sandy(coarse.pixel(92 + 2, 85 + 2)));
  EXPECT_EQ(Paint::tile(0, 0, 1, g, atlas), tile);  // deterministic
}

// An owner's large book of business as a first sign-in lays it out: the root,
// four varrows (the last under the first) 570 apart, and 3,600 entities dealt
// round them, each lane's 900 in a grid of three columns below its varrow.
QList<GraphItem> largeBook() {
  QList<GraphItem> items{card("wendrel", K::root, "", Rect(440, 70, 560, 64), Size{230, 36})};
  for (int v = 0; v < 4; ++v)
    items.append(card(QStringLiteral("v%1").arg(v), K::varrow, v == 3 ? "v0" : "wendrel",
                      Rect(570.0 * v, 400, 520, 64), Size{124, 36}));
  for (int i = 0; i < 3600; ++i) {
    const int v = i % 4, k = i / 4;
    items.append(card(QStringLiteral("e%1").arg(i), K::entity, QStringLiteral("v%1").arg(v),
                      Rect(570.0 * v + 190 * (k % 3), 500 + 170.0 * (k / 3), 170, 140)));
  }
  return items;
}

double distanceToRect(Point p, const Rect& r) {
  const double dx = std::max({r.minX() - p.x, 0.0, p.x - r.maxX()});
  const double dy = std::max({r.minY() - p.y, 0.0, p.y - r.maxY()});
  return std::hypot(dx, dy);
}

// How near segment a–b comes to rectangle r.
double segmentDistance(Point a, Point b, const Rect& r) {
  // Crossing the rectangle, or a corner nearest, or an end nearest.
  const auto crosses = [&] {
    if (distanceToRect(a, r) == 0 || distanceToRect(b, r) == 0) return true;
    const auto side = [](Point p, Point q, Point o) { return (q.x - p.x) * (o.y - p.y) - (q.y - p.y) * (o.x - p.x); };
    const Point corners[] = {{r.minX(), r.minY()}, {r.maxX(), r.minY()}, {r.maxX(), r.maxY()}, {r.minX(), r.maxY()}};
    for (int i = 0; i < 4; ++i) {
      const Point c = corners[i], d = corners[(i + 1) % 4];
      if (side(a, b, c) * side(a, b, d) <= 0 && side(c, d, a) * side(c, d, b) <= 0) return true;
    }
    return false;
  };
  if (crosses()) return 0;
  const auto toSegment = [&](Point p) {
    const double bx = b.x - a.x, by = b.y - a.y, len2 = bx * bx + by * by;
    const double t = len2 == 0 ? 0 : std::clamp(((p.x - a.x) * bx + (p.y - a.y) * by) / len2, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * bx), p.y - (a.y + t * by));
  };
  return std::min({distanceToRect(a, r), distanceToRect(b, r), toSegment({r.minX(), r.minY()}),
                   toSegment({r.maxX(), r.minY()}), toSegment({r.maxX(), r.maxY()}), toSegment({r.minX(), r.maxY()})});
}

// How near road `c`'s true curve comes to `r` (measured along 512 chords,
// which stray from the curve by well under a unit here).
double roadDistance(const Paint::Curve& c, const Rect& r) {
  double nearest = std::numeric_limits<double>::infinity();
  Point last = c.control[0];
  for (int k = 1; k <= 512; ++k) {
    const double t = k / 512.0, u = 1 - t;
    const double a = u * u * u, b = 3 * u * u * t, cc = 3 * u * t * t, d = t * t * t;
    const Point q{a * c.control[0].x + b * c.control[1].x + cc * c.control[2].x + d * c.control[3].x,
                  a * c.control[0].y + b * c.control[1].y + cc * c.control[2].y + d * c.control[3].y};
    nearest = std::min(nearest, segmentDistance(last, q, r));
    last = q;
  }
  return nearest;
}

// The painted square of tile (x, y) at `level`, in world units.
Rect paintedSquare(int x, int y, double level) {
  return Rect(512.0 * x / level - 2 / level, 512.0 * y / level - 2 / level, 516 / level, 516 / level);
}

// Over the large book, a tile draws the roads that pass near it, found by
// their paths, not their boxes (a deep card's road has a box from its varrow
// down to it, over the whole column of cards above it, and the box of a road
// to a lane's far column spans the lane); those running upright across it,
// however many, cost one fill a band, so a tile's fills are bounded by the
// cards near it and the few bends (painted road by road, the tile at the
// lanes' top took three fills for each of its 2,682 roads). The ground
// cover measures only the road chords near each point it tries.
TEST(ForestTerrainPaint, LargeBookTileWorkIsBoundedByWhatPassesTheTile) {
  const QList<GraphItem> items = largeBook();
  const Paint::Geometry g(items, 0.5);
  ASSERT_EQ(g.curves.size(), 3604);
  const Paint::Atlas atlas = Paint::Atlas::build();
  struct Row {
    const char* name;
    int x, y;
    double level;
  };
  // Level 0.5 is the first view's on a laptop's screen; 2 a zoom near the
  // cards; 1/8 far out. The lanes span x 0 to 2260, y 400 to 51,500.
  const Row rows[] = {
      {"the varrows' row, zoomed in", 1, 1, 2},        {"a lane's far column, zoomed in", 2, 40, 2},
      {"the middle of lane 0, zoomed in", 0, 200, 2},   {"the first view's middle", 1, 1, 0.5},
      {"deep in the lanes", 1, 30, 0.5},                {"below the last row", 1, 52, 0.5},
      {"far out, the lanes' middle", 0, 3, 0.125},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Rect P = paintedSquare(row.x, row.y, row.level);
    const Rect near(P.x - 256, P.y - 256, P.width + 512, P.height + 512);
    // What really passes: the roads within a band's reach of the tile (they
    // must be drawn) and those within the search margin and a piece's hull
    // beyond it (they may be).
    int reaching = 0, passing = 0, boxes = 0;
    for (const Paint::Curve& c : g.curves) {
      boxes += c.bounds.intersects(near) ? 1 : 0;
      if (!c.bounds.intersects(near)) continue;
      const double d = roadDistance(c, P);
      reaching += d <= 68 + 2 / row.level ? 1 : 0;
      passing += d <= 256 + 512 ? 1 : 0;
    }
    Paint::TileWork work;
    Paint::tile(row.x, row.y, row.level, g, atlas, &work);
    EXPECT_GE(work.roads, reaching);
    EXPECT_LE(work.roads, passing);
    // The roads running upright across the tile are laid together, a fill
    // a band; only bends and level roads are stroked one by one.
    EXPECT_EQ(work.rowed + work.pieces, work.roads) << "a road of one run each here";
    EXPECT_LE(work.pieces, 64);
    // A run is solved exactly every few rows and followed straight between,
    // and each row's spans are merged in one pass a band (not a count over
    // every sixteenth of a pixel across the row): the work grows with the
    // spans laid, not with the tile's width.
    EXPECT_LE(work.curveSteps, work.rowSpans / 2 + 8 * std::int64_t(work.rowed)) << work.rowSpans;
    EXPECT_LE(work.mergeSteps, 3 * (2 * std::int64_t(passing) * 516 + work.rowSpans)) << work.rowSpans;
    EXPECT_LE(work.clearingFills, 3 * (int(g.index.query(near).size()) + work.pieces + 1));
    // Each chord measured lies near a point tried: the tile's cells hold at
    // most (tile / 384 + 2)² of them, nine tries each; a tried square meets
    // the pieces of the roads passing it.
    const double cells = std::pow(std::ceil(P.width / 384) + 2, 2);
    EXPECT_LE(double(work.chordTests), cells * 9 * 3 * std::max(passing, 1)) << boxes;
  }
}

// The clearings of `g` on tile (x, y) at `level`, every card and every road
// near filled one by one in its three bands (the shapes they stand for).
QImage clearingsShapeByShape(const Paint::Geometry& g, const Paint::Atlas& atlas, int x, int y, double level) {
  QImage image(516, 516, QImage::Format_ARGB32_Premultiplied);
  image.fill(Palette::grass());
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.translate(2 - 512.0 * x, 2 - 512.0 * y);
  p.scale(level, level);
  const Rect P = paintedSquare(x, y, level);
  const Rect near(P.x - 256, P.y - 256, P.width + 512, P.height + 512);
  QBrush sand(atlas.sand);
  sand.setTransform(QTransform::fromScale(1024.0 / atlas.sand.width(), 1024.0 / atlas.sand.height()));
  p.setPen(Qt::NoPen);
  for (const auto& [band, brush] : {std::pair{30.0, QBrush(Palette::sandEdge())},
                                    std::pair{14.0, QBrush(Palette::sandMiddle())}, std::pair{0.0, sand}}) {
    for (int i : g.index.query(near)) {
      const Rect r = g.rects[i];
      const double grow = band + 64, corner = std::min(band + 94, 150.0);
      QPainterPath shape;
      shape.addRoundedRect(QRectF(r.x - grow, r.y - grow, r.width + 2 * grow, r.height + 2 * grow), corner, corner);
      p.fillPath(shape, brush);
    }
    QPainterPathStroker stroker;
    stroker.setWidth(2 * band + 76);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    for (int i : g.pathIndex.query(near)) {
      QPainterPath outline = stroker.createStroke(g.curves[i].path);
      outline.setFillRule(Qt::WindingFill);
      p.fillPath(outline, brush);
    }
  }
  return image;
}

// The clearings drawn as one union per band look as the cards' and roads'
// shapes drawn one by one do, where many roads of a lane cross and fan out.
TEST(ForestTerrainPaint, LargeBookClearingsMatchShapeByShapePainting) {
  const QList<GraphItem> items = largeBook();
  const Paint::Geometry g(items, 0.5);
  const Paint::Atlas atlas = Paint::Atlas::build();
  struct Row {
    int x, y;
    double level;
  };
  for (const Row& row : {Row{1, 1, 0.5}, Row{4, 12, 1}, Row{0, 3, 0.125}}) {
    SCOPED_TRACE(QStringLiteral("tile %1, %2 at level %3").arg(row.x).arg(row.y).arg(row.level).toStdString());
    const Rect P = paintedSquare(row.x, row.y, row.level);
    const auto canvas = [&] {
      QImage image(516, 516, QImage::Format_ARGB32_Premultiplied);
      image.fill(Palette::grass());
      return image;
    };
    const auto begin = [&](QPainter& p) {
      p.setRenderHint(QPainter::Antialiasing);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.translate(2 - 512.0 * row.x, 2 - 512.0 * row.y);
      p.scale(row.level, row.level);
    };
    QImage united = canvas();
    const QImage separate = clearingsShapeByShape(g, atlas, row.x, row.y, row.level);
    {
      QPainter p(&united);
      begin(p);
      Paint::clearings(p, P, g, atlas);
    }
    // Edges antialiased once against many times differ by a shade; a hole
    // or a missing road would differ by the sand against the grass.
    int off = 0, sandy = 0;
    for (int y = 0; y < 516; ++y)
      for (int x = 0; x < 516; ++x) {
        const QRgb a = united.pixel(x, y), b = separate.pixel(x, y);
        const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                std::abs(qBlue(a) - qBlue(b))});
        off += d > 24 ? 1 : 0;
        sandy += b != Palette::grass().rgb() ? 1 : 0;
      }
    EXPECT_GT(sandy, 516 * 516 / 10);  // the tile does show clearings
    EXPECT_LE(off, 516 * 516 / 2000) << "of " << sandy << " sandy pixels";
  }
}


// Roads laid row by row from a few solved rows look as their strokes do:
// bundles running together from one header and parting, roads slanted up
// to the limit of laying by rows and past it, a road climbing to a child
// above its parent, at a zoom near the cards, the first view's and far out.
TEST(ForestTerrainPaint, UprightRoadsLaidByRowsLookAsTheirStrokes) {
  const Paint::Atlas atlas = Paint::Atlas::build();
  // Header h at (x, 0) and `n` children below it, `dx` apart across and
  // `dy` apart down, starting `top` below the header.
  const auto fan = [](QList<GraphItem>& items, const QString& h, double x, int n, double dx, double dy, double top) {
    items.append(card(h, K::varrow, "", Rect(x, 0, 520, 64), Size{124, 36}));
    for (int i = 0; i < n; ++i)
      items.append(card(h + QString::number(i), K::entity, h,
                        Rect(x + dx * (i % 3), top + dy * (i / 3), 170, 140)));
  };
  struct Row {
    const char* name;
    int x, y;
    double level;
    QList<GraphItem> items;
    int rowedAtLeast;
    int off = 8, shaded = 64;  // pixels allowed off by more than 24 and by more than 6
  };
  QList<GraphItem> lanes, far, slanted, climbing, touching;
  // Long stretches of open ground between the headers and their cards.
  fan(lanes, "a", 0, 240, 190, 170, 3000);
  fan(lanes, "b", 570, 240, 190, 170, 3000);
  fan(far, "a", 0, 600, 190, 170, 6000);
  fan(far, "b", 1400, 600, 190, 170, 6000);
  // Slant at the middle is twice the run across over the drop: a fifth of
  // the drop across lays by rows, a third is stroked.
  slanted.append(card("p", K::entity, "", Rect(0, 0, 170, 140)));
  slanted.append(card("q", K::entity, "p", Rect(900, 4640, 170, 140)));
  slanted.append(card("r", K::entity, "p", Rect(-1500, 4640, 170, 140)));
  climbing.append(card("up", K::entity, "", Rect(300, 3000, 170, 140)));
  climbing.append(card("down", K::entity, "up", Rect(420, 0, 170, 140)));
  climbing.append(card("deep", K::entity, "up", Rect(200, 9000, 170, 140)));
  // Sides that just meet and just part between neighbours, straight down.
  touching.append(card("t", K::entity, "", Rect(0, 0, 2000, 140)));
  for (int i = 0; i < 8; ++i)
    touching.append(card(QStringLiteral("t%1").arg(i), K::entity, "t", Rect(-85 + 135.75 * i + 1000 - 1000 * (i % 2 == 0), 6000, 170, 140)));
  const Row rows[] = {
      {"two lanes below their headers, zoomed in", 1, 4, 2, lanes, 100},
      {"two lanes below their headers, first view", 0, 1, 0.5, lanes, 200},
      {"two lanes parting, first view", 0, 2, 0.5, lanes, 200},
      // Far out a sixteenth of a pixel is half a unit, and twelve hundred
      // strokes' edges laid over one another darken them.
      {"two lanes far out", 0, 0, 0.125, far, 600, 516 * 516 / 2000, 1500},
      {"slanted within the limit", 0, 4, 0.5, slanted, 1},
      {"slanted past the limit", -2, 4, 0.5, slanted, 0},
      {"slanted within the limit, zoomed in", 2, 9, 2, slanted, 0},
      {"climbing and falling", 0, 2, 0.5, climbing, 1},
      {"sides meeting", 1, 5, 1, touching, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Paint::Geometry g(row.items, 1);
    QImage laid(516, 516, QImage::Format_ARGB32_Premultiplied);
    laid.fill(Palette::grass());
    Paint::TileWork work;
    {
      QPainter p(&laid);
      p.setRenderHint(QPainter::Antialiasing);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.translate(2 - 512.0 * row.x, 2 - 512.0 * row.y);
      p.scale(row.level, row.level);
      Paint::clearings(p, paintedSquare(row.x, row.y, row.level), g, atlas, &work);
    }
    EXPECT_GE(work.rowed, row.rowedAtLeast) << "the case lays roads by rows";
    const QImage stroked = clearingsShapeByShape(g, atlas, row.x, row.y, row.level);
    // Edges antialiased once against many times differ by a shade at most;
    // a side a quarter of a pixel out shows along the road, a gap or a
    // missing road as the sand against the grass.
    int off = 0, shaded = 0, sandy = 0;
    for (int y = 0; y < 516; ++y)
      for (int x = 0; x < 516; ++x) {
        const QRgb a = laid.pixel(x, y), b = stroked.pixel(x, y);
        const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                std::abs(qBlue(a) - qBlue(b))});
        off += d > 24 ? 1 : 0;
        shaded += d > 6 ? 1 : 0;
        sandy += b != Palette::grass().rgb() ? 1 : 0;
      }
    EXPECT_GT(sandy, 516 * 20) << "the tile shows the roads";
    EXPECT_LE(off, row.off) << "of " << sandy << " sandy pixels";
    EXPECT_LE(shaded, row.shaded) << "of " << sandy << " sandy pixels";
  }
}

TEST(ForestTerrainGeometry, SectionsAreTheSameCurve) {
  const std::array<Point, 4> c{Point{0, 0}, Point{0, 500}, Point{900, 500}, Point{900, 1000}};
  const auto at = [](const std::array<Point, 4>& q, double t) {
    const double u = 1 - t, a = u * u * u, b = 3 * u * u * t, cc = 3 * u * t * t, d = t * t * t;
    return Point{a * q[0].x + b * q[1].x + cc * q[2].x + d * q[3].x, a * q[0].y + b * q[1].y + cc * q[2].y + d * q[3].y};
  };
  for (const auto& [t0, t1] : {std::pair{0.0, 1.0}, std::pair{0.0, 0.25}, std::pair{0.5, 1.0},
                               std::pair{0.3125, 0.6875}, std::pair{0.9375, 1.0}}) {
    const std::array<Point, 4> s = Paint::section(c, t0, t1);
    for (double u = 0; u <= 1; u += 0.125) {
      const Point p = at(s, u), q = at(c, t0 + (t1 - t0) * u);
      EXPECT_NEAR(p.x, q.x, 1e-9) << t0 << ".." << t1 << " at " << u;
      EXPECT_NEAR(p.y, q.y, 1e-9) << t0 << ".." << t1 << " at " << u;
    }
  }
}

// Blocking by the road pieces near a point says what measuring every chord
// of every road whose box meets its square says.
TEST(ForestTerrainGeometry, BlockedByPiecesAgreesWithEveryChord) {
  const QList<GraphItem> items = largeBook();
  const Paint::Geometry g(items, 0.5);
  const auto byChords = [&](double x, double y, double r) {
    for (const Paint::Curve& c : g.curves)
      for (int k = 1; k < c.points.size(); ++k) {
        const Point a = c.points[k - 1], b = c.points[k];
        const double bx = b.x - a.x, by = b.y - a.y, len2 = bx * bx + by * by;
        const double t = len2 == 0 ? 0 : std::clamp(((x - a.x) * bx + (y - a.y) * by) / len2, 0.0, 1.0);
        if (std::hypot(x - (a.x + t * bx), y - (a.y + t * by)) < r + 38) return true;
      }
    return false;
  };
  int blocked = 0, tried = 0;
  std::vector<Point> points;
  // Between the root and the varrows, where their roads fan out (down the
  // lanes every point off the cards is near one).
  for (double y = 0; y < 900; y += 19)
    for (double x = -400; x < 2700; x += 41) points.push_back({x, y});
  for (const auto [x, y] : points) {
      for (double r : {7.0, 42.0}) {
        // Off the cards, so that the roads decide.
        bool onCard = false;
        for (int i : g.index.query(Rect(x - r - 102, y - r - 102, 2 * r + 204, 2 * r + 204)))
          onCard = onCard || distanceToRect(Point{x, y}, g.rects[i]) < r + 64;
        if (onCard) continue;
        ++tried;
        const bool want = byChords(x, y, r);
        blocked += want ? 1 : 0;
        ASSERT_EQ(g.blocked(x, y, r), want) << x << "," << y << " r " << r;
      }
  }
  EXPECT_GT(blocked, 20);
  EXPECT_GT(tried - blocked, 20);
}

TEST(ForestAtlas, TreesAreStableAndDifferOnlyInTheCrown) {
  const QImage a = ForestAtlas::tree(3), b = ForestAtlas::tree(3), c = ForestAtlas::tree(4);
  ASSERT_EQ(a.size(), QSize(384, 448));
  EXPECT_EQ(a, b);
  // The crown: cluster centres within 130 × 106.6 of (192, 187), clusters at
  // most 59 across, the under-blob shifted by (5, 12).
  const QRectF crown(192 - 130 - 59 - 1, 187 - 106.6 - 0.8 * 59 - 1, 2 * 130 + 2 * 59 + 7,
                     2 * 106.6 + 1.6 * 59 + 14);
  int differing = 0;
  for (int y = 0; y < 448; ++y)
    for (int x = 0; x < 384; ++x) {
      if (a.pixel(x, y) == c.pixel(x, y)) continue;
      ++differing;
      EXPECT_TRUE(crown.contains(x + 0.5, y + 0.5)) << x << "," << y;
    }
  EXPECT_GT(differing, 1000);
  const auto images = ForestAtlas::levelImages(a);
  const QSize sizes[] = {{384, 448}, {192, 224}, {96, 112}, {48, 56}};
  for (int n = 0; n < 4; ++n) EXPECT_EQ(images[std::size_t(n)].size(), sizes[n]);
}

TEST(ForestAnimation, EaseBreezeAndDelay) {
  EXPECT_NEAR(ForestAnimation::ease(0), 0, 1e-9);  // within bisection accuracy
  EXPECT_NEAR(ForestAnimation::ease(1), 1, 1e-5);
  EXPECT_NEAR(ForestAnimation::ease(0.5), 0.5, 1e-5);
  EXPECT_DOUBLE_EQ(ForestAnimation::ease(-3), ForestAnimation::ease(0));
  EXPECT_DOUBLE_EQ(ForestAnimation::ease(7), ForestAnimation::ease(1));
  EXPECT_LT(ForestAnimation::ease(0.2), 0.2);  // slow in
  const double p = 5.712;
  EXPECT_NEAR(ForestAnimation::breeze(0, p), 0, 1e-9);
  EXPECT_NEAR(ForestAnimation::breeze(p / 4, p), 1, 1e-5);
  EXPECT_NEAR(ForestAnimation::breeze(3 * p / 4, p), -1, 1e-5);
  EXPECT_NEAR(ForestAnimation::breeze(p, p), 0, 1e-5);
  const Camera camera{100, 50, 0.5};
  const QSizeF size(1000, 800);
  EXPECT_DOUBLE_EQ(ForestAnimation::delay(Point{-200, -100}, camera, size), 0);          // top-left corner
  EXPECT_DOUBLE_EQ(ForestAnimation::delay(Point{1800, 1500}, camera, size), 0.42);       // bottom-right
  EXPECT_DOUBLE_EQ(ForestAnimation::delay(Point{1e6, 1e6}, camera, size), 0.42);         // beyond it
  EXPECT_DOUBLE_EQ(ForestAnimation::delay(Point{0.5, 0.5}, Camera{0, 0, 1}, QSizeF(0.5, 0.5)), 0.42 * 0.5);
}

TEST(ForestRoot, PlacesPreparesOnceAndRestsWithoutMotion) {
  ForestRoot root;
  EXPECT_TRUE(root.isHidden());
  root.place(Rect(0, 0, 0, 60));  // zero width: s = 1/480
  EXPECT_FALSE(root.isHidden());
  EXPECT_DOUBLE_EQ(root.xScale(), 1254.0 / 480);
  EXPECT_DOUBLE_EQ(root.position().x(), -630.0 / 480);
  EXPECT_DOUBLE_EQ(root.position().y(), -(30 - 1080.0 / 480));
  QImage picture(100, 200, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::red);
  root.prepare(picture);
  const auto childCount = root.children().size();
  EXPECT_EQ(childCount, 5u);
  EXPECT_EQ(root.trunk()->texture()->source(), QRectF(0, 136, 100, 64));  // bottom 32 %
  EXPECT_EQ(root.leaf()->texture()->source(), QRectF(0, 0, 100, 142));    // top 71 %
  root.prepare(picture);
  EXPECT_EQ(root.children().size(), childCount);
  root.animate(3, false);
  EXPECT_DOUBLE_EQ(root.crown()->zRotation(), 0);
  EXPECT_NEAR(root.cast()->zRotation(), 8 * M_PI / 180, 1e-12);
  root.animate(5.712 / 4, true);
  EXPECT_LT(root.crown()->zRotation(), 0);
}

// Over any stretch of `stepSeconds`, at every scale and density, the crown
// and the cast shadow move by one of their steps at most (a device pixel at
// the crown's top), and at most 60 steps a second ask for no finer wait.
TEST(ForestRoot, NoStepIsSkippedWithinItsStepSeconds) {
  for (const double pixels : {0.25, 0.5, 2.0}) {
    SCOPED_TRACE(pixels);
    ForestRoot root;
    root.place(Rect(0, 0, 220, 64));
    QImage picture(100, 200, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::red);
    root.prepare(picture);
    const double unit = 1 / std::max(0.71 * root.xScale() * pixels, 1.0);
    const double wait = root.stepSeconds(pixels);
    ASSERT_GT(wait, 0);
    ASSERT_TRUE(std::isfinite(wait));
    EXPECT_FALSE(std::isfinite(root.stepSeconds(0)));
    for (double t = 0; t < 13; t += 0.01) {
      root.animate(t, true, pixels);
      const double crown = root.crown()->zRotation(), cast = root.cast()->zRotation();
      root.animate(t + wait, true, pixels);
      ASSERT_LE(std::abs(root.crown()->zRotation() - crown), unit * 1.000001) << t;
      ASSERT_LE(std::abs(root.cast()->zRotation() - cast), unit * 1.000001) << t;
    }
  }
}

TEST(ForestParticles, BurstsStopAtTheCapAndLiveTheirLife) {
  ForestParticles layer;
  for (int i = 0; i < 20; ++i) layer.burst(Point{0, 0}, 0, i + 1);
  ASSERT_EQ(layer.particles().size(), 140u);
  layer.burst(Point{0, 0}, 0, 21);
  EXPECT_EQ(layer.particles().size(), 144u);
  layer.burst(Point{0, 0}, 0, 22);
  EXPECT_EQ(layer.particles().size(), 144u);

  ForestParticles later;
  later.burst(Point{10, 20}, 5, 1);  // starts at 5.07
  later.animate(5, true, 1);
  ASSERT_EQ(later.particles().size(), 7u);
  EXPECT_TRUE(later.particles()[0].node->isHidden());
  later.animate(5.07 + 0.35, true, 1);
  const auto& p = later.particles()[0];
  EXPECT_FALSE(p.node->isHidden());
  EXPECT_NEAR(p.node->alpha(), 0.4, 1e-9);
  EXPECT_NEAR(p.node->position().x(), 10 + p.vx * 0.5, 1e-9);
  later.animate(5.07 + 0.35, true, 0.001);  // at tiny zoom a mote stays a screen point wide
  EXPECT_NEAR(later.particles()[0].node->size().height(), 1.4 * 1000, 1e-9);
  later.animate(5.07 + 0.71, true, 1);
  EXPECT_TRUE(later.particles().empty());
  EXPECT_TRUE(later.children().empty());
  layer.animate(0, false, 1);
  EXPECT_TRUE(layer.particles().empty());
  EXPECT_TRUE(layer.children().empty());
}

TEST(ForestCloudModel, PlacementIsDeterministicAndKeepsClear) {
  const Paint::Geometry empty;
  const Camera camera{0, 0, 0.2};
  const QSizeF size(1100, 800);
  const auto clouds = ForestCloudModel::visible(camera, size, empty, std::nullopt);
  ASSERT_FALSE(clouds.isEmpty());
  EXPECT_EQ(ForestCloudModel::visible(camera, size, empty, std::nullopt), clouds);
  EXPECT_FALSE(ForestCloudModel::visible(Camera{0, 0, 0.12}, size, empty, std::nullopt).isEmpty());
  EXPECT_TRUE(ForestCloudModel::visible(Camera{0, 0, 0.1199}, size, empty, std::nullopt).isEmpty());
  EXPECT_TRUE(ForestCloudModel::visible(camera, QSizeF(0, 800), empty, std::nullopt).isEmpty());

  const auto& first = clouds.first();
  const auto has = [&](const QList<ForestCloudModel::Cloud>& list) {
    return std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.id == first.id; });
  };
  // A card 4000 units beyond the cloud's sprite box still keeps it away.
  const double Rx = 1.25 * first.rx;
  const QList<GraphItem> near{card("e", K::entity, "", Rect(first.x + 1.28 * Rx + 4000, first.y, 10, 10))};
  EXPECT_FALSE(has(ForestCloudModel::visible(camera, size, Paint::Geometry(near, 0.2), std::nullopt)));
  const QList<GraphItem> far{card("e", K::entity, "", Rect(first.x + 1.28 * Rx + 4400, first.y, 10, 10))};
  EXPECT_TRUE(has(ForestCloudModel::visible(camera, size, Paint::Geometry(far, 0.2), std::nullopt)));
  EXPECT_FALSE(has(ForestCloudModel::visible(camera, size, empty, Rect(first.x, first.y, 1, 1))));
  // A road of a single point blocks nothing.
  Paint::Geometry dot;
  Paint::Curve curve;
  curve.points = {Point{first.x, first.y}};
  curve.bounds = Rect(first.x, first.y, 1, 1);
  dot.curves = {curve};
  dot.pathIndex = SpatialIndex({curve.bounds});
  EXPECT_TRUE(has(ForestCloudModel::visible(camera, size, dot, std::nullopt)));

  for (int v = 0; v < 8; ++v) {
    for (const auto& lobe : ForestCloudModel::lobes(v)) {
      EXPECT_LE(std::abs(lobe.x) + lobe.rx, 1.05 + 1e-9);
      EXPECT_LE(lobe.ry - lobe.y, 1.1 + 1e-9);
      EXPECT_LE(lobe.y + lobe.ry, 0.93 + 1e-9);
    }
  }
  ForestCloudModel::Cloud fading = first;
  fading.fades = true;
  double lowest = 1;
  for (double s = 0; s < 300; s += 0.5) lowest = std::min(lowest, ForestCloudModel::opacity(fading, s));
  EXPECT_NEAR(lowest, 0.4, 0.01);
  fading.fades = false;
  EXPECT_EQ(ForestCloudModel::opacity(fading, 123), 1);
}

TEST(ForestTerrainLevel, Table) {
  struct Row {
    double zoom, width, height, density, level;
  } rows[] = {
      {0.86, 1100, 800, 2, 1},  {2, 1100, 800, 2, 2},        {3, 1100, 800, 2, 4},
      {0.12, 1100, 800, 2, 0.125}, {0.001, 1100, 800, 2, 1.0 / 64}, {50, 1100, 800, 2, 4},
      {1, 2560, 1440, 2, 0.5},  {1, 1100, 800, 1, 1},        {0.86, 1100, 800, 1, 0.5},
  };
  for (const Row& r : rows)
    EXPECT_EQ(ForestTerrainLayer::levelFor(r.zoom, QSizeF(r.width, r.height), r.density), r.level)
        << r.zoom << " " << r.width << "x" << r.height << "@" << r.density;
}

TEST(GaussianBlur, SpreadsAndKeepsPremultipliedPixels) {
  QImage dot = forestCanvas(101, 101);
  dot.setPixel(50, 50, qRgba(200, 100, 0, 255));
  const QImage blurred = gaussianBlur(dot, 6);
  EXPECT_GT(qAlpha(blurred.pixel(56, 50)), 0);  // one σ out
  EXPECT_EQ(qAlpha(blurred.pixel(50, 99)), 0);  // far beyond 3σ
  EXPECT_EQ(blurred.pixel(56, 50), blurred.pixel(44, 50));  // symmetric
  // Clamped edges: a full picture stays full.
  QImage full = forestCanvas(40, 30);
  full.fill(qRgba(10, 20, 30, 255));
  EXPECT_EQ(gaussianBlur(full, 18), full);
}

// A cloud's shadow is one colour: blurring only its coverage gives what a
// blur of every channel gave, and its half-size blur, enlarged, stays within
// a few levels of the full one (the clouds are shown at a quarter of the
// device's resolution).
TEST(GaussianBlur, AOneColourShapeBlursFromItsCoverageAloneAndAtHalfSize) {
  QPainterPath shape;
  shape.addEllipse(QPointF(384, 230), 260, 140);
  shape.addEllipse(QPointF(250, 200), 120, 100);
  QColor tint(40, 60, 30);
  tint.setAlphaF(0.19f);
  QImage filled = forestCanvas(768, 512);
  {
    QPainter p(&filled);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(shape, tint);
  }
  const QImage full = gaussianBlur(filled, 18);

  QImage coverage(768, 512, QImage::Format_Alpha8);
  coverage.fill(0);
  {
    QPainter p(&coverage);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(shape, Qt::black);
  }
  QImage half(384, 256, QImage::Format_Alpha8);
  half.fill(0);
  {
    QPainter p(&half);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(0.5, 0.5);
    p.fillPath(shape, Qt::black);
  }
  const QImage same = gaussianBlurCoverage(coverage, tint, 18);
  QImage enlarged = forestCanvas(768, 512);
  {
    QPainter p(&enlarged);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(0, 0, 768, 512), gaussianBlurCoverage(half, tint, 9));
  }
  int sameWorst = 0, halfWorst = 0;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 768; ++x) {
      const QRgb a = full.pixel(x, y), b = same.pixel(x, y), c = enlarged.pixel(x, y);
      for (int shift : {24, 16, 8, 0}) {
        const int channel = int((a >> shift) & 0xff);
        sameWorst = std::max(sameWorst, std::abs(channel - int((b >> shift) & 0xff)));
        halfWorst = std::max(halfWorst, std::abs(channel - int((c >> shift) & 0xff)));
      }
    }
  EXPECT_LE(sameWorst, 1);
  EXPECT_LE(halfWorst, 2);
  // Premultiplied: no colour above its alpha.
  for (int y = 0; y < 512; y += 7)
    for (int x = 0; x < 768; x += 7) {
      const QRgb p = same.pixel(x, y);
      EXPECT_LE(std::max({qRed(p), qGreen(p), qBlue(p)}), qAlpha(p));
    }
}

}  // namespace
}  // namespace sylvarin
