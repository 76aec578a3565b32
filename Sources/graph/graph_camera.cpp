/*
 * Works out where the graph's camera should stand and how it moves there. The functions in
 * GraphCamera are pure: they measure the items' frames and return a camera that maps a graph point
 * p to zoom * p + (x, y) in the view. GraphCameraMotion holds the state between frames:
 * startZoom() begins an animation, trackPan() gathers speed until releasePan() turns it into a
 * coast, and advance() yields the camera for a given time and clears the state when the motion
 * ends.
 */
#include "graph/graph_camera.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace sylvarin {

namespace GraphCamera {

namespace {

double clampZoom(double z) { return std::clamp(z, minimumZoom, maximumZoom); }

// 40 halvings of [0.12, 1]: the largest zoom at which bounds(zoom) fits.
template <typename Bounds>
std::pair<double, double> bisect(Bounds bounds, double width, double height) {
  // The search relies on bounds that fit at one zoom also fitting at lower ones. If even the floor
  // is too large, low stays at minimumZoom, so callers must be ready for bounds that overflow the
  // view. If everything fits, high stays exactly 1 and low ends a hair below it.
  double low = minimumZoom, high = maximumZoom;
  for (int step = 0; step < 40; ++step) {
    const double m = (low + high) / 2;
    const Rect b = bounds(m);
    if (m * b.width <= width && m * b.height <= height)
      low = m;
    else
      high = m;
  }
  return {low, high};
}

}  // namespace

Rect rootTree(const GraphItem& root, double zoom) {
  const Rect d = root.displayFrame(zoom);
  // The square scales with the card as drawn, not with its stored frame: a card drawn 240 wide
  // gives s = 0.5 and a square of side 627.
  const double s = std::max(d.width, 1.0) / 480;
  return {d.midX() - 630 * s, d.midY() - 1080 * s, 1254 * s, 1254 * s};
}

std::optional<Camera> fit(const QList<GraphItem>& items, Size size, bool forest) {
  const double w = size.width, h = size.height;
  if (items.isEmpty() || !(w > 0) || !(h > 0)) return std::nullopt;
  const GraphItem* root = nullptr;
  if (forest) {
    for (const GraphItem& item : items)
      if (item.kind == GraphItem::Kind::root) {
        root = &item;
        break;
      }
  }
  Rect frames = Rect::null();
  for (const GraphItem& item : items) frames = frames.united(item.frame);
  auto bounds = [&](double z) {
    Rect b = frames;
    if (root) b = b.united(rootTree(*root, z));
    // Pads by 45 at each side, 35 above and 100 below.
    return Rect(b.x - 45, b.y - 35, b.width + 90, b.height + 135);
  };
  double zoom;
  if (!root) {
    const Rect b = bounds(1);
    // Without the tree the bounds do not depend on the zoom, so one division is enough: bounds of
    // 1000 by 1000 in a view of 500 by 800 give 0.5.
    zoom = clampZoom(std::min(w / std::max(b.width, 1.0), h / std::max(b.height, 1.0)));
  } else {
    // The tree's square follows the root's drawn size, which is asked for at each zoom, so the fit
    // has to be searched for.
    zoom = bisect(bounds, w, h).first;
  }
  const Rect b = bounds(zoom);
  double x = w / 2 - zoom * b.midX();
  double y = h / 2 - zoom * b.midY();
  if (root) {
    const Rect r = rootTree(*root, zoom);
    // Keeps the tree 35 view units from both edges. The test comes first because both limits can
    // hold only when the tree fits between them.
    if (zoom * r.width <= w - 70) x = std::min(w - 35 - zoom * r.maxX(), std::max(x, 35 - zoom * r.minX()));
    if (zoom * r.height <= h - 70) y = std::min(h - 35 - zoom * r.maxY(), std::max(y, 35 - zoom * r.minY()));
    // When the cards and the tree do not fit together even at the floor (a
    // tall arrangement under its tree), the cards come first: the tree's
    // canopy may leave the view, the cards may not, as far as they fit.
    const Rect cards(frames.x - 45, frames.y - 35, frames.width + 90, frames.height + 135);
    auto keep = [zoom](double at, double low, double high, double extent) {
      // Besides leaving oversized cards where they are, this keeps the lower limit of the clamp
      // from passing the upper one, which std::clamp requires.
      if (zoom * (high - low) > extent) return at;
      return std::clamp(at, -zoom * low, extent - zoom * high);
    };
    if (zoom * b.width > w) x = keep(x, cards.minX(), cards.maxX(), w);
    if (zoom * b.height > h) y = keep(y, cards.minY(), cards.maxY(), h);
  }
  return Camera{x, y, zoom};
}

std::optional<Camera> firstView(const QList<GraphItem>& items, Size size) {
  const double w = size.width, h = size.height;
  if (items.isEmpty() || !(w > 0) || !(h > 0)) return std::nullopt;
  Rect frames = Rect::null();
  for (const GraphItem& item : items) frames = frames.united(item.frame);
  const Rect fitted(frames.x - 45, frames.y - 35, frames.width + 90, frames.height + 135);
  // A fit of 0.3 is raised to 0.5, so the cards may overflow the view; the search below deals with
  // that.
  const double zoom = std::clamp(std::min(w / fitted.width, h / fitted.height), readableZoom, maximumZoom);
  // Headers' captions grow as the zoom falls: they are framed as drawn.
  QList<Rect> shown;
  shown.reserve(items.size());
  Rect drawn = Rect::null();
  for (const GraphItem& item : items) {
    shown.append(item.displayFrame(zoom));
    drawn = drawn.united(shown.last());
  }
  const auto framed = [](const Rect& r) { return Rect(r.x - 45, r.y - 35, r.width + 90, r.height + 135); };
  Rect b = framed(drawn);
  if (zoom * b.width > w || zoom * b.height > h) {
    // Too large to read whole: of the view-sized parts whose top left is a
    // card's (a sample of them in a large arrangement), the one holding the
    // most cards whole.
    const double cw = w / zoom - 90, ch = h / zoom - 135;
    const double middle = drawn.midX();
    // Each candidate is checked against every card, so the step keeps the candidates below 1024
    // however many cards there are: 5120 cards are tried ten apart.
    const qsizetype n = shown.size(), every = std::max<qsizetype>(1, n / 512);
    // Most cards, then nearest the top, then nearest the middle across.
    std::tuple<int, double, double> best{1, 0, 0};
    double bestX = 0, bestY = 0;
    for (qsizetype a = 0; a < n; a += every) {
      const double x0 = shown[a].minX(), y0 = shown[a].minY();
      int count = 0;
      for (const Rect& r : shown)
        count += r.minX() >= x0 && r.minY() >= y0 && r.maxX() <= x0 + cw && r.maxY() <= y0 + ch;
      // Tuples compare from the left and the smallest wins, hence the negated count.
      const std::tuple<int, double, double> rank{-count, y0, std::abs(x0 + cw / 2 - middle)};
      if (a == 0 || rank < best) best = rank, bestX = x0, bestY = y0;
    }
    Rect held = Rect::null();
    for (const Rect& r : shown)
      if (r.minX() >= bestX && r.minY() >= bestY && r.maxX() <= bestX + cw && r.maxY() <= bestY + ch)
        held = held.united(r);
    // If no card fits whole, nothing is held and the view is centred on all the cards instead.
    if (!held.isNull()) {
      // Centred across; the room left above them shows what leads to them
      // (a group's header sits above its cards, a tall tree's far above).
      b = framed(held);
      return Camera{w / 2 - zoom * b.midX(), h - zoom * b.maxY(), zoom};
    }
  }
  return Camera{w / 2 - zoom * b.midX(), h / 2 - zoom * b.midY(), zoom};
}

std::optional<Camera> focus(const QList<GraphItem>& items, Size size, bool forest,
                            const std::optional<QString>& anchor) {
  if (std::any_of(items.begin(), items.end(), [](const GraphItem& i) { return i.kind == GraphItem::Kind::root; }))
    return fit(items, size, forest);
  const GraphItem* card = nullptr;
  if (anchor) {
    for (const GraphItem& item : items)
      if (item.kind == GraphItem::Kind::varrow && item.id == *anchor) {
        card = &item;
        break;
      }
  } else {
    int varrows = 0;
    for (const GraphItem& item : items)
      if (item.kind == GraphItem::Kind::varrow) {
        if (!card) card = &item;
        ++varrows;
      }
    // With several varrows and no anchor there is no telling which one to frame, so the whole set
    // is fitted.
    if (varrows != 1) card = nullptr;
  }
  const double w = size.width, h = size.height;
  if (!card || !(w > 0) || !(h > 0)) return fit(items, size, forest);
  // The margin is 8 % of the view up to a cap: a width of 500 loses 40 at each side, a width of
  // 1000 loses 48 rather than 80.
  const double usableW = w - 2 * std::min(0.08 * w, 48.0);
  const double usableH = h - 2 * std::min(0.08 * h, 40.0);
  Rect others = Rect::null();
  for (const GraphItem& item : items)
    if (item.id != card->id) others = others.united(item.frame);
  // Only the anchor card is measured as drawn at each zoom; the others count with their stored
  // frames.
  auto bounds = [&](double z) { return card->displayFrame(z).united(others); };
  const auto [low, high] = bisect(bounds, usableW, usableH);
  // The search only approaches 1 from below, so a set that fits at full size is snapped to exactly
  // 1.
  const double zoom = (high - low < 0.00000001 && high > 0.999999) ? 1.0 : low;
  const Rect b = bounds(zoom);
  return Camera{w / 2 - zoom * b.midX(), h / 2 - zoom * b.midY(), zoom};
}

}  // namespace GraphCamera

namespace {
double length(Point p) { return std::hypot(p.x, p.y); }
}  // namespace

void GraphCameraMotion::startZoom(const Camera& current, const Camera& target, Point anchor, double at) {
  reset();
  zoom = Zoom{current, target, anchor, at};
}

void GraphCameraMotion::trackPan(Point step, double at) {
  // The first sample has no predecessor and is taken as 16 ms long; the floor of 1 ms keeps
  // samples with equal times from dividing by zero.
  const double dt = std::max(at - sampleAt.value_or(at - 0.016), 0.001);
  // Smooths the speed over about 20 ms: a 16 ms step takes 1 - exp(-0.8), about 55 %, of the new
  // value. The first movement, or one after a gap above 80 ms, replaces the old speed outright.
  const double blend = (!movedAt || dt > 0.08) ? 1 : 1 - std::exp(-dt / 0.02);
  velocity.x += (step.x / dt - velocity.x) * blend;
  velocity.y += (step.y / dt - velocity.y) * blend;
  sampleAt = at;
  // Steps of zero lower the speed but do not count as movement, so a pointer held still for more
  // than 80 ms before release starts no coast.
  if (step.x != 0 || step.y != 0) movedAt = at;
}

bool GraphCameraMotion::releasePan(const Camera& camera, double at, bool reduced) {
  if (reduced || !movedAt || at - *movedAt > 0.08) {
    reset();
    return false;
  }
  // Coasts run faster when zoomed out: at zoom 0.25, k is 2, which doubles the speed and lifts the
  // limit from 1100 to 2200, its ceiling.
  const double k = 1 / std::sqrt(std::clamp(camera.zoom, GraphCamera::minimumZoom, GraphCamera::maximumZoom));
  Point v{velocity.x * k, velocity.y * k};
  const double limit = std::min(1100 * k, 2200.0);
  const double speed = length(v);
  if (speed > 1 && speed > limit) v = {v.x * limit / speed, v.y * limit / speed};
  if (length(v) >= 40) {
    coast = Coast{camera, v, at};
    zoom.reset();
    return true;
  }
  reset();
  return false;
}

std::optional<Camera> GraphCameraMotion::advance(double at, bool reduced) {
  if (zoom) {
    const double p = std::max((at - zoom->at) / 0.32, 0.0);
    if (p >= 1 || reduced) {
      // Copied before reset(), which destroys the zoom it is read from.
      const Camera target = zoom->target;
      reset();
      return target;
    }
    const double e = 1 - std::pow(1 - p, 3);
    const Camera& s = zoom->start;
    // The zoom moves by ratio rather than by difference: from 0.25 to 1, half way through the
    // easing gives 0.5.
    const double z = std::clamp(s.zoom * std::pow(zoom->target.zoom / s.zoom, e), GraphCamera::minimumZoom,
                                GraphCamera::maximumZoom);
    const Point a = zoom->anchor;
    // Keeps the graph point under the anchor in place. The target's x and y play no part until the
    // last frame, so a target that does not hold the same point there makes the view jump at the
    // end.
    return Camera{a.x - (a.x - s.x) * z / s.zoom, a.y - (a.y - s.y) * z / s.zoom, z};
  }
  if (coast) {
    if (reduced) {
      reset();
      return std::nullopt;
    }
    const double t = std::clamp(at - coast->at, 0.0, 1.0);
    const double g = std::exp(-t / 0.22);
    // The closed form of a speed decaying with a time constant of 0.22 s, so the path does not
    // depend on the frame rate. A start at 1000 units per second travels at most 220.
    const Camera c{coast->start.x + coast->velocity.x * 0.22 * (1 - g),
                   coast->start.y + coast->velocity.y * 0.22 * (1 - g), coast->start.zoom};
    // Ends after one second or once the speed falls below 20; this frame's camera is still
    // returned, and the next call gives none.
    if (t >= 1 || g * length(coast->velocity) < 20) reset();
    return c;
  }
  return std::nullopt;
}

}  // namespace sylvarin
