#include "scene/forest_atlas.h"
#include "scene/forest_clouds.h"
#include "scene/forest_terrain_paint.h"
#include "scene/graph_scene.h"
#include "scene/scene_renderer.h"

#include "frame_compare.h"
#include "scene_fixture.h"

#include <QDir>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace sylvarin {
namespace {

using testing::SceneFixture;
using testing::apart;
using testing::straightFrame;

// Renders of fixed scenes compared with the committed pictures. Set
// SYLVARIN_UPDATE_GOLDENS=1 to write them afresh (and look at them).
QImage renderScene(GraphScene& scene, qreal dpr = 1) {
  QImage out((scene.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(dpr);
  QPainter p(&out);
  RasterSceneRenderer renderer;
  testing::drawEverything(renderer);
  renderer.render(p, scene.tree(), dpr);
  p.end();
  return out.convertToFormat(QImage::Format_RGB32);
}

// Runs every card render and frame until nothing waits any more.
void settle(SceneFixture& f) {
  f.frame();
  for (int i = 0; i < 100 && (!f.painters.jobs.empty() || !f.scene->unresolvedTextures.isEmpty()); ++i) {
    f.painters.runAll();
    f.frame();
  }
}

// Holds the pointer down on the empty ground and drags it in fractional
// steps (7.3 left, 3.1 down a frame), calling `each` after every step; the
// pointer is left down where the drag ended, which is returned.
template <typename Each>
Point panInFractionalSteps(SceneFixture& f, int steps, Each&& each) {
  Point p = f.at(900, 700);
  f.scene->pointerDown(p, false, false, false);
  for (int i = 0; i < steps; ++i) {
    p = Point{p.x - 7.3, p.y + 3.1};
    f.t += 1.0 / 60;
    f.scene->pointerDragged(p);
    each();
  }
  return p;
}

QImage logoImage() {
  QImage logo(64, 64, QImage::Format_ARGB32_Premultiplied);
  logo.fill(Qt::transparent);
  QPainter p(&logo);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(40, 110, 200));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(4, 4, 56, 56));
  p.setBrush(Qt::white);
  p.drawRect(QRectF(24, 16, 16, 32));
  return logo;
}

void compareWithGolden(const QImage& image, const QString& name) {
  const QString path = QStringLiteral(SYLVARIN_SCENE_GOLDENS "/") + name + QStringLiteral(".png");
  if (qEnvironmentVariableIntValue("SYLVARIN_UPDATE_GOLDENS") == 1) {
    QDir().mkpath(QStringLiteral(SYLVARIN_SCENE_GOLDENS));
    ASSERT_TRUE(image.save(path));
    return;
  }
  const QImage golden = QImage(path).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(golden.isNull()) << path.toStdString();
  ASSERT_EQ(golden.size(), image.size()) << name.toStdString();
  // Font rasterisation may differ by a shade between FreeType builds: allow
  // small differences, and a few larger ones along glyph edges.
  qint64 off = 0;
  for (int y = 0; y < image.height(); ++y) {
    const QRgb* a = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    const QRgb* b = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int d = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                              std::abs(qBlue(a[x]) - qBlue(b[x]))});
      if (d > 6) ++off;
    }
  }
  const qint64 pixels = qint64(image.width()) * image.height();
  EXPECT_LE(off, pixels / 500) << name.toStdString() << ": " << off << " pixels differ";
  if (off > pixels / 500) image.save(QDir::temp().filePath(name + QStringLiteral("-actual.png")));
}

struct Case {
  const char* name;
  Camera camera;
  std::function<void(SceneFixture&)> prepare;
};

TEST(SceneRender, FixedScenesMatchTheirPictures) {
  const Case cases[] = {
      {"plain", {20, 30, 1}, [](SceneFixture&) {}},
      {"hover", {20, 30, 0.5},
       [](SceneFixture& f) { f.scene->hover(f.at(385, 470)); }},
      {"selection", {20, 30, 1},
       [](SceneFixture& f) { f.scene->selected = {QStringLiteral("e1"), QStringLiteral("e3")}; }},
      {"zoom-0.12", {480, 330, 0.12}, [](SceneFixture&) {}},
      {"zoom-0.5", {200, 150, 0.5}, [](SceneFixture&) {}},
      {"groups", {20, 30, 1},
       [](SceneFixture& f) {
         f.scene->groups = {GraphGroup{"criterion:warm", "Warm leads", {"e1", "e2"}, Rect()},
                            GraphGroup{"criterion:new", "New", {"e4"}, Rect()}};
         f.scene->selectGroup(f.scene->groups[1]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneFixture f(testing::sampleItems(), c.camera);
    f.scene->logo(logoImage(), QStringLiteral("e2"));
    f.scene->logo(logoImage(), QStringLiteral("v2"));
    c.prepare(f);
    f.scene->dirty = true;
    settle(f);
    compareWithGolden(renderScene(*f.scene), QString::fromLatin1(c.name));
  }
}

TEST(SceneRender, TwiceThePixelRatioDrawsTheSameScene) {
  SceneFixture f(testing::sampleItems(), Camera{20, 30, 1});
  f.scene->backingScale = 2;
  settle(f);
  const QImage sharp = renderScene(*f.scene, 2);
  EXPECT_EQ(sharp.size(), QSize(2200, 1600));
  const QImage one = renderScene(*f.scene, 1);
  // The same card lies under the same point at both densities.
  EXPECT_EQ(sharp.pixelColor(2 * 150, 2 * 450), one.pixelColor(150, 450));
  EXPECT_EQ(one.pixelColor(150, 450), QColor(Qt::white));  // inside a card, off its caption
}

// The kept tiles' budget follows the view: a small window at ratio 1 keeps a
// fraction of what a large one at 2 may (their memory, not their time, was
// what a long session at ratio 1 kept beyond its aim).
TEST(SceneRenderCaches, TheKeptTilesBudgetFollowsTheViewsDevicePixels) {
  struct Row {
    QSize pixels;
    qint64 budget;
  };
  const Row rows[] = {
      {QSize(0, 0), RasterSceneRenderer::tileBudgetFloor},
      {QSize(400, 300), RasterSceneRenderer::tileBudgetFloor},
      {QSize(1300, 880), 12ll * 1300 * 880 * 4},
      {QSize(2600, 1760), RasterSceneRenderer::tileBudget},
      {QSize(-5, 100), RasterSceneRenderer::tileBudgetFloor},
  };
  for (const Row& row : rows)
    EXPECT_EQ(RasterSceneRenderer::tileBudgetFor(row.pixels), row.budget) << row.pixels.width() << "x" << row.pixels.height();

  // A view at ratio 1 panned across the cards and back keeps its tiles
  // within its own budget, frame after frame.
  SceneFixture f(testing::sampleItems(), Camera{13.3, 7.7, 0.8});
  f.scene->backingScale = 1;
  RasterSceneRenderer kept;
  testing::drawEverything(kept);
  QImage out(f.scene->size().toSize(), QImage::Format_ARGB32_Premultiplied);
  for (int i = 0; i < 60; ++i) {
    f.scene->pan(Point{i < 30 ? -90.0 : 90.0, i % 7 == 0 ? 40.0 : 0.0});
    f.frame(1.0 / 60);
    f.painters.runAll();
    out.fill(Qt::black);
    QPainter p(&out);
    kept.render(p, f.scene->tree(), 1);
    p.end();
    EXPECT_LE(kept.tileBytes(), kept.currentTileBudget()) << "frame " << i;
  }
  EXPECT_EQ(kept.currentTileBudget(), RasterSceneRenderer::tileBudgetFor(f.scene->size().toSize()));
  EXPECT_GT(kept.peakTileBytes(), 0);
}

// The kept tiles must give the very picture a straight draw gives once the
// scene rests, whatever pans, coasts, hovers, zooms and drags came before
// (fractional camera steps included).
TEST(SceneRenderCaches, AFrameAtRestThroughTheKeptTilesEqualsOneDrawnStraight) {
  struct Row {
    const char* name;
    qreal dpr;
    bool forest;
    // Tiles left for later frames (one a layer and frame).
    bool budgeted = false;
    Camera camera = Camera{13.3, 7.7, 0.8};
  };
  // Open country far from the cards, where clouds lie over the view.
  const Camera openCountry{3370.6, 6.2, 0.24};
  for (const Row& row : {Row{"plain at 1", 1, false}, Row{"plain at 2", 2, false}, Row{"forest at 2", 2, true},
                         Row{"plain at 2, one tile a frame", 2, false, true},
                         Row{"forest over open country at 2", 2, true, false, openCountry}}) {
    SCOPED_TRACE(row.name);
    SceneFixture f(testing::sampleItems(), row.camera);
    f.scene->backingScale = row.dpr;
    f.scene->motion = !row.forest;  // no reveal, the forest rests
    f.scene->groups = {GraphGroup{"criterion:warm", "Warm leads", {"e1", "e2"}, Rect()}};
    f.scene->logo(logoImage(), QStringLiteral("e2"));
    if (row.forest) f.scene->setForest(true);
    RasterSceneRenderer kept;
    testing::drawEverything(kept);
    if (row.budgeted) kept.setTileTimeBudget(0);
    auto shot = [&](RasterSceneRenderer& r) {
      QImage out((f.scene->size() * row.dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
      out.setDevicePixelRatio(row.dpr);
      out.fill(Qt::black);
      QPainter p(&out);
      r.render(p, f.scene->tree(), row.dpr);
      return out;
    };
    auto step = [&](double dt = 1.0 / 60) {
      f.frame(dt);
      f.painters.runAll();
      shot(kept);
    };
    // Between gestures, at rest, the two agree too (once the tiles left for
    // later are drawn).
    auto check = [&](const char* phase) {
      for (int i = 0; i < 400 && kept.settling(); ++i) step(0);
      EXPECT_FALSE(kept.settling()) << phase;
      RasterSceneRenderer reference;
      reference.setCaching(false);
      const QImage a = shot(kept), b = shot(reference);
      qint64 n = 0;
      for (int y = 0; y < a.height(); ++y) {
        const QRgb* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const QRgb* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
          n += std::max({std::abs(qRed(pa[x]) - qRed(pb[x])), std::abs(qGreen(pa[x]) - qGreen(pb[x])),
                         std::abs(qBlue(pa[x]) - qBlue(pb[x]))}) > 1;
      }
      EXPECT_EQ(n, 0) << phase;
    };
    settle(f);
    shot(kept);
    if (row.camera.x != 13.3) {
      EXPECT_FALSE(f.scene->clouds()->blocks().empty()) << "clouds in view";
    }
    check("start");
    // A pan in fractional steps, released with speed: it coasts.
    const Point p = panInFractionalSteps(f, 12, [&] { step(0); });
    check("pan");
    f.scene->pointerUp(p);
    for (int i = 0; i < 70; ++i) step();
    check("coast");
    f.scene->hover(f.at(185, 470));
    step();
    check("hover");
    f.scene->hover(std::nullopt);
    step();
    check("unhover");
    f.scene->magnify(1.3, QPointF(500, 400), true);
    for (int i = 0; i < 30; ++i) step();
    check("zoom");
    // A card dragged and dropped.
    const Point card = f.at(385, 470);
    f.scene->pointerDown(card, false, false, false);
    for (int i = 1; i <= 6; ++i) {
      f.scene->pointerDragged(Point{card.x + 11.5 * i, card.y - 4.25 * i});
      step();
    }
    check("drag");
    f.scene->pointerUp(std::nullopt);
    step();
    check("drop");
    settle(f);
    for (int i = 0; i < 3 || (kept.settling() && i < 400); ++i) step();
    const QImage through = shot(kept);
    RasterSceneRenderer straight;
    straight.setCaching(false);
    const QImage direct = shot(straight);
    ASSERT_EQ(through.size(), direct.size());
    // Alike pixel by pixel, up to one step of rounding where the kept
    // ground's translucent parts (group fills, roads) are laid over the
    // screen-fixed grid instead of being blended onto it directly.
    const auto [worst, off] = apart(through, direct);
    EXPECT_LE(worst, 1);
    EXPECT_EQ(off, 0) << off << " pixels differ";
    if (off) {
      through.save(QDir::temp().filePath(QStringLiteral("kept-%1.png").arg(row.name)));
      direct.save(QDir::temp().filePath(QStringLiteral("straight-%1.png").arg(row.name)));
    }
    EXPECT_GT(kept.peakTileBytes(), 0);
    EXPECT_FALSE(kept.settling());
  }
}

// A zoom that crosses into a new set of tiles, or settles, draws only what
// the budget allows in a frame; the other set's tiles show, scaled, where
// this one's are not drawn yet, and no tile is left blank that either has.
TEST(SceneRenderCaches, AZoomDrawsItsTilesOverSeveralFramesShowingTheOtherScaleMeanwhile) {
  SceneFixture f(testing::sampleItems(), Camera{13.3, 7.7, 0.8});
  f.scene->backingScale = 2;
  f.scene->motion = true;
  RasterSceneRenderer kept;
  testing::drawEverything(kept);
  kept.setTileTimeBudget(0);
  auto shot = [&] {
    QImage out((f.scene->size() * 2).toSize(), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(2);
    out.fill(Qt::black);
    QPainter p(&out);
    kept.render(p, f.scene->tree(), 2);
    return out;
  };
  settle(f);
  shot();
  for (int i = 0; i < 400 && kept.settling(); ++i) shot();
  ASSERT_FALSE(kept.settling());
  f.scene->magnify(0.45, QPointF(500, 400), true);
  int most = 0, frames = 0;
  bool waited = false;
  for (int i = 0; i < 400; ++i) {
    const std::uint64_t before = kept.tilesDrawn();
    f.frame(1.0 / 60);
    f.painters.runAll();
    shot();
    most = std::max(most, int(kept.tilesDrawn() - before));
    ++frames;
    waited = waited || kept.settling();
    if (!kept.settling() && !f.scene->animating()) break;
  }
  // At most one tile a layer (ground and cards) and frame.
  EXPECT_LE(most, 2);
  EXPECT_TRUE(waited);
  EXPECT_FALSE(kept.settling());
  // And at rest the picture is the straight one.
  const QImage direct = straightFrame(f.scene->tree(), 2);
  const QImage through = shot();
  qint64 off = 0;
  for (int y = 0; y < direct.height(); ++y) {
    const QRgb* a = reinterpret_cast<const QRgb*>(through.constScanLine(y));
    const QRgb* b = reinterpret_cast<const QRgb*>(direct.constScanLine(y));
    for (int x = 0; x < direct.width(); ++x)
      off += std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                       std::abs(qBlue(a[x]) - qBlue(b[x]))}) > 1;
  }
  EXPECT_EQ(off, 0);
}

// Cards and their roads over the whole view.
QList<GraphItem> roadsUnderCards() {
  using K = GraphItem::Kind;
  QList<GraphItem> items{testing::card("root", K::root, QString(), Rect(450, 0, 200, 60), Size{200, 60})};
  for (int v = 0; v < 6; ++v) {
    const QString varrow = QStringLiteral("v%1").arg(v);
    items.append(testing::card(varrow, K::varrow, "root", Rect(20 + v * 180, 120, 150, 50), Size{150, 50}));
    for (int e = 0; e < 4; ++e)
      items.append(testing::card(QStringLiteral("e%1-%2").arg(v).arg(e), K::entity, varrow,
                                 Rect(20 + v * 180, 240 + e * 180, 150, 120)));
  }
  return items;
}

// With nothing between them, the ground's tiles and the cards' above them are
// laid as one picture per place: a frame lays at most one per tile on screen.
TEST(SceneRenderCaches, GroundAndCardsTilesAreLaidAsOnePicturePerPlace) {
  SceneFixture f(roadsUnderCards(), Camera{0, 0, 1});
  f.scene->backingScale = 2;
  RasterSceneRenderer kept;
  testing::drawEverything(kept);
  QImage out((f.scene->size() * 2).toSize(), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(2);
  auto shot = [&] {
    QPainter p(&out);
    kept.render(p, f.scene->tree(), 2);
  };
  settle(f);
  for (int i = 0; i < 400 && (i < 2 || kept.settling()); ++i) shot();
  // 2200 × 1600 device pixels: at most 10 × 8 tile places.
  const int places = (2200 / RasterSceneRenderer::tileSize + 2) * (1600 / RasterSceneRenderer::tileSize + 2);
  EXPECT_GT(kept.lastDraws(), 0);
  EXPECT_LE(kept.lastDraws(), places);
  // A card dragged: its roads are drawn between the ground and the cards,
  // so only the places they reach are laid apart (a few more draws).
  const Point card = f.at(20 + 2 * 180 + 75, 240 + 180 + 60);
  f.scene->pointerDown(card, false, false, false);
  for (int i = 1; i <= 4; ++i) {
    f.scene->pointerDragged(Point{card.x + 9.0 * i, card.y + 4.0 * i});
    f.frame(1.0 / 60);
    f.painters.runAll();
    shot();
  }
  for (int i = 0; i < 400 && kept.settling(); ++i) shot();
  EXPECT_LE(kept.lastDraws(), places + 24);
  f.scene->pointerUp(std::nullopt);
}

namespace {

// Frames drawn over black through one renderer's kept tiles, every tile it
// wants drawn however long that takes.
struct KeptOverBlack {
  RasterSceneRenderer kept;
  QImage out;
  qreal dpr;
  KeptOverBlack(const SceneFixture& f, qreal ratio)
      : out((f.scene->size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied), dpr(ratio) {
    testing::drawEverything(kept);
    out.setDevicePixelRatio(dpr);
  }
  void shot(const SceneTree& tree) {
    out.fill(Qt::black);
    QPainter p(&out);
    kept.render(p, tree, dpr);
  }
};

}  // namespace

// While the camera rests over the plain graph's screen-fixed grid, the
// places where ground and cards are composed are laid from one opaque
// picture with the grid folded in, copied as they are (the grid is not laid
// first under the whole view and blended over); a pan lays them over the
// grid again. Through all of it the frame is the one drawn straight.
TEST(SceneRenderCaches, AtRestTheGridIsFoldedIntoTheComposedTilesCopiedOpaque) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    SceneFixture f(roadsUnderCards(), Camera{0, 0, 1});
    f.scene->backingScale = dpr;
    KeptOverBlack frames(f, dpr);
    auto& [kept, out, ratio] = frames;
    auto shot = [&] { frames.shot(f.scene->tree()); };
    auto opaque = [&] {
      return std::count_if(kept.lastLaid().begin(), kept.lastLaid().end(),
                           [](const RasterSceneRenderer::Laid& l) { return l.opaque; });
    };
    auto same = [&](const char* phase) {
      const auto [worst, off] = apart(out, straightFrame(f.scene->tree(), dpr));
      EXPECT_LE(worst, 1) << phase;
      EXPECT_EQ(off, 0) << phase;
    };
    settle(f);
    for (int i = 0; i < 400 && (i < 2 || kept.settling()); ++i) shot();
    same("coming to rest");
    for (int i = 0; i < 8; ++i) shot();
    // Every place where ground and cards were composed into one picture.
    const auto composed = std::count_if(kept.lastLaid().begin(), kept.lastLaid().end(),
                                        [](const RasterSceneRenderer::Laid& l) { return l.layer == SceneLayer::cards; });
    EXPECT_GE(opaque(), 8);
    EXPECT_GE(opaque(), composed / 2) << "of " << composed << " places";
    same("at rest");
    panInFractionalSteps(f, 3, [&] {
      f.frame(0);
      shot();
      EXPECT_EQ(opaque(), 0) << "panning";
      same("panning");
      // Nor is the grid laid first under the whole view while it pans: each
      // composed place lays its grid and its picture in one pass.
      const auto composed = std::count_if(kept.lastLaid().begin(), kept.lastLaid().end(),
                                          [](const RasterSceneRenderer::Laid& l) { return l.layer == SceneLayer::cards; });
      const auto merged = std::count_if(kept.lastLaid().begin(), kept.lastLaid().end(),
                                        [](const RasterSceneRenderer::Laid& l) { return l.overBackdrop; });
      EXPECT_GE(merged, 8) << "panning";
      EXPECT_GE(merged, composed) << "panning, of " << composed << " places";
    });
    f.scene->pointerUp(std::nullopt);
    for (int i = 0; i < 8; ++i) {  // the coast's first frames, over the grid
      f.frame(1.0 / 60);
      shot();
      EXPECT_EQ(opaque(), 0) << "coasting";
    }
    f.scene->pointerDown(f.at(500, 400), false, false, false);  // held: the coast stops
    for (int i = 0; i < 12; ++i) {
      f.frame(1.0 / 60);
      shot();
    }
    EXPECT_GE(opaque(), 8);
    same("at rest after the pan");
    f.scene->pointerUp(std::nullopt);
    // A zoom to a scale with no tiles yet, held while they are drawn a
    // tile a frame: a frame after one that stood other tiles in folds
    // nothing (the backdrop would be laid hole by hole).
    kept.setTileTimeBudget(0);
    f.scene->magnify(0.7, QPointF(500, 400), false);
    int after = 0;
    bool stoodIn = false;
    for (int i = 0; i < 400 && (i < 2 || kept.settling()); ++i) {
      f.frame(1.0 / 60);
      shot();
      if (stoodIn) {
        ++after;
        EXPECT_EQ(opaque(), 0) << "frame " << i << ", after one that stood other tiles in";
      }
      const double scale = f.scene->tree().camera()->xScale();
      stoodIn = std::any_of(kept.lastLaid().begin(), kept.lastLaid().end(), [&](const RasterSceneRenderer::Laid& l) {
        return !l.straight && std::abs(l.drawnAt - scale) > 1e-9 * scale;
      });
    }
    EXPECT_GT(after, 2);
    for (int i = 0; i < 8; ++i) {
      f.frame(1.0 / 60);
      shot();
    }
    EXPECT_GE(opaque(), 8);
    same("at rest after the zoom");
  }
}

// At rest the composed places are copied opaque into the view: at a pixel
// ratio of 2 (2200 × 1600 device pixels, more than the processor's caches
// hold) past the caches, a whole cache line at a time, wherever the places'
// edges fall within one (the world's origin moved by fractional steps); at a
// ratio of 1 (a view they hold) as usual. Each time the frame is the one
// drawn straight.
TEST(SceneRenderCaches, AtRestAViewTooLargeForTheCachesIsCopiedPastThemAsTheOneDrawnStraight) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    SceneFixture f(roadsUnderCards(), Camera{0, 0, 1});
    f.scene->backingScale = dpr;
    KeptOverBlack frames(f, dpr);
    auto& [kept, out, ratio] = frames;
    auto shot = [&] { frames.shot(f.scene->tree()); };
    auto count = [&](bool RasterSceneRenderer::Laid::*flag) {
      return std::count_if(kept.lastLaid().begin(), kept.lastLaid().end(),
                           [&](const RasterSceneRenderer::Laid& l) { return l.*flag; });
    };
    auto atRest = [&](const char* phase) {
      for (int i = 0; i < 400 && (i < 2 || kept.settling()); ++i) {
        f.frame(1.0 / 60);
        shot();
      }
      for (int i = 0; i < 8; ++i) {
        f.frame(1.0 / 60);
        shot();
      }
      const auto opaque = count(&RasterSceneRenderer::Laid::opaque);
      EXPECT_GE(opaque, 8) << phase;
      EXPECT_EQ(count(&RasterSceneRenderer::Laid::streamed), dpr == 2 ? opaque : 0) << phase;
      const auto [worst, off] = apart(out, straightFrame(f.scene->tree(), dpr));
      EXPECT_LE(worst, 1) << phase;
      EXPECT_EQ(off, 0) << phase;
    };
    settle(f);
    atRest("at first");
    for (int pans = 1; pans <= 3; ++pans) {
      panInFractionalSteps(f, pans, [&] {
        f.frame(0);
        shot();
      });
      f.scene->pointerUp(std::nullopt);
      f.scene->pointerDown(f.at(500, 400), false, false, false);  // held: no coast
      atRest("after a pan");
      f.scene->pointerUp(std::nullopt);
    }
  }
}

namespace {

// The same frames drawn by two renderers, one over black and one over
// white: where the two differ, some pixel of the frame was left unlaid.
struct OverBlackAndWhite {
  RasterSceneRenderer overBlack, overWhite;
  QImage black, white;
  qreal dpr;
  OverBlackAndWhite(const SceneFixture& f, qreal ratio)
      : black((f.scene->size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied),
        white(black.size(), QImage::Format_ARGB32_Premultiplied),
        dpr(ratio) {
    black.setDevicePixelRatio(dpr);
    white.setDevicePixelRatio(dpr);
  }
  void shot(const SceneTree& tree) {
    black.fill(Qt::black);
    white.fill(Qt::white);
    QPainter a(&black);
    overBlack.render(a, tree, dpr);
    a.end();
    QPainter b(&white);
    overWhite.render(b, tree, dpr);
  }
};

}  // namespace

// A zoom in to twice the scale over the plain graph's grid, its new tiles
// drawn a tile a frame, stands the tiles of half its scale in, laid with the
// grid under them in one pass where the grid was not laid yet: every pixel
// of every frame is laid (a frame drawn over white is the one drawn over
// black), and once the view rests it is the one drawn straight.
TEST(SceneRenderCaches, AZoomInOverTheGridLaysItsStandInsAndTheGridInOnePassLeavingNoPixelUnlaid) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    SceneFixture f(roadsUnderCards(), Camera{0, 0, 0.5});
    f.scene->backingScale = dpr;
    // The first cards in, and their roads with them.
    for (int i = 0; i < 100 && f.scene->cards()->isHidden(); ++i) {
      f.painters.runAll();
      f.frame(1.0 / 60);
    }
    ASSERT_FALSE(f.scene->paths()->isHidden());
    OverBlackAndWhite two(f, dpr);
    auto& [overBlack, overWhite, black, white, ratio] = two;
    testing::drawEverything(overBlack);
    testing::drawEverything(overWhite);
    auto shot = [&] { two.shot(f.scene->tree()); };
    for (int i = 0; i < 400 && (i < 3 || overBlack.settling()); ++i) {
      f.frame(1.0 / 60);
      shot();
    }
    overBlack.setTileTimeBudget(0);
    overWhite.setTileTimeBudget(0);
    f.scene->magnify(2, QPointF(500, 400), false);
    int inOnePass = 0, frames = 0;
    for (int i = 0; i < 400 && (i < 2 || overBlack.settling()); ++i, ++frames) {
      f.frame(1.0 / 60);
      shot();
      ASSERT_EQ(black, white) << "frame " << i;
      const double scale = f.scene->tree().camera()->xScale();
      inOnePass += int(std::count_if(overBlack.lastLaid().begin(), overBlack.lastLaid().end(),
                                     [&](const RasterSceneRenderer::Laid& l) {
                                       return l.overBackdrop && std::abs(l.drawnAt - scale) > 1e-9 * scale;
                                     }));
    }
    EXPECT_GT(frames, 4);
    EXPECT_GT(inOnePass, 8) << "stand-ins laid with the grid in one pass";
    for (int i = 0; i < 4; ++i) {
      f.frame(1.0 / 60);
      shot();
    }
    const auto [worst, off] = apart(black, straightFrame(f.scene->tree(), dpr));
    EXPECT_LE(worst, 1);
    EXPECT_EQ(off, 0);
  }
}

// A window repaints only what the renderer's damage names, over what it kept
// of the frame before: the picture so composed must be the one a whole render
// gives at the same moment, while the forest sways and drifts, through a
// hover, a pan and a zoom; and at rest it must be a small part of the view.
TEST(SceneRenderCaches, AFrameComposedFromTheDamagedPartsEqualsOneDrawnWhole) {
  struct Row {
    const char* name;
    qreal dpr;
    bool forest;
    Camera camera = Camera{13.3, 7.7, 0.3};
  };
  // Open country far from the cards, where clouds drift over the view.
  const Camera openCountry{4213.3, 7.7, 0.3};
  for (const Row& row : {Row{"forest at 1", 1, true}, Row{"forest at 2", 2, true}, Row{"plain at 2", 2, false},
                         Row{"forest over open country at 1", 1, true, openCountry},
                         Row{"forest over open country at 2", 2, true, openCountry}}) {
    SCOPED_TRACE(row.name);
    SceneFixture f(testing::sampleItems(), row.camera);
    f.scene->backingScale = row.dpr;
    f.scene->motion = true;
    f.scene->logo(logoImage(), QStringLiteral("e2"));
    if (row.forest) f.scene->setForest(true);
    const QSize pixels = (f.scene->size() * row.dpr).toSize();
    QImage screen(pixels, QImage::Format_ARGB32_Premultiplied);
    screen.setDevicePixelRatio(row.dpr);
    screen.fill(Qt::magenta);  // what no render drew shows
    RasterSceneRenderer kept;
    testing::drawEverything(kept);
    qint64 viewArea = qint64(f.scene->size().width()) * qint64(f.scene->size().height());
    auto areaOf = [](const QRegion& r) {
      qint64 a = 0;
      for (const QRect& rect : r) a += qint64(rect.width()) * rect.height();
      return a;
    };
    // One frame as a window shows it: the damage asked for, then painted.
    auto step = [&](double dt = 1.0 / 60) {
      f.frame(dt);
      f.painters.runAll();
      const QRegion damage = kept.damage(f.scene->tree(), row.dpr);
      QPainter p(&screen);
      if (!damage.isEmpty()) kept.render(p, f.scene->tree(), row.dpr, damage);
      if (!kept.leftover().isEmpty()) kept.render(p, f.scene->tree(), row.dpr, kept.leftover());
      return areaOf(damage);
    };
    auto check = [&](const char* phase) {
      // Tiles are drawn within a time budget a frame: a slow frame leaves
      // some to the next ones, showing scaled stand-ins meanwhile; compare
      // once every one is drawn.
      for (int i = 0; i < 400 && kept.settling(); ++i) step();
      EXPECT_FALSE(kept.settling()) << phase;
      // Trees shown a step behind (the frame's time for new sway pictures
      // spent) are drawn again where they stand, as the window repaints
      // what is left over, until none is.
      for (int i = 0; i < 400 && !kept.leftover().isEmpty(); ++i) {
        QPainter p(&screen);
        kept.render(p, f.scene->tree(), row.dpr, kept.leftover());
      }
      EXPECT_TRUE(kept.leftover().isEmpty()) << phase;
      QImage whole(pixels, QImage::Format_ARGB32_Premultiplied);
      whole.setDevicePixelRatio(row.dpr);
      whole.fill(Qt::black);
      QPainter p(&whole);
      RasterSceneRenderer straight;
      straight.setCaching(false);
      straight.render(p, f.scene->tree(), row.dpr);
      p.end();
      const auto [worst, off] = apart(screen, whole);
      // Pictures drawn scaled are sampled in fixed-point steps counted from
      // where each clipped span starts, so an edge of the part drawn may
      // move a pixel by a step or two; nothing else may differ.
      EXPECT_LE(worst, 2) << phase;
      EXPECT_LE(off, qint64(pixels.width()) * pixels.height() / 10000)
          << phase << ": " << off << " pixels differ, by up to " << worst;
      if (worst > 2) {
        screen.save(QDir::temp().filePath(QStringLiteral("parts-%1-%2.png").arg(row.name, phase)));
        whole.save(QDir::temp().filePath(QStringLiteral("whole-%1-%2.png").arg(row.name, phase)));
      }
    };
    settle(f);
    for (int i = 0; i < 150; ++i) step();  // the reveal and the planting done
    const bool clouds = row.camera.x != 13.3;
    if (clouds) {
      EXPECT_FALSE(f.scene->clouds()->blocks().empty()) << "clouds in view";
    }
    check("reveal");
    // At rest the forest sways and drifts: a few frames of it, then the
    // picture, and only parts of the view were drawn again.
    qint64 most = 0, total = 0;
    for (int i = 0; i < 120; ++i) {
      const qint64 a = step();
      most = std::max(most, a);
      total += a;
    }
    check("rest");
    if (row.forest) {
      EXPECT_LT(total, 120 * viewArea / 4) << "on average a quarter of the view or less";
    } else {
      EXPECT_EQ(total, 0) << "the plain graph at rest draws nothing";
    }
    f.scene->hover(f.at(185, 470));
    step();
    check("hover");
    f.scene->hover(std::nullopt);
    for (int i = 0; i < 5; ++i) step();
    check("unhover");
    Point p = f.at(900, 700);
    f.scene->pointerDown(p, false, false, false);
    for (int i = 0; i < 6; ++i) {
      p = Point{p.x - 7.3, p.y + 3.1};
      f.scene->pointerDragged(p);
      step();
    }
    f.scene->pointerUp(std::nullopt);
    for (int i = 0; i < 70; ++i) step();
    check("pan");
    f.scene->magnify(1.4, QPointF(500, 400), true);
    for (int i = 0; i < 40; ++i) step();
    check("zoom");
    for (int i = 0; i < 40; ++i) step();
    check("after");
  }
}

// A workspace wider than the view at the zoom it starts at: the root, eight
// varrows and eight entities under each.
QList<GraphItem> wideWorkspace() {
  using K = GraphItem::Kind;
  const char* names[] = {"Retail", "Wholesale", "Partners", "Renewals", "Public", "Schools", "Export", "Online"};
  QList<GraphItem> items{testing::card("wendrel", K::root, QString(), Rect(1600, 0, 220, 64), Size{220, 64})};
  for (int v = 0; v < 8; ++v) {
    const QString varrow = QStringLiteral("v%1").arg(v);
    GraphItem header = testing::card(varrow, K::varrow, "wendrel", Rect(v * 420, 300, 200, 56), Size{200, 56});
    header.name = QString::fromLatin1(names[v]);
    items.append(header);
    for (int e = 0; e < 8; ++e)
      items.append(testing::card(QStringLiteral("e%1-%2").arg(v).arg(e), K::entity, varrow,
                                 Rect(v * 420 + (e % 2) * 200, 520 + (e / 2) * 170, 170, 140)));
  }
  return items;
}

// How a card of the view shows in a frame against the same moment drawn
// straight: the share of its pixels that show what they should (a card
// standing in from another scale is a little blurred, one missing shows
// what lies under it), and its label's ink against the straight one's.
struct CardShown {
  double matching = 1;
  double ink = 1;
};

CardShown cardShown(const QImage& frame, const QImage& straight, QRect device) {
  device = device.adjusted(3, 3, -3, -3).intersected(straight.rect());
  if (device.isEmpty()) return {};
  qint64 all = 0, matching = 0, inkHere = 0, inkThere = 0;
  // Ink as the darkness below a card's white, summed: a label drawn at
  // half the resolution and enlarged keeps about as much of it.
  auto dark = [](QRgb c) { return std::max(0, 224 - qGray(c)); };
  for (int y = device.top(); y <= device.bottom(); ++y) {
    const QRgb* a = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
    const QRgb* b = reinterpret_cast<const QRgb*>(straight.constScanLine(y));
    for (int x = device.left(); x <= device.right(); ++x) {
      ++all;
      matching += std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                            std::abs(qBlue(a[x]) - qBlue(b[x]))}) <= 48;
      inkHere += dark(a[x]);
      inkThere += dark(b[x]);
    }
  }
  CardShown out;
  out.matching = double(matching) / double(all);
  if (inkThere >= 100 * 224) out.ink = double(inkHere) / double(inkThere);
  return out;
}

// Two wheel notches out and back in, frame by frame, each layer drawing one
// tile a frame (the slowest a host can be): in every frame every card and
// header of the view shows (as it is or standing in from another scale),
// the places a header crosses were all drawn at one scale (no header torn
// along a tile's edge), and once the zoom stops the view is drawn sharp.
TEST(SceneRenderCaches, EveryCardOfTheViewShowsInEveryFrameOfAZoomAndNoHeaderTears) {
  struct Row {
    const char* name;
    qreal dpr;
    bool forest;
    // Each step of the zoom drawn a second time before the next (as when a
    // tree's sway or a card's picture asks for a frame between two of the
    // camera's): the second is drawn sharp at the step's own scale, the
    // next composed at half the resolution again.
    bool twice = false;
  };
  for (const Row& row : {Row{"plain at 1", 1, false}, Row{"plain at 2", 2, false}, Row{"forest at 1", 1, true},
                         Row{"forest at 2", 2, true}, Row{"forest at 2, each step drawn twice", 2, true, true}}) {
    SCOPED_TRACE(row.name);
    // The workspace's middle in the view's middle, at 46 %.
    const double z = 0.46;
    SceneFixture f(wideWorkspace(), Camera{550 - 1680 * z, 400 - 700 * z, z});
    f.scene->backingScale = row.dpr;
    f.scene->motion = true;
    if (row.forest) f.scene->setForest(true);
    // The cards' textures of the whole path drawn first, as after a first
    // look around: a card that comes into view then shows its picture, and
    // what is compared is the tiles alone.
    settle(f);
    f.scene->magnify(0.7, QPointF(550, 400), false);
    settle(f);
    f.scene->magnify(1 / 0.7, QPointF(550, 400), false);
    settle(f);
    const QSize pixels = (f.scene->size() * row.dpr).toSize();
    QImage frame(pixels, QImage::Format_ARGB32_Premultiplied);
    frame.setDevicePixelRatio(row.dpr);
    RasterSceneRenderer kept;
    kept.setTileTimeBudget(0);
    auto shot = [&] {
      frame.fill(Qt::magenta);  // what no render drew shows
      QPainter p(&frame);
      kept.render(p, f.scene->tree(), row.dpr);
    };
    for (int i = 0; i < 400 && (i < 2 || kept.settling()); ++i) {
      f.frame(1.0 / 60);
      f.painters.runAll();
      shot();
    }
    ASSERT_FALSE(kept.settling());
    int frames = 0, cards = 0, headers = 0;
    Rect earlier;
    double worstMatching = 1, worstInk = 1;
    double worstBareGround = 0;
    // A zoom in shows part of the view it starts from, whose ground was
    // drawn at the scale before: in every frame a picture of it (that
    // scale's, or one of a frame since) shows its roads and clearings, none
    // of them left out to show the background alone. Counted: of what a
    // straight render draws over the background, what the frame shows as the
    // background (a stand-in, laid nearest pixels, misses a little along
    // edges).
    // A zoom out shows the view it starts from in its middle, smaller, and
    // around it edges no picture held yet (those wait): over that middle
    // likewise no road or clearing is left out (at a ratio of 1: at 2 the
    // frames composed at half the resolution take sets of their own).
    auto groundShown = [&](const char* phase, const QImage& straight, QRect within) {
      const QRgb ground = f.scene->tree().background().rgba();
      within = within.intersected(straight.rect());
      qint64 drawn = 0, missed = 0;
      for (int y = within.top(); y <= within.bottom(); ++y) {
        const auto* want = reinterpret_cast<const QRgb*>(straight.constScanLine(y));
        const auto* got = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
        for (int x = within.left(); x <= within.right(); ++x)
          if (want[x] != ground) {
            ++drawn;
            missed += got[x] == ground;
          }
      }
      const double share = drawn > 0 ? double(missed) / double(drawn) : 0;
      worstBareGround = std::max(worstBareGround, share);
      EXPECT_LE(share, 0.02) << phase << ", frame " << frames << ": " << missed << " of " << drawn
                             << " pixels drawn over the ground show the background alone";
    };
    auto check = [&](const char* phase) {
      const QImage straight = straightFrame(f.scene->tree(), row.dpr);
      const double H = f.scene->size().height();
      for (const GraphItem& item : f.scene->accessibleItems()) {
        const Rect r = f.scene->screenFrame(item);
        const QRectF at(r.minX(), H - r.maxY(), r.width, r.height);
        const QRect device = QRectF(at.topLeft() * row.dpr, at.size() * row.dpr).toAlignedRect();
        const CardShown shown = cardShown(frame, straight, device);
        ++cards;
        worstMatching = std::min(worstMatching, shown.matching);
        worstInk = std::min(worstInk, shown.ink);
        EXPECT_GE(shown.matching, 0.8) << phase << ", frame " << frames << ": " << item.id.toStdString();
        EXPECT_GE(shown.ink, 0.3) << phase << ", frame " << frames << ": " << item.id.toStdString();
        if (item.kind != GraphItem::Kind::varrow) continue;
        ++headers;
        // A header of a layer drawn straight each frame is drawn whole; one
        // kept in tiles crosses places all drawn at one scale (or is drawn
        // whole over them).
        const SpriteNode* sprite = f.scene->sprites.value(item.id);
        ASSERT_NE(sprite, nullptr);
        if (!RasterSceneRenderer::cached(sprite->effectiveLayer())) continue;
        const QRectF inner = at.adjusted(1, 1, -1, -1);
        std::vector<double> scales;
        bool whole = false;
        for (const RasterSceneRenderer::Laid& laid : kept.lastLaid()) {
          if (laid.layer != SceneLayer::cards || !laid.at.intersects(inner)) continue;
          scales.push_back(laid.drawnAt);
          whole = whole || (laid.straight && laid.at.contains(inner));
        }
        if (!whole && !scales.empty()) {
          const auto [low, high] = std::minmax_element(scales.begin(), scales.end());
          EXPECT_EQ(*low, *high) << phase << ", frame " << frames << ": " << item.name.toStdString()
                                 << " crosses places drawn at two scales";
        }
      }
      if (row.forest && (std::strcmp(phase, "in") == 0 || row.dpr == 1)) {
        // The view the zoom started from, where it lies now.
        const double H = f.scene->size().height();
        const Camera& c = f.scene->cameraState;
        const Rect r(c.x + earlier.minX() * c.zoom, H - c.y - earlier.maxY() * c.zoom, earlier.width * c.zoom,
                     earlier.height * c.zoom);
        const QRect device =
            QRectF(r.minX() * row.dpr, (H - r.maxY()) * row.dpr, r.width * row.dpr, r.height * row.dpr)
                .toAlignedRect()
                .adjusted(2, 2, -2, -2);
        groundShown(phase, straight, device);
      }
      ++frames;
    };
    auto zooming = [&] { return f.scene->cameraMotion.zoom.has_value(); };
    auto zoom = [&](double factor, const char* phase) {
      const Camera& c = f.scene->cameraState;
      earlier = Rect(-c.x / c.zoom, -c.y / c.zoom, f.scene->size().width() / c.zoom, f.scene->size().height() / c.zoom);
      // Two notches, the second on the first's target.
      auto step = [&] {
        f.frame(1.0 / 60);
        f.painters.runAll();
        shot();
        check(phase);
        if (!row.twice) return;
        shot();
        check(phase);
      };
      f.scene->magnify(factor, QPointF(550, 400), true);
      step();
      f.scene->magnify(factor, QPointF(550, 400), true);
      int rest = 0;
      for (int i = 0; i < 400 && (zooming() || kept.settling()); ++i) {
        step();
        rest = zooming() ? 0 : rest + 1;
      }
      EXPECT_FALSE(kept.settling()) << phase;
      EXPECT_FALSE(zooming()) << phase;
      // Sharp at last: every card and varrow header as a straight render
      // draws it (the trees under their round corners sway on, a step
      // behind at times; the root tree sways over the root's header).
      const QImage straight = straightFrame(f.scene->tree(), row.dpr);
      const double H = f.scene->size().height();
      for (const GraphItem& item : f.scene->accessibleItems()) {
        if (item.kind == GraphItem::Kind::root) continue;
        const Rect r = f.scene->screenFrame(item);
        const QRect device =
            QRectF(r.minX() * row.dpr, (H - r.maxY()) * row.dpr, r.width * row.dpr, r.height * row.dpr)
                .toAlignedRect()
                .intersected(straight.rect());
        const auto [worst, off] = apart(frame.copy(device), straight.copy(device));
        EXPECT_LE(off, qint64(device.width()) * device.height() / 100)
            << phase << ": " << item.id.toStdString() << ", by up to " << worst;
      }
      return rest;
    };
    const int out = zoom(0.847, "out");
    const int in = zoom(1 / 0.847, "in");
    std::printf("[ %s ] %d frames, %d cards and %d headers checked; worst card %.2f of its pixels, "
                "%.2f of its ink; sharp %d and %d frames after the zoom out and in stopped (one tile a layer "
                "and frame); at most %.3f of the ground's pictures bare in a frame of a zoom\n",
                row.name, frames, cards, headers, worstMatching, worstInk, out, in, worstBareGround);
  }
}

// A workspace shown for the first time: the view stood empty a moment at
// the scene's first camera (the workspace still loading), then the
// workspace came with its own camera. Each layer draws one tile a frame once
// over its time and one new sway picture is drawn a frame (the slowest a
// host can be, so nothing here hangs on the machine's speed); the kept
// tiles of the empty view stand in for nothing. From the very first frame
// every card and header of the view shows as a straight render draws it,
// and the view comes to rest.
TEST(SceneRenderCaches, AWorkspaceShownForTheFirstTimeShowsEveryCardInItsFirstFrame) {
  struct Row {
    const char* name;
    qreal dpr;
    bool forest;
    double zoom;
  };
  for (const Row& row : {Row{"plain at 1", 1, false, 0.46}, Row{"plain at 2", 2, false, 0.46},
                         Row{"forest at 1", 1, true, 0.46}, Row{"forest at 2", 2, true, 0.46},
                         Row{"plain at 2, the first camera's zoom", 2, false, 0.86},
                         Row{"forest at 2, the first camera's zoom", 2, true, 0.86}}) {
    SCOPED_TRACE(row.name);
    const double z = row.zoom;
    const Camera camera{550 - 1680 * z, 400 - 700 * z, z};
    SceneFixture f(wideWorkspace(), camera);
    f.scene->backingScale = row.dpr;
    f.scene->motion = true;
    if (row.forest) f.scene->setForest(true);
    // The cards' pictures drawn once (what is compared is the renderer's
    // tiles, not the cards' own drawing, which comes later on a real first
    // sign-in); then the scene empties to the first camera.
    settle(f);
    f.scene->replace({}, Camera{0, 0, 0.86});
    settle(f);
    const QSize pixels = (f.scene->size() * row.dpr).toSize();
    QImage frame(pixels, QImage::Format_ARGB32_Premultiplied);
    frame.setDevicePixelRatio(row.dpr);
    RasterSceneRenderer kept;
    kept.setTileTimeBudget(0);
    kept.setStepTimeBudget(0);
    auto shot = [&] {
      f.frame(1.0 / 60);
      f.painters.runAll();
      frame.fill(Qt::magenta);  // what no render drew shows
      QPainter p(&frame);
      kept.render(p, f.scene->tree(), row.dpr);
    };
    for (int i = 0; i < 400 && (i < 3 || kept.settling()); ++i) shot();
    ASSERT_FALSE(kept.settling());
    f.scene->replace(wideWorkspace(), camera);
    int frames = 0, cards = 0;
    double worstMatching = 1, worstInk = 1;
    for (int i = 0; i < 400 && (i < 3 || kept.settling()); ++i) {
      shot();
      const QImage straight = straightFrame(f.scene->tree(), row.dpr);
      const double H = f.scene->size().height();
      const QList<GraphItem> shown = f.scene->accessibleItems();
      ASSERT_GE(shown.size(), 10);
      for (const GraphItem& item : shown) {
        const Rect r = f.scene->screenFrame(item);
        const QRect device =
            QRectF(r.minX() * row.dpr, (H - r.maxY()) * row.dpr, r.width * row.dpr, r.height * row.dpr)
                .toAlignedRect();
        const CardShown card = cardShown(frame, straight, device);
        ++cards;
        worstMatching = std::min(worstMatching, card.matching);
        worstInk = std::min(worstInk, card.ink);
        EXPECT_GE(card.matching, 0.8) << "frame " << frames << ": " << item.id.toStdString();
        EXPECT_GE(card.ink, 0.3) << "frame " << frames << ": " << item.id.toStdString();
      }
      ++frames;
    }
    EXPECT_FALSE(kept.settling());
    std::printf("[ %s ] %d frames to rest, %d cards checked; worst card %.2f of its pixels, %.2f of its ink "
                "(one tile a layer and one sway picture a frame)\n",
                row.name, frames, cards, worstMatching, worstInk);
  }
}

// The forest's pictures on white, as they would lie over a light page.
QImage onWhite(const QImage& image) {
  QImage out(image.size(), QImage::Format_RGB32);
  out.fill(Qt::white);
  QPainter p(&out);
  p.drawImage(0, 0, image);
  return out;
}

TEST(SceneRender, ForestPicturesMatchTheirGoldens) {
  const QList<GraphItem> items = testing::sampleItems();
  const ForestTerrainPaint::Atlas atlas = ForestTerrainPaint::Atlas::build();
  compareWithGolden(onWhite(ForestTerrainPaint::tile(0, 0, 1, ForestTerrainPaint::Geometry(items, 1), atlas)),
                    QStringLiteral("forest-tile"));
  compareWithGolden(onWhite(ForestAtlas::tree(3)), QStringLiteral("forest-tree"));
  compareWithGolden(onWhite(ForestCloudModel::sprite(2)), QStringLiteral("forest-cloud"));
}

// The sample in forest mode with every background job done, the forest
// clock held still while the jobs drain.
void settleForest(SceneFixture& f, bool motion) {
  f.scene->motion = motion;
  f.scene->setForest(true);
  for (int i = 0; i < 300 && (!f.painters.jobs.empty() || f.scene->dirty); ++i) {
    f.painters.runAll();
    f.frame();
  }
}

TEST(SceneRender, ForestModeMatchesItsPicture) {
  SceneFixture f(testing::sampleItems(), Camera{300, 380, 0.5});
  settleForest(f, false);
  ASSERT_FALSE(f.scene->trees.isEmpty());
  compareWithGolden(renderScene(*f.scene), QStringLiteral("forest"));
}

// A zoom in over the forest to a scale with no tiles, its new tiles drawn a
// tile a frame, stands the tiles of the scale before in for them: where no
// tree or cloud lies over a place the ground's and the cards' stand-ins are
// laid there as one, in one pass; every pixel of every frame is laid (a
// frame drawn over white is the one drawn over black), and once the view
// rests it is the one drawn straight. At a ratio of 2 the busy zoom's frames
// are composed at half resolution: the pieces are laid so there too.
TEST(SceneRenderCaches, AZoomInOverTheForestLaysTheGroundAndCardsStandInsAsOneLeavingNoPixelUnlaid) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    const double z = 0.46;
    SceneFixture f(wideWorkspace(), Camera{550 - 1680 * z, 400 - 700 * z, z});
    f.scene->backingScale = dpr;
    settleForest(f, false);
    settle(f);
    OverBlackAndWhite two(f, dpr);
    auto& [overBlack, overWhite, black, white, ratio] = two;
    auto shot = [&] { two.shot(f.scene->tree()); };
    for (int i = 0; i < 400 && (i < 3 || overBlack.settling()); ++i) {
      f.frame(1.0 / 60);
      f.painters.runAll();
      shot();
    }
    overBlack.setTileTimeBudget(0);
    overWhite.setTileTimeBudget(0);
    f.scene->magnify(2, QPointF(550, 400), false);
    int asOne = 0, frames = 0;
    for (int i = 0; i < 400 && (i < 2 || overBlack.settling()); ++i, ++frames) {
      f.frame(1.0 / 60);
      f.painters.runAll();
      shot();
      ASSERT_EQ(black, white) << "frame " << i;
      const double scale = f.scene->tree().camera()->xScale();
      asOne += int(std::count_if(overBlack.lastLaid().begin(), overBlack.lastLaid().end(),
                                 [&](const RasterSceneRenderer::Laid& l) {
                                   return l.composed && !l.straight && std::abs(l.drawnAt - scale) > 1e-9 * scale;
                                 }));
    }
    EXPECT_GT(frames, 4);
    EXPECT_GE(asOne, 8) << "stand-ins of ground and cards laid as one";
    for (int i = 0; i < 4; ++i) {
      f.frame(1.0 / 60);
      f.painters.runAll();
      shot();
    }
    // (At a ratio of 2 a few pixels of a card's text by a tile's edge come
    // out a level or two off, as they did before stand-ins were laid as
    // one.)
    const auto [worst, off] = apart(black, straightFrame(f.scene->tree(), dpr));
    EXPECT_LE(worst, 2);
    EXPECT_LE(off, 8);
    std::printf("[ ratio %.0f ] %d frames, %d stand-in pieces laid as one\n", dpr, frames, asOne);
  }
}

TEST(SceneRender, TheForestRevealSweepsAcrossTheView) {
  SceneFixture f(testing::sampleItems(), Camera{300, 380, 0.5});
  settleForest(f, true);
  const double start = f.scene->forestSeconds;
  for (double at : {0.2, 0.6, 1.2}) {
    while (f.scene->forestSeconds < start + at - 1e-9) f.frame(std::min(0.05, start + at - f.scene->forestSeconds));
    f.frame(0);
    compareWithGolden(renderScene(*f.scene), QStringLiteral("forest-reveal-%1").arg(at));
  }
}

}  // namespace
}  // namespace sylvarin
