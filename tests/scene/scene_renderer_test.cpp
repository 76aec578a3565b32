#include "scene/scene_renderer.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>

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
  const QImage image = draw(r, f.tree);
  for (QPoint at : {QPoint(2, 28), QPoint(10, 20), QPoint(18, 12)})
    EXPECT_TRUE(near(image.pixelColor(at), Qt::red)) << at.x() << "," << at.y();
}

TEST(RasterSceneRenderer, ALayerChangingEveryFrameIsDrawnWithoutRebuildingItsCache) {
  Fixture f;
  auto* moving = sprite(*f.ground, Qt::green, QPointF(0, 0));
  RasterSceneRenderer r;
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

}  // namespace
}  // namespace sylvarin
