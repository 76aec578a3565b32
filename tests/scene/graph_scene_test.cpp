#include "scene/graph_scene.h"

#include "ui/palette.h"
#include "scene_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace sylvarin {
namespace {

using testing::card;
using testing::SceneFixture;
using K = GraphItem::Kind;

TEST(GraphSceneMagnify, AnimatedTable) {
  struct Row {
    const char* name;
    double startZoom, factor;
    bool motion;
    double endZoom;
    bool animates;
    int reports;  // changedCamera calls until the end
  } rows[] = {
      {"by 1 changes nothing", 0.86, 1, true, 0.86, false, 0},
      {"by 2 at 0.86 clamps to 1", 0.86, 2, true, 1, true, 1},
      {"by 0.01 clamps to 0.12", 0.86, 0.01, true, 0.12, true, 1},
      {"motion off applies at once", 0.5, 1.18, false, 0.59, false, 1},
      {"negative factor ignored", 0.5, -2, true, 0.5, false, 0},
      {"at the clamp already: at once", 1, 2, true, 1, false, 1},
  };
  for (const Row& r : rows) {
    SceneFixture f(QList<GraphItem>{}, Camera{0, 0, r.startZoom});
    f.scene->motion = r.motion;
    f.scene->magnify(r.factor, QPointF(550, 400), true);
    EXPECT_EQ(f.scene->cameraMotion.zoom.has_value(), r.animates) << r.name;
    if (r.animates) {
      EXPECT_EQ(f.calls.cameras.size(), 0) << r.name;
    }
    f.frame(0.1);
    f.frame(0.3);  // past the 0.32 s animation
    f.frame(0.1);
    EXPECT_NEAR(f.scene->cameraState.zoom, r.endZoom, 1e-9) << r.name;
    EXPECT_EQ(f.calls.cameras.size(), r.reports) << r.name;
  }
}

TEST(GraphSceneMagnify, KeepsThePointUnderTheAnchor) {
  SceneFixture f(QList<GraphItem>{}, Camera{40, 30, 0.5});
  f.scene->magnify(2, QPointF(300, 200), false);
  const Camera& c = f.scene->cameraState;
  EXPECT_DOUBLE_EQ(c.zoom, 1);
  // The world point under (300, 200) before: ((300−40)/0.5, (200−30)/0.5).
  EXPECT_DOUBLE_EQ(c.x + 520 * c.zoom, 300);
  EXPECT_DOUBLE_EQ(c.y + 340 * c.zoom, 200);
  EXPECT_EQ(f.calls.cameras.size(), 1);
}

TEST(GraphSceneMagnify, QuickStepsCompoundOnTheRunningTarget) {
  SceneFixture f(QList<GraphItem>{}, Camera{0, 0, 0.5});
  f.scene->magnify(1.18, std::nullopt, true);
  f.frame(0.05);
  ASSERT_TRUE(f.scene->cameraMotion.zoom);
  f.scene->magnify(1.18, std::nullopt, true);
  ASSERT_TRUE(f.scene->cameraMotion.zoom);
  EXPECT_NEAR(f.scene->cameraMotion.zoom->target.zoom, 0.5 * 1.18 * 1.18, 1e-9);
  f.frame(0.5);
  EXPECT_NEAR(f.scene->cameraState.zoom, 0.5 * 1.18 * 1.18, 1e-9);
  EXPECT_EQ(f.calls.cameras.size(), 1);  // the animation's end, once
}

TEST(GraphSceneMagnify, ImmediateIgnoresNonFiniteValues) {
  SceneFixture f(QList<GraphItem>{}, Camera{0, 0, 0.5});
  f.scene->magnify(std::nan(""), QPointF(10, 10), false);
  f.scene->magnify(2, QPointF(INFINITY, 10), false);
  EXPECT_EQ(f.scene->cameraState, (Camera{0, 0, 0.5}));
  EXPECT_TRUE(f.calls.cameras.isEmpty());
}

TEST(GraphSceneCamera, FitAndFocusNotifications) {
  {
    SceneFixture f(QList<GraphItem>{});
    f.scene->fit(true);
    EXPECT_EQ(f.scene->cameraState, (Camera{0, 0, 1}));
    EXPECT_TRUE(f.calls.cameras.isEmpty());
  }
  {
    SceneFixture f;
    f.scene->fit(false);
    EXPECT_TRUE(f.calls.cameras.isEmpty());
    const Camera quiet = f.scene->cameraState;
    f.scene->fit(true);
    ASSERT_EQ(f.calls.cameras.size(), 1);
    EXPECT_EQ(f.calls.cameras[0], quiet);
    const auto plain = GraphCamera::fit(f.scene->items(), Size{1100, 800 - 168}, false);
    ASSERT_TRUE(plain);
    EXPECT_DOUBLE_EQ(quiet.y, plain->y + 84);
  }
  {
    SceneFixture f;
    f.scene->magnify(0.5, std::nullopt, true);
    f.frame(0.1);
    const Camera midway = f.scene->cameraState;
    f.scene->fit(true);
    ASSERT_EQ(f.calls.cameras.size(), 2);  // first the zoom reached so far
    EXPECT_EQ(f.calls.cameras[0], midway);
  }
  {
    SceneFixture f;
    f.scene->focus({QStringLiteral("nobody")}, std::nullopt);
    EXPECT_TRUE(f.calls.cameras.isEmpty());
    EXPECT_EQ(f.scene->cameraState, (Camera{0, 0, 1}));
    f.scene->focus({QStringLiteral("v1"), QStringLiteral("e1"), QStringLiteral("e2")}, QStringLiteral("v1"));
    EXPECT_EQ(f.calls.cameras.size(), 1);
  }
}

// A window still taking its size (a HiDPI screen, a window maximised after
// the first frame) showed the first view framed for its first size: zoomed
// far out with half the page empty. The first view follows the view's size
// until the camera is moved; it is never saved.
TEST(GraphSceneCamera, TheFirstViewFollowsTheViewsSizeUntilTheCameraMoves) {
  SceneFixture f;
  std::vector<Camera> reframed;
  f.scene->reframedFirstView = [&](const Camera& camera) { reframed.push_back(camera); };
  f.scene->setSize(QSizeF(400, 300));
  f.scene->showFirstView();
  const Camera small = f.scene->cameraState;
  const std::optional<Camera> expected = GraphCamera::firstView(f.scene->items(), Size{400, 300 - 168});
  ASSERT_TRUE(expected);
  EXPECT_EQ(small, (Camera{expected->x, expected->y + 84, expected->zoom}));
  f.scene->setSize(QSizeF(1600, 1000));
  const std::optional<Camera> large = GraphCamera::firstView(f.scene->items(), Size{1600, 1000 - 168});
  ASSERT_TRUE(large);
  EXPECT_NEAR(f.scene->cameraState.zoom, large->zoom, 1e-12);
  EXPECT_NEAR(f.scene->cameraState.x, large->x, 1e-9);
  EXPECT_NEAR(f.scene->cameraState.y, large->y + 84, 1e-9);
  ASSERT_EQ(reframed.size(), 1u);
  EXPECT_EQ(reframed[0], f.scene->cameraState);
  EXPECT_TRUE(f.calls.cameras.isEmpty()) << "the first view is not saved";

  // Once the owner pans, a new size keeps the camera.
  f.scene->pan(Point{30, 0});
  const Camera moved = f.scene->cameraState;
  f.scene->setSize(QSizeF(1200, 900));
  EXPECT_EQ(f.scene->cameraState, moved);
  EXPECT_EQ(reframed.size(), 1u);
}

// A zoom begun just before the window's size changed, before its first frame
// moved the camera, is the owner's: the first view is not framed over it.
TEST(GraphSceneCamera, AZoomBegunBeforeAResizeEndsTheFirstView) {
  SceneFixture f;
  int reframed = 0;
  f.scene->reframedFirstView = [&](const Camera&) { ++reframed; };
  f.scene->setSize(QSizeF(400, 300));
  f.scene->showFirstView();
  const Camera first = f.scene->cameraState;
  f.scene->magnify(1.18, std::nullopt, true);
  ASSERT_TRUE(f.scene->cameraMotion.zoom);
  ASSERT_EQ(f.scene->cameraState, first);
  f.scene->setSize(QSizeF(1600, 1000));
  EXPECT_EQ(reframed, 0);
  EXPECT_EQ(f.scene->cameraState, first);
  f.scene->setSize(QSizeF(1200, 900));
  EXPECT_EQ(reframed, 0);
}

// A zoom's end is reported once, in the frame that settles the view: the
// first whose camera no later frame moves by a quarter of a device pixel
// anywhere in the view (the zoom beside the graph changes with it), and the
// camera then is the zoom's target exactly.
TEST(GraphSceneCamera, ZoomAnimationEndReportsOnceInTheFrameThatSettles) {
  for (const double ratio : {1.0, 2.0}) {
    SCOPED_TRACE(ratio);
    SceneFixture f;
    f.scene->backingScale = ratio;
    const Camera start = f.scene->cameraState;
    f.scene->magnify(0.6, std::nullopt, true);
    QList<Camera> shown;
    int reported = -1;
    for (int i = 0; i < 40; ++i) {
      f.frame(1.0 / 60);
      shown.append(f.scene->cameraState);
      if (reported < 0 && !f.calls.cameras.isEmpty()) reported = i;
    }
    ASSERT_GE(reported, 0);
    EXPECT_EQ(f.calls.cameras.size(), 1);
    const Camera last = shown.last();
    EXPECT_EQ(f.calls.cameras.first(), last);
    EXPECT_NEAR(last.zoom, start.zoom * 0.6, 1e-12);
    // How far a frame's camera is from the last, in device pixels at the
    // view's corners.
    const auto apart = [&](const Camera& c) {
      double most = 0;
      for (const QPointF p : {QPointF(0, 0), QPointF(1100, 0), QPointF(0, 800), QPointF(1100, 800)}) {
        const double wx = (p.x() - c.x) / c.zoom, wy = (p.y() - c.y) / c.zoom;
        most = std::max(most, std::hypot(last.x + wx * last.zoom - p.x(), last.y + wy * last.zoom - p.y()) * ratio);
      }
      return most;
    };
    for (int i = reported; i < shown.size(); ++i) EXPECT_EQ(shown[i], last) << i;
    EXPECT_GE(apart(shown[reported - 1]), 0.25) << "the frame before still moved";
    EXPECT_LT(reported, 19) << "before the easing's last frames";
  }
}

TEST(GraphSceneLogos, The1201stLogoEvictsOneLogoWithoutASpriteOnce) {
  SceneFixture f;
  QImage logo(4, 4, QImage::Format_ARGB32);
  logo.fill(Qt::red);
  f.scene->logo(logo, QStringLiteral("e1"));  // e1 has a sprite
  for (int i = 1; i < 1200; ++i) f.scene->logo(logo, QStringLiteral("off-%1").arg(i));
  ASSERT_EQ(f.scene->logos().size(), 1200);
  f.scene->logo(logo, QStringLiteral("off-1"));  // stored again: no eviction
  EXPECT_TRUE(f.calls.evicted.isEmpty());
  f.scene->logo(logo, QStringLiteral("new"));
  ASSERT_EQ(f.calls.evicted.size(), 1);
  EXPECT_NE(f.calls.evicted[0], QStringLiteral("e1"));
  EXPECT_NE(f.calls.evicted[0], QStringLiteral("new"));
  EXPECT_EQ(f.scene->logos().size(), 1200);
  EXPECT_TRUE(f.scene->logos().contains(QStringLiteral("e1")));
  f.scene->logo(QImage(), QStringLiteral("e2"));  // no bitmap: ignored
  EXPECT_FALSE(f.scene->logos().contains(QStringLiteral("e2")));
}

// A logo is kept at its card's box at ratio 2, not at the size it came in,
// and the store is bounded by bytes as well as by count.
TEST(GraphSceneLogos, KeptAtTheCardsBoxAndBoundedByBytes) {
  SceneFixture f;
  QImage huge(4096, 4096, QImage::Format_ARGB32);
  huge.fill(Qt::red);
  const QSize box = f.scene->logoPixels(QStringLiteral("e1"));
  ASSERT_FALSE(box.isEmpty());
  f.scene->logo(huge, QStringLiteral("e1"));
  const QImage kept = f.scene->logos().value(QStringLiteral("e1"));
  EXPECT_EQ(kept.size(), QSize(4096, 4096).scaled(box, Qt::KeepAspectRatio));
  EXPECT_EQ(f.scene->logoBytes(), kept.sizeInBytes());
  // Cards the scene does not know keep what they are given, within the bound.
  QImage large(2048, 2048, QImage::Format_ARGB32_Premultiplied);
  large.fill(Qt::blue);
  for (int i = 0; i < 8; ++i) f.scene->logo(large, QStringLiteral("off-%1").arg(i));
  EXPECT_LE(f.scene->logoBytes(), GraphScene::logoByteLimit);
  EXPECT_EQ(f.calls.evicted.size(), 5);
  EXPECT_TRUE(f.scene->logos().contains(QStringLiteral("e1")));
  EXPECT_TRUE(f.scene->logos().contains(QStringLiteral("off-7")));
  f.scene->removeLogo(QStringLiteral("off-7"));
  EXPECT_EQ(f.scene->logoBytes(), kept.sizeInBytes() + 2 * large.sizeInBytes());
}

TEST(GraphSceneFeed, ReplaceKeepsOnlySurvivingSelectedIds) {
  SceneFixture f;
  f.scene->selected = {QStringLiteral("e1"), QStringLiteral("e4")};
  QList<GraphItem> fewer = testing::sampleItems();
  fewer.removeAt(6);  // e4
  f.scene->replace(fewer, f.scene->cameraState);
  EXPECT_EQ(f.scene->selected, QSet<QString>{QStringLiteral("e1")});
}

TEST(GraphSceneFeed, ResetAccountThenReplaceRebuildsFromScratch) {
  SceneFixture f;
  f.painters.runAll();
  f.frame();
  ASSERT_EQ(f.scene->sprites.size(), 7);
  const SpriteNode* before = f.scene->sprites.value(QStringLiteral("e1"));
  const TexturePointer oldTexture = before->texture();
  f.scene->texture(f.item(QStringLiteral("e2")));
  f.scene->resetAccount();
  EXPECT_TRUE(f.scene->sprites.isEmpty());
  EXPECT_TRUE(f.scene->cards()->children().empty());
  EXPECT_TRUE(f.scene->headers()->children().empty());
  EXPECT_EQ(f.scene->cardTextures.count(), 0);
  EXPECT_TRUE(f.scene->activeTextures.isEmpty());
  EXPECT_TRUE(f.scene->pendingRaster.isEmpty());
  EXPECT_TRUE(f.scene->admitted.isNull());
  f.scene->replace(testing::sampleItems(), f.scene->cameraState);
  f.frame();
  ASSERT_EQ(f.scene->sprites.size(), 7);
  EXPECT_NE(f.scene->sprites.value(QStringLiteral("e1"))->texture(), oldTexture);
  EXPECT_EQ(f.scene->sprites.value(QStringLiteral("e1"))->texture(), f.scene->placeholderTexture());
}

TEST(GraphSceneFrame, FullReconcileMakesSpritesWherePlacedAndReportsVisible) {
  SceneFixture f;
  ASSERT_EQ(f.calls.visibles.size(), 1);
  EXPECT_EQ(f.calls.visibles[0],
            (QList<QString>{"wendrel", "v1", "v2", "e1", "e2", "e3", "e4"}));
  const SpriteNode* e1 = f.scene->sprites.value(QStringLiteral("e1"));
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->parent(), f.scene->cards());
  EXPECT_EQ(e1->position(), QPointF(185, -470));  // centre, y negated
  EXPECT_EQ(e1->size(), QSizeF(170, 140));
  EXPECT_EQ(e1->name(), QStringLiteral("e1"));
  EXPECT_EQ(f.scene->sprites.value(QStringLiteral("v1"))->parent(), f.scene->headers());
  EXPECT_EQ(f.scene->world()->position(), QPointF(0, 800));
  // Roads: one path, one curve per child whose parent is shown.
  EXPECT_EQ(f.scene->paths()->path().elementCount(), 6 * 4);
}

TEST(GraphSceneFrame, SpritesOutsideThePaddedViewAreRemoved) {
  SceneFixture f;
  f.scene->cameraState = Camera{-2000, 0, 1};  // the view shows x 2000…3100
  f.scene->dirty = true;
  f.frame();
  EXPECT_TRUE(f.scene->sprites.isEmpty());
  EXPECT_TRUE(f.calls.visibles.last().isEmpty());
  EXPECT_TRUE(f.scene->activeTextures.isEmpty());
}

TEST(GraphSceneFrame, SelectionChangeRePlacesOnlyTheChangedSprites) {
  SceneFixture f;
  f.scene->selected = {QStringLiteral("e1")};
  f.scene->dirty = true;
  f.frame();
  const auto before = f.scene->placements();
  const int visibles = f.calls.visibles.size();
  f.scene->selected = {QStringLiteral("e2")};
  f.scene->dirty = true;
  f.frame();
  EXPECT_EQ(f.scene->placements() - before, 2u);  // e1 lost it, e2 gained it
  EXPECT_EQ(f.calls.visibles.size(), visibles);   // the cheap path reports nothing
  const SpriteNode* e2 = f.scene->sprites.value(QStringLiteral("e2"));
  EXPECT_EQ(e2->color(), Palette::accent());
  EXPECT_DOUBLE_EQ(e2->colorBlendFactor(), 0.15);
  EXPECT_DOUBLE_EQ(f.scene->sprites.value(QStringLiteral("e1"))->colorBlendFactor(), 0);
}

TEST(GraphSceneFrame, HoveredCardIsDrawnAtScreenScaleOnTop) {
  SceneFixture f(QList<GraphItem>{}, Camera{0, 0, 0.5});
  f.scene->replace(testing::sampleItems(), Camera{0, 0, 0.5});
  f.frame();
  f.scene->hover(f.at(185, 470));
  ASSERT_EQ(f.scene->hoveredID, QStringLiteral("e1"));
  f.frame();
  const SpriteNode* e1 = f.scene->sprites.value(QStringLiteral("e1"));
  EXPECT_DOUBLE_EQ(e1->xScale(), 2);
  EXPECT_DOUBLE_EQ(e1->zPosition(), 20);
  const Rect b = f.scene->displayedBounds(f.item(QStringLiteral("e1")));
  EXPECT_DOUBLE_EQ(b.width, 340);
  // Pushed 12 points inside the view: its left edge at screen x 12.
  EXPECT_DOUBLE_EQ(b.minX() * 0.5, 12);
  EXPECT_DOUBLE_EQ(f.scene->sprites.value(QStringLiteral("v1"))->xScale(), 2);  // headers 1/z
}

TEST(GraphSceneHit, HeadersFirstAndTheHeaderRectAtHalfZoom) {
  using testing::sampleItems;
  QList<GraphItem> items = sampleItems();
  items.append(card("e5", K::entity, "v1", Rect(150, 210, 170, 140)));  // under v1's header
  SceneFixture f(items);
  const auto onBoth = f.scene->hit(f.at(200, 225));
  ASSERT_TRUE(onBoth);
  EXPECT_EQ(onBoth->id, QStringLiteral("v1"));
  EXPECT_EQ(f.scene->hit(f.at(200, 300))->id, QStringLiteral("e5"));
  EXPECT_FALSE(f.scene->hit(Point{-1, 10}));

  SceneFixture half(QList<GraphItem>{}, Camera{0, 0, 0.5});
  half.scene->replace(sampleItems(), Camera{0, 0, 0.5});
  half.frame();
  const GraphItem& v1 = half.item(QStringLiteral("v1"));
  // b = 2, c = 1.1: 360 × 100 centred on x 190, bottom 1.1 × 50 below the top.
  const Rect d = v1.displayFrame(0.5);
  EXPECT_DOUBLE_EQ(d.width, 360);
  EXPECT_DOUBLE_EQ(d.maxY(), 200 + 1.1 * 50);
  EXPECT_EQ(half.scene->hit(half.at(20, 160))->id, QStringLiteral("v1"));  // outside the raw frame
  EXPECT_FALSE(half.scene->hit(half.at(20, 260)));
}

TEST(GraphSceneHover, RulesTable) {
  SceneFixture f;
  f.scene->hover(f.at(185, 470));
  EXPECT_EQ(f.scene->hoveredID, QStringLiteral("e1"));
  f.scene->hover(f.at(190, 225));  // onto v1's header, outside e1
  EXPECT_FALSE(f.scene->hoveredID);
  f.scene->hover(f.at(185, 470));
  f.scene->magnify(0.8, std::nullopt, true);  // clears hover, starts a zoom
  EXPECT_FALSE(f.scene->hoveredID);
  f.scene->hover(f.at(385, 470));  // while the zoom runs: nothing
  EXPECT_FALSE(f.scene->hoveredID);
  f.frame(1);
  f.scene->hoverBlockedID = QStringLiteral("e1");
  const Point onE1 = f.at(185, 470);
  f.scene->hover(onE1);
  EXPECT_FALSE(f.scene->hoveredID);  // blocked until the pointer leaves it
  f.scene->hover(f.at(385, 470));
  EXPECT_EQ(f.scene->hoveredID, QStringLiteral("e2"));
  EXPECT_FALSE(f.scene->hoverBlockedID);
  f.scene->hover(std::nullopt);
  EXPECT_FALSE(f.scene->hoveredID);
}

TEST(GraphSceneTextures, FactorFollowsZoomHoverAndTheBackingScale) {
  SceneFixture f(QList<GraphItem>{}, Camera{0, 0, 0.3});
  f.scene->backingScale = 2;
  f.scene->replace(testing::sampleItems(), Camera{0, 0, 0.3});
  f.scene->texture(f.item(QStringLiteral("e1")));
  f.scene->texture(f.item(QStringLiteral("v1")));
  EXPECT_TRUE(f.scene->pendingRaster.contains(
      CardTexture::key("e1", {"E1", K::entity, Size{170, 140}, {}, false, false, 1})));
  EXPECT_TRUE(f.scene->pendingRaster.contains(
      CardTexture::key("v1", {"V1", K::varrow, Size{180, 50}, {}, false, false, 2})));
  f.scene->backingScale.reset();  // no view: as on a 2x display
  f.scene->hoveredID = QStringLiteral("e2");
  f.scene->texture(f.item(QStringLiteral("e2")));
  EXPECT_TRUE(f.scene->pendingRaster.contains(
      CardTexture::key("e2", {"E2", K::entity, Size{170, 140}, {}, false, false, 2})));
}

TEST(GraphSceneTextures, OneJobPerKeyAndAtMost32Queued) {
  SceneFixture f(QList<GraphItem>{});
  QList<GraphItem> many;
  for (int i = 0; i < 40; ++i) many.append(card(QStringLiteral("c%1").arg(i), K::entity, "v", Rect(i * 200, 0, 170, 140)));
  f.scene->replace(many, Camera{0, 0, 1});
  const int before = f.painters.pending();
  f.scene->texture(many[0]);
  f.scene->texture(many[0]);
  EXPECT_EQ(f.scene->pendingRaster.size(), 1);
  EXPECT_EQ(f.painters.pending() - before, 1);
  for (const GraphItem& item : many) f.scene->texture(item);
  EXPECT_EQ(f.scene->pendingRaster.size(), 32);
  EXPECT_EQ(f.painters.pending(), 2);  // two run at a time
}

TEST(GraphSceneTextures, RenderArrivingAfterResetAccountIsDropped) {
  SceneFixture f;  // the first frame queued renders for the cards in view
  ASSERT_FALSE(f.scene->pendingRaster.isEmpty());
  f.scene->resetAccount();
  f.painters.runAll();
  EXPECT_TRUE(f.scene->pendingRaster.isEmpty());
  EXPECT_EQ(f.scene->cardTextures.count(), 0);
}

TEST(GraphSceneTextures, ResultReplacesThePlaceholderOnTheSprite) {
  SceneFixture f;
  const SpriteNode* e1 = f.scene->sprites.value(QStringLiteral("e1"));
  EXPECT_EQ(e1->texture(), f.scene->placeholderTexture());
  EXPECT_TRUE(f.scene->unresolvedTextures.contains(QStringLiteral("e1")));
  for (int i = 0; i < 10 && !f.painters.jobs.empty(); ++i) {
    f.painters.runAll();
    f.frame();
  }
  EXPECT_NE(e1->texture(), f.scene->placeholderTexture());
  EXPECT_EQ(e1->texture()->image().size(), QSize(170, 140));
  EXPECT_TRUE(f.scene->unresolvedTextures.isEmpty());
  EXPECT_TRUE(f.scene->pendingRaster.isEmpty());
}

TEST(GraphSceneTextures, ZoomStepThemeSwitchAndALogoArrivingKeepTheOldTexture) {
  SceneFixture f;
  for (int i = 0; i < 10 && !f.painters.jobs.empty(); ++i) {
    f.painters.runAll();
    f.frame();
  }
  const SpriteNode* e1 = f.scene->sprites.value(QStringLiteral("e1"));
  const TexturePointer sharp = e1->texture();
  ASSERT_NE(sharp, f.scene->placeholderTexture());
  f.scene->cameraState.zoom = 0.4;  // factor 1 → 0.5
  f.scene->dirty = true;
  f.frame();
  EXPECT_EQ(e1->texture(), sharp);
  EXPECT_TRUE(f.scene->unresolvedTextures.contains(QStringLiteral("e1")));
  f.scene->setForest(true);
  f.frame();
  EXPECT_EQ(e1->texture(), sharp);
  // Nor does its logo arriving (the first frames after a sign-in): the card
  // shows its name without the logo until the picture with it is painted.
  QImage logo(32, 32, QImage::Format_ARGB32_Premultiplied);
  logo.fill(Qt::darkGreen);
  f.scene->logo(logo, QStringLiteral("e1"));
  f.frame();
  EXPECT_EQ(e1->texture(), sharp);
  for (int i = 0; i < 10 && !f.painters.jobs.empty(); ++i) {
    f.painters.runAll();
    f.frame();
  }
  EXPECT_NE(e1->texture(), sharp);
  EXPECT_NE(e1->texture(), f.scene->placeholderTexture());
  EXPECT_TRUE(f.scene->unresolvedTextures.isEmpty());
}

// The card raster draws both themes alike: a theme change shows each card's
// picture as it is and paints none again, there and back, at any density
// already painted; a density not yet painted in either theme is painted once.
TEST(GraphSceneTextures, AThemeChangePaintsNoCardAgain) {
  SceneFixture f;
  for (int i = 0; i < 10 && !f.painters.jobs.empty(); ++i) {
    f.painters.runAll();
    f.frame();
  }
  ASSERT_TRUE(f.scene->unresolvedTextures.isEmpty());
  QHash<QString, TexturePointer> plain;
  for (auto it = f.scene->sprites.cbegin(); it != f.scene->sprites.cend(); ++it) plain.insert(it.key(), it.value()->texture());
  ASSERT_FALSE(plain.isEmpty());
  for (const bool forest : {true, false, true}) {
    SCOPED_TRACE(forest ? "to the forest" : "back to plain");
    f.scene->setForest(forest);
    f.scene->dirty = true;
    f.frame(1.0 / 60);
    f.frame(1.0 / 60);
    EXPECT_TRUE(f.scene->unresolvedTextures.isEmpty());
    EXPECT_TRUE(f.scene->pendingRaster.isEmpty());
    for (auto it = plain.cbegin(); it != plain.cend(); ++it)
      if (const SpriteNode* sprite = f.scene->sprites.value(it.key())) EXPECT_EQ(sprite->texture(), it.value()) << it.key().toStdString();
  }
  // Zoomed to a density painted in neither theme: each card is painted once,
  // and going back to plain finds it.
  f.scene->cameraState.zoom = 0.4;
  f.scene->dirty = true;
  f.frame();
  const qsizetype asked = f.scene->pendingRaster.size();
  EXPECT_GT(asked, 0);
  for (int i = 0; i < 10 && !f.painters.jobs.empty(); ++i) {
    f.painters.runAll();
    f.frame();
  }
  ASSERT_TRUE(f.scene->unresolvedTextures.isEmpty());
  f.scene->setForest(false);
  f.scene->dirty = true;
  f.frame();
  EXPECT_TRUE(f.scene->unresolvedTextures.isEmpty());
  EXPECT_EQ(f.painters.pending(), 0);
  // Shown again (its sprite made afresh) in the other theme.
  const TexturePointer painted = f.scene->sprites.value(QStringLiteral("e1"))->texture();
  const int cached = f.scene->cardTextures.count();
  f.scene->setForest(true);
  f.frame();
  f.scene->activeTextures.remove(QStringLiteral("e1"));
  EXPECT_EQ(f.scene->texture(f.item(QStringLiteral("e1"))), painted);
  EXPECT_TRUE(f.scene->pendingRaster.isEmpty());
  EXPECT_EQ(f.scene->cardTextures.count(), cached) << "nothing painted twice";
}

// A workspace's first cards wait, hidden, for their pictures and then come
// all at once; pictures that never come hold them only half a second.
TEST(GraphSceneTextures, FirstCardsComeWithTheirPicturesOrAfterHalfASecond) {
  for (const bool painted : {true, false}) {
    SCOPED_TRACE(painted ? "painted" : "never painted");
    SceneFixture f(QList<GraphItem>{});
    f.scene->replace(testing::sampleItems(), Camera{0, 0, 1});
    f.frame();
    ASSERT_FALSE(f.scene->sprites.isEmpty());
    auto shown = [&] {
      return !f.scene->cards()->isHidden() && !f.scene->headers()->isHidden() &&
             !f.scene->rootHeaderLayer()->isHidden();
    };
    auto blanks = [&] {
      return std::count_if(f.scene->sprites.cbegin(), f.scene->sprites.cend(), [&](const SpriteNode* s) {
        return s->texture() == f.scene->placeholderTexture();
      });
    };
    EXPECT_FALSE(shown());
    EXPECT_TRUE(f.scene->animating()) << "the frames go on while the cards wait";
    int frames = 0;
    if (painted) {
      // Delivered one at a time: still hidden until the last is in.
      while (f.painters.runNext()) {
        f.frame(1.0 / 60);
        ++frames;
        EXPECT_EQ(shown(), blanks() == 0) << frames;
      }
      EXPECT_LT(frames * (1.0 / 60), 0.5);
      EXPECT_TRUE(shown());
    } else {
      for (; frames < 100 && !shown(); ++frames) f.frame(1.0 / 60);
      EXPECT_NEAR(frames * (1.0 / 60), 0.5, 2.0 / 60);
      EXPECT_GT(blanks(), 0);
    }
    EXPECT_TRUE(shown());
    // A later load of the same scene never hides its cards.
    f.scene->replace(testing::sampleItems(), Camera{10, 0, 1});
    f.frame(1.0 / 60);
    EXPECT_TRUE(shown());
    // Nor do cards coming back into a view that had none (Expand all after
    // Collapse all): they show at once, their pictures still to come.
    f.scene->replace(testing::sampleItems(), Camera{-100000, -100000, 1});
    f.frame(1.0 / 60);
    ASSERT_TRUE(f.scene->sprites.isEmpty());
    QList<GraphItem> unpainted = testing::sampleItems();
    for (GraphItem& item : unpainted) {
      item.id += QStringLiteral("-again");
      if (!item.parent.isEmpty()) item.parent += QStringLiteral("-again");
    }
    f.scene->replace(unpainted, Camera{0, 0, 1});
    f.frame(1.0 / 60);
    ASSERT_FALSE(f.scene->sprites.isEmpty());
    EXPECT_GT(blanks(), 0);
    EXPECT_TRUE(shown());
  }
}

// The roads and group labels of a workspace's first cards wait with them:
// shown alone in plain mode they drew a web of lines over the empty grid.
TEST(GraphSceneTextures, FirstRoadsAndGroupLabelsWaitWithTheirCards) {
  SceneFixture f(QList<GraphItem>{});
  GraphGroup group;
  group.id = QStringLiteral("stage:prospects");
  group.name = QStringLiteral("Prospects");
  group.members = {QStringLiteral("e1"), QStringLiteral("e2")};
  f.scene->groups = {group};
  f.scene->replace(testing::sampleItems(), Camera{0, 0, 1});
  f.frame();
  ASSERT_TRUE(f.scene->cards()->isHidden());
  EXPECT_FALSE(f.scene->paths()->path().isEmpty());
  EXPECT_FALSE(f.scene->groupLayer()->children().empty());
  int frames = 0;
  while (f.scene->cards()->isHidden() && frames < 200) {
    EXPECT_TRUE(f.scene->paths()->isHidden()) << frames;
    EXPECT_TRUE(f.scene->groupLayer()->isHidden()) << frames;
    f.painters.runNext();
    f.frame(1.0 / 60);
    ++frames;
  }
  ASSERT_FALSE(f.scene->cards()->isHidden());
  EXPECT_FALSE(f.scene->paths()->isHidden());
  EXPECT_FALSE(f.scene->groupLayer()->isHidden());
  // Forest mode keeps its roads in the terrain once the cards are in.
  f.scene->setForest(true);
  f.frame(1.0 / 60);
  EXPECT_TRUE(f.scene->paths()->isHidden());
  f.scene->setForest(false);
  f.frame(1.0 / 60);
  EXPECT_FALSE(f.scene->paths()->isHidden());
}

// A large workspace's first view: the cards in sight are painted before those
// of the padded view's margin, whatever the items' order, and show, named,
// as soon as they are in, the margin's still on their way; in plain mode as
// in the forest.
TEST(GraphSceneTextures, CardsInSightArePaintedFirstAndShowOnceTheyAreIn) {
  for (const bool forest : {false, true}) {
    SCOPED_TRACE(forest ? "forest" : "plain");
    SceneFixture f(QList<GraphItem>{});
    f.scene->setForest(forest);
    // A grid reaching past the view (1100 by 800 at zoom 1) on every side,
    // listed from the farthest card in, so the margin's come first.
    QList<GraphItem> grid;
    for (int row = -2; row < 8; ++row)
      for (int column = -2; column < 8; ++column)
        grid.append(card(QStringLiteral("c%1_%2").arg(column).arg(row), K::entity, "",
                         Rect(column * 190 - 60, row * 170 - 60, 170, 140)));
    const auto farness = [](const GraphItem& c) {
      return std::hypot(c.frame.midX() - 550, c.frame.midY() - 400);
    };
    std::stable_sort(grid.begin(), grid.end(),
                     [&](const GraphItem& a, const GraphItem& b) { return farness(a) > farness(b); });
    f.scene->replace(grid, Camera{0, 0, 1});
    f.frame();
    const Rect sight(0, 0, 1100, 800);
    QSet<QString> inSight, margin;
    for (auto it = f.scene->sprites.cbegin(); it != f.scene->sprites.cend(); ++it)
      (f.item(it.key()).frame.intersects(sight) ? inSight : margin).insert(it.key());
    ASSERT_GT(inSight.size(), 20);
    ASSERT_GT(margin.size(), 20);
    const auto named = [&](const QSet<QString>& ids) {
      int n = 0;
      for (const QString& id : ids) {
        const SpriteNode* sprite = f.scene->sprites.value(id);
        n += sprite && sprite->texture() != f.scene->placeholderTexture() ? 1 : 0;
      }
      return n;
    };
    bool cameWhole = false;
    // Quick painters: every card within the half second the first cards may
    // wait hidden.
    for (int i = 0; i < 500 && f.painters.runNext(); ++i) {
      f.frame(1.0 / 480);
      // No card of the margin is painted while one in sight waits.
      if (named(margin) > 0) EXPECT_EQ(named(inSight), inSight.size()) << i;
      // The cards show with the last of those in sight, not after the margin's.
      if (named(inSight) == inSight.size() && named(margin) < margin.size()) {
        cameWhole = cameWhole || !f.scene->cards()->isHidden();
      } else if (named(inSight) < inSight.size()) {
        EXPECT_TRUE(f.scene->cards()->isHidden()) << i;
      }
    }
    EXPECT_TRUE(cameWhole);
    EXPECT_EQ(named(margin), margin.size());
  }
}

// An owner's large book (3,600 entities in four lanes) at its first view:
// the first frame that shows cards has every card in sight named, however
// slowly the painters deliver (one picture a frame) and however long the
// first frame itself takes (the ground drawn whole at a pixel ratio of 2)
// and however many quick frames pass while the painters get no time, in
// plain mode as in the forest. Counted in pictures and frames: a hold
// capped by the clock showed the cards blank once half a second had gone.
TEST(GraphSceneTextures, ALargeBooksFirstCardsComeNamedHoweverSlowTheirPictures) {
  struct Pace {
    const char* label;
    double firstFrame;  // seconds the first frame takes
    int perFrame;       // pictures delivered between two frames
    int starved;        // quick frames (2 ms) then, the painters given no time
  };
  const Pace paces[] = {{"one picture a frame", 1.0 / 60, 1, 0},
                        {"a first frame of 0.8 s", 0.8, 2, 0},
                        {"quick frames catching up on a busy machine", 1.0 / 60, 2, 60}};
  QList<GraphItem> book;
  book.append(card("wendrel", K::root, QString(), Rect(440, 70, 200, 60), Size{200, 60}));
  for (int v = 0; v < 4; ++v)
    book.append(card(QStringLiteral("v%1").arg(v), K::varrow, "wendrel", Rect(570.0 * v, 400, 180, 50), Size{180, 50}));
  for (int i = 0; i < 3600; ++i) {
    const int v = i % 4, k = i / 4;
    book.append(card(QStringLiteral("e%1").arg(i), K::entity, QStringLiteral("v%1").arg(v),
                     Rect(570.0 * v + 190 * (k % 3), 500 + 170.0 * (k / 3), 170, 140)));
  }
  for (const bool forest : {false, true})
    for (const Pace& pace : paces) {
      SCOPED_TRACE(std::string(forest ? "forest, " : "plain, ") + pace.label);
      SceneFixture f(QList<GraphItem>{});
      f.scene->setForest(forest);
      f.scene->replace(book, Camera{0, 0, 0.5});
      f.frame();
      const Rect sight(0, 0, 1100 / 0.5, 800 / 0.5);
      QSet<QString> inSight;
      for (auto it = f.scene->sprites.cbegin(); it != f.scene->sprites.cend(); ++it)
        if (f.item(it.key()).kind == K::entity && f.item(it.key()).frame.intersects(sight)) inSight.insert(it.key());
      // More than the half second's worth of frames the clock allowed.
      ASSERT_GT(inSight.size(), 60);
      ASSERT_TRUE(f.scene->cards()->isHidden());
      f.frame(pace.firstFrame);
      for (int n = 0; n < pace.starved; ++n) f.frame(0.002);
      int frames = 0;
      while (f.scene->cards()->isHidden() && frames < 2000) {
        for (int n = 0; n < pace.perFrame && f.painters.runNext(); ++n) {
        }
        f.frame(1.0 / 60);
        ++frames;
      }
      ASSERT_FALSE(f.scene->cards()->isHidden());
      int named = 0;
      for (const QString& id : inSight) {
        const SpriteNode* sprite = f.scene->sprites.value(id);
        named += sprite && sprite->texture() != f.scene->placeholderTexture() ? 1 : 0;
      }
      EXPECT_EQ(named, inSight.size()) << "after " << frames << " frames";
    }
}

// Signed in straight into forest mode: the cards' textures are painted
// before any of the forest's pictures, on the same painters (a job started
// is never overtaken), even with the forest asked for before the workspace
// came; the ground and the trees follow, the clouds last.
TEST(GraphSceneForest, CardsArePaintedBeforeTheForestThenTheGroundThenTheClouds) {
  SceneFixture f(QList<GraphItem>{});
  f.scene->setForest(true);
  // The empty view while the workspace loads: the forest's ground, its
  // pictures not started (the cards' would wait behind them).
  f.frame();
  f.frame(1.0 / 60);
  EXPECT_EQ(f.scene->tree().background(), Palette::grass());
  EXPECT_EQ(f.painters.pending(), 0);
  f.scene->replace(testing::sampleItems(), Camera{0, 0, 1});
  f.frame();
  ASSERT_EQ(f.scene->unresolvedTextures.size(), testing::sampleItems().size());
  EXPECT_EQ(f.scene->pendingRaster.size(), testing::sampleItems().size());
  for (int i = 0; i < 50 && !f.scene->unresolvedTextures.isEmpty() && f.painters.runNext(); ++i) f.frame();
  EXPECT_TRUE(f.scene->unresolvedTextures.isEmpty());
  EXPECT_FALSE(f.scene->terrain()->hasAtlas());
  EXPECT_FALSE(f.scene->atlas);
  EXPECT_FALSE(f.scene->clouds()->texturesReady());
  // The ground's atlas and the tree pictures, then the clouds.
  EXPECT_EQ(f.painters.pending(), 2);
  ASSERT_TRUE(f.painters.runNext());
  ASSERT_TRUE(f.painters.runNext());
  EXPECT_TRUE(f.scene->terrain()->hasAtlas());
  EXPECT_TRUE(f.scene->atlas);
  EXPECT_FALSE(f.scene->clouds()->texturesReady());
  f.painters.runAll();
  EXPECT_TRUE(f.scene->clouds()->texturesReady());
}

// Cards whose textures never come hold the forest back only so long.
TEST(GraphSceneForest, CardsThatNeverGetTheirTexturesHoldTheForestOnlySoLong) {
  SceneFixture f(QList<GraphItem>{});
  f.scene->setForest(true);
  f.scene->replace(testing::sampleItems(), Camera{0, 0, 1});
  f.frame();
  const int painting = f.painters.pending();  // the first cards', never run
  int frames = 0;
  for (; frames < 1000 && f.painters.pending() == painting; ++frames) {
    f.scene->dirty = true;
    f.frame();
  }
  EXPECT_GT(frames, 1);
  EXPECT_LT(frames, 1000);
  EXPECT_EQ(f.painters.pending(), painting + 2);
}

TEST(GraphSceneForest, HidesGridAndRoadsAndSwitchesTheBackground) {
  SceneFixture f;
  // The first cards' pictures in (their roads wait with them).
  f.painters.runAll();
  f.frame(1.0 / 60);
  EXPECT_FALSE(f.scene->grid()->isHidden());
  EXPECT_FALSE(f.scene->paths()->isHidden());
  EXPECT_EQ(f.scene->tree().background(), Palette::canvas());
  f.scene->setForest(true);
  f.frame();
  EXPECT_TRUE(f.scene->grid()->isHidden());
  EXPECT_TRUE(f.scene->paths()->isHidden());
  EXPECT_EQ(f.scene->tree().background(), Palette::grass());
  f.scene->setForest(false);
  f.frame();
  EXPECT_FALSE(f.scene->grid()->isHidden());
  EXPECT_FALSE(f.scene->paths()->isHidden());
}

// A released pan coasts on the way the camera was going: the world keeps
// following the pointer, never swinging back past where the drag began.
TEST(GraphScenePan, FlingCoastsTheWayThePointerMoved) {
  struct Row {
    const char* name;
    Point step;  // scene points per 16 ms, y up
  };
  const Row rows[] = {{"up", {0, 12}}, {"down", {0, -12}}, {"diagonal", {9, -9}}, {"sideways", {-12, 0}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SceneFixture f(QList<GraphItem>{});
    Point p{550, 400};
    f.scene->pointerDown(p, false, false, false);
    for (int i = 0; i < 10; ++i) {
      f.t += 0.016;
      p = Point{p.x + row.step.x, p.y + row.step.y};
      f.scene->pointerDragged(p);
    }
    const Camera released = f.scene->cameraState;
    // The camera moved with the pointer (scene y up, camera y down).
    EXPECT_NEAR(released.x, 10 * row.step.x, 1e-9);
    EXPECT_NEAR(released.y, -10 * row.step.y, 1e-9);
    f.scene->pointerUp(p);
    ASSERT_TRUE(f.scene->cameraMotion.coast);
    for (int i = 0; i < 90; ++i) f.frame(1.0 / 60);
    EXPECT_FALSE(f.scene->cameraMotion.coast);
    const Camera rested = f.scene->cameraState;
    // Further along the same way, each axis.
    EXPECT_GE((rested.x - released.x) * row.step.x, 0);
    EXPECT_GE((rested.y - released.y) * -row.step.y, 0);
    EXPECT_GT(std::hypot(rested.x - released.x, rested.y - released.y), 10);
  }
}

// What keeps frames coming (`animating`) and what asks for one at rest
// (`changed`): a frame loop that rests on the first and wakes on the second
// misses no change to the picture.
TEST(GraphSceneFrames, AnimatingWhileSomethingMovesAndChangedForEveryChangeAtRest) {
  SceneFixture f;
  int changes = 0;
  QObject::connect(f.scene.get(), &GraphScene::changed, [&] { ++changes; });
  f.frame();
  // The first cards wait for their pictures (never painted here) half a
  // second of frames, the frames going on.
  EXPECT_TRUE(f.scene->animating());
  for (int i = 0; i < 31; ++i) f.frame(1.0 / 60);
  EXPECT_FALSE(f.scene->animating());  // the plain graph at rest

  struct Row {
    const char* name;
    std::function<void(SceneFixture&)> change;
  } rows[] = {
      {"an animated zoom", [](SceneFixture& s) { s.scene->magnify(0.5, QPointF(550, 400), true); }},
      {"the feeder's mark", [](SceneFixture& s) { s.scene->dirty = true; }},
      {"a card texture painted", [](SceneFixture& s) { s.painters.runAll(); }},
  };
  for (const Row& r : rows) {
    for (int i = 0; i < 40; ++i) f.frame(1.0 / 60);  // any motion has ended
    ASSERT_FALSE(f.scene->animating()) << r.name;
    changes = 0;
    r.change(f);
    EXPECT_GE(changes, 1) << r.name;
  }
  // A change made by the frame itself asks for nothing more.
  changes = 0;
  f.frame(1.0 / 60);
  f.frame(1.0 / 60);
  EXPECT_EQ(changes, 0);

  // A zoom animates until it ends, a coast until it stops.
  f.scene->magnify(2, QPointF(550, 400), true);
  EXPECT_TRUE(f.scene->animating());
  f.frame(0.2);
  EXPECT_TRUE(f.scene->animating());
  f.frame(0.2);
  EXPECT_FALSE(f.scene->animating());
  Point p{1000, 100};  // over no card
  f.scene->pointerDown(p, false, false, false);
  for (int i = 0; i < 10; ++i) {
    f.t += 0.016;
    p = Point{p.x - 12, p.y};
    f.scene->pointerDragged(p);
  }
  f.scene->pointerUp(p);
  ASSERT_TRUE(f.scene->cameraMotion.coast);
  f.frame(1.0 / 60);
  EXPECT_TRUE(f.scene->animating());
  for (int i = 0; i < 120; ++i) f.frame(1.0 / 60);
  EXPECT_FALSE(f.scene->animating());
}

// A ground tile painted while the frames rest touches only the node tree (no
// frame has work for it): the tree's change asks for a frame.
TEST(GraphSceneFrames, AGroundTileDeliveredAtRestAsksForAFrame) {
  SceneFixture f;
  f.scene->motion = false;
  f.scene->setForest(true);
  f.frame();
  f.painters.runAll();  // the cards' textures come first
  f.frame();
  f.painters.runAll();  // the ground's images and the trees
  f.frame();
  ForestTerrainLayer& terrain = *f.scene->terrain();
  ASSERT_FALSE(terrain.required().isEmpty());
  ASSERT_FALSE(terrain.shown(terrain.required().first()));
  ASSERT_FALSE(f.scene->animating());
  int changes = 0;
  QObject::connect(f.scene.get(), &GraphScene::changed, [&] { ++changes; });
  QImage tile(516, 516, QImage::Format_ARGB32_Premultiplied);
  tile.fill(Qt::darkGreen);
  terrain.deliver(terrain.required().first(), terrain.generation(), tile);
  ASSERT_TRUE(terrain.shown(terrain.required().first()));
  EXPECT_FALSE(f.scene->dirty);
  EXPECT_EQ(changes, 1);  // once until the next frame
}

TEST(GraphSceneFrames, TheForestAnimatesOnlyWithMotion) {
  SceneFixture f;
  f.scene->setForest(true);
  f.frame(1.0 / 60);
  for (int i = 0; i < 31; ++i) f.frame(1.0 / 60);  // past the first cards' wait for their pictures
  EXPECT_TRUE(f.scene->animating());
  f.scene->motion = false;
  f.scene->dirty = true;
  f.frame(1.0 / 60);
  EXPECT_FALSE(f.scene->animating());
  bool reduces = false;
  f.scene->motion = true;
  f.scene->systemReducesMotion = [&] { return reduces; };
  EXPECT_TRUE(f.scene->animating());
  reduces = true;
  EXPECT_FALSE(f.scene->animating());
}

// The z of a node inside the world, its ancestors' added.
double worldZ(const SceneNode* node) {
  double z = 0;
  for (; node && node->parent(); node = node->parent()) z += node->zPosition();
  return z;
}

// Layers draw in order (ground, middle, cards, top), then by z inside one.
bool drawnAbove(const SceneNode* a, const SceneNode* b) {
  if (a->effectiveLayer() != b->effectiveLayer()) return int(a->effectiveLayer()) > int(b->effectiveLayer());
  return worldZ(a) > worldZ(b);
}

TEST(GraphSceneFrame, HoveredCardInForestModeStandsAboveTheRootTreeAndItsHeader) {
  SceneFixture f;
  f.scene->setForest(true);
  f.frame();
  f.scene->hover(f.at(185, 470));
  ASSERT_EQ(f.scene->hoveredID, QStringLiteral("e1"));
  f.frame();
  const SpriteNode* e1 = f.scene->sprites.value(QStringLiteral("e1"));
  const SpriteNode* root = f.scene->sprites.value(QStringLiteral("wendrel"));
  ASSERT_TRUE(e1 && root);
  EXPECT_TRUE(drawnAbove(e1, f.scene->rootDecoration()));
  EXPECT_TRUE(drawnAbove(e1, root));
  EXPECT_TRUE(drawnAbove(e1, f.scene->sprites.value(QStringLiteral("e2"))));
  EXPECT_DOUBLE_EQ(e1->zPosition(), 20);
  f.scene->hover(std::nullopt);
  f.frame();
  EXPECT_DOUBLE_EQ(e1->zPosition(), 0);
  EXPECT_FALSE(drawnAbove(e1, root));
}

TEST(GraphSceneFrame, DraggedCardStaysAboveCardsMadeLater) {
  QList<GraphItem> items = testing::sampleItems();
  items.append(card("late", K::entity, "v2", Rect(900, 400, 170, 140)));  // made after e1
  SceneFixture f(items);
  f.scene->hover(f.at(185, 470));
  f.frame();
  f.scene->pointerDown(f.at(185, 470), false, false, false);
  for (int i = 1; i <= 8; ++i) {
    f.scene->pointerDragged(f.at(185 + 100 * i, 470));
    f.frame();
    const SpriteNode* e1 = f.scene->sprites.value(QStringLiteral("e1"));
    ASSERT_TRUE(e1);
    EXPECT_TRUE(drawnAbove(e1, f.scene->sprites.value(QStringLiteral("late")))) << i;
    EXPECT_TRUE(drawnAbove(e1, f.scene->sprites.value(QStringLiteral("v2")))) << i;
  }
  f.scene->pointerUp(std::nullopt);
  f.frame();
  EXPECT_DOUBLE_EQ(f.scene->sprites.value(QStringLiteral("e1"))->zPosition(), 0);
  EXPECT_EQ(f.scene->sprites.value(QStringLiteral("e1"))->parent(), f.scene->cards());
}

TEST(GraphSceneGroups, LabelNodesAreKeptAcrossReconciles) {
  SceneFixture f;
  f.scene->groups = {GraphGroup{"criterion:g1", "Hot leads", {"e1", "e2"}, Rect()}};
  f.scene->admitted = Rect::null();
  f.scene->dirty = true;
  f.frame();
  ASSERT_EQ(f.scene->groupLayer()->children().size(), 1u);
  const SceneNode* box = f.scene->groupLayer()->children()[0].get();
  const auto ground = f.scene->tree().layerRevision(SceneLayer::ground);
  f.scene->admitted = Rect::null();  // a full reconcile with nothing changed
  f.scene->dirty = true;
  f.frame();
  EXPECT_EQ(f.scene->groupLayer()->children()[0].get(), box);
  EXPECT_EQ(f.scene->tree().layerRevision(SceneLayer::ground), ground);
  f.scene->magnify(0.8, QPointF(550, 400), false);
  f.frame();
  ASSERT_EQ(f.scene->groupLayer()->children().size(), 1u);
  EXPECT_EQ(f.scene->groupLayer()->children()[0].get(), box);
  EXPECT_DOUBLE_EQ(static_cast<const ShapeNode*>(box)->lineWidth(), 1 / f.scene->cameraState.zoom);
  f.scene->groups.clear();
  f.scene->admitted = Rect::null();
  f.scene->dirty = true;
  f.frame();
  EXPECT_TRUE(f.scene->groupLayer()->children().empty());
}

TEST(GraphSceneGroups, LabelOnlyForGroupsNearTheView) {
  SceneFixture f;
  f.scene->groups = {GraphGroup{"criterion:g1", "Hot leads", {"e1", "e2"}, Rect()},
                     GraphGroup{"criterion:far", "Far", {"e9"}, Rect()}};
  QList<GraphItem> items = testing::sampleItems();
  items.append(card("e9", K::entity, "v2", Rect(5000, 5000, 170, 140)));
  f.scene->replace(items, f.scene->cameraState);
  f.frame();
  ASSERT_EQ(f.scene->groupLayer()->children().size(), 1u);
  const auto* box = static_cast<const ShapeNode*>(f.scene->groupLayer()->children()[0].get());
  EXPECT_EQ(box->path().boundingRect(), QRectF(84, -556, 402, 176));
  EXPECT_EQ(box->strokeColor(), Palette::muted());
  ASSERT_EQ(box->children().size(), 1u);
  const auto* label = static_cast<const LabelNode*>(box->children()[0].get());
  EXPECT_EQ(label->text(), QStringLiteral("Hot leads"));
  EXPECT_EQ(label->position(), QPointF(84, -400 + 20 + 4));
  f.scene->selectGroup(f.scene->groups[0]);
  f.frame();
  EXPECT_EQ(static_cast<const ShapeNode*>(f.scene->groupLayer()->children()[0].get())->strokeColor(),
            Palette::accent());
  EXPECT_EQ(f.scene->selected, (QSet<QString>{"e1", "e2"}));
}


// ---- drags and zooms reconcile only what changed, and end where a full
// reconcile would.

// The sample with a fifth card under v2 and two criterion groups.
QList<GraphItem> dragItems() {
  QList<GraphItem> items = testing::sampleItems();
  items.append(card("e5", K::entity, "v2", Rect(900, 400, 170, 140)));
  return items;
}

QList<GraphGroup> dragGroups() {
  return {GraphGroup{"criterion:g1", "Warm", {"e1", "e2"}, Rect()},
          GraphGroup{"criterion:g2", "Cold", {"e3", "e5"}, Rect()}};
}

// What a scene shows and knows, to compare two scenes.
void expectSameScene(GraphScene& a, GraphScene& b, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(a.items(), b.items());
  EXPECT_TRUE(a.index == b.index);
  EXPECT_TRUE(a.index == [&] {
    QList<Rect> rects;
    for (const GraphItem& item : a.items())
      rects.append(item.kind == K::entity ? item.frame : item.displayFrame(a.cameraState.zoom));
    return SpatialIndex(rects);
  }());
  EXPECT_TRUE(a.roadIndex() == b.roadIndex());
  EXPECT_TRUE(a.roadIndex() == RoadIndex(a.items(), a.cameraState.zoom));
  EXPECT_TRUE(a.paths()->path() == b.paths()->path());
  EXPECT_TRUE(a.movingPaths()->path() == b.movingPaths()->path());
  EXPECT_EQ(a.movingPaths()->path().elementCount(), b.movingPaths()->path().elementCount());
  ASSERT_EQ(QSet<QString>(a.sprites.keyBegin(), a.sprites.keyEnd()),
            QSet<QString>(b.sprites.keyBegin(), b.sprites.keyEnd()));
  auto role = [](const GraphScene& scene, const SceneNode* parent) {
    return parent == scene.cards() ? 0 : parent == scene.headers() ? 1 : parent == scene.liftedLayer() ? 2 : 3;
  };
  for (auto it = a.sprites.cbegin(); it != a.sprites.cend(); ++it) {
    SCOPED_TRACE(it.key().toStdString());
    const SpriteNode* x = it.value();
    const SpriteNode* y = b.sprites.value(it.key());
    EXPECT_EQ(x->position(), y->position());
    EXPECT_EQ(x->xScale(), y->xScale());
    EXPECT_EQ(x->zPosition(), y->zPosition());
    EXPECT_EQ(x->size(), y->size());
    EXPECT_EQ(x->color(), y->color());
    EXPECT_EQ(x->colorBlendFactor(), y->colorBlendFactor());
    EXPECT_EQ(role(a, x->parent()), role(b, y->parent()));
  }
  auto order = [](const SceneNode* layer) {
    QStringList names;
    for (const auto& child : layer->children()) names.append(child->name());
    return names;
  };
  EXPECT_EQ(order(a.cards()), order(b.cards()));
  EXPECT_EQ(order(a.liftedLayer()), order(b.liftedLayer()));
  for (const auto& [x, y] : {std::pair{a.groupLayer(), b.groupLayer()}, {a.movingGroupLayer(), b.movingGroupLayer()}}) {
    ASSERT_EQ(x->children().size(), y->children().size());
    auto sorted = [](const SceneNode* layer) {
      std::vector<const ShapeNode*> boxes;
      for (const auto& child : layer->children()) boxes.push_back(static_cast<const ShapeNode*>(child.get()));
      std::sort(boxes.begin(), boxes.end(), [](auto* l, auto* r) { return l->zPosition() < r->zPosition(); });
      return boxes;
    };
    const auto boxesA = sorted(x), boxesB = sorted(y);
    for (std::size_t k = 0; k < boxesA.size(); ++k) {
      const ShapeNode* p = boxesA[k];
      const ShapeNode* q = boxesB[k];
      EXPECT_EQ(p->zPosition(), q->zPosition());
      EXPECT_TRUE(p->path() == q->path()) << k;
      EXPECT_EQ(p->path().boundingRect(), q->path().boundingRect()) << k;
      EXPECT_EQ(p->strokeColor(), q->strokeColor()) << k;
      EXPECT_EQ(p->lineWidth(), q->lineWidth()) << k;
      const auto* labelP = static_cast<const LabelNode*>(p->children().front().get());
      const auto* labelQ = static_cast<const LabelNode*>(q->children().front().get());
      EXPECT_EQ(labelP->text(), labelQ->text()) << k;
      EXPECT_EQ(labelP->position(), labelQ->position()) << k;
      EXPECT_EQ(labelP->xScale(), labelQ->xScale()) << k;
    }
  }
}

TEST(GraphSceneDrag, EachStepEqualsAFullReconcile) {
  struct Row {
    const char* name;
    Point from;  // world point pressed
    bool shift, attach;
    std::vector<Point> steps;  // world offsets, one per frame
    double zoom;
    // What the drag must pass through on the way: a group drop target, a
    // card leaving the padded view, the varrow an attach drag would join.
    QString dropTarget, gone, attachTo;
  };
  auto repeat = [](Point by, int n, std::vector<Point> then = {}) {
    std::vector<Point> steps(std::size_t(n), by);
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
  };
  const Row rows[] = {
      {"within its group", {185, 470}, false, false, repeat({10, 8}, 6), 1, "", "", ""},
      {"across groups, over the other's drop area and past it", {385, 470}, false, false, repeat({90, 0}, 8), 1,
       "criterion:g2", "", ""},
      {"onto the edge of the view, out and back", {785, 470}, false, false,
       repeat({300, 0}, 6, repeat({-300, 0}, 6)), 1, "", "e4", ""},
      {"a card whose road crosses others", {185, 470}, false, false, repeat({200, 100}, 5), 1, "", "", ""},
      {"a varrow whose roads cross its neighbour's", {190, 225}, false, false, repeat({150, 30}, 6), 1, "", "", ""},
      {"a branch", {190, 225}, true, false, repeat({-40, 60}, 5), 1, "", "", ""},
      {"a card attached to the other varrow", {185, 470}, false, true, repeat({121, -49}, 5, repeat({-121, 49}, 2)), 1,
       "", "", "v2"},
      {"zoomed out, a card past the view's edge", {185, 470}, false, false, repeat({-700, -500}, 6), 0.5, "", "e1", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // `a` reconciles as it goes; `b` is fed the same gesture and rebuilt from
    // scratch before each frame.
    SceneFixture a(dragItems(), Camera{0, 0, row.zoom}), b(dragItems(), Camera{0, 0, row.zoom});
    for (SceneFixture* f : {&a, &b}) {
      f->scene->groups = dragGroups();
      f->scene->admitted = Rect::null();
      f->scene->dirty = true;
      f->frame();
    }
    auto frame = [&](const std::string& where) {
      a.frame();
      b.scene->replace(b.scene->items(), b.scene->cameraState);
      b.frame();
      expectSameScene(*a.scene, *b.scene, where);
      EXPECT_EQ(a.calls.visibles.last(), b.calls.visibles.last()) << where;
    };
    QSet<QString> seenDrops, seenGone, seenTargets;
    Point at = row.from;
    for (SceneFixture* f : {&a, &b}) {
      f->scene->pointerDown(f->at(at.x, at.y), row.shift, false, row.attach);
      f->scene->dirty = true;
    }
    frame("pressed");
    for (std::size_t k = 0; k < row.steps.size(); ++k) {
      at = Point{at.x + row.steps[k].x, at.y + row.steps[k].y};
      for (SceneFixture* f : {&a, &b}) f->scene->pointerDragged(f->at(at.x, at.y));
      const auto placed = a.scene->placements();
      frame("step " + std::to_string(k));
      if (::testing::Test::HasFatalFailure()) return;
      // After the first step only the moved cards (and a varrow gaining or
      // losing the attach tint) are placed again.
      if (k > 0) {
        EXPECT_LE(a.scene->placements() - placed, std::uint64_t(a.scene->moveIDs.size() + 2)) << k;
      }
      if (a.scene->groupDropTarget) seenDrops.insert(*a.scene->groupDropTarget);
      for (const GraphItem& item : a.scene->items())
        if (!a.scene->sprites.contains(item.id)) seenGone.insert(item.id);
      if (a.scene->attachmentGesture) seenTargets.insert(a.scene->attachmentTarget);
    }
    EXPECT_TRUE(row.dropTarget.isEmpty() || seenDrops.contains(row.dropTarget)) << row.dropTarget.toStdString();
    EXPECT_TRUE(row.gone.isEmpty() || seenGone.contains(row.gone)) << row.gone.toStdString();
    EXPECT_TRUE(row.attachTo.isEmpty() || seenTargets.contains(row.attachTo)) << row.attachTo.toStdString();
    for (SceneFixture* f : {&a, &b}) f->scene->pointerUp(f->at(at.x, at.y));
    frame("released");
  }
}


TEST(GraphSceneDrag, KeyboardMovesEqualAFullReconcile) {
  SceneFixture a(dragItems()), b(dragItems());
  for (SceneFixture* f : {&a, &b}) {
    f->scene->groups = dragGroups();
    f->scene->admitted = Rect::null();
    f->scene->dirty = true;
    f->frame();
  }
  struct Move {
    const char* focus;
    double dx, dy;
    bool branch;
  } moves[] = {{"e1", 40, 0, false}, {"e1", 0, 600, false}, {"e3", 900, 0, false}, {"v1", -30, 20, true},
               {"v2", 2000, 0, false}, {"v2", -2000, 0, false}};
  for (const Move& m : moves) {
    SCOPED_TRACE(m.focus);
    for (SceneFixture* f : {&a, &b}) {
      f->scene->focusedID = QString::fromLatin1(m.focus);
      f->scene->moveFocused(m.dx, m.dy, m.branch);
    }
    a.frame();
    b.scene->replace(b.scene->items(), b.scene->cameraState);
    b.frame();
    expectSameScene(*a.scene, *b.scene, m.focus);
    EXPECT_EQ(a.calls.visibles.last(), b.calls.visibles.last());
  }
  EXPECT_EQ(a.calls.moves.size(), std::size(moves));
}

// Items fed while cards are dragged (a reload that landed mid-gesture) hold
// the moved cards at their stored places: the cards stay under the pointer
// all the same, the drag goes on from there and reports them where it ends;
// a cancelled gesture goes back to the places the reload brought.
TEST(GraphSceneDrag, ItemsFedMidDragLeaveTheMovedCardsUnderThePointer) {
  struct Row {
    const char* name;
    Point from;  // world point pressed
    bool shift, attach;
    QStringList moved;
    bool cancel;
  };
  const Row rows[] = {
      {"a card", {185, 470}, false, false, {"e1"}, false},
      {"a branch", {190, 225}, true, false, {"v1", "e1", "e2", "e3"}, false},
      {"a card being attached, then cancelled", {185, 470}, false, true, {"e1"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SceneFixture f(dragItems());
    f.scene->allItems = dragItems();
    f.frame();
    Point at = row.from;
    f.scene->pointerDown(f.at(at.x, at.y), row.shift, false, row.attach);
    for (int i = 0; i < 4; ++i) {
      at = Point{at.x + 10, at.y + 8};
      f.scene->pointerDragged(f.at(at.x, at.y));
      f.frame();
    }
    // The reload: e5 moved elsewhere meanwhile, the dragged card stored a
    // little lower than before the drag; both lists fed, as the feeder
    // does, twice.
    QList<GraphItem> stored = dragItems();
    for (GraphItem& item : stored) {
      if (item.id == "e5") item.frame.x += 100;
      if (item.id == row.moved.first()) item.frame.y += 7;
    }
    const QPointF sprite = f.scene->sprites.value(row.moved.first())->position();
    for (int feed = 0; feed < 2; ++feed) {
      f.scene->allItems = stored;
      f.scene->replace(stored, f.scene->cameraState);
      f.frame();
    }
    for (const GraphItem& original : dragItems()) {
      const bool moving = row.moved.contains(original.id);
      const Rect expected = moving ? Rect(original.frame.x + 40, original.frame.y + 32, original.frame.width,
                                          original.frame.height)
                                   : original.id == "e5" ? Rect(original.frame.x + 100, original.frame.y,
                                                                original.frame.width, original.frame.height)
                                                         : original.frame;
      EXPECT_EQ(f.item(original.id).frame, expected) << original.id.toStdString();
    }
    EXPECT_EQ(f.scene->sprites.value(row.moved.first())->position(), sprite);
    if (row.cancel) {
      f.scene->cancelPointer();
      f.frame();
      for (const GraphItem& item : stored) EXPECT_EQ(f.item(item.id).frame, item.frame) << item.id.toStdString();
      continue;
    }
    at = Point{at.x + 10, at.y + 8};
    f.scene->pointerDragged(f.at(at.x, at.y));
    f.scene->pointerUp(f.at(at.x, at.y));
    ASSERT_EQ(f.calls.moves.size(), 1);
    for (const GraphItem& item : f.calls.moves.last()) {
      const bool moving = row.moved.contains(item.id);
      const QList<GraphItem> from = moving ? dragItems() : stored;
      const auto was = std::find_if(from.begin(), from.end(), [&](const GraphItem& s) { return s.id == item.id; });
      ASSERT_NE(was, from.end());
      EXPECT_EQ(item.frame.x, was->frame.x + (moving ? 50 : 0)) << item.id.toStdString();
      EXPECT_EQ(item.frame.y, was->frame.y + (moving ? 40 : 0)) << item.id.toStdString();
    }
  }
}

TEST(GraphSceneDrag, AStepLeavesTheRestAlone) {
  SceneFixture f(dragItems());
  f.scene->groups = dragGroups();
  f.scene->admitted = Rect::null();
  f.scene->dirty = true;
  f.frame();
  f.scene->pointerDown(f.at(185, 470), false, false, false);
  f.scene->pointerDragged(f.at(195, 480));
  f.frame();  // the drag starts: its roads and group are set apart
  ASSERT_EQ(f.scene->movingGroupLayer()->children().size(), 1u);
  ASSERT_EQ(f.scene->groupLayer()->children().size(), 1u);
  const SceneNode* still = f.scene->groupLayer()->children()[0].get();
  const auto stillVersion = still->version();
  const auto ground = f.scene->tree().layerRevision(SceneLayer::ground);
  const auto roads = f.scene->paths()->version();
  const int visibles = f.calls.visibles.size();
  const auto moving = f.scene->movingPaths()->path();
  for (int i = 1; i <= 5; ++i) {
    const auto placed = f.scene->placements();
    f.scene->pointerDragged(f.at(195 + 10 * i, 480 + 5 * i));
    f.frame();
    EXPECT_EQ(f.scene->placements() - placed, 1u) << i;  // the dragged card only
    EXPECT_EQ(f.calls.visibles.size(), visibles) << i;   // nothing came or went
    EXPECT_EQ(f.scene->tree().layerRevision(SceneLayer::ground), ground) << i;
    EXPECT_EQ(f.scene->paths()->version(), roads) << i;
    EXPECT_EQ(still->version(), stillVersion) << i;
  }
  EXPECT_FALSE(f.scene->movingPaths()->path() == moving);
  EXPECT_EQ(f.scene->sprites.value(QStringLiteral("e1"))->position(), QPointF(185 + 60, -(470 + 35)));
}

TEST(GraphSceneZoom, AFrameEqualsAFullReconcileAndReportsOnlyChanges) {
  QList<GraphItem> items = dragItems();
  items.append(card("e9", K::entity, "v2", Rect(3000, 400, 170, 140)));  // beyond the padded view at zoom 1
  SceneFixture a(items);
  a.scene->groups = dragGroups();
  a.scene->admitted = Rect::null();
  a.scene->dirty = true;
  a.frame();
  ASSERT_EQ(a.calls.visibles.size(), 1);
  EXPECT_FALSE(a.calls.visibles.last().contains(QStringLiteral("e9")));
  a.scene->magnify(0.3, QPointF(0, 800), true);
  int frames = 0;
  while (a.scene->cameraMotion.zoom && frames < 100) {
    a.frame(0.02);
    ++frames;
    SceneFixture b(items, a.scene->cameraState);
    b.scene->groups = dragGroups();
    b.scene->admitted = Rect::null();
    b.scene->dirty = true;
    b.frame();
    expectSameScene(*a.scene, *b.scene, "frame " + std::to_string(frames));
    EXPECT_EQ(a.calls.visibles.last(), b.calls.visibles.last()) << frames;
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(frames, 5);
  // Reported once more, when e9 came into the padded view, not every frame.
  ASSERT_EQ(a.calls.visibles.size(), 2);
  EXPECT_TRUE(a.calls.visibles.last().contains(QStringLiteral("e9")));
  // Fed the same items again, the scene reports them again (the feeder's
  // logos may have changed with them).
  a.scene->replace(items, a.scene->cameraState);
  a.frame();
  EXPECT_EQ(a.calls.visibles.size(), 3);
}

}  // namespace
}  // namespace sylvarin
