#include "graph/graph_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace sylvarin;

namespace {

using Kind = GraphItem::Kind;

GraphItem item(const QString& id, Kind kind, Rect frame, std::optional<Size> caption = std::nullopt) {
  return GraphItem{id, id, "", kind, frame, "", caption, "prospects"};
}

void expectCamera(const std::optional<Camera>& actual, const Camera& expected, double tolerance = 1e-9) {
  ASSERT_TRUE(actual.has_value());
  EXPECT_NEAR(actual->x, expected.x, tolerance);
  EXPECT_NEAR(actual->y, expected.y, tolerance);
  EXPECT_NEAR(actual->zoom, expected.zoom, tolerance);
}

const GraphItem entity = item("e", Kind::entity, Rect(0, 0, 170, 140));

}  // namespace

TEST(GraphCamera, FitVectors) {
  EXPECT_FALSE(GraphCamera::fit({}, {1000, 600}, false));
  EXPECT_FALSE(GraphCamera::fit({entity}, {0, 600}, false));
  EXPECT_FALSE(GraphCamera::fit({entity}, {1000, std::nan("")}, false));
  // Bounds (-45, -35, 260, 275) at zoom 1, centred.
  expectCamera(GraphCamera::fit({entity}, {1000, 600}, false), {415, 197.5, 1});
  // Ten times wider than the view: zoom = view width / bounds width.
  const GraphItem wide = item("w", Kind::entity, Rect(0, 0, 9910, 140));
  // Never below 0.12.
  expectCamera(GraphCamera::fit({wide}, {1000, 600}, false), {500 - 0.12 * 4955, 300 - 0.12 * 102.5, 0.12});
  const GraphItem w2 = item("w", Kind::entity, Rect(0, 0, 4910, 140));
  EXPECT_NEAR(GraphCamera::fit({w2}, {1000, 600}, false)->zoom, 0.2, 1e-12);
}

TEST(GraphCamera, FitWithTheForestKeepsTheRootTreeInView) {
  const GraphItem root = item("wendrel", Kind::root, Rect(0, 0, 480, 64), Size{174, 36});
  const Size view{1400, 800};
  const GraphItem far = item("far", Kind::entity, Rect(3000, 0, 170, 140));
  const std::optional<Camera> camera = GraphCamera::fit({root, far}, view, true);
  ASSERT_TRUE(camera);
  const Rect tree = GraphCamera::rootTree(root, camera->zoom);
  EXPECT_GE(camera->x + tree.minX() * camera->zoom, 35 - 1e-9);
  EXPECT_LE(camera->x + tree.maxX() * camera->zoom, view.width - 35 + 1e-9);
  EXPECT_GE(camera->y + tree.minY() * camera->zoom, 35 - 1e-9);
  EXPECT_LE(camera->y + tree.maxY() * camera->zoom, view.height - 35 + 1e-9);
  // The bisection's answer fits, and a slightly larger zoom would not.
  auto fits = [&](double z) {
    Rect b = root.frame.united(far.frame).united(GraphCamera::rootTree(root, z));
    return z * (b.width + 90) <= view.width && z * (b.height + 135) <= view.height;
  };
  EXPECT_TRUE(fits(camera->zoom));
  EXPECT_FALSE(fits(camera->zoom + 1e-6));
  // Without the forest the root tree plays no part.
  EXPECT_LT(camera->zoom, 1);
  EXPECT_GT(GraphCamera::fit({root, far}, view, false)->zoom, camera->zoom);
}

// The demo's shape in the forest: an arrangement 3,000 deep under the root
// tree fits at no zoom, and the tree alone would push the lowest cards under
// the view's lower edge (where the toolbar floats). The cards stay in view.
TEST(GraphCamera, AForestFitThatFitsNothingKeepsTheCardsInView) {
  const GraphItem root = item("wendrel", Kind::root, Rect(1750, 100, 480, 64), Size{174, 36});
  QList<GraphItem> items{root};
  for (int i = 0; i < 4; ++i) items.append(item(QStringLiteral("v%1").arg(i), Kind::varrow, Rect(1000.0 * i, 1400, 412, 64)));
  items.append(item("low", Kind::entity, Rect(300, 3300, 170, 140)));
  items.append(item("right", Kind::entity, Rect(4100, 3300, 170, 140)));
  for (const Size view : {Size{1150, 640}, Size{1400, 480}}) {
    SCOPED_TRACE(view.height);
    const std::optional<Camera> camera = GraphCamera::fit(items, view, true);
    ASSERT_TRUE(camera);
    EXPECT_NEAR(camera->zoom, 0.12, 1e-9);  // nothing fits
    for (const GraphItem& card : items) {
      EXPECT_GE(camera->y + card.frame.minY() * camera->zoom, -1e-9) << card.id.toStdString();
      EXPECT_LE(camera->y + card.frame.maxY() * camera->zoom, view.height + 1e-9) << card.id.toStdString();
      EXPECT_GE(camera->x + card.frame.minX() * camera->zoom, -1e-9) << card.id.toStdString();
      EXPECT_LE(camera->x + card.frame.maxX() * camera->zoom, view.width + 1e-9) << card.id.toStdString();
    }
  }
}

// A newcomer's first view: the cards fitted and centred, the root tree left
// out, never below the zoom at which names can be read; a large arrangement
// from its top (the root and the headers), centred across.
TEST(GraphCamera, TheFirstViewFitsTheCardsAtAReadableZoom) {
  const GraphItem root = item("wendrel", Kind::root, Rect(1750, 100, 480, 64), Size{174, 36});
  QList<GraphItem> wide{root};
  for (int i = 0; i < 4; ++i) wide.append(item(QStringLiteral("v%1").arg(i), Kind::varrow, Rect(1000.0 * i, 400, 412, 64)));
  for (int i = 0; i < 12; ++i) wide.append(item(QStringLiteral("e%1").arg(i), Kind::entity, Rect(330.0 * i, 600, 170, 140)));
  wide.append(item("deep", Kind::entity, Rect(1800, 2000, 170, 140)));
  const Size view{1000, 600};
  EXPECT_FALSE(GraphCamera::firstView({}, view));
  EXPECT_FALSE(GraphCamera::firstView({entity}, {0, 600}));

  // One card: as the plain fit, zoom 1 and centred.
  expectCamera(GraphCamera::firstView({entity}, view), *GraphCamera::fit({entity}, view, false));

  // A wide arrangement: the plain fit would be about 0.24 and the forest's
  // smaller still; the first view stays at the readable zoom and shows the
  // part holding the most cards whole, centred on them.
  ASSERT_LT(GraphCamera::fit(wide, view, false)->zoom, GraphCamera::readableZoom);
  auto inView = [](const Camera& c, const QList<GraphItem>& items, Size shown) {
    QSet<QString> ids;
    Rect held = Rect::null();
    for (const GraphItem& card : items) {
      const Rect r = card.displayFrame(c.zoom);
      if (c.x + c.zoom * r.minX() >= 0 && c.x + c.zoom * r.maxX() <= shown.width && c.y + c.zoom * r.minY() >= 0 &&
          c.y + c.zoom * r.maxY() <= shown.height) {
        ids.insert(card.id);
        held = held.united(r);
      }
    }
    return std::pair(ids, held);
  };
  const std::optional<Camera> first = GraphCamera::firstView(wide, view);
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->zoom, GraphCamera::readableZoom, 1e-12);
  const auto [shownIds, held] = inView(*first, wide, view);
  // Four cards in a row of 330-point steps and the two headers over them
  // fit in 1,910 points; the root's row does not reach them.
  EXPECT_GE(shownIds.size(), 6) << QStringList(shownIds.begin(), shownIds.end()).join(QLatin1Char(' ')).toStdString();
  EXPECT_FALSE(shownIds.contains(QStringLiteral("deep")));
  EXPECT_FALSE(held.isNull());
  // Whatever part is chosen, none holds more cards whole.
  for (double x = -2000; x <= 2000; x += 50)
    for (double y = -800; y <= 400; y += 50) {
      const Camera other{first->x + x, first->y + y, first->zoom};
      EXPECT_LE(inView(other, wide, view).first.size(), shownIds.size()) << x << ", " << y;
    }

  // The demo's plain arrangement: one group high on the left, two lower
  // down side by side; the first view shows the two lower ones, every card
  // and both headers, rather than the top of the arrangement.
  QList<GraphItem> demo{item("root", Kind::root, Rect(1000, 0, 480, 64), Size{174, 36})};
  demo.append(item("high", Kind::varrow, Rect(0, 300, 200, 56)));
  for (int i = 0; i < 3; ++i) demo.append(item(QStringLiteral("h%1").arg(i), Kind::entity, Rect(0, 420 + 160.0 * i, 170, 140)));
  for (int g = 0; g < 2; ++g) {
    demo.append(item(QStringLiteral("low%1").arg(g), Kind::varrow, Rect(1100 + 800.0 * g, 1400, 200, 56)));
    for (int i = 0; i < 6; ++i)
      demo.append(item(QStringLiteral("l%1-%2").arg(g).arg(i), Kind::entity,
                       Rect(1000 + 800.0 * g + 190 * (i % 3), 1520 + 160.0 * (i / 3), 170, 140)));
  }
  const Size demoView{1160, 640};
  const std::optional<Camera> demoFirst = GraphCamera::firstView(demo, demoView);
  ASSERT_TRUE(demoFirst);
  QSet<QString> lower;
  for (const GraphItem& card : demo)
    if (card.id.startsWith(QLatin1Char('l'))) lower.insert(card.id);
  EXPECT_EQ(inView(*demoFirst, demo, demoView).first, lower);
  // Centred on them.
  Rect lowerDrawn = Rect::null();
  for (const GraphItem& card : demo)
    if (lower.contains(card.id)) lowerDrawn = lowerDrawn.united(card.displayFrame(demoFirst->zoom));
  EXPECT_NEAR(demoFirst->x + demoFirst->zoom * lowerDrawn.midX(), demoView.width / 2, 1e-9);

  // Three columns that fit at a readable zoom are fitted whole and centred.
  QList<GraphItem> small;
  for (int i = 0; i < 3; ++i) small.append(item(QStringLiteral("s%1").arg(i), Kind::entity, Rect(200.0 * i, 0, 170, 140)));
  const std::optional<Camera> fitted = GraphCamera::firstView(small, {500, 400});
  ASSERT_TRUE(fitted);
  EXPECT_GE(fitted->zoom, GraphCamera::readableZoom);
  EXPECT_LE(fitted->zoom, 1);
  for (const GraphItem& card : small) {
    EXPECT_GE(fitted->x + fitted->zoom * card.frame.minX(), 0);
    EXPECT_LE(fitted->x + fitted->zoom * card.frame.maxX(), 500);
  }
}

TEST(GraphCamera, FocusVectors) {
  const GraphItem root = item("wendrel", Kind::root, Rect(0, 0, 480, 64), Size{174, 36});
  const GraphItem v = item("V", Kind::varrow, Rect(0, 0, 412, 64), Size{64, 36});
  const GraphItem w = item("W", Kind::varrow, Rect(1000, 0, 412, 64), Size{64, 36});
  const GraphItem e1 = item("e1", Kind::entity, Rect(0, 100, 170, 140));
  const Size view{1400, 800};
  struct Row {
    const char* name;
    QList<GraphItem> items;
    std::optional<QString> anchor;
    bool isFit;
  };
  const Row rows[] = {
      {"a set with the root is fitted", {root, v, e1}, "V", true},
      {"two varrows without an anchor are fitted", {v, w, e1}, std::nullopt, true},
      {"an anchor that names no varrow is fitted", {v, e1}, "e1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto focused = GraphCamera::focus(row.items, view, false, row.anchor);
    const auto fitted = GraphCamera::fit(row.items, view, false);
    ASSERT_TRUE(focused && fitted);
    EXPECT_EQ(*focused, *fitted);
  }
  // A few small cards in a large view: full size, centred on the caption and cards.
  const auto small = GraphCamera::focus({v, e1}, view, false, std::nullopt);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->zoom, 1.0);
  const Rect b = v.displayFrame(1).united(e1.frame);
  expectCamera(small, {700 - b.midX(), 400 - b.midY(), 1});
  // Many cards: the zoom fits inside the inset margins.
  QList<GraphItem> many{v};
  for (int i = 0; i < 40; ++i) many.append(item(QString::number(i), Kind::entity, Rect(i * 190, 100, 170, 140)));
  const auto spread = GraphCamera::focus(many, view, false, "V");
  ASSERT_TRUE(spread);
  EXPECT_LT(spread->zoom, 1);
  const Rect bounds = v.displayFrame(spread->zoom).united(Rect(0, 100, 39 * 190 + 170, 140));
  EXPECT_LE(spread->zoom * bounds.width, 1400 - 96 + 1e-6);
  EXPECT_GT((spread->zoom + 1e-6) * v.displayFrame(spread->zoom + 1e-6).united(Rect(0, 100, 39 * 190 + 170, 140)).width,
            1400 - 96);
}

TEST(GraphCameraMotion, PanTrackingAndRelease) {
  GraphCameraMotion m;
  m.trackPan({10, 0}, 5.0);
  EXPECT_NEAR(m.velocity.x, 625, 1e-9);
  // A step after a rest replaces the velocity instead of blending.
  m.trackPan({1, 0}, 5.2);
  EXPECT_NEAR(m.velocity.x, 5, 1e-9);
  m.trackPan({1, 0}, 5.21);
  EXPECT_NEAR(m.velocity.x, 5 + (100 - 5) * (1 - std::exp(-0.01 / 0.02)), 1e-6);

  // Released 0.1 s after the last moving step: no coast, motion cleared.
  GraphCameraMotion rested;
  rested.trackPan({10, 0}, 1.0);
  EXPECT_FALSE(rested.releasePan({0, 0, 1}, 1.1, false));
  EXPECT_FALSE(rested.movedAt);
  EXPECT_EQ(rested.velocity, (Point{0, 0}));

  struct Row {
    const char* name;
    double zoom;
    Point velocity;
    bool reduced;
    std::optional<Point> coast;
  };
  const Row rows[] = {
      {"zoomed out: speed limit 2200", 0.25, {1500, 0}, false, Point{2200, 0}},
      {"full size: slow pan starts none", 1, {30, 0}, false, std::nullopt},
      {"full size: limit 1100", 1, {3000, 4000}, false, Point{660, 880}},
      {"below 40 after scaling", 1, {39.9, 0}, false, std::nullopt},
      {"reduced motion", 0.25, {1500, 0}, true, std::nullopt},
      {"zoom below the floor counts as 0.12", 0.01, {100, 0}, false, Point{100 / std::sqrt(0.12), 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GraphCameraMotion motion;
    motion.movedAt = 2.0;
    motion.sampleAt = 2.0;
    motion.velocity = row.velocity;
    const bool started = motion.releasePan({1, 2, row.zoom}, 2.01, row.reduced);
    EXPECT_EQ(started, row.coast.has_value());
    if (row.coast) {
      ASSERT_TRUE(motion.coast);
      EXPECT_NEAR(motion.coast->velocity.x, row.coast->x, 1e-9);
      EXPECT_NEAR(motion.coast->velocity.y, row.coast->y, 1e-9);
      EXPECT_EQ(motion.sampleAt, std::optional<double>(2.0));
    } else {
      EXPECT_FALSE(motion.coast);
    }
  }
}

TEST(GraphCameraMotion, CoastSlowsAndStops) {
  GraphCameraMotion m;
  m.coast = GraphCameraMotion::Coast{{0, 0, 1}, {1000, 0}, 10};
  std::optional<double> stoppedAt;
  for (int frame = 0; frame <= 70 && !stoppedAt; ++frame) {
    const double t = frame / 60.0;
    const auto camera = m.advance(10 + t, false);
    ASSERT_TRUE(camera);
    EXPECT_NEAR(camera->x, 0.22 * 1000 * (1 - std::exp(-t / 0.22)), 1e-9);
    if (!m.coast) stoppedAt = t;
  }
  ASSERT_TRUE(stoppedAt);
  // The speed 1000·e^(−t/0.22) falls below 20 at t ≈ 0.861.
  EXPECT_NEAR(*stoppedAt, 0.861, 1.0 / 60);
  EXPECT_GE(*stoppedAt, 0.22 * std::log(50.0));
  EXPECT_FALSE(m.advance(12, false));

  GraphCameraMotion fast;
  fast.coast = GraphCameraMotion::Coast{{0, 0, 1}, {1e9, 0}, 0};
  EXPECT_TRUE(fast.advance(0.5, false));
  EXPECT_TRUE(fast.coast);
  EXPECT_TRUE(fast.advance(1.0, false));
  EXPECT_FALSE(fast.coast);  // one second at the latest

  GraphCameraMotion reduced;
  reduced.coast = GraphCameraMotion::Coast{{5, 5, 1}, {1000, 0}, 0};
  EXPECT_FALSE(reduced.advance(0.1, true));
  EXPECT_FALSE(reduced.coast);
}

TEST(GraphCameraMotion, ZoomAnimationKeepsTheAnchorAndEnds) {
  GraphCameraMotion m;
  const Camera start{100, 50, 0.25}, target{-300, -200, 1};
  const Point anchor{400, 300};
  m.startZoom(start, target, anchor, 0);
  // e = 1 − (1 − p)³ = 0.5 at p = 1 − 0.5^(1/3).
  const double p = 1 - std::cbrt(0.5);
  EXPECT_NEAR(p, 0.2063, 1e-4);
  const auto half = m.advance(p * 0.32, false);
  ASSERT_TRUE(half);
  EXPECT_NEAR(half->zoom, 0.5, 1e-12);
  // The world point under the anchor stays under it.
  const double wx = (anchor.x - start.x) / start.zoom;
  EXPECT_NEAR(half->x + wx * half->zoom, anchor.x, 1e-9);
  EXPECT_TRUE(m.zoom);
  EXPECT_EQ(m.advance(0.32, false), std::optional<Camera>(target));
  EXPECT_FALSE(m.zoom);
  EXPECT_FALSE(m.advance(0.4, false));

  m.startZoom(start, target, anchor, 0);
  EXPECT_EQ(m.advance(-1, false)->zoom, 0.25);  // before the start counts as the start
  EXPECT_EQ(m.advance(0.01, true), std::optional<Camera>(target));
}

TEST(GraphCameraMotion, EveryZoomStaysWithinBounds) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> zoom(0.12, 1), time(-0.1, 0.5);
  for (int i = 0; i < 2000; ++i) {
    GraphCameraMotion m;
    m.startZoom({0, 0, zoom(random)}, {0, 0, zoom(random)}, {10, 10}, 0);
    const auto camera = m.advance(time(random), false);
    ASSERT_TRUE(camera);
    EXPECT_GE(camera->zoom, 0.12);
    EXPECT_LE(camera->zoom, 1);
  }
  QList<GraphItem> items;
  for (int i = 0; i < 200; ++i) {
    std::uniform_real_distribution<double> c(-1e5, 1e5), s(0, 1e4);
    items = {item("a", Kind::entity, Rect(c(random), c(random), s(random), s(random)))};
    const auto camera = GraphCamera::fit(items, {std::uniform_real_distribution<double>(1, 3000)(random), 700}, false);
    ASSERT_TRUE(camera);
    EXPECT_GE(camera->zoom, 0.12);
    EXPECT_LE(camera->zoom, 1);
  }
}
