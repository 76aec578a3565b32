#include "scene/scene_renderer.h"

#include "frame_compare.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace sylvarin {
namespace {

TexturePointer solid(QColor color, QSize pixels = QSize(10, 10)) {
  QImage image(pixels, QImage::Format_ARGB32);
  image.fill(color);
  return std::make_shared<SceneTexture>(image, QSizeF(pixels));
}

SpriteNode* sprite(SceneNode& parent, QColor color, QPointF at, QSizeF size = QSizeF(10, 10), double z = 0) {
  auto* s = parent.addChild(std::make_unique<SpriteNode>());
  s->setTexture(solid(color));
  s->setSize(size);
  s->setAnchor(QPointF(0, 0));
  s->setPosition(at);
  s->setZPosition(z);
  return s;
}

QImage draw(RasterSceneRenderer& renderer, const SceneTree& tree, qreal dpr = 1) {
  QImage out((tree.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(dpr);
  out.fill(Qt::black);
  QPainter p(&out);
  renderer.render(p, tree, dpr);
  p.end();
  return out;
}

bool near(QColor a, QColor b, int tolerance = 2) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Hands a painter on a black target at ratio 2 to `refusals`, whose calls
// must all be refused, and checks that none of them laid a pixel.
template <typename Refusals>
void expectNothingLaid(QSize size, Refusals&& refusals) {
  QImage target(size, QImage::Format_ARGB32_Premultiplied);
  target.setDevicePixelRatio(2);
  target.fill(Qt::black);
  const QImage before = target.copy();
  QPainter p(&target);
  refusals(p);
  p.end();
  EXPECT_EQ(target, before);
}

// How the raster engine lays the backdrop's band under `place` (device
// pixels, at ratio 2), clipped to `part`, with the painter moved by
// `offset`: left source-over, for the pictures drawn over it next.
void layBandAsTheEngineDoes(QPainter& p, const QImage& band, const QRect& place, const QRect& part, QPoint offset) {
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  p.translate(offset.x() / 2.0, offset.y() / 2.0);
  p.setClipRect(QRectF(part.x() / 2.0, part.y() / 2.0, part.width() / 2.0, part.height() / 2.0));
  p.setCompositionMode(QPainter::CompositionMode_Source);
  for (int y = place.top(); y <= place.bottom(); ++y)
    p.drawImage(QPointF(place.left() / 2.0, y / 2.0), band, QRectF(place.left(), y % band.height(), place.width(), 1));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

struct Fixture {
  SceneTree tree;
  SceneNode* ground;
  SceneNode* cards;
  SceneNode* top;
  Fixture() {
    tree.setSize(QSizeF(40, 30));
    tree.setBackground(Qt::white);
    ground = tree.addChild(std::make_unique<SceneNode>());
    ground->setLayer(SceneLayer::ground);
    cards = tree.addChild(std::make_unique<SceneNode>());
    cards->setLayer(SceneLayer::cards);
    cards->setZPosition(4);
    top = tree.addChild(std::make_unique<SceneNode>());
    top->setLayer(SceneLayer::top);
    top->setZPosition(30);
  }
};

TEST(RasterSceneRenderer, SceneIsYUpFromTheBottomLeft) {
  Fixture f;
  sprite(*f.cards, Qt::red, QPointF(0, 0));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  const QImage image = draw(r, f.tree);
  EXPECT_EQ(image.pixelColor(5, 25), QColor(Qt::red));  // bottom-left corner of the image
  EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::white));
}

TEST(RasterSceneRenderer, ZAddsToTheParentsAndEqualZKeepsTreeOrder) {
  struct Row {
    const char* name;
    double parentA, childA, parentB, childB;
    QColor expected;  // A is red, B (added later) is blue
  } rows[] = {
      {"equal z: later child on top", 0, 0, 0, 0, Qt::blue},
      {"A's parent lifts it", 2, 0, 0, 1, Qt::red},
      {"B's own z beats A's parent", 1, 0, 0, 2, Qt::blue},
      {"negative z sinks B", 0, 0, 0, -1, Qt::red},
  };
  for (const Row& row : rows) {
    Fixture f;
    auto* a = f.cards->addChild(std::make_unique<SceneNode>());
    a->setZPosition(row.parentA);
    sprite(*a, Qt::red, QPointF(0, 0), QSizeF(10, 10), row.childA);
    auto* b = f.cards->addChild(std::make_unique<SceneNode>());
    b->setZPosition(row.parentB);
    sprite(*b, Qt::blue, QPointF(5, 0), QSizeF(10, 10), row.childB);
    RasterSceneRenderer r;
    testing::drawEverything(r);
    EXPECT_EQ(draw(r, f.tree).pixelColor(7, 25), row.expected) << row.name;
  }
}

TEST(RasterSceneRenderer, ParentTransformsAndCulling) {
  Fixture f;
  auto* world = f.cards->addChild(std::make_unique<SceneNode>());
  world->setPosition(QPointF(20, 10));
  world->setScale(2);
  sprite(*world, Qt::red, QPointF(0, 0), QSizeF(5, 5));      // scene (20,10)-(30,20)
  sprite(*world, Qt::blue, QPointF(100, 100), QSizeF(5, 5));  // far outside the view
  RasterSceneRenderer r;
  testing::drawEverything(r);
  const QImage image = draw(r, f.tree);
  EXPECT_EQ(image.pixelColor(25, 15), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(15, 15), QColor(Qt::white));
  EXPECT_EQ(r.lastDraws(), 1);
}

TEST(RasterSceneRenderer, TintBlendsTowardsTheColourKeepingAlpha) {
  Fixture f;
  auto* s = sprite(*f.cards, Qt::red, QPointF(0, 0));
  s->setTint(Qt::blue, 0.25);
  RasterSceneRenderer r;
  testing::drawEverything(r);
  EXPECT_TRUE(near(draw(r, f.tree).pixelColor(5, 25), QColor(191, 0, 64)));
  // A transparent texel stays transparent under the tint.
  QImage clear(10, 10, QImage::Format_ARGB32);
  clear.fill(Qt::transparent);
  s->setTexture(std::make_shared<SceneTexture>(clear, QSizeF(10, 10)));
  EXPECT_EQ(draw(r, f.tree).pixelColor(5, 25), QColor(Qt::white));
}

TEST(RasterSceneRenderer, TranslucentShapeIsLaidOverOnceAtItsAlpha) {
  Fixture f;
  auto* shape = f.ground->addChild(std::make_unique<ShapeNode>());
  QPainterPath path;
  // Two strokes crossing at (20, 15): the crossing must not be darker.
  path.moveTo(0, 15);
  path.lineTo(40, 15);
  path.moveTo(20, 0);
  path.lineTo(20, 30);
  shape->setPath(path);
  shape->setStrokeColor(Qt::black);
  shape->setLineWidth(4);
  shape->setAlpha(0.48);
  RasterSceneRenderer r;
  testing::drawEverything(r);
  const QImage image = draw(r, f.tree);
  const QColor expected(133, 133, 133);
  EXPECT_TRUE(near(image.pixelColor(5, 15), expected)) << image.pixelColor(5, 15).name().toStdString();
  EXPECT_TRUE(near(image.pixelColor(20, 15), expected)) << image.pixelColor(20, 15).name().toStdString();
  EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::white));
}

TEST(RasterSceneRenderer, CachedLayersAreRebuiltOnlyWhenTheirContentSizeOrRatioChanges) {
  Fixture f;
  sprite(*f.ground, Qt::green, QPointF(0, 0));
  auto* card = sprite(*f.cards, Qt::red, QPointF(20, 0));
  auto* marquee = sprite(*f.top, Qt::blue, QPointF(30, 20));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  draw(r, f.tree);
  draw(r, f.tree);
  EXPECT_EQ(r.layerBuilds(SceneLayer::ground), 1u);
  EXPECT_EQ(r.layerBuilds(SceneLayer::cards), 1u);

  card->setTint(Qt::blue, 0.15);
  marquee->setPosition(QPointF(25, 20));
  const QImage image = draw(r, f.tree);
  EXPECT_EQ(r.layerBuilds(SceneLayer::ground), 1u);
  EXPECT_EQ(r.layerBuilds(SceneLayer::cards), 2u);
  EXPECT_EQ(image.pixelColor(27, 5), QColor(Qt::blue));  // the live layer is drawn every time

  draw(r, f.tree, 2);
  EXPECT_EQ(r.layerBuilds(SceneLayer::ground), 2u);
  EXPECT_EQ(r.layerBuilds(SceneLayer::cards), 3u);
  f.tree.setSize(QSizeF(50, 30));
  draw(r, f.tree, 2);
  EXPECT_EQ(r.layerBuilds(SceneLayer::ground), 3u);

  // Removing a node changes its layer too.
  card->removeFromParent();
  EXPECT_EQ(draw(r, f.tree, 2).pixelColor(2 * 25, 2 * 25), QColor(Qt::white));
}

TEST(RasterSceneRenderer, CropDrawsChildrenOnlyInsideItsMask) {
  Fixture f;
  auto* crop = f.cards->addChild(std::make_unique<CropNode>());
  QPainterPath mask;
  mask.addRect(0, 0, 20, 30);
  crop->setMask(mask);
  sprite(*crop, Qt::red, QPointF(0, 0), QSizeF(40, 30));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  const QImage image = draw(r, f.tree);
  EXPECT_EQ(image.pixelColor(10, 10), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(30, 10), QColor(Qt::white));
}

TEST(RasterSceneRenderer, LabelSitsOnItsBottomLeftCorner) {
  Fixture f;
  f.tree.setSize(QSizeF(120, 40));
  auto* label = f.cards->addChild(std::make_unique<LabelNode>());
  label->setText(QStringLiteral("Hg"));
  QFont font;
  font.setPixelSize(14);
  label->setFont(font);
  label->setPosition(QPointF(10, 10));  // 10 above the bottom edge
  RasterSceneRenderer r;
  testing::drawEverything(r);
  const QImage image = draw(r, f.tree);
  int top = 40, bottom = -1, left = 120;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 120; ++x)
      if (qGray(image.pixel(x, y)) < 128) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
        left = std::min(left, x);
      }
  ASSERT_GE(bottom, 0);
  EXPECT_LE(bottom, 30);  // the descender ends on the bottom edge of the label
  EXPECT_GE(bottom, 27);
  EXPECT_GE(top, 10);
  EXPECT_GE(left, 10);
  EXPECT_LE(left, 12);
}

TEST(SceneNode, ChangesMarkOnlyTheirLayer) {
  Fixture f;
  auto* card = sprite(*f.cards, Qt::red, QPointF(0, 0));
  const auto ground = f.tree.layerRevision(SceneLayer::ground);
  const auto cards = f.tree.layerRevision(SceneLayer::cards);
  card->setPosition(QPointF(1, 1));
  EXPECT_EQ(f.tree.layerRevision(SceneLayer::ground), ground);
  EXPECT_GT(f.tree.layerRevision(SceneLayer::cards), cards);
  const auto total = f.tree.revision();
  card->setPosition(QPointF(1, 1));  // no change, no mark
  EXPECT_EQ(f.tree.revision(), total);
  f.tree.setBackground(Qt::gray);  // above every layer: all of them
  EXPECT_GT(f.tree.layerRevision(SceneLayer::ground), ground);
}

TEST(RasterSceneRenderer, RotatedNodesTurnTheirChildrenAboutTheirPosition) {
  Fixture f;
  // A 20 × 4 bar from the pivot to the right, turned a quarter counter-
  // clockwise (y up): it then points up from the pivot at scene (20, 10).
  auto* pivot = f.top->addChild(std::make_unique<SceneNode>());
  pivot->setPosition(QPointF(20, 10));
  pivot->setZRotation(M_PI / 2);
  auto* bar = sprite(*pivot, Qt::red, QPointF(0, -2), QSizeF(16, 4));
  (void)bar;
  RasterSceneRenderer r;
  testing::drawEverything(r);
  const QImage image = draw(r, f.tree);
  // Scene y up: (20, 10 … 26) is painter (20, 20 … 4).
  EXPECT_TRUE(near(image.pixelColor(20, 12), Qt::red)) << image.pixelColor(20, 12).name().toStdString();
  EXPECT_TRUE(near(image.pixelColor(20, 6), Qt::red));
  EXPECT_EQ(image.pixelColor(30, 19), QColor(Qt::white));  // where it lay unturned
}

TEST(RasterSceneRenderer, ATextureShowsOnlyItsSourceRectangle) {
  Fixture f;
  QImage picture(20, 10, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::blue);
  QPainter p(&picture);
  p.fillRect(QRect(10, 0, 10, 10), Qt::red);
  p.end();
  auto* s = f.cards->addChild(std::make_unique<SpriteNode>());
  s->setTexture(std::make_shared<SceneTexture>(picture, QSizeF(20, 10), QRectF(10, 0, 10, 10)));
  s->setSize(QSizeF(20, 20));
  s->setAnchor(QPointF(0, 0));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  const QImage image = draw(r, f.tree);
  for (QPoint at : {QPoint(2, 28), QPoint(10, 20), QPoint(18, 12)})
    EXPECT_TRUE(near(image.pixelColor(at), Qt::red)) << at.x() << "," << at.y();
}

TEST(RasterSceneRenderer, ALayerChangingEveryFrameIsDrawnWithoutRebuildingItsCache) {
  Fixture f;
  auto* moving = sprite(*f.ground, Qt::green, QPointF(0, 0));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  draw(r, f.tree);
  for (int i = 1; i <= 5; ++i) {
    moving->setPosition(QPointF(2 * i, 0));
    const QImage image = draw(r, f.tree);
    EXPECT_TRUE(near(image.pixelColor(2 * i + 5, 25), Qt::green)) << i;
    EXPECT_EQ(image.pixelColor(2 * i - 1, 25), QColor(Qt::white)) << i;
  }
  EXPECT_LE(r.layerBuilds(SceneLayer::ground), 2u);
  draw(r, f.tree);  // at rest again: cached once more, then reused
  const auto builds = r.layerBuilds(SceneLayer::ground);
  draw(r, f.tree);
  EXPECT_EQ(r.layerBuilds(SceneLayer::ground), builds);
  EXPECT_TRUE(near(draw(r, f.tree).pixelColor(15, 25), Qt::green));
}

// A small tree-like picture: soft edges and detail, so that where and how
// smoothly it is laid shows in its pixels.
TexturePointer treeTexture(int variant = 0) {
  QImage image(48, 60, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(120, 80, 40));
  p.drawRect(QRectF(21.5, 30, 5, 30));
  for (int i = 0; i < 6; ++i) {
    p.setBrush(QColor(30 + 20 * i, 110 + 10 * variant, 40 + 15 * i));
    p.drawEllipse(QRectF(4 + 5.3 * i, 3 + 3.7 * ((i + variant) % 4), 17.5, 19.25));
  }
  p.end();
  return std::make_shared<SceneTexture>(image, QSizeF(48, 60));
}

SpriteNode* swaying(SceneNode& parent, const TexturePointer& texture, QPointF at, QSizeF size, double angle) {
  auto* s = parent.addChild(std::make_unique<SpriteNode>());
  s->setTexture(texture);
  s->setSize(size);
  s->setAnchor(QPointF(0.5, 0.1));
  s->setPosition(at);
  s->setZRotation(angle);
  return s;
}

// A white tree of `size` whose world, under its camera, stands at (3.3, 70.6)
// scaled by `scale`, with a ground layer and a middle layer above it.
struct CameraWorld {
  SceneTree tree;
  SceneNode* world;
  SceneNode* ground;
  SceneNode* middle;
  CameraWorld(QSizeF size, double scale) {
    tree.setSize(size);
    tree.setBackground(Qt::white);
    world = tree.addChild(std::make_unique<SceneNode>());
    tree.setCamera(world);
    world->setPosition(QPointF(3.3, 70.6));
    if (scale != 1) world->setScale(scale);
    ground = world->addChild(std::make_unique<SceneNode>());
    ground->setLayer(SceneLayer::ground);
    middle = world->addChild(std::make_unique<SceneNode>());
    middle->setLayer(SceneLayer::middle);
    middle->setZPosition(2);
  }
};

// A world with an opaque ground as the forest's: `strips` upright strips of
// ground (green from `green` on), under a cards layer yet to be filled.
struct StripsUnderCards : CameraWorld {
  SceneNode* cards;
  StripsUnderCards(QSizeF size, int strips, int green) : CameraWorld(size, 1) {
    cards = world->addChild(std::make_unique<SceneNode>());
    cards->setLayer(SceneLayer::cards);
    cards->setZPosition(4);
    for (int i = 0; i < strips; ++i)
      sprite(*ground, QColor(30, green + 20 * i, 50), QPointF(-20 + 97.3 * i, -300), QSizeF(90, 330));
  }
};

// Draws until the renderer rests (three frames at least): the last frame.
QImage drawnToRest(RasterSceneRenderer& r, const SceneTree& tree, qreal dpr) {
  QImage last;
  for (int i = 0; i < 100 && (i < 3 || r.settling()); ++i) last = draw(r, tree, dpr);
  return last;
}

// A backdrop that repeats every few rows (the grid under the world) is laid
// from one period of it once the view shows it a second time, and gives the
// very pixels filling the view and drawing it gave; one that does not repeat,
// or is translucent, is drawn as before. A new size starts over.
TEST(RasterSceneRenderer, ARepeatingBackdropIsLaidFromOnePeriodOfIt) {
  struct Row {
    const char* name;
    qreal dpr;
    QSizeF size;
    bool stray;  // a short line too
    QColor background;
    int period;
  } rows[] = {
      {"at 1", 1, QSizeF(301, 203), false, Qt::white, 24},
      {"at 2", 2, QSizeF(301, 203), false, Qt::white, 48},
      {"at 1.5", 1.5, QSizeF(300, 200), false, Qt::white, 36},
      {"not repeating", 2, QSizeF(301, 203), true, Qt::white, 0},
      {"translucent", 2, QSizeF(301, 203), false, QColor(255, 255, 255, 128), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CameraWorld w(row.size, 0.7);
    w.tree.setBackground(row.background);
    auto* grid = w.tree.addChild(std::make_unique<ShapeNode>());
    grid->setLayer(SceneLayer::ground);
    grid->setZPosition(-1);
    grid->setStrokeColor(QColor(238, 233, 237));
    grid->setLineWidth(1);
    grid->setAntialiased(false);
    auto lines = [&](QSizeF size) {
      QPainterPath path;
      for (double x = 0; x <= size.width(); x += 24) path.moveTo(x, 0), path.lineTo(x, size.height());
      for (double y = 0; y <= size.height(); y += 24) path.moveTo(0, y), path.lineTo(size.width(), y);
      if (row.stray) path.moveTo(10, 10), path.lineTo(50, 10);
      return path;
    };
    grid->setPath(lines(row.size));
    sprite(*w.ground, QColor(40, 60, 200, 200), QPointF(40, 30), QSizeF(50, 40));
    RasterSceneRenderer r;
    testing::drawEverything(r);
    auto same = [&](const char* when) {
      const QImage kept = draw(r, w.tree, row.dpr), straight = testing::straightFrame(w.tree, row.dpr);
      EXPECT_EQ(testing::apart(kept, straight).worst, 0) << when;
    };
    same("first");
    EXPECT_EQ(r.backdropPeriod(), 0) << "seen once";
    same("second");
    EXPECT_EQ(r.backdropPeriod(), row.period);
    same("third");
    // Part of the view, from its band's middle.
    {
      QImage kept = draw(r, w.tree, row.dpr);
      const QRect part(7, 9, 100, 61);
      {
        QPainter p(&kept);
        p.fillRect(part, Qt::black);
        r.render(p, w.tree, row.dpr, QRegion(part));
      }
      const QImage straight = testing::straightFrame(w.tree, row.dpr);
      const QRect pixels(part.topLeft() * row.dpr, part.size() * row.dpr);
      EXPECT_EQ(testing::apart(kept.copy(pixels), straight.copy(pixels)).worst, 0) << "part";
    }
    // A new size: drawn as before, then laid from its own period.
    const QSizeF larger = row.size + QSizeF(48, 37);
    w.tree.setSize(larger);
    grid->setPath(lines(larger));
    same("resized");
    same("resized, second");
    EXPECT_EQ(r.backdropPeriod(), row.period);
  }
}

// While the view pans, the ring of tiles just outside it is drawn ahead, so
// that a pan by a whole tile finds the ones it brings in ready; a view at
// rest draws none.
TEST(RasterSceneRenderer, APanDrawsTheTilesAroundTheViewAhead) {
  CameraWorld w(QSizeF(300, 200), 1);
  sprite(*w.ground, QColor(90, 140, 60), QPointF(-3000, -3000), QSizeF(6000, 6000));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  for (int i = 0; i < 3; ++i) draw(r, w.tree);
  const std::uint64_t settled = r.tilesDrawn();
  draw(r, w.tree);
  EXPECT_EQ(r.tilesDrawn(), settled) << "nothing drawn ahead at rest";
  const QPointF at = w.world->position();
  w.world->setPosition(at + QPointF(3, 0));
  draw(r, w.tree);
  const std::uint64_t ring = r.tilesDrawn() - settled;
  EXPECT_GE(ring, 10u);  // around a view of two by one tiles, or more
  // A pan by a tile: only the ring's new side is drawn (a column of four in
  // each of the two kept layers), nothing in view.
  const std::uint64_t before = r.tilesDrawn();
  w.world->setPosition(at + QPointF(3 - RasterSceneRenderer::tileSize, 0));
  const QImage shown = draw(r, w.tree);
  EXPECT_LE(r.tilesDrawn() - before, 8u);
  EXPECT_EQ(testing::apart(shown, testing::straightFrame(w.tree, 1)).worst, 0);
}

// A change of theme changes the background the opaque ground is laid on,
// and with it every tile; a change back takes up the tiles kept over that
// background, checked against the nodes as they are now: none drawn again
// where nothing changed, only where a card moved meanwhile, and the view as
// drawn straight either way.
struct TwoThemes : StripsUnderCards {
  SceneNode* other;  // the other theme's ground, hidden in this one
  SpriteNode* road;   // on the ground of both
  TwoThemes() : StripsUnderCards(QSizeF(900, 600), 9, 40) {
    other = sprite(*ground, QColor(20, 90, 30), QPointF(-100, -700), QSizeF(1200, 900), -1);
    other->setHidden(true);
    road = sprite(*ground, QColor(200, 40, 40), QPointF(120, -200), QSizeF(60, 40), 1);
    sprite(*cards, QColor(40, 40, 200), QPointF(300, -150), QSizeF(80, 50));
  }
  void theme(bool second) {
    tree.setBackground(second ? QColor(Qt::gray) : QColor(Qt::white));
    other->setHidden(!second);
  }
};

TEST(RasterSceneRenderer, AThemeChangedBackTakesUpTheTilesKeptOverItsBackground) {
  TwoThemes w;
  RasterSceneRenderer r;
  testing::drawEverything(r);
  drawnToRest(r, w.tree, 1);
  const std::uint64_t whole = r.tilesDrawn();
  ASSERT_GE(whole, 8u);  // a view of four by three tiles, most of them reached
  w.theme(true);
  drawnToRest(r, w.tree, 1);
  EXPECT_GE(r.tilesDrawn() - whole, whole / 2) << "the other background's tiles are its own";

  w.theme(false);
  std::uint64_t before = r.tilesDrawn();
  QImage shown = draw(r, w.tree);
  EXPECT_EQ(r.tilesDrawn(), before) << "the first theme's tiles taken up again";
  EXPECT_EQ(testing::apart(shown, testing::straightFrame(w.tree, 1)).worst, 0);

  // A piece of the ground moved while the other theme showed: only the
  // tiles it left and reached are drawn again on the way back.
  w.theme(true);
  drawnToRest(r, w.tree, 1);
  w.road->setPosition(QPointF(640, -420));
  drawnToRest(r, w.tree, 1);
  w.theme(false);
  before = r.tilesDrawn();
  shown = drawnToRest(r, w.tree, 1);
  EXPECT_GE(r.tilesDrawn() - before, 1u);
  EXPECT_LE(r.tilesDrawn() - before, 4u);
  EXPECT_EQ(testing::apart(shown, testing::straightFrame(w.tree, 1)).worst, 0);

  // Back once more, and evict: nothing kept of either theme.
  w.theme(true);
  EXPECT_EQ(testing::apart(drawnToRest(r, w.tree, 1), testing::straightFrame(w.tree, 1)).worst, 0);
  r.evict();
  EXPECT_EQ(r.tileBytes(), 0);
  w.theme(false);
  before = r.tilesDrawn();
  draw(r, w.tree);
  EXPECT_GE(r.tilesDrawn() - before, whole / 2);
}

// What the owner left alone lets go of the tiles kept for another theme
// with those of other scales: a change back then draws the view afresh.
TEST(RasterSceneRenderer, TilesKeptForAnotherThemeGoWithTheUnshownOnes) {
  TwoThemes w;
  RasterSceneRenderer r;
  testing::drawEverything(r);
  drawnToRest(r, w.tree, 1);
  const qint64 one = r.tileBytes();
  w.theme(true);
  drawnToRest(r, w.tree, 1);
  EXPECT_GT(r.tileBytes(), one) << "both themes' tiles kept";
  r.dropUnshown();
  w.theme(false);
  const std::uint64_t before = r.tilesDrawn();
  EXPECT_EQ(testing::apart(drawnToRest(r, w.tree, 1), testing::straightFrame(w.tree, 1)).worst, 0);
  EXPECT_GT(r.tilesDrawn(), before) << "what the owner left alone is not kept for another theme";
}

// A pan whose frames leave no time for tiles (a view of many pixels at a
// pixel ratio of 2) still draws the ring ahead, the side it pans towards
// first, a tile a frame: no frame draws a whole column of tiles as it comes
// into view.
TEST(RasterSceneRenderer, APanWithNoTimeToSpareDrawsAheadATileAFrame) {
  CameraWorld w(QSizeF(600, 400), 1);
  sprite(*w.ground, QColor(90, 140, 60), QPointF(-6000, -6000), QSizeF(12000, 12000));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  r.setTileTimeBudget(0);
  for (int i = 0; i < 3; ++i) draw(r, w.tree, 2);
  QPointF at = w.world->position();
  int most = 0;
  QImage shown;
  // Three columns of tiles (128 points each at a ratio of 2), 4 points a frame.
  for (int frame = 0; frame < 96; ++frame) {
    at -= QPointF(4, 0);
    w.world->setPosition(at);
    const std::uint64_t before = r.tilesDrawn();
    shown = draw(r, w.tree, 2);
    if (frame > 0) most = std::max(most, int(r.tilesDrawn() - before));
  }
  EXPECT_LE(most, 1);
  EXPECT_EQ(testing::apart(shown, testing::straightFrame(w.tree, 2)).worst, 0);
}

// A zoom within one scale of tiles keeps those a change in their layer did
// not reach: the places of the nodes in world units, taken back from each
// frame's camera, come out a few units in the last place apart from one
// scale to the next, which changes nothing drawn. (Taken as changes, every
// frame of a zoom in which anything else in the layer changed made every
// tile stale: redrawn, or stood in stale.)
TEST(RasterSceneRenderer, AZoomWithinAScaleOfTilesKeepsThoseNothingReached) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    CameraWorld w(QSizeF(600, 400), 0.26);
    auto* cards = w.world->addChild(std::make_unique<SceneNode>());
    cards->setLayer(SceneLayer::cards);
    cards->setZPosition(3);
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 14; ++j)
        sprite(*cards, QColor(10 * i, 15 * j, 200), QPointF(97.31 * i + 0.173, -83.77 * j - 0.311), QSizeF(61.3, 47.9));
    // Something in the layer that changes in every frame, in one tile.
    SpriteNode* ticker = sprite(*cards, Qt::red, QPointF(30, -30), QSizeF(3, 3));
    RasterSceneRenderer r;
    testing::drawEverything(r);
    for (int i = 0; i < 3; ++i) draw(r, w.tree, dpr);
    // Zoomed in about the world's origin, at scales that all take the tiles
    // drawn at 0.25: the view shows less of what they hold each frame.
    w.world->setScale(0.27);
    draw(r, w.tree, dpr);
    int shade = 0;
    for (const double scale : {0.2813, 0.2957, 0.3121, 0.3333, 0.3719, 0.4127}) {
      ticker->setTexture(solid(QColor(255, 10 * ++shade, 0)));
      w.world->setScale(scale);
      const std::uint64_t before = r.tilesDrawn();
      draw(r, w.tree, dpr);
      EXPECT_LE(r.tilesDrawn() - before, 2u) << scale;
    }
  }
}

// A zoom that reaches a new scale of tiles at a pixel ratio of 2 stands the
// old scale's in for them, composed at half the resolution while it moves
// (from the first frame at the new scale on), and once it holds sharp while
// the rest are drawn.
TEST(RasterSceneRenderer, AZoomStandingInOtherTilesIsComposedAtHalfResolution) {
  CameraWorld w(QSizeF(300, 90), 1);
  sprite(*w.ground, Qt::darkGreen, QPointF(-40, -200), QSizeF(700, 300));
  for (int i = 0; i < 12; ++i) sprite(*w.middle, QColor(30 + i, 60, 200), QPointF(25.1 * i - 5, -60.3), QSizeF(9.5, 6));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  r.setTileTimeBudget(0);  // one tile a layer and frame: the new scale's take frames
  for (int i = 0; i < 400 && (i < 2 || r.settling()); ++i) draw(r, w.tree, 2);
  ASSERT_FALSE(r.settling());
  for (int frame = 1; frame <= 8; ++frame) {
    const double scale = 1 + 0.15 * frame;
    w.world->setScale(scale);  // past 2: a new scale of tiles
    draw(r, w.tree, 2);
    if (scale >= 2) {
      EXPECT_TRUE(r.lastCoarse()) << scale;
    }
  }
  // Held: sharp, with the tiles still to draw.
  draw(r, w.tree, 2);
  EXPECT_TRUE(r.settling());
  EXPECT_FALSE(r.lastCoarse());
  int i = 0;
  for (; i < 400 && r.settling(); ++i) draw(r, w.tree, 2);
  ASSERT_FALSE(r.settling());
  EXPECT_FALSE(r.lastCoarse());
  EXPECT_EQ(testing::apart(draw(r, w.tree, 2), testing::straightFrame(w.tree, 2)).worst, 0);
}

// A moving zoom composed at half the resolution (a busy view at a pixel ratio
// of 2) draws its tiles at half the scale: a quarter of the pixels for a
// view that shows no more of them; once it holds, they are drawn sharp.
TEST(RasterSceneRenderer, AZoomComposedAtHalfResolutionDrawsTilesOfHalfTheScale) {
  CameraWorld w(QSizeF(600, 400), 1);
  sprite(*w.ground, Qt::darkGreen, QPointF(-3000, -3000), QSizeF(6000, 6000));
  for (int i = 0; i < 90; ++i)  // a busy middle layer
    sprite(*w.middle, QColor(30 + i, 60, 200), QPointF(6.7 * i - 5, -60.3 - (i % 7) * 31), QSizeF(5.5, 6));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  for (int i = 0; i < 3; ++i) draw(r, w.tree, 2);
  ASSERT_FALSE(r.settling());
  const std::uint64_t sharp = r.tilesDrawn();  // the view's tiles at scale 1
  w.world->setScale(4.4);
  draw(r, w.tree, 2);
  ASSERT_TRUE(r.lastCoarse());
  // Tiles of scale 2 laid 2.2 times enlarged: the view takes half the tiles
  // it took at 1 or fewer (tiles of scale 4 laid 1.1 times enlarged would
  // take as many or more).
  EXPECT_LE(r.tilesDrawn() - sharp, sharp / 2);
  for (int i = 0; i < 20 && r.settling(); ++i) draw(r, w.tree, 2);
  ASSERT_FALSE(r.settling());
  EXPECT_FALSE(r.lastCoarse());
  EXPECT_EQ(testing::apart(draw(r, w.tree, 2), testing::straightFrame(w.tree, 2)).worst, 0);
}

// A frame composed at half the resolution is laid doubled straight into the
// painter's image: pixel for pixel what the raster engine's scaled copy lays
// (a painter that clips takes that copy), over the whole view and drawn at an
// offset, on an opaque and on a see-through target, and into a view too large
// for the processor's caches (written past them, a whole line at a time, its
// rows beginning within one at an odd offset).
TEST(RasterSceneRenderer, AFrameComposedAtHalfResolutionIsLaidDoubledAsTheScaledCopyLaysIt) {
  struct Row {
    const char* name;
    QPoint offset;  // device pixels
    QImage::Format format;
    QSizeF view = QSizeF(301, 91);
  };
  const Row rows[] = {
      {"at the origin", QPoint(0, 0), QImage::Format_ARGB32_Premultiplied},
      {"at an odd offset", QPoint(3, 5), QImage::Format_ARGB32_Premultiplied},
      {"on an opaque target", QPoint(2, 1), QImage::Format_RGB32},
      {"a large view at the origin", QPoint(0, 0), QImage::Format_ARGB32_Premultiplied, QSizeF(1101, 801)},
      {"a large view at an odd offset", QPoint(7, 3), QImage::Format_ARGB32_Premultiplied, QSizeF(1101, 801)},
      {"a large view at an offset within a line", QPoint(6, 1), QImage::Format_RGB32, QSizeF(1101, 801)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CameraWorld w(row.view, 1);
    sprite(*w.ground, Qt::darkGreen, QPointF(-40, -200), QSizeF(700, 300));
    for (int i = 0; i < 90; ++i)  // a busy middle layer
      sprite(*w.middle, QColor(30 + i, 60, 200), QPointF(1.03 * i - 3, 5.3 - (i % 7) * 3.1), QSizeF(2.5, 2));
    RasterSceneRenderer fast, plain;
    // Both draw every tile they want, however long it takes (a large view's
    // would be left for later by the time each frame took).
    testing::drawEverything(fast);
    testing::drawEverything(plain);
    auto frame = [&](RasterSceneRenderer& r, bool clip) {
      QImage out((row.view * 2).toSize() + QSize(7, 9), row.format);
      out.setDevicePixelRatio(2);
      out.fill(Qt::black);
      QPainter p(&out);
      p.translate(row.offset.x() / 2.0, row.offset.y() / 2.0);
      if (clip) p.setClipRect(QRectF(QPointF(-10, -10), row.view + QSizeF(100, 100)));
      r.render(p, w.tree, 2);
      p.end();
      return out;
    };
    for (int i = 0; i < 3; ++i) {
      frame(fast, false);
      frame(plain, true);
    }
    int coarse = 0;
    for (int step = 1; step <= 6; ++step) {
      w.world->setScale(1 + 0.4 * step);
      const QImage a = frame(fast, false), b = frame(plain, true);
      ASSERT_EQ(fast.lastCoarse(), plain.lastCoarse());
      coarse += fast.lastCoarse();
      EXPECT_EQ(a, b) << "step " << step;
    }
    EXPECT_GT(coarse, 0);
  }
}

// A picture laid doubled by hand, source over, is pixel for pixel what the
// raster engine lays when it draws the picture at twice its size without
// smoothing: every alpha from clear to opaque over every kind of pixel under
// it, the whole picture and parts of it beginning on odd pixels, at an odd
// offset, on an opaque target; and nothing is laid where the painter clips,
// fades or smooths.
TEST(RasterSceneRenderer, APictureLaidDoubledByHandIsWhatTheRasterEngineLaysScaled) {
  std::srand(54);
  auto noise = [](QSize size, bool clear) {
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size.height(); ++y)
      for (int x = 0; x < size.width(); ++x) {
        // Runs of clear and of opaque pixels among the see-through ones.
        const int band = (x / 8 + y / 5) % 4;
        const int a = clear && band == 0 ? 0 : band == 1 ? 255 : std::rand() % 256;
        auto c = [a] { return a ? std::rand() % (a + 1) : 0; };
        out.setPixel(x, y, qRgba(c(), c(), c(), a));
      }
    return out;
  };
  const QImage picture = noise(QSize(40, 24), true);
  struct Row {
    const char* name;
    QRect place, part;  // device pixels
    QPoint offset;      // of the painter, device pixels
    QImage::Format format;
  };
  const Row rows[] = {
      {"whole", QRect(6, 4, 80, 48), QRect(6, 4, 80, 48), QPoint(0, 0), QImage::Format_ARGB32_Premultiplied},
      {"a part beginning on odd pixels", QRect(6, 4, 80, 48), QRect(13, 9, 37, 29), QPoint(0, 0),
       QImage::Format_ARGB32_Premultiplied},
      {"at an odd offset", QRect(10, 2, 80, 48), QRect(15, 3, 70, 41), QPoint(3, 5),
       QImage::Format_ARGB32_Premultiplied},
      {"on an opaque target", QRect(6, 4, 80, 48), QRect(7, 5, 71, 40), QPoint(1, 2), QImage::Format_RGB32},
      {"reaching past the target's edge", QRect(-12, 60, 80, 48), QRect(-12, 60, 80, 48), QPoint(0, 0),
       QImage::Format_ARGB32_Premultiplied},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QImage under = noise(QSize(100, 80), false);
    if (row.format == QImage::Format_RGB32) under = under.convertToFormat(QImage::Format_RGB32);
    under.setDevicePixelRatio(2);
    QImage byHand = under, byEngine = under;
    byHand.detach();
    {
      QPainter p(&byHand);
      p.translate(row.offset.x() / 2.0, row.offset.y() / 2.0);
      ASSERT_TRUE(RasterSceneRenderer::layTwice(p, picture, row.place, row.part, 2));
    }
    {
      QPainter p(&byEngine);
      p.setRenderHint(QPainter::SmoothPixmapTransform, false);
      p.translate(row.offset.x() / 2.0, row.offset.y() / 2.0);
      const QRectF part(row.part.x() / 2.0, row.part.y() / 2.0, row.part.width() / 2.0, row.part.height() / 2.0);
      p.setClipRect(part);
      const QRect& d = row.place;
      p.drawImage(QRectF(d.x() / 2.0, d.y() / 2.0, d.width() / 2.0, d.height() / 2.0), picture);
    }
    EXPECT_EQ(byHand, byEngine);
    EXPECT_NE(byHand, under);
  }
  expectNothingLaid(QSize(100, 80), [&](QPainter& p) {
    const QRect place(0, 0, 80, 48);
    p.setClipRect(QRectF(0, 0, 20, 20));
    EXPECT_FALSE(RasterSceneRenderer::layTwice(p, picture, place, place, 2));
    p.setClipping(false);
    p.setOpacity(0.5);
    EXPECT_FALSE(RasterSceneRenderer::layTwice(p, picture, place, place, 2));
    p.setOpacity(1);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    EXPECT_FALSE(RasterSceneRenderer::layTwice(p, picture, place, place, 2));
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    EXPECT_FALSE(RasterSceneRenderer::layTwice(p, picture, place, place, 1));  // not the painter's mapping
    EXPECT_FALSE(RasterSceneRenderer::layTwice(p, picture, QRect(0, 0, 60, 48), place, 2));  // not twice
  });
}

// A black target at a pixel ratio of 2 and two copies of it of their own:
// one for the hand-written loop, one for the raster engine.
struct Targets {
  QImage under, byHand, byEngine;
  Targets(QSize size, QImage::Format format) : under(size, format) {
    under.fill(Qt::black);
    under.setDevicePixelRatio(2);
    byHand = under;
    byHand.detach();
    byEngine = under;
  }
};

// A premultiplied picture in runs of clear, opaque and see-through pixels
// (the runs' colours and alphas from rand(), seeded by the caller).
QImage alphaRuns(QSize size) {
  QImage picture(size, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      const int run = (x / 4 + y / 3) % 4;
      const int a = run == 0 ? 0 : run == 1 ? 255 : std::rand() % 256;
      auto c = [a] { return a ? std::rand() % (a + 1) : 0; };
      picture.setPixel(x, y, qRgba(c(), c(), c(), a));
    }
  return picture;
}

// A picture laid over a repeating backdrop in one pass is pixel for pixel
// the backdrop's band copied there and the picture drawn over it by the
// raster engine, as it is or at two or four times its size without
// smoothing: every alpha from clear to opaque, in runs of four and alone, at
// an odd place and offset, parts beginning on odd pixels, on an opaque
// target; a place reaching past the backdrop, a clip, a fade, another
// mapping or a picture of another size lays nothing.
TEST(RasterSceneRenderer, APictureLaidOverTheBackdropInOnePassIsWhatTheRasterEngineLays) {
  std::srand(55);
  const QImage picture = alphaRuns(QSize(37, 26));
  QImage band(QSize(96, 7), QImage::Format_RGB32);
  for (int y = 0; y < band.height(); ++y)
    for (int x = 0; x < band.width(); ++x) band.setPixel(x, y, qRgb(std::rand() % 256, std::rand() % 256, x + y));
  band.setDevicePixelRatio(2);
  const int rows = 70;
  struct Row {
    const char* name;
    QRect place;    // device pixels
    QRect part;     // of it laid (empty: all of it)
    QPoint offset;  // of the painter, device pixels
    QImage::Format format;
  };
  const QSize one = picture.size(), two = picture.size() * 2, four = picture.size() * 4;
  const Row table[] = {
      {"at the top-left", QRect(QPoint(0, 0), one), QRect(), QPoint(0, 0), QImage::Format_ARGB32_Premultiplied},
      {"at an odd place", QRect(QPoint(13, 9), one), QRect(), QPoint(0, 0), QImage::Format_ARGB32_Premultiplied},
      {"at an odd offset", QRect(QPoint(11, 20), one), QRect(), QPoint(3, 5), QImage::Format_ARGB32_Premultiplied},
      {"on an opaque target", QRect(QPoint(50, 41), one), QRect(), QPoint(1, 2), QImage::Format_RGB32},
      {"cut by the target's edge", QRect(QPoint(60, 40), one), QRect(), QPoint(0, 0),
       QImage::Format_ARGB32_Premultiplied},
      {"doubled", QRect(QPoint(2, 3), two), QRect(), QPoint(0, 0), QImage::Format_ARGB32_Premultiplied},
      {"doubled, a part beginning on odd pixels", QRect(QPoint(2, 3), two), QRect(7, 8, 41, 33), QPoint(0, 0),
       QImage::Format_ARGB32_Premultiplied},
      {"doubled at an odd offset on an opaque target", QRect(QPoint(5, 1), two), QRect(6, 4, 70, 47), QPoint(3, 1),
       QImage::Format_RGB32},
      {"four times", QRect(QPoint(0, 0), four), QRect(0, 0, 96, 70), QPoint(0, 0),
       QImage::Format_ARGB32_Premultiplied},
      {"four times, a part beginning between its pixels", QRect(QPoint(3, 1), four), QRect(5, 6, 61, 50),
       QPoint(1, 2), QImage::Format_RGB32},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    Targets targets(QSize(96, 72), row.format);
    auto& [under, byHand, byEngine] = targets;
    const QRect& place = row.place;
    const QRect part = row.part.isNull() ? place : row.part;
    {
      QPainter p(&byHand);
      p.translate(row.offset.x() / 2.0, row.offset.y() / 2.0);
      ASSERT_TRUE(RasterSceneRenderer::layOverBand(p, picture, place, part, band, rows, 2));
    }
    {
      QPainter p(&byEngine);
      layBandAsTheEngineDoes(p, band, place, part, row.offset);
      p.drawImage(QRectF(place.x() / 2.0, place.y() / 2.0, place.width() / 2.0, place.height() / 2.0), picture);
    }
    EXPECT_EQ(byHand, byEngine);
    EXPECT_NE(byHand, under);
  }
  expectNothingLaid(QSize(96, 72), [&](QPainter& p) {
    const QRect place(4, 4, 37, 26);
    EXPECT_FALSE(RasterSceneRenderer::layOverBand(p, picture, QRect(60, 50, 37, 26), QRect(60, 50, 37, 26), band, rows, 2)) << "past it";
    EXPECT_FALSE(RasterSceneRenderer::layOverBand(p, picture, QRect(4, 4, 36, 26), QRect(4, 4, 36, 26), band, rows, 2)) << "a size";
    EXPECT_FALSE(RasterSceneRenderer::layOverBand(p, picture, place, place, band, rows, 1)) << "not the painter's mapping";
    p.setClipRect(QRectF(0, 0, 20, 20));
    EXPECT_FALSE(RasterSceneRenderer::layOverBand(p, picture, place, place, band, rows, 2)) << "clipped";
    p.setClipping(false);
    p.setOpacity(0.5);
    EXPECT_FALSE(RasterSceneRenderer::layOverBand(p, picture, place, place, band, rows, 2)) << "faded";
    p.setOpacity(1);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    EXPECT_FALSE(RasterSceneRenderer::layOverBand(p, picture, place, place, band, rows, 2)) << "composed otherwise";
  });
}

// A picture laid over another over the backdrop in one pass is what the
// raster engine lays drawing the backdrop, the one beneath and the picture
// in turn: at its size, doubled and four times, parts beginning between the
// pictures' pixels; both pictures with clear, opaque and see-through runs,
// the upper one's runs falling over each kind of the lower's.
TEST(RasterSceneRenderer, TwoPicturesLaidOverTheBackdropInOnePassAreWhatTheRasterEngineLays) {
  std::srand(56);
  auto runs = [](int period) {
    QImage picture(QSize(37, 26), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x) {
        const int run = (x / period + y / 3) % 4;
        const int a = run == 0 ? 0 : run == 1 ? 255 : std::rand() % 256;
        auto c = [a] { return a ? std::rand() % (a + 1) : 0; };
        picture.setPixel(x, y, qRgba(c(), c(), c(), a));
      }
    return picture;
  };
  const QImage upper = runs(4), lower = runs(3);
  QImage band(QSize(200, 9), QImage::Format_RGB32);
  for (int y = 0; y < band.height(); ++y)
    for (int x = 0; x < band.width(); ++x) band.setPixel(x, y, qRgb(std::rand() % 256, x % 256, y * 20));
  band.setDevicePixelRatio(2);
  const int rows = 110;
  struct Row {
    const char* name;
    int times;
    QRect part;     // device pixels (empty: all of the place)
    QPoint offset;  // of the painter, device pixels
  };
  const Row table[] = {
      {"at its size", 1, QRect(), QPoint(0, 0)},
      {"doubled, a part beginning between its pixels", 2, QRect(7, 8, 41, 33), QPoint(1, 0)},
      {"four times", 4, QRect(), QPoint(0, 0)},
      {"four times, a part beginning between its pixels", 4, QRect(5, 6, 131, 77), QPoint(3, 1)},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const QRect place(QPoint(2, 3), upper.size() * row.times);
    const QRect part = row.part.isNull() ? place : row.part;
    Targets targets(QSize(200, 120), QImage::Format_ARGB32_Premultiplied);
    auto& [under, byHand, byEngine] = targets;
    {
      QPainter p(&byHand);
      p.translate(row.offset.x() / 2.0, row.offset.y() / 2.0);
      ASSERT_TRUE(RasterSceneRenderer::layOverBand(p, upper, place, part, band, rows, 2, &lower));
    }
    {
      QPainter p(&byEngine);
      layBandAsTheEngineDoes(p, band, place, part, row.offset);
      const QRectF at(place.x() / 2.0, place.y() / 2.0, place.width() / 2.0, place.height() / 2.0);
      p.drawImage(at, lower);
      p.drawImage(at, upper);
    }
    EXPECT_EQ(byHand, byEngine);
    EXPECT_NE(byHand, under);
  }
  // One beneath of another size or kind lays nothing.
  expectNothingLaid(QSize(200, 120), [&](QPainter& p) {
    const QRect place(QPoint(2, 3), upper.size() * 2);
    const QImage smaller = lower.copy(0, 0, 36, 26), opaque = lower.convertToFormat(QImage::Format_RGB32);
    EXPECT_FALSE(RasterSceneRenderer::layOverBand(p, upper, place, place, band, rows, 2, &smaller)) << "a size";
    EXPECT_FALSE(RasterSceneRenderer::layOverBand(p, upper, place, place, band, rows, 2, &opaque)) << "a kind";
    EXPECT_FALSE(RasterSceneRenderer::layOverBand(p, upper, QRect(QPoint(2, 3), upper.size() * 3), place, band, rows, 2))
        << "three times";
  });
}

// A picture stretched over an opaque one in one pass is what the raster
// engine lays drawing the two in turn, scaled without smoothing under the
// part's clip: at the scales a zoom lays stand-ins at (not whole multiples),
// parts beginning anywhere in the place, at an odd offset, on an opaque
// target; without the opaque one over a plain colour, and the opaque one
// alone. A clip, a fade, another mapping or pictures of other sizes or kinds
// lay nothing.
TEST(RasterSceneRenderer, AStandInStretchedOverTheGroundInOnePassIsWhatTheRasterEngineLays) {
  std::srand(57);
  const QImage upper = alphaRuns(QSize(64, 48));
  QImage ground(upper.size(), QImage::Format_RGB32);
  for (int y = 0; y < ground.height(); ++y)
    for (int x = 0; x < ground.width(); ++x) ground.setPixel(x, y, qRgb(std::rand() % 256, x * 3, y * 5));
  const QRgb fill = qRgb(40, 90, 30);
  struct Row {
    const char* name;
    QRect place, part;  // device pixels
    QPoint offset;      // of the painter, device pixels
    bool withGround, withPicture;
    QImage::Format format;
  };
  const Row table[] = {
      {"1.8 times, whole", QRect(4, 6, 115, 86), QRect(4, 6, 115, 86), QPoint(0, 0), true, true,
       QImage::Format_ARGB32_Premultiplied},
      {"1.8 times, a part from inside", QRect(-30, -20, 115, 86), QRect(7, 3, 51, 47), QPoint(0, 0), true, true,
       QImage::Format_ARGB32_Premultiplied},
      {"1.17 times at an odd offset", QRect(3, 5, 75, 56), QRect(20, 9, 50, 40), QPoint(3, 1), true, true,
       QImage::Format_ARGB32_Premultiplied},
      {"0.6 times on an opaque target", QRect(10, 12, 38, 29), QRect(10, 12, 38, 29), QPoint(1, 2), true, true,
       QImage::Format_RGB32},
      {"over a plain colour", QRect(2, 2, 100, 75), QRect(9, 13, 61, 44), QPoint(0, 0), false, true,
       QImage::Format_ARGB32_Premultiplied},
      {"the ground alone", QRect(2, 2, 100, 75), QRect(9, 13, 61, 44), QPoint(0, 0), true, false,
       QImage::Format_ARGB32_Premultiplied},
      {"reaching past the target's edge", QRect(60, 50, 115, 86), QRect(60, 50, 115, 86), QPoint(0, 0), true, true,
       QImage::Format_ARGB32_Premultiplied},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    Targets targets(QSize(120, 100), row.format);
    auto& [under, byHand, byEngine] = targets;
    {
      QPainter p(&byHand);
      p.translate(row.offset.x() / 2.0, row.offset.y() / 2.0);
      ASSERT_TRUE(RasterSceneRenderer::layStretched(p, row.withGround ? &ground : nullptr, fill,
                                                    row.withPicture ? &upper : nullptr, row.place, row.part, 2));
    }
    {
      QPainter p(&byEngine);
      p.setRenderHint(QPainter::SmoothPixmapTransform, false);
      p.translate(row.offset.x() / 2.0, row.offset.y() / 2.0);
      const QRect& d = row.place;
      const QRectF at(d.x() / 2.0, d.y() / 2.0, d.width() / 2.0, d.height() / 2.0);
      const QRect& c = row.part;
      p.setClipRect(QRectF(c.x() / 2.0, c.y() / 2.0, c.width() / 2.0, c.height() / 2.0));
      p.setCompositionMode(QPainter::CompositionMode_Source);
      if (row.withGround)
        p.drawImage(at, ground);
      else
        p.fillRect(at, QColor::fromRgb(fill));
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      if (row.withPicture) p.drawImage(at, upper);
    }
    EXPECT_EQ(byHand, byEngine);
    EXPECT_NE(byHand, under);
  }
  expectNothingLaid(QSize(120, 100), [&](QPainter& p) {
    const QRect place(4, 6, 115, 86);
    const QImage smaller = ground.copy(0, 0, 63, 48), translucent = ground.convertToFormat(QImage::Format_ARGB32);
    EXPECT_FALSE(RasterSceneRenderer::layStretched(p, &smaller, fill, &upper, place, place, 2)) << "a size";
    EXPECT_FALSE(RasterSceneRenderer::layStretched(p, &translucent, fill, &upper, place, place, 2)) << "a kind";
    EXPECT_FALSE(RasterSceneRenderer::layStretched(p, &ground, fill, &upper, place, place, 1))
        << "not the painter's mapping";
    p.setClipRect(QRectF(0, 0, 20, 20));
    EXPECT_FALSE(RasterSceneRenderer::layStretched(p, &ground, fill, &upper, place, place, 2)) << "clipped";
    p.setClipping(false);
    p.setOpacity(0.5);
    EXPECT_FALSE(RasterSceneRenderer::layStretched(p, &ground, fill, &upper, place, place, 2)) << "faded";
  });
}

// A zoom through two doublings before the scale between has its tiles keeps
// the set that covers the view to stand in (not an older one, drawn before
// the ground came), and its tiles meet in a frame composed at half
// resolution too: no frame of it shows the bare backdrop where the picture
// has ground.
TEST(RasterSceneRenderer, AFastZoomKeepsTheTilesThatCoverTheView) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    CameraWorld w(QSizeF(300, 200), 0.24);
    const QColor ground(40, 110, 60);
    sprite(*w.ground, ground, QPointF(-3000, -3000), QSizeF(6000, 6000));
    RasterSceneRenderer r;
    testing::drawEverything(r);
    r.setTileTimeBudget(0);  // one tile a layer and frame
    // Drawn first at another scale before the ground came (as a view shows
    // before its workspace is loaded): those tiles are no stand-ins after.
    auto* loaded = w.ground->children().front().get();
    loaded->setHidden(true);
    w.world->setScale(1);
    for (int i = 0; i < 400 && (i < 2 || r.settling()); ++i) draw(r, w.tree, dpr);
    loaded->setHidden(false);
    w.world->setScale(0.24);
    for (int i = 0; i < 400 && (i < 2 || r.settling()); ++i) draw(r, w.tree, dpr);
    ASSERT_FALSE(r.settling());
    for (int frame = 1; frame <= 12; ++frame) {
      w.world->setScale(0.24 * std::pow(1.2, frame));  // 0.29 to 2.1
      const QImage shown = draw(r, w.tree, dpr);
      int bare = 0;
      for (int y = 0; y < shown.height(); y += 7)
        for (int x = 0; x < shown.width(); x += 7) bare += shown.pixelColor(x, y) != ground;
      EXPECT_EQ(bare, 0) << "frame " << frame << (r.lastCoarse() ? ", at half resolution" : "");
    }
  }
}

// A turned sprite is copied from its picture with its anchor on a whole
// device pixel: moved by less than half a pixel it gives the very same
// pixels, moved by one pixel the same pixels one pixel on.
TEST(RasterSceneRenderer, ARotatedSpriteLiesOnAWholeDevicePixel) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    Fixture f;
    f.tree.setSize(QSizeF(60, 50));
    SpriteNode* tree = swaying(*f.top, treeTexture(), QPointF(20, 8), QSizeF(24, 30), 0.043);
    auto at = [&](double x) {
      tree->setPosition(QPointF(x, 8 + 0.1 / dpr));
      RasterSceneRenderer r;
      testing::drawEverything(r);
      return draw(r, f.tree, dpr);
    };
    const QImage a = at(20 + 0.1 / dpr), b = at(20 + 0.38 / dpr), c = at(20 + 1.1 / dpr);
    EXPECT_TRUE(a == b);
    const int w = a.width(), h = a.height();
    EXPECT_TRUE(a.copy(0, 0, w - 1, h) == c.copy(1, 0, w - 1, h));
    EXPECT_FALSE(a == c);
  }
}

// Each sway step is drawn once per texture, size and angle: trees of one
// kind and size share their pictures, and a step shown again is only copied,
// giving the pixels a renderer drawing it for the first time gives.
TEST(RasterSceneRenderer, ASwayStepShownAgainIsCopiedFromItsPicture) {
  Fixture f;
  f.tree.setSize(QSizeF(90, 50));
  const TexturePointer kind = treeTexture();
  SpriteNode* first = swaying(*f.top, kind, QPointF(20, 8), QSizeF(24, 30), 0.02);
  SpriteNode* second = swaying(*f.top, kind, QPointF(50.3, 9.7), QSizeF(24, 30), 0.02);
  SpriteNode* other = swaying(*f.top, treeTexture(1), QPointF(75, 6), QSizeF(20, 26), 0.02);
  RasterSceneRenderer r;
  testing::drawEverything(r);
  for (int i = 0; i < 6; ++i) {
    const double a = i % 2 ? 0.02 : -0.015, b = i % 2 ? -0.015 : 0.02;
    first->setZRotation(a);
    second->setZRotation(b);
    other->setZRotation(a);
    const QImage shown = draw(r, f.tree, 2);
    EXPECT_EQ(r.lastStepsLaid(), 3);
    RasterSceneRenderer fresh;
    EXPECT_TRUE(shown == draw(fresh, f.tree, 2)) << i;
  }
  // Two steps of the shared kind, two of the other.
  EXPECT_EQ(r.stepsDrawn(), 4u);
  EXPECT_GT(r.stepBytes(), 0);
  // Something else changing over them draws none again.
  sprite(*f.top, Qt::blue, QPointF(45, 20), QSizeF(10, 10));
  draw(r, f.tree, 2);
  EXPECT_EQ(r.stepsDrawn(), 4u);
}

// A picture turned from its upright one by hand is what the raster engine
// gives drawing it turned straight from the texture, and as close to the
// picture drawn four times as finely and averaged down: small and larger
// turns, shrunk and enlarged, about a point between pixels.
TEST(RasterSceneRenderer, APictureTurnedFromItsUprightOneIsWhatDrawingItTurnedGives) {
  struct Row {
    double angle, scale;
  };
  const QImage texture = treeTexture()->image();
  const QRectF local(-24, -54, 48, 60);  // about the anchor, y down
  // Mean difference over the pixels either picture inks, and the share
  // differing by more than a sixteenth.
  auto compare = [](const QImage& a, const QImage& b) {
    double sum = 0;
    qint64 inked = 0, far = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) {
        const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
        if (p == 0 && q == 0) continue;
        ++inked;
        const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        sum += d;
        far += d > 16;
      }
    return std::pair{inked ? sum / double(inked) : 0.0, inked ? double(far) / double(inked) : 0.0};
  };
  // The texture drawn by the engine under `mapping`, its anchor at (0, 0),
  // over the device pixels from `corner` on, `fine` times as finely.
  auto engine = [&](const QTransform& mapping, QPoint corner, QSize size, int fine = 1) {
    QImage out(size * fine, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.setTransform(mapping * QTransform::fromTranslate(-corner.x(), -corner.y()) * QTransform::fromScale(fine, fine));
    p.drawImage(local, texture, QRectF(QPointF(0, 0), QSizeF(texture.size())));
    p.end();
    if (fine == 1) return out;
    QImage down(size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size.height(); ++y)
      for (int x = 0; x < size.width(); ++x) {
        int c[4] = {0, 0, 0, 0};
        for (int j = 0; j < fine; ++j)
          for (int i = 0; i < fine; ++i) {
            const QRgb v = reinterpret_cast<const QRgb*>(out.constScanLine(fine * y + j))[fine * x + i];
            c[0] += qAlpha(v), c[1] += qRed(v), c[2] += qGreen(v), c[3] += qBlue(v);
          }
        const int n = fine * fine;
        reinterpret_cast<QRgb*>(down.scanLine(y))[x] =
            qRgba((c[1] + n / 2) / n, (c[2] + n / 2) / n, (c[3] + n / 2) / n, (c[0] + n / 2) / n);
      }
    return down;
  };
  for (const Row& row : {Row{0.004, 0.84}, Row{-0.013, 1.68}, Row{0.027, 3.1}, Row{-0.021, 0.55}, Row{0.35, 1.68}}) {
    SCOPED_TRACE(::testing::Message() << "turn " << row.angle << " at " << row.scale);
    const QTransform scale = QTransform::fromScale(row.scale, row.scale);
    const QTransform turn = QTransform().rotateRadians(row.angle);
    const QRectF extent = scale.mapRect(local);
    const QPoint corner(int(std::floor(extent.left())), int(std::floor(extent.top())));
    const QImage upright = engine(scale, corner, extent.toAlignedRect().adjusted(0, 0, 1, 1).size());
    const QRectF turned = (scale * turn).mapRect(local);
    const QPoint at(int(std::floor(turned.left())), int(std::floor(turned.top())));
    const QSize size(int(std::ceil(turned.right())) - at.x(), int(std::ceil(turned.bottom())) - at.y());
    QImage mine(size, QImage::Format_ARGB32_Premultiplied);
    mine.fill(Qt::red);  // every pixel is written
    RasterSceneRenderer::turnUpright(upright, corner, extent, turn, mine, at);
    const QImage straight = engine(scale * turn, at, size);
    const QImage fine = engine(scale * turn, at, size, 4);
    const auto [mean, far] = compare(mine, straight);
    if (row.scale >= 0.8) {
      // (Shrunk further, the engine's picture and this one each miss some
      // of the detail, not the same: only the finely drawn one is the judge.)
      EXPECT_LT(mean, 2.5);
      EXPECT_LT(far, 0.05);
    }
    // As true to the finely drawn picture as the engine's own, near enough.
    const double mineOff = compare(mine, fine).first, engineOff = compare(straight, fine).first;
    EXPECT_LT(mineOff, 1.25 * engineOff + 0.5) << mineOff << " against " << engineOff;
    // Premultiplied still: no channel over its alpha.
    bool premultiplied = true;
    for (int y = 0; y < size.height(); ++y)
      for (int x = 0; x < size.width(); ++x) {
        const QRgb v = mine.pixel(x, y);
        premultiplied = premultiplied && qRed(v) <= qAlpha(v) && qGreen(v) <= qAlpha(v) && qBlue(v) <= qAlpha(v);
      }
    EXPECT_TRUE(premultiplied);
  }
}

// The sway steps of one texture, size and scale are turned from one upright
// picture of it, drawn once; another size, kind or tint has its own, and a
// tree scaled unevenly (growing) is drawn turned as before. The upright
// pictures stay within their budget, however many the trees ask for (those
// beyond it are drawn for their step alone), every frame shows what a
// renderer drawing it for the first time shows, and all go on evict.
TEST(RasterSceneRenderer, SwayStepsOfAKindSizeAndScaleAreTurnedFromOneUprightPicture) {
  Fixture f;
  f.tree.setSize(QSizeF(200, 60));
  const TexturePointer kind = treeTexture();
  std::vector<SpriteNode*> trees{swaying(*f.top, kind, QPointF(20, 8), QSizeF(24, 30), 0.01),
                                 swaying(*f.top, kind, QPointF(50.3, 9.7), QSizeF(24, 30), 0.02),
                                 swaying(*f.top, kind, QPointF(80, 6), QSizeF(20, 25), 0.01),
                                 swaying(*f.top, treeTexture(1), QPointF(110, 6), QSizeF(24, 30), 0.01)};
  SpriteNode* tinted = swaying(*f.top, kind, QPointF(140, 6), QSizeF(24, 30), 0.01);
  tinted->setTint(Qt::yellow, 0.4);
  SpriteNode* growing = swaying(*f.top, kind, QPointF(170, 6), QSizeF(24, 30), 0.01);
  growing->setScale(1.2, 0.9);
  RasterSceneRenderer r;
  testing::drawEverything(r);
  for (int frame = 0; frame < 6; ++frame) {
    for (std::size_t i = 0; i < trees.size(); ++i)
      trees[i]->setZRotation(0.004 * double(frame) - 0.011 * double(i) + 0.0013);
    tinted->setZRotation(-0.003 * frame - 0.0017);
    growing->setZRotation(0.005 * frame + 0.001);
    const QImage shown = draw(r, f.tree, 2);
    RasterSceneRenderer fresh;
    EXPECT_TRUE(shown == draw(fresh, f.tree, 2)) << frame;
  }
  // Two sizes of one kind, the other kind, the tint: four upright pictures.
  EXPECT_EQ(r.uprightsDrawn(), 4u);
  // Every step of the five evenly scaled trees was new, and turned.
  EXPECT_EQ(r.stepsTurned(), 5u * 6u);
  EXPECT_GT(r.uprightBytes(), 0);
  const auto turned = r.stepsTurned();
  growing->setZRotation(0.1);
  draw(r, f.tree, 2);
  EXPECT_EQ(r.stepsTurned(), turned) << "an uneven scale is drawn turned by the engine";
  r.evict();
  EXPECT_EQ(r.uprightBytes(), 0);
  // Many sizes at once: within the budget, each shown as if drawn afresh.
  f.top->removeAllChildren();
  f.tree.setSize(QSizeF(900, 400));
  std::vector<SpriteNode*> many;
  for (int i = 0; i < 30; ++i)
    many.push_back(swaying(*f.top, treeTexture(i % 2), QPointF(30 + 29.3 * i, 20 + (i % 3) * 30),
                           QSizeF(120 + 3 * i, 150 + 4 * i), 0.01));
  for (int frame = 0; frame < 3; ++frame) {
    for (std::size_t i = 0; i < many.size(); ++i) many[i]->setZRotation(0.002 * frame + 0.0007 * double(i));
    const QImage shown = draw(r, f.tree, 2);
    EXPECT_LE(r.uprightBytes(), RasterSceneRenderer::uprightBudget) << frame;
    RasterSceneRenderer fresh;
    EXPECT_TRUE(shown == draw(fresh, f.tree, 2)) << frame;
  }
  EXPECT_GT(r.uprightsDrawn(), 30u) << "some drawn for their step alone";
}

// Trees of one kind in two sizes (one texture) at one turn each keep their
// own sway pictures: every frame shows each at its size, as a renderer
// drawing them for the first time does.
TEST(RasterSceneRenderer, SwayPicturesOfOneTextureInTwoSizesAreEachTheirOwn) {
  Fixture f;
  f.tree.setSize(QSizeF(120, 60));
  const TexturePointer kind = treeTexture();
  SpriteNode* small = swaying(*f.top, kind, QPointF(25, 8), QSizeF(24, 30), 0.02);
  SpriteNode* large = swaying(*f.top, kind, QPointF(80, 6), QSizeF(36, 45), 0.02);
  RasterSceneRenderer r;
  testing::drawEverything(r);
  for (int frame = 0; frame < 4; ++frame) {
    const double angle = frame % 2 ? 0.02 : -0.015;
    small->setZRotation(angle);
    large->setZRotation(angle);
    const QImage shown = draw(r, f.tree, 2);
    RasterSceneRenderer fresh;
    EXPECT_TRUE(shown == draw(fresh, f.tree, 2)) << frame;
  }
  EXPECT_EQ(r.stepsDrawn(), 4u) << "two steps of each size kept";
}

// An upright sprite drawn scaled above the kept layers (the root tree's
// parts, a tree at rest between its sway steps) is laid from a picture of it
// at its device size and place, kept from the second time it is asked for:
// the screen shows what drawing it straight gives, within rounding, and a
// move by whole device pixels lays the same picture again.
TEST(RasterSceneRenderer, AnUprightSpriteDrawnScaledIsLaidFromItsPicture) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    CameraWorld f(QSizeF(90, 50), 1);
    sprite(*f.ground, Qt::darkGreen, QPointF(-10, -60), QSizeF(110, 70));
    const TexturePointer kind = treeTexture();
    SpriteNode* first = swaying(*f.middle, kind, QPointF(20.3, -52.6), QSizeF(27, 33.7), 0);
    swaying(*f.middle, kind, QPointF(50.7, -51.2), QSizeF(19.5, 24.1), 0);
    SpriteNode* tinted = swaying(*f.middle, treeTexture(1), QPointF(75.1, -54.45), QSizeF(20, 26), 0);
    tinted->setTint(Qt::yellow, 0.4);
    tinted->setAlpha(0.7);
    RasterSceneRenderer r;
    testing::drawEverything(r);
    draw(r, f.tree, dpr);
    EXPECT_EQ(r.scaledBytes(), 0) << "kept from the second time asked";
    for (int i = 0; i < 3; ++i) {
      const QImage shown = draw(r, f.tree, dpr);
      EXPECT_GT(r.scaledBytes(), 0) << i;
      const auto [worst, off] = testing::apart(shown, testing::straightFrame(f.tree, dpr));
      EXPECT_LE(worst, 1) << i;
      EXPECT_EQ(off, 0) << i;
    }
    const qint64 kept = r.scaledBytes();
    first->setPosition(first->position() + QPointF(1 / dpr, -2 / dpr));
    const QImage moved = draw(r, f.tree, dpr);
    EXPECT_EQ(r.scaledBytes(), kept) << "the same picture, laid a device pixel on";
    EXPECT_LE(testing::apart(moved, testing::straightFrame(f.tree, dpr)).worst, 1);
    EXPECT_LE(r.peakScaledBytes(), RasterSceneRenderer::scaledBudget);
    r.evict();
    EXPECT_EQ(r.scaledBytes(), 0);
  }
}

// The sway pictures are kept from the second time they are asked for (a
// growing tree asks for a new one every frame), within their budget: once it
// is full, new ones are drawn but not kept until the old ones have not been
// shown for a while; all go on evict; one too large to keep is still drawn.
TEST(RasterSceneRenderer, SwayPicturesStayWithinTheirBudgetAndGoOnEvict) {
  Fixture f;
  f.tree.setSize(QSizeF(200, 200));
  const TexturePointer kind = treeTexture();
  std::vector<SpriteNode*> trees;
  for (int i = 0; i < 100; ++i)
    trees.push_back(swaying(*f.top, kind, QPointF(10 + 1.8 * i, 20 + (i % 7) * 20), QSizeF(64, 80), 0.01));
  auto turn = [&](int set) {
    for (int i = 0; i < 100; ++i) trees[std::size_t(i)]->setZRotation(0.0005 + 0.001 * i + 0.1 * set);
  };
  RasterSceneRenderer r;
  testing::drawEverything(r);
  turn(0);
  const QImage once = draw(r, f.tree, 2);
  EXPECT_EQ(r.stepsDrawn(), 0u) << "asked for once: drawn, not kept";
  EXPECT_EQ(r.lastStepsLaid(), 100);
  EXPECT_TRUE(draw(r, f.tree, 2) == once);
  EXPECT_EQ(r.stepsDrawn(), 100u);
  for (int set = 1; set < 10; ++set) {
    turn(set);
    draw(r, f.tree, 2);
    draw(r, f.tree, 2);
    EXPECT_LE(r.stepBytes(), RasterSceneRenderer::stepBudget) << set;
  }
  EXPECT_GT(r.peakStepBytes(), RasterSceneRenderer::stepBudget / 2);
  EXPECT_LT(r.stepsDrawn(), 1000u) << "the budget had no room for some";
  // A set shown frame after frame gets the room of those no longer shown.
  turn(11);
  for (int i = 0; i < 100; ++i) draw(r, f.tree, 2);
  const auto made = r.stepsDrawn();
  draw(r, f.tree, 2);
  EXPECT_EQ(r.stepsDrawn(), made);
  EXPECT_EQ(r.lastStepsLaid(), 100);
  EXPECT_LE(r.stepBytes(), RasterSceneRenderer::stepBudget);
  r.evict();
  EXPECT_EQ(r.stepBytes(), 0);
  draw(r, f.tree, 2);
  draw(r, f.tree, 2);
  EXPECT_EQ(r.stepsDrawn(), made + 100);
  // One picture of more than an eighth of the budget: drawn, not kept.
  f.top->removeAllChildren();
  r.evict();
  swaying(*f.top, kind, QPointF(100, 10), QSizeF(1200, 1500), 0.01);
  draw(r, f.tree, 2);
  const QImage big = draw(r, f.tree, 2);
  EXPECT_EQ(r.stepBytes(), 0);
  EXPECT_EQ(r.lastStepsLaid(), 1);
  EXPECT_FALSE(near(big.pixelColor(200, 200), Qt::white));
}

// A sway picture dropped (a tree's last step, once it takes the next) lends
// its memory to a new one: drawn over whatever the old one left there, each
// frame still shows what a renderer drawing every picture anew shows, and
// what waits stays within its budget, kept and held pictures within theirs.
TEST(RasterSceneRenderer, SwayPicturesDrawnOverTheMemoryOfDroppedOnesShowWhatNewOnesShow) {
  Fixture f;
  f.tree.setSize(QSizeF(420, 260));
  std::vector<SpriteNode*> trees;
  // Each picture large enough to be mapped apart (the heap recycles smaller
  // ones itself).
  for (int i = 0; i < 12; ++i)
    trees.push_back(
        swaying(*f.top, treeTexture(i % 2), QPointF(20 + 27.9 * i, 10 + (i % 5) * 18), QSizeF(120, 150), 0));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  for (int step = 0; step < 16; ++step) {
    // Each tree swaying to and fro through steps of its own, each new, some
    // shown twice (kept).
    for (std::size_t i = 0; i < trees.size(); ++i)
      trees[i]->setZRotation(0.02 * std::sin(0.9 * double(i) + 0.7 * step) + 0.00013 * step);
    const QImage shown = draw(r, f.tree, 2);
    RasterSceneRenderer fresh;
    EXPECT_TRUE(shown == draw(fresh, f.tree, 2)) << step;
    if (step % 3 == 0) {
      EXPECT_TRUE(draw(r, f.tree, 2) == shown) << step;
    }
    EXPECT_LE(r.stepBuffers().spareBytes(), RasterSceneRenderer::stepSpareBudget);
    EXPECT_LE(r.stepBytes(), RasterSceneRenderer::stepBudget);
  }
  // New memory only for the first frame's and for those kept (which keep
  // theirs); the others took a dropped one's.
  EXPECT_LE(r.stepBuffers().made(), trees.size() + r.stepsDrawn()) << r.stepBuffers().reused();
  EXPECT_GT(r.stepBuffers().reused(), 0u);
  r.evict();
  EXPECT_EQ(r.stepBuffers().spareBytes(), 0);
}

// In a world under a camera, a tree taking a sway step damages only where it
// stood and stands; drawing only that over the screen kept from before gives
// exactly the picture a whole render gives.
TEST(RasterSceneRenderer, ASwayStepDamagesOnlyItsTreeAndRepaintsAsAWholeRender) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    CameraWorld w(QSizeF(160, 90), 0.7);
    SceneTree& tree = w.tree;
    SceneNode* ground = w.ground;
    QImage grass(64, 64, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) grass.setPixel(x, y, qRgb(60 + 2 * x, 140 + y, 60 + (x ^ y) % 50));
    auto* lawn = ground->addChild(std::make_unique<SpriteNode>());
    lawn->setTexture(std::make_shared<SceneTexture>(grass, QSizeF(64, 64)));
    lawn->setSize(QSizeF(240, 140));
    lawn->setAnchor(QPointF(0, 1));
    SceneNode* middle = w.middle;
    const TexturePointer kind = treeTexture();
    std::vector<SpriteNode*> trees;
    for (int i = 0; i < 3; ++i)
      trees.push_back(swaying(*middle, kind, QPointF(30 + 70.3 * i, -80.2), QSizeF(40, 50), 0.01 * i));
    const QSize pixels = (tree.size() * dpr).toSize();
    QImage screen(pixels, QImage::Format_ARGB32_Premultiplied);
    screen.setDevicePixelRatio(dpr);
    screen.fill(Qt::magenta);
    RasterSceneRenderer r;
    testing::drawEverything(r);
    auto paint = [&] {
      const QRegion damage = r.damage(tree, dpr);
      QPainter p(&screen);
      if (!damage.isEmpty()) r.render(p, tree, dpr, damage);
      return damage;
    };
    EXPECT_EQ(paint(), QRegion(QRect(0, 0, 160, 90)));
    const QRect view(0, 0, 160, 90);
    for (int step = 1; step <= 6; ++step) {
      SpriteNode* moving = trees[std::size_t(step % 3)];
      // The tree's upright outline on the screen, before and after the step.
      auto outline = [&] {
        const QPointF foot(3.3 + 0.7 * moving->position().x(), 90 - (70.6 + 0.7 * moving->position().y()));
        return QRectF(foot.x() - 0.7 * 25, foot.y() - 0.7 * 50, 0.7 * 50, 0.7 * 55).toAlignedRect();
      };
      const QRect before = outline();
      moving->setZRotation(moving->zRotation() + (step % 2 ? 0.012 : -0.007));
      const QRegion damage = paint();
      EXPECT_FALSE(damage.isEmpty()) << step;
      EXPECT_TRUE(QRegion(before.united(outline())).contains(damage.boundingRect())) << step;
      for (SpriteNode* still : trees)
        if (still != moving) {
          const QPointF foot(3.3 + 0.7 * still->position().x(), 90 - (70.6 + 0.7 * still->position().y()));
          EXPECT_FALSE(damage.intersects(QRectF(foot.x() - 5, foot.y() - 30, 10, 20).toAlignedRect())) << step;
        }
      EXPECT_TRUE(screen == testing::straightFrame(tree, dpr)) << step;
    }
    EXPECT_TRUE(r.damage(tree, dpr).isEmpty());
    (void)view;
  }
}

// A large sway picture of the top layer (the root tree's crown) hides what
// lies wholly under its opaque part: a tree there taking a step damages
// nothing and is not drawn, nor are the ground's tiles there; one partly
// out from under it, or the crown's own step, damages as before; and a
// screen painted from the damage equals a whole render drawn straight.
TEST(RasterSceneRenderer, WhatTheCrownHidesWhollyIsNeitherDamagedNorDrawn) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    CameraWorld w(QSizeF(420, 300), 1);
    sprite(*w.ground, Qt::darkGreen, QPointF(-10, -80), QSizeF(440, 320));
    SceneNode* top = w.world->addChild(std::make_unique<SceneNode>());
    top->setLayer(SceneLayer::top);
    top->setZPosition(9);
    // An opaque crown with a soft rim, 300 by 260 points.
    QImage picture(300, 260, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    {
      QPainter p(&picture);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      for (int i = 0; i < 5; ++i) {
        p.setBrush(QColor(40 + 30 * i, 120 + 10 * i, 50));
        p.drawEllipse(QRectF(10 + 12 * i, 10 + 9 * i, 280 - 24 * i, 240 - 18 * i));
      }
    }
    SpriteNode* crown = swaying(*top, std::make_shared<SceneTexture>(picture, QSizeF(300, 260)),
                                QPointF(200, -40), QSizeF(300, 260), 0.004);
    crown->setAnchor(QPointF(0.5, 0));
    const TexturePointer kind = treeTexture();
    // Deep under the crown, at its rim, and out in the open.
    SpriteNode* hidden = swaying(*w.middle, kind, QPointF(200, 100), QSizeF(30, 36), 0);
    SpriteNode* rim = swaying(*w.middle, kind, QPointF(62, 90), QSizeF(30, 36), 0);
    SpriteNode* open = swaying(*w.middle, kind, QPointF(390, 20), QSizeF(30, 36), 0);
    QImage screen((w.tree.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    screen.setDevicePixelRatio(dpr);
    screen.fill(Qt::magenta);
    RasterSceneRenderer r;
    testing::drawEverything(r);
    auto paint = [&] {
      const QRegion damage = r.damage(w.tree, dpr);
      QPainter p(&screen);
      if (!damage.isEmpty()) r.render(p, w.tree, dpr, damage);
      return damage;
    };
    auto same = [&] { return testing::apart(screen, testing::straightFrame(w.tree, dpr)).worst == 0; };
    auto whole = [&] {
      QPainter p(&screen);
      r.render(p, w.tree, dpr);
      return r.lastDraws();
    };
    paint();
    // The crown's picture is kept from the second time it is drawn; from
    // then on it hides what lies under it.
    const int drawsWithAll = whole();
    EXPECT_LT(whole(), drawsWithAll) << "the hidden tree and the tiles under the crown are not drawn";
    EXPECT_TRUE(same());
    hidden->setZRotation(0.01);
    EXPECT_TRUE(paint().isEmpty()) << "under the crown: nothing shows of the step";
    EXPECT_TRUE(same());
    EXPECT_LT(whole(), drawsWithAll);
    EXPECT_TRUE(same());
    for (SpriteNode* seen : {rim, open}) {
      seen->setZRotation(0.01);
      EXPECT_FALSE(paint().isEmpty());
      EXPECT_TRUE(same());
    }
    // The crown's own step: where it was and is, drawn with what it hides.
    crown->setZRotation(-0.004);
    paint();
    crown->setZRotation(0.004);
    hidden->setZRotation(0.02);
    EXPECT_FALSE(paint().isEmpty());
    EXPECT_TRUE(same());
  }
}

// A region that covers only part of the view is drawn as that part: only
// what reaches it goes to the painter (a window's repaint of a swaying tree
// would otherwise draw the whole view under a clip of many rectangles).
TEST(RasterSceneRenderer, ARepaintOfPartOfTheViewDrawsOnlyWhatReachesIt) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    CameraWorld w(QSizeF(400, 90), 1);
    SceneTree& tree = w.tree;
    SceneNode* ground = w.ground;
    SceneNode* middle = w.middle;
    sprite(*ground, Qt::darkGreen, QPointF(-10, -100), QSizeF(420, 110));
    const TexturePointer kind = treeTexture();
    std::vector<SpriteNode*> trees;
    for (int i = 0; i < 6; ++i) trees.push_back(swaying(*middle, kind, QPointF(20 + 60.3 * i, -60.2), QSizeF(40, 50), 0));
    QImage screen((tree.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    screen.setDevicePixelRatio(dpr);
    RasterSceneRenderer r;
    testing::drawEverything(r);
    auto paint = [&](const QRegion& area) {
      QPainter p(&screen);
      r.render(p, tree, dpr, area);
      return r.lastDraws();
    };
    paint(r.damage(tree, dpr));
    const int whole = paint(QRegion(0, 0, 400, 90));
    EXPECT_GE(whole, 7);
    // Two trees apart take a step: two rectangles, far from the other four.
    trees[1]->setZRotation(0.01);
    trees[4]->setZRotation(-0.01);
    const QRegion damage = r.damage(tree, dpr);
    ASSERT_EQ(damage.rectCount(), 2);
    // The two trees and the ground's tiles under them; none of the others.
    EXPECT_LE(paint(damage), 2 + 2 * 2);
    EXPECT_TRUE(r.leftover().isEmpty());
  }
}


// A tree's picture leaves rows clear above its crown and below its shadow: a
// step of the tree damages only the part of its rectangle its texture inks,
// upright or turned, and the screen painted from that damage is the one a
// whole render gives, also where the two trees' steps come faster than their
// new pictures.
TEST(RasterSceneRenderer, ATreesStepDamagesOnlyWhereItsTextureHasInk) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    CameraWorld w(QSizeF(300, 160), 1);
    sprite(*w.ground, Qt::darkGreen, QPointF(-10, -80), QSizeF(320, 180));
    // Ink in rows 24 to 48 of 60 only.
    QImage picture(48, 60, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    {
      QPainter p(&picture);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(40, 120, 50));
      p.drawEllipse(QRectF(6, 24, 36, 24));
    }
    const auto kind = std::make_shared<SceneTexture>(picture, QSizeF(48, 60));
    // 96 by 120 points each, the ink under half of the height.
    SpriteNode* first = swaying(*w.middle, kind, QPointF(60, -50), QSizeF(96, 120), 0);
    SpriteNode* second = swaying(*w.middle, kind, QPointF(220, -45), QSizeF(96, 120), 0.01);
    QImage screen((w.tree.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    screen.setDevicePixelRatio(dpr);
    screen.fill(Qt::magenta);
    RasterSceneRenderer r;
    testing::drawEverything(r);
    r.setStepTimeBudget(0);  // one new picture a render
    auto paint = [&](const QRegion& area) {
      QPainter p(&screen);
      r.render(p, w.tree, dpr, area);
    };
    paint(r.damage(w.tree, dpr));
    for (const double angle : {0.012, 0.0, 0.02, -0.01}) {
      SCOPED_TRACE(angle);
      first->setZRotation(angle);
      const QRegion damage = r.damage(w.tree, dpr);
      // 56 points of ink (its 28 rows, the soft edge's among them), turned
      // by at most a fiftieth, and a few pixels' margin: not the sprite's
      // 120 points.
      EXPECT_LE(damage.boundingRect().height(), 64);
      EXPECT_GE(damage.boundingRect().height(), 56);
      paint(damage);
      EXPECT_TRUE(r.leftover().isEmpty());
      EXPECT_EQ(testing::apart(screen, testing::straightFrame(w.tree, dpr)).worst, 0);
    }
    // Both step to steps never taken before, one new picture a render: one
    // shows its earlier step meanwhile, and the screen comes to the whole
    // render's.
    for (int round = 1; round <= 3; ++round) {
      first->setZRotation(0.03 + 0.004 * round);
      second->setZRotation(-0.03 - 0.004 * round);
      paint(r.damage(w.tree, dpr));
      EXPECT_EQ(r.lastStepsBehind(), 1) << round;
    }
    for (int rounds = 0; rounds < 4 && !r.leftover().isEmpty(); ++rounds) paint(r.leftover());
    EXPECT_TRUE(r.leftover().isEmpty());
    EXPECT_EQ(testing::apart(screen, testing::straightFrame(w.tree, dpr)).worst, 0);
  }
}

// Pieces of a repaint side by side but of different heights are kept by the
// region in horizontal bands, each piece cut into a rectangle per band; each
// piece is still drawn once, and the pixels are those a whole render gives.
TEST(RasterSceneRenderer, PiecesOfARepaintCutIntoBandsAreEachDrawnOnce) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    CameraWorld w(QSizeF(400, 90), 1);
    SceneTree& tree = w.tree;
    sprite(*w.ground, Qt::darkGreen, QPointF(-10, -100), QSizeF(420, 110));
    const TexturePointer kind = treeTexture();
    std::vector<SpriteNode*> trees;
    for (int i = 0; i < 3; ++i)
      trees.push_back(swaying(*w.middle, kind, QPointF(20 + 130.3 * i, -60.2 + 12 * i), QSizeF(40, 50), 0));
    QImage screen((tree.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    screen.setDevicePixelRatio(dpr);
    RasterSceneRenderer r;
    testing::drawEverything(r);
    auto paint = [&](const QRegion& area) {
      QPainter p(&screen);
      r.render(p, tree, dpr, area);
      return r.lastDraws();
    };
    paint(r.damage(tree, dpr));
    for (SpriteNode* t : trees) t->setZRotation(0.01);
    const QRegion damage = r.damage(tree, dpr);
    // Three pieces, one a tree, at three heights: five bands.
    ASSERT_GE(damage.rectCount(), 5);
    // Each tree once, with the ground's tile or two under it.
    EXPECT_LE(paint(damage), 3 * (1 + 2));
    EXPECT_TRUE(r.leftover().isEmpty());
    const testing::Apart off = testing::apart(screen, testing::straightFrame(tree, dpr));
    EXPECT_LE(off.worst, 1);
  }
}

// Trees that step together while the render's time for new sway pictures is
// spent show the pictures of their earlier steps, each tree taking its turn
// (the one behind the longest first), and where they stand is left to be
// drawn again: drawing that converges on exactly the picture a whole render
// gives.
TEST(RasterSceneRenderer, TreesBehindTheirStepTakeTurnsAndAreDrawnAgainUntilCurrent) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    CameraWorld w(QSizeF(300, 90), 1);
    sprite(*w.ground, Qt::darkGreen, QPointF(-10, -100), QSizeF(320, 110));
    const TexturePointer kind = treeTexture();
    std::vector<SpriteNode*> trees;
    for (int i = 0; i < 4; ++i)
      trees.push_back(swaying(*w.middle, kind, QPointF(30 + 70.3 * i, -60.2), QSizeF(40, 50), -0.01));
    QImage screen((w.tree.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    screen.setDevicePixelRatio(dpr);
    RasterSceneRenderer r;
    testing::drawEverything(r);
    r.setStepTimeBudget(0);  // one new picture a render
    auto paint = [&](const QRegion& area) {
      QPainter p(&screen);
      r.render(p, w.tree, dpr, area);
    };
    paint(r.damage(w.tree, dpr));
    ASSERT_TRUE(screen == testing::straightFrame(w.tree, dpr));
    // Each tree's place on the screen, to tell which ones show their own step.
    auto place = [&](int i) {
      const double x = 3.3 + trees[std::size_t(i)]->position().x();
      return QRectF((x - 24) * dpr, 0, 48 * dpr, 90 * dpr).toAlignedRect();
    };
    std::vector<int> current(4, 0);
    for (int round = 1; round <= 8; ++round) {
      // A step none took before (so none is kept).
      for (int i = 0; i < 4; ++i) trees[std::size_t(i)]->setZRotation(0.02 * round + 0.005 * i);
      paint(r.damage(w.tree, dpr));
      EXPECT_EQ(r.lastStepsBehind(), 3) << round;
      EXPECT_FALSE(r.leftover().isEmpty()) << round;
      const QImage straight = testing::straightFrame(w.tree, dpr);
      for (int i = 0; i < 4; ++i)
        if (screen.copy(place(i)) == straight.copy(place(i))) ++current[std::size_t(i)];
    }
    // Eight renders, one new picture each: every tree had its turns.
    for (int i = 0; i < 4; ++i) EXPECT_GE(current[std::size_t(i)], 2) << i;
    // Nothing moves any more: the places left over are drawn until none is.
    int rounds = 0;
    while (!r.leftover().isEmpty() && rounds < 10) {
      paint(r.leftover());
      ++rounds;
    }
    EXPECT_LE(rounds, 4);
    EXPECT_TRUE(r.leftover().isEmpty());
    EXPECT_TRUE(r.damage(w.tree, dpr).isEmpty());
    EXPECT_TRUE(screen == testing::straightFrame(w.tree, dpr));
  }
}

// While a zoom moves, a tree shows the last picture drawn for it, scaled,
// instead of being turned and drawn anew each frame; once the scale holds
// the trees are drawn sharp again, the same as a whole render draws them.
TEST(RasterSceneRenderer, AMovingZoomShowsEachTreesLastPictureScaled) {
  CameraWorld w(QSizeF(300, 90), 1);
  sprite(*w.ground, Qt::darkGreen, QPointF(-10, -100), QSizeF(320, 110));
  const TexturePointer kind = treeTexture();
  for (int i = 0; i < 4; ++i) swaying(*w.middle, kind, QPointF(30 + 70.3 * i, -60.2), QSizeF(40, 50), 0.01 * (i + 1));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  draw(r, w.tree, 2);
  draw(r, w.tree, 2);
  const auto made = r.stepsDrawn();
  for (int frame = 1; frame <= 5; ++frame) {
    w.world->setScale(1 + 0.07 * frame);
    const QImage shown = draw(r, w.tree, 2);
    EXPECT_EQ(r.lastStepsBehind(), 4) << frame;
    EXPECT_EQ(r.stepsDrawn(), made) << frame;
    // A tree is still where it stands, if not as sharp.
    const QImage straight = testing::straightFrame(w.tree, 2);
    EXPECT_LT(testing::apart(shown, straight).off, qint64(shown.width()) * shown.height() / 12) << frame;
  }
  // The scale holds: a frame or two later the trees are sharp.
  for (int frame = 0; frame < 3; ++frame) draw(r, w.tree, 2);
  EXPECT_EQ(r.lastStepsBehind(), 0);
  EXPECT_TRUE(draw(r, w.tree, 2) == testing::straightFrame(w.tree, 2));
}


// The root tree's crown hangs under a node the scene scales itself as the
// camera zooms (the root stands larger, relative to the world, the further
// out the view is): while a zoom moves, the crown's last picture stands in
// scaled by the whole change of its mapping, its own node's with the
// camera's, and so lies where a fresh render draws the crown.
TEST(RasterSceneRenderer, AStandInFollowsItsOwnNodesScaleAsWellAsTheCamerasChange) {
  // The pixels of two pictures that differ by more than a blur would.
  auto farApart = [](const QImage& a, const QImage& b) {
    qint64 far = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) {
        const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
        far += std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                         std::abs(qBlue(p) - qBlue(q))}) > 64;
      }
    return far;
  };
  CameraWorld w(QSizeF(160, 120), 1);
  SceneNode* root = w.middle->addChild(std::make_unique<SceneNode>());
  root->setPosition(QPointF(75, -110));
  SpriteNode* crown = swaying(*root, treeTexture(), QPointF(0, 0), QSizeF(64, 80), 0.02);
  RasterSceneRenderer r;
  testing::drawEverything(r);
  draw(r, w.tree, 2);
  draw(r, w.tree, 2);
  qint64 ink = 0;
  {
    const QImage straight = testing::straightFrame(w.tree, 2);
    for (int y = 0; y < straight.height(); ++y)
      for (int x = 0; x < straight.width(); ++x) ink += straight.pixel(x, y) != qRgb(255, 255, 255);
  }
  ASSERT_GT(ink, 4000);
  for (int frame = 1; frame <= 5; ++frame) {
    SCOPED_TRACE(frame);
    const double zoom = std::pow(0.9, frame);
    w.world->setScale(zoom);
    root->setScale(std::pow(zoom, -0.6));
    const QImage shown = draw(r, w.tree, 2);
    ASSERT_EQ(r.lastStepsBehind(), 1);
    // Laid without smoothing it is not as sharp, but it lies where the crown
    // is drawn: no more than its rim differs by much.
    EXPECT_LT(farApart(shown, testing::straightFrame(w.tree, 2)), ink / 12) << ink;
  }
  crown->setZRotation(0.03);
  for (int frame = 0; frame < 3; ++frame) draw(r, w.tree, 2);
  EXPECT_EQ(r.lastStepsBehind(), 0);
  EXPECT_TRUE(draw(r, w.tree, 2) == testing::straightFrame(w.tree, 2));
}

// Where a texture has ink: the bounds of its pixels that are not wholly
// transparent within its source, grown by the pixel smooth sampling spreads,
// counting the pixels just around the source that sampling reaches too.
TEST(SceneTexture, InkedBoundsTheVisiblePixelsOfItsSource) {
  struct Row {
    const char* name;
    QSize size;
    std::vector<QPoint> ink;
    std::optional<QRectF> source;
    QRectF inked;
  };
  for (const Row& row : {
           Row{"nothing shows", QSize(20, 20), {}, std::nullopt, QRectF()},
           Row{"one pixel", QSize(20, 20), {QPoint(5, 7)}, std::nullopt, QRectF(4, 6, 3, 3)},
           Row{"two apart", QSize(20, 20), {QPoint(2, 15), QPoint(12, 3)}, std::nullopt, QRectF(1, 2, 13, 15)},
           Row{"at the corner", QSize(20, 20), {QPoint(19, 19)}, std::nullopt, QRectF(18, 18, 2, 2)},
           Row{"beside the source", QSize(20, 20), {QPoint(1, 5)}, QRectF(2, 2, 10, 10), QRectF(2, 4, 1, 3)},
           Row{"outside the source", QSize(20, 20), {QPoint(16, 5)}, QRectF(2, 2, 10, 10), QRectF()},
       }) {
    SCOPED_TRACE(row.name);
    QImage image(row.size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    for (const QPoint& at : row.ink) image.setPixel(at, qRgba(0, 0, 40, 40));
    const SceneTexture texture = row.source ? SceneTexture(image, QSizeF(row.size), *row.source)
                                            : SceneTexture(image, QSizeF(row.size));
    EXPECT_EQ(texture.inked(), row.inked);
  }
}

// A turned sprite's picture covers only where its texture has ink, and lays
// the very pixels a straight render draws: a small tree on a wide empty
// canvas keeps a picture of the tree, not of the canvas.
TEST(RasterSceneRenderer, ATurnedPictureCoversOnlyWhereItsTextureHasInk) {
  QImage canvas(240, 300, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    QPainter p(&canvas);
    p.drawImage(QPointF(150, 40), treeTexture()->image());
  }
  const auto wide = std::make_shared<SceneTexture>(canvas, QSizeF(240, 300));
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    CameraWorld w(QSizeF(200, 160), 0.5);
    sprite(*w.ground, Qt::darkGreen, QPointF(-10, -300), QSizeF(420, 320));
    swaying(*w.middle, wide, QPointF(90, -280), QSizeF(240, 300), 0.03);
    RasterSceneRenderer r;
    testing::drawEverything(r);
    draw(r, w.tree, dpr);
    const QImage shown = draw(r, w.tree, dpr);
    EXPECT_EQ(r.stepsDrawn(), 1u);
    // The tree's 48 × 60 of the canvas's 240 × 300, turned, at half scale.
    const double side = 0.5 * dpr;
    EXPECT_GT(r.stepBytes(), qint64(48 * side * 60 * side * 4 * 0.9));
    EXPECT_LT(r.stepBytes(), qint64(240 * side * 300 * side * 4 / 10));
    EXPECT_TRUE(shown == testing::straightFrame(w.tree, dpr));
  }
}

// A zoom over a view of many pictures outside the kept layers (a dense
// forest) is composed at half the device resolution while it moves and while
// the tiles of its new scale are drawn, then drawn sharp: the frame after the
// last such one is the one a whole render draws. Few pictures, or a ratio of
// 1, are never composed so.
TEST(RasterSceneRenderer, ABusyZoomIsComposedAtHalfResolutionThenDrawnSharp) {
  struct Row {
    const char* name;
    qreal dpr;
    int pictures;
    bool coarse;
  };
  for (const Row& row : {Row{"busy at 2", 2, 90, true}, Row{"busy at 1", 1, 90, false},
                         Row{"few at 2", 2, 20, false}}) {
    SCOPED_TRACE(row.name);
    CameraWorld w(QSizeF(300, 90), 1);
    sprite(*w.ground, Qt::darkGreen, QPointF(-40, -200), QSizeF(700, 300));
    for (int i = 0; i < row.pictures; ++i)
      sprite(*w.middle, QColor(30 + i, 60, 200), QPointF(3.1 * i - 5, -80.3 + (i % 9) * 7.7), QSizeF(5.5, 4.25));
    const TexturePointer kind = treeTexture();
    for (int i = 0; i < 3; ++i)
      swaying(*w.middle, kind, QPointF(40 + 90.3 * i, -70.2), QSizeF(40, 50), 0.01 * (i + 1));
    RasterSceneRenderer r;
    testing::drawEverything(r);
    r.setTileTimeBudget(0);  // one tile a layer and frame: a new scale's tiles take frames
    for (int i = 0; i < 400 && (i < 2 || r.settling()); ++i) draw(r, w.tree, row.dpr);
    ASSERT_FALSE(r.settling());
    EXPECT_FALSE(r.lastCoarse());
    int coarse = 0;
    SpriteNode* early = nullptr;
    // Where a tree shows in a whole render: the pixels it changes.
    auto place = [&](SpriteNode* tree) {
      tree->setHidden(true);
      const QImage without = testing::straightFrame(w.tree, row.dpr);
      tree->setHidden(false);
      const QImage with = testing::straightFrame(w.tree, row.dpr);
      QRect at;
      for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x)
          if (with.pixel(x, y) != without.pixel(x, y)) at |= QRect(x, y, 1, 1);
      return at;
    };
    for (int frame = 1; frame <= 6; ++frame) {
      w.world->setScale(1 + 0.09 * frame);
      // Trees first shown while the zoom moves, one in its last moving frame.
      if (frame == 3) early = swaying(*w.middle, treeTexture(1), QPointF(200, -65), QSizeF(30, 40), 0.02);
      if (frame == 6) swaying(*w.middle, treeTexture(1), QPointF(150, -60), QSizeF(30, 40), -0.02);
      const qint64 held = r.heldStepBytes();
      const QImage shown = draw(r, w.tree, row.dpr);
      EXPECT_TRUE(r.settling()) << frame;
      if (frame == 3 && row.coarse) {
        // Its first picture is drawn at the frame's resolution: a quarter of
        // the pixels of a sharp one.
        const double side = 30 * (1 + 0.09 * frame) * row.dpr, height = 40 * (1 + 0.09 * frame) * row.dpr;
        EXPECT_LT(r.heldStepBytes() - held, qint64(side * height * 4 / 2));
        EXPECT_GT(r.heldStepBytes() - held, 0);
      }
      if (frame > 3 && early) {
        // Laid scaled from that picture, it stands where it stands.
        const QRect at = place(early);
        const QImage straight = testing::straightFrame(w.tree, row.dpr);
        qint64 off = 0;
        for (int y = at.top(); y <= at.bottom(); ++y)
          for (int x = at.left(); x <= at.right(); ++x) {
            const QColor a = shown.pixelColor(x, y), b = straight.pixelColor(x, y);
            off += std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                             std::abs(a.blue() - b.blue())}) > 48;
          }
        EXPECT_LT(off, qint64(at.width()) * at.height() / 4) << frame;
      }
      if (!r.lastCoarse()) continue;
      ++coarse;
      // Each 2 × 2 block of device pixels is one pixel of the frame composed.
      qint64 split = 0;
      for (int y = 0; y + 1 < shown.height(); y += 2) {
        const QRgb* a = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
        const QRgb* b = reinterpret_cast<const QRgb*>(shown.constScanLine(y + 1));
        for (int x = 0; x + 1 < shown.width(); x += 2)
          split += a[x] != a[x + 1] || a[x] != b[x] || a[x] != b[x + 1];
      }
      EXPECT_EQ(split, 0) << frame;
      // It shows what a whole render shows there, if not as sharp.
      EXPECT_LT(testing::apart(shown, testing::straightFrame(w.tree, row.dpr)).off,
                qint64(shown.width()) * shown.height() / 8)
          << frame;
    }
    EXPECT_EQ(coarse, row.coarse ? 6 : 0);
    // The scale holds: the new tiles are drawn over frames, then one sharp
    // frame ends it.
    int after = 0, frames = 0;
    QImage last;
    while (frames < 400 && r.settling()) {
      last = draw(r, w.tree, row.dpr);
      after += r.lastCoarse();
      ++frames;
    }
    ASSERT_FALSE(r.settling());
    EXPECT_FALSE(r.lastCoarse());
    if (row.coarse) {
      EXPECT_GT(after, 0) << "a new scale's tiles took frames";
    }
    EXPECT_EQ(r.lastStepsBehind(), 0);
    EXPECT_TRUE(last == testing::straightFrame(w.tree, row.dpr));
  }
}


// At rest after a zoom both kept layers have the new scale's tiles to draw
// from one budget a frame. The ground is laid first, yet while the cards'
// layer has places left the ground takes one tile a frame and the cards the
// rest of the budget: the cards come sharp within a few frames instead of
// one place a frame, and the view still comes to rest as a whole render
// draws it. (Each tile counts as taking a fixed time.)
TEST(RasterSceneRenderer, AtAZoomsSettleTheCardsTakeTheBudgetBeforeTheGround) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    CameraWorld w(QSizeF(640, 480), 1);
    SceneNode* cards = w.world->addChild(std::make_unique<SceneNode>());
    cards->setLayer(SceneLayer::cards);
    cards->setZPosition(4);
    for (int j = 0; j < 20; ++j)
      for (int i = 0; i < 20; ++i) {
        sprite(*w.ground, QColor(40 + 9 * i, 120, 40 + 9 * j), QPointF(-100 + 50.3 * i, -200 + 50.3 * j),
               QSizeF(44, 44));
        sprite(*cards, QColor(200, 30 + 9 * i, 30 + 9 * j), QPointF(-90 + 47.1 * i, -190 + 47.1 * j),
               QSizeF(21, 13));
      }
    RasterSceneRenderer r;
    testing::drawEverything(r);
    for (int i = 0; i < 400 && (i < 2 || r.settling()); ++i) draw(r, w.tree, dpr);
    ASSERT_FALSE(r.settling());
    r.setTileTimeBudget(0);  // one tile a layer and frame while the zoom moves
    for (const double scale : {1.1, 1.2, 1.3}) {
      w.world->setScale(scale);
      draw(r, w.tree, dpr);
    }
    // Room for three and a half tiles a frame at rest.
    r.setTileCost(1'000'000);
    r.setTileTimeBudget(3'500'000);
    auto cardsStandIn = [&] {
      return std::count_if(r.lastLaid().begin(), r.lastLaid().end(), [](const RasterSceneRenderer::Laid& l) {
        return l.layer == SceneLayer::cards && (l.drawnAt != 1.3 || l.straight);
      });
    };
    const int across = int(std::ceil(640 * dpr / RasterSceneRenderer::tileSize)) + 1;
    const int down = int(std::ceil(480 * dpr / RasterSceneRenderer::tileSize)) + 1;
    int frames = 0, sharpAt = -1;
    QImage last;
    while (frames < 400 && (frames < 1 || r.settling())) {
      last = draw(r, w.tree, dpr);
      ++frames;
      if (sharpAt < 0 && cardsStandIn() == 0) sharpAt = frames;
    }
    ASSERT_FALSE(r.settling());
    ASSERT_GT(sharpAt, 0);
    // Three of the cards' tiles a frame, beside the ground's one.
    EXPECT_LE(sharpAt, (across * down + 2) / 3 + 1) << across * down << " places";
    EXPECT_TRUE(last == testing::straightFrame(w.tree, dpr));
  }
}


// An opaque ground (nothing fixed to the screen under it, as the forest's)
// under a busy middle layer is laid only where the cards over it let it
// show: not under their opaque blocks, which cover whatever lies there. The
// frames are what a straight render draws, at rest, panned, with a card
// moved, and with the cards drawn see-through.
TEST(RasterSceneRenderer, AnOpaqueGroundIsLaidOnlyWhereTheCardsOverItLetItShow) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    StripsUnderCards w(QSizeF(500, 360), 6, 90);
    SceneNode* cards = w.cards;
    // Trees all over, more than are composed apart.
    for (int i = 0; i < 90; ++i)
      sprite(*w.middle, QColor(20, 40 + i, 30), QPointF(-10 + (i % 15) * 35.1, -290 + (i / 15) * 50.7),
             QSizeF(14, 19));
    std::vector<SpriteNode*> placed;
    for (int i = 0; i < 8; ++i)
      placed.push_back(sprite(*cards, QColor(230, 200, 40 + 20 * i), QPointF(-5 + (i % 4) * 131.7, -280 + (i / 4) * 150.3),
                              QSizeF(110, 120)));
    RasterSceneRenderer r;
    testing::drawEverything(r);
    auto settle = [&] { return drawnToRest(r, w.tree, dpr); };
    auto shownThrough = [&] {
      return std::count_if(r.lastLaid().begin(), r.lastLaid().end(), [](const RasterSceneRenderer::Laid& l) {
        return l.layer == SceneLayer::ground && l.shownThrough;
      });
    };
    EXPECT_TRUE(settle() == testing::straightFrame(w.tree, dpr)) << "at rest";
    EXPECT_GT(shownThrough(), 0) << "at rest";
    w.world->setPosition(QPointF(-41.5, 83.25));
    EXPECT_TRUE(draw(r, w.tree, dpr) == testing::straightFrame(w.tree, dpr)) << "panned";
    EXPECT_GT(shownThrough(), 0) << "panned";
    EXPECT_TRUE(settle() == testing::straightFrame(w.tree, dpr)) << "panned, at rest";
    // In the very frame a card moves too, under the tiles it does not reach.
    placed[7]->setPosition(QPointF(393.5, -127));
    EXPECT_TRUE(draw(r, w.tree, dpr) == testing::straightFrame(w.tree, dpr)) << "a card moving";
    EXPECT_GT(shownThrough(), 0) << "a card moving";
    EXPECT_TRUE(settle() == testing::straightFrame(w.tree, dpr)) << "a card moved";
    EXPECT_GT(shownThrough(), 0) << "a card moved";
    // (A layer's alpha is rounded once in its tiles, twice drawn straight.)
    cards->setAlpha(0.6);
    const testing::Apart seeThrough = testing::apart(settle(), testing::straightFrame(w.tree, dpr));
    EXPECT_LE(seeThrough.worst, 1) << "see-through";
    EXPECT_EQ(shownThrough(), 0) << "see-through";
  }
}

// Over a busy middle layer (the forest's trees, more than are looked
// through one by one) the ground's and the cards' pictures are still laid
// as one, composed once, at each place no tree lies over; where one does
// they are laid apart. The frames are what a straight render draws, at
// rest, panned, with a card moved and with a tree come into a place that
// was laid composed.
TEST(RasterSceneRenderer, PlacesAwayFromABusyMiddleLayerAreLaidComposed) {
  for (const qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    StripsUnderCards w(QSizeF(800, 360), 9, 60);
    SceneNode* cards = w.cards;
    // Trees crowded on the left of the view only.
    std::vector<SpriteNode*> trees;
    for (int i = 0; i < 90; ++i)
      trees.push_back(sprite(*w.middle, QColor(20, 40 + i, 30),
                             QPointF(-10 + (i % 10) * 11.3, -290 + (i / 10) * 31.7), QSizeF(9, 14)));
    std::vector<SpriteNode*> placed;
    for (int i = 0; i < 12; ++i)
      placed.push_back(sprite(*cards, QColor(230, 200, 40 + 15 * i),
                              QPointF(-5 + (i % 6) * 135.7, -280 + (i / 6) * 150.3), QSizeF(110, 120)));
    RasterSceneRenderer r;
    testing::drawEverything(r);
    auto settle = [&] { return drawnToRest(r, w.tree, dpr); };
    // The places laid composed, each clear of every tree on the screen;
    // the ground laid apart under the trees.
    auto composed = [&](const char* when) {
      std::vector<QRectF> over;
      for (const SpriteNode* t : trees)
        over.push_back(QRectF(w.world->position().x() + t->position().x(),
                              w.tree.size().height() - w.world->position().y() - t->position().y() - t->size().height(),
                              t->size().width(), t->size().height()));
      int n = 0, apart = 0;
      for (const RasterSceneRenderer::Laid& l : r.lastLaid()) {
        if (l.layer == SceneLayer::ground && !l.composed) ++apart;
        if (!l.composed) continue;
        ++n;
        EXPECT_EQ(l.layer, SceneLayer::cards) << when;
        for (const QRectF& t : over) EXPECT_FALSE(l.at.intersects(t)) << when << ": composed under a tree";
      }
      EXPECT_GT(apart, 0) << when << ": the ground laid apart under the trees";
      return n;
    };
    EXPECT_TRUE(settle() == testing::straightFrame(w.tree, dpr)) << "at rest";
    EXPECT_GT(composed("at rest"), 0) << "at rest";
    w.world->setPosition(QPointF(-41.5, 83.25));
    EXPECT_TRUE(draw(r, w.tree, dpr) == testing::straightFrame(w.tree, dpr)) << "panned";
    EXPECT_GT(composed("panned"), 0) << "panned";
    EXPECT_TRUE(settle() == testing::straightFrame(w.tree, dpr)) << "panned, at rest";
    EXPECT_GT(composed("panned, at rest"), 0) << "panned, at rest";
    placed[10]->setPosition(QPointF(553.7, -127.2));
    EXPECT_TRUE(draw(r, w.tree, dpr) == testing::straightFrame(w.tree, dpr)) << "a card moving";
    EXPECT_TRUE(settle() == testing::straightFrame(w.tree, dpr)) << "a card moved";
    EXPECT_GT(composed("a card moved"), 0) << "a card moved";
    // A tree walks into a place laid composed: laid apart there from the
    // very frame it comes.
    trees[0]->setPosition(QPointF(640.2, -150.4));
    EXPECT_TRUE(draw(r, w.tree, dpr) == testing::straightFrame(w.tree, dpr)) << "a tree come";
    composed("a tree come");
    EXPECT_TRUE(settle() == testing::straightFrame(w.tree, dpr)) << "a tree come, at rest";
    EXPECT_GT(composed("a tree come, at rest"), 0) << "a tree come, at rest";
  }
}

// A zoom that outruns its tiles through two doublings finds places neither
// kept scale has a tile for: there an opaque ground (nothing fixed to the
// screen under it, as the forest's) shows its background, never what the
// screen held before.
TEST(RasterSceneRenderer, AZoomOutrunningItsTilesShowsTheBackgroundWhereNoTileIsYet) {
  CameraWorld w(QSizeF(600, 400), 0.25);
  for (int i = 0; i < 14; ++i)
    sprite(*w.ground, QColor(40, 100 + i * 9, 60), QPointF(-400 + i * 160.3, -1700), QSizeF(150, 1800));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  r.setTileTimeBudget(0);  // one tile a layer and frame
  for (int i = 0; i < 400 && (i < 2 || r.settling()); ++i) draw(r, w.tree, 2);
  ASSERT_FALSE(r.settling());
  bool outran = false;
  for (const double scale : {0.3, 0.45, 0.6, 0.8, 1.1, 1.5, 2.1, 2.9}) {
    w.world->setScale(scale);
    const QImage shown = draw(r, w.tree, 2);  // over black
    outran = outran || r.settling();
    qint64 unpainted = 0;
    for (int y = 0; y < shown.height(); ++y) {
      const QRgb* line = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
      for (int x = 0; x < shown.width(); ++x) unpainted += line[x] == qRgb(0, 0, 0);
    }
    EXPECT_EQ(unpainted, 0) << scale;
  }
  EXPECT_TRUE(outran);
}


// What a frame composed at half resolution showed stays damaged until a
// whole render draws over it sharp: a window that then repaints only part of
// the view, or all of it under a clip of most of it, is asked for the rest
// and ends with the picture a whole render draws.
TEST(RasterSceneRenderer, AHalfResolutionFrameStaysDamagedUntilDrawnOverWhole) {
  struct Row {
    const char* name;
    QRect part;
  };
  for (const Row& row : {Row{"a small part", QRect(0, 0, 20, 20)}, Row{"most of the view", QRect(0, 0, 280, 90)}}) {
    SCOPED_TRACE(row.name);
    CameraWorld w(QSizeF(300, 90), 1);
    sprite(*w.ground, Qt::darkGreen, QPointF(-40, -200), QSizeF(700, 300));
    for (int i = 0; i < 90; ++i)
      sprite(*w.middle, QColor(30 + i, 60, 200), QPointF(3.1 * i - 5, -80.3 + (i % 9) * 7.7), QSizeF(5.5, 4.25));
    QImage screen((w.tree.size() * 2).toSize(), QImage::Format_ARGB32_Premultiplied);
    screen.setDevicePixelRatio(2);
    screen.fill(Qt::magenta);
    RasterSceneRenderer r;
    testing::drawEverything(r);
    auto paint = [&](const QRegion& area) {
      QPainter p(&screen);
      r.render(p, w.tree, 2, area);
    };
    // As a window paints: what is damaged, until nothing is.
    auto settle = [&] {
      for (int i = 0; i < 100; ++i) {
        const QRegion damage = r.damage(w.tree, 2);
        if (damage.isEmpty() && !r.settling()) return;
        paint(damage);
      }
    };
    settle();
    ASSERT_TRUE(screen == testing::straightFrame(w.tree, 2));
    w.world->setScale(1.2);
    paint(r.damage(w.tree, 2));
    ASSERT_TRUE(r.lastCoarse());
    // The zoom holds: its new tiles are drawn in a frame still composed so,
    // then the window repaints only part of the view.
    paint(r.damage(w.tree, 2));
    ASSERT_TRUE(r.lastCoarse());
    paint(QRegion(row.part));
    EXPECT_FALSE(r.lastCoarse());
    EXPECT_TRUE(r.settling());
    settle();
    EXPECT_TRUE(screen == testing::straightFrame(w.tree, 2));
  }
}

}  // namespace

// Left alone after a zoom, the renderer drops what it keeps for the view
// it no longer shows (the scale before's tiles and sway pictures) and keeps
// what it shows: the next frame is the same and draws nothing new; a zoom
// back draws the old scale again.
TEST(RasterSceneRenderer, DroppingWhatIsNotShownKeepsTheViewAndItsPictures) {
  CameraWorld w(QSizeF(400, 300), 1);
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i)
      sprite(*w.ground, QColor(40 + 20 * i, 120, 40 + 20 * j), QPointF(-20 + 60.3 * i, -250 + 50.3 * j),
             QSizeF(44, 44));
  const TexturePointer kind = treeTexture();
  std::vector<SpriteNode*> trees;
  for (int i = 0; i < 12; ++i)
    trees.push_back(swaying(*w.middle, kind, QPointF(10 + 30.7 * i, -120 + (i % 3) * 40), QSizeF(24, 30), 0.01));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  auto atRest = [&] {
    // Twice over: a sway step is kept once it is asked for again.
    drawnToRest(r, w.tree, 2);
    return drawnToRest(r, w.tree, 2);
  };
  atRest();
  const qint64 oneScale = r.tileBytes(), oneScaleSteps = r.stepBytes();
  ASSERT_GT(oneScaleSteps, 0);
  w.world->setScale(1.3);
  const QImage zoomed = atRest();
  ASSERT_GT(r.tileBytes(), oneScale);
  ASSERT_GT(r.stepBytes(), oneScaleSteps);
  const auto groundBuilds = r.layerBuilds(SceneLayer::ground);
  const auto steps = r.stepsDrawn();
  const qint64 bothScales = r.tileBytes(), bothSteps = r.stepBytes();
  r.dropUnshown();
  EXPECT_LT(r.tileBytes(), bothScales);
  EXPECT_LT(r.stepBytes(), bothSteps);
  EXPECT_TRUE(draw(r, w.tree, 2) == zoomed);
  EXPECT_FALSE(r.settling());
  EXPECT_EQ(r.layerBuilds(SceneLayer::ground), groundBuilds);
  EXPECT_EQ(r.stepsDrawn(), steps);
  w.world->setScale(1);
  atRest();
  EXPECT_GT(r.layerBuilds(SceneLayer::ground), groundBuilds);
  EXPECT_TRUE(atRest() == testing::straightFrame(w.tree, 2));
}

}  // namespace sylvarin

namespace sylvarin {

// Left alone after a long pan, the renderer drops the tiles the pan left
// behind beyond the ring around the view, keeps those of the view (the next
// frame is the same and builds nothing), and a pan back draws the ground
// there again.
TEST(RasterSceneRenderer, DroppingWhatIsNotShownLetsGoOfThePansTrail) {
  CameraWorld w(QSizeF(400, 300), 1);
  for (int j = 0; j < 6; ++j)
    for (int i = 0; i < 60; ++i)
      sprite(*w.ground, QColor(40 + 3 * i, 120, 40 + 20 * j), QPointF(-2000 + 60.3 * i, -250 + 50.3 * j),
             QSizeF(44, 44));
  RasterSceneRenderer r;
  testing::drawEverything(r);
  drawnToRest(r, w.tree, 2);
  // West by 1,600 points in steps of 100, each drawn whole.
  for (int step = 1; step <= 16; ++step) {
    w.world->setPosition(QPointF(3.3 + 100 * step, 70.6));
    drawnToRest(r, w.tree, 2);
  }
  const QImage shown = drawnToRest(r, w.tree, 2);
  const qint64 trail = r.tileBytes();
  const auto builds = r.layerBuilds(SceneLayer::ground);
  r.dropUnshown();
  // The view at ratio 2 is 800 by 600 pixels: about 4 by 3 tiles and a ring
  // of two around them, against the 16 views' width the pan went through.
  const qint64 tile = qint64(RasterSceneRenderer::tileSize) * RasterSceneRenderer::tileSize * 4;
  EXPECT_LE(r.tileBytes(), 9 * 8 * tile);
  EXPECT_LT(r.tileBytes(), trail / 2);
  EXPECT_TRUE(draw(r, w.tree, 2) == shown);
  EXPECT_EQ(r.layerBuilds(SceneLayer::ground), builds);
  w.world->setPosition(QPointF(3.3, 70.6));
  EXPECT_TRUE(drawnToRest(r, w.tree, 2) == testing::straightFrame(w.tree, 2));
  EXPECT_GT(r.layerBuilds(SceneLayer::ground), builds);
}

}  // namespace sylvarin
