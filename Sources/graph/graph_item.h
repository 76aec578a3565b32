#pragma once

#include "platform/geometry.h"

#include <QList>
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
  // The widest a header's caption may grow as the graph zooms out, in world
  // units, so that it stays clear of its neighbours' (0: no bound). Set by
  // `keepCaptionsApart`, never stored.
  double captionRoom = 0;

  // Where the card is drawn and hit at `zoom`: header captions grow as the
  // graph zooms out so they stay readable; entities are drawn as they are.
  Rect displayFrame(double zoom) const;

  friend bool operator==(const GraphItem&, const GraphItem&) = default;
};

// Bounds each header's caption to the room its neighbours leave it: lanes
// stand 570 apart, and a caption growing as 1/zoom reaches into the next
// lane's below about 30 %. Two headers are neighbours where they stand in
// one row (their cards side by side); each caption may take the distance
// between their centres less a gap, so neither reaches the other.
void keepCaptionsApart(QList<GraphItem>& items);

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
