#pragma once

#include "scene/scene_node.h"

#include <QImage>
#include <QPainter>

#include <array>
#include <cstdint>

namespace sylvarin {

// Draws a node tree. The painter covers the tree's size in logical points,
// y down from the top-left (QPainter's own orientation); the tree is y up from
// the bottom-left, so a scene point (x, y) lands at (x, H − y).
class SceneRenderer {
 public:
  virtual ~SceneRenderer() = default;
  virtual void render(QPainter& painter, const SceneTree& tree, qreal devicePixelRatio) = 0;
};

// The renderer on Qt's raster engine. Its rules keep a busy frame cheap on a
// CPU: every draw is culled against the view; images are drawn smoothly but
// without antialiasing (edges of axis-aligned quads need none), shapes and text
// antialiased; a translucent shape is drawn opaque into a scratch layer and
// laid over at its alpha (a translucent pen per path costs ten times more);
// the ground and cards layers are kept as screen images and redrawn only when
// something in them, the size or the pixel ratio changed.
class RasterSceneRenderer final : public SceneRenderer {
 public:
  void render(QPainter& painter, const SceneTree& tree, qreal devicePixelRatio) override;

  // How often each layer was drawn afresh (for tests and benchmarks).
  std::uint64_t layerBuilds(SceneLayer layer) const { return builds_[std::size_t(layer)]; }
  // Draws that reached the painter in the last render (after culling).
  int lastDraws() const { return draws_; }

  // Whether a layer is kept as a screen image between frames.
  static bool cached(SceneLayer layer) { return layer == SceneLayer::ground || layer == SceneLayer::cards; }

  // One node ready to draw (defined with the renderer).
  struct Entry;

 private:
  struct Cache {
    QImage image;
    std::uint64_t revision = 0;
    bool valid = false;
    // The layer's revision at the previous frame, and whether it had moved
    // then: a layer that changes frame after frame (the forest ground while
    // panning) is drawn straight to the screen, not built and then copied.
    std::uint64_t seen = ~std::uint64_t(0);
    bool changing = false;
  };
  void drawLayer(QPainter& painter, const SceneTree& tree, SceneLayer layer, qreal dpr);
  void drawEntries(QPainter& painter, std::vector<Entry>& entries, const SceneTree& tree, qreal dpr);
  void drawShape(QPainter& painter, const ShapeNode& shape, const Entry& e, const SceneTree& tree, qreal dpr);

  std::array<Cache, sceneLayerCount> caches_;
  std::array<std::uint64_t, sceneLayerCount> builds_{};
  QImage scratch_;
  int draws_ = 0;
};

}  // namespace sylvarin
