#include "scene/forest_terrain_layer.h"
#include "scene/graph_scene.h"
#include "scene/scene_renderer.h"

#include "scene_fixture.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sylvarin {
namespace {

using testing::card;
using testing::ManualExecutor;
using testing::SceneFixture;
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

TEST(ForestTerrainLayer, EvictsTheOldestIdleTexturesBeyondTheBound) {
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
  ASSERT_GT(clouds.spriteCount(), 0);
  const auto cloud = clouds.models().first();
  EXPECT_NE(clouds.sprite(cloud.id)->position(), QPointF(cloud.x, -cloud.y));  // parallax with motion
  clouds.animate(10, false);
  EXPECT_EQ(clouds.sprite(cloud.id)->position(), QPointF(cloud.x, -cloud.y));
  EXPECT_EQ(clouds.sprite(cloud.id)->xScale(), 1);
  clouds.reset();
  EXPECT_EQ(clouds.spriteCount(), 0);
  clouds.update({}, camera, QSizeF(1100, 800), true, 10, geometry, 3);
  EXPECT_EQ(clouds.placements(), 2);
  clouds.update({}, Camera{0, 0, 0.1}, QSizeF(1100, 800), true, 10, geometry, 3);
  EXPECT_EQ(clouds.spriteCount(), 0);  // too far out: none
}

// ---------------------------------------------------------------- scene

// The sample scene in forest mode, every background job run.
struct ForestFixture : SceneFixture {
  ForestFixture(bool motion, Camera camera = {0, 0, 1}) : SceneFixture(testing::sampleItems(), camera) {
    scene->motion = motion;
    scene->setForest(true);
    frame();
  }
  void settle() {
    for (int i = 0; i < 200 && (!painters.jobs.empty() || scene->dirty); ++i) {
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

TEST(GraphSceneForest, PlantsAfterTheAtlasArrivesWithStaggeredBirths) {
  ForestFixture f(true);
  EXPECT_FALSE(f.scene->atlas);
  f.scene->dirty = true;
  f.frame();
  EXPECT_TRUE(f.scene->admitted.isNull());  // keeps asking for a full reconcile
  EXPECT_TRUE(f.scene->trees.isEmpty());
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
  EXPECT_EQ(f.scene->clouds()->spriteCount(), 0);
  EXPECT_TRUE(f.scene->forestParticles()->particles().empty());
  f.scene->replace(testing::sampleItems(), Camera{0, 0, 1});
  f.frame();
  EXPECT_FALSE(f.scene->trees.isEmpty());
  for (double birth : f.scene->treeBirths) EXPECT_GT(birth, 0);  // planted again from nothing
}

}  // namespace
}  // namespace sylvarin
