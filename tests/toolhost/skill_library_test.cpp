// The skill library, its index and the claim's prompt view.
#include "gateway_test_support.h"
#include "toolhost/native_skill_library.h"

#include <gtest/gtest.h>

namespace sylvarin::testing {
namespace {

// True when the constructor takes both inputs. A VezivudMCPError counts as a refusal and must
// carry invalidResponse; another kind still returns false but marks the running test as failed.
// Other exception types are not caught here and fail the test themselves.
bool builds(const QJsonObject& catalog, const QJsonArray& accepted) {
  try {
    NativeSkillLibrary library(catalog, accepted);
    return true;
  } catch (const VezivudMCPError& e) {
    EXPECT_EQ(e.kind(), VezivudMCPError::Case::invalidResponse);
    return false;
  }
}

// Appends the row behind the stock skills, so a repeated id comes second in the catalog. value()
// and toArray() hand out copies, so the changed array has to be inserted again or the catalog
// would stay as it was.
QJsonObject withRow(const QJsonObject& row) {
  QJsonObject catalog = skillCatalog();
  QJsonArray skills = catalog.value(QLatin1String("skills")).toArray();
  skills.append(row);
  catalog.insert(QStringLiteral("skills"), skills);
  return catalog;
}

// Catalog rows are judged leniently and accepted rows strictly: a row with empty instructions is
// tolerated in the catalog but makes the constructor throw when it stands in the accepted
// snapshot. Both built-in ids must be found in one source or the other. The table sees only
// whether construction succeeds, not which rows were kept.
TEST(NativeSkillLibrary, RowRules) {
  QJsonObject nullRevision = skillRow(QStringLiteral("a"), QStringLiteral("x"));
  // Null and absent are two different inputs: this insert keeps the key with a null value, while
  // the remove() below takes the key away.
  nullRevision.insert(QStringLiteral("revision"), QJsonValue::Null);
  QJsonObject noRevision = skillRow(QStringLiteral("a"), QStringLiteral("x"));
  noRevision.remove(QStringLiteral("revision"));
  QJsonObject emptyName = skillRow(QStringLiteral("a"), QStringLiteral("x"));
  emptyName.insert(QStringLiteral("name"), QString());
  QJsonObject numericDescription = skillRow(QStringLiteral("a"), QStringLiteral("x"));
  numericDescription.insert(QStringLiteral("description"), 3);
  const struct {
    const char* label;
    QJsonObject catalog;
    QJsonArray accepted;
    bool builds;
  } rows[] = {
      {"the two built-ins", skillCatalog(), {}, true},
      {"null revision passes", withRow(nullRevision), {}, true},
      {"missing revision: left out", withRow(noRevision), {}, true},
      {"empty instructions: left out", withRow(skillRow(QStringLiteral("a"), QString())), {}, true},
      {"empty name passes", withRow(emptyName), {}, true},
      {"numeric description: left out", withRow(numericDescription), {}, true},
      {"empty id: left out", withRow(skillRow(QString(), QStringLiteral("x"))), {}, true},
      {"repeated id: the first wins", withRow(skillRow(QStringLiteral("builtin:codex-work"), QStringLiteral("x"))), {}, true},
      {"a row that is no object: left out", withRow(QJsonObject()), {}, true},
      {"accepted row without instructions fails", skillCatalog(), QJsonArray{skillRow(QStringLiteral("a"), QString())}, false},
      {"empty catalog fails", QJsonObject{{QStringLiteral("skills"), QJsonArray()}}, {}, false},
      {"missing built-in fails",
       QJsonObject{{QStringLiteral("skills"), QJsonArray{skillRow(QStringLiteral("builtin:codex-work"), QStringLiteral("x"))}}},
       {},
       false},
      {"missing built-in carried by the snapshot",
       QJsonObject{{QStringLiteral("skills"), QJsonArray{skillRow(QStringLiteral("builtin:codex-work"), QStringLiteral("x"))}}},
       QJsonArray{skillRow(QStringLiteral("builtin:varrows-work"), QStringLiteral("y"))},
       true},
      {"accepted row also in the catalog", skillCatalog(),
       QJsonArray{skillRow(QStringLiteral("builtin:codex-work"), QStringLiteral("accepted body"))}, true},
      {"accepted row that is not an object", skillCatalog(), QJsonArray{1}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(builds(row.catalog, row.accepted), row.builds);
  }
}

// The catalog is written by other clients of the service too: a skill one of
// them wrote wrong is no skill of this execution, and costs nothing else.
TEST(NativeSkillLibrary, ABadCatalogRowCostsOnlyItself) {
  // Five rows are added around the stock ones and only "custom" survives. The bare number, the
  // numeric id, the broken id and the repeated id must each vanish without an exception, since the
  // constructor is called here without a try.
  QJsonObject catalog = skillCatalog();
  QJsonArray skills = catalog.value(QLatin1String("skills")).toArray();
  QJsonObject numericId = skillRow(QStringLiteral("n"), QStringLiteral("x"));
  numericId.insert(QStringLiteral("id"), 5);
  QJsonObject loneSurrogateId = skillRow(QStringLiteral("s"), QStringLiteral("x"));
  // 0xd83d is a high surrogate with no low half after it, so the id is not valid Unicode and the
  // row is dropped. The same damage in a body is only repaired, as the custom row shows.
  loneSurrogateId.insert(QStringLiteral("id"), QString(QChar(0xd83d)));
  // Taken before the prepend, after which skills.first() would be the number 7.
  const QJsonObject first = skills.first().toObject();
  skills.prepend(QJsonValue(7));
  skills.append(numericId);
  skills.append(loneSurrogateId);
  skills.append(skillRow(first.value(QLatin1String("id")).toString(), QStringLiteral("a second body")));
  // A lone low surrogate in the instructions: the row stays, and read() returns the text with
  // U+FFFD in its place.
  skills.append(skillRow(QStringLiteral("custom"), QStringLiteral("text ") + QChar(0xdc00)));
  catalog.insert(QStringLiteral("skills"), skills);
  const NativeSkillLibrary library(catalog, {});
  QStringList ids;
  for (const QJsonValue& row : library.index().value(QLatin1String("skills")).toArray())
    ids << row.toObject().value(QLatin1String("id")).toString();
  // The index lists skills sorted by id, so the expected ids are sorted too. The second stock id
  // comes from a fresh skillCatalog(), because the prepend has shifted the positions in skills.
  QStringList expected{first.value(QLatin1String("id")).toString(), skillCatalog().value(QLatin1String("skills")).toArray()[1].toObject().value(QLatin1String("id")).toString(), QStringLiteral("custom")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  const std::optional<QJsonObject> kept = library.read(first.value(QLatin1String("id")).toString());
  // ASSERT leaves the test on an empty optional, which the next line would otherwise dereference.
  ASSERT_TRUE(kept);
  // The repeated id carried "a second body"; getting the original text back shows that the earlier
  // row won.
  EXPECT_EQ(kept->value(QLatin1String("instructions")), first.value(QLatin1String("instructions")));
  const std::optional<QJsonObject> custom = library.read(QStringLiteral("custom"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->value(QLatin1String("instructions")).toString(), QStringLiteral("text ") + QChar(0xfffd));
}

// For an id in both sources the accepted row wins: codex-work is listed once and read() gives the
// accepted body, while a-extra is still served from the catalog.
TEST(NativeSkillLibrary, IndexAndReadPreferTheAcceptedSnapshot) {
  const NativeSkillLibrary library(
      withRow(skillRow(QStringLiteral("a-extra"), QStringLiteral("extra body"))),
      QJsonArray{skillRow(QStringLiteral("builtin:codex-work"), QStringLiteral("accepted body"))});
  const QJsonObject index = library.index();
  // Both built-ins are required reading, although only one of them is in the accepted snapshot.
  EXPECT_EQ(index.value(QLatin1String("read_before_business")).toArray(),
            QJsonArray({QStringLiteral("builtin:codex-work"), QStringLiteral("builtin:varrows-work")}));
  QStringList ids;
  for (const QJsonValue& row : index.value(QLatin1String("skills")).toArray()) {
    // The index holds metadata only, in its accepted list as well; a body is fetched by id through
    // read().
    EXPECT_FALSE(row.toObject().contains(QLatin1String("instructions")));
    ids.append(row.toObject().value(QLatin1String("id")).toString());
  }
  EXPECT_EQ(ids, QStringList({"a-extra", "builtin:codex-work", "builtin:varrows-work"}));
  EXPECT_EQ(index.value(QLatin1String("accepted")).toArray().size(), 1);
  EXPECT_FALSE(index.value(QLatin1String("accepted")).toArray().first().toObject().contains(QLatin1String("instructions")));
  EXPECT_EQ(library.read(QStringLiteral("builtin:codex-work"))->value(QLatin1String("instructions")).toString(),
            QStringLiteral("accepted body"));
  EXPECT_EQ(library.read(QStringLiteral("a-extra"))->value(QLatin1String("instructions")).toString(),
            QStringLiteral("extra body"));
  // An unknown id gives an empty optional, not an exception.
  EXPECT_FALSE(library.read(QStringLiteral("nothing")));
}

TEST(NativeSkillLibrary, ReferencedToolsByFullOrShortName) {
  QList<QJsonObject> offer = serviceCatalog();
  // The text names one tool without its vezivud_ prefix and one with it. Both are matched against
  // the offer and come back as the offered descriptors, so the names found are the full ones.
  const QJsonArray found = NativeSkillLibrary::referencedTools(
      skillRow(QStringLiteral("s"), QStringLiteral("Call list_mail_messages, then vezivud_create_note.")), offer);
  QStringList names;
  for (const QJsonValue& d : found) names.append(d.toObject().value(QLatin1String("name")).toString());
  EXPECT_EQ(names, QStringList({"vezivud_list_mail_messages", "vezivud_create_note"}));
}

TEST(NativeSkillLibrary, ClaimViewStripsBodiesEverywhere) {
  // The claim mixes shapes to pin down what counts as a skill: bodies are removed at any depth
  // tried here, from objects that have a revision key, even a null one. "not_a_skill" has no such
  // key and keeps its instructions. The catalog member is dropped whole.
  const QJsonObject claim = json(R"({
    "instruction": "Legacy text",
    "context": {
      "reply_protocol": "x", "file_read": "y", "file_write": "z", "other": 1,
      "skills": {
        "catalog": [1],
        "selected": [{"id": "s", "revision": 2, "instructions": "body", "name": "n"}],
        "nested": {"deeper": [{"id": "t", "revision": null, "instructions": "body", "keep": true}]},
        "not_a_skill": {"id": "u", "instructions": "kept: no revision"}
      }
    }
  })");
  const QJsonObject expectedSkills = json(R"({
    "selected": [{"id": "s", "revision": 2, "name": "n"}],
    "nested": {"deeper": [{"id": "t", "revision": null, "keep": true}]},
    "not_a_skill": {"id": "u", "instructions": "kept: no revision"}
  })");
  // With false, only the skills member is reduced; the instruction and the protocol texts stay.
  // With true, the instruction, reply_protocol, file_read and file_write go as well.
  const QJsonObject plain = NativeSkillLibrary::claimView(claim, false);
  EXPECT_EQ(plain.value(QLatin1String("instruction")).toString(), QStringLiteral("Legacy text"));
  const QJsonObject plainContext = plain.value(QLatin1String("context")).toObject();
  EXPECT_EQ(plainContext.value(QLatin1String("skills")).toObject(), expectedSkills);
  EXPECT_TRUE(plainContext.contains(QLatin1String("reply_protocol")));

  const QJsonObject native = NativeSkillLibrary::claimView(claim, true);
  EXPECT_FALSE(native.contains(QLatin1String("instruction")));
  const QJsonObject nativeContext = native.value(QLatin1String("context")).toObject();
  // keys() returns names in sorted order, so this does not depend on their order in the claim.
  EXPECT_EQ(nativeContext.keys(), QStringList({"other", "skills"}));

  // A claim without a context gains an empty one in the native view.
  EXPECT_EQ(NativeSkillLibrary::claimView(json(R"({"id": 1})"), true), json(R"({"id": 1, "context": {}})"));
}

// Legacy selection is pending when routing is an object and confirmed is not true; an absent
// confirmed counts like false. The title is pending only for a JSON true, so the string "yes" does
// not count. Members of the wrong type, such as a context of 3, read as not set.
TEST(NativeSkillLibrary, ConfigureReadsTheClaimsSettings) {
  const struct {
    const char* claim;
    bool legacy;
    bool title;
  } rows[] = {
      {R"({"context": {"skills": {"routing": {}, "confirmed": false}}})", true, false},
      {R"({"context": {"skills": {"routing": {}}}})", true, false},
      {R"({"context": {"skills": {"routing": {}, "confirmed": true}}})", false, false},
      {R"({"context": {"skills": {"routing": "x"}}})", false, false},
      {R"({"title": {"title_pending": "yes"}})", false, false},
      {R"({"title": {"title_pending": true}, "context": 3})", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.claim);
    GatewayRig rig(VezivudExecutionPolicy::standard(), QStringLiteral("/nonexistent"), json(row.claim));
    EXPECT_EQ(rig.gateway->legacySelectionPending(), row.legacy);
    EXPECT_EQ(rig.gateway->titlePending(), row.title);
    EXPECT_THROW(rig.gateway->configureSkills(skillCatalog(), {}, QStringLiteral("/x")), VezivudMCPError);
  }
}

}  // namespace
}  // namespace sylvarin::testing
