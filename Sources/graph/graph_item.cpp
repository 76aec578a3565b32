#include "graph/graph_item.h"

#include <algorithm>

namespace sylvarin {

Rect GraphItem::displayFrame(double zoom) const {
  if (kind == Kind::entity) return frame;
  double s = 8.333333333333334;
  double t = 4.583333333333334;
  if (zoom >= 0.12) {  // false for NaN too
    s = std::max(1 / zoom, 1.0);
    t = std::max(0.55 / zoom, 1.0);
  }
  const Size c = captionSize.value_or(frame.size());
  const double w = s * c.width;
  const double h = s * c.height;
  const double x = frame.midX() - w / 2;
  const double y = frame.minY() + (t - s) * frame.height + std::max(s * (frame.height - c.height), 0.0);
  return {x, y, w, h};
}

}  // namespace sylvarin
