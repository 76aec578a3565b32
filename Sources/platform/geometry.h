#pragma once

#include <algorithm>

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

  Point origin() const { return {x, y}; }
  Size size() const { return {width, height}; }
  double minX() const { return std::min(x, x + width); }
  double maxX() const { return std::max(x, x + width); }
  double midX() const { return x + width / 2; }
  double minY() const { return std::min(y, y + height); }
  double maxY() const { return std::max(y, y + height); }
  double midY() const { return y + height / 2; }

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace sylvarin
