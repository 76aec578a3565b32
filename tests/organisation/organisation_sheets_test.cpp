// The organisation sheets offscreen against the stand-in service: finding
// entities, the entity group manager, the varrow editor with its logo
// chooser and removal, and the deleted-varrows archive.
#include "organisation_fixture.h"

#include "ui/long_text.h"
#include "ui/sheet_overlay.h"
#include "organisation/views/find_entities_page.h"
#include "organisation/views/group_manager.h"
#include "organisation/views/varrow_archive_view.h"
#include "organisation/views/varrow_page.h"
#include "platform/plain_name_order.h"
#include "platform/spawn.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QApplication>
#include <QTest>

namespace sylvarin {
namespace {

using testing::entityID;
using testing::groupID;
using testing::varrowA;
using testing::varrowB;
using testing::varrowC;
using testing::waitUntil;

// Keeps the records' order, so comparing its result with a list checks the sorting as well as the
// content.
QStringList namesOf(const QList<CloudRecord>& records) {
  QStringList out;
  for (const CloudRecord& r : records) out.append(r.name());
  return out;
}

// Finding.

TEST(FindEntities, ScopesWordsCaseAccentsAndOrder) {
  // The same workspace serves each row of the table below, and results() is a static call on it,
  // so no page, window or service takes part.
  WorkspaceSnapshot w;
  auto rec = [](QJsonObject o) { return CloudRecord(std::move(o)); };
  // D lies under B and B under A, so scope "A" has to reach two levels down. S has an empty parent
  // and shares no branch with A, which makes it the sibling to leave out.
  w.vezivud = {rec({{"id", "A"}}), rec({{"id", "B"}, {"parent_id", "A"}}), rec({{"id", "D"}, {"parent_id", "B"}}),
               rec({{"id", "S"}, {"parent_id", ""}})};
  // An e followed by U+0301, the combining acute accent: it shows the same as the single character
  // U+00E9 but compares unequal unit by unit.
  const QString decomposed = QStringLiteral("Cafe\u0301 Nord");
  // Entity 5 has a title in place of a name and is still expected as "Loose". Entity 6 has a
  // number as its varrow, which counts as no varrow: it turns up under the root and under the
  // empty scope. Entities 1 and 6 share a name, so the root lists "Zeta Works" twice.
  w.entities = {rec({{"id", "1"}, {"name", "Zeta Works"}, {"varrow", "A"}}),
                rec({{"id", "2"}, {"name", "alpha works"}, {"varrow", "D"}}),
                rec({{"id", "3"}, {"name", "Works Alpha"}, {"varrow", "S"}}),
                rec({{"id", "4"}, {"name", decomposed}, {"varrow", "B"}}),
                rec({{"id", "5"}, {"title", "Loose"}}),
                rec({{"id", "6"}, {"name", "Zeta Works"}, {"varrow", 7}})};
  const std::optional<WorkspaceSnapshot> ws = w;
  struct Row {
    const char* name;
    QString scope;
    QString query;
    QStringList expected;
  };
  // Capitals sort before small letters, as Z is U+005A and a is U+0061: "Zeta Works" comes before
  // "alpha works". Each word of a query has to occur, in whatever order, so "ALPHA works" finds
  // both "Works Alpha" and "alpha works".
  const QList<Row> rows{
      {"the root: everything, by name", "wendrel", "", {"Café Nord", "Loose", "Works Alpha", "Zeta Works", "Zeta Works", "alpha works"}},
      {"a varrow and its sub-varrows at any depth", "A", "", {"Café Nord", "Zeta Works", "alpha works"}},
      {"a sibling is left out", "S", "", {"Works Alpha"}},
      {"two words in any order and any case", "wendrel", "ALPHA works", {"Works Alpha", "alpha works"}},
      {"blanks match everything", "A", "  \t ", {"Café Nord", "Zeta Works", "alpha works"}},
      {"a precomposed query finds a decomposed name", "A", QStringLiteral("caf\u00e9"), {"Café Nord"}},
      {"no accent does not find an accent", "A", "cafe", {}},
      {"the empty scope: entities without a varrow", "", "", {"Loose", "Zeta Works"}},
      {"a stale scope finds nothing", "gone", "", {}},
  };
  for (const Row& row : rows) {
    QStringList got = namesOf(FindEntitiesPage::results(ws, row.scope, row.query));
    // Entity 4 keeps its decomposed spelling in the results. Composing the names here lets them
    // match the expected literals; the search itself gets no help from it, as it has already run.
    for (QString& name : got) name = name.normalized(QString::NormalizationForm_C);
    EXPECT_EQ(got, row.expected) << row.name;
  }
  // Before a workspace is loaded there is nothing to find, even for the root scope.
  EXPECT_TRUE(FindEntitiesPage::results(std::nullopt, "wendrel", "").isEmpty());
}

TEST(VarrowPath, OutermostFirstStoppingAtTheRootAnUnknownIdOrACycle) {
  WorkspaceSnapshot w;
  // Walking up from c gives b, then a, then the root, whose own name stays out: "Trunk / Branch /
  // Leaf". x and y are each other's parent, so the walk from x takes y and stops on meeting x
  // again: "Y / X". A parent that is unknown or not a string ends the path as well. The id c
  // occurs twice and the first record wins, so "Second c" does not appear.
  w.vezivud = {CloudRecord({{"id", "c"}, {"name", "Leaf"}, {"parent_id", "b"}}),
               CloudRecord({{"id", "b"}, {"name", "Branch"}, {"parent_id", "a"}}),
               CloudRecord({{"id", "a"}, {"name", "Trunk"}, {"parent_id", "wendrel"}}),
               CloudRecord({{"id", "x"}, {"name", "X"}, {"parent_id", "y"}}),
               CloudRecord({{"id", "y"}, {"name", "Y"}, {"parent_id", "x"}}),
               CloudRecord({{"id", "o"}, {"title", "Orphan"}, {"parent_id", "gone"}}),
               CloudRecord({{"id", "n"}, {"name", "No parent"}, {"parent_id", 5}}),
               CloudRecord({{"id", "c"}, {"name", "Second c"}})};
  struct Row {
    const char* id;
    const char* path;
  };
  const QList<Row> rows{{"c", "Trunk / Branch / Leaf"}, {"a", "Trunk"},         {"x", "Y / X"},
                        {"o", "Orphan"},                {"n", "No parent"},     {"wendrel", ""},
                        {"unknown", ""}};
  for (const Row& row : rows) EXPECT_EQ(w.varrowPath(row.id), row.path) << row.id;
}

// The order must follow code points, not UTF-16 units. U+1F600 is stored as the pair D83D DE00,
// and D83D is below FF21, so a comparison by units would put it before U+FF21, the reverse of what
// is expected here.
TEST(PlainNameOrder, CodePointsAfterCanonicalComposition) {
  EXPECT_LT(plainNameCompare("B", "a"), 0);
  EXPECT_EQ(plainNameCompare(QStringLiteral("\u00e9"), QStringLiteral("e\u0301")), 0);
  // U+FF21 (one UTF-16 unit) sorts before U+1F600 (a surrogate pair).
  EXPECT_LT(plainNameCompare(QStringLiteral("\uFF21"), QString::fromUcs4(U"\U0001F600")), 0);
  EXPECT_LT(plainNameCompare("ab", "abc"), 0);
  // The tags tell the two equal names apart. "b" with tag 1 must still precede "b" with tag 4
  // after sorting, so the sort has to be stable.
  QList<QString> names{"b", "B", "a", "b"};
  QList<int> tags{1, 2, 3, 4};
  QList<std::pair<QString, int>> tagged;
  for (int i = 0; i < names.size(); ++i) tagged.append({names[i], tags[i]});
  sortByPlainName(tagged, [](const auto& p) { return p.first; });
  EXPECT_EQ(tagged, (QList<std::pair<QString, int>>{{"B", 2}, {"a", 3}, {"b", 1}, {"b", 4}}));
}

class Sheets : public testing::OrganisationFixture {
 protected:
  // A host widget with the sheets of one window, as the root view has.
  QWidget window;
  // Holds a pointer to the window, so it has to go first: TearDown resets it while the window
  // still exists.
  std::unique_ptr<SheetHost> host;
  // The base fixture is set up before the host and taken down after it, so the sheets have their
  // state for as long as the host shows them.
  void SetUp() override {
    OrganisationFixture::SetUp();
    window.resize(1100, 800);
    host = std::make_unique<SheetHost>(&window);
    window.show();
  }
  void TearDown() override {
    while (SheetOverlay* sheet = host->topmost()) host->close(sheet);
    // Closing leaves work in the event queue. A few turns let it run while the host and the
    // fixture are still there.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    host.reset();
    OrganisationFixture::TearDown();
  }
  // Returns the sheet in its own type so that a test can go on using it. The dismissal callback
  // keeps the raw pointer, so a flag passed in must live until the sheet is closed; without one,
  // the callback does nothing.
  template <typename Sheet>
  Sheet* present(Sheet* sheet, bool* dismissed = nullptr) {
    host->present(sheet, [dismissed] {
      if (dismissed) *dismissed = true;
    });
    return sheet;
  }
};

TEST_F(Sheets, ChoosingAFoundEntityFramesItsCardAndCloses) {
  state().setFindVarrow("wendrel");
  bool dismissed = false;
  auto* page = present(new FindEntitiesPage(state()), &dismissed);
  EXPECT_EQ(page->resultList()->count(), 5);
  // The field keeps its name for a screen reader once the placeholder is gone.
  EXPECT_EQ(page->searchField()->accessibleName(), QStringLiteral("Search entities"));
  // What the owner types goes to the search at once.
  window.activateWindow();
  // A widget gets keyboard focus only in an active window, so both waits come before any key is
  // sent.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->searchField()->hasFocus(); }));
  // The keys go to whichever widget has the focus, not to the search field by name, so the test
  // fails if the page does not focus the field by itself.
  QTest::keyClicks(QApplication::focusWidget(), "ced");
  ASSERT_EQ(page->resultList()->count(), 1);
  // A known camera to start from: choosing the entity has to move it, and the last check needs no
  // knowledge of where the card lies.
  state().scene().setCamera(Camera{0, 0, 1});
  page->choose(page->resultList()->item(0)->data(Qt::UserRole).toString());
  EXPECT_TRUE(dismissed);
  EXPECT_NE(state().scene().camera(), (Camera{0, 0, 1}));
}

TEST_F(Sheets, ADoubleClickOnAFoundEntityChoosesItOnce) {
  state().setFindVarrow("wendrel");
  // A counter in place of present()'s flag, since a flag could not tell one dismissal from two.
  int dismissed = 0;
  auto* page = new FindEntitiesPage(state());
  host->present(page, [&dismissed] { ++dismissed; });
  QTest::keyClicks(page->searchField(), "ced");
  ASSERT_EQ(page->resultList()->count(), 1);
  int framed = 0;
  // The scene's own callback is kept and called from the counting one, so the scene behaves as
  // usual while the test counts.
  const auto framing = state().scene().changedCamera;
  state().scene().changedCamera = [&framed, framing](const Camera& camera) {
    ++framed;
    if (framing) framing(camera);
  };
  QListWidget* list = page->resultList();
  // The row has no rectangle until the list is laid out, and its centre would then be no place to
  // click.
  ASSERT_TRUE(waitUntil([&] { return list->isVisible() && !list->visualItemRect(list->item(0)).isEmpty(); }));
  const QPoint row = list->visualItemRect(list->item(0)).center();
  // As the window system delivers one: press, release, press, double-click,
  // release.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row);
  QTest::mouseRelease(list->viewport(), Qt::LeftButton, Qt::NoModifier, row);
  // The single click and the double click both reach the same row, yet they must amount to one
  // choice: one camera change and one dismissal.
  EXPECT_EQ(framed, 1);
  EXPECT_EQ(dismissed, 1);
  // The counting callback refers to a local variable of this test, so it has to be replaced before
  // the test body ends.
  state().scene().changedCamera = framing;
}

// The group manager.

// A list row and a combo box item are measured whole (to elide one, to
// size the other): an entity's or a varrow's name of megabytes gives them
// its start.
TEST_F(Sheets, LongNamesGiveListsAndPickersTheirStart) {
  const QString huge = QStringLiteral("long name ").repeated(100'000);  // 1 M characters
  state().mutateWorkspace([&](WorkspaceSnapshot& w) {
    for (CloudRecord& e : w.entities)
      if (e.id() == entityID(1)) e.fields["name"] = huge;
    for (CloudRecord& v : w.vezivud)
      if (v.id() == varrowA) v.fields["name"] = huge;
  });
  // The longest text a row may have, far below the 1,000,000 characters of the name.
  const qsizetype bound = LongText::labelCharacters + 1;
  state().setFindVarrow("wendrel");
  auto* find = present(new FindEntitiesPage(state()));
  auto* manager = present(new GroupManager(state()));
  runSync(manager->load());
  // Opens the editor for a new group, so that the member list and the varrow picker are read as
  // the owner would see them there.
  manager->edit(std::nullopt);
  QStringList picked;
  for (int i = 0; i < manager->varrowPicker()->count(); ++i) picked << manager->varrowPicker()->itemText(i);
  const struct {
    const char* name;
    QStringList texts;
  } views[] = {
      {"found entities", [&] {
         QStringList out;
         for (int i = 0; i < find->resultList()->count(); ++i) out << find->resultList()->item(i)->text();
         return out;
       }()},
      {"group members", [&] {
         QStringList out;
         for (int i = 0; i < manager->memberList()->count(); ++i) out << manager->memberList()->item(i)->text();
         return out;
       }()},
      {"varrow picker", picked},
  };
  for (const auto& v : views) {
    SCOPED_TRACE(v.name);
    ASSERT_FALSE(v.texts.isEmpty());
    // The length check alone would also pass if the long name were missing or blank. At least one
    // text has to begin with it, so it is shortened and not dropped.
    bool started = false;
    for (const QString& text : v.texts) {
      EXPECT_LE(text.size(), bound);
      started = started || text.startsWith("long name");
    }
    EXPECT_TRUE(started);
  }
}

TEST_F(Sheets, GroupNamesUpTo80GraphemesAndNotBlank) {
  auto* manager = present(new GroupManager(state()));
  runSync(manager->load());
  manager->edit(std::nullopt);
  // With a member chosen, the name alone decides whether the group can be saved in the rows below.
  manager->setMember(entityID(1), true);
  const QString thumb = QString::fromUcs4(U"\U0001F44D\U0001F3FD");  // one grapheme, four UTF-16 units
  struct Row {
    const char* name;
    QString text;
    bool saves;
  };
  // The limit counts graphemes: 80 thumbs are 320 UTF-16 units and still save. It counts the name
  // as typed, before trimming: 1 + 79 + 1 = 81 is refused although 79 would remain, while 1 + 78 +
  // 1 = 80 is accepted.
  const QList<Row> rows{{"80 graphemes", thumb.repeated(80), true},
                        {"81 graphemes", thumb.repeated(81), false},
                        {"spaces count towards 80", QString(" ") + QString("x").repeated(79) + " ", false},
                        {"80 with spaces", QString(" ") + QString("x").repeated(78) + " ", true},
                        {"only spaces and line breaks", " \n\t ", false}};
  for (const Row& row : rows) {
    manager->setName(row.text);
    EXPECT_EQ(manager->canSave(), row.saves) << row.name;
    EXPECT_EQ(manager->saveButton()->isEnabled(), row.saves) << row.name;
  }
  // A new group needs a member; an existing one may be emptied.
  manager->setName("Team");
  // The name "Team" is valid, so the missing member is the one thing that blocks this save.
  manager->setMember(entityID(1), false);
  EXPECT_FALSE(manager->canSave());
  manager->edit(state().workspace()->groups[0]);
  manager->setMember(entityID(1), false);
  EXPECT_TRUE(manager->canSave());
}

TEST_F(Sheets, AnEditedGroupKeepsHiddenMembersAndBecomesTheVarrowsGrouping) {
  state().mutateWorkspace([](WorkspaceSnapshot&) {});
  // Sets what the next manager opens with: the varrow and the group to edit. The manager goes to
  // the editor by itself once its load is done, hence the wait below.
  state().showGroups(varrowA, groupID(1), false);
  auto* manager = present(new GroupManager(state()));
  ASSERT_TRUE(waitUntil([&] { return manager->editorShown(); }));
  EXPECT_EQ(manager->title()->text(), "Edit group");
  EXPECT_EQ(manager->rows().size(), 5);
  // A member of another varrow has no toggle but stays and is counted.
  manager->setMember(entityID(4), true);
  manager->setQuery("ALD");
  EXPECT_EQ(namesOf(manager->entities()), QStringList{"alder"});
  // Entity 2 is added while the list is narrowed to "alder". The query narrows what is listed, not
  // what is chosen, so the count is 3: entity 1 from the group itself, entity 4 from another
  // varrow, and entity 2.
  manager->setMember(entityID(2), true);
  EXPECT_EQ(manager->memberCount()->text(), "Choose entities (3)");
  manager->setName("  Key  ");
  // Leaves the save as the one source of logged writes.
  service.clearLog();
  runSync(manager->save(false));
  const QJsonArray sent = writes();
  // One write is logged, the group itself. The change of grouping is looked for in the workspace's
  // layout below, not in a second request.
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].toObject().value("path"), "/api/entity-groups/" + groupID(1));
  EXPECT_EQ(bodyOf(sent[0]), (QJsonObject{{"revision", 1}, {"name", "Key"},
                                          {"members", QJsonArray{entityID(1), entityID(2), entityID(4)}}}));
  EXPECT_EQ(state().workspace()->layout.value("group_overrides").toObject().value(varrowA), groupID(1));
  EXPECT_FALSE(host->topmost());  // closed after the reload
}

TEST_F(Sheets, ASavedGroupPacksItsVarrowsCardsUnderTheHeader) {
  // A position far from the origin: the save has to arrange the cards relative to this header, and
  // the header must stay where it was put.
  placeHeader(varrowA, {8000, 7000});
  state().showGroups(varrowA, groupID(2), false);
  auto* manager = present(new GroupManager(state()));
  ASSERT_TRUE(waitUntil([&] { return manager->editorShown(); }));
  manager->setMember(entityID(1), true);
  runSync(manager->save(false));
  // Stops here if the save failed and prints the manager's error, as the checks that follow would
  // say nothing about the cause.
  ASSERT_FALSE(host->topmost()) << manager->error().toStdString();
  EXPECT_EQ(state().workspace()->layout.value("group_overrides").toObject().value(varrowA), groupID(2));
  EXPECT_EQ(state().workspace()->layout.value("positions").toObject().value(varrowA),
            (QJsonObject{{"x", 8000}, {"y", 7000}}));
  expectPackedUnderHeader(varrowA);
}

TEST_F(Sheets, CountryRowsAreReadOnlyAndListedPerVarrow) {
  // Derived from the workspace alone, without a request. Entities 1 and 2 share varrow A and a
  // country, so they form one row. Varrows A and C both have a "DE" row: the varrow is part of the
  // id, which keeps the two apart.
  const QList<CloudRecord> automatic = GroupManager::automaticRows(state().workspace());
  QStringList ids;
  for (const CloudRecord& row : automatic) ids.append(row.id());
  EXPECT_EQ(ids, (QStringList{"country:" + varrowA + ":DE", "country:" + varrowB + ":FR", "country:" + varrowC + ":DE"}));
  EXPECT_EQ(automatic[0].name(), "Germany");
  EXPECT_EQ(automatic[0].fields.value("members"), (QJsonArray{entityID(1), entityID(2)}));
  auto* manager = present(new GroupManager(state()));
  runSync(manager->load());
  manager->setVarrow(varrowA);
  // Country rows are sorted in among the groups by plain name. "Germany" follows "Beta" and
  // precedes "alpha", because small letters come after capitals.
  EXPECT_EQ(namesOf(manager->listRows()), (QStringList{"Alpha", "Beta", "Germany", "alpha", "beta"}));
  manager->edit(automatic[0]);
  EXPECT_TRUE(manager->automatic());
  EXPECT_FALSE(manager->nameField()->isEnabled());
  // isVisibleTo asks whether the button would show if the manager did, so the answer does not
  // depend on the state of the window.
  EXPECT_FALSE(manager->saveButton()->isVisibleTo(manager));
  EXPECT_FALSE(manager->deleteButton()->isVisibleTo(manager));
  // A country row cannot be renamed, saved or deleted, but it can still be selected.
  EXPECT_TRUE(manager->selectButton()->isEnabled());
}

TEST_F(Sheets, ARetriedCreateKeepsItsIdAndAReopenedEditorGetsANewOne) {
  state().showGroups(varrowA, std::nullopt, false);
  auto* manager = present(new GroupManager(state()));
  ASSERT_TRUE(waitUntil([&] { return !manager->busy() && manager->rows().size() == 5; }));
  // Entity 4 belongs to another varrow, so a new group in varrow A starts with entity 1 alone.
  state().scene().selected = {entityID(1), entityID(4)};
  manager->edit(std::nullopt);
  EXPECT_EQ(manager->members(), QSet<QString>{entityID(1)});  // the selection within the varrow
  manager->setName("New one");
  // The fault applies to one request: the first save gets the 503, the second is handled as usual.
  fault("POST", "/api/entity-groups", {{"status", 503}, {"body", QJsonObject{{"error", "Try later."}}}});
  runSync(manager->save(false));
  EXPECT_EQ(manager->error(), "Try later.");
  EXPECT_TRUE(manager->editorShown());
  runSync(manager->save(false));
  const QJsonArray posts = requests("POST", "/api/entity-groups");
  ASSERT_EQ(posts.size(), 2);
  // The whole body is the same, the id included, so a repeated create names the same group and
  // does not ask for a second one.
  EXPECT_EQ(bodyOf(posts[0]), bodyOf(posts[1]));
  const QString first = bodyOf(posts[0]).value("id").toString();
  // 36 characters is the length of a UUID written with its hyphens: 32 digits and 4 hyphens.
  EXPECT_EQ(first.size(), 36);
  EXPECT_EQ(first, first.toLower());
  ASSERT_TRUE(waitUntil([&] { return !host->topmost(); }));
  bool found = false;
  for (const CloudRecord& g : state().workspace()->groups) found = found || g.id() == first;
  EXPECT_TRUE(found);

  auto* again = present(new GroupManager(state()));
  again->edit(std::nullopt);
  // The id is made when the editor opens for a new group, not when it saves. Opening it again
  // starts another group, so the id must differ.
  const QString one = again->requestID();
  again->edit(std::nullopt);
  EXPECT_NE(again->requestID(), one);
}

TEST_F(Sheets, ReturnInTheDeleteAlertCancelsAndA409ShowsTheServicesText) {
  auto* manager = present(new GroupManager(state()));
  runSync(manager->load());
  manager->edit(state().workspace()->groups[1]);
  // spawn starts the task and returns at the alert. Waiting for the task to finish here would
  // block, since the answer to the alert comes from the test further down.
  spawn(manager->confirmDelete());
  ASSERT_TRUE(manager->alert());
  EXPECT_EQ(manager->alert()->text(), "Delete this group?");
  EXPECT_EQ(manager->alert()->informativeText(), "Its entities and other groups will stay.");
  EXPECT_EQ(manager->alert()->defaultButton()->text(), "Cancel");
  // Return presses the default button. With Cancel as the default, a stray Return deletes nothing,
  // as the empty list of writes confirms.
  QTest::keyClick(manager->alert(), Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_TRUE(writes().isEmpty());

  fault("PATCH", "/api/entity-groups/" + groupID(2), {{"status", 409}, {"body", QJsonObject{{"error", "This group changed. Reload it."}}}});
  runSync(manager->save(false));
  EXPECT_EQ(manager->errorText()->text(), "This group changed. Reload it.");
  EXPECT_TRUE(manager->errorText()->isVisibleTo(manager));

  // The second button deletes: "deleted": true at the revision, no grouping change.
  spawn(manager->confirmDelete());
  ASSERT_TRUE(manager->alert());
  // The button is found by its text because the order of an alert's buttons differs between
  // platforms.
  for (QAbstractButton* b : manager->alert()->buttons())
    if (b->text() == "Delete group") b->click();
  ASSERT_TRUE(waitUntil([&] { return !host->topmost(); }));
  const QJsonArray patches = requests("PATCH", "/api/entity-groups/" + groupID(2));
  // The last PATCH is the deletion; the refused save was logged before it. The revision is still
  // 1, as the refused save did not change the group, and the body carries no name or members.
  EXPECT_EQ(bodyOf(patches.last()), (QJsonObject{{"revision", 1}, {"deleted", true}}));
  EXPECT_FALSE(state().workspace()->layout.contains("group_overrides"));
  EXPECT_EQ(state().workspace()->groups.size(), 4);
}

TEST_F(Sheets, ClosingTheManagerMidSaveDropsTheOutcome) {
  auto* manager = present(new GroupManager(state()));
  runSync(manager->load());
  manager->edit(state().workspace()->groups[0]);
  // The service keeps its answer back until the test posts to the release path, which leaves time
  // to close the sheet in the middle of the save.
  fault("PATCH", "/api/entity-groups/" + groupID(1), {{"hold", true}});
  // A QPointer turns null when its object is destroyed, so the test can see the manager go without
  // touching freed memory.
  QPointer<GroupManager> watched(manager);
  spawn(manager->save(false));
  // The request has to have reached the service before the sheet is closed, otherwise this would
  // test a save that was not yet sent.
  ASSERT_TRUE(waitUntil([&] { return requests("PATCH", "/api/entity-groups/").size() == 1; }));
  host->close(host->topmost());
  // Cleared before the release, so that a request found afterwards can only have followed from the
  // late answer.
  service.clearLog();
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return !watched; }));
  // Nothing is expected to happen, so there is no condition to wait for. The loop gives an
  // unwanted reload up to 20 turns to show itself.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(requests("GET", "/api/clients").isEmpty());  // no reload
  EXPECT_FALSE(state().workspace()->layout.contains("group_overrides"));
}

// The window (and the sheets in it) can outlive the state: a load answered
// after the state went reads nothing of it.
TEST_F(Sheets, AManagerWhoseStateWentWhileItLoadedTouchesNothingOfIt) {
  fault("GET", "/api/entity-groups", {{"hold", true}});
  QPointer<GroupManager> manager = present(new GroupManager(state()));
  ASSERT_TRUE(waitUntil([&] { return requests("GET", "/api/entity-groups").size() == 1; }));
  // Destroys the state while the manager's load is still waiting for its answer. From here on the
  // test must not call state().
  s.reset();
  service.control("POST", "/__control/release");
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // The sheet belongs to the window's side, not to the state, so it has to survive the state and
  // stay on screen.
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->isVisible());
  while (SheetOverlay* sheet = host->topmost()) host->close(sheet);
  // Closing the sheet and running what it queued must work without the state as well.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The varrow editor.

class FixedChooser : public LogoChooser {
 public:
  explicit FixedChooser(std::optional<QString> path) : path_(std::move(path)) {}
  // Answers before it returns, without a dialog, so a test can check the page straight after
  // chooseLogo().
  void choose(QWidget*, std::function<void(std::optional<QString>)> done) override { done(path_); }

 private:
  std::optional<QString> path_;
};

// Gives the same bytes for the same size, which a later test relies on when it compares a sent
// logo with a second call. The size must not be smaller than the encoded picture, as bytes are
// added here but not cut off.
QByteArray pngOfSize(qsizetype size) {
  QImage image(8, 8, QImage::Format_RGB32);
  // A new QImage has undefined pixels. Filling it makes the encoded bytes repeatable.
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  bytes.append(QByteArray(size - bytes.size(), '\0'));  // after IEND: ignored by readers
  return bytes;
}

TEST_F(Sheets, TheThreeModes) {
  // The record passed in decides the mode: none adds a varrow, one from the workspace edits it,
  // and one with the id "wendrel" is the root, which has no parent row, deletion or archive.
  auto* added = present(new VarrowPage(state(), std::nullopt));
  EXPECT_EQ(added->title()->text(), "Add varrow");
  EXPECT_TRUE(added->parentRow()->isVisibleTo(added));
  EXPECT_TRUE(added->archiveButton()->isVisibleTo(added));
  EXPECT_FALSE(added->deleteButton()->isVisibleTo(added));
  auto* edited = present(new VarrowPage(state(), state().workspace()->vezivud[0]));
  EXPECT_EQ(edited->title()->text(), "Edit varrow");
  EXPECT_TRUE(edited->deleteButton()->isVisibleTo(edited));
  EXPECT_FALSE(edited->archiveButton()->isVisibleTo(edited));
  auto* root = present(new VarrowPage(state(), CloudRecord({{"id", "wendrel"}, {"name", "Fixture Co."}})));
  EXPECT_TRUE(root->root());
  EXPECT_FALSE(root->parentRow()->isVisibleTo(root));
  EXPECT_FALSE(root->deleteButton()->isVisibleTo(root));
  EXPECT_FALSE(root->archiveButton()->isVisibleTo(root));
}

TEST_F(Sheets, ParentsLeaveOutTheVarrowAndItsDescendants) {
  WorkspaceSnapshot w;
  // Listed from the leaf to the trunk, so the expected lists show that the parents keep the
  // workspace's order and that descendants are found even when they come before their ancestor.
  w.vezivud = {CloudRecord({{"id", "C"}, {"name", "C"}, {"parent_id", "B"}}),
               CloudRecord({{"id", "B"}, {"name", "B"}, {"parent_id", "A"}}),
               CloudRecord({{"id", "A"}, {"name", "A"}, {"parent_id", "wendrel"}})};
  const std::optional<WorkspaceSnapshot> ws = w;
  struct Row {
    const char* name;
    std::optional<CloudRecord> record;
    QStringList offered;
  };
  // A varrow under itself or its own descendant would form a cycle. Editing A rules out A, B and C
  // and leaves nothing; editing B rules out B and C and leaves A. The records hold just an id, so
  // the descendants come from the workspace.
  const QList<Row> rows{{"editing A", CloudRecord({{"id", "A"}}), {}},
                        {"editing C", CloudRecord({{"id", "C"}}), {"B", "A"}},
                        {"editing B", CloudRecord({{"id", "B"}}), {"A"}},
                        {"a new varrow", std::nullopt, {"C", "B", "A"}}};
  for (const Row& row : rows) EXPECT_EQ(namesOf(VarrowPage::parents(ws, row.record)), row.offered) << row.name;
  EXPECT_TRUE(VarrowPage::parents(std::nullopt, std::nullopt).isEmpty());
}

TEST_F(Sheets, ANewVarrowIsCreatedTrimmedUnderItsParentAndDrawn) {
  state().setNewVarrowParent(varrowA);
  auto* page = present(new VarrowPage(state(), std::nullopt));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_FALSE(page->saveButton()->isEnabled());
  // Not empty, but nothing is left after trimming, so it counts as no name.
  page->setField("name", " \n ");
  EXPECT_FALSE(page->saveButton()->isEnabled());
  page->setField("name", "  Nursery \n");
  page->setField("purpose", " grow ");
  EXPECT_TRUE(page->saveButton()->isEnabled());
  // Read before the first attempt: the failed save and the repeated one both have to send this id.
  const QString id = page->identity();
  fault("POST", "/api/vezivud", {{"status", 500}, {"body", QJsonObject{{"error", "The service failed."}}}});
  runSync(page->save());
  EXPECT_EQ(page->error(), "The service failed.");
  runSync(page->save());
  const QJsonArray posts = requests("POST", "/api/vezivud");
  ASSERT_EQ(posts.size(), 2);
  // Name and purpose are trimmed, and fields left alone are sent as empty strings. The parent is
  // the one set before the page opened.
  EXPECT_EQ(bodyOf(posts[1]), (QJsonObject{{"id", id}, {"name", "Nursery"}, {"purpose", "grow"}, {"goal", ""},
                                          {"rules", ""}, {"parent_id", varrowA}}));
  EXPECT_EQ(bodyOf(posts[0]), bodyOf(posts[1]));
  ASSERT_TRUE(waitUntil([&] { return !host->topmost(); }));
  // The new varrow needs a card in the scene, not just a record in the workspace, by the time the
  // sheet has closed.
  bool drawn = false;
  for (const GraphItem& item : state().scene().allItems) drawn = drawn || item.id == id;
  EXPECT_TRUE(drawn);
}

TEST_F(Sheets, TheRootSavesTheBusinessWithoutAParent) {
  auto* page = present(new VarrowPage(state(), CloudRecord({{"id", "wendrel"}, {"name", "Fixture Co."}})));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_EQ(page->nameField()->value(), "Fixture Co.");
  page->setField("name", "Renamed Co. ");
  runSync(page->save());
  const QJsonArray sent = requests("PATCH", "/api/business");
  ASSERT_EQ(sent.size(), 1);
  // The root has its own address and its body names no parent. The logo was not touched, so
  // neither it nor its earlier version is mentioned.
  const QJsonObject body = bodyOf(sent[0]);
  EXPECT_FALSE(body.contains("parent_id"));
  EXPECT_FALSE(body.contains("logo"));
  EXPECT_FALSE(body.contains("previous_logo_version"));
  // "previous" holds the values as they were loaded, not the edited ones. For other varrows it has
  // a parent_id too, as the logo test below shows.
  EXPECT_EQ(body.value("previous").toObject(),
            (QJsonObject{{"name", "Fixture Co."}, {"purpose", ""}, {"goal", ""}, {"rules", ""}}));
  ASSERT_TRUE(waitUntil([&] { return state().workspace()->businessName == "Renamed Co."; }));
}

TEST_F(Sheets, LogoFilesUpTo2MiBThatDecode) {
  QTemporaryDir dir;
  auto file = [&dir](const char* name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // path. The file is closed when the lambda ends, so its bytes are on disk before the page
    // reads them.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  };
  auto* page = present(new VarrowPage(state(), state().workspace()->vezivud[2]));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  struct Row {
    const char* name;
    QByteArray bytes;
    bool taken;
  };
  // 2 MiB is 2 × 1024 × 1024 = 2,097,152 bytes, and that size is still accepted; one byte more is
  // not. The last row begins like a GIF but does not decode, so a familiar start is not enough.
  const QList<Row> rows{{"exactly 2,097,152 bytes", pngOfSize(2097152), true},
                        {"2,097,153 bytes", pngOfSize(2097153), false},
                        {"empty", QByteArray(), false},
                        {"no picture", QByteArray("GIF89a not really"), false}};
  for (const Row& row : rows) {
    // Drops the logo taken in an earlier row, so that has_value() speaks for this row's file.
    page->removeLogo();
    page->setLogoChooser(std::make_unique<FixedChooser>(file(row.name, row.bytes)));
    page->chooseLogo();
    EXPECT_EQ(page->logo().has_value(), row.taken) << row.name;
    EXPECT_EQ(page->error() == VarrowPage::logoRefusal, !row.taken) << row.name;
  }
  // A file that cannot be read is a different failure from one that is refused, and it gets its
  // own message.
  page->setLogoChooser(std::make_unique<FixedChooser>(dir.filePath("missing.png")));
  page->chooseLogo();
  EXPECT_NE(page->error(), VarrowPage::logoRefusal);
  EXPECT_FALSE(page->error().isEmpty());
}

TEST_F(Sheets, LogoNullWhenRemovedAndAbsentWhenUntouched) {
  auto* page = present(new VarrowPage(state(), state().workspace()->vezivud[2]));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  // The body tells three cases apart: no "logo" key leaves the logo alone, text sets one, and null
  // removes it. The version key goes with the logo and is absent along with it.
  EXPECT_FALSE(page->saveBody().contains("logo"));
  EXPECT_FALSE(page->saveBody().contains("previous_logo_version"));
  QTemporaryDir dir;
  QFile f(dir.filePath("logo.png"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(pngOfSize(200));
  f.close();
  page->takeLogoFile(f.fileName());
  EXPECT_EQ(page->logoButton()->text(), "Change logo");
  QJsonObject body = page->saveBody();
  // The file's bytes are sent as they are, padding included, and not encoded anew from the decoded
  // picture.
  EXPECT_EQ(QByteArray::fromBase64(body.value("logo").toString().toLatin1()), pngOfSize(200));
  EXPECT_EQ(body.value("previous_logo_version"), QJsonValue(""));  // it had none
  page->removeLogo();
  body = page->saveBody();
  EXPECT_TRUE(body.value("logo").isNull());
  EXPECT_TRUE(body.contains("logo"));
  EXPECT_EQ(page->logoButton()->text(), "Choose logo");
  EXPECT_EQ(body.value("previous").toObject().value("parent_id"), "wendrel");
  EXPECT_EQ(body.value("parent_id"), "wendrel");
}

TEST_F(Sheets, VarrowIdsReachTheServiceAsOnePathSegment) {
  // Each id has characters that would change the address if put in unescaped: slashes and dots
  // that climb out of the path, a query and a fragment, and a slash that is already escaped.
  for (const QString& id : {QString("x/../../clients/" + entityID(1)), QString("a?b#c"), QString("..%2F..")}) {
    service.clearLog();
    auto* page = present(new VarrowPage(state(), CloudRecord({{"id", id}, {"name", "Odd"}})));
    ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
    EXPECT_EQ(page->error(), "This varrow does not exist.") << id.toStdString();
    const QJsonArray gets = requests("GET", "/api/vezivud/");
    ASSERT_EQ(gets.size(), 1);
    const QString path = gets[0].toObject().value("path").toString();
    ASSERT_TRUE(path.endsWith("/guidance")) << path.toStdString();
    // "/api/vezivud/" has 13 characters and "/guidance" has 9; what lies between them is the id as
    // sent.
    const QString segment = path.mid(13, path.size() - 13 - 9);
    EXPECT_FALSE(segment.contains('/') || segment.contains('?') || segment.contains('#')) << path.toStdString();
    // Decoding once must give back the exact id. For "..%2F.." the percent sign itself has to be
    // escaped, as "..%252F..", or decoding would yield "../..".
    EXPECT_EQ(QUrl::fromPercentEncoding(segment.toUtf8()), id);
    // The next round counts the requests of one page, so this one is closed before the log is
    // cleared again.
    host->close(host->topmost());
  }
}

TEST_F(Sheets, CancellingTheDeleteAlertOrClosingMidSaveChangesNothing) {
  auto* page = present(new VarrowPage(state(), state().workspace()->vezivud[2]));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  spawn(page->remove());
  // The page does not show its alert at once, so the test waits for it. The page stays busy while
  // the question is open and is free again after Cancel, with no error left behind.
  ASSERT_TRUE(waitUntil([&] { return page->alert() != nullptr; }));
  EXPECT_TRUE(page->busy());
  EXPECT_EQ(page->alert()->escapeButton()->text(), "Cancel");
  QTest::keyClick(page->alert(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
  EXPECT_EQ(page->error(), "");
  EXPECT_TRUE(requests("DELETE", "/api/vezivud").isEmpty());

  page->setField("name", "C renamed");
  fault("PATCH", "/api/vezivud/" + varrowC, {{"hold", true}});
  spawn(page->save());
  ASSERT_TRUE(waitUntil([&] { return requests("PATCH", "/api/vezivud/").size() == 1; }));
  QPointer<VarrowPage> watched(page);
  host->close(host->topmost());
  service.clearLog();
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return !watched; }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(requests("GET", "/api/clients").isEmpty());  // the sheet reloaded nothing
  // The workspace keeps the old name: with the sheet gone, nothing takes over the outcome of the
  // held save.
  EXPECT_EQ(state().workspace()->vezivud[2].name(), "C");
}

TEST_F(Sheets, AGroupToEditThatDidNotLoadFallsBackToTheSelectionOrTheList) {
  // The group id matches nothing. With true as the last argument the manager falls back to a new
  // group made from the scene's selection; with false, further down, it stays on the list.
  state().showGroups(varrowA, QString("not loaded"), true);
  state().scene().selected = {entityID(2)};
  auto* fromSelection = present(new GroupManager(state()));
  ASSERT_TRUE(waitUntil([&] { return fromSelection->editorShown(); }));
  EXPECT_FALSE(fromSelection->editing());
  EXPECT_EQ(fromSelection->members(), QSet<QString>{entityID(2)});
  EXPECT_EQ(fromSelection->title()->text(), "New group");
  host->close(host->topmost());

  // An empty varrow id leaves the choice to the manager, which takes the first varrow.
  state().showGroups(QString(), QString("not loaded"), false);
  auto* list = present(new GroupManager(state()));
  ASSERT_TRUE(waitUntil([&] { return !list->busy() && list->rows().size() == 5; }));
  EXPECT_FALSE(list->editorShown());
  EXPECT_EQ(list->varrow(), varrowA);  // the first varrow
  EXPECT_EQ(list->groupList()->count(), 5);  // four groups and one country row
}

TEST_F(Sheets, AChildVarrowBlocksDeletionWithoutAnAlert) {
  auto* page = present(new VarrowPage(state(), state().workspace()->vezivud[0]));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  // The refusal comes before any question is asked, so the task ends by itself and the test can
  // simply run it to its end.
  runSync(page->remove());
  EXPECT_EQ(page->error(), "Move or delete the subvarrows first.");
  EXPECT_FALSE(page->alert());
  EXPECT_FALSE(page->busy());
  EXPECT_TRUE(requests("DELETE", "/api/vezivud").isEmpty());
}

TEST_F(Sheets, DeletingThenRestoringAVarrow) {
  auto* page = present(new VarrowPage(state(), state().workspace()->vezivud[2]));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  spawn(page->remove());
  ASSERT_TRUE(waitUntil([&] { return page->alert() != nullptr; }));
  EXPECT_EQ(page->alert()->text(), "Delete C?");
  // The one entity is entity 4, whose revision the request below sends along.
  EXPECT_EQ(page->alert()->informativeText(), "The varrow and its 1 entities will move to Deleted varrows.");
  for (QAbstractButton* b : page->alert()->buttons())
    if (b->text() == "Delete varrow") b->click();
  ASSERT_TRUE(waitUntil([&] { return !host->topmost(); }));
  const QJsonArray deletes = requests("DELETE", "/api/vezivud/" + varrowC);
  ASSERT_EQ(deletes.size(), 1);
  // The body states what the page believed it was deleting: the varrow's name and the revision of
  // each entity in it, here entity 4 at revision 1.
  EXPECT_EQ(bodyOf(deletes[0]), (QJsonObject{{"previous_name", "C"}, {"client_revisions", QJsonObject{{entityID(4), 1}}}}));
  EXPECT_EQ(state().workspace()->vezivud.size(), 2);

  // The archive over a new varrow's editor.
  auto* editor = present(new VarrowPage(state(), std::nullopt));
  editor->archiveButton()->click();
  ASSERT_TRUE(editor->archiveSheet());
  auto* archive = qobject_cast<VarrowArchiveView*>(editor->archiveSheet()->content());
  ASSERT_TRUE(archive);
  // Both conditions count: the row can be there while the load is still running, and the restore
  // below should start from an idle view.
  ASSERT_TRUE(waitUntil([&] { return archive->rows().size() == 1 && !archive->busy(); }));
  EXPECT_EQ(archive->parentOf(archive->rows()[0]), "wendrel");
  archive->setName(varrowC, "  C again ");
  // A failed restore keeps the row; a reload of the list keeps the typed name.
  fault("POST", "/api/vezivud/" + varrowC + "/restore", {{"status", 409}, {"body", QJsonObject{{"error", "Not now."}}}});
  runSync(archive->restore(varrowC));
  EXPECT_EQ(archive->error(), "Not now.");
  EXPECT_EQ(archive->rows().size(), 1);
  runSync(archive->load());
  // The typed text is kept exactly, spaces included. Trimming happens when it is sent, where the
  // name becomes "C again".
  EXPECT_EQ(archive->nameOf(archive->rows()[0]), "  C again ");
  runSync(archive->restore(varrowC));
  EXPECT_EQ(archive->error(), "");
  EXPECT_TRUE(archive->rows().isEmpty());
  const QJsonArray restores = requests("POST", "/api/vezivud/" + varrowC + "/restore");
  // The last request is the successful one; the refused attempt went to the same address before
  // it.
  const QJsonObject body = bodyOf(restores.last());
  EXPECT_EQ(body.value("name"), "C again");
  EXPECT_EQ(body.value("parent_id"), "wendrel");
  EXPECT_FALSE(body.value("token").toString().isEmpty());
  // The restore has to bring back the card in the scene as well, and below it the entity that was
  // deleted with the varrow.
  bool drawn = false;
  for (const GraphItem& item : state().scene().allItems) drawn = drawn || item.id == varrowC;
  EXPECT_TRUE(drawn);
  EXPECT_TRUE(entity(entityID(4)));
}

TEST_F(Sheets, ARestoredRowsDeletedParentIsSentUnlessAnotherIsChosen) {
  // B deleted first needs A without children: delete B, then A.
  for (const QString& id : {varrowB, varrowA}) {
    // Looked up by id, since the first deletion changes what the workspace holds.
    auto* page = present(new VarrowPage(state(), [&] {
      for (const CloudRecord& v : state().workspace()->vezivud)
        if (v.id() == id) return v;
      return CloudRecord();
    }()));
    ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
    spawn(page->remove());
    ASSERT_TRUE(waitUntil([&] { return page->alert() != nullptr; }));
    for (QAbstractButton* b : page->alert()->buttons())
      if (b->text() == "Delete varrow") b->click();
    ASSERT_TRUE(waitUntil([&] { return !host->topmost(); }));
  }
  auto* archive = present(new VarrowArchiveView(state()));
  ASSERT_TRUE(waitUntil([&] { return archive->rows().size() == 2 && !archive->busy(); }));
  ASSERT_EQ(archive->rowWidgets()[0].id, varrowB);
  // The row still remembers A as its parent although the picker cannot offer a deleted varrow. The
  // stored parent, not the empty picker, is what has to be sent.
  EXPECT_EQ(archive->parentOf(archive->rows()[0]), varrowA);
  EXPECT_EQ(archive->rowWidgets()[0].parent->currentIndex(), -1);  // no option: A is deleted too
  // Answers the restore with a plain success in place of the service's own handling, so that the
  // check rests on the body that was sent.
  fault("POST", "/api/vezivud/" + varrowB + "/restore", {{"status", 200}, {"body", QJsonObject{}}});
  runSync(archive->restore(varrowB));
  EXPECT_EQ(bodyOf(requests("POST", "/api/vezivud/" + varrowB + "/restore").last()).value("parent_id"), varrowA);
}

TEST_F(Sheets, ClosingTheArchiveMidRestoreReloadsNothing) {
  auto* page = present(new VarrowPage(state(), state().workspace()->vezivud[2]));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  spawn(page->remove());
  ASSERT_TRUE(waitUntil([&] { return page->alert() != nullptr; }));
  for (QAbstractButton* b : page->alert()->buttons())
    if (b->text() == "Delete varrow") b->click();
  ASSERT_TRUE(waitUntil([&] { return !host->topmost(); }));
  auto* archive = present(new VarrowArchiveView(state()));
  ASSERT_TRUE(waitUntil([&] { return archive->rows().size() == 1 && !archive->busy(); }));
  fault("POST", "/api/vezivud/" + varrowC + "/restore", {{"hold", true}});
  QPointer<VarrowArchiveView> watched(archive);
  spawn(archive->restore(varrowC));
  ASSERT_TRUE(waitUntil([&] { return requests("POST", "/api/vezivud/").size() == 1; }));
  // Hidden and not closed, so the view still exists afterwards and can be asked whether it is busy
  // and which rows it has.
  archive->hide();  // taken off the screen
  service.clearLog();
  service.control("POST", "/__control/release");
  // The restore must end properly even though the view is hidden: it stops being busy, asks for no
  // reload and leaves its row in the list.
  ASSERT_TRUE(waitUntil([&] { return watched && !watched->busy(); }));
  EXPECT_TRUE(requests("GET", "/api/clients").isEmpty());
  EXPECT_EQ(watched->rows().size(), 1);
}

}  // namespace
}  // namespace sylvarin
