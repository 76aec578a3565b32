// The scene's node tree, its feed from outside (size, account) and the frame:
// each frame's `update` advances the camera and the forest's clock and, when
// something changed, reconciles the nodes (graph_scene.h lists where each
// concern lives).
#include "scene/graph_scene.h"

#include "scene/frame_driver.h"
#include "ui/palette.h"
#include "ui/type_scale.h"

#include <QPainterPath>

#include <algorithm>

namespace sylvarin {

namespace {

template <typename T>
T* child(SceneNode& parent, double z, SceneLayer layer = SceneLayer::inherit) {
  auto* node = parent.addChild(std::make_unique<T>());
  node->setZPosition(z);
  node->setLayer(layer);
  return node;
}

}  // namespace

GraphScene::GraphScene(QSizeF size, JobExecutor& painters, QObject* parent, Clock& forestClock)
    : QObject(parent), forestQueue_(painters, 1), rasterQueue_(painters, RasterQueue::maxRunning) {
  cameraClock = [] { return clockSeconds(Clock::system()); };
  dirty.raised = [this] { emit changed(); };
  watchTree();
  tree_.setSize(size);
  tree_.setBackground(Palette::canvas());
  grid_ = child<ShapeNode>(tree_, -1, SceneLayer::ground);
  grid_->setStrokeColor(Palette::grid());
  grid_->setLineWidth(1);
  grid_->setAntialiased(false);
  world_ = child<SceneNode>(tree_, 0);
  tree_.setCamera(world_);
  ground_ = child<SceneNode>(*world_, 0, SceneLayer::ground);
  canopy_ = child<SceneNode>(*world_, 2, SceneLayer::middle);
  cards_ = child<SceneNode>(*world_, 4, SceneLayer::cards);
  // The headers keep their size on the screen, so each frame of a zoom
  // sizes them anew: they draw straight in the top layer, over the cards and
  // under a lifted card, and the cards' kept tiles stay as they are.
  headers_ = child<SceneNode>(*world_, 3, SceneLayer::top);
  terrain_ = ground_->addChild(std::make_unique<ForestTerrainLayer>(painters, forestClock));
  QPointer<GraphScene> self(this);
  terrain_->ready = [self] {
    if (!self) return;
    self->dirty = true;
    self->startClouds();
  };
  groupLayer_ = child<SceneNode>(*world_, 1.5, SceneLayer::ground);
  // The root tree sways at 30 Hz; it draws in the uncached top layer so the
  // cards' cached layer is not redrawn with it, and the root header's sprite
  // stands above it in forest mode so the business card stays in sight.
  rootDecoration_ = child<ForestRoot>(*world_, 9, SceneLayer::top);
  rootHeader_ = child<SceneNode>(*world_, 9.5, SceneLayer::top);
  forestParticles_ = child<ForestParticles>(*world_, 3, SceneLayer::middle);
  // The clouds lie in screen space: they lag behind the camera and drift.
  clouds_ = tree_.addChild(std::make_unique<ForestClouds>(painters));
  clouds_->setZPosition(3.5);
  clouds_->setLayer(SceneLayer::middle);
  clouds_->ready = [self] {
    if (self) self->dirty = true;
  };
  // The hovered card and the cards of a drag stand here, above every other
  // card and header and above the root tree and its header, drawn after the
  // cached layers so that lifting or moving them redraws none of those.
  lifted_ = child<SceneNode>(*world_, 4, SceneLayer::top);
  marquee_ = child<ShapeNode>(*world_, 30, SceneLayer::top);
  marquee_->setStrokeColor(Palette::accent());
  QColor wash = Palette::accent();
  wash.setAlphaF(0.08);
  marquee_->setFillColor(wash);
  paths_ = child<ShapeNode>(*world_, 3, SceneLayer::ground);
  // While cards are dragged their roads and group labels are drawn apart,
  // straight each frame, so the kept ground with every other road stays as
  // it is.
  movingPaths_ = child<ShapeNode>(*world_, 3, SceneLayer::middle);
  movingGroups_ = child<SceneNode>(*world_, 1.5, SceneLayer::middle);
  for (ShapeNode* roads : {paths_, movingPaths_}) {
    roads->setLineWidth(1.6);
    roads->setStrokeColor(Palette::wire());
    roads->setAlpha(0.48);
  }
  // The forest layers stay hidden and unfed while the plain graph shows.
  for (SceneNode* forestNode : std::initializer_list<SceneNode*>{ground_, canopy_, forestParticles_, clouds_, rootDecoration_})
    forestNode->setHidden(true);
  labelFont_ = TypeScale::native(14, QFont::Normal);
  labelFont_.setHintingPreference(QFont::PreferNoHinting);
  reindex();
}

GraphScene::~GraphScene() {
  // The nodes taken down with the tree tell no one.
  tree_.watchNextChange(nullptr);
  dirty.raised = nullptr;
}

void GraphScene::setPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  emit pausedChanged(paused);
}

// ---------------------------------------------------------------- feed

void GraphScene::setSize(QSizeF size) {
  if (size == tree_.size()) return;
  tree_.setSize(size);
  didChangeSize();
}

void GraphScene::didChangeSize() {
  // A zoom or coast the owner began counts as a move even before its first
  // frame changed the camera.
  if (motionRunning()) firstView_.reset();
  stopCameraMotion(true);
  admitted = Rect::null();
  dirty = true;
  if (firstView_ && *firstView_ == cameraState) {
    showFirstView();
    if (reframedFirstView) reframedFirstView(cameraState);
  } else {
    firstView_.reset();
  }
}

void GraphScene::resetAccount() {
  cameraMotion.reset();
  revealHeld_ = false;
  revealHiding_ = false;
  workspaceCame_ = false;
  for (SceneNode* layer : {cards_, headers_, rootHeader_, groupLayer_}) layer->setHidden(false);
  paths_->setHidden(roadsHidden());
  firstView_.reset();
  resetForest();
  cards_->removeAllChildren();
  headers_->removeAllChildren();
  rootHeader_->removeAllChildren();
  lifted_->removeAllChildren();
  sprites.clear();
  resetTextures();
  allItems.clear();
  resetSelection();
  resetGestures();
  items_.clear();
  groups.clear();
  resetGroupLabels();
  reindex();
  reconciled_ = Reconciled();
  paths_->setPath(QPainterPath());
  movingPaths_->setPath(QPainterPath());
  admitted = Rect::null();
  dirty = true;
}

// ---------------------------------------------------------------- frame

void GraphScene::update(double t) {
  forestClock(t);
  clouds_->beginFrame();
  advanceCameraMotion();
  const bool placed = dirty;
  if (placed) placeFrame();
  holdReveal(t);
  if (forest_) forestAnimationStep(t, placed);
  // Cloud blocks still waiting for their turn take the rest of the frame's
  // budget.
  if (forest_ && clouds_->settling()) clouds_->proceed();
  // What changes the tree from here to the next frame (a ground tile or a
  // texture delivered, a logo) asks for that frame.
  watchTree();
}

void GraphScene::placeFrame() {
  refreshGrid();
  const Camera& c = cameraState;
  world_->setPosition(QPointF(c.x, size().height() - c.y));
  world_->setScale(c.zoom);
  if (forest_) feedForest();
  // With the padded view still covering the view at the same zoom and the
  // same split of roads and groups, only what changed is reconciled.
  if (!admitted.isNull() && admitted.contains(visibleRect()) && reconciledZoom == c.zoom && sameSplit()) {
    reconcileMoved();
    reconcileMarked();
  } else {
    fullReconcile();
  }
  placedSelection = selected;
  placedHover = hoveredID;
  texturesReady = false;
  dirty = false;
  startForestPreparation();
}

void GraphScene::watchTree() {
  tree_.watchNextChange([this] { emit changed(); });
}

bool GraphScene::animating() const {
  return motionRunning() || dirty || revealHeld_ || (forest_ && (!reduced() || clouds_->settling()));
}

void GraphScene::holdReveal(double t) {
  if (!revealHeld_) return;
  if (revealSince_ < 0) revealSince_ = t;
  // Only the cards in sight: those of the padded view's margin are painted
  // after them and show no one a blank card.
  const TexturePointer blank = placeholderTexture();
  const Rect sight = visibleRect();
  int waiting = 0;
  for (auto it = sprites.cbegin(); it != sprites.cend(); ++it) {
    if (it.value()->texture() != blank) continue;
    const auto found = itemByID.constFind(it.key());
    waiting += found == itemByID.constEnd() || index.meets(*found, sight) ? 1 : 0;
  }
  if (revealWaiting_ < 0 || waiting < revealWaiting_) {
    revealWaiting_ = waiting;
    revealCameAt_ = t;
    revealStalled_ = 0;
  } else {
    ++revealStalled_;
  }
  const bool coming = revealStalled_ < revealMostStalled || t - revealCameAt_ < revealMostHeld;
  const bool hold = waiting > 0 && coming && t - revealSince_ < revealLongestHeld;
  // The roads and group labels wait with the cards they join: shown alone
  // they draw a web of lines to nowhere.
  revealHiding_ = hold;
  for (SceneNode* layer : {cards_, headers_, rootHeader_, groupLayer_})
    if (layer->isHidden() != hold) layer->setHidden(hold);
  if (paths_->isHidden() != roadsHidden()) paths_->setHidden(roadsHidden());
  if (!hold) revealHeld_ = false;
}

bool GraphScene::roadsHidden() const {
  // In the forest the terrain paints the roads.
  return forest_ || revealHiding_;
}

void GraphScene::refreshGrid() {
  if (forest_) {
    grid_->setHidden(true);
    return;
  }
  grid_->setHidden(false);
  const QSizeF s = size();
  if (s == gridSize_ && !grid_->path().isEmpty()) return;
  gridSize_ = s;
  QPainterPath path;
  for (double x = 0; x <= s.width(); x += 24) {
    path.moveTo(x, 0);
    path.lineTo(x, s.height());
  }
  for (double y = 0; y <= s.height(); y += 24) {
    path.moveTo(0, y);
    path.lineTo(s.width(), y);
  }
  grid_->setPath(path);
}

}  // namespace sylvarin
