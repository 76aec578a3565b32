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

#include <cmath>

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
