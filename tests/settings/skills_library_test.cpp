// The skills library: its editor rules, and its reads, saves and restores
// against the stand-in service over real TLS on loopback.
#include "settings/skills_library.h"
#include "support/clock_moving_wait.h"

#include "settings/skills_listing.h"

#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "stand_in_service.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <QLocale>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

using testing::MemoryCredentialStore;
using testing::StandInService;

// Wraps raw JSON members without filling any in, so a test can leave out a member or give it the
// wrong type and see how the library reads it.
LibrarySkill skill(QJsonObject fields) { return LibrarySkill{std::move(fields)}; }

// It has no "kind" and no "group". Without "kind" it gets the custom limit of 8,000 for its
// instructions, and without "group" the editor shows General, which is why the tables can open it
// with General and expect no edit.
const LibrarySkill customSkill = skill({{"id", "c1"}, {"name", "Notes"}, {"description", "When asked."},
                                        {"instructions", "Be brief."}, {"revision", 3}});
// The "builtin" kind makes this a core skill, which raises the limit on its instructions from
// 8,000 to 80,000.
const LibrarySkill coreSkill = skill({{"id", "k1"}, {"kind", "builtin"}, {"name", "Core"}, {"description", "Always."},
                                      {"instructions", "Core text."}, {"group", "research"}, {"revision", 1}});

// Dirty and valid are checked as separate answers: an untouched new skill is neither, a changed
// group alone is dirty but not valid, and a stored skill opened unchanged is valid but not dirty.
TEST(SkillsLibraryEditor, DirtyAndValid) {
  // Tells counting graphemes from counting code units: 80 of these are 160 units in a QString and
  // must still fit a name limit of 80, while 81 must not.
  const QString e = QStringLiteral("e\u0301");  // one grapheme, two code units
  struct Row {
    const char* name;
    std::optional<LibrarySkill> open;  // none: a new skill
    QString name_, description, instructions, group;
    bool dirty, valid;
  };
  const QString general = QStringLiteral("General");
  // Limits are tested in pairs, the longest text that fits and one character more. The same 8,001
  // characters of instructions fail for a new skill and pass for the core one, so the limit has to
  // follow the kind of the open skill. Text of only spaces or newlines counts as empty, but spaces
  // around real text do not make a field invalid.
  const std::vector<Row> rows = {
      {"untouched new skill", std::nullopt, "", "", "", general, false, false},
      {"only the group changed", std::nullopt, "", "", "", "Sales", true, false},
      {"name of spaces", std::nullopt, "   ", "d", "i", general, true, false},
      {"spaces around text", std::nullopt, " n ", "d", "i", general, true, true},
      {"name 80", std::nullopt, QString(80, 'n'), "d", "i", general, true, true},
      {"name 81", std::nullopt, QString(81, 'n'), "d", "i", general, true, false},
      {"name 80 accented graphemes", std::nullopt, e.repeated(80), "d", "i", general, true, true},
      {"name 81 accented graphemes", std::nullopt, e.repeated(81), "d", "i", general, true, false},
      {"description 500", std::nullopt, "n", QString(500, 'd'), "i", general, true, true},
      {"description 501", std::nullopt, "n", QString(501, 'd'), "i", general, true, false},
      {"group 81", std::nullopt, "n", "d", "i", QString(81, 'g'), true, false},
      {"group of newlines", std::nullopt, "n", "d", "i", "\n\n", true, false},
      {"custom instructions 8000", std::nullopt, "n", "d", QString(8000, 'i'), general, true, true},
      {"custom instructions 8001", std::nullopt, "n", "d", QString(8001, 'i'), general, true, false},
      {"custom 8000 accented graphemes", std::nullopt, "n", "d", e.repeated(8000), general, true, true},
      {"core instructions 8001", coreSkill, "Core", "Always.", QString(8001, 'i'), "research", true, true},
      {"core instructions 80000", coreSkill, "Core", "Always.", QString(80000, 'i'), "research", true, true},
      {"core instructions 80001", coreSkill, "Core", "Always.", QString(80001, 'i'), "research", true, false},
      {"opened custom, unchanged", customSkill, "Notes", "When asked.", "Be brief.", general, false, true},
      {"opened custom, trailing space", customSkill, "Notes ", "When asked.", "Be brief.", general, true, true},
      {"opened custom, only the group", customSkill, "Notes", "When asked.", "Be brief.", "Other", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The null cloud is enough because the editor rules are worked out without a request. A new
    // library for each row keeps one row's edits out of the next.
    SkillsLibrary library(nullptr);
    // The skill has to be selected before the setters run: select() fills the editor from the
    // record and that record becomes what dirty() compares with, so selecting later would discard
    // the texts just set.
    library.select(row.open);
    library.setName(row.name_);
    library.setDescription(row.description);
    library.setInstructions(row.instructions);
    library.setGroup(row.group);
    EXPECT_EQ(library.dirty(), row.dirty);
    EXPECT_EQ(library.valid(), row.valid);
  }
}

// What keeps Save disabled is said in words: the empty fields, or the field
// over its limit with its length and the limit.
TEST(SkillsLibraryEditor, WhyASkillCannotBeSaved) {
  const QString general = QStringLiteral("General");
  struct Row {
    const char* name;
    std::optional<LibrarySkill> open;
    QString name_, description, instructions, group;
    QString reason;
    // False where the instructions are only shown: too long to edit.
    bool editable = true;
  };
  // An empty reason means the skill can be saved. Lengths and limits are written with their digits
  // grouped, so 1 << 20 characters must read as 1,048,576. With editable false the advice to
  // shorten the text gives way to saying it cannot be edited here, and only a core skill is also
  // pointed to "Restore default", since a custom one has no default to go back to.
  const std::vector<Row> rows = {
      {"savable", std::nullopt, "n", "d", "i", general, ""},
      {"two fields empty", std::nullopt, "n", "", "", general,
       QString::fromUtf8("Fill in \u201CWhen to use\u201D and the instructions to save this skill.")},
      {"name over its limit", std::nullopt, QString(81, 'n'), "d", "i", general,
       QString::fromUtf8("The name is 81 characters long, more than the 80 a skill\u2019s name may have. Shorten it to "
                         "save this skill.")},
      {"custom instructions of a megabyte", std::nullopt, "n", "d", QString(1 << 20, 'i'), general,
       "The instructions are 1,048,576 characters long, more than the 8,000 a custom skill may have. Shorten them to "
       "save this skill."},
      {"core instructions over theirs", coreSkill, "Core", "Always.", QString(80001, 'i'), "research",
       "The instructions are 80,001 characters long, more than the 80,000 a core skill may have. Shorten them to save "
       "this skill."},
      {"custom instructions only shown", std::nullopt, "n", "d", QString(300'000, 'i'), general,
       "The instructions are 300,000 characters long, more than the 8,000 a custom skill may have. They are too long "
       "to edit here, so this skill cannot be saved.",
       false},
      {"core instructions only shown", coreSkill, "Core", "Always.", QString(300'000, 'i'), "research",
       QString::fromUtf8("The instructions are 300,000 characters long, more than the 80,000 a core skill may have. "
                         "They are too long to edit here, so this skill cannot be saved; \u201CRestore default\u201D "
                         "brings back its original instructions."),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SkillsLibrary library(nullptr);
    library.select(row.open);
    library.setName(row.name_);
    library.setDescription(row.description);
    library.setInstructions(row.instructions);
    library.setGroup(row.group);
    // Compared as std::string so that a failure prints the two sentences as text.
    EXPECT_EQ(library.invalidReason(row.editable).toStdString(), row.reason.toStdString());
  }
}

TEST(SkillsLibraryEditor, SelectDrawsANewIDAndReadsMissingMembers) {
  SkillsLibrary library(nullptr);
  EXPECT_FALSE(library.creating());
  EXPECT_FALSE(library.dirty());  // nothing open
  // Kept to show that opening a new skill draws another ID; if one were reused, two new skills
  // would be sent under the same ID.
  const QString first = library.newID();
  library.select(std::nullopt);
  EXPECT_TRUE(library.creating());
  EXPECT_NE(library.newID(), first);
  // The round trip checks the form of the ID: malformed text would parse to the null UUID and come
  // back as zeros, and braces or upper case would not survive either.
  EXPECT_EQ(QUuid::fromString(library.newID()).toString(QUuid::WithoutBraces), library.newID());
  // A number for the name and a null group are read as if missing, giving an empty name and
  // General. The record must not look edited because of that, so the comparison behind dirty() has
  // to use the same fallbacks.
  library.select(skill({{"id", "x"}, {"name", 5}, {"group", QJsonValue()}}));
  EXPECT_FALSE(library.creating());
  EXPECT_EQ(library.name(), QString());
  EXPECT_EQ(library.group(), QStringLiteral("General"));
  EXPECT_FALSE(library.dirty());
}

class SkillsLibraryService : public ::testing::Test {
 protected:
  // The derived fixture inherits this pair and the static pointer. GoogleTest runs the pair around
  // each suite, so the two suites each start a service and delete it in turn.
  static void SetUpTestSuite() { service = new StandInService; }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  void SetUp() override {
    // A fatal failure here also keeps the test body from running, so no test goes on with a
    // service that did not start.
    ASSERT_TRUE(service->started());
    // The service outlives a single test, so what the last test left in it is reset before
    // anything is read.
    service->control("POST", "/__control/reset");
    root = service->makeCloud(keyring.store());
    const QJsonObject login{{"email", StandInService::demoEmail}, {"password", StandInService::demoPassword}};
    runSync(root->json(QStringLiteral("/api/login"), QStringLiteral("POST"), login));
    // Made after the login, because the session binding is read from the root cloud here and has
    // to be that of the signed-in session.
    library = std::make_shared<SkillsLibrary>(Cloud::scoped(root.get(), root->sessionBinding()));
    // Drops the requests made while setting up, so that the counts in the tests start from an
    // empty log.
    service->clearLog();
  }

  // The library goes first, and a few rounds of the event loop then let queued events run,
  // including those posted by other events, while the root cloud and the credential store still
  // exist.
  void TearDown() override {
    library.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  // Reads the list and opens the skill with this ID, discarding any unsaved edit through select().
  // The assertions return only from this helper: the calling test goes on after a failure, with
  // whatever skill was open before.
  void loadAndOpen(const QString& id) {
    runSync(library->load());
    ASSERT_EQ(library->error(), QString());
    for (const LibrarySkill& row : library->rows())
      if (row.id() == id) {
        library->select(row);
        return;
      }
    FAIL() << "no skill " << id.toStdString();
  }

  // The JSON bodies of the logged requests with `method` on `path`.
  QList<QJsonObject> bodies(const QString& method, const QString& path) {
    // Gives one entry for each matching request, in log order. A body that is empty or not a JSON
    // object becomes an empty object, so the size of the result also counts requests without a
    // body, such as GETs.
    QList<QJsonObject> found;
    for (const QJsonValue& entry : service->log()) {
      const QJsonObject e = entry.toObject();
      if (e.value("method").toString() == method && e.value("path").toString() == path)
        found.append(QJsonDocument::fromJson(e.value("body").toString().toUtf8()).object());
    }
    return found;
  }

  // Describes one fault: requests with this method and path get the action instead of the normal
  // handling. The tests use a given status and body, a dropped reply ("drop") or an answer kept
  // back until released ("hold"), and some callers add "times" to the result.
  static QJsonObject fault(const char* method, const char* path, QJsonObject action) {
    return {{"method", method}, {"path", path}, {"action", action}};
  }

  static inline StandInService* service = nullptr;
  // Members are destroyed from the last to the first, so the library goes before the root cloud,
  // and the root cloud before the credential store it was given.
  MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> root;
  std::shared_ptr<SkillsLibrary> library;
};

TEST_F(SkillsLibraryService, ReadOpensTheFirstSkillThenReopensTheSameOneByID) {
  runSync(library->load());
  EXPECT_FALSE(library->loading());
  ASSERT_GE(library->rows().size(), 8);
  ASSERT_TRUE(library->selected());
  EXPECT_EQ(*library->selected(), library->rows().first());
  EXPECT_EQ(library->instructions(), library->rows().first().instructions());  // read with instructions
  // The fourth row, because the first is what a read opens when nothing is open; finding this one
  // again shows that the read looked for the ID.
  library->select(library->rows().at(3));
  const QString id = library->rows().at(3).id();
  runSync(library->load());
  EXPECT_EQ(library->selected()->id(), id);

  // Unsaved edits survive a read.
  library->setName(QStringLiteral("Edited"));
  runSync(library->load());
  EXPECT_EQ(library->name(), QStringLiteral("Edited"));
  EXPECT_EQ(library->selected()->id(), id);
}

TEST_F(SkillsLibraryService, AnEmptyAccountStartsANewSkill) {
  // Replaces the account's skills with an empty list, so the read succeeds and has nothing to
  // open. The editor then starts a new skill instead of being left with nothing open.
  service->control("PUT", "/__control/skills", {{"skills", QJsonArray{}}});
  runSync(library->load());
  EXPECT_TRUE(library->rows().isEmpty());
  EXPECT_TRUE(library->creating());
  EXPECT_FALSE(library->selected());
  EXPECT_EQ(library->group(), QStringLiteral("General"));
}

TEST_F(SkillsLibraryService, UnreadableListsKeepThePreviousRows) {
  runSync(library->load());
  // The rows of a good read, which each of the failing reads below has to leave in place.
  const QList<LibrarySkill> before = library->rows();
  struct Row {
    const char* name;
    QJsonObject action;
    QString error;
  };
  // The three cases fail at different depths: a JSON object whose "skills" is not an array, a
  // reply that is not an object at all, and a refused request. Only the last shows a sentence
  // taken from the reply's "error".
  const std::vector<Row> rows = {
      {"no skills array", {{"status", 200}, {"body", QJsonObject{{"skills", 3}}}}, "Could not read skills."},
      {"not an object", {{"status", 200}, {"body", "[]"}}, "Invalid cloud response."},
      {"refused", {{"status", 503}, {"body", QJsonObject{{"error", "Try again later."}}}}, "Try again later."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service->setFaults({fault("GET", "/api/skills", row.action)});
    runSync(library->load());
    EXPECT_EQ(library->error(), row.error);
    EXPECT_FALSE(library->loading());
    EXPECT_EQ(library->rows(), before);
  }
}

// Other clients write skills: a row one of them wrote wrong costs only itself.
TEST_F(SkillsLibraryService, AHostileRowCostsOnlyItself) {
  QJsonObject good{{"id", "skill-good"}, {"description", "d"}, {"instructions", "i"}, {"revision", 1}};
  good.insert("name", QStringLiteral("Good"));
  // Six of the seven entries have to be dropped: three are not objects, one has no ID, one has a
  // number for its ID and one an empty string. A row is kept only with a non-empty string ID, and
  // dropping the others is not reported as an error.
  const QJsonArray skills{1, "x", QJsonValue::Null, QJsonObject{{"name", "no id"}}, QJsonObject{{"id", 7}},
                          QJsonObject{{"id", ""}}, good};
  service->setFaults({fault("GET", "/api/skills", {{"status", 200}, {"body", QJsonObject{{"skills", skills}}}})});
  runSync(library->load());
  EXPECT_EQ(library->error(), "");
  ASSERT_EQ(library->rows().size(), 1);
  EXPECT_EQ(library->rows()[0].id(), QStringLiteral("skill-good"));
  EXPECT_EQ(library->rows()[0].name(), QStringLiteral("Good"));
}

TEST_F(SkillsLibraryService, SaveBodies) {
  struct Row {
    const char* name;
    QString id;
    QString path;
    bool archived;
  };
  // The kind of skill decides both the path and the body: a custom skill goes to /api/skills with
  // "archived" set to false, a core skill to /api/skill-library without that member.
  const std::vector<Row> rows = {
      {"custom skill", "custom-alpha", "/api/skills/custom-alpha", true},
      {"core skill", "core-writing", "/api/skill-library/core-writing", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    loadAndOpen(row.id);
    // Read before the save, which replaces the open record with the one the service returned.
    const QJsonValue revision = library->selected()->fields.value("revision");
    // The spaces at both ends show that instructions are sent and kept exactly as typed, although
    // text of only spaces counts as empty when the skill is validated.
    library->setInstructions(QStringLiteral("  Changed, with spaces kept.  "));
    runSync(library->save());
    EXPECT_EQ(library->error(), QString());
    EXPECT_EQ(library->notice(), QStringLiteral("Saved"));
    const QList<QJsonObject> sent = bodies("PATCH", row.path);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].value("instructions"), QJsonValue("  Changed, with spaces kept.  "));
    EXPECT_EQ(sent[0].value("revision"), revision);
    EXPECT_EQ(sent[0].contains("archived"), row.archived);
    if (row.archived) {
      EXPECT_EQ(sent[0].value("archived"), QJsonValue(false));
    }
    // The saved record moves to the end of the rows.
    EXPECT_EQ(library->rows().last().id(), row.id);
    EXPECT_EQ(library->selected()->id(), row.id);
    EXPECT_EQ(library->instructions(), QStringLiteral("  Changed, with spaces kept.  "));
    service->clearLog();
  }
}

// The listing the view shows is the rows' own whenever the rows change: a
// new library, a read (made away from the main thread), a save, a read that
// failed.
TEST_F(SkillsLibraryService, TheListingFollowsTheRows) {
  // Flattens the sections, groups and skills into a list of strings, in order, so that two
  // listings can be compared in one step and a failure shows where they part. A renamed skill
  // appears as "custom-alpha=Aardvark first".
  const auto flat = [](const QList<SkillsSection>& sections) {
    QStringList out;
    for (const SkillsSection& section : sections) {
      out.append(section.core ? QStringLiteral("[core]") : QStringLiteral("[custom]"));
      for (const SkillsGroup& group : section.groups) {
        out.append(group.key);
        for (const LibrarySkill& skill : group.skills) out.append(skill.id() + u'=' + skill.name());
      }
    }
    return out;
  };
  // Compares the listing the library holds with one built afresh from its rows, so a listing left
  // over from earlier rows is caught.
  const auto matches = [&] { return flat(library->listing()) == flat(skillsListing(library->rows(), QString())); };
  // Before the first read there are no rows, yet both section headings are present, without
  // groups.
  EXPECT_EQ(flat(library->listing()), (QStringList{"[core]", "[custom]"}));
  runSync(library->load());
  ASSERT_FALSE(library->rows().isEmpty());
  EXPECT_TRUE(matches());
  // More than the two headings, so the match above was not between two empty listings.
  EXPECT_GT(flat(library->listing()).size(), 2);
  loadAndOpen(QStringLiteral("custom-alpha"));
  library->setName(QStringLiteral("Aardvark first"));
  runSync(library->save());
  ASSERT_EQ(library->error(), QString());
  EXPECT_TRUE(matches());
  EXPECT_TRUE(flat(library->listing()).contains(QStringLiteral("custom-alpha=Aardvark first")));
  // Taken after the save, so the failed read has to keep the renamed skill in the listing too.
  const QStringList before = flat(library->listing());
  service->setFaults({fault("GET", "/api/skills", QJsonObject{{"status", 500}})});
  runSync(library->load());
  service->setFaults({});
  EXPECT_FALSE(library->error().isEmpty());
  EXPECT_EQ(flat(library->listing()), before);
}

TEST_F(SkillsLibraryService, ARecordWithoutRevisionIsSavedWithoutOne) {
  QJsonArray skills{QJsonObject{{"id", "no-rev"}, {"name", "N"}, {"description", "D"}, {"instructions", "I"}}};
  service->control("PUT", "/__control/skills", {{"skills", skills}});
  loadAndOpen(QStringLiteral("no-rev"));
  library->setName(QStringLiteral("N2"));
  runSync(library->save());
  EXPECT_EQ(library->notice(), QStringLiteral("Saved"));
  const QList<QJsonObject> sent = bodies("PATCH", "/api/skills/no-rev");
  ASSERT_EQ(sent.size(), 1);
  // The member is left out altogether; a null or a zero in its place would still count as present
  // and fail here.
  EXPECT_FALSE(sent[0].contains("revision"));
}

TEST_F(SkillsLibraryService, ANewSkillRetriedAfterALostReplySendsTheSameID) {
  runSync(library->load());
  library->select(std::nullopt);
  library->setName(QStringLiteral("Fresh"));
  library->setDescription(QStringLiteral("When fresh."));
  library->setInstructions(QStringLiteral("Stay fresh."));
  library->setGroup(QStringLiteral("New group"));
  // Read before the first save, to check that both attempts go out under the ID drawn when the new
  // skill was opened.
  const QString id = library->newID();
  // The network layer sends a POST again by itself when its connection
  // closes without a reply: every reply is lost until the faults go.
  QJsonObject lost = fault("POST", "/api/skills", {{"drop", true}});
  lost.insert("times", 0);
  service->setFaults({lost});
  runSync(library->save());
  // The client cannot tell whether a request with a lost reply was carried out. The editor
  // therefore stays on the new skill with its texts and its ID, so that saving again repeats the
  // same request and does not create a second skill.
  EXPECT_NE(library->error(), QString());
  EXPECT_TRUE(library->creating());
  EXPECT_EQ(library->name(), QStringLiteral("Fresh"));
  service->setFaults({});
  runSync(library->save());
  EXPECT_EQ(library->error(), QString());
  EXPECT_EQ(library->notice(), QStringLiteral("Saved"));
  const QList<QJsonObject> sent = bodies("POST", "/api/skills");
  // At least one request comes from each save. The exact number is left open because the network
  // layer may repeat a POST; what matters is that all the bodies are equal.
  ASSERT_GE(sent.size(), 2);
  for (const QJsonObject& body : sent) EXPECT_EQ(body, sent[0]);
  EXPECT_EQ(sent[0].value("id").toString(), id);
  EXPECT_EQ(library->rows().last().id(), id);
  EXPECT_FALSE(library->creating());
  int copies = 0;
  // Each comparison adds 0 or 1, so the sum is the number of rows with the new ID; a second row
  // for the repeated request would make it 2.
  for (const LibrarySkill& row : library->rows()) copies += row.id() == id;
  EXPECT_EQ(copies, 1);
}

TEST_F(SkillsLibraryService, AChangeBetweenSaveAndReadBackKeepsTheEditor) {
  loadAndOpen(QStringLiteral("custom-zeta"));
  // This copy and the rows below are kept because a refused save must leave both the open record
  // and the list as they were, with only the editor holding the new text.
  const LibrarySkill opened = *library->selected();
  const QList<LibrarySkill> rows = library->rows();
  // Changes the stored text behind the library's back. The sentence expected after the save is not
  // the one a stale revision gives, so the two conflicts stay apart for the user.
  service->control("PATCH", "/__control/skills/custom-zeta", {{"instructions", "Changed on another device."}});
  library->setInstructions(QStringLiteral("Mine."));
  runSync(library->save());
  EXPECT_EQ(library->error(), QStringLiteral("The skill changed. Reload before saving again."));
  EXPECT_EQ(library->notice(), QString());
  EXPECT_EQ(library->instructions(), QStringLiteral("Mine."));
  EXPECT_EQ(*library->selected(), opened);
  EXPECT_EQ(library->rows(), rows);
  EXPECT_FALSE(library->busy());
}

TEST_F(SkillsLibraryService, AStaleRevisionShowsTheServicesSentence) {
  loadAndOpen(QStringLiteral("custom-skill-2"));
  // Another device saves first.
  service->control("PATCH", "/__control/skills/custom-skill-2", {{"name", "Elsewhere"}});
  // A second library on the same cloud plays the other device. It reads before it saves, so its
  // save goes under the current revision, and the first library is left holding an older one.
  SkillsLibrary other(library->cloud());
  runSync(other.load());
  for (const LibrarySkill& row : other.rows())
    if (row.id() == QStringLiteral("custom-skill-2")) other.select(row);
  other.setDescription(QStringLiteral("Other device."));
  runSync(other.save());
  library->setName(QStringLiteral("Mine"));
  runSync(library->save());
  EXPECT_EQ(library->error(), QStringLiteral("This skill was changed elsewhere. Reload skills and try again."));
  EXPECT_EQ(library->name(), QStringLiteral("Mine"));
}

TEST_F(SkillsLibraryService, RestoreACustomizedCoreSkill) {
  loadAndOpen(QStringLiteral("core-meetings"));
  // Taken before the restore replaces the open record, because the request has to name the
  // revision that was open.
  const QJsonValue revision = library->selected()->fields.value("revision");
  runSync(library->reset());
  EXPECT_EQ(library->error(), QString());
  EXPECT_EQ(library->notice(), QStringLiteral("Restored"));
  EXPECT_EQ(library->instructions(), QStringLiteral("List the attendees, the open questions and the last decisions."));
  EXPECT_EQ(library->rows().last().id(), QStringLiteral("core-meetings"));
  EXPECT_FALSE(library->selected()->customized());
  const QList<QJsonObject> sent = bodies("POST", "/api/skill-library/core-meetings/reset");
  ASSERT_EQ(sent.size(), 1);
  // The whole body is compared: a restore sends the revision and nothing else, so none of the
  // editor's text can reach the service with it.
  EXPECT_EQ(sent[0], (QJsonObject{{"revision", revision}}));
}

TEST_F(SkillsLibraryService, RestoreRefusalsSendNothingAndSetNoText) {
  const QJsonObject base{{"name", "N"}, {"description", "D"}, {"instructions", "I"}, {"revision", 1}};
  // Adds members to a copy of the base record; a member already there would be replaced.
  auto with = [&](QJsonObject extra) {
    QJsonObject o = base;
    for (auto it = extra.begin(); it != extra.end(); ++it) o.insert(it.key(), it.value());
    return o;
  };
  // Each record misses one condition for a restore: the first is not a core skill, the next two
  // are not marked as customized, and the fourth has the string "true" where a boolean is needed.
  QJsonArray skills{with({{"id", "custom"}, {"customized", true}}),
                    with({{"id", "core-false"}, {"kind", "builtin"}, {"customized", false}}),
                    with({{"id", "core-missing"}, {"kind", "builtin"}}),
                    with({{"id", "core-text"}, {"kind", "builtin"}, {"customized", "true"}})};
  // Built without the base record, which would have given it a revision. It is core and
  // customized, so the missing revision alone must stop the restore.
  QJsonObject noRevision{{"id", "core-no-rev"}, {"kind", "builtin"}, {"customized", true}, {"name", "N"}};
  skills.append(noRevision);
  service->control("PUT", "/__control/skills", {{"skills", skills}});
  for (const char* id : {"custom", "core-false", "core-missing", "core-text", "core-no-rev"}) {
    SCOPED_TRACE(id);
    loadAndOpen(QString::fromLatin1(id));
    // Cleared after the skill is opened, since opening it reads the list and that GET would
    // otherwise be in the log.
    service->clearLog();
    runSync(library->reset());
    EXPECT_EQ(library->error(), QString());
    EXPECT_EQ(library->notice(), QString());
    EXPECT_TRUE(service->log().isEmpty());
  }
}

TEST_F(SkillsLibraryService, OneOperationAtATime) {
  loadAndOpen(QStringLiteral("core-meetings"));
  library->setName(QStringLiteral("Edited meetings"));
  service->setFaults({fault("GET", "/api/skills", {{"hold", true}})});
  service->clearLog();
  // A QCoro task starts running when it is called. The loop after it turns the event loop until
  // the service has logged the request, so the calls below really meet an outstanding read.
  QCoro::Task<> held = library->load();
  while (service->log().isEmpty()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(library->loading());
  const QUuid generation = library->requestID();
  runSync(library->load());   // refused: the first read is outstanding
  runSync(library->save());   // refused
  runSync(library->reset());  // refused
  // A refused call must not draw a new request ID or set an error, or it would disturb the read
  // that is still running.
  EXPECT_EQ(library->requestID(), generation);
  EXPECT_EQ(library->error(), QString());
  service->control("POST", "/__control/release");
  runSync(std::move(held));
  EXPECT_FALSE(library->loading());
  // Only the held GET reached the service, so the three refused calls sent nothing.
  EXPECT_EQ(service->log().size(), 1);
  EXPECT_EQ(library->name(), QStringLiteral("Edited meetings"));
}

TEST_F(SkillsLibraryService, AReadOutlivingItsLibraryChangesNothing) {
  service->setFaults({fault("GET", "/api/skills", {{"hold", true}})});
  {
    auto doomed = std::make_shared<SkillsLibrary>(library->cloud());
    QCoro::Task<> held = doomed->load();
    while (service->log().isEmpty()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Gives up the test's only reference while the read is held, so the reply arrives after the
    // test has let go of the library. Running the task to its end below is the check: it must
    // finish without touching a destroyed object.
    doomed.reset();
    service->control("POST", "/__control/release");
    runSync(std::move(held));
  }
  SUCCEED();
}

TEST_F(SkillsLibraryService, IDsThatCannotAddressASkillSendNothing) {
  // As a path segment, ".." would address the parent path and cannot be used, while the slash and
  // question mark of the second ID can be encoded. Left as they are, the slash would split the
  // segment and the question mark would begin a query.
  QJsonArray skills{QJsonObject{{"id", ".."}, {"name", "N"}, {"description", "D"}, {"instructions", "I"}, {"revision", 1}},
                    QJsonObject{{"id", "a/b?c"}, {"name", "N"}, {"description", "D"}, {"instructions", "I"}, {"revision", 1}}};
  service->control("PUT", "/__control/skills", {{"skills", skills}});
  loadAndOpen(QStringLiteral(".."));
  library->setName(QStringLiteral("N2"));
  service->clearLog();
  runSync(library->save());
  // The save is refused before any request is made, which the empty log confirms.
  EXPECT_EQ(library->error(), QStringLiteral("Could not verify the saved skill."));
  EXPECT_TRUE(service->log().isEmpty());
  // One with reserved characters goes as one encoded segment.
  loadAndOpen(QStringLiteral("a/b?c"));
  library->setName(QStringLiteral("N2"));
  service->clearLog();
  runSync(library->save());
  EXPECT_EQ(library->notice(), QStringLiteral("Saved"));
  EXPECT_EQ(bodies("PATCH", "/api/skills/a%2Fb%3Fc").size(), 1);
}

// A save whose answer did not reach the library, with the retry's waits on a
// manual clock: the save made while its reply was lost is taken from the 409
// or from reading the skill back, and is shown saved, never as changed
// elsewhere; someone else's change is not written over.
class SkillsLibraryWrites : public SkillsLibraryService {
 protected:
  // The road decides the method and path of a save: PATCH on /api/skills for a custom skill, PATCH
  // on /api/skill-library for a core one, and POST on /api/skills for a new one.
  enum class Road { custom, core, created };
  // What the save runs into: the service already holding the same text under a newer revision,
  // every reply being dropped, or the service holding a different text under a newer revision.
  enum class Meets { committed409, lostReplyReadBack, otherChange };

  void SetUp() override {
    SkillsLibraryService::SetUp();
    // Replaces the library of the base fixture with one on the same cloud that takes its waits
    // from the manual clock. The clock is destroyed before the base class members, so it matters
    // that TearDown() releases the library while the clock still exists.
    library = std::make_shared<SkillsLibrary>(library->cloud(), &clock);
  }

  // Only for skills that already exist; a created skill takes its ID from newID(), so
  // Road::created is not passed here.
  static QString idOf(Road road) {
    return road == Road::custom ? QStringLiteral("custom-zeta") : QStringLiteral("core-writing");
  }
  static QString pathOf(Road road, const QString& id) {
    // A new skill is posted to the collection with its ID in the body, so the ID given here is not
    // used.
    if (road == Road::created) return QStringLiteral("/api/skills");
    return (road == Road::core ? QStringLiteral("/api/skill-library/") : QStringLiteral("/api/skills/")) + id;
  }

  // Saves the skill's texts with `instructions` at the service as another
  // client would, under the revision the library holds.
  void saveAtService(Road road, const QString& instructions) {
    // Needs an open skill. The other texts are copied from it, so after saving "Mine." here the
    // service holds exactly what the library is about to send, and after "Theirs." only the
    // instructions differ.
    const LibrarySkill& held = *library->selected();
    QJsonObject body{{"name", held.name()}, {"description", held.description()}, {"instructions", instructions},
                     {"group", held.group()}, {"revision", held.fields.value("revision")}};
    if (road == Road::custom) body.insert("archived", false);
    // Goes through the root cloud, past the library, which keeps the old revision and so meets a
    // conflict on its next save.
    runSync(root->json(pathOf(road, held.id()), "PATCH", body));
  }

  // Hides the library's own save() behind one that moves the manual clock until the coroutine
  // ends, since a retry waiting on that clock goes on only when the clock is moved.
  void save() {
    bool finished = false;
    // The library and the flag are passed as parameters because a coroutine keeps its parameters
    // in its frame. Captures would live in the temporary lambda, which is gone once this statement
    // ends, while the coroutine may still be suspended.
    spawn([](std::shared_ptr<SkillsLibrary> l, bool* flag) -> QCoro::Task<> {
      co_await l->save();
      *flag = true;
    }(library, &finished));
    ASSERT_TRUE(testing::waitMovingClock(clock, [&] { return finished; }));
  }

  ManualClock clock;
};

TEST_F(SkillsLibraryWrites, ASaveMadeWhileItsReplyWasLostIsSavedAndNeverSentOverAnotherChange) {
  // The new skill appears only with a lost reply, because the other two cases save an existing,
  // open skill at the service first.
  struct Row {
    const char* name;
    Road road;
    Meets meets;
  } rows[] = {
      {"custom skill, a committed write taken from the 409", Road::custom, Meets::committed409},
      {"custom skill, a lost reply then the read-back", Road::custom, Meets::lostReplyReadBack},
      {"custom skill, someone else's change", Road::custom, Meets::otherChange},
      {"core skill, a committed write taken from the 409", Road::core, Meets::committed409},
      {"core skill, a lost reply then the read-back", Road::core, Meets::lostReplyReadBack},
      {"core skill, someone else's change", Road::core, Meets::otherChange},
      {"new skill, a lost reply then the read-back", Road::created, Meets::lostReplyReadBack},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Puts the stored skills back for each row, as the rows change the same records. The assertion
    // on revision 1 below depends on it, and so do the revisions expected after the saves.
    service->control("PUT", "/__control/skills", {});
    runSync(library->load());
    ASSERT_EQ(library->error(), QString());
    QString id;
    if (row.road == Road::created) {
      library->select(std::nullopt);
      library->setName(QStringLiteral("Fresh"));
      library->setDescription(QStringLiteral("When fresh."));
      library->setGroup(QStringLiteral("New group"));
      id = library->newID();
    } else {
      id = idOf(row.road);
      for (const LibrarySkill& r : library->rows())
        if (r.id() == id) library->select(r);
      ASSERT_EQ(library->selected()->id(), id);
      ASSERT_EQ(library->selected()->fields.value("revision"), 1);
    }
    if (row.meets == Meets::committed409) saveAtService(row.road, QStringLiteral("Mine."));
    if (row.meets == Meets::otherChange) saveAtService(row.road, QStringLiteral("Theirs."));
    // Taken before the edit, to check that a conflict with someone else's change leaves the open
    // record untouched; for a new skill it is empty.
    const std::optional<LibrarySkill> opened = library->selected();
    library->setInstructions(QStringLiteral("Mine."));
    // Cleared after the write made on behalf of the other client, whose PATCH uses the same path
    // and would otherwise be counted as the library's own.
    service->clearLog();
    const QString path = pathOf(row.road, id);
    if (row.meets == Meets::lostReplyReadBack) {
      // The bytes of the temporary toUtf8() result stay valid until the end of this statement, and
      // by then fault() has copied them into the JSON object.
      QJsonObject lost = fault(row.road == Road::created ? "POST" : "PATCH", path.toUtf8().constData(), {{"drop", true}});
      lost.insert("times", 0);
      // Only the write's method and path lose their replies, so the GET that reads the skill back
      // still gets through.
      service->setFaults({lost});
    }

    save();
    service->setFaults({});

    const QList<QJsonObject> sent = bodies(row.road == Road::created ? "POST" : "PATCH", path);
    ASSERT_GE(sent.size(), 1);
    // However often the write is repeated, it carries the same body and so the same revision. A
    // retry that took over the newer revision would write over the other client's text.
    for (const QJsonObject& body : sent) EXPECT_EQ(body, sent[0]);
    EXPECT_FALSE(library->busy());
    EXPECT_EQ(library->instructions(), QStringLiteral("Mine."));
    if (row.meets == Meets::otherChange) {
      EXPECT_EQ(library->error(), QStringLiteral("This skill was changed elsewhere. Reload skills and try again."));
      EXPECT_EQ(library->notice(), QString());
      EXPECT_EQ(library->selected(), opened);
      continue;
    }
    EXPECT_EQ(library->error(), QString());
    EXPECT_EQ(library->notice(), QStringLiteral("Saved"));
    EXPECT_FALSE(library->creating());
    ASSERT_TRUE(library->selected());
    EXPECT_EQ(library->selected()->id(), id);
    EXPECT_EQ(library->selected()->instructions(), QStringLiteral("Mine."));
    EXPECT_EQ(library->rows().last().id(), id);
    // Tells the two ways of settling a save apart: after a lost reply the skill is read back
    // exactly once, while the 409 already carries the record and no GET is needed.
    EXPECT_EQ(bodies("GET", "/api/skills/" + id).size(), row.meets == Meets::lostReplyReadBack ? 1 : 0);
    // What the library now holds is the service's record: the next save
    // goes under its revision.
    library->setName(QStringLiteral("Renamed"));
    service->clearLog();
    save();
    EXPECT_EQ(library->notice(), QStringLiteral("Saved"));
    // Once created, the skill is an ordinary custom skill, so its next save is a PATCH on its own
    // path.
    const QList<QJsonObject> next = bodies("PATCH", pathOf(row.road == Road::created ? Road::custom : row.road, id));
    ASSERT_EQ(next.size(), 1);
    // A new skill is stored at revision 1, so its next save sends 1. An existing one was opened at
    // 1 and the settled save made it 2, so 2 is sent.
    EXPECT_EQ(next[0].value("revision"), row.road == Road::created ? 1 : 2);
  }
}

// The way out of a conflict: reading the skill again takes the other change,
// and the owner's save then goes under its revision.
TEST_F(SkillsLibraryWrites, AfterAConflictAReadOfTheSkillLetsTheOwnersSaveThrough) {
  runSync(library->load());
  for (const LibrarySkill& r : library->rows())
    if (r.id() == QStringLiteral("custom-zeta")) library->select(r);
  saveAtService(Road::custom, QStringLiteral("Theirs."));
  library->setInstructions(QStringLiteral("Mine."));
  save();
  // The library still sent the revision it had opened, which the other client's save had made
  // stale.
  ASSERT_FALSE(library->error().isEmpty());
  // Reload, discarding the edit, as the view's Reload does.
  library->select(library->selected());
  // The select() above drops the edit first, because a read keeps unsaved edits and would leave
  // "Mine." in the editor instead of showing "Theirs.".
  runSync(library->load());
  EXPECT_EQ(library->instructions(), QStringLiteral("Theirs."));
  library->setInstructions(QStringLiteral("Mine after all."));
  save();
  EXPECT_EQ(library->notice(), QStringLiteral("Saved"));
  // The skill starts at revision 1, the other client's save makes it 2, the refused save changes
  // nothing, and this one makes it 3.
  EXPECT_EQ(library->selected()->fields.value("revision"), 3);
}

}  // namespace
}  // namespace sylvarin
