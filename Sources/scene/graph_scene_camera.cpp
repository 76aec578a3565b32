// The scene's camera: where it frames the cards, its zoom and pan and their
// motion, and where world rectangles and points stand in the view.
#include "scene/graph_scene.h"

#include "scene/frame_driver.h"

#include <algorithm>
#include <cmath>

namespace sylvarin {

namespace {

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Camera `c` zoomed to `zoom` about scene point `p`, which stays in place.
Camera zoomedAbout(const Camera& c, Point p, double zoom) {
  return Camera{p.x - (p.x - c.x) * zoom / c.zoom, p.y - (p.y - c.y) * zoom / c.zoom, zoom};
}

}  // namespace

double GraphScene::now() const { return cameraClock ? cameraClock() : clockSeconds(Clock::system()); }

bool GraphScene::reduced() const { return !motion || (systemReducesMotion && systemReducesMotion()); }

void GraphScene::setCamera(const Camera& camera) {
  cameraState = camera;
  dirty = true;
}

void GraphScene::fit(bool notify) {
  stopCameraMotion(true);
  showFramed(GraphCamera::fit(items_, framedSize(), forest_), notify);
}

void GraphScene::showFirstView() {
  stopCameraMotion(false);
  firstView_.reset();
  const std::optional<Camera> camera = GraphCamera::firstView(items_, framedSize());
  showFramed(camera, false);
  if (camera) firstView_ = cameraState;
}

void GraphScene::focus(const QSet<QString>& ids, const std::optional<QString>& anchor) {
  stopCameraMotion(true);
  QList<GraphItem> chosen;
  for (const GraphItem& item : items_)
    if (ids.contains(item.id)) chosen.append(item);
  showFramed(GraphCamera::focus(chosen, framedSize(), forest_, anchor), true);
}

Size GraphScene::framedSize() const {
  // An 84-point band stays free at the top and at the bottom of the view.
  const QSizeF s = size();
  return Size{s.width(), std::max(s.height() - 168, 1.0)};
}

void GraphScene::showFramed(const std::optional<Camera>& camera, bool notify) {
  if (!camera) return;
  cameraState = *camera;
  cameraState.y += 84;
  admitted = Rect::null();
  dirty = true;
  if (notify && changedCamera) changedCamera(cameraState);
}

void GraphScene::stopCameraMotion(bool save) {
  const bool running = motionRunning();
  cameraMotion.reset();
  if (running && save && changedCamera) changedCamera(cameraState);
}

void GraphScene::settleCameraMotion() {
  ++settledMotions_;
  const bool running = motionRunning();
  if (const auto camera = cameraMotion.advance(now(), true)) {
    cameraState = *camera;
    dirty = true;
  }
  cameraMotion.reset();
  if (running && changedCamera) changedCamera(cameraState);
}

void GraphScene::advanceCameraMotion() {
  const bool wasRunning = motionRunning();
  if (const auto camera = cameraMotion.advance(now(), reduced())) {
    cameraState = *camera;
    dirty = true;
  }
  // A zoom's easing ends with frames that move no point of the view by a
  // quarter of a device pixel: the view has settled at the first of them,
  // so the zoom ends there, and what follows the camera (the zoom shown
  // beside the graph) changes with the frame that settles, not a tenth of a
  // second of identical frames later.
  if (cameraMotion.zoom) {
    const Camera& target = cameraMotion.zoom->target;
    const QSizeF s = size();
    const double pixel = 0.25 / backingScale.value_or(2);
    bool still = std::isfinite(cameraState.zoom) && cameraState.zoom > 0;
    for (const QPointF corner : {QPointF(0, 0), QPointF(s.width(), 0), QPointF(0, s.height()),
                                 QPointF(s.width(), s.height())}) {
      const double wx = (corner.x() - cameraState.x) / cameraState.zoom;
      const double wy = (corner.y() - cameraState.y) / cameraState.zoom;
      still = still && std::hypot(target.x + wx * target.zoom - corner.x(), target.y + wy * target.zoom - corner.y()) <
                           pixel;
    }
    if (still) {
      cameraState = target;
      cameraMotion.reset();
      dirty = true;
    }
  }
  if (wasRunning && !motionRunning() && changedCamera) changedCamera(cameraState);
}

void GraphScene::magnify(double factor, std::optional<QPointF> at, bool animated) {
  hover(std::nullopt);
  const QSizeF s = size();
  const Point p = at ? Point{at->x(), at->y()} : Point{s.width() / 2, s.height() / 2};
  if (animated && !pointerIsDown) {
    animateZoom(factor, p);
    return;
  }
  // Callers pass finite values; a non-finite one would poison the camera.
  if (!std::isfinite(factor) || factor <= 0 || !finite(p)) return;
  stopCameraMotion(true);
  const Camera from = cameraState;
  cameraState = zoomedAbout(from, p, std::clamp(factor * from.zoom, minimumZoom, maximumZoom));
  dirty = true;
  if (changedCamera) changedCamera(cameraState);
}

void GraphScene::animateZoom(double factor, Point p) {
  const Camera c = cameraState;
  const double t = now();
  if (!std::isfinite(factor) || factor < 0 || factor == 1 || !finite(p)) return;
  // Steps that come while a zoom runs add up to its target.
  const double base = cameraMotion.zoom ? cameraMotion.zoom->target.zoom : c.zoom;
  const double z2 = std::clamp(factor * base, minimumZoom, maximumZoom);
  const Camera target = zoomedAbout(c, p, z2);
  cameraMotion.reset();
  if (reduced() || std::abs(z2 - c.zoom) < 1e-12) {
    cameraState = target;
    dirty = true;
    if (changedCamera) changedCamera(cameraState);
    return;
  }
  cameraMotion.startZoom(c, target, p, t);
  emit changed();
}

void GraphScene::pan(Point offset) {
  stopCameraMotion(true);
  hover(std::nullopt);
  cameraState.x += offset.x;
  cameraState.y += offset.y;
  dirty = true;
  if (changedCamera) changedCamera(cameraState);
}

Rect GraphScene::visibleRect() const {
  const Camera& c = cameraState;
  const QSizeF s = size();
  return Rect(-c.x / c.zoom, -c.y / c.zoom, s.width() / c.zoom, s.height() / c.zoom);
}

Rect GraphScene::screenFrame(const GraphItem& item) const {
  const Rect b = displayedBounds(item);
  return viewRect(b);
}

Rect GraphScene::viewRect(const Rect& r) const {
  const Camera& c = cameraState;
  return Rect(c.x + r.minX() * c.zoom, size().height() - c.y - r.maxY() * c.zoom, r.width * c.zoom,
              r.height * c.zoom);
}

Point GraphScene::worldPoint(Point p) const {
  const Camera& c = cameraState;
  return {(p.x - c.x) / c.zoom, (size().height() - p.y - c.y) / c.zoom};
}

}  // namespace sylvarin
