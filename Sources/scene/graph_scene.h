#pragma once

#include "graph/graph_camera.h"
#include "graph/graph_item.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QSet>
#include <QSizeF>
#include <QString>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace sylvarin {

// A context menu entry of the graph: a title and what choosing it does. The
// view turns a list of these into a real menu, so that model code needs no
// widgets.
struct ActionMenuItem {
  QString title;
  std::function<void()> performAction;
};
using ActionMenu = QList<ActionMenuItem>;

// Placeholder of the graph scene until the scene subsystem lands: it takes
// the feed the application state gives a scene (every item, the shown items
// and their groups, the forest and motion switches, the camera, the logo
// images) and keeps it, holds the callbacks the state installs, fits its
// camera to the shown cards, keeps the zoom inside the scene's bounds and
// reports camera changes; but it draws nothing and never animates.
class GraphScene {
 public:
  static constexpr double minimumZoom = 0.12;
  static constexpr double maximumZoom = 1.0;

  explicit GraphScene(QSizeF size) : size_(size) {}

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

  // The feed.
  QList<GraphItem> allItems;
  bool forest = false;
  bool motion = true;
  QList<GraphGroup> groups;
  Rect admitted = Rect::null();
  bool dirty = false;

  const Camera& camera() const { return camera_; }
  const Camera& cameraState() const { return camera_; }
  // The shown items, as last replaced.
  const QList<GraphItem>& items() const { return items_; }
  const QHash<QString, QImage>& logos() const { return logos_; }
  int settledMotions() const { return settledMotions_; }
  QSizeF size() const { return size_; }
  void setSize(QSizeF size) { size_ = size; }

  // The presenting view's paused flag (the view is the scene's own widget).
  bool paused() const { return paused_; }
  void setPaused(bool paused) { paused_ = paused; }

  // Shows exactly `items` with `camera`; the selection, texture and motion
  // the real scene also resets do not exist here.
  void replace(const QList<GraphItem>& items, const Camera& camera) {
    items_ = items;
    camera_ = camera;
    admitted = Rect::null();
    dirty = true;
  }

  // Shows every shown card, keeping 84 points free at the top and bottom.
  void fit(bool notify) {
    const double height = std::max(size_.height() - 168, 1.0);
    std::optional<Camera> camera = GraphCamera::fit(items_, Size{size_.width(), height}, forest);
    if (!camera) return;
    camera->y += 84;
    camera_ = *camera;
    dirty = true;
    if (notify && changedCamera) changedCamera(camera_);
  }

  void logo(const QImage& image, const QString& id) {
    logos_.insert(id, image);
    dirty = true;
  }
  void removeLogo(const QString& id) {
    logos_.remove(id);
    dirty = true;
  }
  void settleCameraMotion() { ++settledMotions_; }

  void magnify(double factor, std::optional<QPointF> point = std::nullopt, bool animated = true) {
    (void)point;
    if (animated && (!std::isfinite(factor) || factor == 1.0)) return;
    const double next = std::clamp(camera_.zoom * factor, minimumZoom, maximumZoom);
    camera_.zoom = next;
    if (changedCamera) changedCamera(camera_);
  }

  void cancelPointer() {}
  void resetAccount() {
    items_.clear();
    allItems.clear();
    groups.clear();
    logos_.clear();
    admitted = Rect::null();
    dirty = true;
  }

  // The camera set directly (an arrangement, a restored view).
  void setCamera(const Camera& camera) { camera_ = camera; }

 private:
  QSizeF size_;
  Camera camera_{0, 0, 0.86};
  QList<GraphItem> items_;
  QHash<QString, QImage> logos_;
  int settledMotions_ = 0;
  bool paused_ = false;
};

// Placeholder of the forest sounds: silent; it only remembers what it was
// last told, so the shell's audio rules can be checked.
class ForestAudio {
 public:
  virtual ~ForestAudio() = default;
  virtual void set(bool enabled, double zoom) {
    enabled_ = enabled;
    zoom_ = zoom;
  }
  bool enabled() const { return enabled_; }
  double zoom() const { return zoom_; }

 private:
  bool enabled_ = false;
  double zoom_ = 0.86;
};

}  // namespace sylvarin
