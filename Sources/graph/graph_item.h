#pragma once

#include "platform/geometry.h"

#include <QSet>
#include <QString>

#include <optional>

namespace sylvarin {

// One card of the graph: the root that stands for the business, a varrow
// header, or an entity.
struct GraphItem {
  enum class Kind { root, varrow, entity };

  QString id;
  QString name;
  QString parent;
  Kind kind = Kind::entity;
  Rect frame;
  QString logoVersion;
  std::optional<Size> captionSize;
  QString stage;

  // Where the card is drawn and hit at `zoom`: header captions grow as the
  // graph zooms out so they stay readable; entities are drawn as they are.
  Rect displayFrame(double zoom) const;

  friend bool operator==(const GraphItem&, const GraphItem&) = default;
};

// The graph's view point: a world point (wx, wy) shows at (x + wx*zoom, y + wy*zoom).
struct Camera {
  double x = 0;
  double y = 0;
  double zoom = 1;
  friend bool operator==(const Camera&, const Camera&) = default;
};

struct GraphGroup {
  QString id;
  QString name;
  QSet<QString> members;
  Rect frame;
};

}  // namespace sylvarin
