/*
 * Checks the three-way merge of arrangement documents: a base, the local side and the remote side
 * go in, and a merged layout comes out with the dotted paths of its conflicts. A table of
 * hand-written cases fixes the rules, a separate test fixes what counts as an equal value, and
 * random trees then check identities that must hold for whatever input. Objects are merged key by
 * key, everything else as a whole, and the local side wins a conflict.
 */
#include "graph/layout_merge.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <random>

using namespace sylvarin;

namespace {

// Parses a literal of the tables below. A failed parse leaves an empty object, which would pass
// for a valid side of a merge, so the error is checked here. EXPECT is used because ASSERT cannot
// return from a function that gives back a value.
QJsonObject json(const char* text) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
  return document.object();
}

// QJsonObject keeps its keys sorted, so equal objects give equal text whatever order their keys
// were inserted in, and a failure prints readable JSON.
std::string show(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

}  // namespace

TEST(LayoutMerge, Cases) {
  struct Row {
    const char* name;
    const char* base;
    const char* local;
    const char* remote;
    const char* merged;
    QStringList conflicts;
  };
  // A side that still equals the base gives way to the other. If both differ from the base and
  // from each other, local stays and the path is reported: x going from 0 to 1 locally and to 3
  // remotely gives 1 and "positions.A.x". A path stops where the sides are no longer all objects,
  // so a card removed locally is reported as "positions.A" and not as "positions.A.x". Removing a
  // key counts as a change like any other.
  const Row rows[] = {
      {"only remote changed", R"({"view":{"x":1}})", R"({"view":{"x":1}})", R"({"view":{"x":2},"group_by":"stage"})",
       R"({"view":{"x":2},"group_by":"stage"})", {}},
      {"only local changed", R"({"view":{"x":1}})", R"({"view":{"x":5}})", R"({"view":{"x":1}})",
       R"({"view":{"x":5}})", {}},
      {"same change on both sides", R"({"group_by":"none"})", R"({"group_by":"stage"})", R"({"group_by":"stage"})",
       R"({"group_by":"stage"})", {}},
      {"different cards moved", R"({"positions":{"A":{"x":0,"y":0},"B":{"x":0,"y":0}}})",
       R"({"positions":{"A":{"x":10,"y":11},"B":{"x":0,"y":0}}})",
       R"({"positions":{"A":{"x":0,"y":0},"B":{"x":20,"y":21}}})",
       R"({"positions":{"A":{"x":10,"y":11},"B":{"x":20,"y":21}}})", {}},
      {"x and y of one card split", R"({"positions":{"A":{"x":0,"y":0,"pinned":true}}})",
       R"({"positions":{"A":{"x":5,"y":0,"pinned":true}}})", R"({"positions":{"A":{"x":0,"y":7,"pinned":true}}})",
       R"({"positions":{"A":{"x":5,"y":7,"pinned":true}}})", {}},
      {"both moved one card", R"({"positions":{"A":{"x":0,"y":0}}})", R"({"positions":{"A":{"x":1,"y":2}}})",
       R"({"positions":{"A":{"x":3,"y":4}}})", R"({"positions":{"A":{"x":1,"y":2}}})",
       {"positions.A.x", "positions.A.y"}},
      {"folded arrays differ", R"({})", R"({"collapsed":["V"]})", R"({"collapsed":["W"]})", R"({"collapsed":["V"]})",
       {"collapsed"}},
      {"remote removed what local changed", R"({"group_by":"stage"})", R"({"group_by":"country"})", R"({})",
       R"({"group_by":"country"})", {"group_by"}},
      {"local removed what remote changed", R"({"positions":{"A":{"x":0}}})", R"({"positions":{}})",
       R"({"positions":{"A":{"x":9}}})", R"({"positions":{}})", {"positions.A"}},
      {"integer equals the same double", R"({"view":{"z":1}})", R"({"view":{"z":1.0}})", R"({"view":{"z":1}})",
       R"({"view":{"z":1}})", {}},
      {"remote-only key kept", R"({})", R"({})", R"({"extra":{"k":[1,2]}})", R"({"extra":{"k":[1,2]}})", {}},
      {"object against a number", R"({"view":3})", R"({"view":{"x":1}})", R"({"view":4})", R"({"view":{"x":1}})",
       {"view"}},
      {"dotted keys are not escaped", R"({"positions":{"a.b":{"x":0}}})", R"({"positions":{"a.b":{"x":1}}})",
       R"({"positions":{"a.b":{"x":2}}})", R"({"positions":{"a.b":{"x":1}}})", {"positions.a.b.x"}},
      {"null stays apart from absent", R"({"group_overrides":{}})", R"({"group_overrides":{"V":null}})",
       R"({"group_overrides":{"V":"G"}})", R"({"group_overrides":{"V":null}})", {"group_overrides.V"}},
      {"a Boolean never equals a number", R"({"k":1})", R"({"k":true})", R"({"k":2})", R"({"k":true})", {"k"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LayoutMerge::Result result = LayoutMerge::merge(json(row.base), json(row.local), json(row.remote));
    EXPECT_EQ(show(result.layout), show(json(row.merged)));
    // The list is compared in order, so "positions.A.x" has to come before "positions.A.y".
    EXPECT_EQ(result.conflicts, row.conflicts);
  }
}

// Here std::nullopt stands for a key that is absent, which differs from a key holding null.
// Numbers compare by value, so 3 equals 3.0 at any depth, but arrays compare in order and strings
// by their code units, without Unicode normalisation.
TEST(LayoutMerge, EqualityFollowsJsonValues) {
  EXPECT_TRUE(LayoutMerge::equal(std::nullopt, std::nullopt));
  EXPECT_FALSE(LayoutMerge::equal(QJsonValue(QJsonValue::Null), std::nullopt));
  EXPECT_TRUE(LayoutMerge::equal(QJsonValue(3), QJsonValue(3.0)));
  EXPECT_FALSE(LayoutMerge::equal(QJsonValue(true), QJsonValue(1)));
  EXPECT_FALSE(LayoutMerge::equal(QJsonValue(QJsonArray{1, 2}), QJsonValue(QJsonArray{2, 1})));
  EXPECT_TRUE(LayoutMerge::equal(QJsonValue(json(R"({"a":{"b":[1,"x"]}})")), QJsonValue(json(R"({"a":{"b":[1.0,"x"]}})"))));
  EXPECT_FALSE(LayoutMerge::equal(QJsonValue(QStringLiteral("é")), QJsonValue(QStringLiteral("e\u0301"))));
}

namespace {

// Small random JSON trees over few keys, so that the three sides often share
// and often differ in each place.
QJsonValue randomValue(std::mt19937& random, int depth) {
  // At depth 0 the array and object kinds, 5 and 6, cannot be drawn, which is what ends the
  // recursion.
  const int kind = std::uniform_int_distribution<int>(0, depth > 0 ? 6 : 4)(random);
  switch (kind) {
    case 0: return QJsonValue(std::uniform_int_distribution<int>(0, 2)(random));
    case 1: return QJsonValue(std::uniform_int_distribution<int>(0, 1)(random) == 1);
    case 2: return QJsonValue(QString(QChar(u'a' + std::uniform_int_distribution<int>(0, 2)(random))));
    case 3: return QJsonValue(QJsonValue::Null);
    // Gives 0.5, 1.5 or 2.5, which never equal the whole numbers of kind 0.
    case 4: return QJsonValue(std::uniform_int_distribution<int>(0, 2)(random) + 0.5);
    case 5: {
      QJsonArray array;
      const int n = std::uniform_int_distribution<int>(0, 2)(random);
      for (int i = 0; i < n; ++i) array.append(randomValue(random, depth - 1));
      return array;
    }
    default: {
      QJsonObject object;
      const int n = std::uniform_int_distribution<int>(0, 3)(random);
      // Only the keys p to s occur, and a key drawn twice replaces its earlier value, so the
      // object may hold fewer than n entries.
      for (int i = 0; i < n; ++i)
        object.insert(QString(QChar(u'p' + std::uniform_int_distribution<int>(0, 3)(random))),
                      randomValue(random, depth - 1));
      return object;
    }
  }
}

// A merge takes objects at the top, so the outermost value is not left to chance as randomValue
// would leave it.
QJsonObject randomLayout(std::mt19937& random) {
  QJsonObject object;
  const int n = std::uniform_int_distribution<int>(0, 4)(random);
  for (int i = 0; i < n; ++i)
    object.insert(QString(QChar(u'p' + std::uniform_int_distribution<int>(0, 3)(random))), randomValue(random, 3));
  return object;
}

}  // namespace

TEST(LayoutMerge, IdentitiesHoldOnRandomTrees) {
  // The fixed seed repeats the same draws on each run, so a failing round can be found again; the
  // trace prints its three trees.
  std::mt19937 random(1234);
  for (int i = 0; i < 3000; ++i) {
    const QJsonObject b = randomLayout(random), x = randomLayout(random), y = randomLayout(random);
    SCOPED_TRACE(show(b) + " " + show(x) + " " + show(y));
    // Three identities that need no expected value written by hand: if one side equals the base
    // the other side comes out whole, removed keys included, and if both sides agree their common
    // value does. None of them may report a conflict.
    const auto keepLocal = LayoutMerge::merge(b, x, b);
    EXPECT_EQ(keepLocal.layout, x);
    EXPECT_TRUE(keepLocal.conflicts.isEmpty());
    const auto takeRemote = LayoutMerge::merge(b, b, x);
    EXPECT_EQ(takeRemote.layout, x);
    EXPECT_TRUE(takeRemote.conflicts.isEmpty());
    const auto same = LayoutMerge::merge(b, x, x);
    EXPECT_EQ(same.layout, x);
    EXPECT_TRUE(same.conflicts.isEmpty());

    // With three unrelated trees the outcome is not known beforehand, so only properties are
    // checked: the conflicts come sorted, and a merge without conflicts is stable.
    const auto general = LayoutMerge::merge(b, x, y);
    QStringList sorted = general.conflicts;
    sorted.sort();
    EXPECT_EQ(general.conflicts, sorted);
    // With no conflict, every local change survives: merging the result
    // against the local side as remote changes nothing further.
    if (general.conflicts.isEmpty()) {
      EXPECT_EQ(LayoutMerge::merge(b, x, general.layout).layout, general.layout);
    }
  }
}
