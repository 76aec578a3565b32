#include "graph/graph_item.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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
  // Never smaller than the caption's own size.
  if (captionRoom > 0 && c.width > 0) s = std::max(std::min(s, captionRoom / c.width), 1.0);
  const double w = s * c.width;
  const double h = s * c.height;
  const double x = frame.midX() - w / 2;
  const double y = frame.minY() + (t - s) * frame.height + std::max(s * (frame.height - c.height), 0.0);
  return {x, y, w, h};
}

void keepCaptionsApart(QList<GraphItem>& items) {
  // Room left between two captions, in world units (a few points on screen
  // at the farthest zoom).
  constexpr double gap = 48;
  struct Header {
    int index;
    double midX;
    double top;
    double bottom;
  };
  std::vector<Header> headers;
  for (int i = 0; i < items.size(); ++i) {
    GraphItem& item = items[i];
    if (item.kind == GraphItem::Kind::entity) continue;
    item.captionRoom = 0;
    headers.push_back({i, item.frame.midX(), item.frame.minY(), item.frame.maxY()});
  }
  std::sort(headers.begin(), headers.end(), [](const Header& a, const Header& b) { return a.midX < b.midX; });
  for (std::size_t h = 0; h < headers.size(); ++h) {
    const Header& one = headers[h];
    double nearest = std::numeric_limits<double>::infinity();
    // Outward from the header on each side, until no nearer one can follow.
    for (std::size_t o = h + 1; o < headers.size() && headers[o].midX - one.midX < nearest; ++o)
      if (headers[o].top < one.bottom && one.top < headers[o].bottom) nearest = headers[o].midX - one.midX;
    for (std::size_t o = h; o-- > 0 && one.midX - headers[o].midX < nearest;)
      if (headers[o].top < one.bottom && one.top < headers[o].bottom) nearest = one.midX - headers[o].midX;
    if (std::isfinite(nearest)) items[one.index].captionRoom = std::max(nearest - gap, 1.0);
  }
}

}  // namespace sylvarin
