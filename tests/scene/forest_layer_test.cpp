#include "scene/forest_atmosphere.h"
#include "scene/forest_terrain_layer.h"
#include "scene/graph_scene.h"
#include "scene/scene_renderer.h"

#include "frame_compare.h"
#include "scene_fixture.h"

#include <QCoreApplication>
#include <QPainter>
#include <QRadialGradient>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

namespace sylvarin {
namespace {

using testing::card;
using testing::ManualExecutor;
using testing::SceneFixture;
using testing::apart;
using testing::straightFrame;
using K = GraphItem::Kind;
using Key = ForestTerrainLayer::Key;
using namespace std::chrono_literals;

// A tile layer over a stub painter (a flat colour per key, or a failure for
// the keys listed) and a stub atlas, on manual workers and a manual clock.
struct TerrainFixture {
  ManualExecutor workers;
  ManualClock clock;
  QSet<Key> failing;
  int painted = 0;
  int readies = 0;
  std::unique_ptr<ForestTerrainLayer> layer;
  QList<GraphItem> items = testing::sampleItems();
  QSizeF size{1100, 800};

  TerrainFixture() {
    layer = std::make_unique<ForestTerrainLayer>(
        workers, clock,
        [this](const Key& key, const ForestTerrainPaint::Geometry&, const ForestTerrainPaint::Atlas&) {
          ++painted;
          if (failing.contains(key)) return QImage();
          QImage image(516, 516, QImage::Format_ARGB32_Premultiplied);
          image.fill(QColor(key.x & 0xff, key.y & 0xff, 100));
          return image;
        },
        [] { return ForestTerrainPaint::Atlas{}; });
    layer->ready = [this] { ++readies; };
    layer->prepare();
    workers.runAll();
  }
  void update(const Camera& camera) { layer->update(items, camera, size, 1); }
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    QCoreApplication::processEvents();
  }
  void drain() {
    for (int i = 0; i < 500 && workers.runNext(); ++i) {
    }
  }
};

double distanceTo(const Key& k, Point p) {
  const double T = 512 / k.level;
  return std::hypot((k.x + 0.5) * T - p.x, (k.y + 0.5) * T - p.y);
}

TEST(ForestTerrainLayer, PaintsNearestFirstTwoAtATime) {
  TerrainFixture f;
  EXPECT_TRUE(f.layer->hasAtlas());
  EXPECT_EQ(f.readies, 1);
  const Camera camera{0, 0, 1};
  f.update(camera);
  const QList<Key> required = f.layer->required();
  ASSERT_GE(required.size(), 9);
  EXPECT_EQ(f.layer->paintLevel(), 1.0);
  // The two pending keys are the two nearest the view's middle.
  const Point middle{550, 400};
  QList<Key> byDistance = required;
  std::stable_sort(byDistance.begin(), byDistance.end(),
                   [&](const Key& a, const Key& b) { return distanceTo(a, middle) < distanceTo(b, middle); });
  EXPECT_EQ(f.layer->pending(), (QSet<Key>{byDistance[0], byDistance[1]}));
  EXPECT_EQ(f.workers.pending(), 2);
  // Each completion hands out one more.
  f.workers.runNext();
  EXPECT_EQ(f.layer->cacheSize(), 1);
  EXPECT_EQ(f.layer->pending().size(), 2);
  EXPECT_TRUE(f.layer->pending().contains(byDistance[2]));
  f.drain();
  EXPECT_EQ(f.layer->cacheSize(), required.size());
  EXPECT_EQ(f.layer->shownCount(), required.size());
  EXPECT_TRUE(f.layer->pending().isEmpty());
}

TEST(ForestTerrainLayer, HoldsTheLevelWhileZoomingAndWakesOnceSettled) {
  TerrainFixture f;
  f.update(Camera{0, 0, 1});
  f.drain();
  const int readies = f.readies;
  f.advance(50ms);
  f.update(Camera{0, 0, 2});  // would be level 2
  EXPECT_EQ(f.layer->paintLevel(), 1.0);
  f.advance(50ms);
  f.update(Camera{0, 0, 3});
  EXPECT_EQ(f.layer->paintLevel(), 1.0);
  f.advance(110ms);
  EXPECT_EQ(f.readies, readies);  // 0.11 s after the last change: not yet
  f.advance(10ms);
  EXPECT_EQ(f.readies, readies + 1);
  f.advance(500ms);
  EXPECT_EQ(f.readies, readies + 1);
  f.update(Camera{0, 0, 3});
  EXPECT_EQ(f.layer->paintLevel(), 2.0);  // density 1: 3 points per unit, down to a power of two
  // The old level's sprites stay until the new level is complete.
  EXPECT_GT(f.layer->shownCount(), 0);
  for (const Key& k : f.layer->required()) EXPECT_FALSE(f.layer->shown(k));
  f.drain();
  for (const Key& k : f.layer->required()) EXPECT_TRUE(f.layer->shown(k));
  EXPECT_EQ(f.layer->shownCount(), f.layer->required().size());
}

// A zoom's new ground shows once the tiles in the view are painted; those
// of the margin around it follow, nearest first.
TEST(ForestTerrainLayer, TheNewGroundShowsOnceTheViewsOwnTilesArePainted) {
  TerrainFixture f;
  f.update(Camera{0, 0, 1});
  f.drain();
  f.advance(500ms);
  f.update(Camera{0, 0, 3});
  f.advance(500ms);
  f.update(Camera{0, 0, 3});
  ASSERT_EQ(f.layer->paintLevel(), 2.0);
  const QList<Key> required = f.layer->required();
  const auto inSight = std::count_if(required.begin(), required.end(), [&](const Key& k) { return f.layer->inSight(k); });
  ASSERT_GT(inSight, 0);
  ASSERT_LT(inSight, required.size() / 2) << "the margin holds most of the tiles";
  auto cachedInSight = [&] {
    return std::count_if(required.begin(), required.end(),
                         [&](const Key& k) { return f.layer->inSight(k) && f.layer->cached(k); });
  };
  auto newShown = [&] {
    return std::count_if(required.begin(), required.end(), [&](const Key& k) { return f.layer->shown(k); });
  };
  int paints = 0;
  while (cachedInSight() < inSight && f.workers.runNext()) {
    QCoreApplication::processEvents();
    ++paints;
    if (cachedInSight() < inSight) {
      EXPECT_EQ(newShown(), 0) << "the old picture stays, " << paints;
    }
  }
  ASSERT_EQ(cachedInSight(), inSight);
  EXPECT_LT(paints, required.size());
  // The view shows the new ground and nothing of the old level.
  EXPECT_EQ(f.layer->shownCount(), newShown());
  for (const Key& k : required) {
    if (f.layer->inSight(k)) {
      EXPECT_TRUE(f.layer->shown(k));
    }
  }
  f.drain();
  EXPECT_EQ(f.layer->shownCount(), required.size());
}

TEST(ForestTerrainLayer, AMovedCardStartsAGenerationAndStaleResultsAreDropped) {
  TerrainFixture f;
  const Camera camera{0, 0, 1};
  f.update(camera);
  f.drain();
  const int shown = f.layer->shownCount();
  const auto generation = f.layer->generation();
  const int revision = f.layer->revision();
  f.advance(200ms);  // past the zoom watch of the first update
  f.items[3].frame.x += 40;
  f.update(camera);
  EXPECT_EQ(f.layer->generation(), generation + 1);
  EXPECT_EQ(f.layer->revision(), revision + 1);
  EXPECT_EQ(f.layer->cacheSize(), 0);
  EXPECT_EQ(f.layer->shownCount(), shown);  // the old picture stays
  // A result of the old generation for a key handed out again now.
  const Key again = *f.layer->pending().begin();
  QImage stale(516, 516, QImage::Format_ARGB32_Premultiplied);
  stale.fill(Qt::red);
  f.layer->deliver(again, generation, stale);
  EXPECT_FALSE(f.layer->cached(again));
  EXPECT_TRUE(f.layer->pending().contains(again));
  f.drain();
  EXPECT_EQ(f.layer->cacheSize(), f.layer->required().size());
  // An unchanged update keeps everything.
  f.update(camera);
  EXPECT_EQ(f.layer->generation(), generation + 1);
}

TEST(ForestTerrainLayer, EvictsTheOldestIdleTexturesBeyondTheBoundAndAllOfThemWhenLeftAlone) {
  TerrainFixture f;
  const Camera camera{0, 0, 1};
  f.update(camera);
  f.drain();
  const int required = int(f.layer->required().size());
  ASSERT_LT(required, 64);
  // Older idle textures at the same level, far from the view.
  const int idle = 70 - required;
  QList<Key> seeded;
  auto texture = std::make_shared<SceneTexture>(QImage(4, 4, QImage::Format_ARGB32_Premultiplied), QSizeF(4, 4));
  for (int i = 0; i < idle; ++i) {
    seeded.append(Key{1000 + i, 1000, 1});
    f.layer->seed(seeded.last(), texture);
  }
  ASSERT_EQ(f.layer->cacheSize(), 70);
  f.update(camera);
  EXPECT_EQ(f.layer->cacheSize(), 64);
  for (int i = 0; i < idle; ++i) EXPECT_EQ(f.layer->cached(seeded[i]), i >= 6) << i;
  // Left alone, the layer keeps only what the view asks for and shows.
  f.layer->dropIdle();
  EXPECT_EQ(f.layer->cacheSize(), f.layer->required().size());
  for (const Key& key : f.layer->required()) EXPECT_TRUE(f.layer->cached(key) && f.layer->shown(key));
  f.update(camera);
  EXPECT_TRUE(f.layer->pending().isEmpty()) << "nothing shown is painted again";
}

TEST(ForestTerrainLayer, AFailedPaintIsRetriedAFewTimesThenLeftOut) {
  TerrainFixture f;
  f.update(Camera{0, 0, 1});
  const Key bad = *f.layer->pending().begin();
  f.failing.insert(bad);
  f.drain();
  EXPECT_FALSE(f.layer->cached(bad));
  EXPECT_TRUE(f.layer->pending().isEmpty());  // nothing stuck in flight
  EXPECT_EQ(f.layer->cacheSize(), f.layer->required().size() - 1);
  EXPECT_EQ(f.painted, int(f.layer->required().size()) - 1 + ForestTerrainLayer::attemptsPerGeneration);
}

TEST(ForestTerrainLayer, RevealsWithMotionOnlyAndResetStartsAfresh) {
  TerrainFixture f;
  f.layer->animate(10, true);
  f.update(Camera{0, 0, 1});
  f.drain();
  f.layer->animate(10.2, true);
  EXPECT_TRUE(f.layer->revealing());
  EXPECT_FALSE(f.layer->revealCrop()->mask().isEmpty());
  f.layer->animate(10.6, false);
  EXPECT_FALSE(f.layer->revealing());
  EXPECT_EQ(f.layer->content()->parent(), f.layer.get());
  f.layer->animate(10.7, true);
  EXPECT_TRUE(f.layer->revealing());
  f.layer->animate(11.2, true);  // 1.2 s in: over
  EXPECT_FALSE(f.layer->revealing());
  EXPECT_EQ(f.layer->revealCrop()->parent(), nullptr);

  const int revision = f.layer->revision();
  f.layer->reset();
  EXPECT_EQ(f.layer->shownCount(), 0);
  EXPECT_TRUE(f.layer->content()->children().empty());
  EXPECT_EQ(f.layer->revision(), revision + 1);
  EXPECT_TRUE(f.layer->hasAtlas());
  EXPECT_EQ(f.workers.pending(), 0);
  f.update(Camera{0, 0, 1});
  EXPECT_EQ(f.layer->pending().size(), 2);  // a full repaint
  f.drain();
  f.layer->animate(11.4, true);
  EXPECT_TRUE(f.layer->revealing());  // a new reveal
}

TEST(ForestTerrainLayer, IgnoresUpdatesItCannotServe) {
  TerrainFixture f;
  for (const Camera& c : {Camera{0, 0, 0}, Camera{0, 0, -1}, Camera{0, 0, std::nan("")}, Camera{0, 0, INFINITY}}) {
    f.update(c);
    EXPECT_TRUE(f.layer->required().isEmpty());
    EXPECT_FALSE(f.layer->geometry());
  }
  f.size = QSizeF(0, 800);
  f.update(Camera{0, 0, 1});
  EXPECT_TRUE(f.layer->required().isEmpty());
}

TEST(ForestClouds, PlacesOnceForUnchangedInputsAndStartsOverAfterReset) {
  ManualExecutor workers;
  ForestClouds clouds(workers);
  std::array<QImage, 8> images;
  for (QImage& image : images) {
    image = QImage(8, 8, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
  }
  clouds.install(images);
  const auto geometry = std::make_shared<const ForestTerrainPaint::Geometry>();
  const Camera camera{0, 0, 0.2};
  clouds.update({}, camera, QSizeF(1100, 800), true, 10, geometry, 3);
  clouds.update({}, camera, QSizeF(1100, 800), true, 10, geometry, 3);
  EXPECT_EQ(clouds.placements(), 1);
  EXPECT_EQ(clouds.animations(), 2);
  ASSERT_GT(clouds.cloudCount(), 0);
  const auto cloud = clouds.models().first();
  EXPECT_NE(clouds.placement(cloud.id)->position, QPointF(cloud.x, -cloud.y));  // parallax with motion
  clouds.animate(10, false);
  EXPECT_EQ(clouds.placement(cloud.id)->position, QPointF(cloud.x, -cloud.y));
  EXPECT_EQ(clouds.placement(cloud.id)->scale, 1);
  clouds.reset();
  EXPECT_EQ(clouds.cloudCount(), 0);
  clouds.update({}, camera, QSizeF(1100, 800), true, 10, geometry, 3);
  EXPECT_EQ(clouds.placements(), 2);
  clouds.update({}, Camera{0, 0, 0.1}, QSizeF(1100, 800), true, 10, geometry, 3);
  EXPECT_EQ(clouds.cloudCount(), 0);  // too far out: none
}

// Clouds over open country (no cards near), each sprite a soft disc, in a
// tree of their own with a camera node, so that the renderer follows what
// moved.
struct CloudsFixture {
  ManualExecutor workers;
  SceneTree tree;
  ForestClouds* clouds;
  std::shared_ptr<const ForestTerrainPaint::Geometry> geometry = std::make_shared<const ForestTerrainPaint::Geometry>();
  Camera camera{0, 0, 0.2};
  QSizeF size{1100, 800};
  double ratio;
  RasterSceneRenderer renderer;
  QImage screen;

  explicit CloudsFixture(double r, Camera c = Camera{0, 0, 0.2}) : camera(c), ratio(r) {
    tree.setSize(size);
    tree.setBackground(QColor(90, 140, 60));
    tree.setCamera(tree.addChild(std::make_unique<SceneNode>()));
    clouds = tree.addChild(std::make_unique<ForestClouds>(workers));
    clouds->setLayer(SceneLayer::middle);
    clouds->setDevicePixelRatio(r);
    std::array<QImage, 8> images;
    for (int v = 0; v < 8; ++v) {
      QImage& image = images[std::size_t(v)];
      image = QImage(768, 512, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      QRadialGradient soft(QPointF(384, 230), 330);
      soft.setColorAt(0, QColor(255, 255, 255, 240));
      soft.setColorAt(0.7, QColor(235, 240, 250, 200 - 10 * v));
      soft.setColorAt(1, QColor(220, 225, 240, 0));
      p.setBrush(soft);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(384, 230), 330, 200);
    }
    clouds->install(images);
    // Every block composed in the frame that asks for it, unless a case
    // sets a budget.
    clouds->setBlockTimeBudget(std::numeric_limits<qint64>::max());
    screen = QImage((size * r).toSize(), QImage::Format_ARGB32_Premultiplied);
    screen.setDevicePixelRatio(r);
    screen.fill(Qt::magenta);
  }
  void update(double seconds, bool motion = true) { clouds->update({}, camera, size, motion, seconds, geometry, 3); }
  // Placed at 0, then at the first moment from 10 s on when no cloud near
  // the view fades for a while (`steadyFrom`): that moment.
  double steady();
  // Paints what the renderer's damage names over the screen kept so far.
  QRegion paint() {
    const QRegion damage = renderer.damage(tree, ratio);
    QPainter p(&screen);
    if (!damage.isEmpty()) renderer.render(p, tree, ratio, damage);
    return damage;
  }
  QImage whole() const { return straightFrame(tree, ratio); }
  // Where the blocks lie on the screen (points), and their pictures.
  QRegion blockArea() const {
    QRegion out;
    for (const SpriteNode* b : clouds->blocks())
      out += QRectF(b->position().x(), size.height() - b->position().y(), b->size().width(), b->size().height())
                 .toAlignedRect();
    return out;
  }
  std::vector<const SceneTexture*> textures() const {
    std::vector<const SceneTexture*> out;
    for (const SpriteNode* b : clouds->blocks()) out.push_back(b->texture().get());
    return out;
  }
};

// The first moment from `from` on whose next 30 s no cloud near the view
// changes its fade step.
double steadyFrom(const ForestClouds& clouds, double from) {
  for (double s0 = from;; s0 += 7) {
    bool steady = true;
    for (const auto& cloud : clouds.models())
      for (double s = s0; s < s0 + 30 && steady; s += 0.05)
        steady = std::round(ForestCloudModel::opacity(cloud, s) * 64) == std::round(ForestCloudModel::opacity(cloud, s0) * 64);
    if (steady || s0 > from + 600) return s0;
  }
}

double CloudsFixture::steady() {
  update(0);
  const double s = steadyFrom(*clouds, 10);
  update(s);
  return s;
}

// Over any stretch of `stepSeconds` the drift moves by one of its steps at
// most on either axis and no cloud near the view by more than one step of
// its fade.
TEST(ForestClouds, NoStepIsSkippedWithinItsStepSeconds) {
  for (const double zoom : {0.2, 0.5, 1.0}) {
    SCOPED_TRACE(zoom);
    CloudsFixture f(1, Camera{0, 0, zoom});
    f.update(0);
    f.clouds->animate(0, true);
    ASSERT_GT(f.clouds->cloudCount(), 0);
    const double wait = f.clouds->stepSeconds();
    ASSERT_TRUE(wait > 0 && std::isfinite(wait));
    const double q = 0.5 / zoom;
    int fading = 0;
    for (double t = 0; t < 480; t += 0.37) {
      f.clouds->animate(t, true);
      const QPointF drift = f.clouds->drift();
      f.clouds->animate(t + wait, true);
      ASSERT_LE(std::abs(f.clouds->drift().x() - drift.x()), q * 1.000001) << t;
      ASSERT_LE(std::abs(f.clouds->drift().y() - drift.y()), q * 1.000001) << t;
      for (const auto& cloud : f.clouds->models()) {
        const double a = std::round(ForestCloudModel::opacity(cloud, t) * 64);
        const double b = std::round(ForestCloudModel::opacity(cloud, t + wait) * 64);
        ASSERT_LE(std::abs(a - b), 1) << t;
        fading += a != b;
      }
    }
    EXPECT_GT(fading, 0) << "some cloud faded";
  }
}

// Between changes the kept picture is only laid again, half a point further
// at each drift step: composed once at a ratio of 2 (a device pixel is half
// a point), once per half-pixel phase below it; a drift step damages only
// where the blocks were and are, and a screen painted from that damage
// equals a whole render.
TEST(ForestClouds, ADriftStepLaysTheKeptPictureAgainWithoutComposingIt) {
  for (const double ratio : {2.0, 1.0}) {
    SCOPED_TRACE(ratio);
    CloudsFixture f(ratio);
    const double start = f.steady();
    ASSERT_GT(f.clouds->cloudCount(), 0);
    ASSERT_FALSE(f.clouds->blocks().empty());
    const int composed = f.clouds->pictures();
    EXPECT_GE(composed, 1);
    EXPECT_EQ(f.clouds->movingPictures(), 0);
    f.paint();
    EXPECT_TRUE(f.paint().isEmpty()) << "nothing moved";
    const qint64 view = qint64(f.size.width() * f.size.height());
    int steps = 0;
    double s = start;
    while (steps < 12 && s < start + 29) {
      const QPointF drift = f.clouds->drift();
      const QRegion before = f.blockArea();
      const auto textures = f.textures();
      std::vector<QPointF> places;
      for (const SpriteNode* b : f.clouds->blocks()) places.push_back(b->position());
      while (f.clouds->drift() == drift && s < start + 29) f.clouds->animate(s += 0.05, true);
      if (f.clouds->drift() == drift) break;
      ++steps;
      const QPointF moved = (f.clouds->drift() - drift) * f.camera.zoom;  // points, y up
      EXPECT_LE(std::abs(moved.x()), 0.5 + 1e-9);
      EXPECT_LE(std::abs(moved.y()), 0.5 + 1e-9);
      if (ratio == 2) {
        EXPECT_EQ(f.clouds->pictures(), composed) << "step " << steps;
        EXPECT_EQ(f.textures(), textures);
        ASSERT_EQ(f.clouds->blocks().size(), places.size());
        for (std::size_t i = 0; i < places.size(); ++i) {
          const QPointF d = f.clouds->blocks()[i]->position() - places[i];
          EXPECT_NEAR(d.x(), moved.x(), 1e-6);
          EXPECT_NEAR(d.y(), moved.y(), 1e-6);
        }
      }
      const QRegion damage = f.paint();
      EXPECT_FALSE(damage.isEmpty());
      // Only where the blocks were and are (each grown by the renderer's
      // point of bleed); the renderer may draw pieces that overlap or lie
      // close as one rectangle, so each piece of the damage touches them and
      // none reaches past their bounds.
      QRegion grown;
      for (const QRect& r : before + f.blockArea()) grown += r.adjusted(-2, -2, 2, 2);
      EXPECT_TRUE(damage.subtracted(QRegion(grown.boundingRect())).isEmpty()) << "step " << steps;
      for (const QRect& r : damage) EXPECT_TRUE(grown.intersects(r)) << "step " << steps;
      qint64 area = 0;
      for (const QRect& r : damage) area += qint64(r.width()) * r.height();
      EXPECT_LT(area, view);
      EXPECT_EQ(apart(f.screen, f.whole()).worst, 0) << "step " << steps;
    }
    EXPECT_GE(steps, 4);
    // Below a ratio of 2 a phase of half a device pixel has a picture of
    // its own: at most four, and each made once.
    EXPECT_LE(f.clouds->pictures(), ratio == 2 ? composed : 4);
  }
}

// A view of `camera`'s zoom at `ratio` whose fading cloud lies in the kept
// blocks, and the first moment it takes a fade step (the fixture stands just
// before it).
struct FadeCase {
  std::unique_ptr<CloudsFixture> f;
  ForestCloudModel::Cloud fading;
  double s = 0;
  double step(double t) const { return std::round(ForestCloudModel::opacity(fading, t) * 64); }
};
FadeCase fadeCase(double ratio, double zoom) {
  for (int i = 0; i < 200; ++i) {
    const Camera camera{-400.0 * i, 250.0 * (i % 5), zoom};
    for (int attempt = 0; attempt < 2; ++attempt) {
      FadeCase c;
      c.f = std::make_unique<CloudsFixture>(ratio, camera);
      c.f->update(0);
      const auto& models = c.f->clouds->models();
      const auto fading = std::find_if(models.begin(), models.end(), [](const auto& cloud) { return cloud.fades; });
      if (models.size() < 3 || fading == models.end()) break;
      c.fading = *fading;
      c.s = 0.02;
      while (c.step(c.s) == c.step(c.s - 0.02) && c.s < 400) c.s += 0.02;
      if (c.s >= 400) break;
      c.f->update(c.s - 0.02);
      c.f->clouds->animate(c.s - 0.02, true);
      if (attempt == 1) return c;
      // A trial: the step must remake some block.
      const int before = c.f->clouds->blocksComposed();
      c.f->clouds->animate(c.s, true);
      if (c.f->clouds->blocksComposed() == before) break;
    }
  }
  return {};
}

// A fade step composes again the blocks of the fading cloud, and a settled
// zoom the whole picture; while the zoom moves, the quarter-resolution
// picture is laid enlarged instead; without motion a zoom settles at once.
TEST(ForestClouds, AFadeStepOrASettledZoomComposesThePictureAgain) {
  FadeCase c = fadeCase(2, 0.2);
  ASSERT_TRUE(c.f);
  CloudsFixture& f = *c.f;
  double s = c.s;
  const int before = f.clouds->pictures(), blocks = f.clouds->blocksComposed();
  EXPECT_EQ(f.clouds->placement(c.fading.id)->alpha, c.step(s - 0.02) / 64);
  f.clouds->animate(s, true);
  EXPECT_EQ(f.clouds->placement(c.fading.id)->alpha, c.step(s) / 64);
  EXPECT_EQ(f.clouds->pictures(), before) << "the same picture, some of its blocks again";
  const int remade = f.clouds->blocksComposed();
  EXPECT_GT(remade, blocks);
  f.clouds->animate(s, true);
  EXPECT_EQ(f.clouds->blocksComposed(), remade) << "nothing changed";

  // A zoom: each of its steps lays the quarter-resolution picture; the
  // first step after it held still composes the kept one.
  const int moving = f.clouds->movingPictures();
  for (int i = 1; i <= 3; ++i) {
    f.camera.zoom *= 1.05;
    f.update(s += 1.0 / 60);
    f.clouds->animate(s, true);  // the same frame's animation step
    EXPECT_EQ(f.clouds->movingPictures(), moving + 2 * i);
    EXPECT_EQ(f.clouds->pictures(), before);
    ASSERT_EQ(f.clouds->blocks().size(), 1u);
    const SpriteNode& enlarged = *f.clouds->blocks().front();
    EXPECT_NEAR(enlarged.size().width() * f.ratio,
                enlarged.texture()->source().width() * ForestClouds::reduction, 1e-6);
  }
  f.clouds->animate(s += 1.0 / 60, true);
  EXPECT_EQ(f.clouds->pictures(), before + 1);
  EXPECT_EQ(f.clouds->movingPictures(), moving + 6);
  for (const SpriteNode* b : f.clouds->blocks())
    EXPECT_NEAR(b->size().width() * f.ratio, b->texture()->source().width(), 1e-6) << "laid at its own size";
  // Without motion a zoom is settled at once.
  f.camera.zoom /= 1.1;
  f.update(s, false);
  EXPECT_EQ(f.clouds->pictures(), before + 2);
  EXPECT_EQ(f.clouds->movingPictures(), moving + 6);
}

// A kept picture laid again after a pan and drift steps gives the pixels a
// picture composed there afresh gives (at a ratio of 1 with its half-pixel
// phase).
TEST(ForestClouds, APictureLaidAtANewPlaceEqualsOneComposedThere) {
  for (const double ratio : {2.0, 1.0}) {
    SCOPED_TRACE(ratio);
    CloudsFixture slid(ratio);
    const double start = slid.steady();
    double s = start;
    const int blocks = slid.clouds->blocksComposed();
    // Past the margin kept: blocks are composed where the view went.
    for (int i = 0; i < 60; ++i) {
      slid.camera.x += 3.7;
      slid.camera.y -= 1.3;
      slid.update(s += 0.4);
    }
    const int composed = slid.clouds->pictures();
    CloudsFixture fresh(ratio, slid.camera);
    fresh.update(s);
    ASSERT_FALSE(fresh.clouds->blocks().empty());
    EXPECT_LE(composed, ratio == 2 ? 1 : 4) << "slid, not composed again";
    // (At a ratio of 1 the same pan moves half as many pixels: each phase's
    // first blocks already reach where it ends.)
    if (ratio == 2) {
      EXPECT_GT(slid.clouds->blocksComposed(), blocks);
    }
    EXPECT_EQ(slid.clouds->drift(), fresh.clouds->drift());
    const QImage a = slid.whole(), b = fresh.whole();
    EXPECT_EQ(apart(a, b).worst, 0);
  }
}

// Blocks laid with the quarter-resolution picture enlarged (waiting for
// their turn), by the side of their texture.
int standIns(const ForestClouds& clouds) {
  int n = 0;
  for (const SpriteNode* b : clouds.blocks())
    n += b->texture()->source().width() == ForestClouds::block / ForestClouds::reduction;
  return n;
}

// A settled zoom composes its blocks within the frame's budget: with a
// budget of one block, the first settled frame composes one and lays the
// others' quarter-resolution pictures, the clouds ask for frames until all
// are made, every frame painted from its damage equals a whole render, and
// the last equals a picture composed at once.
TEST(ForestClouds, ASettledZoomComposesItsBlocksWithinTheFrameBudget) {
  CloudsFixture f(2);
  double s = f.steady();
  f.clouds->animate(s, true);
  ASSERT_FALSE(f.clouds->settling());
  f.clouds->setBlockTimeBudget(0);
  for (int i = 1; i <= 3; ++i) {
    f.camera.zoom *= 1.05;
    f.clouds->beginFrame();
    f.update(s += 1.0 / 60);
    f.clouds->animate(s, true);
  }
  f.paint();
  const int before = f.clouds->blocksComposed();
  f.clouds->beginFrame();
  f.clouds->animate(s += 1.0 / 60, true);  // held still: settled
  EXPECT_EQ(f.clouds->blocksComposed(), before + 1);
  EXPECT_TRUE(f.clouds->settling());
  const std::size_t laid = f.clouds->blocks().size();
  ASSERT_GT(laid, 2u);
  EXPECT_EQ(standIns(*f.clouds), int(laid) - 1);
  for (const SpriteNode* b : f.clouds->blocks())
    EXPECT_NEAR(b->size().width() * f.ratio, ForestClouds::block, 1e-6) << "each on its block";
  f.paint();
  EXPECT_EQ(apart(f.screen, f.whole()).worst, 0);
  int frames = 1;
  while (f.clouds->settling() && frames < 1000) {
    const int composed = f.clouds->blocksComposed();
    f.clouds->beginFrame();
    f.clouds->proceed();
    EXPECT_EQ(f.clouds->blocksComposed(), composed + 1);
    ++frames;
    f.paint();
    if (frames % 7 == 0) {
      EXPECT_EQ(apart(f.screen, f.whole()).worst, 0) << "frame " << frames;
    }
  }
  EXPECT_FALSE(f.clouds->settling());
  EXPECT_GE(frames, int(laid));
  EXPECT_EQ(standIns(*f.clouds), 0);
  EXPECT_EQ(f.clouds->blocksComposed(), before + frames);
  // Nothing more to do.
  f.clouds->beginFrame();
  f.clouds->proceed();
  EXPECT_EQ(f.clouds->blocksComposed(), before + frames);
  EXPECT_TRUE(f.paint().isEmpty());

  CloudsFixture fresh(2, f.camera);
  fresh.update(s);
  ASSERT_FALSE(fresh.clouds->settling());
  EXPECT_EQ(fresh.clouds->drift(), f.clouds->drift());
  EXPECT_EQ(apart(f.screen, fresh.whole()).worst, 0);
  EXPECT_EQ(apart(f.whole(), fresh.whole()).worst, 0);
}

// A fade step of one cloud composes again only the blocks it touches; the
// picture equals one composed afresh.
TEST(ForestClouds, AFadeStepComposesOnlyTheBlocksOfTheFadingCloud) {
  for (const double ratio : {2.0, 1.0}) {
    SCOPED_TRACE(ratio);
    FadeCase c = fadeCase(ratio, 0.13);
    ASSERT_TRUE(c.f);
    CloudsFixture& f = *c.f;
    const int pictures = f.clouds->pictures(), before = f.clouds->blocksComposed();
    f.paint();
    f.clouds->animate(c.s, true);
    EXPECT_EQ(f.clouds->placement(c.fading.id)->alpha, c.step(c.s) / 64);
    const int again = f.clouds->blocksComposed() - before;
    CloudsFixture fresh(ratio, f.camera);
    fresh.update(c.s);
    EXPECT_EQ(fresh.clouds->drift(), f.clouds->drift());
    const int all = fresh.clouds->blocksComposed();
    EXPECT_GT(again, 0);
    EXPECT_LT(again, all) << "only the fading cloud's blocks";
    EXPECT_EQ(f.clouds->pictures(), pictures);
    f.paint();
    EXPECT_EQ(apart(f.screen, fresh.whole()).worst, 0);
    EXPECT_EQ(apart(f.whole(), fresh.whole()).worst, 0);
  }
}

// The blocks of all phases and the pool keep within their bound over a long
// pan and drift across open country (the blocks in the view are always
// kept), and the picture still equals one composed afresh, also once the
// phases not shown were dropped.
TEST(ForestClouds, TheBlocksKeepWithinTheirBoundOverALongPan) {
  for (const double ratio : {2.0, 1.0}) {
    SCOPED_TRACE(ratio);
    CloudsFixture f(ratio, Camera{0, 0, 0.3});
    const qint64 bound = qint64(24) << 20;
    EXPECT_EQ(f.clouds->byteBound(), qint64(32) << 20);
    f.clouds->setByteBound(bound);
    double s = f.steady();
    for (int i = 0; i < 400; ++i) {
      f.camera.x += 23.5;
      f.camera.y -= 7.25;
      f.update(s += 0.1);
      ASSERT_LE(f.clouds->keptBytes(), bound) << "step " << i;
    }
    EXPECT_LE(f.clouds->peakBytes(), bound);
    EXPECT_GT(f.clouds->peakBytes(), bound - (qint64(4) << 20)) << "the bound was reached";
    // Left alone, only the phase shown keeps its blocks, and the picture
    // stays as it was.
    const qint64 kept = f.clouds->keptBytes();
    f.clouds->dropUnshown();
    EXPECT_LT(f.clouds->keptBytes(), kept);
    f.update(s);
    CloudsFixture fresh(ratio, f.camera);
    fresh.update(s);
    ASSERT_FALSE(fresh.clouds->blocks().empty());
    EXPECT_EQ(apart(f.whole(), fresh.whole()).worst, 0);
  }
}

// ---------------------------------------------------------------- scene

// The sample scene in forest mode, every background job run.
struct ForestFixture : SceneFixture {
  ForestFixture(bool motion, Camera camera = {0, 0, 1}) : SceneFixture(testing::sampleItems(), camera) {
    scene->motion = motion;
    scene->setForest(true);
    frame();
  }
  // Settled means the cloud blocks are all made too: each frame composes only
  // its time budget's worth, and a slow build (a sanitized one) makes fewer a
  // frame.
  void settle() {
    for (int i = 0; i < 2000 && (!painters.jobs.empty() || scene->dirty || scene->clouds()->settling()); ++i) {
      painters.runAll();
      frame(0.04);
    }
  }
};

TEST(GraphSceneForest, TreesAfterEachDragStepStandAsAfterAFullReconcile) {
  // `a` reconciles each step as it goes, `b` is rebuilt before each frame.
  ForestFixture a(false), b(false);
  for (ForestFixture* f : {&a, &b}) {
    f->painters.runAll();
    f->scene->admitted = Rect::null();
    f->scene->dirty = true;
    f->settle();
    ASSERT_FALSE(f->scene->trees.isEmpty());
    f->scene->pointerDown(f->at(185, 470), false, false, false);
  }
  QSet<std::pair<std::int64_t, std::int64_t>> planted, felled;
  const QList<ForestGeometry::CellId> first = a.scene->trees.keys();
  for (int i = 1; i <= 8; ++i) {
    for (ForestFixture* f : {&a, &b}) f->scene->pointerDragged(f->at(185 + 90 * i, 470 + 60 * i));
    a.frame();
    b.scene->replace(b.scene->items(), b.scene->cameraState);
    b.frame();
    SCOPED_TRACE(i);
    EXPECT_TRUE(a.scene->index == b.scene->index);
    EXPECT_TRUE(a.scene->roadIndex() == RoadIndex(a.scene->items(), 1));
    ASSERT_EQ(a.scene->trees.size(), b.scene->trees.size());
    for (auto it = a.scene->trees.cbegin(); it != a.scene->trees.cend(); ++it) {
      const SpriteNode* other = b.scene->trees.value(it.key());
      ASSERT_TRUE(other);
      EXPECT_EQ(it.value()->position(), other->position());
      EXPECT_EQ(it.value()->size(), other->size());
    }
    for (const auto& id : a.scene->trees.keys())
      if (!first.contains(id)) planted.insert({id.column, id.row});
    for (const auto& id : first)
      if (!a.scene->trees.contains(id)) felled.insert({id.column, id.row});
  }
  // The card cleared trees where it went and let them grow where it left.
  EXPECT_FALSE(planted.isEmpty());
  EXPECT_FALSE(felled.isEmpty());
}

TEST(GraphSceneForest, AStallAdvancesTheForestByATenthOfASecond) {
  ForestFixture f(true);
  const double before = f.scene->forestSeconds;
  f.frame(5);
  EXPECT_NEAR(f.scene->forestSeconds - before, 0.1, 1e-9);
  f.frame(0.05);
  EXPECT_NEAR(f.scene->forestSeconds - before, 0.15, 1e-9);
  f.scene->motion = false;
  f.frame(0.05);
  EXPECT_NEAR(f.scene->forestSeconds - before, 0.15, 1e-9);
}

// At rest the frames need not come every 1/60 s: the view's driver sleeps
// until the forest's next step is due, and the forest's clock takes the whole
// wait, not a stall's tenth of a second.
TEST(GraphSceneForest, AtRestTheFramesWaitForTheForestsNextStep) {
  ForestFixture f(true, Camera{550, 500, 0.25});
  f.settle();
  for (int i = 0; i < 60; ++i) f.frame(0.05);  // all grown
  ASSERT_FALSE(f.scene->trees.isEmpty());
  ASSERT_FALSE(f.scene->forestGrowing);
  ASSERT_GT(f.scene->calmInterval(), 0.15);  // several frames a step at this zoom
  int frames = 0, steps = 0;
  for (double start = f.t; f.t - start < 10; ++frames) {
    const double wait = f.scene->restFor(f.t), due = f.scene->lastTime + f.scene->calmInterval();
    const double seconds = f.scene->forestSeconds, last = f.scene->lastTime;
    f.frame(std::max(wait, 1.0 / 60));
    EXPECT_NEAR(f.scene->forestSeconds - seconds, std::max(wait, 1.0 / 60), 1e-9) << "frame " << frames;
    // The frame woken at the end of the wait takes the step when it is due.
    EXPECT_EQ(f.scene->lastTime > last, f.t >= due - 1e-9) << "frame " << frames;
    steps += f.scene->lastTime > last;
  }
  // A frame at each step and one after it, and no fewer steps.
  EXPECT_LE(frames, 2 * steps + 2);
  EXPECT_GE(steps, int(10 / (f.scene->calmInterval() + 1.0 / 60)) - 1);

  // A stall past the wait moves the forest by the wait and a tenth more; one
  // nobody was told of, by a tenth.
  double seconds = f.scene->forestSeconds;
  const double wait = f.scene->restFor(f.t);
  ASSERT_GT(wait, 0.1);
  f.frame(5);
  EXPECT_NEAR(f.scene->forestSeconds - seconds, wait + GraphScene::stallSeconds, 1e-9);
  f.frame(1.0 / 60);
  seconds = f.scene->forestSeconds;
  f.frame(5);
  EXPECT_NEAR(f.scene->forestSeconds - seconds, GraphScene::stallSeconds, 1e-9);

  // Anything else moving wants the next frame.
  f.scene->magnify(1.5, QPointF(550, 400), true);
  EXPECT_EQ(f.scene->restFor(f.t), 0);
  for (int i = 0; i < 200 && f.scene->cameraMotion.zoom; ++i) f.frame(1.0 / 60);
  f.settle();
  f.frame(1.0 / 60);
  EXPECT_GT(f.scene->restFor(f.t), 0);
  f.scene->dirty = true;
  EXPECT_EQ(f.scene->restFor(f.t), 0);
  f.frame(1.0 / 60);
  f.scene->motion = false;
  f.frame(1.0 / 60);
  EXPECT_EQ(f.scene->restFor(f.t), 0);
}

TEST(GraphSceneForest, PlantsAfterTheAtlasArrivesWithStaggeredBirths) {
  ForestFixture f(true);
  EXPECT_FALSE(f.scene->atlas);
  f.scene->dirty = true;
  f.frame();
  EXPECT_TRUE(f.scene->admitted.isNull());  // keeps asking for a full reconcile
  EXPECT_TRUE(f.scene->trees.isEmpty());
  f.painters.runAll();  // the cards' textures come first
  f.frame();
  EXPECT_FALSE(f.scene->atlas);
  f.painters.runAll();
  ASSERT_TRUE(f.scene->atlas);
  f.frame();
  ASSERT_FALSE(f.scene->trees.isEmpty());
  EXPECT_FALSE(f.scene->admitted.isNull());
  const double now = f.scene->forestSeconds;
  for (double birth : f.scene->treeBirths) {
    EXPECT_GE(birth, now + 0.18);
    EXPECT_LE(birth, now + 0.42 + 0.18 + 0.12);
  }
  const auto bursts = std::min<qsizetype>(18, f.scene->trees.size());
  EXPECT_EQ(f.scene->forestParticles()->particles().size(), std::size_t(7 * bursts));
  // No tree stands on a card or a road.
  for (const auto& tree : f.scene->treeData) {
    for (const GraphItem& item : f.scene->items()) {
      const Rect b = item.kind == K::entity ? item.frame : item.displayFrame(1);
      const double dx = std::max({b.minX() - tree.point.x, 0.0, tree.point.x - b.maxX()});
      const double dy = std::max({b.minY() - tree.point.y, 0.0, tree.point.y - b.maxY()});
      EXPECT_GE(std::hypot(dx, dy), tree.radius + 64 - 1e-9);
    }
    EXPECT_FALSE(f.scene->roadIndex().blocks(tree.point, tree.radius));
  }
  // Trees coming into view later are grown already.
  f.scene->pan(Point{-600, 0});
  f.frame();
  for (auto it = f.scene->treeBirths.begin(); it != f.scene->treeBirths.end(); ++it)
    EXPECT_TRUE(it.value() >= now + 0.18 || it.value() <= f.scene->forestSeconds - 1 + 1e-9);
}

TEST(GraphSceneForest, TreesGrowSwayAndRestWithoutMotion) {
  ForestFixture f(true);
  f.settle();
  ASSERT_FALSE(f.scene->trees.isEmpty());
  for (int i = 0; i < 40; ++i) f.frame(0.05);  // two seconds: all grown
  bool swaying = false;
  for (SpriteNode* sprite : f.scene->trees) {
    EXPECT_FALSE(sprite->isHidden());
    EXPECT_EQ(sprite->xScale(), 1);
    swaying = swaying || sprite->zRotation() != 0;
  }
  EXPECT_TRUE(swaying);
  f.scene->motion = false;
  f.scene->dirty = true;
  f.frame(0.05);
  for (SpriteNode* sprite : f.scene->trees) EXPECT_EQ(sprite->zRotation(), 0);
}

// How far a tree sprite's ink reaches from its anchor, in points at its size:
// the farthest corner of the rectangle its texture inks.
double reach(const SpriteNode& sprite) {
  const SceneTexture& texture = *sprite.texture();
  const QRectF ink = texture.inked();
  const double fx = sprite.size().width() / texture.source().width();
  const double fy = sprite.size().height() / texture.source().height();
  const double ax = sprite.anchor().x() * texture.source().width() + texture.source().left();
  const double ay = (1 - sprite.anchor().y()) * texture.source().height() + texture.source().top();
  double most = 0;
  for (const double x : {ink.left(), ink.right()})
    for (const double y : {ink.top(), ink.bottom()}) most = std::max(most, std::hypot((x - ax) * fx, (y - ay) * fy));
  return most;
}

// With only the sway moving, the forest steps as seldom as still shows every
// step: no tree and neither part of the root tree moves by more than one of
// its steps between two forest steps, 15 steps a second where the steps are
// fine (a near zoom, here at a ratio of 2), a few where they are coarse (the
// demo's zoom at a ratio of 1). A tree's step moves none of its pixels by
// more than a point, the farthest by one: a ratio of 2 steps no finer (its
// steps of a device pixel drew twice the pictures for a sway no smoother).
TEST(GraphSceneForest, AtRestTheForestStepsAsSeldomAsShowsEveryStep) {
  struct Row {
    double x, y, zoom, ratio, least, most;  // the seconds between steps expected
  } rows[] = {{550, 500, 0.25, 1, 0.2, 0.5}, {300, 380, 1.0, 2, 1.0 / 15, 1.0 / 15}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.zoom);
    ForestFixture f(true, Camera{row.x, row.y, row.zoom});
    f.scene->backingScale = row.ratio;
    f.settle();
    for (int i = 0; i < 60; ++i) f.frame(0.05);  // all grown
    ASSERT_FALSE(f.scene->trees.isEmpty());
    ASSERT_FALSE(f.scene->rootDecoration()->isHidden());
    ForestRoot& root = *f.scene->rootDecoration();
    // The root's steps move the crown's top by a point too.
    const double unit = 1 / std::max(0.71 * root.xScale() * row.zoom, 1.0);
    QHash<ForestGeometry::CellId, double> before;
    for (auto it = f.scene->trees.cbegin(); it != f.scene->trees.cend(); ++it) before.insert(it.key(), it.value()->zRotation());
    double crown = root.crown()->zRotation(), cast = root.cast()->zRotation();
    double last = f.scene->lastTime;
    int steps = 0, moved = 0;
    // One step between two forest steps, or where 15 a second are too few
    // for steps that fine (the second row), the whole steps the fastest sway
    // makes between them.
    const double sway = 0.018 * 1.1 + 0.009 * 0.51;  // radians a second, at most
    const double crownSpeed = (0.13 * ForestAnimation::breezeSpeed(12.32) + 0.34 * ForestAnimation::breezeSpeed(5.712)) *
                              std::numbers::pi / 180;
    const double castSpeed = 0.35 * ForestAnimation::breezeSpeed(5.712) * std::numbers::pi / 180;
    double waited = 0;
    auto most = [&](double step, double speed) {
      const bool capped = row.most == 1.0 / 15;
      return (capped ? std::max(1.0, std::ceil(speed * waited / step - 1e-9)) : 1.0) * step * 1.000001;
    };
    for (int i = 0; i < 600; ++i) {
      f.frame(1.0 / 60);
      if (f.scene->lastTime == last) continue;
      waited = f.scene->lastTime - last;
      last = f.scene->lastTime;
      ++steps;
      EXPECT_GE(f.scene->calmInterval(), row.least - 1e-9);
      EXPECT_LE(f.scene->calmInterval(), row.most + 1e-9);
      for (auto it = f.scene->trees.cbegin(); it != f.scene->trees.cend(); ++it) {
        // A step moves the tree's farthest inked pixel from its foot (a top
        // corner of the crown's ink) by a point, whatever the pixel ratio.
        const double step = 1 / std::max(reach(*it.value()) * row.zoom, 1.0);
        const double now = it.value()->zRotation();
        EXPECT_NEAR(now / step, std::round(now / step), 1e-6) << "frame " << i << ": whole steps";
        EXPECT_LE(std::abs(now - before.value(it.key(), now)), most(step, sway)) << "frame " << i;
        moved += now != before.value(it.key(), now);
        before.insert(it.key(), now);
      }
      EXPECT_LE(std::abs(root.crown()->zRotation() - crown), most(unit, crownSpeed)) << "frame " << i;
      EXPECT_LE(std::abs(root.cast()->zRotation() - cast), most(unit, castSpeed)) << "frame " << i;
      crown = root.crown()->zRotation();
      cast = root.cast()->zRotation();
    }
    EXPECT_GT(moved, 0) << "the trees swayed";
    // Frames come every 1/60 s: a step waits for the first at or past its time.
    EXPECT_GE(steps, int(10 / (row.most + 1.0 / 60)) - 1);
    EXPECT_LE(steps, int(10 / row.least) + 1);
  }
}

TEST(GraphSceneForest, ForestOffRemovesEveryTree) {
  ForestFixture f(false);
  f.settle();
  ASSERT_FALSE(f.scene->trees.isEmpty());
  for (double birth : f.scene->treeBirths) EXPECT_LT(birth, f.scene->forestSeconds);  // no planting without motion
  f.scene->setForest(false);
  f.frame();
  EXPECT_TRUE(f.scene->trees.isEmpty());
  EXPECT_TRUE(f.scene->treeBirths.isEmpty());
  EXPECT_TRUE(f.scene->canopy()->children().empty());
  EXPECT_TRUE(f.scene->rootDecoration()->isHidden());
  EXPECT_TRUE(f.scene->ground()->isHidden());
}

// Cloud blocks waiting for their turn keep the scene asking for frames (with
// motion off, where nothing else would), each frame makes its budget's
// worth, and the scene comes to rest with every block made.
TEST(GraphSceneForest, CloudBlocksWaitingForTheirTurnKeepTheFramesComing) {
  ForestFixture f(false, Camera{8000, 5000, 0.5});
  f.painters.runAll();
  f.settle();
  ForestClouds& clouds = *f.scene->clouds();
  ASSERT_FALSE(clouds.blocks().empty()) << "clouds in view";
  EXPECT_FALSE(clouds.settling());
  EXPECT_FALSE(f.scene->animating());
  clouds.setBlockTimeBudget(0);
  f.scene->magnify(0.45 / f.scene->cameraState.zoom, QPointF(550, 400), false);
  const int before = clouds.blocksComposed();
  f.frame(1.0 / 60);
  EXPECT_EQ(clouds.blocksComposed(), before + 1);
  ASSERT_TRUE(clouds.settling());
  int frames = 1;
  while (clouds.settling() && frames < 500) {
    EXPECT_TRUE(f.scene->animating()) << "frame " << frames;
    const int composed = clouds.blocksComposed();
    f.frame(1.0 / 60);
    EXPECT_EQ(clouds.blocksComposed(), composed + 1);
    ++frames;
  }
  EXPECT_FALSE(clouds.settling());
  EXPECT_GT(frames, 2);
  EXPECT_FALSE(f.scene->animating());
  for (const SpriteNode* b : clouds.blocks())
    EXPECT_EQ(b->texture()->source().width(), ForestClouds::block) << "every block made";
}

TEST(GraphSceneForest, AnAttachDragReachesTheTerrainAndTheClouds) {
  ForestFixture f(false, Camera{0, 0, 0.2});
  f.settle();
  f.scene->attachmentGesture = true;
  f.scene->dragging = QStringLiteral("e1");
  f.scene->attachmentTarget = QStringLiteral("v2");
  f.scene->dirty = true;
  f.forestClock.advance(std::chrono::milliseconds(200));  // the zoom has long settled
  f.frame();
  const auto geometry = f.scene->terrain()->geometry();
  ASSERT_TRUE(geometry);
  EXPECT_TRUE(geometry->topology.contains(QStringLiteral("e1") + QChar(0) + QStringLiteral("v2")));
  EXPECT_EQ(f.scene->clouds()->geometry(), geometry);
}

TEST(GraphSceneForest, TheRootHeaderStaysAboveTheRootTree) {
  ForestFixture f(false);
  f.settle();
  SpriteNode* root = f.scene->sprites.value(QStringLiteral("wendrel"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->parent(), f.scene->rootHeaderLayer());
  EXPECT_EQ(f.scene->rootHeaderLayer()->layer(), f.scene->rootDecoration()->layer());
  EXPECT_GT(f.scene->rootHeaderLayer()->zPosition(), f.scene->rootDecoration()->zPosition());
  EXPECT_FALSE(f.scene->rootDecoration()->isHidden());
  f.scene->setForest(false);
  f.frame();
  EXPECT_EQ(root->parent(), f.scene->headers());
}

TEST(GraphSceneForest, ResetAccountClearsTheForest) {
  ForestFixture f(true);
  f.settle();
  f.scene->resetAccount();
  EXPECT_TRUE(f.scene->trees.isEmpty());
  EXPECT_EQ(f.scene->forestSeconds, 0);
  EXPECT_FALSE(f.scene->forestFrame);
  EXPECT_TRUE(f.scene->rootDecoration()->isHidden());
  EXPECT_EQ(f.scene->terrain()->shownCount(), 0);
  EXPECT_EQ(f.scene->clouds()->cloudCount(), 0);
  EXPECT_TRUE(f.scene->forestParticles()->particles().empty());
  f.scene->replace(testing::sampleItems(), Camera{0, 0, 1});
  f.frame();
  EXPECT_FALSE(f.scene->trees.isEmpty());
  for (double birth : f.scene->treeBirths) EXPECT_GT(birth, 0);  // planted again from nothing
}

}  // namespace
}  // namespace sylvarin
