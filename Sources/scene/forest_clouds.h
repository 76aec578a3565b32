#pragma once

#include "graph/graph_item.h"
#include "scene/forest_terrain_paint.h"
#include "scene/painting_pool.h"
#include "scene/scene_node.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QSizeF>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace sylvarin {

// The clouds that drift over open country in forest mode: placed on a fixed
// 4096-unit grid of the world, each keeping well clear of cards, roads and the
// root tree. Pure; any thread.
namespace ForestCloudModel {

// An ellipse of a cloud shape in the lobe frame: 300 sprite pixels across and
// 165 down per unit, origin at sprite pixel (384, 210), y down.
struct Lobe {
  double x, y, rx, ry;
};

struct Cloud {
  std::pair<std::int64_t, std::int64_t> id;  // (column, row) of its grid cell
  double x, y;                               // centre before parallax
  double rx, ry;                             // radius units in world units
  int variant;
  bool fades;
  friend bool operator==(const Cloud&, const Cloud&) = default;
};

inline constexpr double cell = 4096;
inline constexpr double anchorY = 0.58984375;

const std::array<QList<Lobe>, 8>& profiles();
const std::array<double, 8>& puff();
// The jittered lobes of a variant, shrunk to fit ±1.05 across, 1.1 above and
// 0.93 below the origin.
QList<Lobe> lobes(int variant);
// The 768 × 512 sprite of a variant.
QImage sprite(int variant);
// The clouds for a view of `size` under `camera`, clear of `geometry` and `root`.
QList<Cloud> visible(const Camera& camera, QSizeF size, const ForestTerrainPaint::Geometry& geometry,
                     const std::optional<Rect>& root);
// A cloud's alpha: 1, or for a fading cloud a dip to 40 % for a fifth of its
// 200–300 s period.
double opacity(const Cloud& cloud, double seconds);

}  // namespace ForestCloudModel

// The cloud layer of the scene. Main thread; the sprites are rendered once in
// the background.
class ForestClouds : public SceneNode {
 public:
  using Geometry = ForestTerrainPaint::Geometry;
  explicit ForestClouds(JobExecutor& executor = PaintingPool::instance());
  ~ForestClouds() override;

  // Starts rendering the sprites in the background (once).
  void prepare();
  void update(const QList<GraphItem>& items, const Camera& camera, QSizeF size, bool motion, double seconds,
              std::shared_ptr<const Geometry> shared, int revision);
  void animate(double seconds, bool motion);
  void reset();

  // Called once the sprites are ready.
  std::function<void()> ready;

  bool texturesReady() const { return !textures_.empty(); }
  const QList<ForestCloudModel::Cloud>& models() const { return models_; }
  SpriteNode* sprite(std::pair<std::int64_t, std::int64_t> id) const { return sprites_.value(id); }
  int spriteCount() const { return int(sprites_.size()); }
  const std::shared_ptr<const Geometry>& geometry() const { return geometry_; }
  // Full placement passes and animation steps so far.
  int placements() const { return placements_; }
  int animations() const { return animations_; }
  // Installs the rendered sprites (the background job's result; tests too).
  void install(const std::array<QImage, 8>& images);

 private:
  RasterQueue queue_;
  bool preparing_ = false;
  std::vector<TexturePointer> textures_;
  QList<ForestCloudModel::Cloud> models_;
  QHash<std::pair<std::int64_t, std::int64_t>, SpriteNode*> sprites_;
  std::shared_ptr<const Geometry> geometry_;
  Camera camera_{0, 0, 0.86};
  QSizeF viewport_{0, 0};
  int sharedRevision_ = -1;
  Rect admitted_ = Rect::null();
  double admittedZoom_ = 0;
  int placements_ = 0;
  int animations_ = 0;
};

}  // namespace sylvarin
