// Positions written into the arrangement document: the same document as
// setting each entry in turn, for a few and for thousands at once.
#include "graph/layout_positions.h"

#include <QJsonArray>

#include <limits>

#include <gtest/gtest.h>

namespace sylvarin {
namespace layout_positions_test {

using Moved = QList<std::pair<QString, Point>>;

// Each entry set in turn, keeping its other keys.
QJsonObject oneByOne(QJsonObject layout, const Moved& moved) {
  QJsonObject positions = layout.value("positions").toObject();
  for (const auto& [id, at] : moved) {
    QJsonObject entry = positions.value(id).toObject();
    entry.insert("x", at.x);
    entry.insert("y", at.y);
    positions.insert(id, entry);
  }
  layout.insert("positions", positions);
  return layout;
}

// `count` ids, some of them with upper-case, longer or non-ASCII spellings,
// so that the order of keys is not simply that of the numbers.
QString idOf(int i) {
  switch (i % 4) {
    case 0: return QStringLiteral("e%1").arg(i);
    case 1: return QStringLiteral("E-%1-ä").arg(i * 7919 % 10007);
    case 2: return QStringLiteral("%1").arg(i * 31);
    default: return QStringLiteral("\u6771%1").arg(i);
  }
}

Moved points(int from, int count, double shift) {
  Moved out;
  for (int i = from; i < from + count; ++i) out.append({idOf(i), Point{i * 1.5 + shift, -i + shift}});
  return out;
}

QJsonObject keptLayout(int entries) {
  QJsonObject positions;
  for (int i = 0; i < entries; ++i)
    positions.insert(idOf(i), QJsonObject{{"x", i}, {"y", 2 * i}, {"pinned", i % 2 == 0}});
  positions.insert("odd", QJsonArray{1, 2});  // not an object: replaced by a placed entry
  return QJsonObject{{"positions", positions}, {"view", QJsonObject{{"z", 0.5}}}, {"group_by", "country"}};
}

struct Case {
  const char* name;
  QJsonObject layout;
  Moved moved;
};

TEST(LayoutPositions, WritesWhatSettingEachEntryInTurnWrites) {
  Moved withRepeats = points(0, 3000, 0.25);
  withRepeats.append(points(10, 5, 99));  // the last point of an id holds
  withRepeats.append({"odd", Point{1, 2}});
  // Quotes, backslashes, control characters, a pair of surrogates and a
  // lone one in ids; coordinates whose shortest spelling is long.
  Moved awkward = points(0, 100, 0.1);
  const QString quoted[] = {QStringLiteral("a\"b"), QStringLiteral("back\\slash"), QStringLiteral("tab\tnew\nline\x01"),
                            QStringLiteral("pair \U0001F332")};
  double at = 0.1 + 0.2;
  for (const QString& id : quoted) {
    awkward.append({id, Point{at, -at * 1e-300}});
    at = at * 1e15 + 1.0 / 3;
  }
  awkward.append({idOf(3), Point{-0.0, 1e308}});
  Moved loneMoved = points(0, 100, 0);
  loneMoved.append({QString(QChar(0xD800)) + QStringLiteral("lone"), Point{1, 2}});
  QJsonObject withLoneKey = keptLayout(300);
  {
    QJsonObject positions = withLoneKey.value("positions").toObject();
    positions.insert(QString(QChar(0xDC00)) + QStringLiteral("kept"), QJsonObject{{"x", 1}, {"y", 2}});
    withLoneKey.insert("positions", positions);
  }
  QJsonObject withLoneValue = keptLayout(300);
  {
    QJsonObject positions = withLoneValue.value("positions").toObject();
    positions.insert("zz-kept", QJsonObject{{"x", 1}, {"y", 2}, {"note", QString(QChar(0xD801))}});
    withLoneValue.insert("positions", positions);
  }
  Moved notFinite = points(0, 100, 0);
  notFinite.append({idOf(7), Point{std::numeric_limits<double>::infinity(), 0}});
  Moved fewWithRepeat = points(2, 3, 0);
  fewWithRepeat.append({idOf(2), Point{7, 8}});
  const Case cases[] = {
      {"nothing moved", keptLayout(40), {}},
      {"a few into an empty layout", QJsonObject{}, points(0, 5, 0)},
      {"a few among kept entries", keptLayout(400), fewWithRepeat},
      {"thousands into a layout without positions", QJsonObject{{"view", QJsonObject{{"x", 1}}}}, points(0, 3600, 0)},
      {"thousands over kept entries, with new ids and repeats", keptLayout(2000), withRepeats},
      {"positions that are not an object", QJsonObject{{"positions", QJsonArray{1}}}, points(0, 100, 0)},
      {"ids a document must escape, and points written to the last bit", keptLayout(50), awkward},
      {"a moved id with a lone surrogate", keptLayout(50), loneMoved},
      {"a kept id with a lone surrogate", withLoneKey, points(0, 200, 3)},
      {"a kept value with a lone surrogate", withLoneValue, points(0, 200, 3)},
      {"a point that is not finite", keptLayout(50), notFinite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QJsonObject written = c.layout;
    LayoutPositions::write(written, c.moved);
    const QJsonObject expected = oneByOne(c.layout, c.moved);
    EXPECT_EQ(written, expected);
    // Every entry is found by its key, as the document's readers look it up.
    const QJsonObject positions = written.value("positions").toObject();
    const QJsonObject wanted = expected.value("positions").toObject();
    EXPECT_EQ(positions.size(), wanted.size());
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
      ASSERT_TRUE(positions.contains(it.key())) << it.key().toStdString();
      EXPECT_EQ(positions.value(it.key()), it.value()) << it.key().toStdString();
    }
    EXPECT_EQ(positions.keys(), wanted.keys());
  }
}

}  // namespace layout_positions_test
}  // namespace sylvarin
