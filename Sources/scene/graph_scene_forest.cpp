// The scene in forest mode: what it hands the terrain and the clouds each
// frame, the trees it plants clear of the cards and roads, and their sway
// and growth, stepped as seldom as still shows every step.
#include "scene/graph_scene.h"

#include "scene/forest_canvas.h"
#include "ui/palette.h"
#include "ui/resources.h"

#include <QDir>
#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sylvarin {

namespace {

// The fastest a tree's sway turns, in radians a second.
constexpr double swaySpeed = 0.018 * 1.1 + 0.009 * 0.51;

}  // namespace

void GraphScene::prepareForest() {
  // Nothing of the forest is painted until the forest is first shown.
  forestAsked_ = true;
}

void GraphScene::startForestPreparation() {
  if (!forestAsked_ || forestPrepared_ || !workspaceCame_) return;
  // The cards' textures go first: the forest's pictures take far longer
  // than every card in view, on the same few painters, and a job started is
  // never overtaken. So the forest starts at the first placement that asks
  // for no card texture any more.
  if (!pendingRaster.isEmpty() && ++forestHeld_ < forestMostHeld) return;
  forestPrepared_ = true;
  terrain_->prepare();
  // The forest images: the eight tree variants and the root picture, in one
  // background job.
  struct Prepared {
    std::array<QImage, 8> trees;
    std::optional<QImage> root;
  };
  const QString rootPath = QDir(Resources::root()).filePath(QStringLiteral("root-tree.png"));
  forestQueue_.submit<std::shared_ptr<Prepared>>(
      [rootPath] {
        auto prepared = std::make_shared<Prepared>();
        for (int v = 0; v < 8; ++v) prepared->trees[std::size_t(v)] = ForestAtlas::tree(v);
        QImageReader reader(rootPath);
        QImage picture = reader.read();
        if (!picture.isNull()) prepared->root = std::move(picture);
        return prepared;
      },
      this, [this](std::shared_ptr<Prepared> prepared) { installForestImages(prepared->trees, prepared->root); });
}

void GraphScene::installForestImages(const std::array<QImage, 8>& images, const std::optional<QImage>& rootPicture) {
  std::array<ForestAtlas::Levels, 8> levels;
  for (std::size_t v = 0; v < 8; ++v) levels[v] = ForestAtlas::levels(images[v]);
  atlas = levels;
  if (rootPicture) rootDecoration_->prepare(*rootPicture);
  dirty = true;
  startClouds();
}

// The clouds come last: one may fade in late without anyone missing it.
void GraphScene::startClouds() {
  if (!forestPrepared_ || cloudsPrepared_ || !atlas || !terrain_->hasAtlas()) return;
  cloudsPrepared_ = true;
  clouds_->prepare();
}

void GraphScene::setForest(bool on) {
  const bool changed = on != forest_;
  if (changed) stopCameraMotion(true);
  const bool armed = !forest_ && on;
  forest_ = on;
  tree_.setBackground(on ? Palette::grass() : Palette::canvas());
  if (armed) terrain_->rearmReveal();
  if (on) prepareForest();
  for (SceneNode* forestNode : std::initializer_list<SceneNode*>{ground_, canopy_, forestParticles_, clouds_})
    forestNode->setHidden(!on);
  paths_->setHidden(roadsHidden());
  movingPaths_->setHidden(on);
  hover(std::nullopt);
  admitted = Rect::null();
  dirty = true;
}

void GraphScene::forestClock(double t) {
  // A wait the view was told it could take is no stall.
  const double most = stallSeconds + std::exchange(restingFor_, 0.0);
  if (forest_ && !reduced() && forestFrame) forestSeconds += std::clamp(t - *forestFrame, 0.0, most);
  forestFrame = t;
}

bool GraphScene::forestCalm() const {
  return forest_ && !reduced() && !motionRunning() && !dirty && !forestGrowing && !clouds_->settling() &&
         forestParticles_->particles().empty();
}

double GraphScene::restFor(double t) {
  restingFor_ = forestCalm() ? std::max(0.0, lastTime + calmInterval_ - t) : 0;
  return restingFor_;
}

void GraphScene::feedForest() {
  QList<GraphItem> fed = items_;
  // During an attach drag the ground already shows the road to the varrow
  // the card would join.
  if (attachmentGesture && dragging)
    for (GraphItem& item : fed)
      if (item.id == *dragging) item.parent = attachmentTarget;
  const QSizeF s = size();
  terrain_->update(fed, cameraState, s, density());
  clouds_->setDevicePixelRatio(density());
  clouds_->update(fed, cameraState, s, !reduced(), forestSeconds, terrain_->geometry(), terrain_->revision());
}

// Trees are drawn in a few sizes: each sway step of a kind and size is then
// one picture the renderer keeps for every tree of that kind and size (the
// radii of ForestGeometry lie between 133 and 237.5, in eight classes here,
// each drawn at its middle: at most 5 % off).
double GraphScene::drawnTreeRadius(double radius) {
  constexpr double least = 133, width = 104.5 / 8;
  const double k = std::clamp(std::floor((radius - least) / width), 0.0, 7.0);
  return least + (k + 0.5) * width;
}

double GraphScene::swayReach(const SpriteNode& sprite) {
  const QSizeF size = sprite.size();
  const QPointF anchor(sprite.anchor().x() * size.width(), (1 - sprite.anchor().y()) * size.height());
  QRectF inked(QPointF(0, 0), size);  // y down from the sprite's top
  if (const auto& texture = sprite.texture(); texture && !texture->source().isEmpty()) {
    const QRectF& source = texture->source();
    const QRectF& ink = texture->inked();
    if (ink.isEmpty()) return 0;
    const double fx = size.width() / source.width(), fy = size.height() / source.height();
    inked = QRectF((ink.left() - source.left()) * fx, (ink.top() - source.top()) * fy, ink.width() * fx,
                   ink.height() * fy);
  }
  // (Asked for each tree in view at every step: one root, not four hypots.)
  const double dx = std::max(std::abs(inked.left() - anchor.x()), std::abs(inked.right() - anchor.x()));
  const double dy = std::max(std::abs(inked.top() - anchor.y()), std::abs(inked.bottom() - anchor.y()));
  return std::sqrt(dx * dx + dy * dy);
}

void GraphScene::forestAnimationStep(double t, bool placed) {
  const bool moving = !reduced();
  // 30 steps a second while something grows, bursts or the camera moves;
  // otherwise as seldom as still shows every step the swaying trees, the
  // root tree and the clouds take (found at the last step), 15 a second at
  // most.
  const double interval =
      placed || forestGrowing || !forestParticles_->particles().empty() ? 1.0 / 30 : calmInterval_;
  if (!(moving ? t - lastTime >= interval : placed)) return;
  rootDecoration_->animate(forestSeconds, moving, cameraState.zoom);  // a step a point, as the trees'
  clouds_->animate(forestSeconds, moving);
  terrain_->animate(forestSeconds, moving);
  forestParticles_->animate(forestSeconds, moving, cameraState.zoom);
  lastTime = t;
  const Rect view = visibleRect();
  forestGrowing = false;
  // The longest wait between steps at which nothing moves by more than one
  // of its steps at its steepest: no tree (1 / 15 s from a zoom of about 0.6
  // at a ratio of 2, about 0.3 s at the demo's 0.25 at a ratio of 1), neither
  // part of the root tree, and no cloud near the view in its drift or its
  // fade. The ground's reveal keeps 15 a second.
  double calm = std::min(0.5, clouds_->stepSeconds());
  if (terrain_->revealing()) calm = 1.0 / 15;
  if (!rootDecoration_->isHidden())
    calm = std::min(calm, rootDecoration_->stepSeconds(cameraState.zoom));
  for (auto it = trees.begin(); it != trees.end(); ++it) {
    SpriteNode& sprite = *it.value();
    const auto data = treeData.constFind(it.key());
    if (data == treeData.constEnd()) continue;
    if (!moving) {
      sprite.setZRotation(0);
      sprite.setHidden(false);
      sprite.setScale(1, 1);
      continue;
    }
    calm = std::min(calm, swayTree(sprite, *data, view));
    growTree(sprite, it.key());
  }
  // Less two frames, so that a step drawn a frame or two late still shows
  // no step skipped.
  calmInterval_ = std::max(calm - 1.0 / 30, 1.0 / 15);
}

double GraphScene::swayTree(SpriteNode& sprite, const ForestGeometry::Tree& tree, const Rect& view) {
  // A tree sways in steps that move the farthest of its pixels from the
  // foot it turns about (a top corner of the crown) by a point (a finer
  // step only blurs the picture a little differently), so it is drawn again
  // only when it takes the next; one out of view keeps its step until it
  // comes back. At a pixel ratio of 2 a step of one device pixel drew and
  // kept twice the pictures for a sway no smoother to the eye than at 1,
  // and kept a HiDPI screen's forest at rest over its processor aim.
  const double r = drawnTreeRadius(tree.radius);
  const Point p = tree.point;
  const bool shown = p.x + 2 * r >= view.minX() && p.x - 2 * r <= view.maxX() && p.y + 3 * r >= view.minY() &&
                     p.y - 3 * r <= view.maxY();
  if (!shown) return std::numeric_limits<double>::infinity();
  const double s = forestSeconds;
  const double phi = tree.phase;
  const double step = 1 / std::max(swayReach(sprite) * cameraState.zoom, 1.0);
  const double angle = -(0.018 * std::sin(phi + 1.1 * s) + 0.009 * std::sin(phi + 0.51 * s));
  sprite.setZRotation(std::round(angle / step) * step);
  return step / swaySpeed;
}

void GraphScene::growTree(SpriteNode& sprite, const TreeID& id) {
  const double age = forestSeconds - treeBirths.value(id, -1);
  forestGrowing = forestGrowing || age < 0.85;
  if (age <= 0)
    sprite.setScale(0.05, 0);
  else if (age >= 0.85)
    sprite.setScale(1, 1);
  else {
    const double u = age / 0.85;
    sprite.setScale(1 + 0.48 * std::exp(-8 * u) * std::sin(13 * u),
                    std::max(0.0, 1 - std::exp(-7 * u) * std::cos(13 * u)));
  }
  sprite.setHidden(age < 0);
}

void GraphScene::reconcileForest() {
  for (SceneNode* node : {static_cast<SceneNode*>(ground_), canopy_, static_cast<SceneNode*>(clouds_),
                          static_cast<SceneNode*>(forestParticles_)})
    node->setHidden(!forest_);
  // The root header stands above the root tree in forest mode only.
  for (const GraphItem& item : items_) {
    if (item.kind != GraphItem::Kind::root) continue;
    SpriteNode* sprite = sprites.value(item.id);
    SceneNode* parent = home(item);
    if (sprite && sprite->parent() != parent && sprite->parent() != lifted_) parent->addChild(sprite->detach());
  }
  const GraphItem* root = nullptr;
  for (const GraphItem& item : items_)
    if (item.kind == GraphItem::Kind::root) {
      root = &item;
      break;
    }
  if (forest_ && root)
    rootDecoration_->place(root->displayFrame(cameraState.zoom));
  else
    rootDecoration_->setHidden(true);
  if (forest_) {
    reconcileTrees();
    return;
  }
  canopy_->removeAllChildren();
  trees.clear();
  treeData.clear();
  treeBirths.clear();
}

void GraphScene::reconcileTrees() {
  if (!atlas) {
    admitted = Rect::null();  // a later dirty frame reconciles again
    return;
  }
  const QList<ForestGeometry::Tree> result = treesInView();
  const int earlier = int(trees.size());
  removeTreesBut(result);
  const bool planting = !reduced() && earlier == 0;
  int bursts = 0;
  for (const auto& tree : result) standTree(tree, planting, bursts);
}

QList<ForestGeometry::Tree> GraphScene::treesInView() const {
  const QSizeF s = size();
  const QList<Rect>& rects = index.bounds();
  const auto blocked = [&](Point p, double r) {
    const double reach = r + 64;
    for (int i : index.query(Rect(p.x - reach, p.y - reach, 2 * reach, 2 * reach))) {
      const Rect& b = rects[i];
      const double dx = std::max({b.minX() - p.x, 0.0, p.x - b.maxX()});
      const double dy = std::max({b.minY() - p.y, 0.0, p.y - b.maxY()});
      if (dx * dx + dy * dy < reach * reach) return true;
    }
    return roadIndex().blocks(p, r);
  };
  return ForestGeometry::trees(cameraState, Size{s.width(), s.height()}, 256, blocked);
}

void GraphScene::removeTreesBut(const QList<ForestGeometry::Tree>& kept) {
  QSet<std::pair<std::int64_t, std::int64_t>> keep;
  for (const auto& tree : kept) keep.insert({tree.id.column, tree.id.row});
  for (auto it = trees.begin(); it != trees.end();) {
    if (keep.contains({it.key().column, it.key().row})) {
      ++it;
      continue;
    }
    it.value()->removeFromParent();
    treeData.remove(it.key());
    treeBirths.remove(it.key());
    it = trees.erase(it);
  }
}

void GraphScene::standTree(const ForestGeometry::Tree& tree, bool planting, int& bursts) {
  const Point p = tree.point;
  const double r = drawnTreeRadius(tree.radius);
  const double d = 2 * r * cameraState.zoom * density();
  const int level = d <= 48 ? 3 : d <= 96 ? 2 : d <= 192 ? 1 : 0;
  const TexturePointer& texture = (*atlas)[std::size_t(std::clamp(tree.variant, 0, 7))][std::size_t(level)];
  SpriteNode* sprite = trees.value(tree.id);
  if (!sprite) {
    sprite = canopy_->addChild(std::make_unique<SpriteNode>());
    trees.insert(tree.id, sprite);
    treeBirths.insert(tree.id, treeBirth(p, r, planting, bursts));
  }
  sprite->setTexture(texture);
  sprite->setSize(QSizeF(2 * r, 2.333 * r));
  sprite->setAnchor(QPointF(0.5, 0.164));
  sprite->setPosition(QPointF(p.x, -(p.y + 0.65 * tree.radius)));
  sprite->setZPosition(std::clamp((p.y - admitted.midY()) / std::max(admitted.height, 1.0) * 0.8, -0.45, 0.45));
  treeData.insert(tree.id, tree);
}

double GraphScene::treeBirth(Point p, double r, bool planting, int& bursts) {
  // A tree that comes into view stands grown; those of the first planting
  // grow in from the view's top-left to its bottom-right, the first few with
  // a burst.
  if (!planting) return forestSeconds - 1;
  const double h = forestHash(std::llround(p.x), std::llround(p.y), 43);
  const double birth = forestSeconds + ForestAnimation::delay(p, cameraState, size()) + 0.18 + 0.12 * h;
  if (bursts < 18) {
    ++bursts;
    forestParticles_->burst(Point{p.x, p.y + 0.6 * r}, birth, bursts);
  }
  return birth;
}

void GraphScene::dropUnshownPictures() {
  clouds_->dropUnshown();
  terrain_->dropIdle();
}

void GraphScene::resetForest() {
  canopy_->removeAllChildren();
  terrain_->reset();
  clouds_->reset();
  forestParticles_->clear();
  rootDecoration_->setHidden(true);
  trees.clear();
  treeData.clear();
  treeBirths.clear();
  forestSeconds = 0;
  forestFrame.reset();
}

}  // namespace sylvarin
