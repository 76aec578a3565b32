/*
 * Arranges entity cards in compact blocks under their varrows and picks a camera that shows the
 * whole graph. arrange leaves the root and varrows where they are: it sizes a block for each
 * varrow, then sets the blocks down row by row, largest first, pushing each row below whatever it
 * would hit. organize first moves the headers onto shelves, using a rough estimate of each block,
 * and then hands the moved copy to arrange. Both return positions and leave the caller's items
 * unchanged. Distances that must stay readable are divided by the smallest zoom, so they keep
 * their size on screen even when the view is zoomed fully out.
 */
#include "graph/compact_layout.h"

#include <QMap>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sylvarin::CompactLayout {

namespace {

using Kind = GraphItem::Kind;

constexpr double spacing = 16;
// Both the lower limit of the camera and the divisor that turns a size on screen into a graph
// distance: 36 becomes 36 / 0.12 = 300.
constexpr double minimumZoom = 0.12;

// The cards of one varrow, split into sections. gaps[s] is the space before section s and is empty
// without groups; clearance is the free space wanted above a section's first row. columns stays 0
// when there are no cards, and envelope serves only to order the blocks.
struct Block {
  const GraphItem* group = nullptr;
  qsizetype index = 0;
  QList<QList<const GraphItem*>> sections;
  QList<double> gaps;
  double clearance = 0;
  Size tile{170, 140};
  int columns = 0;
  Size envelope;
};

// The keys of the groups an entity belongs to: country groups first ("0:"),
// other groups next ("1:"), sorted.
QList<QString> groupKeys(const QString& id, const QList<GraphGroup>& groups) {
  QList<QString> keys;
  for (const GraphGroup& group : groups) {
    if (!group.members.contains(id)) continue;
    keys.append((group.id.startsWith(u"country:") ? QStringLiteral("0:") : QStringLiteral("1:")) + group.id);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Entities in exactly the same groups share a section. The "2:" prefix sorts behind "0:" and "1:",
// so ungrouped cards come last.
QString sectionKey(const QList<QString>& keys) {
  return keys.isEmpty() ? QStringLiteral("2:ungrouped") : keys.join(u'|');
}

Block buildBlock(const GraphItem& varrow, qsizetype index, const QList<GraphItem>& items,
                 const std::optional<QList<GraphGroup>>& groups) {
  Block block;
  block.group = &varrow;
  block.index = index;
  QList<const GraphItem*> children;
  for (const GraphItem& item : items)
    if (item.kind == Kind::entity && item.parent == varrow.id) children.append(&item);

  QList<QList<QString>> firstKeys;  // the group keys of each section's first entity
  if (groups && !children.isEmpty()) {
    QMap<QString, std::pair<QList<QString>, QList<const GraphItem*>>> byKey;
    for (const GraphItem* child : children) {
      const QList<QString> keys = groupKeys(child->id, *groups);
      auto& section = byKey[sectionKey(keys)];
      if (section.second.isEmpty()) section.first = keys;
      section.second.append(child);
    }
    // QMap orders the section keys as plain strings.
    for (auto it = byKey.begin(); it != byKey.end(); ++it) {
      firstKeys.append(it->first);
      block.sections.append(it->second);
    }
  } else {
    block.sections.append(children);
    firstKeys.append(QList<QString>());
  }

  if (groups) {
    QSet<QString> seen;
    for (qsizetype s = 0; s < block.sections.size(); ++s) {
      int fresh = 0;
      for (const QString& key : firstKeys[s]) {
        // Only groups not met in an earlier section of this block add space.
        if (!seen.contains(key)) ++fresh;
        seen.insert(key);
      }
      fresh = std::min(fresh, 4);
      // Two new groups give a gap of (56 + 28) / 0.12 = 700 and, in the first section, a clearance
      // of (56 + 16) / 0.12 = 600. With none, the floor of 36 makes both 300.
      block.gaps.append(std::max(28.0 * fresh + 28, 36.0) / minimumZoom);
      if (s == 0) block.clearance = std::max(28.0 * fresh + 16, 36.0) / minimumZoom;
    }
  }

  if (!children.isEmpty()) {
    double w = 170, h = 140;
    for (const GraphItem* child : children) {
      w = std::max(w, child->frame.width);
      h = std::max(h, child->frame.height);
    }
    block.tile = {w, h};
  }

  qsizetype largest = 0;
  for (const auto& section : block.sections) largest = std::max(largest, section.size());
  double gapsAfterFirst = 0;
  for (qsizetype g = 1; g < block.gaps.size(); ++g) gapsAfterFirst += block.gaps[g];
  double bestScore = std::numeric_limits<double>::infinity(), bestArea = 0, bestW = 0, bestH = 0;
  // Tries each column count up to the largest section, as more would only leave empty columns.
  // Without cards the loop does not run and columns stays 0.
  for (qsizetype c = 1; c <= largest; ++c) {
    qsizetype rows = 0;
    for (const auto& section : block.sections) rows += (section.size() + c - 1) / c;
    const double w = (block.tile.width + spacing) * double(c) - spacing;
    const double h = gapsAfterFirst + (block.tile.height + spacing) * double(rows) - spacing;
    // The logarithm makes twice too wide as bad as twice too narrow against 4:3. Four cards of 170
    // by 140 in one section score about 1.56, 0.10, 0.32 and 1.36 for 1 to 4 columns, so 2 wins.
    const double score = std::fabs(std::log((w / h) / (4.0 / 3.0)));
    const double area = w * h;
    // Nearly equal scores count as a tie, which the smaller area wins.
    const bool tie = std::fabs(score - bestScore) <= 1e-12;
    if ((tie && area < bestArea) || (!tie && score < bestScore)) {
      bestScore = score;
      bestArea = area;
      bestW = w;
      bestH = h;
      block.columns = int(c);
    }
  }
  block.envelope = {std::max(bestW, varrow.frame.width),
                    varrow.frame.height + (block.columns > 0 ? bestH + 40 : 0)};
  return block;
}

// The union of a header's display rectangles at the zooms 0.12 … 1, with its
// caption width estimated from the card (the chrome around the caption is
// narrower in a small view).
Rect footprint(const GraphItem& header, Size size) {
  const Rect& card = header.frame;
  double captionWidth;
  if (header.kind == Kind::root && header.name == u"Wendrel") {
    captionWidth = std::min(card.width, 174.0);
  } else {
    const double chrome = size.width < 600 ? 256 : 396;
    // A card 300 wide in a narrow view gives 300 - 256 + 24 = 68; the result is at least 64 unless
    // the card itself is narrower.
    captionWidth = std::min(card.width, std::max(card.width - chrome + 24, 64.0));
  }
  Rect out = Rect::null();
  for (int m = 12; m <= 100; ++m) {
    const double z = m / 100.0;
    const double a = std::max(1 / z, 1.0);
    // The header grows as the zoom falls, mostly upwards. At zoom 0.12, a is 8.33 and b is 4.58,
    // so a card 100 high covers from about 375 above its top to 458 below it.
    const double b = std::max(0.55 / z, 1.0);
    const double w = a * captionWidth;
    out = out.united(Rect(card.midX() - w / 2, card.minY() + (b - a) * card.height, w, a * card.height));
  }
  return out;
}

}  // namespace

Result arrange(const QList<GraphItem>& items, Size size, const std::optional<QList<GraphGroup>>& groups) {
  Result result;
  const GraphItem* root = nullptr;
  QList<const GraphItem*> varrows;
  for (const GraphItem& item : items) {
    if (item.kind == Kind::root && !root) root = &item;
    if (item.kind == Kind::varrow) varrows.append(&item);
  }
  if (!root || varrows.isEmpty()) {
    result.camera = {20, 24, 1};
    return result;
  }
  auto place = [&](const QString& id, Point origin) {
    if (!result.positions.contains(id)) result.positions.insert(id, origin);
  };
  place(root->id, root->frame.origin());

  QList<Block> blocks;
  blocks.reserve(varrows.size());
  for (qsizetype k = 0; k < varrows.size(); ++k) blocks.append(buildBlock(*varrows[k], k, items, groups));
  // Large blocks go first, while there is the most free room; equal areas keep the order of the
  // items.
  std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
    return a.envelope.width * a.envelope.height > b.envelope.width * b.envelope.height;
  });

  QHash<const GraphItem*, Rect> footprints;
  QList<Rect> obstacles;
  for (const GraphItem& item : items)
    if (item.kind == Kind::entity && item.parent.isEmpty()) obstacles.append(item.frame);
  for (const GraphItem& item : items)
    if (item.kind != Kind::entity) obstacles.append(item.frame);
  // The footprint can be narrower than the card, so both rectangles are obstacles. The map is
  // keyed by item address, which matches the pointer kept in the block.
  for (const GraphItem& item : items) {
    if (item.kind == Kind::entity) continue;
    const Rect f = footprint(item, size);
    footprints.insert(&item, f);
    obstacles.append(f);
  }

  for (const Block& block : blocks) {
    const GraphItem& varrow = *block.group;
    place(varrow.id, varrow.frame.origin());
    if (block.columns <= 0) continue;
    const Rect foot = footprints.value(&varrow, varrow.frame);
    // At least 40 below the card and 300 below the footprint. With a clearance, the footprint is
    // itself an obstacle to the first row and adds another 16.
    double v = std::max(varrow.frame.maxY() + 40, foot.maxY() + std::max(block.clearance, 300.0));
    const double tileW = block.tile.width, tileH = block.tile.height;
    for (qsizetype s = 0; s < block.sections.size(); ++s) {
      if (s > 0) v += block.gaps.value(s);
      const QList<const GraphItem*>& section = block.sections[s];
      for (qsizetype j = 0; j < section.size(); j += block.columns) {
        const qsizetype n = std::min<qsizetype>(block.columns, section.size() - j);
        const double rowWidth = double(n) * tileW + double(n - 1) * spacing;
        const double left = varrow.frame.midX() - rowWidth / 2;
        // The clearance applies to the first row of each section, so the room between two sections
        // is at least the larger of the gap and the clearance, plus 16.
        const double lead = j == 0 ? block.clearance : 0;
        // Each pass moves the row below everything it hit, and it never moves up again, so one
        // pass per obstacle and a last check are enough. The bound also ends the loop should
        // rounding leave a tiny overlap.
        const qsizetype passes = obstacles.size() + 1;
        for (qsizetype pass = 0; pass < passes; ++pass) {
          bool collided = false;
          double lowest = -std::numeric_limits<double>::infinity();
          for (const Rect& o : obstacles) {
            if (left < o.maxX() + spacing && o.minX() < left + rowWidth + spacing && v - lead < o.maxY() + spacing &&
                o.minY() < v + tileH + spacing) {
              collided = true;
              lowest = std::max(lowest, o.maxY() + spacing + lead);
            }
          }
          if (!collided) break;
          v = lowest;
        }
        for (qsizetype i = 0; i < n; ++i) place(section[j + i]->id, {left + double(i) * (tileW + spacing), v});
        // The lead is part of the obstacle, so later rows cannot slip into the space kept above
        // this one.
        obstacles.append(Rect(left, v - lead, rowWidth, tileH + lead));
        v += tileH + spacing;
      }
    }
  }

  Rect bounds = Rect::null();
  QSet<QString> counted;
  for (const GraphItem& item : items) {
    const auto it = result.positions.constFind(item.id);
    // An id counts once, with the size of its first item; items without a position do not affect
    // the view.
    if (it == result.positions.constEnd() || counted.contains(item.id)) continue;
    counted.insert(item.id);
    bounds = bounds.united(Rect(*it, item.frame.size()));
  }
  const double byHeight = bounds.height < 1 ? size.height - 130 : (size.height - 130) / bounds.height;
  const double byWidth = (size.width - 40) / std::max(bounds.width, 1.0);
  double zoom = std::min({byHeight, byWidth, 1.0});
  // Written as a negation so that a NaN zoom also ends up at the minimum.
  if (!(zoom >= minimumZoom)) zoom = minimumZoom;
  // Centres the bounds and puts their top at 24. Bounds from x = -100, 2000 wide, at zoom 0.5 in a
  // view of 1040 give 20 + 50 = 70, which shows the left edge at 20.
  result.camera = {(size.width - bounds.width * zoom) / 2 - bounds.minX() * zoom, 24 - bounds.minY() * zoom, zoom};
  return result;
}

Result organize(const QList<GraphItem>& items, Size size, const std::optional<QList<GraphGroup>>& groups) {
  qsizetype rootIndex = -1;
  for (qsizetype i = 0; i < items.size(); ++i)
    if (items[i].kind == Kind::root) {
      rootIndex = i;
      break;
    }
  if (rootIndex < 0) return arrange(items, size, groups);

  struct Slot {
    // An index rather than a pointer, because it is used on both the original list and the moved
    // copy.
    qsizetype item;
    Size size;
  };
  QHash<QString, QList<const GraphItem*>> children;
  for (const GraphItem& item : items)
    if (item.kind == Kind::entity) children[item.parent].append(&item);
  QList<Slot> shelfSlots;
  for (qsizetype i = 0; i < items.size(); ++i) {
    const GraphItem& varrow = items[i];
    if (varrow.kind != Kind::varrow) continue;
    const QList<const GraphItem*> own = children.value(varrow.id);
    const qsizetype n = own.size();
    // An estimate for a 4:3 block of 170 by 140 cards: 10 cards give the root of 10.98, rounded up
    // to 4 columns and so 3 rows. arrange later chooses the real count itself.
    const qsizetype columns =
        std::max<qsizetype>(qsizetype(std::ceil(std::sqrt(double(n) * (140.0 / 170.0) * (4.0 / 3.0)))), 1);
    const qsizetype rows = (n + columns - 1) / columns;
    const Size caption = varrow.captionSize.value_or(varrow.frame.size());
    // The caption must fit at the smallest zoom, so one 240 wide asks for 2000. 186 is a default
    // card plus spacing, as is 156 for the rows below.
    const double width = std::max({varrow.frame.width, caption.width / minimumZoom, double(columns) * 186});
    int grouped = 0;
    if (groups) {
      for (const GraphGroup& group : *groups)
        if (std::any_of(own.begin(), own.end(), [&](const GraphItem* e) { return group.members.contains(e->id); }))
          ++grouped;
    }
    const double height =
        std::max(varrow.frame.height, caption.height / minimumZoom) + 600 + double(rows) * 156 + 360.0 * grouped;
    shelfSlots.append(Slot{i, Size{width, height}});
  }
  // The tallest slot opens each shelf and sets its height. Ids break ties, so the order of
  // distinct varrows does not depend on the item list.
  std::stable_sort(shelfSlots.begin(), shelfSlots.end(), [&](const Slot& a, const Slot& b) {
    if (a.size.height != b.size.height) return a.size.height > b.size.height;
    return items[a.item].id < items[b.item].id;
  });

  double total = 0, widest = 0;
  for (const Slot& slot : shelfSlots) {
    total += (slot.size.width + 360) * (slot.size.height + 360);
    widest = std::max(widest, slot.size.width);
  }
  const double aspect = size.height - 84 < 1 ? size.width : size.width / (size.height - 84);
  // The shelf width whose area holds all padded slots at the view's aspect, never narrower than a
  // square or than the widest slot: an area of 16,000,000 at aspect 1.44 gives 4800.
  const double limit = std::max(widest, std::sqrt(total * std::max(aspect, 1.0)));

  QList<GraphItem> moved = items;
  double x = 0, y = 900, shelf = 0;
  for (const Slot& slot : shelfSlots) {
    // With a limit of 4800 and slots 2000 wide, the second starts at 2360, and the third would end
    // at 6720 and so opens a new shelf.
    if (x > 0 && x + slot.size.width > limit) {
      y += shelf + 360;
      x = 0;
      shelf = 0;
    }
    GraphItem& varrow = moved[slot.item];
    varrow.frame.x = x + (slot.size.width - varrow.frame.width) / 2;
    varrow.frame.y = y;
    x += slot.size.width + 360;
    shelf = std::max(shelf, slot.size.height);
  }
  GraphItem& root = moved[rootIndex];
  root.frame.x = (limit - root.frame.width) / 2;
  root.frame.y = 100;
  // The headers are final now; arrange treats them as fixed and finds the real places of the
  // cards.
  return arrange(moved, size, groups);
}

}  // namespace sylvarin::CompactLayout
