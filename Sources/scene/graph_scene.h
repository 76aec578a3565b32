#pragma once

#include "graph/forest_geometry.h"
#include "graph/graph_camera.h"
#include "graph/graph_item.h"
#include "graph/spatial_index.h"
#include "platform/clock.h"
#include "scene/card_logo_store.h"
#include "scene/card_raster.h"
#include "scene/forest_atlas.h"
#include "scene/forest_audio.h"
#include "scene/forest_atmosphere.h"
#include "scene/forest_clouds.h"
#include "scene/forest_terrain_layer.h"
#include "scene/lru_cache.h"
#include "scene/painting_pool.h"
#include "scene/scene_node.h"

#include <QFont>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QSet>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace sylvarin {

namespace ForestGeometry {
inline size_t qHash(const CellId& id, size_t seed = 0) { return qHashMulti(seed, id.column, id.row); }
}  // namespace ForestGeometry

// A context menu entry of the graph: a title and what choosing it does, or a
// separator, or a submenu. The view turns a list of these into a real menu at
// the pointer, so model code needs no widgets.
struct ActionMenuItem {
  QString title;
  std::function<void()> performAction;
  bool separator = false;
  bool enabled = true;
  QList<ActionMenuItem> submenu;

  ActionMenuItem() = default;
  ActionMenuItem(QString title_, std::function<void()> action, bool enabled_ = true)
      : title(std::move(title_)), performAction(std::move(action)), enabled(enabled_) {}

  static ActionMenuItem separatorItem() {
    ActionMenuItem item;
    item.separator = true;
    return item;
  }
  static ActionMenuItem submenuItem(QString title, QList<ActionMenuItem> items) {
    ActionMenuItem item(std::move(title), {});
    item.submenu = std::move(items);
    return item;
  }
};
using ActionMenu = QList<ActionMenuItem>;

// A bool that tells its watcher each time it is set: the scene's "the next
// frame has work" mark, which the feeder and the view set as well, so that a
// frame loop at rest wakes on it.
class RaisedFlag {
 public:
  std::function<void()> raised;

  RaisedFlag& operator=(bool value) {
    value_ = value;
    if (value && raised) raised();
    return *this;
  }
  operator bool() const { return value_; }

 private:
  bool value_ = true;
};

// The workspace graph as a live scene: entity cards, root and varrow headers,
// the roads between parents and children, group labels, the marquee and the
// plain grid, with the camera and its motion, selection, hover and keyboard
// focus, the pointer gestures and the card texture cache. It knows nothing of
// the cloud service: the graph model feeds it and it reports back through its
// twelve callbacks. Main thread only.
//
// It is made of a node tree (built in graph_scene.cpp, where each frame's
// `update` runs) and, a file each:
// - graph_scene_reconcile.cpp: the fed items indexed, and each dirty frame
//   the sprites of the cards in the padded view made, placed and dropped and
//   the roads drawn; after a drag step or a change of marks only those;
// - graph_scene_groups.cpp: the group labels;
// - graph_scene_camera.cpp: the camera, its zoom, pan and motion, and where
//   world rectangles stand in the view;
// - graph_scene_gestures.cpp: hover and the pointer gestures (click, drag of
//   cards, pan, marquee);
// - graph_scene_focus.cpp: keyboard focus and selection;
// - graph_scene_forest.cpp: what the terrain and clouds are fed, the trees
//   and their sway;
// - graph_scene_textures.cpp: card textures and the logos (CardLogoStore).
//
// Coordinates: the world is y down (GraphItem frames); the scene's own points
// are y up from the bottom-left, the size of the view; nodes inside `world`
// stand at (mx, −my). Scene points are what pointer operations take; the
// point handed to `magnify` is measured from the top-left.
class GraphScene : public QObject {
  Q_OBJECT

 public:
  static constexpr double minimumZoom = GraphCamera::minimumZoom;
  static constexpr double maximumZoom = GraphCamera::maximumZoom;
  static constexpr int textureCountLimit = 1200;
  static constexpr std::int64_t textureCostLimit = 100663296;  // 96 MiB
  static constexpr int logoLimit = 1200;
  // The decoded logos held at once, in bytes; those of cards in view stay
  // even beyond it.
  static constexpr std::int64_t logoByteLimit = 64ll << 20;
  // A logo is kept at its card's box at this pixel ratio, the highest the
  // cards are drawn with.
  static constexpr double logoPixelRatio = 2;
  static constexpr double padding = 256;
  static constexpr double dragThreshold = 3;

  // `forestClock` times the terrain's zoom settling (tests pass a manual one).
  explicit GraphScene(QSizeF size, JobExecutor& painters = PaintingPool::instance(), QObject* parent = nullptr,
                      Clock& forestClock = Clock::system());
  ~GraphScene() override;

  // ---- callbacks (unset ones are skipped) ----
  std::function<void(const QString&)> open;
  std::function<ActionMenu(const QString&)> contextMenuBuilder;
  std::function<void(const QSet<QString>&)> groupSelection;
  std::function<void()> undo;
  std::function<void()> redo;
  std::function<void(const QString&, const QString&, QPointF)> membershipDrop;
  std::function<void(const QString&, const QSet<QString>&)> groupDrop;
  std::function<ActionMenu(const GraphGroup&)> groupMenuBuilder;
  std::function<void(const QList<GraphItem>&, const Camera&)> moved;
  std::function<void(const QList<QString>&)> visible;
  std::function<void(const QString&)> logoEvicted;
  std::function<void(const Camera&)> changedCamera;
  // The first view was framed again for a new size of the view: its zoom is
  // shown, nothing is saved.
  std::function<void(const Camera&)> reframedFirstView;

  // ---- state the feeder and the view read and write ----
  // The shown items, in the feeder's order (item indexes refer to these).
  const QList<GraphItem>& items() const { return items_; }
  QList<GraphItem> allItems;
  QList<GraphGroup> groups;
  bool interactionPending = false;
  // Cards whose change is on its way to the service: drawn faded and not
  // picked up by a press until it is settled; every other gesture works.
  const QSet<QString>& busyIDs() const { return busyIDs_; }
  void setBusy(const QString& id, bool busy);
  static constexpr double busyAlpha = 0.5;
  Camera cameraState{0, 0, 0.86};
  bool motion = true;
  GraphCameraMotion cameraMotion;
  // Seconds on a monotonic clock: the time source of camera motion.
  std::function<double()> cameraClock;
  // The desktop's reduce-motion setting; unset reads as off.
  std::function<bool()> systemReducesMotion;
  QSet<QString> selected;
  std::optional<QString> selectedGroup;
  std::optional<QString> hoveredID;
  std::optional<QString> focusedID;
  Rect admitted = Rect::null();
  RaisedFlag dirty;
  // Pixels per point of the presenting view; none while no view shows the
  // scene (textures are then made for a 2x display).
  std::optional<double> backingScale;

  // ---- gesture state (pointer gestures) ----
  QSet<QString> moveIDs;
  QList<GraphItem> gestureOriginal;
  bool branchGesture = false;
  bool attachmentGesture = false;
  QString attachmentTarget;
  std::optional<QString> draggedGroup;
  QList<GraphGroup> groupDropCandidates;
  std::optional<QString> groupDropTarget;
  std::optional<QString> dragging;
  Point startPoint;
  Point lastPoint;
  bool didDrag = false;
  bool pointerIsDown = false;
  std::optional<QString> hoverBlockedID;
  std::optional<Point> selectionStart;
  QSet<QString> selectionBase;
  bool groupAfterSelection = false;

  // ---- indexes and sprites ----
  // The roads at the zoom the cards were last indexed at, brought up to date
  // when read (only the forest reads them).
  const RoadIndex& roadIndex() const;
  SpatialIndex index;
  QHash<QString, int> itemByID;
  QHash<QString, SpriteNode*> sprites;
  double reconciledZoom = 0;
  double lastTime = 0;
  // Some tree was still growing at the last forest step.
  bool forestGrowing = false;
  // Seconds between forest steps while only the sway moves (see
  // `forestAnimationStep`).
  double calmInterval() const { return calmInterval_; }

  // ---- card textures ----
  using TextureStamp = sylvarin::TextureStamp;
  struct ActiveTexture {
    TextureStamp stamp;
    TexturePointer texture;
    // Drawn with a logo since replaced or removed: shown only until the
    // card's new picture is painted.
    bool stale = false;
  };
  LruCache<QString, TexturePointer> cardTextures{textureCountLimit, textureCostLimit};
  QHash<QString, ActiveTexture> activeTextures;
  QSet<QString> placedSelection;
  std::optional<QString> placedHover;
  bool texturesReady = false;
  QSet<QString> unresolvedTextures;
  // Card logos by item id.
  const QHash<QString, QImage>& logos() const { return logos_.images(); }
  QSet<QString> pendingRaster;
  std::uint64_t rasterGeneration = 1;

  // ---- the node tree ----
  SceneTree& tree() { return tree_; }
  const SceneTree& tree() const { return tree_; }
  ShapeNode* grid() const { return grid_; }
  SceneNode* world() const { return world_; }
  SceneNode* ground() const { return ground_; }
  SceneNode* groupLayer() const { return groupLayer_; }
  SceneNode* canopy() const { return canopy_; }
  ShapeNode* paths() const { return paths_; }
  // The roads of the cards being dragged, drawn apart while they move.
  ShapeNode* movingPaths() const { return movingPaths_; }
  // The group labels of the cards being dragged, drawn apart as well.
  SceneNode* movingGroupLayer() const { return movingGroups_; }
  ForestParticles* forestParticles() const { return forestParticles_; }
  ForestClouds* clouds() const { return clouds_; }
  // Drops the forest's pictures the view does not show now (cloud phases,
  // idle ground textures): the owner has left the program alone.
  void dropUnshownPictures();
  ForestTerrainLayer* terrain() const { return terrain_; }
  SceneNode* cards() const { return cards_; }
  SceneNode* headers() const { return headers_; }
  ForestRoot* rootDecoration() const { return rootDecoration_; }
  // In forest mode the root header's sprite stands here, above the root tree.
  SceneNode* rootHeaderLayer() const { return rootHeader_; }
  // The hovered card and the cards of a drag stand here, above all others.
  SceneNode* liftedLayer() const { return lifted_; }

  // ---- forest mode ----
  using TreeID = ForestGeometry::CellId;
  QHash<TreeID, SpriteNode*> trees;
  QHash<TreeID, ForestGeometry::Tree> treeData;
  QHash<TreeID, double> treeBirths;
  // One level chain per tree variant, once the forest images are prepared.
  std::optional<std::array<ForestAtlas::Levels, 8>> atlas;
  double forestSeconds = 0;
  std::optional<double> forestFrame;
  // Installs prepared forest images (the preparation job's result).
  void installForestImages(const std::array<QImage, 8>& trees, const std::optional<QImage>& rootPicture);
  ShapeNode* marquee() const { return marquee_; }

  // ---- operations ----
  QSizeF size() const { return tree_.size(); }
  // The view's size changed (the scene always has the view's size).
  void setSize(QSizeF size);
  void didChangeSize();
  void resetAccount();
  void replace(const QList<GraphItem>& items, const Camera& camera);
  void fit(bool notify);
  // The first view of an arrangement without a saved view (not saved: the
  // owner has not chosen it). Framed again on every change of the view's
  // size until the camera is moved, so a window still taking its size
  // (a HiDPI screen, a maximised window) does not keep the framing of its
  // first size.
  void showFirstView();
  void focus(const QSet<QString>& ids, const std::optional<QString>& anchor);
  void selectGroup(const GraphGroup& group);
  void logo(const QImage& image, const QString& id);
  // The pixels a logo of card `id` is decoded to: its logo box at
  // logoPixelRatio (empty for an unknown card).
  QSize logoPixels(const QString& id) const;
  std::int64_t logoBytes() const { return logos_.bytes(); }
  void removeLogo(const QString& id);
  bool forest() const { return forest_; }
  void setForest(bool forest);
  void stopCameraMotion(bool save);
  void settleCameraMotion();
  // How often the camera motion was settled (the feeder's tests count it).
  int settledMotions() const { return settledMotions_; }
  void magnify(double factor, std::optional<QPointF> point = std::nullopt, bool animated = true);
  QList<GraphItem> accessibleItems() const;

  // The camera as the shell reads it, and a direct set (restoring a saved view).
  const Camera& camera() const { return cameraState; }
  void setCamera(const Camera& camera);

  // The presenting view is paused (window closed, another page shown).
  bool paused() const { return paused_; }
  void setPaused(bool paused);

  // ---- frame update ----
  void update(double t);
  // Whether frames must keep coming with nothing else changing: a camera
  // motion runs, the next frame has work, or the forest moves (motion on).
  // Anything else that changes the picture emits `changed`.
  bool animating() const;
  // Seconds from frame time `t` (the last frame's) until a frame would change
  // anything on its own, while only the forest's calm steps move (its next
  // step is due then); 0 when the next frame may. The next frame may come
  // that much later without counting as a stall.
  double restFor(double t);
  // A wait between frames longer than this is a stall (a paused view, a busy
  // machine): the forest's clock takes only this much of it, not a jump.
  static constexpr double stallSeconds = 0.1;
  Rect displayedBounds(const GraphItem& item) const;
  Rect screenFrame(const GraphItem& item) const;
  std::optional<GraphItem> hit(Point point) const;
  void hover(std::optional<Point> point);
  // How many sprites were placed since the scene was made (tests check that
  // the cheap path touches only what changed).
  std::uint64_t placements() const { return placements_; }

  // ---- card textures ----
  TexturePointer texture(const GraphItem& item);
  TexturePointer placeholderTexture();
  static QFont cardFont();

  // ---- pointer gestures ----
  void pointerDown(Point point, bool shift, bool group, bool attach);
  void pointerDragged(Point point);
  void pointerUp(std::optional<Point> point);
  void cancelPointer();
  std::optional<GraphGroup> hitGroup(Point point) const;
  Rect groupLabelFrame(const GraphGroup& group) const;

  // ---- selection, focus and keyboard ----
  std::optional<QString> focusNext(bool backwards);
  void clearSelection();
  void selectVisible();
  void toggleFocused();
  void moveFocused(double dx, double dy, bool branch);
  void pan(Point offset);

 signals:
  void pausedChanged(bool paused);
  // The picture changed, or a motion started, outside a frame: a frame loop
  // at rest runs again (emitted at most once between frames for changes to
  // the node tree, such as a painted ground tile or card texture arriving).
  void changed();

 private:
  QSet<QString> busyIDs_;
  // ---- the frame (graph_scene.cpp) ----
  // A dirty frame's reconcile: in full, or only what changed.
  void placeFrame();
  void refreshGrid();
  void watchTree();

  // ---- the camera (graph_scene_camera.cpp) ----
  double now() const;
  bool reduced() const;
  bool motionRunning() const { return cameraMotion.zoom.has_value() || cameraMotion.coast.has_value(); }
  void advanceCameraMotion();
  // A wheel or pinch step of `factor` about scene point `p`, eased.
  void animateZoom(double factor, Point p);
  // The size the cards are framed in, and a framing shown.
  Size framedSize() const;
  void showFramed(const std::optional<Camera>& camera, bool notify);
  // The camera the first view showed, while nothing has moved it.
  std::optional<Camera> firstView_;
  Rect visibleRect() const;
  Point worldPoint(Point scenePoint) const;
  Rect viewRect(const Rect& world) const;

  // ---- reconciliation (graph_scene_reconcile.cpp) ----
  void reindex();
  // Brings the headers' entries in `index` to zoom `z` (only headers change
  // with the zoom).
  void rezoom(double z);
  Rect indexRect(const GraphItem& item) const;
  void fullReconcile();
  void dropSpritesBut(const std::vector<int>& shown);
  void reconcileRoads(bool drag, const QString& attachingID);
  // A frame after cards moved (a drag step) with nothing else changed that a
  // full reconcile would redo: only the moved cards' sprites, roads and groups.
  void reconcileMoved();
  // The steps of `reconcileMoved`: the moved cards' sprites (whether one came
  // or went), their roads, and the groups they touch.
  bool placeMovedSprites();
  void redrawMovedRoads();
  void regroupMoved(bool redrop);
  // The cards whose selection or hover changed since the last frame, and
  // those waiting for a texture once one arrived.
  void reconcileMarked();
  bool dragStep() const { return pointerIsDown && didDrag && !moveIDs.isEmpty(); }
  QString attaching() const { return attachmentGesture && dragging ? *dragging : QString(); }
  // Whether the roads and groups stand where the last full reconcile split
  // them (the moving ones apart during a drag).
  bool sameSplit() const;
  // Item `i`'s road, if it has one, added to `into`.
  void addRoad(QPainterPath& into, int i) const;
  void reportVisible(const std::vector<int>& shown);
  SpriteNode* makeSprite(const GraphItem& item);
  void place(SpriteNode& sprite, const GraphItem& item);
  // Where an item's sprite stands when it is not lifted.
  SceneNode* home(const GraphItem& item) const;

  // ---- group labels (graph_scene_groups.cpp) ----
  // Groups whose ids are in `only` (all when null) labelled, placed or removed.
  void reconcileGroups(const QSet<QString>* only);
  Rect groupBounds(const GraphGroup& group, const QString& excluded) const;
  // Group `group`'s box and name, around `bounds`, at the camera's zoom.
  void drawGroupLabel(ShapeNode& box, const GraphGroup& group, const Rect& bounds);
  void resetGroupLabels();

  // ---- card textures and logos (graph_scene_textures.cpp) ----
  void retexture(SpriteNode& sprite, const GraphItem& item);
  // The sprite of card `id`, if it has one, given its texture again.
  void retextureCard(const QString& id);
  // The key of the texture card `id` waits for, spelled out once a stamp.
  QString wantedKey(const QString& id, const TextureStamp& stamp);
  // Card `item`'s texture at `factor` painted off the main thread.
  void paintTexture(const GraphItem& item, const QString& key, double factor);
  void rasterDone(std::uint64_t generation, const QString& key, const QString& id, std::optional<QImage> image);
  // A card whose sprite went no longer waits for or holds a texture.
  void forgetTexture(const QString& id);
  void staleTexture(const QString& id);
  void resetTextures();

  // ---- pointer gestures (graph_scene_gestures.cpp) ----
  const QList<GraphItem>& completeItems() const { return allItems.isEmpty() ? items_ : allItems; }
  void reportMoved();
  void translate(const QSet<QString>& ids, double dx, double dy);
  void restoreGesture();
  // Items fed while a drag moves cards (a reload landing mid-gesture): the
  // moved ones stay where the drag holds them.
  void holdDraggedCards(QList<GraphItem>& fed);
  // The steps of a gesture: its start at point `p`, the cards it moves, the
  // groups they may be dropped onto, each drag step, and its end.
  void beginGesture(Point p);
  void chooseMoved(const std::optional<GraphItem>& item, bool shift);
  QList<GraphGroup> dropCandidates() const;
  void dragCards(Point delta);
  // The varrow a card dragged to attach would join (none: empty).
  QString varrowUnder(const GraphItem& moving) const;
  std::optional<QString> groupUnderMoved() const;
  void panStep(Point delta);
  void stretchMarquee(Point p);
  void finishAttachment(Point p);
  void finishDrag(bool clicked);
  void endGesture();
  void clearMarquee();
  void resetGestures();

  // ---- keyboard focus and selection (graph_scene_focus.cpp) ----
  void resetSelection();

  // ---- forest mode (graph_scene_forest.cpp) ----
  void prepareForest();
  // Starts the forest's preparation asked for, once the cards' textures are
  // in (at the end of a placement); the clouds once the ground's atlas and
  // the tree pictures are.
  void startForestPreparation();
  void startClouds();
  // The forest steps of a frame.
  void forestClock(double t);
  // Only the sway, the root tree and the clouds move, each at its calm pace.
  bool forestCalm() const;
  void feedForest();
  void reconcileForest();
  void reconcileTrees();
  // The trees the view holds, clear of the cards and roads.
  QList<ForestGeometry::Tree> treesInView() const;
  void removeTreesBut(const QList<ForestGeometry::Tree>& kept);
  void standTree(const ForestGeometry::Tree& tree, bool planting, int& bursts);
  // The forest time tree `p` of drawn radius `r` starts growing at.
  double treeBirth(Point p, double r, bool planting, int& bursts);
  void forestAnimationStep(double t, bool placed);
  // One tree's sway step in view; the longest calm wait it allows.
  double swayTree(SpriteNode& sprite, const ForestGeometry::Tree& tree, const Rect& view);
  void growTree(SpriteNode& sprite, const TreeID& id);
  void resetForest();
  static double drawnTreeRadius(double radius);
  // How far from its anchor (in points at the sprite's size) the sprite's
  // ink reaches: what a turn moves farthest.
  static double swayReach(const SpriteNode& sprite);
  double density() const { return backingScale.value_or(2); }

  QList<GraphItem> items_;
  CardLogoStore logos_;
  SceneTree tree_;
  ShapeNode* grid_;
  SceneNode* world_;
  SceneNode* ground_;
  SceneNode* groupLayer_;
  SceneNode* canopy_;
  ShapeNode* paths_;
  ForestParticles* forestParticles_;
  ForestClouds* clouds_;
  ForestTerrainLayer* terrain_;
  SceneNode* cards_;
  SceneNode* headers_;
  ForestRoot* rootDecoration_;
  double calmInterval_ = 1.0 / 15;
  double restingFor_ = 0;
  SceneNode* rootHeader_;
  SceneNode* lifted_;
  ShapeNode* movingPaths_;
  SceneNode* movingGroups_;
  QHash<QString, ShapeNode*> groupNodes_;
  // What the index and the road path are made from, kept by `reindex`: the
  // zoom the headers' entries are at, each item's parent (−1 for none), the
  // headers, and whether two items share an id (then every change reconciles
  // in full).
  double indexedZoom_ = 0;
  std::vector<int> parentIndex_;
  std::vector<int> headerIndexes_;
  bool duplicateIDs_ = false;
  mutable RoadIndex roads_;
  mutable bool roadsStale_ = true;
  mutable std::vector<int> roadsMoved_;
  // Items moved since the last reconcile.
  std::vector<int> moved_;
  // What the last reconcile left: the shown items (ascending), what `visible`
  // last reported, and the state that decides the roads' and groups' split.
  struct Reconciled {
    std::vector<int> shown;
    std::optional<std::vector<int>> reported;
    bool dragStep = false;
    QSet<QString> moveIDs;
    QString attaching;
    // The roads drawn apart while cards move: items whose road ends at one.
    std::vector<int> movingRoads;
    std::optional<QString> dropTarget;
    QString attachmentTarget;
  } reconciled_;
  // The key of the texture each waiting card last asked for.
  struct WantedKey {
    TextureStamp stamp;
    QString key;
  };
  QHash<QString, WantedKey> wantedKeys_;
  RasterQueue forestQueue_;
  // Asked for by the first forest shown; started (on the same painters as
  // the cards) only once the cards have their textures, since a card shown
  // blank is worse than a ground or a cloud coming in late.
  bool forestAsked_ = false;
  // Whether a workspace has come (its cards' pictures go before the
  // forest's: a forest asked for before the first load waits for it).
  bool workspaceCame_ = false;
  bool forestPrepared_ = false;
  bool cloudsPrepared_ = false;
  // Placements the preparation has waited for cards; a card whose texture
  // cannot be painted holds it no longer than this.
  int forestHeld_ = 0;
  static constexpr int forestMostHeld = 120;
  // Cards shown for the first time (a sign-in, an account's first load)
  // wait, hidden, for the pictures of those in sight, so that they come at
  // once with their names, never as blank boxes filled one after another.
  // The wait is bounded by the painters' work rather than a clock: it lasts
  // while another of those pictures comes within `revealMostHeld` seconds
  // or `revealMostStalled` frames, whichever is longer, and
  // `revealLongestHeld` seconds at most. The painters' results come only
  // between frames, so a first frame that itself takes long (a large
  // book's ground drawn whole at a pixel ratio of 2) is not their stall,
  // nor is a run of quick frames catching up while the machine is busy.
  // The frames go on meanwhile (`animating`).
  void holdReveal(double t);
  bool roadsHidden() const;
  bool revealHeld_ = false;
  // Whether the first cards are hidden right now.
  bool revealHiding_ = false;
  double revealSince_ = -1;
  int revealWaiting_ = -1;
  double revealCameAt_ = 0;
  int revealStalled_ = 0;
  static constexpr double revealMostHeld = 0.5;
  static constexpr int revealMostStalled = 30;
  static constexpr double revealLongestHeld = 3;
  ShapeNode* marquee_;
  RasterQueue rasterQueue_;
  TexturePointer placeholder_;
  QFont labelFont_;
  bool forest_ = false;
  bool paused_ = false;
  QSizeF gridSize_;
  std::uint64_t placements_ = 0;
  int settledMotions_ = 0;
};

}  // namespace sylvarin
