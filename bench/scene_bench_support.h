#pragma once
// What the graph and forest frame benchmarks share: the 500-card workspace
// they draw, where a pan over it starts, the percentile of their frame
// times, and the two-core pinning (done before any worker starts, so the
// painting pool is sized by it).
#include "graph/graph_item.h"
#include "graph/header_metrics.h"
#include "scene/graph_scene.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <sched.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace sylvarin::bench {

// An owner's large book of business as a first sign-in lays it out (the
// stand-in service's `--seed bench:3600:6000`): the root, four varrows (the
// last under the first, two with logos) and 3,600 entities dealt round
// them, each lane's 900 in three columns under its varrow, at the default
// slots.
inline QList<GraphItem> largeBook() {
  QList<GraphItem> items;
  const HeaderSizes rootSizes =
      HeaderMetrics::sizes(QStringLiteral("Northwind"), true, QJsonObject{{"width", 400}, {"height", 100}});
  items.append(GraphItem{QStringLiteral("wendrel"), QStringLiteral("Northwind"), QString(), GraphItem::Kind::root,
                         Rect(Point{440, 70}, rootSizes.card), QStringLiteral("1"), rootSizes.caption,
                         QStringLiteral("prospects")});
  const char* names[] = {"Retail", "Wholesale", "Partners", "Online"};
  for (int v = 0; v < 4; ++v) {
    const std::optional<QJsonObject> logo =
        v % 2 == 0 ? std::optional(QJsonObject{{"width", 120}, {"height", 48}}) : std::nullopt;
    const HeaderSizes sizes = HeaderMetrics::sizes(QString::fromLatin1(names[v]), false, logo);
    items.append(GraphItem{QStringLiteral("v%1").arg(v), QString::fromLatin1(names[v]),
                           v == 3 ? QStringLiteral("v0") : QStringLiteral("wendrel"), GraphItem::Kind::varrow,
                           Rect(Point{570.0 * v, 400}, sizes.card), logo ? QStringLiteral("1") : QString(),
                           sizes.caption, QStringLiteral("prospects")});
  }
  for (int i = 0; i < 3600; ++i) {
    const int v = i % 4, k = i / 4;
    items.append(GraphItem{QStringLiteral("e%1").arg(i), QStringLiteral("Client %1").arg(i), QStringLiteral("v%1").arg(v),
                           GraphItem::Kind::entity,
                           Rect(570.0 * v + 190 * (k % 3), 500 + 170.0 * (k / 3), 170, 140), QStringLiteral("1"),
                           std::nullopt, QStringLiteral("prospects")});
  }
  return items;
}

// The business root, 20 varrows and 25 entities under each.
inline QList<GraphItem> sceneWorkspace() {
  QList<GraphItem> items;
  GraphItem root;
  root.id = QStringLiteral("wendrel");
  root.name = QStringLiteral("Northwind");
  root.kind = GraphItem::Kind::root;
  root.frame = Rect(2000, 0, 220, 64);
  root.captionSize = Size{220, 64};
  items.append(root);
  for (int v = 0; v < 20; ++v) {
    GraphItem varrow;
    varrow.id = QStringLiteral("v%1").arg(v);
    varrow.name = QStringLiteral("Varrow %1").arg(v);
    varrow.kind = GraphItem::Kind::varrow;
    varrow.parent = root.id;
    varrow.frame = Rect(v * 420, 300, 200, 56);
    varrow.captionSize = Size{200, 56};
    items.append(varrow);
    for (int e = 0; e < 25; ++e) {
      GraphItem entity;
      entity.id = QStringLiteral("e%1-%2").arg(v).arg(e);
      entity.name = QStringLiteral("Client %1 of varrow %2").arg(e).arg(v);
      entity.kind = GraphItem::Kind::entity;
      entity.parent = varrow.id;
      entity.frame = Rect(v * 420 + (e % 2) * 200, 520 + (e / 2) * 170, 170, 140);
      entity.stage = QStringLiteral("prospects");
      items.append(entity);
    }
  }
  return items;
}

// Where a pan starts: the first point up from `from` on no card and no group
// (a press on one would drag it instead).
inline Point panStart(const GraphScene& scene, Point from) {
  while (from.y < scene.size().height() && (scene.hit(from) || scene.hitGroup(from))) from.y += 7;
  return from;
}

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * (v.size() - 1) + 0.5))];
}

// Pins the process to two cores: the first two it may run on (so that
// `taskset -c 14,15` chooses them on a shared machine); false where the
// machine refuses or allows only one.
inline bool pinToTwoCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &set);
      ++taken;
    }
  return taken == 2 && sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace sylvarin::bench
