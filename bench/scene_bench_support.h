#pragma once
// What the graph and forest frame benchmarks share: the 500-card workspace
// they draw, where a pan over it starts, the percentile of their frame
// times, and the two-core pinning (done before any worker starts, so the
// painting pool is sized by it).
#include "graph/graph_item.h"
#include "scene/graph_scene.h"

#include <QList>
#include <QString>

#include <sched.h>

#include <algorithm>
#include <vector>

namespace sylvarin::bench {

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
