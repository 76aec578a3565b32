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

// The cloud layer of the scene, in screen space (the clouds drift and lag
// behind the camera, so they move over the world, not with it). Main thread;
// the sprites are rendered once in the background.
//
// The clouds are soft, so they are composed at a quarter of the device
// resolution and enlarged once into kept blocks at device resolution
// (256 × 256 pixels on a grid that moves with the clouds, made where a cloud
// lies in the view and a margin around it). Between changes the blocks are
// only laid again at whole device pixels (moved by half a point at a time:
// at ratios below 2 with the half-pixel phase baked into blocks of their
// own), so the renderer copies them without scaling and a drift step damages
// where the blocks were and are; a pan composes only the blocks it brings
// near the view. They are composed afresh when the clouds, their fade steps,
// the zoom, the size or the ratio change; while the zoom moves, the
// quarter-resolution picture is laid enlarged instead, composed each step.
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
  // The device pixels per point the pictures are made for.
  void setDevicePixelRatio(double ratio) { ratio_ = ratio > 0 ? ratio : 1; }

  // Called once the sprites are ready.
  std::function<void()> ready;

  // Where a cloud lies in the world (the frame the clouds were once placed
  // in: x right, y up, before the drift), its scale and its alpha.
  struct Placement {
    QPointF position;
    double scale = 1;
    double alpha = 1;
  };

  bool texturesReady() const { return !sprites_.empty(); }
  const QList<ForestCloudModel::Cloud>& models() const { return models_; }
  std::optional<Placement> placement(std::pair<std::int64_t, std::int64_t> id) const;
  int cloudCount() const { return int(placements_.size()); }
  // The drift of every cloud (world units, y up).
  QPointF drift() const { return drift_; }
  // The least time between two steps of the drift or of a fade, at their
  // steepest, while some cloud is near the view (infinite while none is).
  double stepSeconds() const;
  const std::shared_ptr<const Geometry>& geometry() const { return geometry_; }
  // Full placement passes and animation steps so far.
  int placements() const { return placementPasses_; }
  int animations() const { return animations_; }
  // Kept pictures begun so far (the clouds, their fade steps, the zoom, the
  // size or the ratio changed, or a new phase), and quarter-resolution
  // pictures laid enlarged while the zoom moved.
  int pictures() const { return pictures_; }
  int movingPictures() const { return movingPictures_; }
  // Blocks of the kept pictures composed so far (a pan composes those it
  // brings near the view).
  int blocksComposed() const { return blocksComposed_; }
  // The blocks laid (sprites, children of this node).
  const std::vector<SpriteNode*>& blocks() const { return blocks_; }
  // Installs the rendered sprites (the background job's result; tests too).
  void install(const std::array<QImage, 8>& images);

  // Blocks are composed within a time budget per frame (nanoseconds; after
  // the first block of a frame none is begun once the frame spent it, so 0
  // composes one a frame); the blocks in the view not yet composed show
  // their quarter-resolution picture enlarged until their turn.
  void setBlockTimeBudget(qint64 nanoseconds) { blockBudget_ = nanoseconds; }
  // A new frame: the budget starts again (a frame whose forest clock moved
  // on starts it too).
  void beginFrame() { spent_ = 0; }
  // Whether blocks near the view still wait for their turn: the scene asks
  // for another frame and calls `proceed` in it.
  bool settling() const { return settling_; }
  // Composes the next blocks within the frame's budget.
  void proceed();
  // The bytes the blocks of all phases and the pool of pictures may keep
  // (the blocks in the view are kept beyond it), what they keep now, and
  // the most they kept.
  void setByteBound(qint64 bytes) { byteBound_ = bytes; }
  qint64 byteBound() const { return byteBound_; }
  qint64 keptBytes() const { return blockBytes_ + poolBytes(); }
  // Drops the blocks of the phases not shown now and the spare pictures.
  void dropUnshown();
  qint64 peakBytes() const { return peakBytes_; }

  static constexpr int block = 256;     // device pixels a block's side
  static constexpr int reduction = 4;   // device pixels per pixel of the composition
  static constexpr int margin = 256;    // device pixels kept beyond the view

 private:
  // A variant's sprite at full size and halved twice (area-averaged), and
  // where its pixels are not clear, in sprite pixels.
  struct Variant {
    std::array<QImage, 3> levels;
    QRectF content;
  };
  // What a cloud shows: device pixels relative to the common offset of all
  // (the camera's lag and the drift), and its alpha.
  struct Shown {
    std::pair<std::int64_t, std::int64_t> id;
    QRectF rect;
    int variant;
    double alpha;
  };
  // The kept blocks of one phase, by block.
  struct Picture {
    QPointF phase;  // device pixels, in [0, 1)
    QHash<quint64, TexturePointer> blocks;
    // Blocks in the view still waiting for their turn: their
    // quarter-resolution pictures.
    QHash<quint64, TexturePointer> standIns;
    std::uint64_t used = 0;
  };
  void lay(const std::vector<Shown>& shown, QPointF offset, bool moving);
  QImage compose(const std::vector<Shown>& shown, QRect area, QPointF phase) const;
  QImage build(const std::vector<Shown>& shown, QRect cell, QPointF phase);
  void release(TexturePointer& texture);
  void recycle(Picture& picture);
  // Where a cloud's pixels lie in a picture of `phase`.
  QRectF contentOf(const Shown& shown, QPointF phase) const;
  // Makes room for `bytes` more within the bound: the pool first, then the
  // blocks of other phases, then those of `current` farthest from `keep`
  // (never those in `protect`).
  bool makeRoom(qint64 bytes, Picture* current, const QRectF& keep, const QRectF& protect);
  qint64 poolBytes() const { return qint64(pool_.size()) * block * block * 4; }
  void notePeak() { peakBytes_ = std::max(peakBytes_, keptBytes()); }
  void showBlocks(int count);
  QRectF unionOf(const std::vector<Shown>& shown) const;

  RasterQueue queue_;
  bool preparing_ = false;
  std::vector<Variant> sprites_;
  QList<ForestCloudModel::Cloud> models_;
  QHash<std::pair<std::int64_t, std::int64_t>, Placement> placements_;
  std::shared_ptr<const Geometry> geometry_;
  Camera camera_{0, 0, 0.86};
  QSizeF viewport_{0, 0};
  double ratio_ = 1;
  QPointF drift_;
  int sharedRevision_ = -1;
  Rect admitted_ = Rect::null();
  double admittedZoom_ = 0;
  int placementPasses_ = 0;
  int animations_ = 0;
  int pictures_ = 0;
  int movingPictures_ = 0;
  int blocksComposed_ = 0;
  std::vector<QImage> pool_;
  // The kept pictures (one per phase) and what they show.
  std::vector<Shown> kept_;
  double keptZoom_ = 0, keptRatio_ = 0;
  QSizeF keptViewport_;
  std::vector<Picture> pictureCache_;
  std::uint64_t uses_ = 0;
  // The zoom of the previous step: a zoom that held still for a step is
  // settled.
  double lastZoom_ = -1;
  double zoomedAt_ = 0;
  std::vector<SpriteNode*> blocks_;
  // The frame's budget and what it spent, the frame's forest clock.
  qint64 blockBudget_ = 2'500'000;
  qint64 spent_ = 0;
  double frameSeconds_ = -1;
  bool settling_ = false;
  QPointF lastOffset_;
  qint64 byteBound_ = qint64(32) << 20;
  qint64 blockBytes_ = 0;
  qint64 peakBytes_ = 0;
};

}  // namespace sylvarin
