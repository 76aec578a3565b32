/*
 * Tests which graph items remain visible after folding and searching, and how logo versions and
 * paths are collected and compared. The filter tests run a small shared tree, and later long
 * generated chains, through GraphViewFilter::shown and compare ids or counts. Both include parent
 * loops that never reach the root, so walking up the parents has to end there too. The LogoBook
 * tests build a book from records and then check which ids differ between two sets of versions.
 */
#include "graph/graph_view_filter.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace sylvarin;

namespace {

using Kind = GraphItem::Kind;

GraphItem item(const QString& id, const QString& name, const QString& parent, Kind kind) {
  return GraphItem{id, name, parent, kind, Rect(0, 0, 10, 10), "", std::nullopt, "prospects"};
}

QStringList ids(const QList<GraphItem>& items) {
  QStringList out;
  for (const GraphItem& i : items) out.append(i.id);
  return out;
}

CloudRecord record(const char* text) { return CloudRecord(QJsonDocument::fromJson(QByteArray(text)).object()); }

// The order matters: results are compared as lists, and the expected rows keep the items in this
// order. S lies inside V, so folding or searching V's branch has to reach two levels down.
const QList<GraphItem> items{
    item("wendrel", "Acme", "", Kind::root),
    item("V", "Retail Shops", "wendrel", Kind::varrow),
    item("S", "North", "V", Kind::varrow),
    item("a", "Alder & Finch", "V", Kind::entity),
    item("b", "Finch Alder Ltd", "S", Kind::entity),
    item("c", "Cedar", "S", Kind::entity),
    item("W", "Wholesale", "wendrel", Kind::varrow),
    item("d", "Birch finch", "W", Kind::entity),
    // A loop of parents that never reaches the root.
    item("L1", "Loop one", "L2", Kind::varrow),
    item("L2", "Loop two", "L1", Kind::varrow),
    item("x", "Loose", "L1", Kind::entity),
};

}  // namespace

TEST(GraphViewFilter, Shown) {
  struct Row {
    const char* name;
    QSet<QString> collapsed;
    QString search;
    QString searchVarrow;
    QStringList expected;
  };
  // L1 is its own ancestor through L2, so folding it hides L1, L2 and x. A search needs every word
  // in the name, in any order: "Birch finch" fails "ALDER  finch" for want of "alder". Matches
  // bring their ancestors along, even those outside searchVarrow, so searching in S still shows V
  // and the root. The root stays when nothing matches, while a search of blanks has no words and
  // leaves folding in force.
  const Row rows[] = {
      {"nothing folded", {}, "", "", ids(items)},
      {"a folded varrow stays, its branch goes", {"V"}, "", "", {"wendrel", "V", "W", "d", "L1", "L2", "x"}},
      {"folding in a loop hides the loop", {"L1"}, "", "", {"wendrel", "V", "S", "a", "b", "c", "W", "d"}},
      {"two words, two spaces, any case and order", {}, "ALDER  finch", "", {"wendrel", "V", "S", "a", "b"}},
      {"one word only", {}, "finch", "", {"wendrel", "V", "S", "a", "b", "W", "d"}},
      {"a varrow match shows its branch and ancestors", {}, "north", "", {"wendrel", "V", "S", "b", "c"}},
      {"search ignores folding", {"V", "S"}, "cedar", "", {"wendrel", "V", "S", "c"}},
      {"search within one varrow's branch", {}, "finch", "S", {"wendrel", "V", "S", "b"}},
      {"search in a loop ends", {}, "loose", "", {"wendrel", "L1", "L2", "x"}},
      {"no match leaves the root", {}, "zzz", "", {"wendrel"}},
      {"blank search is no search", {"V"}, "  \t ", "", {"wendrel", "V", "W", "d", "L1", "L2", "x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ids(GraphViewFilter::shown(items, row.collapsed, row.search, row.searchVarrow)), row.expected);
  }
}

TEST(GraphViewFilter, CollapsedNeedsAnArrayOfStrings) {
  EXPECT_EQ(GraphViewFilter::collapsed(QJsonDocument::fromJson(R"({"collapsed":["a","b"]})").object()),
            (QSet<QString>{"a", "b"}));
  // A single entry that is not text empties the whole set; "a" is not kept.
  EXPECT_TRUE(GraphViewFilter::collapsed(QJsonDocument::fromJson(R"({"collapsed":["a",1]})").object()).isEmpty());
  EXPECT_TRUE(GraphViewFilter::collapsed(QJsonDocument::fromJson(R"({"collapsed":"a"})").object()).isEmpty());
  EXPECT_EQ(GraphViewFilter::terms(QStringLiteral("  Ä  b\tC ")), (QStringList{"ä", "b", "c"}));
}

TEST(LogoBook, VersionsAndPaths) {
  // A non-empty logo_version wins, then the revision, then "0", as e1, e2 and e3 show. The logo
  // flag must be a real true, so the text "true" in e4 gives no entry. The id ".." is left out as
  // well; percent-encoding does not change dots, so it would remain a parent step in the path. For
  // the repeated e1 the first record counts.
  const QList<CloudRecord> entities{
      record(R"({"id":"e1","logo":true,"logo_version":"v9","revision":3})"),
      record(R"({"id":"e2","logo":true,"logo_version":"","revision":7})"),
      record(R"({"id":"e3","logo":true})"),
      record(R"({"id":"e4","logo":"true","logo_version":"x"})"),
      record(R"({"id":"a/../b?c#d","logo":true,"logo_version":"1"})"),
      record(R"({"id":"..","logo":true,"logo_version":"1"})"),
      record(R"({"id":"e1","logo":true,"logo_version":"second"})"),
  };
  // A varrow's logo needs a version that is text: W's number 3 gives no entry. The root's logo
  // comes from the separate last argument and is filed under "wendrel".
  const QList<CloudRecord> vezivud{record(R"({"id":"V","logo":{"version":"3","width":10}})"),
                                   record(R"({"id":"W","logo":{"version":3}})"), record(R"({"id":"X"})")};
  const LogoBook book = LogoBook::of(entities, vezivud, QJsonObject{{"version", "r1"}});
  const QHash<QString, QString> versions{{"e1", "v9"}, {"e2", "7"}, {"e3", "0"}, {"a/../b?c#d", "1"}, {"V", "3"},
                                         {"wendrel", "r1"}};
  EXPECT_EQ(book.versions, versions);
  EXPECT_EQ(book.paths.value("e2"), "/api/clients/e2/logo");
  EXPECT_EQ(book.paths.value("a/../b?c#d"), "/api/clients/a%2F..%2Fb%3Fc%23d/logo");
  EXPECT_EQ(book.paths.value("V"), "/api/vezivud/V/logo");
  EXPECT_EQ(book.paths.value("wendrel"), "/api/vezivud/wendrel/logo");
  EXPECT_EQ(book.paths.size(), book.versions.size());
  EXPECT_TRUE(LogoBook::of({}, {}, QJsonObject{{"version", 1}}).versions.isEmpty());
  EXPECT_TRUE(LogoBook::of({}, {}, std::nullopt).versions.isEmpty());
}

TEST(LogoBook, ChangedVersions) {
  const QHash<QString, QString> before{{"same", "1"}, {"changed", "1"}, {"removed", "1"}, {"empty", ""}};
  const QHash<QString, QString> after{{"same", "1"}, {"changed", "2"}, {"added", "1"}, {"empty", ""}};
  // An id present on only one side counts as changed, while an empty version on both sides does
  // not. QHash iterates in no fixed order, so this list comparison needs changed to return its ids
  // sorted.
  EXPECT_EQ(LogoBook::changed(before, after), (QStringList{"added", "changed", "removed"}));
  EXPECT_TRUE(LogoBook::changed(before, before).isEmpty());
}

TEST(GraphViewFilter, LongChainsAndLongLoops) {
  // 100 nested varrows under the root; then a loop of 60 that reaches nothing.
  QList<GraphItem> chain{item("wendrel", "Acme", "", Kind::root)};
  // Each c hangs from the one before it and c0 from the root. In the ring, the modulo gives l59
  // the parent l0, which closes it.
  for (int i = 0; i < 100; ++i)
    chain.append(item("c" + QString::number(i), "Chain", i ? "c" + QString::number(i - 1) : "wendrel", Kind::varrow));
  for (int i = 0; i < 60; ++i)
    chain.append(item("l" + QString::number(i), "Ring", "l" + QString::number((i + 1) % 60), Kind::varrow));
  // The sums count the root, the chain items left and the ring. Folding c0 leaves only c0 of the
  // chain, 62 items in total; folding c98 hides just c99, which leaves 160.
  EXPECT_EQ(GraphViewFilter::shown(chain, {"c0"}, "", "").size(), 1 + 1 + 60);
  EXPECT_EQ(GraphViewFilter::shown(chain, {"c98"}, "", "").size(), 1 + 99 + 60);
  // Folding one member of the ring hides the whole ring, itself included.
  EXPECT_EQ(GraphViewFilter::shown(chain, {"l7"}, "", "").size(), 1 + 100);
  // Searching the deepest card shows its whole chain; searching the ring, the ring.
  EXPECT_EQ(GraphViewFilter::shown(chain, {}, "chain", "c99").size(), 1 + 100);
  // The extra one is the root, which is shown although no parent link joins it to the ring.
  EXPECT_EQ(GraphViewFilter::shown(chain, {}, "ring", "").size(), 1 + 60);
}
