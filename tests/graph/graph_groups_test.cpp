/*
 * Tests how cards are gathered into named, framed groups from cloud records, a JSON layout and the
 * cards currently shown. Fixture holds one small data set; a test may replace its lists and then
 * calls run, which parses the layout and asks GraphGroups for the result. expectGroups compares
 * ids, names and members in order, while frames are checked separately. The remaining tests call
 * the helpers for connected ids, country names and stage names directly.
 */
#include "graph/graph_groups.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace sylvarin;

namespace {

CloudRecord record(const char* text) { return CloudRecord(QJsonDocument::fromJson(QByteArray(text)).object()); }
QJsonObject json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

GraphItem card(const QString& id, const QString& varrow, Rect frame) {
  return GraphItem{id, id, varrow, GraphItem::Kind::entity, frame, "0", std::nullopt, "prospects"};
}

// The lists can be changed, so a test may overwrite one before calling run. The records and the
// shown cards are separate inputs: replacing shown leaves the records, and with them the possible
// members, as they were.
struct Fixture {
  QList<CloudRecord> vezivud{record(R"({"id":"V"})"), record(R"({"id":"W"})")};
  // The gaps are deliberate inputs: b and d have no stage and are expected under "prospects", d
  // has no country and joins no country group, and "ZZ" has no known name, so the code itself
  // becomes the group's name.
  QList<CloudRecord> entities{
      record(R"({"id":"a","varrow":"V","country":"DE","stage":"demo"})"),
      record(R"({"id":"b","varrow":"V","country":"DE"})"),
      record(R"({"id":"c","varrow":"V","country":"FR","stage":"closed-won"})"),
      record(R"({"id":"d","varrow":"V"})"),
      record(R"({"id":"e","varrow":"W","country":"ZZ","stage":"demo"})"),
  };
  // G2 was created at 5 and G1 at 10, so G2 is V's choice when no default is given. G1 also lists
  // e, which belongs to W and must be dropped from its members. G2 has a title instead of a name.
  QList<CloudRecord> groups{
      record(R"({"id":"G1","name":"Key","varrow_id":"V","members":["a","b","e"],"created_at":10})"),
      record(R"({"id":"G2","title":"Events","varrow_id":"V","members":["c"],"created_at":5})"),
      record(R"({"id":"G3","name":"West","varrow_id":"W","members":["e"],"created_at":1})"),
  };
  // The first two links join a, b and c into one component, named after its smallest id, a. The
  // link from d leads to an id that is no entity, so d stays ungrouped.
  QList<CloudRecord> connections{
      record(R"({"source_id":"b","target_id":"c"})"),
      record(R"({"source_id":"a","target_id":"b"})"),
      record(R"({"source_id":"d","target_id":"nobody"})"),
  };
  QList<GraphItem> shown{card("a", "V", Rect(0, 0, 170, 140)), card("b", "V", Rect(200, 0, 170, 140)),
                         card("c", "V", Rect(400, 0, 170, 140)), card("d", "V", Rect(600, 0, 170, 140)),
                         card("e", "W", Rect(0, 500, 170, 140))};

  QList<GraphGroup> run(const char* layout) const {
    const QJsonObject l = json(layout);
    return GraphGroups::groups({vezivud, entities, groups, connections, l}, shown);
  }
};

struct Expected {
  QString id;
  QString name;
  QSet<QString> members;
};

void expectGroups(const QList<GraphGroup>& actual, const QList<Expected>& expected) {
  // Must be fatal, because the loop indexes expected by the positions of actual. It leaves only
  // this helper, so the caller's later rows still run.
  ASSERT_EQ(actual.size(), expected.size());
  for (qsizetype i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(expected[i].id.toStdString());
    EXPECT_EQ(actual[i].id, expected[i].id);
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].members, expected[i].members);
  }
}

}  // namespace

TEST(GraphGroups, ByGroupByOverridesAndDefaults) {
  const Fixture f;
  struct Row {
    const char* name;
    const char* layout;
    QList<Expected> groups;
  };
  // group_by sets the grouping for all varrows, and an entry in group_overrides replaces it for
  // one varrow, with null meaning no groups there. A bad default and a bad override differ: a
  // default naming another varrow's group falls back to the earliest made, an override doing so
  // shows nothing. One default that is not text discards the whole map, so V's valid "G1" is lost
  // too. Results are sorted by id, which puts "country:" before "criterion:" before "stage:".
  const Row rows[] = {
      {"empty layout groups nothing", "{}", {}},
      {"unknown group_by groups nothing", R"({"group_by":"colour"})", {}},
      {"country",
       R"({"group_by":"country"})",
       {{"country:V:DE", "Germany", {"a", "b"}}, {"country:V:FR", "France", {"c"}}, {"country:W:ZZ", "ZZ", {"e"}}}},
      {"country with a null override of V",
       R"({"group_by":"country","group_overrides":{"V":null}})",
       {{"country:W:ZZ", "ZZ", {"e"}}}},
      {"connections", R"({"group_by":"connections"})", {{"related-a", "3 related", {"a", "b", "c"}}}},
      {"stage",
       R"({"group_by":"stage"})",
       {{"stage:closed-won", "Closed-won", {"c"}}, {"stage:demo", "Demo", {"a", "e"}},
        {"stage:prospects", "Prospects", {"b", "d"}}}},
      {"groups picks the earliest made per varrow",
       R"({"group_by":"groups"})",
       {{"criterion:G2", "Events", {"c"}}, {"criterion:G3", "West", {"e"}}}},
      {"groups with a default",
       R"({"group_by":"groups","group_defaults":{"V":"G1"}})",
       {{"criterion:G1", "Key", {"a", "b"}}, {"criterion:G3", "West", {"e"}}}},
      {"defaults with a value that is not text are ignored",
       R"({"group_by":"groups","group_defaults":{"V":"G1","W":3}})",
       {{"criterion:G2", "Events", {"c"}}, {"criterion:G3", "West", {"e"}}}},
      {"a default naming another varrow's group falls back",
       R"({"group_by":"groups","group_defaults":{"V":"G3"}})",
       {{"criterion:G2", "Events", {"c"}}, {"criterion:G3", "West", {"e"}}}},
      {"override under none shows that varrow only",
       R"({"group_overrides":{"V":"G1"}})",
       {{"criterion:G1", "Key", {"a", "b"}}}},
      {"override naming no group of the varrow shows none",
       R"({"group_by":"groups","group_overrides":{"V":"G3"}})",
       {{"criterion:G3", "West", {"e"}}}},
      {"override beside stage groups, sorted by id",
       R"({"group_by":"stage","group_overrides":{"W":"G3"}})",
       {{"criterion:G3", "West", {"e"}}, {"stage:closed-won", "Closed-won", {"c"}}, {"stage:demo", "Demo", {"a", "e"}},
        {"stage:prospects", "Prospects", {"b", "d"}}}},
      {"country before criterion",
       R"({"group_by":"country","group_overrides":{"W":"G3"}})",
       {{"country:V:DE", "Germany", {"a", "b"}}, {"country:V:FR", "France", {"c"}},
        {"criterion:G3", "West", {"e"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expectGroups(f.run(row.layout), row.groups);
  }
}

TEST(GraphGroups, KeepsGroupsWithAShownMemberAndFramesOnlyShownCards) {
  Fixture f;
  f.shown = {card("b", "V", Rect(200, 10, 170, 140))};
  // Only b is shown, which is enough to keep G1. Its members still include the hidden a, but its
  // frame covers b's card alone.
  const QList<GraphGroup> groups = f.run(R"({"group_by":"groups","group_defaults":{"V":"G1"}})");
  ASSERT_EQ(groups.size(), 1);
  EXPECT_EQ(groups[0].id, "criterion:G1");
  EXPECT_EQ(groups[0].members, (QSet<QString>{"a", "b"}));  // "e" is another varrow's
  EXPECT_EQ(groups[0].frame, Rect(200, 10, 170, 140));

  // The second card for a must not stretch the frame, which ends at 200 + 170 = 370 and 300 + 140
  // = 440.
  f.shown = {card("a", "V", Rect(0, 0, 170, 140)), card("b", "V", Rect(200, 300, 170, 140)),
             card("a", "V", Rect(5000, 5000, 1, 1))};
  EXPECT_EQ(f.run(R"({"group_by":"country"})")[0].frame, Rect(0, 0, 370, 440));
  // Varrow and root cards are never members.
  f.shown = {GraphItem{"a", "A", "V", GraphItem::Kind::varrow, Rect(0, 0, 1, 1), "", std::nullopt, "prospects"}};
  EXPECT_TRUE(f.run(R"({"group_by":"country"})").isEmpty());
}

TEST(GraphGroups, ConnectionChainsAndRepeatedIdsNeverFail) {
  Fixture f;
  f.entities = {record(R"({"id":"z"})"), record(R"({"id":"y"})"), record(R"({"id":"x"})"), record(R"({"id":"x"})"),
                record(R"({"id":"w"})")};
  // The links join z, y, x and w although the one that bridges the two pairs comes third. The
  // self-link adds nothing and the numeric source_id is ignored. The repeated x counts once,
  // giving "4 related", and showing z alone is enough to keep the group.
  f.connections = {record(R"({"source_id":"z","target_id":"y"})"), record(R"({"source_id":"x","target_id":"w"})"),
                   record(R"({"source_id":"y","target_id":"x"})"), record(R"({"source_id":"z","target_id":"z"})"),
                   record(R"({"source_id":7,"target_id":"w"})")};
  f.shown = {card("z", "V", Rect(0, 0, 1, 1))};
  const QList<GraphGroup> groups = f.run(R"({"group_by":"connections"})");
  ASSERT_EQ(groups.size(), 1);
  EXPECT_EQ(groups[0].id, "related-w");
  EXPECT_EQ(groups[0].name, "4 related");
  // A repeated id alone is no connection.
  f.entities = {record(R"({"id":"q"})"), record(R"({"id":"q"})")};
  f.shown = {card("q", "V", Rect(0, 0, 1, 1))};
  EXPECT_TRUE(f.run(R"({"group_by":"connections"})").isEmpty());
}

TEST(GraphGroups, RepresentativesAreTheSmallestIdOfEachComponent) {
  // Long chains in unlucky order: the representative is still the smallest.
  QList<QString> ids;
  QList<CloudRecord> connections;
  // Padding to three digits makes text order agree with number order; without it "n10" would sort
  // before "n2".
  for (int i = 0; i < 300; ++i) ids.append(QStringLiteral("n%1").arg(i, 3, 10, QChar(u'0')));
  // Links run from the highest pair down and switch direction at every odd i. Leaving out i = 150
  // cuts the link between n149 and n150, so two chains remain, with n000 and n150 as their
  // smallest ids.
  for (int i = 299; i > 0; --i) {
    QJsonObject c{{"source_id", ids[i]}, {"target_id", ids[i - 1]}};
    if (i % 2) c = QJsonObject{{"source_id", ids[i - 1]}, {"target_id", ids[i]}};
    if (i != 150) connections.append(CloudRecord(c));
  }
  const QHash<QString, QString> representative = GraphGroups::connectedRepresentatives(ids, connections);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(representative.value(ids[i]), i < 150 ? ids[0] : ids[150]);
}

TEST(GraphGroups, CountryAndStageNames) {
  EXPECT_EQ(GraphGroups::countryName("DE"), "Germany");
  EXPECT_EQ(GraphGroups::countryName("GB"), "United Kingdom");
  EXPECT_EQ(GraphGroups::countryName("XQ"), "XQ");
  EXPECT_EQ(GraphGroups::countryName(""), "");
  struct Row {
    QString in, out;
  };
  // Only a space starts a new word, so the part after a hyphen stays lower case. Other letters are
  // lowered, repeated and leading spaces are kept, and accented letters are raised as well.
  const Row rows[] = {{"prospects", "Prospects"}, {"closed-won", "Closed-won"}, {"CLOSED  won", "Closed  Won"},
                      {" demo", " Demo"},         {"élan vital", "Élan Vital"}, {"", ""}};
  for (const Row& row : rows) EXPECT_EQ(GraphGroups::capitalizedWords(row.in), row.out) << row.in.toStdString();
}
