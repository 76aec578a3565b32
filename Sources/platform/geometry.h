#pragma once

#include <algorithm>
#include <limits>

namespace sylvarin {

// Plain geometry values in world units (points at zoom 1), y growing downward.
// Rect keeps the platform rectangle rules the layouts rely on: min/max/mid are
// taken over the standardised rectangle, so a negative size still has a sane
// extent, and equality compares the four stored numbers.
struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  Rect() = default;
  Rect(double x_, double y_, double w, double h) : x(x_), y(y_), width(w), height(h) {}
  Rect(Point origin, Size size) : x(origin.x), y(origin.y), width(size.width), height(size.height) {}

  // The null rectangle: the identity of `united`, meeting nothing. Its origin
  // is at infinity, so it is told apart from an empty rectangle at a point.
  static Rect null() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return {inf, inf, 0, 0};
  }
  // The rectangle that holds every finite point.
  static Rect infinite() {
    constexpr double big = std::numeric_limits<double>::max();
    return {-big / 2, -big / 2, big, big};
  }

  bool isNull() const {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return x == inf || y == inf;
  }
  bool isInfinite() const { return *this == infinite(); }
  // A null rectangle, or one without area.
  bool isEmpty() const { return isNull() || width == 0 || height == 0; }

  Point origin() const { return {x, y}; }
  Size size() const { return {width, height}; }
  double minX() const { return std::min(x, x + width); }
  double maxX() const { return std::max(x, x + width); }
  double midX() const { return x + width / 2; }
  double minY() const { return std::min(y, y + height); }
  double maxY() const { return std::max(y, y + height); }
  double midY() const { return y + height / 2; }

  // The same rectangle with a non-negative width and height.
  Rect standardized() const;
  // The smallest rectangle holding both; a null side contributes nothing.
  Rect united(const Rect& other) const;
  // Whether the two closed rectangles share a point: rectangles that only touch
  // along an edge or at a corner meet. A null rectangle meets nothing.
  bool intersects(const Rect& other) const;
  // Closed bounds, like `intersects`.
  bool contains(Point point) const;
  bool contains(const Rect& other) const;
  // Moved in by dx on the left and right and dy at the top and bottom (out for
  // negative values); null when that leaves a negative width or height.
  Rect insetBy(double dx, double dy) const;

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace sylvarin
