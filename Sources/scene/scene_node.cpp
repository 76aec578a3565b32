/*
 * Keeps the books on changes in a retained node tree and prepares the textures its sprites show. A
 * change to a node goes through touch() or moved(), which gives the node a fresh version and
 * climbs the parents to the root. If the root is a SceneTree, its counters rise and a waiting
 * observer is called once. Moving or scaling the camera node takes a separate path that leaves the
 * layer counters alone. Textures work out their tinted copy and inked bounds on demand and cache
 * them in mutable members without a lock.
 */
#include "scene/scene_node.h"

#include <QPainter>

#include <algorithm>
#include <atomic>

namespace sylvarin {

// `source_` is read from the member `image_`, not from the parameter, which may already have been
// moved from; this relies on `image_` being declared first.
SceneTexture::SceneTexture(QImage image, QSizeF points)
    : image_(image.format() == QImage::Format_ARGB32_Premultiplied
                 ? std::move(image)
                 : image.convertToFormat(QImage::Format_ARGB32_Premultiplied)),
      points_(points),
      source_(QRectF(image_.rect())) {}

SceneTexture::SceneTexture(QImage image, QSizeF points, QRectF source)
    : SceneTexture(std::move(image), points) {
  source_ = source;
}

// Only the latest tint is kept: another colour or factor repaints `tinted_`, so a reference handed
// out earlier then shows the new tint.
const QImage& SceneTexture::tinted(const QColor& color, double factor) const {
  if (factor <= 0) return image_;
  if (tinted_.isNull() || tintColor_ != color.rgba() || tintFactor_ != factor) {
    // SourceAtop keeps the picture's alpha: colour c becomes c·(1−f) + tint·f.
    tinted_ = image_.copy();
    QPainter p(&tinted_);
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    QColor over = color;
    // The factor replaces the colour's own alpha. On an opaque pixel, a channel of 200 tinted
    // towards 100 by 0.25 becomes 150 + 25 = 175.
    over.setAlphaF(std::clamp(factor, 0.0, 1.0));
    p.fillRect(tinted_.rect(), over);
    p.end();
    tintColor_ = color.rgba();
    tintFactor_ = factor;
  }
  return tinted_;
}

const QRectF& SceneTexture::inked() const {
  if (inkedFound_) return inked_;
  inkedFound_ = true;
  // (The pixels just around the source are sampled at its edges too.)
  const QRect area = source_.toAlignedRect().adjusted(-1, -1, 1, 1).intersected(image_.rect());
  // The bounds start inside out, so that x1 < x0 still holds after the scan if no pixel had any
  // alpha, and `inked_` stays empty.
  int x0 = area.right() + 1, x1 = area.left() - 1, y0 = area.bottom() + 1, y1 = area.top() - 1;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image_.constScanLine(y));
    int first = area.left();
    while (first <= area.right() && qAlpha(line[first]) == 0) ++first;
    if (first > area.right()) continue;
    // Needs no bounds check: `first` is a visible pixel in this row, so the scan from the right
    // stops there at the latest.
    int last = area.right();
    while (qAlpha(line[last]) == 0) --last;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last);
    y0 = std::min(y0, y);
    y1 = y;
  }
  // A pixel covers x to x + 1, hence +2 on the far side: a lone pixel at 5 gives 4 to 7, one pixel
  // of margin either way.
  if (x1 >= x0) inked_ = QRectF(QPointF(x0 - 1, y0 - 1), QPointF(x1 + 2, y1 + 2)).intersected(source_);
  return inked_;
}

SceneNode::~SceneNode() = default;

SceneTree* SceneNode::tree() const {
  const SceneNode* n = this;
  while (n->parent_) n = n->parent_;
  // The type test spares the cast for roots that cannot be a tree; a subtree not attached to one
  // yields null.
  return n->type_ == Type::node ? dynamic_cast<SceneTree*>(const_cast<SceneNode*>(n)) : nullptr;
}

SceneLayer SceneNode::effectiveLayer() const {
  for (const SceneNode* n = this; n; n = n->parent_)
    if (n->layer_ != SceneLayer::inherit) return n->layer_;
  return SceneLayer::inherit;
}

namespace {
std::uint64_t nextVersion = 0;  // main thread only, like the trees
// Atomic, unlike the version counter; relaxed order is enough because serials need only be unique,
// not ordered against other memory.
std::atomic<std::uint64_t> nextSerial{0};
}  // namespace

std::uint64_t SceneNode::newSerial() { return nextSerial.fetch_add(1, std::memory_order_relaxed) + 1; }

void SceneNode::moved() {
  if (camera_) {
    version_ = ++nextVersion;
    if (SceneTree* root = tree()) root->cameraMoved();
    return;
  }
  touch();
}

// The nearest layer named on the way up wins: a sprite set to inherit below a `cards` node raises
// only that counter. Without a SceneTree at the root only the version moves.
void SceneNode::touch() {
  version_ = ++nextVersion;
  SceneLayer layer = SceneLayer::inherit;
  const SceneNode* n = this;
  for (; n->parent_; n = n->parent_)
    if (layer == SceneLayer::inherit) layer = n->layer_;
  // The loop stops before looking at the root's own layer, so it is checked here.
  if (layer == SceneLayer::inherit) layer = n->layer_;
  if (auto* root = dynamic_cast<SceneTree*>(const_cast<SceneNode*>(n))) root->changed(layer);
}

void SceneNode::setPosition(QPointF p) {
  if (p == position_) return;
  position_ = p;
  moved();
}

void SceneNode::setScale(double x, double y) {
  if (x == xScale_ && y == yScale_) return;
  xScale_ = x;
  yScale_ = y;
  moved();
}

void SceneNode::setZRotation(double radians) {
  if (radians == rotation_) return;
  rotation_ = radians;
  // Rotation skips moved(), so turning even the camera node counts as a change of content.
  touch();
}

void SceneNode::setZPosition(double z) {
  if (z == z_) return;
  z_ = z;
  touch();
}

void SceneNode::setAlpha(double a) {
  if (a == alpha_) return;
  alpha_ = a;
  touch();
}

void SceneNode::setHidden(bool hidden) {
  if (hidden == hidden_) return;
  hidden_ = hidden;
  touch();
}

void SceneNode::setLayer(SceneLayer layer) {
  if (layer == layer_) return;
  // Touched on both sides of the assignment, as the node leaves one layer and enters another: from
  // `ground` to `top`, counters 0 and 3 both rise.
  touch();
  layer_ = layer;
  touch();
}

void SceneNode::adopt(std::unique_ptr<SceneNode> child) {
  if (!child) return;
  child->parent_ = this;
  children_.push_back(std::move(child));
  // Touched only once `parent_` is set, or the climb would not reach the tree.
  children_.back()->touch();
}

// The owning pointer that detach() returns is dropped at once, which destroys the subtree; a node
// without a parent is left as it is.
void SceneNode::removeFromParent() { detach(); }

std::unique_ptr<SceneNode> SceneNode::detach() {
  SceneNode* parent = parent_;
  if (!parent) return nullptr;
  auto& list = parent->children_;
  auto it = std::find_if(list.begin(), list.end(), [this](const auto& c) { return c.get() == this; });
  if (it == list.end()) return nullptr;
  // Mark the layer before the node leaves, while it still knows its place.
  touch();
  std::unique_ptr<SceneNode> self = std::move(*it);
  list.erase(it);
  self->parent_ = nullptr;
  return self;
}

void SceneNode::removeAllChildren() {
  if (children_.empty()) return;
  for (auto& child : children_) child->touch();
  children_.clear();
}

void SpriteNode::setTexture(TexturePointer texture) {
  // Compares pointers, so equal pixels in another texture object still count as a change.
  if (texture == texture_) return;
  texture_ = std::move(texture);
  touch();
}

void SpriteNode::setSize(QSizeF size) {
  if (size == size_) return;
  size_ = size;
  touch();
}

void SpriteNode::setAnchor(QPointF anchor) {
  if (anchor == anchor_) return;
  anchor_ = anchor;
  touch();
}

void SpriteNode::setTint(const QColor& color, double factor) {
  if (color == color_ && factor == blend_) return;
  color_ = color;
  blend_ = factor;
  touch();
}

void ShapeNode::setPath(QPainterPath path) {
  if (path == path_) return;
  path_ = std::move(path);
  touch();
}

void ShapeNode::setStrokeColor(const QColor& c) {
  if (c == stroke_) return;
  stroke_ = c;
  touch();
}

void ShapeNode::setFillColor(const QColor& c) {
  if (c == fill_) return;
  fill_ = c;
  touch();
}

void ShapeNode::setLineWidth(double w) {
  if (w == lineWidth_) return;
  lineWidth_ = w;
  touch();
}

void ShapeNode::setAntialiased(bool on) {
  if (on == antialiased_) return;
  antialiased_ = on;
  touch();
}

void LabelNode::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  touch();
}

void LabelNode::setFont(const QFont& font) {
  if (font == font_) return;
  font_ = font;
  touch();
}

void LabelNode::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  touch();
}

// Masks are not compared, so setting an equal one still marks the layer changed.
void CropNode::setMask(QPainterPath mask) {
  mask_ = std::move(mask);
  touch();
}

void SceneTree::setSize(QSizeF size) {
  if (size == size_) return;
  size_ = size;
  changed(SceneLayer::inherit);
}

void SceneTree::setBackground(const QColor& c) {
  if (c == background_) return;
  background_ = c;
  changed(SceneLayer::inherit);
}

void SceneTree::setCamera(SceneNode* node) {
  if (camera_) camera_->camera_ = false;
  camera_ = node;
  if (node) node->camera_ = true;
  changed(SceneLayer::inherit);
}

void SceneTree::notifyWatcher() {
  // Taken before the call: the observer may watch again.
  const std::function<void()> observer = std::move(watcher_);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly to make the
  // watch fire once.
  watcher_ = nullptr;
  observer();
}

void SceneTree::cameraMoved() {
  ++total_;
  ++cameraRevision_;
  if (watcher_) notifyWatcher();
}

void SceneTree::changed(SceneLayer layer) {
  ++total_;
  if (watcher_) notifyWatcher();
  // `inherit` is -1 and cannot index the array; it stands for a change above the layer roots,
  // which makes all layers stale.
  if (layer == SceneLayer::inherit) {
    for (auto& r : revisions_) ++r;
  } else {
    ++revisions_[std::size_t(layer)];
  }
}

}  // namespace sylvarin
