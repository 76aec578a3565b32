// The skill library, its index and the claim's prompt view.
#include "gateway_test_support.h"
#include "toolhost/native_skill_library.h"

#include <gtest/gtest.h>

namespace sylvarin::testing {
namespace {

bool builds(const QJsonObject& catalog, const QJsonArray& accepted) {
  try {
    NativeSkillLibrary library(catalog, accepted);
    return true;
  } catch (const VezivudMCPError& e) {
    EXPECT_EQ(e.kind(), VezivudMCPError::Case::invalidResponse);
    return false;
  }
}

QJsonObject withRow(const QJsonObject& row) {
  QJsonObject catalog = skillCatalog();
  QJsonArray skills = catalog.value(QLatin1String("skills")).toArray();
  skills.append(row);
  catalog.insert(QStringLiteral("skills"), skills);
  return catalog;
}

TEST(NativeSkillLibrary, RowRules) {
  QJsonObject nullRevision = skillRow(QStringLiteral("a"), QStringLiteral("x"));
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
      {"missing revision fails", withRow(noRevision), {}, false},
      {"empty instructions fail", withRow(skillRow(QStringLiteral("a"), QString())), {}, false},
      {"empty name passes", withRow(emptyName), {}, true},
      {"numeric description fails", withRow(numericDescription), {}, false},
      {"empty id fails", withRow(skillRow(QString(), QStringLiteral("x"))), {}, false},
      {"repeated id fails", withRow(skillRow(QStringLiteral("builtin:codex-work"), QStringLiteral("x"))), {}, false},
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

TEST(NativeSkillLibrary, IndexAndReadPreferTheAcceptedSnapshot) {
  const NativeSkillLibrary library(
      withRow(skillRow(QStringLiteral("a-extra"), QStringLiteral("extra body"))),
      QJsonArray{skillRow(QStringLiteral("builtin:codex-work"), QStringLiteral("accepted body"))});
  const QJsonObject index = library.index();
  EXPECT_EQ(index.value(QLatin1String("read_before_business")).toArray(),
            QJsonArray({QStringLiteral("builtin:codex-work"), QStringLiteral("builtin:varrows-work")}));
  QStringList ids;
  for (const QJsonValue& row : index.value(QLatin1String("skills")).toArray()) {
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
  EXPECT_FALSE(library.read(QStringLiteral("nothing")));
}

TEST(NativeSkillLibrary, ReferencedToolsByFullOrShortName) {
  QList<QJsonObject> offer = serviceCatalog();
  const QJsonArray found = NativeSkillLibrary::referencedTools(
      skillRow(QStringLiteral("s"), QStringLiteral("Call list_mail_messages, then vezivud_create_note.")), offer);
  QStringList names;
  for (const QJsonValue& d : found) names.append(d.toObject().value(QLatin1String("name")).toString());
  EXPECT_EQ(names, QStringList({"vezivud_list_mail_messages", "vezivud_create_note"}));
}

TEST(NativeSkillLibrary, ClaimViewStripsBodiesEverywhere) {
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
  const QJsonObject plain = NativeSkillLibrary::claimView(claim, false);
  EXPECT_EQ(plain.value(QLatin1String("instruction")).toString(), QStringLiteral("Legacy text"));
  const QJsonObject plainContext = plain.value(QLatin1String("context")).toObject();
  EXPECT_EQ(plainContext.value(QLatin1String("skills")).toObject(), expectedSkills);
  EXPECT_TRUE(plainContext.contains(QLatin1String("reply_protocol")));

  const QJsonObject native = NativeSkillLibrary::claimView(claim, true);
  EXPECT_FALSE(native.contains(QLatin1String("instruction")));
  const QJsonObject nativeContext = native.value(QLatin1String("context")).toObject();
  EXPECT_EQ(nativeContext.keys(), QStringList({"other", "skills"}));

  EXPECT_EQ(NativeSkillLibrary::claimView(json(R"({"id": 1})"), true), json(R"({"id": 1, "context": {}})"));
}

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
