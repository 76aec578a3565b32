/*
 * Rectangle arithmetic over min and max edges, so a negative width or height gives the same answer
 * as its standardised form. Each method settles null first, since an infinite origin would make a
 * width infinity minus infinity, which is NaN.
 */
#include "platform/geometry.h"

namespace sylvarin {

Rect Rect::standardized() const {
  if (isNull()) return null();
  return {minX(), minY(), maxX() - minX(), maxY() - minY()};
}

Rect Rect::united(const Rect& other) const {
  if (isNull()) return other.standardized();
  if (other.isNull()) return standardized();
  const double left = std::min(minX(), other.minX());
  const double top = std::min(minY(), other.minY());
  return {left, top, std::max(maxX(), other.maxX()) - left, std::max(maxY(), other.maxY()) - top};
}

bool Rect::intersects(const Rect& other) const {
  if (isNull() || other.isNull()) return false;
  return minX() <= other.maxX() && other.minX() <= maxX() && minY() <= other.maxY() && other.minY() <= maxY();
}

bool Rect::contains(Point point) const {
  if (isNull()) return false;
  return minX() <= point.x && point.x <= maxX() && minY() <= point.y && point.y <= maxY();
}

bool Rect::contains(const Rect& other) const {
  if (isNull() || other.isNull()) return false;
  return minX() <= other.minX() && other.maxX() <= maxX() && minY() <= other.minY() && other.maxY() <= maxY();
}

Rect Rect::insetBy(double dx, double dy) const {
  if (isNull()) return null();
  const Rect r = standardized();
  const Rect out(r.x + dx, r.y + dy, r.width - 2 * dx, r.height - 2 * dy);
  // A width of 10 inset by 5 leaves 0 and is kept; by 6 it leaves -2 and gives null. The negated
  // test also turns NaN into null.
  if (!(out.width >= 0) || !(out.height >= 0)) return null();
  return out;
}

}  // namespace sylvarin
