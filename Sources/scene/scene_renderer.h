#pragma once

#include "scene/picture_buffers.h"
#include "scene/scene_node.h"

#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPolygonF>
#include <QRectF>
#include <QRegion>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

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
// laid over at its alpha (a translucent pen per path costs ten times more).
//
// The ground and cards layers are kept between frames. Under the tree's
// camera node they are kept world-anchored: tiles of 256 × 256 device pixels
// at the camera's scale, placed at whole device pixels from the world's
// origin (which is itself put on a whole device pixel), so a pan or a coast
// only lays the tiles it shows and draws the newly exposed ones. A change to
// a node redraws the tiles it touched, before and after; a zoom that is still
// moving shows the tiles of the last settled scale, scaled, and draws
// straight only what they do not cover; once the scale holds still for a
// frame the tiles are drawn sharp at it. Tiles are bounded by bytes, least
// recently used first. Without a camera node the layers are kept as screen
// images, redrawn when something in them, the size or the pixel ratio changed.
//
// How a frame is composed, and where: the tree is walked into entries by
// layer, screen-fixed and world apart, and the layers are laid in order,
// ground, cards, middle, top (scene_renderer.cpp, with the backdrop and the
// drawing of entries and shapes). The ground and the cards lay their
// screen-fixed parts (the ground's backdrop: its background and grid, laid
// from one period of it), then their world from kept tiles
// (scene_renderer_tiles.cpp): which went stale, which are drawn this frame
// within its time budget, and where this scale's are missing the other
// kept scale's stand in, scaled, and what neither shows is drawn straight.
// The middle and top layers are drawn straight each frame; their rotated
// sprites (the swaying trees) are laid from held sway pictures, kept within
// their budget (scene_renderer_sway.cpp), and what the top layer's opaque
// pictures hide is not drawn. A busy zoom is composed at half resolution and
// laid doubled, by the hand-written pixel loops that also lay stand-ins of
// half the scale and pictures over the backdrop in one pass
// (scene_renderer_pixels.cpp). `damage` compares a look of the view with
// the screen's and names what changed, so that a window repaints only that;
// what a repaint of part of the view could not draw is `leftover`
// (scene_renderer_damage.cpp). What the files share: scene_renderer_parts.h.
class RasterSceneRenderer final : public SceneRenderer {
 public:
  RasterSceneRenderer();
  ~RasterSceneRenderer() override;
  void render(QPainter& painter, const SceneTree& tree, qreal devicePixelRatio) override;
  // Draws only `area` of the view (logical points), leaving the rest as the
  // renders before left it: a window repaints what `damage` named, over what
  // it kept of the frame before.
  void render(QPainter& painter, const SceneTree& tree, qreal devicePixelRatio, const QRegion& area);
  // The part of the view (logical points) whose pixels may differ from what
  // the renders so far left there: the bounds, before and after, of every
  // node that changed, came or went; the whole view when the camera, the
  // size, the background or the pixel ratio moved, a render still showed
  // scaled tiles, or nothing was drawn yet; and what is left over. Empty
  // when nothing shown changed.
  QRegion damage(const SceneTree& tree, qreal devicePixelRatio);
  // What is still to be drawn after the renders so far: what a render of
  // part of the view found changed outside that part (the tree moved on
  // between `damage` and the paint), and where it showed trees a step
  // behind; kept until a render draws it.
  const QRegion& leftover() const { return leftover_; }
  // Whether a render of `area` of a view of `size` draws the whole view
  // (under the area's clip) rather than the area's rectangles one by one.
  static bool drawnWhole(const QRegion& area, QSizeF size);

  // How often each layer was drawn afresh, wholly or a tile of it (for tests
  // and benchmarks).
  std::uint64_t layerBuilds(SceneLayer layer) const { return builds_[std::size_t(layer)]; }
  // Draws that reached the painter in the last render (after culling).
  int lastDraws() const { return draws_; }

  // Whether a layer is kept between frames.
  static bool cached(SceneLayer layer) { return layer == SceneLayer::ground || layer == SceneLayer::cards; }
  // Off: every layer is drawn straight every frame (the reference the kept
  // pictures are compared with).
  void setCaching(bool on) { caching_ = on; }
  // Drops every kept picture (the window was hidden).
  void evict();
  // Drops the kept pictures the view does not show now: the tiles of the
  // scale before, the sway pictures of other zooms, the scaled pictures the
  // last render did not lay, the tiles a pan left behind beyond the ring
  // around the view, the spare tile images and the frame's working pictures
  // (the owner has left the program alone; a zoom or pan back draws them
  // again).
  void dropUnshown();
  static constexpr int tileSize = 256;
  // The tiles are kept up to a budget that follows the view: twelve times
  // its device pixels (the two kept layers, at two kept scales, each the
  // view and about as much again on either side that a pan brings back),
  // within 32 MiB … tileBudget. A small window at ratio 1 needs far fewer
  // than a large one at 2.
  static constexpr qint64 tileBudget = 160ll << 20;
  static constexpr qint64 tileBudgetFloor = 32ll << 20;
  static qint64 tileBudgetFor(QSize devicePixels);
  qint64 currentTileBudget() const { return tileBudgetFor(viewPixels_); }
  qint64 tileBytes() const { return tileBytes_; }
  // The last render showed a scaled stand-in for some layer (a zoom still
  // moving): the next frame must be drawn even if nothing changed.
  bool settling() const { return settling_; }
  // The last render was composed at half the device resolution and laid
  // enlarged: a zoom still moving, or its new tiles still being drawn, over
  // a view with many pictures outside the kept layers (a dense forest), at a
  // pixel ratio of 2 or more. A sharp frame follows (`settling`).
  bool lastCoarse() const { return lastCoarse_; }
  // The rows after which the view's backdrop repeats, as kept (0: none kept).
  int backdropPeriod() const { return backdrop_.band.height(); }
  qint64 peakTileBytes() const { return peakTileBytes_; }
  // A rotated sprite (a swaying tree, at one step of its sway) is drawn from
  // a picture of it at its device mapping, made once and then copied at a
  // whole device pixel; the pictures are kept up to this many bytes (those
  // of another zoom and those not shown for a while make room for new ones)
  // and all of them dropped on `evict`.
  static constexpr qint64 stepBudget = 40ll << 20;
  qint64 stepBytes() const { return stepBytes_; }
  // A new sway picture of a sprite turned and scaled alike (a swaying
  // tree's step, its mapping a turn of a uniform scale) is turned from one
  // upright picture of it at that scale, drawn smoothly once, by the
  // hand-written filter below: smooth drawing turned through the raster
  // engine took a HiDPI forest at rest over its processor aim, a new step
  // costing several times what turning a picture of its own scale does.
  // The upright pictures are kept up to this many bytes (the least
  // recently used make room; all dropped on `evict`), beside the steps'
  // budget that made room for them.
  static constexpr qint64 uprightBudget = 8ll << 20;
  qint64 uprightBytes() const { return uprightBytes_; }
  // Upright pictures drawn since the renderer was made, and sway pictures
  // turned from them.
  std::uint64_t uprightsDrawn() const { return uprightsDrawn_; }
  std::uint64_t stepsTurned() const { return stepsTurned_; }
  // Writes `out` (premultiplied ARGB32, every pixel) with `upright` turned
  // by `turn` (a rotation) about the point both are placed from: `upright`'s
  // top-left lies at `corner` and `out`'s at `outCorner` from it (device
  // pixels), and only what `turn` brings from within `extent` (the sprite's
  // upright rectangle there, device pixels) shows. Each pixel is the
  // upright picture sampled bilinearly at its centre turned back, with the
  // raster engine's 8-bit weights and rounding, its taps clamped to the
  // picture's edge as the engine clamps them to a texture's.
  static void turnUpright(const QImage& upright, QPoint corner, const QRectF& extent, const QTransform& turn,
                          QImage& out, QPoint outCorner);
  // The memory of dropped sway pictures kept for new ones, up to this many
  // bytes (dropped with the rest on `evict` and `dropUnshown`).
  static constexpr qint64 stepSpareBudget = 8ll << 20;
  const PictureBuffers& stepBuffers() const { return stepBuffers_; }
  // Besides those, each rotated sprite shown holds the last picture drawn
  // for it: one picture per tree in view, not kept beyond a whole render
  // that did not show it, nor beyond `heldBudget` bytes (those beyond are
  // drawn each time). Counted here where no kept picture shares it.
  qint64 heldStepBytes() const { return heldBytes_; }
  static constexpr qint64 heldBudget = 128ll << 20;
  // The most the kept and held pictures took together.
  qint64 peakStepBytes() const { return peakStepBytes_; }
  // Upright sprites drawn scaled outside the kept layers (the root tree's
  // parts, a tree at rest between its sway steps) are laid from a picture at
  // their device size and place, kept up to this many bytes (the least
  // recently laid make room) and all dropped on `evict`.
  static constexpr qint64 scaledBudget = 24ll << 20;
  qint64 scaledBytes() const { return scaledBytes_; }
  qint64 peakScaledBytes() const { return peakScaledBytes_; }
  // Pictures of rotated sprites put in the kept set since the renderer was
  // made, and how many the last render copied.
  std::uint64_t stepsDrawn() const { return stepsDrawn_; }
  int lastStepsLaid() const { return stepsLaid_; }
  // Rotated sprites the last render showed from a picture of an earlier
  // step or scale, the time for new pictures being spent: the places they
  // stand are in `leftover`, to be drawn again.
  int lastStepsBehind() const { return stepsBehind_; }
  // The time new sway pictures may take in one render once each rotated
  // sprite has a picture to show meanwhile (0: one a render, for tests).
  void setStepTimeBudget(qint64 nanoseconds) { stepTimeBudget_ = nanoseconds; }
  // Tiles drawn since the renderer was made, and the time that took.
  std::uint64_t tilesDrawn() const { return tilesDrawn_; }
  qint64 tileNanoseconds() const { return tileNanoseconds_; }
  // The time a layer's tiles may take in one frame when others can stand in
  // for those left for later, moving and at rest alike (0: one tile a layer
  // and frame, for tests).
  void setTileTimeBudget(qint64 nanoseconds) { tileTimeBudget_ = restTileTimeBudget_ = nanoseconds; }
  // Counts each tile drawn as taking this long instead of timing it (0:
  // timed), so that a test sees what a budget admits whatever the machine.
  void setTileCost(qint64 nanoseconds) { tileCost_ = nanoseconds; }
  // What the last whole render laid of the kept layers, place by place (for
  // tests): where (logical points), from a picture drawn at which camera
  // scale, and whether it was drawn straight, there and then, for want of a
  // picture that shows it as it is; and whether it was copied as it is, an
  // opaque picture of all the kept layers and the backdrop there (nothing
  // laid under it, nothing blended).
  struct Laid {
    SceneLayer layer;
    QRectF at;
    double drawnAt;
    bool straight;
    bool opaque = false;
    // Laid over the backdrop in the one pass that laid the backdrop there.
    bool overBackdrop = false;
    // An opaque ground's picture laid only where the cards' over it lets it
    // show (not under their opaque blocks).
    bool shownThrough = false;
    // The ground's and the cards' pictures there laid as one, composed once
    // (nothing of the middle layer lies between them there).
    bool composed = false;
    // Written into a view too large for the processor's caches past them,
    // each whole line of it sent to memory once (not read from it first).
    bool streamed = false;
  };
  const std::vector<Laid>& lastLaid() const { return laid_; }

  // One node ready to draw (defined with the renderer).
  struct Entry;
  struct Tiles;
  struct Steps;
  // Where a large sway picture is wholly opaque (defined with the renderer).
  struct Opaque;
  // A sway picture of the top layer that hides whatever lies under its
  // opaque part: its picture's top-left on the screen (device pixels) and
  // that part.
  struct Cover {
    QPoint at;
    std::shared_ptr<const Opaque> opaque;
  };
  // Whether `bounds` (logical points, on the screen) lies wholly under one
  // of `covers`.
  static bool hidden(const QRect& bounds, qreal dpr, const std::vector<Cover>& covers);
  // Lays `picture` source over at twice its size in pixels on `place`
  // (device pixels: the painter's logical points times `dpr`), only `part`
  // of it, as the raster engine lays it scaled without smoothing. False,
  // with nothing laid, where the painter does not map its points by `dpr`
  // and a whole-pixel offset straight into an image of 32-bit pixels, or
  // clips, fades, smooths or composes otherwise.
  static bool layTwice(QPainter& painter, const QImage& picture, const QRect& place, const QRect& part, qreal dpr);
  // Lays `picture` source over a backdrop that repeats every `band.height()`
  // rows from the painter's top (`band`, opaque, as wide as the view, down to
  // `rows`) on `place` (device pixels, as for `layTwice`: the picture's size
  // or two or four times it, each pixel shown as 2 × 2 or 4 × 4), only
  // `part` of it, both in one pass: each
  // pixel written once, not the backdrop first and then read back to blend
  // over. Pixel for pixel the backdrop's band copied there and the picture
  // drawn over it (doubled without smoothing). False, with nothing laid,
  // where `layTwice` would refuse or the part reaches past the backdrop.
  // With `beneath` (a picture of the same size and format, laid the same
  // way) that one goes between the backdrop and `picture`, in the same pass.
  static bool layOverBand(QPainter& painter, const QImage& picture, const QRect& place, const QRect& part,
                          const QImage& band, int rows, qreal dpr, const QImage* beneath = nullptr);
  // Lays `picture` (premultiplied; null: none) source over `ground` (opaque,
  // of the same size; null: `fill`), both stretched over `place` (device
  // pixels, as for `layTwice`), only `part` of it, in one pass: each pixel
  // written once, nothing read back from the view. Pixel for pixel the two
  // drawn one after the other scaled without smoothing under a clip of
  // `part`. False, with nothing laid, where `layTwice` would refuse or the
  // pictures are of other kinds.
  static bool layStretched(QPainter& painter, const QImage* ground, QRgb fill, const QImage* picture,
                           const QRect& place, const QRect& part, qreal dpr);
  // Sway pictures that make their opaque part known (the root tree's crown):
  // those of at least this many device pixels.
  static constexpr qint64 coverPixels = 256 * 256;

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
  void drawEntries(QPainter& painter, const std::vector<Entry>& entries, const SceneTree& tree, qreal dpr,
                   const QRectF& cull, QPointF shift);
  void drawSprite(QPainter& painter, const Entry& e, const Entry& placed, double H, qreal dpr, const QRectF& view,
                  QPoint shiftPixels);
  void drawLabel(QPainter& painter, const Entry& e, double H, const QRectF& view);
  void drawCrop(QPainter& painter, const Entry& e, const SceneTree& tree, qreal dpr, const QRectF& cull);
  void drawShape(QPainter& painter, const ShapeNode& shape, const Entry& e, const SceneTree& tree, qreal dpr,
                 const QRectF& cull);
  bool layScaled(QPainter& painter, const SpriteNode& sprite, const QImage& picture, const QRectF& target,
                 SceneLayer layer);
  // One rotated sprite laid from its sway pictures (defined with them).
  struct StepLay;
  bool layStep(QPainter& painter, const SpriteNode& sprite, const QImage& picture, const QRectF& local,
               const Entry& placed, const QRectF& bounds, double height, qreal dpr, QPoint shift, double alpha);
  void grantSteps(const std::vector<const Entry*>& order, QPointF shift, double height, qreal dpr,
                  const QRectF& view);
  bool roomForStep(qint64 bytes);
  void beginFrame();
  void trimHeld(bool whole);
  // The background and the screen-fixed entries under a kept ground (the
  // grid) over `view`, from the kept period of it where `kept`.
  void drawBackdrop(QPainter& painter, const std::vector<Entry>& fixed, const SceneTree& tree, qreal dpr,
                    const QRectF& view, bool kept);
  // Whether the backdrop is kept as one period of it (made once it shows
  // the same twice running), and laying it over `device` pixels.
  bool keepBackdrop(const std::vector<Entry>& fixed, const SceneTree& tree, qreal dpr);
  void layBackdrop(QPainter& painter, const QRect& device) const;
  void renderWorld(QPainter& painter, const SceneTree& tree, qreal dpr, const QRegion* area);
  // The steps of renderWorld: the layers in order (a kept one through its
  // tiles, over its screen-fixed parts; the others straight), whether the
  // frame is composed at half resolution and its composing so, a repaint of
  // part of the view rectangle by rectangle, and the frame's bookkeeping.
  using Lists = std::array<const std::vector<Entry>*, sceneLayerCount>;
  struct WorldFrame;
  void drawLayers(QPainter& painter, const WorldFrame& f, const Lists& screen, const Lists& world,
                  const QRectF& view, const QRegion* area);
  void drawKeptLayer(QPainter& painter, const WorldFrame& f, const Lists& screen, const Lists& world,
                     const QRectF& view, const QRegion* area, int i);
  void drawPlainLayer(QPainter& painter, const WorldFrame& f, const Lists& screen, const Lists& world,
                      const QRectF& view, int i);
  bool composedCoarse(const WorldFrame& f, const QRegion* area, bool moved);
  void drawCoarse(QPainter& painter, const WorldFrame& f);
  void drawParts(QPainter& painter, const WorldFrame& f, const QRegion* area);
  void endWorldFrame(const QRegion* area, bool coarse, bool moved);
  // What the view shows, node by node, for `damage`.
  struct Shown {
    std::uint64_t version;
    const SceneNode* parent;
    double sx, sy, tx, ty, alpha, z;
    QTransform m;
    SceneLayer layer;
    QRect bounds;  // logical points, on the screen
  };
  struct Look {
    bool valid = false;
    QSizeF size;
    qreal dpr = 0;
    QRgb background = 0;
    QPoint origin;
    double scale = 0;
    std::uint64_t revision = 0;
    // Every node shown, in the order of the walk (which keeps it while the
    // tree keeps its nodes: two looks are then compared side by side).
    std::vector<std::pair<const SceneNode*, Shown>> nodes;
    // What the top layer's kept sway pictures hide: a change below them
    // that stays under them shows nothing.
    std::vector<Cover> covers;
  };
  Look look(const SceneTree& tree, qreal dpr) const;
  // A look no longer wanted: its lists are kept for the next one (lists of
  // hundreds of nodes are blocks the allocator would otherwise map afresh
  // and fault in every frame).
  void recycle(Look&& old);
  struct Walk;
  const Walk& walked(const SceneTree& tree) const;
  // The covers the top layer's entries (the world's moved into place) lay
  // when drawn from their kept pictures; none while a zoom moves.
  std::vector<Cover> coversOf(const std::vector<Entry>& top, double height, qreal dpr) const;
  static QRegion difference(const Look& before, const Look& now);
  // One layer's tiles laid for one frame (defined with the tiles).
  struct TilePass;
  // Marks the layer's tiles that the changes to its nodes since it was last
  // drawn reach as stale (all of them at a new pixel ratio or background):
  // once a revision of the layer, whichever asks first.
  void findChanges(const SceneTree& tree, SceneLayer layer, const std::vector<Entry>& world, qreal dpr, double scale,
                   QRgb fill);
  void drawTiled(QPainter& painter, const SceneTree& tree, SceneLayer layer, const std::vector<Entry>& world,
                 qreal dpr, double scale, QPoint origin, const QRegion* clip);
  // Drawn at `coarser` times less than the device's resolution.
  bool renderTile(const SceneTree& tree, SceneLayer layer, const std::vector<Entry>& world, qreal dpr, int i, int j,
                  QImage& out, int coarser = 1);
  void trim();
  // Also drops the layers put aside over another background.
  void dropOtherScales();
  // Drops the tiles of the scale shown that lie beyond the view and the ring
  // around it (those a long pan left behind).
  void dropFarTiles();

  std::array<Cache, sceneLayerCount> caches_;
  std::array<std::uint64_t, sceneLayerCount> builds_{};
  std::unique_ptr<Tiles> tiles_;
  std::unique_ptr<Steps> steps_;
  mutable std::unique_ptr<Walk> walk_;
  // The sway pictures' memory, a dropped one's waiting for the next.
  PictureBuffers stepBuffers_{stepSpareBudget};
  qint64 stepBytes_ = 0;
  qint64 peakStepBytes_ = 0;
  std::uint64_t stepsDrawn_ = 0;
  int stepsLaid_ = 0;
  int stepsBehind_ = 0;
  qint64 heldBytes_ = 0;
  qint64 uprightBytes_ = 0;
  std::uint64_t uprightsDrawn_ = 0, stepsTurned_ = 0;
  qint64 scaledBytes_ = 0;
  qint64 peakScaledBytes_ = 0;
  qint64 stepTimeBudget_ = 3'000'000;
  // This render's time and count of new sway pictures, and what one costs a
  // device pixel (measured as they are drawn).
  qint64 stepSpent_ = 0;
  int stepsPainted_ = 0;
  double stepNanosPerPixel_ = 4;
  // Where this render showed a rotated sprite from an earlier picture.
  QRegion behind_;
  bool inTile_ = false;
  bool rough_ = false;  // tiles drawn now stand in for a moment: no smoothing
  // Set while a render of part of the view draws its rectangles: which
  // rotated sprites get new pictures was decided for all of them at once.
  bool granted_ = false;
  bool keepTurns_ = true;
  double lastWorldScale_ = 0;
  // A long path's polylines flattened at a scale, kept per node.
  struct Flat {
    std::uint64_t version = 0;
    double sx = 0, sy = 0;
    QList<QPolygonF> lines;
    // Each line's bounds: a tile passes over the lines it does not reach
    // without walking their points.
    std::vector<QRectF> bounds;
  };
  std::unordered_map<const ShapeNode*, Flat> flats_;
  QImage scratch_;
  // The backdrop of the view as last drawn (what it shows, by `key`): where
  // it repeats every few rows, one period of it (`band`), laid down the view
  // a band at a time, each copied from a picture the processor holds at
  // hand. Filling the view and then setting the grid's pixels went through
  // memory twice, the second time a cache line or two in every row of each
  // upright line. Kept once a view shows the same backdrop twice running.
  struct Backdrop {
    std::uint64_t key = 0, seen = 0;
    QImage band;  // empty: the backdrop does not repeat
    int rows = 0;  // of the view it was made for
  };
  Backdrop backdrop_;
  // A frame composed at half the device resolution (see renderWorld);
  // whether the tiles of a zoom's new scale are still being drawn; whether
  // the layers are being drawn into such a frame now, whether the last
  // render was one, and whether some of what one showed is still on the
  // screen. Views with more pictures than this outside the kept layers are
  // composed so.
  QImage coarse_;
  bool zoomPending_ = false;
  bool coarseFrame_ = false;
  bool lastCoarse_ = false;
  bool coarseShown_ = false;
  // The whole view is being drawn under a clip of part of it.
  bool clipped_ = false;
  // What this render's top layer hides: the layers under it skip what lies
  // wholly there.
  std::vector<Cover> covers_;
  static constexpr int coarseEntries = 64;
  // Tile pictures no longer used, for the next tiles (no new allocation).
  std::vector<QImage> pool_;
  // Set while the ground is drawn in opaque tiles: their background.
  QColor opaqueGround_;
  int draws_ = 0;
  bool caching_ = true;
  bool settling_ = false;
  // The ground's tiles are held back to be laid composed with the cards'.
  bool deferGround_ = false;
  // The backdrop is laid with the tiles, place by place, not first under the
  // whole view (the camera rests over a kept backdrop).
  bool foldBackdrop_ = false;
  // The backdrop is laid with the tiles, place by place, while the camera
  // moves too (see renderWorld); `foldBackdrop_` implies it.
  bool oweBackdrop_ = false;
  // What the middle layer draws this frame, in the painter's space.
  std::vector<QRectF> between_;
  std::vector<Laid> laid_;
  qint64 tileBytes_ = 0;
  // The view's size in device pixels at the last render.
  QSize viewPixels_;
  qint64 peakTileBytes_ = 0;
  std::uint64_t tilesDrawn_ = 0;
  qint64 tileNanoseconds_ = 0;
  qint64 tileTimeBudget_ = 2'500'000;
  // At rest (a zoom just stopped, its new scale's tiles still to come) a
  // frame has nothing else to keep up with: its tiles take about a third of
  // a 60 Hz frame, so that the view at a pixel ratio of 2 (four times the
  // tiles) is sharp within a few tenths of a second (at the moving budget it
  // took up to 0.6 s on two busy cores), while the frame still leaves room
  // for a pan that starts meanwhile.
  qint64 restTileTimeBudget_ = 6'000'000;
  qint64 tileCost_ = 0;
  // How many of those budgets a whole frame may take while the camera
  // moves, what it lays besides included, before its tiles stop (one a
  // layer from then on): what the last whole frame spent other than on
  // tiles is counted in ahead, so that a frame that lays many pixels (at a
  // pixel ratio of 2, or a zoom over the forest laying a view of stand-ins
  // and trees) draws fewer tiles and keeps its time, the rest following in
  // the next frames. At rest each layer takes its own budget.
  static constexpr int frameDeadlineBudgets = 2;
  QElapsedTimer frameClock_;
  qint64 frameTileNanoseconds_ = 0;  // spent on tiles in this frame so far
  // Tiles of the scale drawn at that another scale's stood in for, in this
  // frame so far and in the last whole one.
  int frameStandIns_ = 0, lastStandIns_ = 0;
  int cardsLeft_ = 0;  // tiles in view the cards' layer left for later the whole render before
  qint64 lastLayNanoseconds_ = 0;    // the last whole frame's time besides its tiles
  std::uint64_t frame_ = 0;
  // The look the screen holds (kept once `damage` was asked for), the one
  // `damage` found last, and what a partial render could not draw.
  bool tracking_ = false;
  Look shown_;
  Look pending_;
  mutable Look spare_;
  // What changed between the two when `damage` took `pending_`, and which
  // of the screen's looks it compared with (counted as they are taken).
  QRegion pendingChange_;
  std::uint64_t shownSerial_ = 0, pendingBase_ = ~std::uint64_t(0);
  QRegion leftover_;
};

}  // namespace sylvarin
