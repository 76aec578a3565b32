/*
 * Tests which ids belong to a varrow's branch and which header a card's rectangle is matched to.
 * Branch results are compared first with a hand-written table, then with branchByPasses, a slow
 * reference that follows parent links in whole passes, on random lists of items. The target rows
 * cover the gap limit and the order in which ties are settled.
 */
#include "graph/graph_gestures.h"

#include <gtest/gtest.h>

#include <random>

using namespace sylvarin;

namespace {

using Kind = GraphItem::Kind;

GraphItem item(const QString& id, const QString& parent, Kind kind) {
  return GraphItem{id, id, parent, kind, Rect(0, 0, 10, 10), "", std::nullopt, "prospects"};
}

// The definition: whole passes over the items until one adds nothing.
QSet<QString> branchByPasses(const QString& id, const QList<GraphItem>& items) {
  bool isVarrow = false;
  for (const GraphItem& i : items) isVarrow = isVarrow || (i.id == id && i.kind == Kind::varrow);
  if (!isVarrow) return {};
  QSet<QString> result{id};
  // An id is inserted at most once, so the passes end even when parents form a cycle. For "V" in
  // the Branch test, the first pass adds e1, S and e2 but misses e3, which is listed before its
  // parent S; the second adds e3 and the third adds nothing.
  for (bool added = true; added;) {
    added = false;
    for (const GraphItem& i : items)
      if (result.contains(i.parent) && !result.contains(i.id)) {
        result.insert(i.id);
        added = true;
      }
  }
  return result;
}

}  // namespace

TEST(GraphGestures, Branch) {
  const QList<GraphItem> items{item("wendrel", "", Kind::root),   item("V", "wendrel", Kind::varrow),
                               item("e1", "V", Kind::entity),     item("e3", "S", Kind::entity),
                               item("S", "V", Kind::varrow),      item("e2", "S", Kind::entity),
                               item("W", "wendrel", Kind::varrow), item("f1", "W", Kind::entity)};
  struct Row {
    const char* name;
    QString id;
    QSet<QString> expected;
  };
  const Row rows[] = {
      {"varrow with a sub-varrow listed after its entities", "V", {"V", "e1", "S", "e2", "e3"}},
      {"sub-varrow", "S", {"S", "e2", "e3"}},
      {"root is no varrow", "wendrel", {}},
      {"entity is no varrow", "e1", {}},
      {"unknown id", "X", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(GraphGestures::branch(row.id, items), row.expected);
  }
}

TEST(GraphGestures, BranchMatchesRepeatedPassesOnRandomForests) {
  std::mt19937 random(99);
  for (int round = 0; round < 200; ++round) {
    QList<GraphItem> items;
    const int n = std::uniform_int_distribution<int>(1, 40)(random);
    for (int i = 0; i < n; ++i) {
      // About one item in three is an entity. Parents are drawn from -1 to n, and neither -1 nor n
      // is an id in the list, so some items hang from nothing.
      const Kind kind = std::uniform_int_distribution<int>(0, 2)(random) == 0 ? Kind::entity : Kind::varrow;
      // Parents anywhere in the list, cycles and self-parents included.
      items.append(item(QString::number(i), QString::number(std::uniform_int_distribution<int>(-1, n)(random)), kind));
    }
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(GraphGestures::branch(QString::number(i), items), branchByPasses(QString::number(i), items));
  }
}

TEST(GraphGestures, VarrowTarget) {
  using Headers = QList<std::pair<QString, Rect>>;
  const Rect card(0, 0, 100, 50);
  struct Row {
    const char* name;
    Headers headers;
    std::optional<QString> expected;
  };
  // Gap is measured between edges: a header at x 172 is 172 - 100 = 72 from the card. The diagonal
  // row has gaps of 51 and 52, each within the limit, but together about 72.8. In the last row
  // "touch" wins with gap 0 although its centre is 300 away, against 65 for "gap".
  const Row rows[] = {
      {"no headers", {}, std::nullopt},
      {"gap of exactly 72 counts", {{"H", Rect(172, 0, 50, 50)}}, "H"},
      {"gap of 72.01 does not", {{"H", Rect(172.01, 0, 50, 50)}}, std::nullopt},
      {"diagonal gap over 72", {{"H", Rect(151, 51 + 51, 10, 10)}}, std::nullopt},
      {"overlapping both: nearer centre wins",
       {{"far", Rect(-50, -10, 100, 60)}, {"near", Rect(10, 0, 100, 50)}},
       "near"},
      {"equal gaps and centres: smaller id", {{"b", Rect(0, 0, 100, 50)}, {"a", Rect(0, 0, 100, 50)}}, "a"},
      {"smaller gap beats nearer centre", {{"touch", Rect(100, 0, 500, 50)}, {"gap", Rect(110, 0, 10, 50)}}, "touch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(GraphGestures::varrowTarget(card, row.headers), row.expected);
  }
}
