#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sylvarin {

// A bitmap a sprite shows: premultiplied ARGB32 pixels drawn over `points`
// (the size the picture was made for). Textures are shared, immutable values;
// a sprite "shows the same texture" when it holds the same object.
class SceneTexture {
 public:
  // Converts to premultiplied ARGB32 once, here, so no draw converts again.
  SceneTexture(QImage image, QSizeF points);
  // Shows only `source` (pixels) of the picture; the pixels around it are
  // still there for smooth sampling at the edges.
  SceneTexture(QImage image, QSizeF points, QRectF source);
  const QImage& image() const { return image_; }
  const QRectF& source() const { return source_; }
  QSizeF points() const { return points_; }
  // Pixel bytes, the cost the texture cache counts.
  qint64 cost() const { return qint64(image_.width()) * image_.height() * 4; }

  // The picture with `color` blended over it by `factor`, alpha kept; made
  // once per colour and factor and kept with the texture (main thread only).
  const QImage& tinted(const QColor& color, double factor) const;
  // The part of `source` (pixels) outside which every pixel is wholly
  // transparent, grown by a pixel for what smooth sampling spreads; found
  // once (main thread only). Empty when nothing shows.
  const QRectF& inked() const;

 private:
  QImage image_;
  QSizeF points_;
  QRectF source_;
  mutable QRectF inked_;
  mutable bool inkedFound_ = false;
  mutable QImage tinted_;
  mutable QRgb tintColor_ = 0;
  mutable double tintFactor_ = -1;
};
using TexturePointer = std::shared_ptr<const SceneTexture>;

// The screen layers a renderer may cache. Each node belongs to the layer of
// its nearest ancestor (or itself) that names one; the layers are drawn in
// this order, so the nodes of one layer must not interleave in z with
// another's. Nodes above every layer root (the scene and the world) touch all.
enum class SceneLayer : int { inherit = -1, ground = 0, middle = 1, cards = 2, top = 3 };
inline constexpr int sceneLayerCount = 4;

class SceneTree;

// A retained node in y-up local space. Children are owned; z adds to the
// parent's, and at equal z the tree order decides (the later child on top).
// Every change goes through a setter, which marks the node's layer changed so
// that renderers know when a cached layer is stale.
class SceneNode {
 public:
  enum class Type { node, sprite, shape, label, crop };

  explicit SceneNode(Type type = Type::node) : type_(type), serial_(newSerial()) {}
  virtual ~SceneNode();
  SceneNode(const SceneNode&) = delete;
  SceneNode& operator=(const SceneNode&) = delete;

  Type type() const { return type_; }
  const QString& name() const { return name_; }
  void setName(const QString& name) { name_ = name; }

  QPointF position() const { return position_; }
  void setPosition(QPointF p);
  double xScale() const { return xScale_; }
  double yScale() const { return yScale_; }
  void setScale(double s) { setScale(s, s); }
  void setScale(double x, double y);
  // Radians, counter-clockwise in the node's y-up space, about its position.
  double zRotation() const { return rotation_; }
  void setZRotation(double radians);
  double zPosition() const { return z_; }
  void setZPosition(double z);
  double alpha() const { return alpha_; }
  void setAlpha(double a);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);

  SceneLayer layer() const { return layer_; }
  void setLayer(SceneLayer layer);
  // The layer this node draws in, inherit when none above names one.
  SceneLayer effectiveLayer() const;

  SceneNode* parent() const { return parent_; }
  const std::vector<std::unique_ptr<SceneNode>>& children() const { return children_; }
  // Takes ownership and returns the node, typed as given.
  template <typename T>
  T* addChild(std::unique_ptr<T> child) {
    T* raw = child.get();
    adopt(std::move(child));
    return raw;
  }
  // Destroys the node (and its subtree); the pointer is dangling afterwards.
  void removeFromParent();
  // Takes the node out of its parent and hands it over, subtree and all (to
  // move it under another parent); null when it has no parent.
  std::unique_ptr<SceneNode> detach();
  void removeAllChildren();

  // Moves on every change of this node itself (unique over all nodes, so a
  // node made where a freed one stood never repeats the freed one's value).
  std::uint64_t version() const { return version_; }
  // Set once, unique over all nodes: who this node is, where a freed node's
  // address may come back.
  std::uint64_t serial() const { return serial_; }

  // Point in this node's space to its parent's (y up).
  QPointF toParent(QPointF p) const { return {position_.x() + p.x() * xScale_, position_.y() + p.y() * yScale_}; }

 protected:
  void touch();
  static std::uint64_t newSerial();

 private:
  // A change of position or scale: the camera's own, or a content change.
  void moved();
  friend class SceneTree;
  void adopt(std::unique_ptr<SceneNode> child);
  SceneTree* tree() const;

  Type type_;
  QString name_;
  QPointF position_;
  double xScale_ = 1;
  double yScale_ = 1;
  double rotation_ = 0;
  double z_ = 0;
  double alpha_ = 1;
  bool hidden_ = false;
  SceneLayer layer_ = SceneLayer::inherit;
  bool camera_ = false;
  std::uint64_t version_ = 0;
  std::uint64_t serial_;
  SceneNode* parent_ = nullptr;
  std::vector<std::unique_ptr<SceneNode>> children_;
};

// A textured quad: `size` in local points around `anchor` (0…1 from the
// bottom-left, default the centre), optionally tinted towards `color`.
class SpriteNode : public SceneNode {
 public:
  SpriteNode() : SceneNode(Type::sprite) {}
  const TexturePointer& texture() const { return texture_; }
  void setTexture(TexturePointer texture);
  QSizeF size() const { return size_; }
  void setSize(QSizeF size);
  QPointF anchor() const { return anchor_; }
  void setAnchor(QPointF anchor);
  QColor color() const { return color_; }
  double colorBlendFactor() const { return blend_; }
  void setTint(const QColor& color, double factor);

 private:
  TexturePointer texture_;
  QSizeF size_;
  QPointF anchor_{0.5, 0.5};
  QColor color_ = Qt::white;
  double blend_ = 0;
};

// A path stroked and filled in local space; the line width is in local units,
// so it scales with the node (a width of 1/zoom inside the world stays one
// screen point wide). An alpha below 1 fades the whole shape evenly, as if it
// were drawn opaque and then laid over at that alpha.
class ShapeNode : public SceneNode {
 public:
  ShapeNode() : SceneNode(Type::shape) {}
  const QPainterPath& path() const { return path_; }
  void setPath(QPainterPath path);
  QColor strokeColor() const { return stroke_; }
  void setStrokeColor(const QColor& c);
  QColor fillColor() const { return fill_; }
  void setFillColor(const QColor& c);
  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double w);
  // Hairlines on whole points (the grid) stay crisp drawn aliased.
  bool antialiased() const { return antialiased_; }
  void setAntialiased(bool on);

 private:
  QPainterPath path_;
  bool antialiased_ = true;
  QColor stroke_ = Qt::white;
  QColor fill_ = Qt::transparent;
  double lineWidth_ = 1;
};

// One line of text whose bottom-left corner (descent included) sits at the
// node's position.
class LabelNode : public SceneNode {
 public:
  LabelNode() : SceneNode(Type::label) {}
  const QString& text() const { return text_; }
  void setText(const QString& text);
  const QFont& font() const { return font_; }
  void setFont(const QFont& font);
  QColor color() const { return color_; }
  void setColor(const QColor& c);

 private:
  QString text_;
  QFont font_;
  QColor color_ = Qt::black;
};

// Draws its children only inside `mask` (local space, hard edges).
class CropNode : public SceneNode {
 public:
  CropNode() : SceneNode(Type::crop) {}
  const QPainterPath& mask() const { return mask_; }
  void setMask(QPainterPath mask);

 private:
  QPainterPath mask_;
};

// The root of a node tree: the scene's size (points), its background colour
// and the change counters of its layers.
class SceneTree : public SceneNode {
 public:
  SceneTree() = default;
  QSizeF size() const { return size_; }
  void setSize(QSizeF size);
  QColor background() const { return background_; }
  void setBackground(const QColor& c);

  // Moves whenever anything in the layer changed (nodes added, removed or
  // changed, or anything above the layer roots but the camera's move).
  std::uint64_t layerRevision(SceneLayer layer) const { return revisions_[std::size_t(layer)]; }

  // The camera node: a child of the tree whose position and uniform scale
  // place the world. Moving it changes no layer's content (only
  // `cameraRevision`), so renderers may keep world-anchored pictures of the
  // layers while the camera pans and zooms.
  SceneNode* camera() const { return camera_; }
  void setCamera(SceneNode* node);
  std::uint64_t cameraRevision() const { return cameraRevision_; }
  // Moves whenever anything at all changed.
  std::uint64_t revision() const { return total_; }
  // Calls `observer` at the next change to the tree (any layer or the
  // camera), once; watching again replaces it.
  void watchNextChange(std::function<void()> observer) { watcher_ = std::move(observer); }

 private:
  friend class SceneNode;
  void changed(SceneLayer layer);

  QSizeF size_;
  QColor background_ = Qt::white;
  void cameraMoved();

  std::array<std::uint64_t, sceneLayerCount> revisions_{};
  std::uint64_t total_ = 0;
  std::uint64_t cameraRevision_ = 0;
  SceneNode* camera_ = nullptr;
  std::function<void()> watcher_;
  void notifyWatcher();
};

}  // namespace sylvarin
