// The organisation operations of AppState against the stand-in service over
// TLS: the card and group-label menus as values and triggered, collapsing,
// grouping with undo, selecting members, moving, attaching and detaching
// entities, group drops, and service ids kept to one path segment.
#include "organisation_fixture.h"

#include "graph/graph_camera.h"
#include "platform/spawn.h"
#include "support/notice_text.h"

namespace sylvarin {
namespace {

using namespace std::chrono_literals;
using testing::entityID;
using testing::groupID;
using testing::varrowA;
using testing::varrowB;
using testing::varrowC;
using testing::waitUntil;

// Only the top level is flattened; a submenu has to be passed in on its own. Separators become a
// dash so that comparing lists checks their place as well as the items' order.
QStringList titles(const ActionMenu& menu) {
  QStringList out;
  for (const ActionMenuItem& item : menu) out.append(item.separator ? QStringLiteral("—") : item.title);
  return out;
}

// The pointer points into the menu passed in, so that menu must outlive its use. Calling this on a
// temporary menu works only when the result is read or copied within the same full expression, as
// the tests below do.
const ActionMenuItem* itemNamed(const ActionMenu& menu, const QString& title) {
  for (const ActionMenuItem& item : menu)
    if (!item.separator && item.title == title) return &item;
  return nullptr;
}

// ASSERT_TRUE returns from this helper only: a missing title marks the test as failed, but the
// calling test goes on with its next line.
void choose(const ActionMenu& menu, const QString& title) {
  const ActionMenuItem* item = itemNamed(menu, title);
  ASSERT_TRUE(item) << title.toStdString();
  item->performAction();
}

class Organisation : public testing::OrganisationFixture {};

// One menu value is built first and its actions are run one after another, each checked by the
// state it leaves. The root stands as an empty string for new entities and for groups, but as its
// own id "wendrel" for a new varrow's parent and for the search.
TEST_F(Organisation, TheRootCardsMenuAndWhatItsItemsSet) {
  const ActionMenu menu = state().graphMenu("wendrel");
  EXPECT_EQ(titles(menu), (QStringList{"Edit varrow", "Focus varrow", "—", "Add entity", "Add varrow", "Find entities",
                                       "Collapse", "—", "Groups", "Group by"}));
  // The empty string expected below could also be a value that was never touched. Putting "stale"
  // there first proves that the action writes it; the same is done for the group varrow further
  // down.
  state().setNewEntityVarrow("stale");
  choose(menu, "Add entity");
  EXPECT_EQ(state().newEntityVarrow(), "");
  EXPECT_TRUE(state().newEntity());
  choose(menu, "Add varrow");
  EXPECT_EQ(state().newVarrowParent(), "wendrel");
  EXPECT_TRUE(state().newVarrow());
  choose(menu, "Find entities");
  EXPECT_EQ(state().findVarrow(), "wendrel");
  EXPECT_TRUE(state().findingEntities());
  state().setGroupVarrow("stale");
  choose(menu, "Groups");
  EXPECT_EQ(state().groupVarrow(), "");
  EXPECT_FALSE(state().groupEditorID());
  EXPECT_TRUE(state().managingGroups());
  choose(menu, "Edit varrow");
  ASSERT_TRUE(state().selectedVarrow());
  EXPECT_EQ(state().selectedVarrow()->name(), "Fixture Co.");
  // No group belongs to the root: only "Default".
  EXPECT_EQ(titles(itemNamed(menu, "Group by")->submenu), QStringList{"Default"});
  EXPECT_TRUE(state().graphMenu("no such card").isEmpty());
}

// Entity 3 sits in B, which is inside A, so it is offered A and C. Entity 1 sits directly in A and
// is offered B by its path, "A / B", and C. The entity's present varrow is left out in both cases.
TEST_F(Organisation, EntityMenusMoveTargetsAreTheOtherVarrowsByPath) {
  const ActionMenu menu = state().graphMenu(entityID(3));
  EXPECT_EQ(titles(menu), (QStringList{"Open entity", "Organize a meeting", "Detach from varrow", "Move to varrow"}));
  EXPECT_EQ(titles(itemNamed(menu, "Move to varrow")->submenu), (QStringList{"A", "C"}));
  EXPECT_EQ(titles(itemNamed(state().graphMenu(entityID(1)), "Move to varrow")->submenu), (QStringList{"A / B", "C"}));
  choose(menu, "Organize a meeting");
  ASSERT_TRUE(state().meetingEntity());
  EXPECT_EQ(state().meetingEntity()->id(), entityID(3));

  // The entity's own varrow as the only one: the submenu is there and empty.
  state().mutateWorkspace([](WorkspaceSnapshot& w) { w.vezivud.remove(1, 2); });
  // The menu is built anew because the earlier one was made while the other varrows still existed.
  // Removing two entries from index 1 leaves just the first varrow, the one entity 1 is in, so no
  // target remains.
  const ActionMenu single = state().graphMenu(entityID(1));
  const ActionMenuItem* only = itemNamed(single, "Move to varrow");
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->submenu.isEmpty());
}

// Upper case letters have lower code points than lower case ones (A is 65, a is 97), so Alpha and
// Beta both come before alpha and beta. An order that ignores case would interleave them.
// "Default" stays in front and takes no part in the sorting.
TEST_F(Organisation, GroupByListsTheVarrowsGroupsInCodePointOrder) {
  const ActionMenu grouping = itemNamed(state().graphMenu(varrowA), "Group by")->submenu;
  EXPECT_EQ(titles(grouping), (QStringList{"Default", "Alpha", "Beta", "alpha", "beta"}));
  choose(grouping, "alpha");
  const QJsonObject layout = state().workspace()->layout;
  // A chosen group is stored twice under the varrow's id: the override is what applies now, the
  // default is what is remembered. They differ once "Default" is chosen, which sets the override
  // to null and leaves the other alone.
  EXPECT_EQ(layout.value("group_overrides").toObject().value(varrowA), groupID(3));
  EXPECT_EQ(layout.value("group_defaults").toObject().value(varrowA), groupID(3));
}

// Both menus are built while signed in and triggered after the sign-out. Their actions must notice
// that the session they were made for is over, and neither open an editor nor send a write.
TEST_F(Organisation, AMenuUsedAfterTheSessionChangedDoesNothing) {
  const ActionMenu menu = state().graphMenu(varrowA);
  const ActionMenu groupMenu = state().graphGroupMenu(GraphGroup{"criterion:" + groupID(1), "beta", {entityID(1)}, {}});
  EXPECT_EQ(titles(groupMenu), (QStringList{"Select members", "Edit group"}));
  runSync(state().signOut(std::nullopt));
  // Emptying the log here means that the final check on writes counts only what the stale menu
  // items cause, not anything sent up to and including the sign-out.
  service.clearLog();
  // Not each entry of a card menu need carry an action, hence the guard. The group menu was just
  // checked to hold two plain items, so its loop calls them directly.
  for (const ActionMenuItem& item : menu)
    if (item.performAction) item.performAction();
  for (const ActionMenuItem& item : groupMenu) item.performAction();
  EXPECT_FALSE(state().newEntity());
  EXPECT_FALSE(state().newVarrow());
  EXPECT_FALSE(state().findingEntities());
  EXPECT_FALSE(state().managingGroups());
  EXPECT_FALSE(state().selectedVarrow());
  EXPECT_TRUE(writes().isEmpty());
}

// Two ids lead to no editing: "country:DE" lacks the "criterion:" prefix, and "criterion:gone" has
// the prefix but matches no group in the workspace. The prefix alone is therefore not enough to
// offer "Edit group".
TEST_F(Organisation, GroupLabelMenusOfferEditingOnlyForStoredGroups) {
  EXPECT_EQ(titles(state().graphGroupMenu(GraphGroup{"country:DE", "Germany", {entityID(1)}, {}})),
            QStringList{"Select members"});
  EXPECT_EQ(titles(state().graphGroupMenu(GraphGroup{"criterion:gone", "x", {}, {}})), QStringList{"Select members"});
  const ActionMenu menu = state().graphGroupMenu(GraphGroup{"criterion:" + groupID(5), "Cs", {entityID(4)}, {}});
  choose(menu, "Edit group");
  EXPECT_EQ(state().groupVarrow(), varrowC);
  EXPECT_EQ(state().groupEditorID(), groupID(5));
  EXPECT_FALSE(state().newGroupFromSelection());
  EXPECT_TRUE(state().managingGroups());
}

TEST_F(Organisation, CollapsingWritesASortedListWithoutDuplicatesAndIsSaved) {
  // This menu is kept from before C is collapsed, so its item still reads "Collapse" when it is
  // used later. The action must set the collapsed state and not toggle it: a toggle would expand
  // C, and a plain append would list it twice.
  const ActionMenu forC = state().graphMenu(varrowC);
  choose(state().graphMenu(varrowB), "Collapse");
  // C collapsed by another route after its menu was built: still collapsed.
  state().mutateWorkspace([](WorkspaceSnapshot& w) {
    QJsonArray collapsed = w.layout.value("collapsed").toArray();
    collapsed.append(varrowC);
    w.layout.insert("collapsed", collapsed);
  });
  choose(forC, "Collapse");
  EXPECT_EQ(state().workspace()->layout.value("collapsed").toArray(), (QJsonArray{varrowB, varrowC}));
  EXPECT_EQ(itemNamed(state().graphMenu(varrowB), "Expand") != nullptr, true);
  choose(state().graphMenu(varrowB), "Expand");
  EXPECT_EQ(state().workspace()->layout.value("collapsed").toArray(), (QJsonArray{varrowC}));
  // The layout is saved only after a delay on the test's own clock, so time has to be moved on by
  // hand. The collapses and the expand above fall within one delay and end in a single save, which
  // takes the revision from 0 to 1.
  clock.advance(450ms);
  ASSERT_TRUE(waitUntil([&] { return state().workspace()->layoutRevision == 1; }));
}

// The branch is varrow A, the nested varrow B and entities 1 to 3. The count of 5 is asserted
// first because a card missing from the scene would make the expected frame too small without any
// other sign.
TEST_F(Organisation, FocusVarrowFramesTheWholeBranch) {
  state().scene().setCamera(Camera{0, 0, 1});
  state().focusVarrow(varrowA);
  QList<GraphItem> branch;
  for (const GraphItem& item : state().scene().items())
    if (QSet<QString>{varrowA, varrowB, entityID(1), entityID(2), entityID(3)}.contains(item.id)) branch.append(item);
  ASSERT_EQ(branch.size(), 5);
  const QSizeF size = state().scene().size();
  // The expected camera comes from the same focus calculation, fed with the scene's width and its
  // height less 168. Passing the full height would give a different fit whenever the height is
  // what limits the zoom.
  const auto expected = GraphCamera::focus(branch, {size.width(), size.height() - 168}, false, varrowA);
  ASSERT_TRUE(expected);
  // The camera may still be on its way to the target, so the motion is brought to its end before
  // the zoom is read.
  state().scene().settleCameraMotion();
  EXPECT_NEAR(state().scene().camera().zoom, expected->zoom, 1e-9);
}

TEST_F(Organisation, GroupingMovesOnlyThatVarrowsEntitiesAndOneUndoRestoresIt) {
  state().arrangeGraph();
  // The owner dragged A's header away from where an automatic arrangement
  // would put it: the regrouped cards follow the header, the header stays.
  placeHeader(varrowA, {8000, 7000});
  // Taken after the arrangement and after the header was placed, so undo has to return to the
  // layout with the header at 8000, 7000 and not to the automatic one.
  const QJsonObject before = state().workspace()->layout;
  state().setVarrowGrouping(varrowA, groupID(1));
  const QJsonObject grouped = state().workspace()->layout;
  expectPackedUnderHeader(varrowA);
  EXPECT_EQ(grouped.value("positions").toObject().value(varrowA), (QJsonObject{{"x", 8000}, {"y", 7000}}));
  EXPECT_EQ(grouped.value("group_overrides").toObject().value(varrowA), groupID(1));
  EXPECT_EQ(grouped.value("group_defaults").toObject().value(varrowA), groupID(1));
  const QJsonObject positions = grouped.value("positions").toObject();
  // Entities 3, 4 and 5 are not directly in A. Entity 3 matters most here: it is in B, inside A,
  // and still must not move when A alone is regrouped.
  for (int n : {3, 4, 5}) EXPECT_EQ(positions.value(entityID(n)), before.value("positions").toObject().value(entityID(n))) << n;
  for (const QString& header : {varrowA, varrowB, varrowC})
    EXPECT_EQ(positions.value(header), before.value("positions").toObject().value(header));
  EXPECT_TRUE(positions.value(entityID(1)).isObject());
  QStringList shownGroups;
  for (const GraphGroup& g : state().scene().groups) shownGroups.append(g.id);
  EXPECT_TRUE(shownGroups.contains("criterion:" + groupID(1)));
  // One undo takes the whole change back.
  state().undoArrangement();
  // A key that is absent from a layout reads as undefined, which is not equal to an empty object.
  // If one of these keys was absent before, undo has to take it out again and not leave an empty
  // object behind.
  for (const char* key : {"group_overrides", "group_defaults", "positions"})
    EXPECT_EQ(state().workspace()->layout.value(key), before.value(key)) << key;
  state().redoArrangement();
  EXPECT_EQ(state().workspace()->layout.value("positions"), grouped.value("positions"));

  // "Default" pins no group and keeps the remembered one, even grouping by groups.
  state().mutateWorkspace([](WorkspaceSnapshot& w) { w.layout.insert("group_by", "groups"); });
  state().setVarrowGrouping(varrowA, std::nullopt);
  const QJsonObject defaulted = state().workspace()->layout;
  // A null entry is not the same as no entry: isNull is false for a missing key. The stored null
  // is what keeps this varrow ungrouped although group_by now asks for groups across the graph.
  EXPECT_TRUE(defaulted.value("group_overrides").toObject().value(varrowA).isNull());
  EXPECT_TRUE(defaulted.value("group_overrides").toObject().contains(varrowA));
  EXPECT_EQ(defaulted.value("group_defaults").toObject().value(varrowA), groupID(1));
  for (const GraphGroup& g : state().workspace()->graphGroups(state().workspace()->graphItems()))
    EXPECT_NE(g.id, "criterion:" + groupID(1));

  // Two steps are on the stack: the first undo takes back the choice of "Default", the second the
  // grouping that was redone above.
  state().undoArrangement();
  state().undoArrangement();
  const QJsonObject undone = state().workspace()->layout;
  for (const char* key : {"group_overrides", "group_defaults", "positions"})
    EXPECT_EQ(undone.value(key), before.value(key)) << key;
}

// Each of the three keys holds a wrong type: an array, a number in place of a group id, and a
// string. Reading them as empty means the new choice is stored as the only entry, and entity 4,
// which is in C, still gets a position.
TEST_F(Organisation, MalformedGroupingKeysAreReadAsEmptyAndRewritten) {
  state().mutateWorkspace([](WorkspaceSnapshot& w) {
    w.layout.insert("group_overrides", QJsonArray{1});
    w.layout.insert("group_defaults", QJsonObject{{varrowC, 5}});
    w.layout.insert("positions", "nonsense");
  });
  state().setVarrowGrouping(varrowC, groupID(5));
  const QJsonObject layout = state().workspace()->layout;
  EXPECT_EQ(layout.value("group_overrides").toObject(), (QJsonObject{{varrowC, groupID(5)}}));
  EXPECT_EQ(layout.value("group_defaults").toObject(), (QJsonObject{{varrowC, groupID(5)}}));
  EXPECT_TRUE(layout.value("positions").toObject().value(entityID(4)).isObject());
}

TEST_F(Organisation, SelectingMembersExpandsCollapsedAncestors) {
  state().setSearch("Cedar");
  state().mutateWorkspace([](WorkspaceSnapshot& w) { w.layout.insert("collapsed", QJsonArray{varrowC, varrowB, varrowA}); });
  const qsizetype undoBefore = state().undoLayouts().size();
  // Entity 3 is in B inside A, so both must be expanded for its card to show, while C holds
  // nothing that was selected and stays collapsed. Expanding two varrows is one undo step, and the
  // unknown id is skipped.
  state().selectGroupMembers({entityID(3), "not an entity"});
  EXPECT_EQ(state().search(), "");
  EXPECT_EQ(state().workspace()->layout.value("collapsed").toArray(), QJsonArray{varrowC});
  EXPECT_EQ(state().undoLayouts().size(), undoBefore + 1);
  EXPECT_EQ(state().scene().selected, QSet<QString>{entityID(3)});

  // Nothing hidden: no undo step, no change, only the redraw.
  state().selectGroupMembers({entityID(3)});
  EXPECT_EQ(state().undoLayouts().size(), undoBefore + 1);

  // No entity at all: the search text stays.
  state().setSearch("kept");
  // The id of a varrow does not count as an entity, so this list has nothing to select and the
  // call leaves the search as it was.
  state().selectGroupMembers({"nothing", varrowA});
  EXPECT_EQ(state().search(), "kept");
}

TEST_F(Organisation, ADropOnAnotherHeaderSendsTheWholeRecordAndSavesThePoint) {
  const QJsonObject held = entity(entityID(1))->fields;
  runSync(state().attachEntity(entityID(1), varrowC, QPointF(700, 900), state().sessionToken()));
  EXPECT_EQ(testing::noticesText(state().notices()), QString());
  const QJsonArray sent = writes();
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].toObject().value("method"), "PATCH");
  EXPECT_EQ(sent[0].toObject().value("path"), "/api/clients/" + entityID(1));
  // The whole record goes out with one field changed, not just the varrow. The revision sent is
  // the one held before the change, 1; the record that comes back carries 2 and replaces the held
  // one.
  QJsonObject expected = held;
  expected.insert("varrow", varrowC);
  expected.insert("revision", 1);
  EXPECT_EQ(bodyOf(sent[0]), expected);
  EXPECT_EQ((*entity(entityID(1)))["varrow"], varrowC);
  EXPECT_EQ(entity(entityID(1))->fields.value("revision"), 2);
  EXPECT_EQ(position(entityID(1)), (QJsonObject{{"x", 700}, {"y", 900}}));
  EXPECT_FALSE(state().scene().interactionPending);
  // The save is due 450 ms after the change. At 449 ms events are processed so that a save started
  // too early would have a chance to show; one more millisecond sets it off.
  clock.advance(449ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(state().workspace()->layoutRevision, 0);
  clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return state().workspace()->layoutRevision == 1; }));

  // Undo puts the card back; the entity keeps its new varrow.
  state().undoArrangement();
  EXPECT_NE(position(entityID(1)), (QJsonObject{{"x", 700}, {"y", 900}}));
  EXPECT_EQ((*entity(entityID(1)))["varrow"], varrowC);
}

// Entity 1 is already in A and entity 5 is in no varrow, so neither request would change the
// record. The layout still changes: the first drop stores its point and adds an undo step, and the
// detached card gets a position.
TEST_F(Organisation, DropsThatChangeNoVarrowSendNothing) {
  const qsizetype undoBefore = state().undoLayouts().size();
  runSync(state().attachEntity(entityID(1), varrowA, QPointF(5, 6), state().sessionToken()));
  EXPECT_EQ(position(entityID(1)), (QJsonObject{{"x", 5}, {"y", 6}}));
  EXPECT_EQ(state().undoLayouts().size(), undoBefore + 1);
  choose(state().graphMenu(entityID(5)), "Detach from varrow");
  ASSERT_TRUE(waitUntil([&] { return position(entityID(5)).isObject(); }));
  EXPECT_TRUE(writes().isEmpty());

  // An unknown entity redraws and clears the flag.
  const qsizetype filters = state().calls().count("applyFilter");
  runSync(state().attachEntity("gone", varrowA, QPointF(), state().sessionToken()));
  EXPECT_EQ(state().calls().count("applyFilter"), filters + 1);
  EXPECT_FALSE(state().scene().interactionPending);
}

TEST_F(Organisation, DetachingSendsAnEmptyVarrow) {
  choose(state().graphMenu(entityID(2)), "Detach from varrow");
  ASSERT_TRUE(waitUntil([&] { return (*entity(entityID(2)))["varrow"].isEmpty() && position(entityID(2)).isObject(); }));
  const QJsonArray sent = writes();
  ASSERT_EQ(sent.size(), 1);
  // The field must be present and hold an empty string. A body without it would read as undefined
  // here and fail the comparison.
  EXPECT_EQ(bodyOf(sent[0]).value("varrow"), QJsonValue(""));
}

TEST_F(Organisation, AFailedAttachShowsTheErrorAndRedrawsAFailedMoveDoesNot) {
  fault("PATCH", "/api/clients/" + entityID(1), {{"status", 409}, {"body", QJsonObject{{"error", "This entity changed. Reload it."}}}});
  qsizetype filters = state().calls().count("applyFilter");
  runSync(state().attachEntity(entityID(1), varrowC, QPointF(1, 2), state().sessionToken()));
  EXPECT_EQ(testing::noticeOf(state().notices(), NoticeOwner::onPage(Page::Graph)), "This entity changed. Reload it.");
  EXPECT_EQ(state().calls().count("applyFilter"), filters + 1);
  EXPECT_FALSE(position(entityID(1)).isObject());
  EXPECT_FALSE(state().scene().interactionPending);

  // Clearing the first error makes sure that the notice checked below comes from the failed move.
  // The redraw count is read again for the same reason.
  state().setNotices({});
  fault("PATCH", "/api/clients/" + entityID(1), {{"malformed", true}});
  filters = state().calls().count("applyFilter");
  runSync(state().moveEntity(entityID(1), varrowC, state().sessionToken()));
  EXPECT_FALSE(testing::noticesText(state().notices()).isEmpty());
  EXPECT_EQ(state().calls().count("applyFilter"), filters);
  EXPECT_FALSE(position(entityID(1)).isObject());
}

// A move's reload landing while the owner drags another card: the card
// stays under the pointer (and is saved where it was dropped), and the
// camera does not jump to the moved card beneath the pressed pointer.
TEST_F(Organisation, AMoveWhoseReloadLandsDuringADragLeavesTheDraggedCardAndTheCamera) {
  GraphScene& scene = state().scene();
  // Returns a copy, so an item fetched before the drag keeps its starting frame even after the
  // reload has rebuilt the scene's items.
  auto shown = [&](const QString& id) -> std::optional<GraphItem> {
    for (const GraphItem& item : scene.items())
      if (item.id == id) return item;
    return std::nullopt;
  };
  const std::optional<GraphItem> dragged = shown(entityID(2));
  ASSERT_TRUE(dragged);
  const Rect frame = scene.screenFrame(*dragged);
  const Point at{frame.midX(), frame.midY()};
  ASSERT_TRUE(scene.hit(at));
  ASSERT_EQ(scene.hit(at)->id, entityID(2));
  const Camera camera = scene.cameraState;
  const double z = camera.zoom;
  scene.pointerDown(at, false, false, false);
  scene.pointerDragged(Point{at.x + 30, at.y - 20});
  scene.pointerDragged(Point{at.x + 60, at.y - 40});
  // Screen distances are divided by the zoom, and y runs the other way in the graph: 60 right and
  // 40 up on screen add 60/z to x and 40/z to y. At a zoom of 2 that is 30 and 20.
  const Rect held(dragged->frame.x + 60 / z, dragged->frame.y + 40 / z, dragged->frame.width, dragged->frame.height);
  auto near = [](const Rect& a, const Rect& b) {
    return std::abs(a.x - b.x) < 1e-9 && std::abs(a.y - b.y) < 1e-9 && a.size() == b.size();
  };
  ASSERT_TRUE(near(shown(entityID(2))->frame, held));

  const qsizetype reloads = requests("GET", "/api/clients").size();
  runSync(state().moveEntity(entityID(1), varrowC, state().sessionToken()));
  ASSERT_EQ(testing::noticesText(state().notices()), QString());
  ASSERT_EQ(requests("GET", "/api/clients").size(), reloads + 1);
  EXPECT_EQ(scene.cameraState, camera);
  EXPECT_TRUE(near(shown(entityID(2))->frame, held));
  EXPECT_TRUE(scene.pointerIsDown);

  // The drag goes on from there and is saved where it ends.
  scene.pointerDragged(Point{at.x + 70, at.y - 50});
  scene.pointerUp(std::nullopt);
  // The last drag ends at 70, -50 from the start, which is 10 further right and 10 further up than
  // the held place, so 10/z is added to both coordinates.
  const Rect dropped(held.x + 10 / z, held.y + 10 / z, held.width, held.height);
  EXPECT_TRUE(near(shown(entityID(2))->frame, dropped));
  const QJsonObject saved = position(entityID(2)).toObject();
  EXPECT_NEAR(saved.value("x").toDouble(), dropped.x, 1e-9);
  EXPECT_NEAR(saved.value("y").toDouble(), dropped.y, 1e-9);
}

TEST_F(Organisation, MovingReloadsThenPlacesTheCardInAFreeSlot) {
  const GraphItem target = [&] {
    for (const GraphItem& item : state().workspace()->graphItems())
      if (item.id == varrowC) return item;
    return GraphItem{};
  }();
  // Worked out before the move, since afterwards the moved card itself would take up the slot.
  const Point slot = AppState::freeEntitySlot(target.frame, state().workspace()->graphItems());
  runSync(state().moveEntity(entityID(1), varrowC, state().sessionToken()));
  EXPECT_EQ(testing::noticesText(state().notices()), QString());
  EXPECT_EQ((*entity(entityID(1)))["varrow"], varrowC);
  EXPECT_EQ(position(entityID(1)), (QJsonObject{{"x", slot.x}, {"y", slot.y}}));
  EXPECT_EQ(requests("GET", "/api/clients").size(), 1);  // the reload

  // A target that is gone does nothing and says nothing.
  service.clearLog();
  runSync(state().moveEntity(entityID(1), "no such varrow", std::nullopt));
  EXPECT_TRUE(writes().isEmpty());
}

TEST(FreeEntitySlot, StartsUnderTheVarrowAndIsPushedBelowBlockingCards) {
  const Rect header(100, 0, 200, 60);  // midX 200, maxY 60: start (115, 100)
  auto item = [](const char* id, GraphItem::Kind kind, Rect frame) {
    GraphItem made;
    made.id = made.name = id;
    made.kind = kind;
    made.frame = frame;
    return made;
  };
  auto card = [&](double x, double y) { return item("c", GraphItem::Kind::entity, Rect(x, y, 170, 140)); };
  struct Row {
    const char* name;
    QList<GraphItem> items;
    Point expected;
  };
  // The start is centred under the header: 200 less half a card's width, 85, is 115, and y is 60 +
  // 40. A blocking card pushes the slot to its lower edge plus 24: 100 + 140 + 24 = 264, then 428.
  // Listing the lower card first catches a single pass in list order, which would stop at 264.
  // Sideways, a card 170 + 24 = 194 away is just clear, and one at 193 blocks.
  const QList<Row> rows{
      {"free", {}, {115, 100}},
      {"the header alone does not block", {item("v", GraphItem::Kind::varrow, header)}, {115, 100}},
      {"one card below", {card(115, 100)}, {115, 264}},
      {"two stacked, listed lower first", {card(115, 264), card(115, 100)}, {115, 428}},
      {"a card just outside the margin", {card(115 + 194, 100)}, {115, 100}},
      {"a card within the side margin", {card(115 + 193, 100)}, {115, 264}},
  };
  for (const Row& row : rows) EXPECT_EQ(AppState::freeEntitySlot(header, row.items), row.expected) << row.name;
}

TEST_F(Organisation, AnEntityGoneMidRequestGetsNoPositionAndTheFlagClears) {
  fault("PATCH", "/api/clients/" + entityID(1), {{"hold", true}});
  bool done = false;
  // The lambda captures nothing and takes all it needs as parameters, which are copied into the
  // coroutine's frame. Captures would live in the temporary lambda object and be gone once the
  // coroutine is resumed after this statement.
  spawn([](AppState* s, QString id, QString to, QUuid session, bool* finished) -> QCoro::Task<> {
    co_await s->attachEntity(id, to, QPointF(9, 9), session);
    *finished = true;
  }(&state(), entityID(1), varrowC, state().sessionToken(), &done));
  ASSERT_TRUE(waitUntil([&] { return requests("PATCH", "/api/clients/").size() == 1; }));
  // The card waits, not the graph.
  EXPECT_TRUE(state().scene().busyIDs().contains(entityID(1)));
  EXPECT_FALSE(state().scene().interactionPending);
  // Entity 1 is the first in the list and is removed while its request is held. When the reply
  // arrives, the attach must neither bring the record back nor store the point 9, 9 for it, yet
  // must still end the card's busy state.
  state().mutateWorkspace([](WorkspaceSnapshot& w) { w.entities.removeFirst(); });
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(position(entityID(1)).isObject());
  EXPECT_FALSE(entity(entityID(1)));
  EXPECT_FALSE(state().scene().interactionPending);
  EXPECT_TRUE(state().scene().busyIDs().isEmpty());
}

// A detach held by a slow service: its card shows that the change is on its
// way and cannot be picked up, and the owner drags another card meanwhile.
TEST_F(Organisation, WhileADetachWaitsItsCardIsBusyAndOtherGesturesWork) {
  GraphScene& scene = state().scene();
  auto shown = [&](const QString& id) -> std::optional<GraphItem> {
    for (const GraphItem& item : scene.items())
      if (item.id == id) return item;
    return std::nullopt;
  };
  // The centre is worked out anew at each call, because cards may have moved. It reads the item
  // without checking that it was found, so the assertion below must come first.
  auto centre = [&](const QString& id) {
    const Rect frame = scene.screenFrame(*shown(id));
    return Point{frame.midX(), frame.midY()};
  };
  ASSERT_TRUE(shown(entityID(2)) && shown(entityID(3)));
  fault("PATCH", "/api/clients/" + entityID(2), {{"hold", true}});
  choose(state().graphMenu(entityID(2)), "Detach from varrow");
  ASSERT_TRUE(waitUntil([&] { return requests("PATCH", "/api/clients/").size() == 1; }));
  EXPECT_TRUE(scene.busyIDs().contains(entityID(2)));
  EXPECT_FALSE(scene.interactionPending);
  // The sprite's alpha is checked only after a frame has been run, both here and after the
  // release, where a second frame brings it back to 1.
  scene.update(1);  // a frame
  ASSERT_TRUE(scene.sprites.value(entityID(2)));
  EXPECT_EQ(scene.sprites.value(entityID(2))->alpha(), GraphScene::busyAlpha);

  // The waiting card is not picked up.
  scene.pointerDown(centre(entityID(2)), false, false, false);
  EXPECT_FALSE(scene.pointerIsDown);

  // Another card is dragged and saved where it is dropped.
  const Point at = centre(entityID(3));
  ASSERT_EQ(scene.hit(at)->id, entityID(3));
  const Rect before = shown(entityID(3))->frame;
  scene.pointerDown(at, false, false, false);
  EXPECT_TRUE(scene.pointerIsDown);
  scene.pointerDragged(Point{at.x + 30, at.y - 20});
  scene.pointerDragged(Point{at.x + 60, at.y - 40});
  scene.pointerUp(std::nullopt);
  EXPECT_NE(shown(entityID(3))->frame.origin(), before.origin());
  const QJsonObject saved = position(entityID(3)).toObject();
  EXPECT_NEAR(saved.value("x").toDouble(), shown(entityID(3))->frame.x, 1e-9);

  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return (*entity(entityID(2)))["varrow"].isEmpty(); }));
  EXPECT_FALSE(scene.busyIDs().contains(entityID(2)));
  scene.update(2);
  ASSERT_TRUE(scene.sprites.value(entityID(2)));
  EXPECT_EQ(scene.sprites.value(entityID(2))->alpha(), 1);
  EXPECT_EQ(testing::noticesText(state().notices()), QString());
}

TEST_F(Organisation, WhileClosingTheRecordIsReplacedButNoPositionWritten) {
  // Once the arrangement has been persisted the layout is closing and takes no more positions.
  // Changes to entities still go through, so the record moves to C without a stored point for its
  // card.
  runSync(state().persistArrangement());
  ASSERT_TRUE(state().layoutClosing());
  runSync(state().attachEntity(entityID(1), varrowC, QPointF(3, 3), state().sessionToken()));
  EXPECT_EQ((*entity(entityID(1)))["varrow"], varrowC);
  EXPECT_FALSE(position(entityID(1)).isObject());
  state().scene().setCamera(Camera{0, 0, 1});
  runSync(state().moveEntity(entityID(2), varrowC, state().sessionToken()));
  EXPECT_EQ((*entity(entityID(2)))["varrow"], varrowC);
  EXPECT_FALSE(position(entityID(2)).isObject());
  state().scene().settleCameraMotion();
  EXPECT_NE(state().scene().camera(), (Camera{0, 0, 1}));  // still framed
}

TEST_F(Organisation, GroupDropsSendTheSortedUnionToStoredGroupsOfOneVarrow) {
  const QString group = "criterion:" + groupID(1);
  // Three drops that send nothing: a group that is not a stored one, a mix in which entity 4 is in
  // another varrow, and an empty list. In the mixed case entity 2 is not added by itself either.
  runSync(state().addToGroup("country:DE", {entityID(2)}, state().sessionToken()));
  runSync(state().addToGroup(group, {entityID(2), entityID(4)}, state().sessionToken()));  // e4 is under C
  runSync(state().addToGroup(group, {}, state().sessionToken()));
  EXPECT_TRUE(writes().isEmpty());
  EXPECT_FALSE(state().scene().interactionPending);

  // The ids are given out of order and the members go out sorted. An id that matches no loaded
  // entity does not stop the drop, unlike entity 4 above, and is part of the list sent.
  runSync(state().addToGroup(group, {entityID(2), entityID(1), "not loaded"}, state().sessionToken()));
  EXPECT_EQ(testing::noticesText(state().notices()), QString());
  const QJsonArray sent = writes();
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].toObject().value("path"), "/api/entity-groups/" + groupID(1));
  EXPECT_EQ(bodyOf(sent[0]), (QJsonObject{{"revision", 1}, {"name", "beta"},
                                          {"members", QJsonArray{entityID(1), entityID(2), "not loaded"}}}));
  EXPECT_EQ(state().workspace()->groups[0].fields.value("revision"), 2);
  EXPECT_EQ(state().workspace()->groups[0].fields.value("members").toArray().size(), 3);
  EXPECT_FALSE(state().scene().interactionPending);
}

TEST_F(Organisation, ARecordWithoutRevisionSendsZeroAndAReplyWithoutGroupChangesNothing) {
  state().mutateWorkspace([](WorkspaceSnapshot& w) { w.groups[1].fields.remove("revision"); });
  fault("PATCH", "/api/entity-groups/" + groupID(2), {{"status", 200}, {"body", QJsonObject{{"ok", true}}}});
  const QList<CloudRecord> before = state().workspace()->groups;
  runSync(state().addToGroup("criterion:" + groupID(2), {entityID(1)}, state().sessionToken()));
  const QJsonArray sent = writes();
  ASSERT_EQ(sent.size(), 1);
  // A record without a revision still sends the field, as the number 0; a missing field would read
  // as undefined and not match.
  EXPECT_EQ(bodyOf(sent[0]).value("revision"), 0);
  EXPECT_EQ(bodyOf(sent[0]).value("members"), (QJsonArray{entityID(1), entityID(2)}));
  // The reply has status 200 but holds no group, so there is nothing to replace the record with
  // and the held list must stay equal to the copy taken before.
  EXPECT_EQ(state().workspace()->groups, before);
  EXPECT_FALSE(state().scene().interactionPending);

  fault("PATCH", "/api/entity-groups/" + groupID(1), {{"status", 409}, {"body", QJsonObject{{"error", "This group changed. Reload it."}}}});
  runSync(state().addToGroup("criterion:" + groupID(1), {entityID(1)}, state().sessionToken()));
  EXPECT_EQ(testing::noticeOf(state().notices(), NoticeOwner::onPage(Page::Graph)), "This group changed. Reload it.");
}

TEST_F(Organisation, ServiceIdsReachTheServiceAsOnePathSegment) {
  // These ids hold characters that would split or end a path, and some that look already encoded.
  // The percent sign must be encoded too: "x%2Fy" has to travel as "x%252Fy", otherwise decoding
  // it once would give "x/y", another id.
  const QStringList ids{"x/../../clients/" + entityID(1), "a/b", "..x", "q?deleted=1", "frag#ment", "x%2Fy", "%2e%2e"};
  for (const QString& id : ids) {
    // The same first group is given a new id in each round, so the member being added stays valid
    // and only the id differs.
    state().mutateWorkspace([&id](WorkspaceSnapshot& w) { w.groups[0].fields.insert("id", id); });
    service.clearLog();
    runSync(state().addToGroup("criterion:" + id, {entityID(1)}, state().sessionToken()));
    const QJsonArray sent = writes();
    ASSERT_EQ(sent.size(), 1) << id.toStdString();
    const QString path = sent[0].toObject().value("path").toString();
    ASSERT_TRUE(path.startsWith("/api/entity-groups/")) << path.toStdString();
    const QString segment = path.mid(QStringLiteral("/api/entity-groups/").size());
    EXPECT_FALSE(segment.contains('/') || segment.contains('?') || segment.contains('#')) << path.toStdString();
    EXPECT_EQ(QUrl::fromPercentEncoding(segment.toUtf8()), id) << path.toStdString();
    // The stand-in finds no group of that id: the request never reached another record.
    EXPECT_EQ(testing::noticeOf(state().notices(), NoticeOwner::onPage(Page::Graph)), "This group does not exist.") << id.toStdString();
  }
}

}  // namespace
}  // namespace sylvarin
