// The damage that names what changed: a look of the view (every node shown,
// where, at what version, and what the top layer's sway pictures hide), the
// looks compared side by side, and what a repaint of part of the view left
// over.
#include "scene/scene_renderer_parts.h"

#include <QRegion>

#include <algorithm>
#include <unordered_map>

namespace sylvarin {

void RasterSceneRenderer::recycle(Look&& old) {
  if (old.nodes.capacity() > spare_.nodes.capacity()) spare_ = std::move(old);
  old = Look();
}

RasterSceneRenderer::Look RasterSceneRenderer::look(const SceneTree& tree, qreal dpr) const {
  Look out;
  out.nodes = std::move(spare_.nodes);
  out.nodes.clear();
  spare_ = Look();
  out.size = tree.size();
  out.dpr = dpr;
  out.background = tree.background().rgba();
  out.revision = tree.revision();
  if (!worldCamera(tree)) return out;  // not followed: every change is the whole view
  const SceneNode& camera = *tree.camera();
  const double H = out.size.height();
  out.scale = camera.xScale();
  out.origin = worldOrigin(tree, dpr);
  const QPointF shift(out.origin.x() / dpr, out.origin.y() / dpr);
  const Walk& walk = walked(tree);
  const auto& screen = walk.screen;
  const auto& world = walk.world;
  std::size_t n = 0;
  for (int i = 0; i < sceneLayerCount; ++i) n += screen[std::size_t(i)].size() + world[std::size_t(i)].size();
  out.nodes.reserve(n);
  for (int i = 0; i < sceneLayerCount; ++i)
    for (const auto* list : {&screen[std::size_t(i)], &world[std::size_t(i)]})
      for (const Entry& e : *list) {
        // A crop's children are drawn inside it and not listed: any change
        // in its layer may show inside it.
        const std::uint64_t version =
            e.node->type() == SceneNode::Type::crop ? tree.layerRevision(e.layer) : e.node->version();
        const QRectF bounds = e.world ? e.bounds.translated(shift) : e.bounds;
        out.nodes.emplace_back(e.node, Shown{version, e.node->parent(), e.sx, e.sy, e.tx, e.ty, e.alpha, e.z,
                                             e.rotated ? e.m : QTransform(), e.layer, bounds.toAlignedRect()});
      }
  // The render that follows lays the top layer's sway pictures from those
  // kept (the camera's scale as at the last render).
  if (lastWorldScale_ == 0 || lastWorldScale_ == out.scale) {
    std::vector<Entry> top = screen[std::size_t(SceneLayer::top)];
    for (const Entry& e : world[std::size_t(SceneLayer::top)]) top.push_back(e.shifted(shift));
    out.covers = coversOf(top, H, dpr);
  }
  out.valid = true;
  return out;
}

// The region `rects` cover, united in pairs, then pairs of pairs: one by
// one, each union goes through the whole region so far.
static QRegion unionOf(const std::vector<QRect>& rects) {
  std::vector<QRegion> parts(rects.begin(), rects.end());
  while (parts.size() > 1) {
    std::size_t half = 0;
    for (std::size_t i = 0; i < parts.size(); i += 2)
      parts[half++] = i + 1 < parts.size() ? parts[i].united(parts[i + 1]) : std::move(parts[i]);
    parts.resize(half);
  }
  return parts.empty() ? QRegion() : std::move(parts.front());
}

QRegion RasterSceneRenderer::difference(const Look& a, const Look& b) {
  const QRect view = viewRect(b.size);
  if (!a.valid || !b.valid || a.size != b.size || a.dpr != b.dpr || a.background != b.background ||
      a.origin != b.origin || a.scale != b.scale)
    return QRegion(view);
  if (a.revision == b.revision) return QRegion();
  std::vector<QRect> rects;
  auto add = [&](const QRect& r) {
    const QRect shown = r.intersected(view);
    if (!shown.isEmpty()) rects.push_back(shown);
  };
  // A node under the top layer that stays under a cover shows nothing of
  // its change: where the cover itself changed, its own bounds are damaged.
  auto under = [](const Shown& shown, const Look& look) {
    return shown.layer != SceneLayer::top && hidden(shown.bounds, look.dpr, look.covers);
  };
  auto compare = [&](const Shown& o, const Shown& now) {
    if (o.version != now.version || o.parent != now.parent || o.sx != now.sx || o.sy != now.sy || o.tx != now.tx ||
        o.ty != now.ty || o.alpha != now.alpha || o.z != now.z || o.m != now.m || o.layer != now.layer ||
        o.bounds != now.bounds) {
      if (under(o, a) && under(now, b)) return;
      add(o.bounds);
      add(now.bounds);
    }
  };
  // Side by side while both list the same nodes (a frame that only moved
  // some), then by node for the rest: those that came, went or moved in
  // the order.
  std::size_t same = 0;
  for (const std::size_t n = std::min(a.nodes.size(), b.nodes.size());
       same < n && a.nodes[same].first == b.nodes[same].first; ++same)
    compare(a.nodes[same].second, b.nodes[same].second);
  if (same < a.nodes.size() || same < b.nodes.size()) {
    std::unordered_map<const SceneNode*, const Shown*> before;
    before.reserve(a.nodes.size() - same);
    for (std::size_t i = same; i < a.nodes.size(); ++i) before.emplace(a.nodes[i].first, &a.nodes[i].second);
    for (std::size_t i = same; i < b.nodes.size(); ++i) {
      const auto& [node, now] = b.nodes[i];
      const auto found = before.find(node);
      if (found == before.end()) {
        if (!under(now, b)) add(now.bounds);
        continue;
      }
      compare(*found->second, now);
      before.erase(found);
    }
    for (const auto& [node, gone] : before)
      if (!under(*gone, a)) add(gone->bounds);
  }
  // Past a few hundred pieces the region costs more than the view.
  if (rects.size() > 384) return QRegion(view);
  // Pieces that overlap or lie close, and whose bounds are not much larger
  // than they are, are drawn as one rectangle: a render of part of the view
  // draws each rectangle of it on its own (see renderWorld), and a region of
  // many small overlapping pieces falls apart into many more bands.
  const auto area = [](const QRect& r) { return qint64(r.width()) * r.height(); };
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < rects.size(); ++i)
      for (std::size_t j = i + 1; j < rects.size(); ++j) {
        const QRect both = rects[i].united(rects[j]);
        // Not when their bounds are much larger than they are: the blocks
        // of drifting clouds, old and new, would grow into the whole view.
        if (area(both) * 4 > (area(rects[i]) + area(rects[j])) * 5) continue;
        rects[i] = both;
        rects[j] = rects.back();
        rects.pop_back();
        merged = true;
        --j;
      }
  }
  return unionOf(rects);
}

QRegion RasterSceneRenderer::damage(const SceneTree& tree, qreal dpr) {
  tracking_ = true;
  recycle(std::move(pending_));
  pending_ = look(tree, dpr);
  pendingChange_ = difference(shown_, pending_);
  pendingBase_ = shownSerial_;
  return pendingChange_.united(leftover_);
}

}  // namespace sylvarin
