#pragma once

#include "graph/graph_item.h"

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

// Placeholder of the graph scene until the scene subsystem lands: it holds
// the camera and the callbacks the application state installs, keeps the
// zoom inside the scene's bounds and reports camera changes, but it has no
// cards, draws nothing and never animates. `fit` therefore changes nothing
// (there is nothing to fit).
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

  const Camera& camera() const { return camera_; }
  QSizeF size() const { return size_; }
  void setSize(QSizeF size) { size_ = size; }

  // The presenting view's paused flag (the view is the scene's own widget).
  bool paused() const { return paused_; }
  void setPaused(bool paused) { paused_ = paused; }

  void fit(bool notify) {
    if (cards_ == 0) return;
    if (notify && changedCamera) changedCamera(camera_);
  }

  void magnify(double factor, std::optional<QPointF> point = std::nullopt, bool animated = true) {
    (void)point;
    if (animated && (!std::isfinite(factor) || factor == 1.0)) return;
    const double next = std::clamp(camera_.zoom * factor, minimumZoom, maximumZoom);
    camera_.zoom = next;
    if (changedCamera) changedCamera(camera_);
  }

  void cancelPointer() {}
  void resetAccount() { cards_ = 0; }

  // Tests and the reload feed the camera directly until the real scene exists.
  void setCamera(const Camera& camera) { camera_ = camera; }

 private:
  QSizeF size_;
  Camera camera_{0, 0, 0.86};
  int cards_ = 0;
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
