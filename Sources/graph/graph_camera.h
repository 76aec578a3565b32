#pragma once

#include "graph/graph_item.h"

#include <QList>
#include <QString>

#include <optional>

namespace sylvarin {

namespace GraphCamera {

inline constexpr double minimumZoom = 0.12;
inline constexpr double maximumZoom = 1;
// One press of a zoom button, and one notch of a mouse wheel.
inline constexpr double zoomStep = 1.18;

// The square the painted root tree covers around the root card at `zoom`.
Rect rootTree(const GraphItem& root, double zoom);

// The camera that shows every card (and, with the forest, the root tree) in a
// view of `size`, zoom within 0.12 … 1; none for no cards or an empty view.
std::optional<Camera> fit(const QList<GraphItem>& items, Size size, bool forest);

// The smallest zoom at which a card's name (14 points at zoom 1) can be
// read: 7 points.
inline constexpr double readableZoom = 0.5;

// The first view of an arrangement nobody has looked at yet: its cards
// fitted and centred, without the root tree (a newcomer reads names; the
// forest's canopy may leave the view), but never smaller than readableZoom.
// Cards that do not fit at that zoom: the view shows the part of the
// arrangement that holds the most of them whole (the nearest the top, then
// the nearest the middle across, of parts that hold as many), centred
// across on what it holds, at the view's foot (the room above shows what
// leads to them). None for no cards or an empty view.
std::optional<Camera> firstView(const QList<GraphItem>& items, Size size);

// Frames the cards around one varrow: `anchor`, or the only varrow among the
// items. A set holding the root, or without such a varrow, is fitted instead.
std::optional<Camera> focus(const QList<GraphItem>& items, Size size, bool forest,
                            const std::optional<QString>& anchor);

}  // namespace GraphCamera

// The camera's own motion, advanced once per frame by the scene: a 0.32 s zoom
// animation about a fixed view point, and the coast after a pan released with
// speed. Times are seconds on one monotonic clock.
struct GraphCameraMotion {
  struct Zoom {
    Camera start;
    Camera target;
    Point anchor;
    double at = 0;
  };
  struct Coast {
    Camera start;
    Point velocity;
    double at = 0;
  };

  std::optional<Zoom> zoom;
  std::optional<Coast> coast;
  std::optional<double> sampleAt;
  std::optional<double> movedAt;
  Point velocity;

  void reset() { *this = GraphCameraMotion(); }
  // Starts a zoom animation from `current` to `target`, clearing any motion.
  void startZoom(const Camera& current, const Camera& target, Point anchor, double at);
  // Records one pan step as the camera moved (camera x and y, y measured
  // downwards from the top), so that the coast keeps the camera going the way
  // the pointer took it.
  void trackPan(Point step, double at);
  // True when a coast was started.
  bool releasePan(const Camera& camera, double at, bool reduced);
  // The camera for this frame; none when nothing runs.
  std::optional<Camera> advance(double at, bool reduced);
};

}  // namespace sylvarin
