#pragma once

#include "graph/graph_item.h"
#include "platform/cancellation_token.h"
#include "platform/clock.h"
#include "scene/forest_terrain_paint.h"
#include "scene/painting_pool.h"
#include "scene/scene_node.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QSet>
#include <QSizeF>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

// The painted forest ground under the graph: square tiles keyed by column,
// row and paint level, painted off the main thread, cached as textures and
// shown as sprites. It picks the level from zoom and density, holds it while a
// zoom gesture runs, paints nearest the view's middle first, keeps the old
// picture until the new one is complete in the view (the tiles around it
// follow, nearest first), evicts idle textures beyond 64 and
// plays a one-off reveal the first time the ground shows. Main thread.
class ForestTerrainLayer : public SceneNode {
 public:
  using Atlas = ForestTerrainPaint::Atlas;
  using Geometry = ForestTerrainPaint::Geometry;

  struct Key {
    int x = 0;
    int y = 0;
    double level = 1;  // painted pixels per world unit, a power of two 1/64 … 4
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Paints one tile (516 × 516 pixels, a 2-pixel apron around the tile); a
  // null image is a failed paint. Runs on a worker.
  using Painter = std::function<QImage(const Key&, const Geometry&, const Atlas&)>;
  using AtlasBuilder = std::function<Atlas()>;

  static constexpr int cacheLimit = 64;
  static constexpr int inFlight = 2;
  static constexpr int attemptsPerGeneration = 3;

  explicit ForestTerrainLayer(JobExecutor& executor = PaintingPool::instance(), Clock& clock = Clock::system(),
                              Painter painter = {}, AtlasBuilder atlas = {});
  ~ForestTerrainLayer() override;

  // Starts building the ground images in the background (once).
  void prepare();
  void update(const QList<GraphItem>& items, const Camera& camera, QSizeF size, double density);
  void animate(double time, bool motion);
  void reset();
  // Drops the idle textures (neither asked for by the view nor shown): the
  // owner has left the program alone; a zoom or pan back paints them again,
  // the old picture shown meanwhile.
  void dropIdle();
  // Forest mode switched on: the next presentation plays the reveal again.
  void rearmReveal();

  // Called when a new update is worth making (atlas built, zoom settled).
  std::function<void()> ready;

  const std::shared_ptr<const Geometry>& geometry() const { return geometry_; }
  int revision() const { return revision_; }
  bool hasAtlas() const { return bool(atlas_); }

  // The paint level for a zoom on a view of `size` at `density` pixels per point.
  static double levelFor(double zoom, QSizeF size, double density);

  // State the tests look at.
  const QList<Key>& required() const { return required_; }
  const QSet<Key>& pending() const { return pending_; }
  int cacheSize() const { return int(cache_.size()); }
  bool cached(const Key& key) const { return cache_.contains(key); }
  bool shown(const Key& key) const { return nodes_.contains(key); }
  int shownCount() const { return int(nodes_.size()); }
  std::optional<double> paintLevel() const { return paintLevel_; }
  // Whether a tile lies in the view itself (the required tiles reach
  // 640 points beyond it on every side).
  bool inSight(const Key& key) const;
  std::uint64_t generation() const { return generation_; }
  bool revealing() const;
  SceneNode* content() const { return content_; }
  CropNode* revealCrop() const { return revealCrop_; }
  // A finished paint as from the queue (tests drive results by hand).
  void deliver(const Key& key, std::uint64_t generation, QImage image);
  // Sets a painted texture straight into the cache (tests of eviction).
  void seed(const Key& key, TexturePointer texture);

 private:
  struct Entry {
    TexturePointer texture;
    std::uint64_t used = 0;
  };
  void present();
  void pump();
  void endReveal();
  void wakeFired();
  void scheduleWake();
  static QCoro::Task<> wakeLater(Clock* clock, CancellationToken token, ForestTerrainLayer* layer);

  Clock& clock_;
  Painter painter_;
  AtlasBuilder atlasBuilder_;
  bool preparing_ = false;
  RasterQueue queue_;
  RasterQueue atlasQueue_;
  SceneNode* content_;
  CropNode* revealCrop_;
  std::unique_ptr<SceneNode> contentHolder_;  // content while it is off the tree
  std::unique_ptr<SceneNode> cropHolder_;     // the crop while no reveal runs
  std::shared_ptr<const Atlas> atlas_;
  std::shared_ptr<const Geometry> geometry_;
  std::uint64_t generation_ = 1;
  int revision_ = 0;
  QHash<Key, Entry> cache_;
  QSet<Key> pending_;
  QHash<Key, int> failures_;
  QList<Key> required_;
  QSet<Key> requiredSet_;
  std::uint64_t stamp_ = 0;
  int displayedRevision_ = -1;
  QHash<Key, SpriteNode*> nodes_;
  double nodesLevel_ = 0;
  QRectF sight_;  // the view, in world units (the tiles' space)
  std::optional<double> paintLevel_;
  double lastZoom_ = 0;
  double zoomChangedAt_ = 0;
  std::unique_ptr<CancellationSource> wake_;
  Point priority_{0, 0};
  bool revealPending_ = true;
  std::optional<double> revealStart_;
  double clock2_ = 0;  // the last animation clock value
  Camera revealCamera_{0, 0, 0.86};
  QSizeF revealSize_{0, 0};
};

size_t qHash(const ForestTerrainLayer::Key& key, size_t seed = 0);

}  // namespace sylvarin
