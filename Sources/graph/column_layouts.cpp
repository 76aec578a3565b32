/*
 * Works out where the cards of a graph go when each varrow heads a vertical lane, and which camera
 * shows the result; the items are only read. Both layouts take the same path: the root and varrows
 * are picked out, entities are handed to lanes, then lane widths, header positions, card rows and
 * camera follow in that order, since each step needs the sizes found before it. One layout stacks
 * fixed stage bands across all lanes, the other packs a band per key, and the related view only
 * derives keys for the second. Lanes point into the caller's item list and must not outlive it.
 */
#include "graph/column_layouts.h"

#include "graph/graph_groups.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

namespace sylvarin::ColumnLayouts {

namespace {

using Kind = GraphItem::Kind;

// Kept between lanes, and in bandedByKey also between bands.
constexpr double laneGap = 24;
constexpr double cardGap = 16;
const QList<QString> stageOrder{QStringLiteral("prospects"), QStringLiteral("demo"), QStringLiteral("active")};

// The pointers borrow from the caller's items. columns is 1 or 2, and tile, width and left hold no
// layout until the caller of lanesOf has measured the cards.
struct Lane {
  const GraphItem* item;
  QList<const GraphItem*> children;
  int columns = 1;
  Size tile;
  double width = 0;
  double left = 0;
};

// The first origin given for an id stays (a repeated id never moves a card twice).
void place(Result& result, const QString& id, Point origin) {
  if (!result.positions.contains(id)) result.positions.insert(id, origin);
}

// A ratio that stands for "no limit" when it is not a number.
double limitRatio(double numerator, double denominator) {
  // 0/0 gives NaN, which would make a later std::min depend on the order of its arguments;
  // infinity just loses to the 1.0 there.
  const double r = numerator / denominator;
  return std::isnan(r) ? std::numeric_limits<double>::infinity() : r;
}

// The x of the card at `col` in a row of `cards` cards, centred in its lane.
double cardX(const Lane& lane, qsizetype cards, qsizetype col) {
  // With left 108, width 316 and tiles of 150, two cards fill the row and start at 108 and 274,
  // while a single card starts at 108 + (316 - 150) / 2 = 191.
  const double row = double(cards - 1) * cardGap + double(cards) * lane.tile.width;
  return lane.left + (lane.width - row) * 0.5 + (lane.tile.width + cardGap) * double(col);
}

struct Frame {
  const GraphItem* root = nullptr;
  QList<const GraphItem*> varrows;
};

// The first root wins. Varrows keep their list order, which becomes the order of the lanes from
// left to right.
Frame frameOf(const QList<GraphItem>& items) {
  Frame f;
  for (const GraphItem& item : items) {
    if (item.kind == Kind::root && !f.root) f.root = &item;
    if (item.kind == Kind::varrow) f.varrows.append(&item);
  }
  return f;
}

// One lane per varrow; an entity joins the first lane of its parent's id.
QList<Lane> lanesOf(const Frame& f, const QList<const GraphItem*>& entities,
                    const std::function<std::optional<QString>(const GraphItem&)>& keyOf) {
  QList<Lane> lanes;
  QHash<QString, qsizetype> laneOf;
  for (const GraphItem* varrow : f.varrows) {
    // A repeated varrow id still gets its own lane, but the map keeps the first index, so the
    // later lane stays without children.
    if (!laneOf.contains(varrow->id)) laneOf.insert(varrow->id, lanes.size());
    lanes.append(Lane{varrow, {}, 1, {}, 0, 0});
  }
  for (const GraphItem* entity : entities) {
    const auto it = laneOf.constFind(entity->parent);
    // An entity whose parent is no varrow joins no lane and so gets no position.
    if (it != laneOf.constEnd()) lanes[*it].children.append(entity);
  }
  for (Lane& lane : lanes) {
    QHash<QString, int> counts;
    for (const GraphItem* child : lane.children) {
      const std::optional<QString> key = keyOf(*child);
      // Two children with the same key are enough for a second column, and there is no third. A
      // child without a key is not counted.
      if (key && ++counts[*key] >= 2) lane.columns = 2;
    }
  }
  return lanes;
}

double largestHeight(const QList<const GraphItem*>& items) {
  double h = 0;
  for (const GraphItem* item : items) h = std::max(h, item->frame.height);
  return h;
}

}  // namespace

Result stages(const QList<GraphItem>& items, Size size, const QSet<QString>& collapsed) {
  Result result;
  const Frame f = frameOf(items);
  // Past this point there is at least one lane, which lanes.last() below relies on.
  if (!f.root || f.varrows.isEmpty()) {
    result.camera = {20, 24, 1};
    return result;
  }
  QList<const GraphItem*> entities;
  for (const GraphItem& item : items)
    if (item.kind == Kind::entity && !collapsed.contains(item.parent)) entities.append(&item);

  // Columns count only the three stages; an entity of another stage is never placed.
  QList<Lane> lanes = lanesOf(f, entities, [](const GraphItem& e) -> std::optional<QString> {
    if (!stageOrder.contains(e.stage)) return std::nullopt;
    return e.stage;
  });
  // The lanes start at x = 108, and the space to their left belongs to the bands, which start at
  // 0.
  double left = 108;
  for (Lane& lane : lanes) {
    double tileWidth = 150;
    for (const GraphItem* child : lane.children) tileWidth = std::max(tileWidth, child->frame.width);
    lane.tile = {tileWidth, 0};
    // The lane fits its header or its columns, whichever is wider: a header of 200 over two
    // columns of 150 gives max(200, 316) = 316, and the next lane starts at 108 + 316 + 24 = 448.
    lane.width = std::max(lane.item->frame.width, (lane.columns - 1) * cardGap + lane.columns * tileWidth);
    lane.left = left;
    left += lane.width + laneGap;
  }
  const double right = lanes.last().left + lanes.last().width;

  const double rootHeight = f.root->frame.height;
  // Centred over the lanes, not over the bands: with right at 424 a root 216 wide starts at 158.
  place(result, f.root->id, {((right - 108) - f.root->frame.width) * 0.5 + 108, 0});
  double varrowHeight = 0;
  for (const Lane& lane : lanes) {
    place(result, lane.item->id, {lane.left + (lane.width - lane.item->frame.width) * 0.5, rootHeight + 48});
    varrowHeight = std::max(varrowHeight, lane.item->frame.height);
  }

  double top = rootHeight + 48 + varrowHeight + 32;
  if (!entities.isEmpty()) {
    // All rows share one pitch, taken from the tallest uncollapsed entity, even one that ends up
    // in no lane. It is at least 116, so cards of different heights still line up across lanes.
    const double pitch = std::max(largestHeight(entities), 100.0) + cardGap;
    for (const QString& stage : stageOrder) {
      // Starting at 1 gives a stage without cards a band one row high.
      qsizetype rows = 1;
      QList<QList<const GraphItem*>> inStage;
      for (const Lane& lane : lanes) {
        QList<const GraphItem*> children;
        for (const GraphItem* child : lane.children)
          if (child->stage == stage) children.append(child);
        // Rounds up, so 3 cards in 2 columns need 2 rows; the lane with the most rows sets the
        // height of the band.
        rows = std::max(rows, (children.size() + lane.columns - 1) / lane.columns);
        inStage.append(children);
      }
      // Cards start 36 below the band's top, which leaves 30 under a card of the largest height in
      // the last row.
      const double height = double(rows) * pitch + 50;
      result.bands.append({stage, Rect(0, top, right + 20, height)});
      for (qsizetype l = 0; l < lanes.size(); ++l) {
        const Lane& lane = lanes[l];
        const QList<const GraphItem*>& children = inStage[l];
        for (qsizetype i = 0; i < children.size(); ++i) {
          const qsizetype row = i / lane.columns, col = i % lane.columns;
          // The last row may be short: the third of 3 cards in 2 columns has min(3 - 2, 2) = 1
          // card in its row and is centred alone.
          const qsizetype cards = std::min<qsizetype>(children.size() - row * lane.columns, lane.columns);
          place(result, children[i]->id, {cardX(lane, cards, col), top + 36 + pitch * double(row)});
        }
      }
      top += height;
    }
  }

  const double width = right, height = top;
  const double byHeight = height <= 1 ? size.height - 130 : limitRatio(size.height - 130, height);
  // The zoom stays within 0.85 and 1. A width of 1200 in a view of 1000 asks for 960 / 1200 = 0.8
  // and gets 0.85, so the content overflows and is pinned 20 from the left instead of being
  // centred.
  const double zoom = std::max(std::min({limitRatio(size.width - 40, width), byHeight, 1.0}), 0.85);
  const double x = width * zoom > size.width - 40 ? 20 : (size.width - width * zoom) * 0.5;
  result.camera = {x, 24, zoom};
  return result;
}

Result bandedByKey(const QList<GraphItem>& items, const QHash<QString, QString>& keys, Size size) {
  Result result;
  const Frame f = frameOf(items);
  if (!f.root || f.varrows.isEmpty()) {
    result.camera = {20, 20, 1};
    return result;
  }
  QList<const GraphItem*> entities;
  for (const GraphItem& item : items)
    if (item.kind == Kind::entity) entities.append(&item);
  auto keyOf = [&](const GraphItem& e) { return keys.value(e.id); };

  QList<QString> order;
  {
    QSet<QString> seen;
    for (const GraphItem* e : entities) {
      const QString key = keyOf(*e);
      if (!seen.contains(key)) {
        seen.insert(key);
        order.append(key);
      }
    }
    // Keys ascend and the empty key goes last. The order matters, because earlier bands take the
    // higher places.
    std::sort(order.begin(), order.end(), [](const QString& a, const QString& b) {
      if (a.isEmpty() != b.isEmpty()) return b.isEmpty();
      return a < b;
    });
  }

  // Here the empty key counts like the others, so two entities without a key also widen their
  // lane.
  QList<Lane> lanes = lanesOf(f, entities, [&](const GraphItem& e) -> std::optional<QString> { return keyOf(e); });
  double left = 0, totalWidth = 0;
  for (qsizetype i = 0; i < lanes.size(); ++i) {
    Lane& lane = lanes[i];
    double tileWidth = 150, tileHeight = 100;
    if (!lane.children.isEmpty()) {
      // Starting from minus infinity lets real cards go below the defaults: a lane whose only card
      // is 120 by 80 gets that tile, and 150 by 100 is for lanes without children.
      tileWidth = tileHeight = -std::numeric_limits<double>::infinity();
      for (const GraphItem* child : lane.children) {
        tileWidth = std::max(tileWidth, child->frame.width);
        tileHeight = std::max(tileHeight, child->frame.height);
      }
    }
    lane.tile = {tileWidth, tileHeight};
    lane.width = std::max(lane.item->frame.width, (lane.columns - 1) * cardGap + lane.columns * tileWidth);
    lane.left = left;
    left += lane.width + laneGap;
    totalWidth += lane.width + (i ? laneGap : 0);
  }

  const double rootHeight = f.root->frame.height;
  place(result, f.root->id, {(totalWidth - f.root->frame.width) * 0.5, 0});
  double varrowHeight = 0;
  for (const Lane& lane : lanes) {
    place(result, lane.item->id, {lane.left + (lane.width - lane.item->frame.width) * 0.5, rootHeight + 48});
    varrowHeight = std::max(varrowHeight, lane.item->frame.height);
  }

  // The rectangles already taken, used only to keep later bands clear of them and to measure the
  // whole.
  QList<Rect> bands;
  for (const QString& key : order) {
    struct Placed {
      const GraphItem* item;
      Point relative;
    };
    QList<Placed> placed;
    double bandLeft = std::numeric_limits<double>::infinity();
    double bandRight = -std::numeric_limits<double>::infinity();
    double bandHeight = -std::numeric_limits<double>::infinity();
    for (const Lane& lane : lanes) {
      QList<const GraphItem*> children;
      for (const GraphItem* child : lane.children)
        if (keyOf(*child) == key) children.append(child);
      for (qsizetype i = 0; i < children.size(); ++i) {
        const qsizetype row = i / lane.columns, col = i % lane.columns;
        const qsizetype cards = std::min<qsizetype>(children.size() - row * lane.columns, lane.columns);
        // x is final already, while y counts from the top of the band, which is not known until
        // the band's extent is.
        const Point at{cardX(lane, cards, col), 20 + (lane.tile.height + cardGap) * double(row)};
        placed.append({children[i], at});
        bandLeft = std::min(bandLeft, at.x - cardGap);
        bandRight = std::max(bandRight, at.x + children[i]->frame.width + cardGap);
        bandHeight = std::max(bandHeight, at.y + children[i]->frame.height + cardGap);
      }
    }
    // A key found only on entities outside the lanes has no extent, and its infinite bounds must
    // not reach the band list.
    if (placed.isEmpty()) continue;

    double top = rootHeight + 48 + varrowHeight + 40;
    for (qsizetype i = 0; i < bands.size();) {
      const Rect& b = bands[i];
      // A band ending at x = 332 blocks one that starts at 340, since 340 < 332 + 24; one starting
      // at 356 may sit beside it.
      if (bandLeft < b.maxX() + laneGap && b.minX() < bandRight + laneGap && top < b.maxY() + laneGap &&
          b.minY() < top + bandHeight + laneGap) {
        top = b.maxY() + laneGap;
        // Moving down can run into a band checked before, so the scan starts over. It ends because
        // top only grows, past one more band each time.
        i = 0;
        continue;
      }
      ++i;
    }
    for (const Placed& p : placed) place(result, p.item->id, {p.relative.x, top + p.relative.y});
    bands.append(Rect(bandLeft, top, bandRight - bandLeft, bandHeight));
  }

  double height = rootHeight + 48 + varrowHeight;
  double edge = 0, width = std::max(totalWidth, 0.0);
  if (bands.isEmpty()) {
    if (height <= 0) height = 0;
  } else {
    double lowest = -std::numeric_limits<double>::infinity(), leftmost = std::numeric_limits<double>::infinity();
    double rightmost = -std::numeric_limits<double>::infinity();
    for (const Rect& b : bands) {
      lowest = std::max(lowest, b.maxY());
      leftmost = std::min(leftmost, b.minX());
      rightmost = std::max(rightmost, b.maxX());
    }
    height = std::max(height, lowest);
    // A band reaches 16 beyond its cards, so one in the first lane can start at -16. The width
    // then grows by 16 and the camera shifts right by 16 times the zoom, which keeps that edge in
    // view.
    edge = leftmost < 0 ? leftmost : 0;
    width = std::max(totalWidth, rightmost);
  }
  width -= edge;
  const double zoom = std::max(
      std::min({limitRatio(size.height - 130, height), limitRatio(size.width - 40, width), 1.0}), 0.85);
  const double x = (width * zoom > size.width - 40 ? 20 : (size.width - width * zoom) * 0.5) - edge * zoom;
  result.camera = {x, 24, zoom};
  return result;
}

Result related(const QList<GraphItem>& items, const QList<CloudRecord>& entities,
               const QList<CloudRecord>& connections, Size size) {
  QList<QString> ids;
  ids.reserve(entities.size());
  for (const CloudRecord& entity : entities) ids.append(entity.id());
  const QHash<QString, QString> representative = GraphGroups::connectedRepresentatives(ids, connections);
  QHash<QString, int> counts;
  for (auto it = representative.begin(); it != representative.end(); ++it) ++counts[it.value()];
  QHash<QString, QString> keys;
  for (auto it = representative.begin(); it != representative.end(); ++it)
    if (counts.value(it.value()) >= 2) keys.insert(it.key(), QStringLiteral("related-") + it.value());
  return bandedByKey(items, keys, size);
}

}  // namespace sylvarin::ColumnLayouts
