#include "scene/scene_renderer.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

namespace sylvarin {

// One node to draw: its accumulated z and tree position, its local-to-scene
// mapping and its alpha. Most nodes only scale and translate (sx, sy, tx, ty
// say all); a node under a rotation carries the whole mapping in `m`.
struct RasterSceneRenderer::Entry {
  double z;
  int order;
  const SceneNode* node;
  double sx, sy, tx, ty;
  double alpha;
  bool rotated = false;
  QTransform m;

  // Local point to the painter's y-down logical space.
  QTransform device(double height) const {
    const QTransform flip(1, 0, 0, -1, 0, height);
    if (rotated) return m * flip;
    return QTransform(sx, 0, 0, -sy, tx, height - ty);
  }
};

namespace {

struct Collector {
  SceneLayer wanted;
  bool any;  // collect every layer (inside a crop)
  std::vector<RasterSceneRenderer::Entry>* out;
  int order = 0;
};

}  // namespace

// The mapping of a parent and its rotation flag, passed down the walk.
struct Mapping {
  double sx = 1, sy = 1, tx = 0, ty = 0;
  bool rotated = false;
  QTransform m;
};

static Mapping childMapping(const Mapping& parent, const SceneNode& node) {
  Mapping out;
  if (!parent.rotated && node.zRotation() == 0) {
    out.tx = parent.tx + node.position().x() * parent.sx;
    out.ty = parent.ty + node.position().y() * parent.sy;
    out.sx = parent.sx * node.xScale();
    out.sy = parent.sy * node.yScale();
    return out;
  }
  const QTransform base = parent.rotated ? parent.m : QTransform(parent.sx, 0, 0, parent.sy, parent.tx, parent.ty);
  QTransform local;
  local.translate(node.position().x(), node.position().y());
  local.rotateRadians(node.zRotation());
  local.scale(node.xScale(), node.yScale());
  out.m = local * base;
  out.rotated = true;
  // The axis scales for what reads them (line widths, label sizes).
  out.sx = std::hypot(out.m.m11(), out.m.m12());
  out.sy = std::hypot(out.m.m21(), out.m.m22());
  out.tx = out.m.dx();
  out.ty = out.m.dy();
  return out;
}

static void collect(const SceneNode& node, SceneLayer layer, double z, double alpha, const Mapping& parent,
                    Collector& c, bool isRoot) {
  if (node.isHidden()) return;
  if (node.layer() != SceneLayer::inherit) layer = node.layer();
  double nz = z, na = alpha;
  Mapping mine = parent;
  if (!isRoot) {
    nz += node.zPosition();
    na *= node.alpha();
    mine = childMapping(parent, node);
  }
  if (na <= 0) return;
  const bool wanted = c.any || layer == c.wanted;
  if (node.type() != SceneNode::Type::node && wanted) {
    c.out->push_back({nz, c.order++, &node, mine.sx, mine.sy, mine.tx, mine.ty, na, mine.rotated, mine.m});
    if (node.type() == SceneNode::Type::crop) return;  // its children draw inside it
  }
  // A layer root below another layer's subtree keeps its own; a subtree
  // without anything of the wanted layer is still walked (layers are marked
  // on a few roots only, so this stays cheap).
  for (const auto& child : node.children()) collect(*child, layer, nz, na, mine, c, false);
}

void RasterSceneRenderer::render(QPainter& painter, const SceneTree& tree, qreal dpr) {
  draws_ = 0;
  const QSizeF size = tree.size();
  const QSize pixels(std::max(1, int(std::ceil(size.width() * dpr))), std::max(1, int(std::ceil(size.height() * dpr))));
  for (int i = 0; i < sceneLayerCount; ++i) {
    const auto layer = SceneLayer(i);
    if (!cached(layer)) {
      if (layer == SceneLayer::ground) painter.fillRect(QRectF(QPointF(0, 0), size), tree.background());
      drawLayer(painter, tree, layer, dpr);
      continue;
    }
    Cache& cache = caches_[std::size_t(i)];
    const std::uint64_t revision = tree.layerRevision(layer);
    const bool changed = revision != cache.seen;
    const bool streaming = changed && cache.changing;
    cache.seen = revision;
    cache.changing = changed;
    if (streaming) {
      if (layer == SceneLayer::ground) painter.fillRect(QRectF(QPointF(0, 0), size), tree.background());
      drawLayer(painter, tree, layer, dpr);
      cache.valid = false;
      continue;
    }
    if (!cache.valid || cache.revision != tree.layerRevision(layer) || cache.image.size() != pixels ||
        cache.image.devicePixelRatio() != dpr) {
      if (cache.image.size() != pixels) cache.image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
      cache.image.setDevicePixelRatio(dpr);
      if (layer == SceneLayer::ground)
        cache.image.fill(tree.background());
      else
        cache.image.fill(Qt::transparent);
      QPainter p(&cache.image);
      drawLayer(p, tree, layer, dpr);
      p.end();
      cache.revision = tree.layerRevision(layer);
      cache.valid = true;
      ++builds_[std::size_t(i)];
    }
    painter.drawImage(QPointF(0, 0), cache.image);
  }
}

void RasterSceneRenderer::drawLayer(QPainter& painter, const SceneTree& tree, SceneLayer layer, qreal dpr) {
  std::vector<Entry> entries;
  Collector c{layer, false, &entries};
  collect(tree, tree.layer(), 0, 1, Mapping{}, c, true);
  drawEntries(painter, entries, tree, dpr);
}

void RasterSceneRenderer::drawEntries(QPainter& painter, std::vector<Entry>& entries, const SceneTree& tree,
                                      qreal dpr) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.z < b.z; });
  const double H = tree.size().height();
  const QRectF view(QPointF(0, 0), tree.size());
  for (const Entry& e : entries) {
    switch (e.node->type()) {
      case SceneNode::Type::sprite: {
        const auto& s = static_cast<const SpriteNode&>(*e.node);
        if (!s.texture() || s.size().isEmpty()) break;
        const double x0 = -s.anchor().x() * s.size().width();
        const double y0 = -s.anchor().y() * s.size().height();
        const QImage& picture = s.colorBlendFactor() > 0 ? s.texture()->tinted(s.color(), s.colorBlendFactor())
                                                         : s.texture()->image();
        if (e.rotated) {
          // Drawn in a y-down local frame so the picture stays upright.
          const QTransform toDevice = QTransform(1, 0, 0, -1, 0, 0) * e.device(H);
          const QRectF local(x0, -(y0 + s.size().height()), s.size().width(), s.size().height());
          if (!toDevice.mapRect(local).intersects(view)) break;
          painter.save();
          painter.setRenderHint(QPainter::Antialiasing, false);
          painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
          painter.setOpacity(e.alpha);
          painter.setWorldTransform(toDevice, true);
          painter.drawImage(local, picture, s.texture()->source());
          painter.restore();
          ++draws_;
          break;
        }
        const QRectF target = QRectF(QPointF(e.tx + e.sx * x0, H - (e.ty + e.sy * (y0 + s.size().height()))),
                                     QPointF(e.tx + e.sx * (x0 + s.size().width()), H - (e.ty + e.sy * y0)))
                                  .normalized();
        if (!target.intersects(view)) break;
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.setOpacity(e.alpha);
        painter.drawImage(target, picture, s.texture()->source());
        painter.setOpacity(1);
        ++draws_;
        break;
      }
      case SceneNode::Type::shape:
        drawShape(painter, static_cast<const ShapeNode&>(*e.node), e, tree, dpr);
        break;
      case SceneNode::Type::label: {
        const auto& l = static_cast<const LabelNode&>(*e.node);
        if (l.text().isEmpty()) break;
        const QFontMetricsF metrics(l.font());
        const QPointF at(e.tx, H - e.ty);
        const double scale = e.sx;
        const QRectF box(at.x(), at.y() - metrics.height() * scale, metrics.horizontalAdvance(l.text()) * scale,
                         metrics.height() * scale);
        if (!box.intersects(view)) break;
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setRenderHint(QPainter::TextAntialiasing, true);
        painter.setOpacity(e.alpha);
        painter.translate(at);
        painter.scale(scale, scale);
        painter.setFont(l.font());
        painter.setPen(l.color());
        painter.drawText(QPointF(0, -metrics.descent()), l.text());
        painter.restore();
        ++draws_;
        break;
      }
      case SceneNode::Type::crop: {
        const auto& crop = static_cast<const CropNode&>(*e.node);
        std::vector<Entry> inner;
        Collector c{SceneLayer::inherit, true, &inner};
        const Mapping at{e.sx, e.sy, e.tx, e.ty, e.rotated, e.m};
        for (const auto& child : crop.children()) collect(*child, SceneLayer::inherit, e.z, e.alpha, at, c, false);
        painter.save();
        painter.setClipPath(e.device(H).map(crop.mask()), Qt::IntersectClip);
        drawEntries(painter, inner, tree, dpr);
        painter.restore();
        break;
      }
      case SceneNode::Type::node:
        break;
    }
  }
}

// The pieces of a stroked path that reach `area`, as polylines flattened in
// device space. Roads span the whole graph while the view shows a part of
// it: the stroker and the rasterizer then only see what shows.
static QList<QPolygonF> visiblePieces(const QPainterPath& path, const QRectF& area) {
  auto meets = [&](QPointF a, QPointF b) {
    return std::min(a.x(), b.x()) <= area.right() && std::max(a.x(), b.x()) >= area.left() &&
           std::min(a.y(), b.y()) <= area.bottom() && std::max(a.y(), b.y()) >= area.top();
  };
  QList<QPolygonF> pieces;
  for (const QPolygonF& line : path.toSubpathPolygons()) {
    bool open = false;
    for (int i = 1; i < line.size(); ++i) {
      if (!meets(line[i - 1], line[i])) {
        open = false;
        continue;
      }
      if (!open) pieces.append(QPolygonF{line[i - 1]});
      pieces.last().append(line[i]);
      open = true;
    }
  }
  return pieces;
}

void RasterSceneRenderer::drawShape(QPainter& painter, const ShapeNode& shape, const Entry& e, const SceneTree& tree,
                                    qreal dpr) {
  if (shape.path().isEmpty()) return;
  const double H = tree.size().height();
  const QTransform toDevice = e.device(H);
  const bool stroked = shape.lineWidth() > 0 && shape.strokeColor().alpha() > 0;
  const bool filled = shape.fillColor().alpha() > 0;
  if (!stroked && !filled) return;
  const double grow = stroked ? shape.lineWidth() / 2 + 1 : 1;
  const QRectF bounds = toDevice.mapRect(shape.path().boundingRect().adjusted(-grow, -grow, grow, grow));
  const QRectF view(QPointF(0, 0), tree.size());
  const QRectF visible = bounds.intersected(view);
  if (visible.isEmpty()) return;
  // Stroked in device space: the stroker flattens curves for the pixels they
  // cover, and subpaths wholly outside the view are left out before it runs
  // (roads span the whole graph, the view shows a part of it).
  const QPainterPath device = toDevice.map(shape.path());
  const double width = shape.lineWidth() * std::abs(e.sx);
  auto paint = [&](QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing, shape.antialiased());
    p.setPen(stroked ? QPen(shape.strokeColor(), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin)
                     : QPen(Qt::NoPen));
    p.setBrush(filled ? QBrush(shape.fillColor()) : QBrush(Qt::NoBrush));
    if (filled || device.elementCount() < 64) {
      p.drawPath(device);
      return;
    }
    // One polyline at a time: the rasterizer's cost grows with the edges it
    // holds at once, and a bundle of overlapping roads as one path costs many
    // times more than the same roads drawn one by one.
    for (const QPolygonF& piece : visiblePieces(device, visible.adjusted(-width, -width, width, width)))
      p.drawPolyline(piece);
  };
  ++draws_;
  if (e.alpha >= 1) {
    painter.save();
    paint(painter);
    painter.restore();
    return;
  }
  // Opaque into the scratch layer, then laid over once at the node's alpha.
  const QRect area = visible.toAlignedRect();
  const QSize pixels(int(std::ceil(area.width() * dpr)), int(std::ceil(area.height() * dpr)));
  if (scratch_.width() < pixels.width() || scratch_.height() < pixels.height())
    scratch_ = QImage(pixels.expandedTo(scratch_.size()), QImage::Format_ARGB32_Premultiplied);
  scratch_.setDevicePixelRatio(dpr);
  scratch_.fill(Qt::transparent);
  {
    QPainter p(&scratch_);
    p.translate(-area.topLeft());
    paint(p);
  }
  painter.save();
  painter.setOpacity(e.alpha);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(QPointF(area.topLeft()), scratch_, QRectF(0, 0, pixels.width(), pixels.height()));
  painter.restore();
}

}  // namespace sylvarin
