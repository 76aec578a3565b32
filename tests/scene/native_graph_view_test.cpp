#include "scene/views/native_graph_view.h"

#include "frame_compare.h"
#include "scene_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>

namespace sylvarin {
namespace {

using testing::card;
using testing::sampleItems;
using K = GraphItem::Kind;

// A shown view over the sample scene, with line edits before and after it in
// the focus chain. The camera is at the origin and zoom 1, so a widget point
// is the world point. Frames run by hand on a manual clock.
struct ViewFixture {
  testing::ManualExecutor painters;
  ManualClock clock;
  double t = 100;
  GraphScene scene{QSizeF(1100, 800), painters};
  testing::SceneCalls calls;
  QWidget window;
  QLineEdit* before;
  NativeGraphView* view;
  QLineEdit* after;

  explicit ViewFixture(QList<GraphItem> items = sampleItems()) {
    scene.cameraClock = [this] { return t; };
    scene.setPaused(true);  // no timer: frames only when the test says
    calls.install(scene);
    before = new QLineEdit(&window);
    before->setGeometry(0, 0, 1100, 30);
    view = new NativeGraphView(scene, &window, clock);
    view->setGeometry(0, 30, 1100, 800);
    after = new QLineEdit(&window);
    after->setGeometry(0, 830, 1100, 30);
    QWidget::setTabOrder(before, view);
    QWidget::setTabOrder(view, after);
    window.resize(1100, 860);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::setActiveWindow(&window);
    view->setFocus();
    view->showMenu = [](QMenu*, QPoint) {};  // offscreen Qt cannot pop menus up
    scene.replace(items, Camera{0, 0, 1});
    frame();
  }
  ~ViewFixture() { QApplication::setActiveWindow(nullptr); }

  void frame(double advance = 0) {
    t += advance;
    view->frameDriver().tick();
  }
  void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons,
             Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QMouseEvent event(type, at, view->mapToGlobal(at), button, buttons, mods);
    QApplication::sendEvent(view, &event);
  }
  void press(QPointF at, Qt::KeyboardModifiers mods = Qt::NoModifier, Qt::MouseButton b = Qt::LeftButton) {
    mouse(QEvent::MouseButtonPress, at, b, b, mods);
  }
  void drag(QPointF to, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    mouse(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton, mods);
  }
  void release(QPointF at, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, mods);
  }
  void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(view, Qt::Key(k), mods); }
  void keyUp(int k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyRelease(view, Qt::Key(k), mods); }
  const GraphItem& item(const QString& id) const { return scene.items()[scene.itemByID.value(id)]; }
};

TEST(NativeGraphViewPointer, ClickOpensAndAFourPointMoveReportsMoved) {
  ViewFixture f;
  f.press({185, 470});
  f.drag({187, 471});  // 2.2 points: still a click
  f.release({187, 471});
  EXPECT_EQ(f.calls.opened, QStringList{"e1"});
  EXPECT_EQ(f.scene.focusedID, QStringLiteral("e1"));
  EXPECT_TRUE(f.calls.moves.isEmpty());

  f.press({185, 470});
  f.drag({189, 470});
  f.release({189, 470});
  EXPECT_EQ(f.calls.opened, QStringList{"e1"});
  ASSERT_EQ(f.calls.moves.size(), 1);
  EXPECT_DOUBLE_EQ(f.item("e1").frame.x, 104);
  EXPECT_EQ(f.scene.hoverBlockedID, QStringLiteral("e1"));
}

TEST(NativeGraphViewPointer, ControlDragOntoAHeaderAsksToAttach) {
  ViewFixture f;
  f.press({385, 470}, Qt::ControlModifier);  // e2, under v1
  EXPECT_TRUE(f.scene.attachmentGesture);
  f.drag({395, 470}, Qt::ControlModifier);
  f.drag({785, 330}, Qt::ControlModifier);  // e2 now just under v2's header
  EXPECT_EQ(f.scene.attachmentTarget, QStringLiteral("v2"));
  f.frame();
  EXPECT_DOUBLE_EQ(f.scene.sprites.value("v2")->colorBlendFactor(), 0.15);  // the target is highlighted
  f.release({785, 330}, Qt::ControlModifier);
  ASSERT_EQ(f.calls.membershipDrops.size(), 1);
  EXPECT_EQ(f.calls.membershipDrops[0].entity, QStringLiteral("e2"));
  EXPECT_EQ(f.calls.membershipDrops[0].varrow, QStringLiteral("v2"));
  EXPECT_EQ(f.calls.membershipDrops[0].point, QPointF(700, 260));
  EXPECT_TRUE(f.scene.interactionPending);
  EXPECT_TRUE(f.calls.opened.isEmpty());
  // While the drop is applied, presses do nothing.
  f.press({185, 470});
  EXPECT_FALSE(f.scene.pointerIsDown);
}

TEST(NativeGraphViewPointer, ControlDragReleasedFarFromHeadersAsksToDetach) {
  ViewFixture f;
  f.press({385, 470}, Qt::ControlModifier);
  f.drag({385, 770}, Qt::ControlModifier);
  f.release({385, 770}, Qt::ControlModifier);
  ASSERT_EQ(f.calls.membershipDrops.size(), 1);
  EXPECT_EQ(f.calls.membershipDrops[0].varrow, QString());
}

TEST(NativeGraphViewPointer, LettingGoOfControlPutsTheCardBack) {
  ViewFixture f;
  f.press({385, 470}, Qt::ControlModifier);
  f.drag({600, 300}, Qt::ControlModifier);
  EXPECT_NE(f.item("e2").frame.x, 300);
  f.keyUp(Qt::Key_Control);
  EXPECT_FALSE(f.scene.pointerIsDown);
  EXPECT_DOUBLE_EQ(f.item("e2").frame.x, 300);
  EXPECT_DOUBLE_EQ(f.item("e2").frame.y, 400);
  f.release({600, 300});
  EXPECT_TRUE(f.calls.membershipDrops.isEmpty());
  EXPECT_TRUE(f.calls.moves.isEmpty());
}

TEST(NativeGraphViewPointer, LettingGoOfShiftCompletesABranchDrag) {
  ViewFixture f;
  f.press({190, 225}, Qt::ShiftModifier);  // v1's header
  EXPECT_TRUE(f.scene.branchGesture);
  f.drag({200, 225}, Qt::ShiftModifier);
  f.drag({240, 225}, Qt::ShiftModifier);
  f.keyUp(Qt::Key_Shift);
  EXPECT_FALSE(f.scene.pointerIsDown);
  ASSERT_EQ(f.calls.moves.size(), 1);
  EXPECT_DOUBLE_EQ(f.item("v1").frame.x, 150);
  EXPECT_DOUBLE_EQ(f.item("e3").frame.x, 550);
  EXPECT_DOUBLE_EQ(f.item("e4").frame.x, 700);  // another branch stays
}

TEST(NativeGraphViewPointer, SAndShiftMarqueeAsksForAGroupOnlyAfterADrag) {
  ViewFixture f;
  f.scene.selected = {QStringLiteral("e4")};
  QTest::keyPress(f.view, Qt::Key_S);
  EXPECT_TRUE(f.view->sHeld());
  f.press({60, 380}, Qt::ShiftModifier);
  f.release({60, 380}, Qt::ShiftModifier);
  EXPECT_TRUE(f.calls.groupSelections.isEmpty());

  f.press({60, 380}, Qt::ShiftModifier);
  f.drag({320, 420}, Qt::ShiftModifier);  // overlaps e1 and e2
  EXPECT_FALSE(f.scene.marquee()->path().isEmpty());
  f.release({320, 420}, Qt::ShiftModifier);
  ASSERT_EQ(f.calls.groupSelections.size(), 1);
  EXPECT_EQ(f.calls.groupSelections[0], (QSet<QString>{"e1", "e2"}));  // from an empty base
  EXPECT_TRUE(f.scene.marquee()->path().isEmpty());
  QTest::keyRelease(f.view, Qt::Key_S);
  EXPECT_FALSE(f.view->sHeld());
}

TEST(NativeGraphViewPointer, ShiftClickTogglesAndShiftDragAddsToTheSelection) {
  ViewFixture f;
  f.press({185, 470}, Qt::ShiftModifier);
  f.release({185, 470}, Qt::ShiftModifier);
  EXPECT_EQ(f.scene.selected, QSet<QString>{"e1"});
  EXPECT_TRUE(f.calls.opened.isEmpty());
  f.press({690, 380}, Qt::ShiftModifier);
  f.drag({720, 420}, Qt::ShiftModifier);
  f.release({720, 420}, Qt::ShiftModifier);
  EXPECT_EQ(f.scene.selected, (QSet<QString>{"e1", "e4"}));
  EXPECT_TRUE(f.calls.groupSelections.isEmpty());
}

TEST(NativeGraphViewPointer, DraggingTheSelectionOverAGroupDropsIntoIt) {
  QList<GraphItem> items = sampleItems();
  ViewFixture f(items);
  f.scene.groups = {GraphGroup{"criterion:g", "Warm", {"e3"}, Rect()},
                    GraphGroup{"criterion:other", "Other", {"e4"}, Rect()}};
  f.press({185, 470});  // e1 alone
  ASSERT_EQ(f.scene.groupDropCandidates.size(), 1);  // e4 lies in another varrow
  EXPECT_EQ(f.scene.groupDropCandidates[0].id, QStringLiteral("criterion:g"));
  f.drag({195, 470});
  f.drag({585, 470});  // e1's centre onto e3
  EXPECT_EQ(f.scene.groupDropTarget, QStringLiteral("criterion:g"));
  f.release({585, 470});
  ASSERT_EQ(f.calls.moves.size(), 1);
  ASSERT_EQ(f.calls.groupDrops.size(), 1);
  EXPECT_EQ(f.calls.groupDrops[0].first, QStringLiteral("criterion:g"));
  EXPECT_EQ(f.calls.groupDrops[0].second, QSet<QString>{"e1"});
}

TEST(NativeGraphViewPointer, PanMovesTheCameraAndReportsItWithoutCoast) {
  ViewFixture f;
  f.press({1000, 700});
  f.drag({1010, 700});
  f.drag({1030, 690});
  EXPECT_DOUBLE_EQ(f.scene.cameraState.x, 30);
  EXPECT_DOUBLE_EQ(f.scene.cameraState.y, -10);
  f.t += 0.5;  // released long after the last movement: no glide
  f.release({1030, 690});
  ASSERT_EQ(f.calls.cameras.size(), 1);
  EXPECT_FALSE(f.scene.cameraMotion.coast);
}

TEST(NativeGraphViewPointer, RightClickMenusTable) {
  ViewFixture f;
  f.scene.groups = {GraphGroup{"criterion:g", "Warm", {"e1", "e2"}, Rect()}};
  QStringList built;
  f.scene.contextMenuBuilder = [&](const QString& id) {
    built.append("card " + id);
    return ActionMenu{{QStringLiteral("Open"), [] {}}, ActionMenuItem::separatorItem(),
                      ActionMenuItem::submenuItem(QStringLiteral("Move to"), {{QStringLiteral("V2"), [] {}}})};
  };
  f.scene.groupMenuBuilder = [&](const GraphGroup& g) {
    built.append("group " + g.id);
    return ActionMenu{{QStringLiteral("Rename"), [] {}}};
  };
  const Rect label = f.scene.groupLabelFrame(f.scene.groups[0]);
  const QPointF onLabel(label.midX(), 800 - label.midY());
  struct Row {
    const char* name;
    QPointF at;
    bool groupBuilder;
    QString expected;
  } rows[] = {
      {"label", onLabel, true, "group criterion:g"},
      {"label without a group builder falls through to nothing below", onLabel, false, ""},
      {"card", {385, 470}, true, "card e2"},
      {"empty canvas", {1000, 100}, true, ""},
  };
  for (const Row& r : rows) {
    built.clear();
    auto keep = f.scene.groupMenuBuilder;
    if (!r.groupBuilder) f.scene.groupMenuBuilder = nullptr;
    f.press(r.at, Qt::NoModifier, Qt::RightButton);
    f.scene.groupMenuBuilder = keep;
    EXPECT_EQ(built.join(","), r.expected) << r.name;
    if (QMenu* menu = f.view->lastMenu()) {
      if (r.expected == "card e2") {
        const auto actions = menu->actions();
        ASSERT_EQ(actions.size(), 3);
        EXPECT_TRUE(actions[1]->isSeparator());
        ASSERT_TRUE(actions[2]->menu());
        EXPECT_EQ(actions[2]->menu()->title(), QStringLiteral("Move to"));
      }
      delete menu;
    }
    EXPECT_FALSE(f.scene.pointerIsDown) << r.name;
  }
  // A label above a card: without the group builder the card's menu comes.
  QList<GraphItem> items = sampleItems();
  items.append(card("e5", K::entity, "v1", Rect(84, 360, 170, 30)));
  ViewFixture g(items);
  g.scene.groups = {GraphGroup{"criterion:g", "Warm", {"e1"}, Rect()}};
  QString asked;
  g.scene.contextMenuBuilder = [&](const QString& id) {
    asked = id;
    return ActionMenu{};
  };
  const Rect l = g.scene.groupLabelFrame(g.scene.groups[0]);
  g.press(QPointF(l.minX() + 4, 800 - l.midY()), Qt::NoModifier, Qt::RightButton);
  EXPECT_EQ(asked, QStringLiteral("e5"));
}

// Group names and varrow paths come from the service: an ampersand in one
// is shown as written, never taken as a keyboard mnemonic.
TEST(NativeGraphViewMenus, AnAmpersandInATitleIsNoMnemonic) {
  ActionMenu items;
  items.append({QStringLiteral("R&D"), [] {}});
  items.append(ActionMenuItem::submenuItem(QStringLiteral("Group by"), {{QStringLiteral("Q&A"), [] {}}}));
  std::unique_ptr<QMenu> menu(NativeGraphView::buildMenu(items, nullptr));
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("R&&D"));
  EXPECT_TRUE(QKeySequence::mnemonic(actions[0]->text()).isEmpty());
  ASSERT_TRUE(actions[1]->menu());
  EXPECT_EQ(actions[1]->menu()->actions().value(0)->text(), QStringLiteral("Q&&A"));
}

TEST(NativeGraphViewZoom, AWheelNotchZoomsByTheButtonsStepAndATouchpadByItsPixels) {
  struct Row {
    const char* name;
    QPoint pixel, angle;
    double factor;
  } rows[] = {
      {"wheel notch forward", {}, {0, 120}, 1.18},
      {"wheel notch back", {}, {0, -120}, 1 / 1.18},
      {"half a notch of a high-resolution wheel", {}, {0, 60}, std::sqrt(1.18)},
      {"precise delta of 10", {0, 10}, {0, 30}, std::exp(0.02)},
      {"precise delta back", {0, -25}, {0, -75}, std::exp(-0.05)},
      {"horizontal only", {}, {120, 0}, 1},
  };
  for (const Row& r : rows) {
    ViewFixture f;
    f.scene.replace(sampleItems(), Camera{0, 0, 0.5});
    f.scene.motion = false;  // applies at once
    QWheelEvent wheel(QPointF(550, 400), f.view->mapToGlobal(QPointF(550, 400)), r.pixel, r.angle, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(f.view, &wheel);
    EXPECT_NEAR(f.scene.cameraState.zoom, 0.5 * r.factor, 1e-12) << r.name;
  }
  ViewFixture f;
  f.press({1000, 700});
  f.drag({1010, 700});
  const double zoom = f.scene.cameraState.zoom;
  QWheelEvent wheel(QPointF(550, 400), f.view->mapToGlobal(QPointF(550, 400)), {}, {0, 120}, Qt::LeftButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(f.view, &wheel);
  EXPECT_EQ(f.scene.cameraState.zoom, zoom);  // ignored while dragging
  EXPECT_FALSE(f.scene.cameraMotion.zoom);
}

// While a drop is being committed the scene ignores presses; moving with the
// button down then is no drag: no closed hand, and the wheel still zooms.
TEST(NativeGraphViewPointer, AnIgnoredPressStartsNoDrag) {
  ViewFixture f;
  f.scene.motion = false;  // zooms apply at once
  f.scene.interactionPending = true;
  f.press({1000, 700});
  f.drag({1040, 700});
  EXPECT_FALSE(f.scene.pointerIsDown);
  EXPECT_FALSE(f.view->pointerDragging());
  EXPECT_NE(f.view->cursor().shape(), Qt::ClosedHandCursor);
  QWheelEvent wheel(QPointF(550, 400), f.view->mapToGlobal(QPointF(550, 400)), {}, {0, -120}, Qt::LeftButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(f.view, &wheel);
  EXPECT_NEAR(f.scene.cameraState.zoom, 1 / GraphCamera::zoomStep, 1e-12);
  f.release({1040, 700});
  EXPECT_TRUE(f.calls.cameras.size() == 1);  // the zoom, nothing from the release
}

TEST(NativeGraphViewPointer, DeactivationDuringADragCancelsItAndShowsTheArrow) {
  ViewFixture f;
  f.press({190, 225}, Qt::ShiftModifier);  // a branch drag
  f.drag({260, 225}, Qt::ShiftModifier);
  EXPECT_TRUE(f.view->pointerDragging());
  QEvent deactivate(QEvent::WindowDeactivate);
  QApplication::sendEvent(f.view, &deactivate);
  EXPECT_FALSE(f.scene.pointerIsDown);
  EXPECT_FALSE(f.view->pointerDragging());
  EXPECT_EQ(f.view->cursor().shape(), Qt::ArrowCursor);
  EXPECT_DOUBLE_EQ(f.item("v1").frame.x, 100);  // the branch went back
  EXPECT_TRUE(f.calls.moves.isEmpty());
  // Without a drag the cursor is left alone.
  f.view->setCursor(Qt::OpenHandCursor);
  QApplication::sendEvent(f.view, &deactivate);
  EXPECT_EQ(f.view->cursor().shape(), Qt::OpenHandCursor);
}

TEST(NativeGraphViewPointer, HoverAndCursor) {
  ViewFixture f;
  f.mouse(QEvent::MouseMove, {185, 470}, Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(f.scene.hoveredID, QStringLiteral("e1"));
  EXPECT_EQ(f.view->cursor().shape(), Qt::PointingHandCursor);
  f.mouse(QEvent::MouseMove, {1000, 100}, Qt::NoButton, Qt::NoButton);
  EXPECT_FALSE(f.scene.hoveredID);
  EXPECT_EQ(f.view->cursor().shape(), Qt::OpenHandCursor);
}

TEST(NativeGraphViewKeys, KeyTable) {
  struct Row {
    const char* name;
    std::optional<QString> focus;
    int key;
    Qt::KeyboardModifiers mods;
    std::function<void(ViewFixture&)> check;
  };
  const Row rows[] = {
      {"Return opens the focused card", "e1", Qt::Key_Return, Qt::NoModifier,
       [](ViewFixture& f) { EXPECT_EQ(f.calls.opened, QStringList{"e1"}); }},
      {"Control-Return still opens", "e1", Qt::Key_Return, Qt::ControlModifier,
       [](ViewFixture& f) { EXPECT_EQ(f.calls.opened, QStringList{"e1"}); }},
      {"Space opens", "e2", Qt::Key_Space, Qt::NoModifier,
       [](ViewFixture& f) { EXPECT_EQ(f.calls.opened, QStringList{"e2"}); }},
      {"Shift-Space toggles an entity", "e2", Qt::Key_Space, Qt::ShiftModifier,
       [](ViewFixture& f) { EXPECT_EQ(f.scene.selected, QSet<QString>{"e2"}); }},
      {"Shift-Space on a header does nothing", "v1", Qt::Key_Space, Qt::ShiftModifier,
       [](ViewFixture& f) { EXPECT_TRUE(f.scene.selected.isEmpty()); }},
      {"Right moves the focused card 24", "e1", Qt::Key_Right, Qt::NoModifier,
       [](ViewFixture& f) {
         EXPECT_DOUBLE_EQ(f.item("e1").frame.x, 124);
         EXPECT_EQ(f.calls.moves.size(), 1);
       }},
      {"Shift-Right moves it 120", "e1", Qt::Key_Right, Qt::ShiftModifier,
       [](ViewFixture& f) { EXPECT_DOUBLE_EQ(f.item("e1").frame.x, 220); }},
      {"Shift-Up moves a varrow's branch 120 up", "v1", Qt::Key_Up, Qt::ShiftModifier,
       [](ViewFixture& f) {
         EXPECT_DOUBLE_EQ(f.item("v1").frame.y, 80);
         EXPECT_DOUBLE_EQ(f.item("e3").frame.y, 280);
         EXPECT_DOUBLE_EQ(f.item("e4").frame.y, 400);
       }},
      {"Left with no focus pans the content right", std::nullopt, Qt::Key_Left, Qt::NoModifier,
       [](ViewFixture& f) {
         EXPECT_DOUBLE_EQ(f.scene.cameraState.x, 24);
         EXPECT_EQ(f.calls.cameras.size(), 1);
       }},
      {"Up with the root focused pans the content up", "wendrel", Qt::Key_Up, Qt::NoModifier,
       [](ViewFixture& f) { EXPECT_DOUBLE_EQ(f.scene.cameraState.y, -24); }},
      {"Control-A selects every entity, off-screen too", std::nullopt, Qt::Key_A, Qt::ControlModifier,
       [](ViewFixture& f) { EXPECT_EQ(f.scene.selected, (QSet<QString>{"e1", "e2", "e3", "e4", "far"})); }},
      {"Control-Z undoes", std::nullopt, Qt::Key_Z, Qt::ControlModifier,
       [](ViewFixture& f) { EXPECT_EQ(f.calls.undos, 1); }},
      {"Control-Shift-Z redoes", std::nullopt, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier,
       [](ViewFixture& f) {
         EXPECT_EQ(f.calls.redos, 1);
         EXPECT_EQ(f.calls.undos, 0);
       }},
      {"Escape clears selection and focus", "e1", Qt::Key_Escape, Qt::NoModifier,
       [](ViewFixture& f) {
         EXPECT_TRUE(f.scene.selected.isEmpty());
         EXPECT_FALSE(f.scene.focusedID);
       }},
  };
  for (const Row& r : rows) {
    QList<GraphItem> items = sampleItems();
    items.append(card("far", K::entity, "v2", Rect(9000, 9000, 170, 140)));
    ViewFixture f(items);
    f.scene.focusedID = r.focus;
    if (r.key == Qt::Key_Escape) f.scene.selected = {QStringLiteral("e1")};
    SCOPED_TRACE(r.name);
    f.key(r.key, r.mods);
    r.check(f);
  }
}

TEST(NativeGraphViewKeys, GroupSelectionMovesWithTheArrowsAndAPendingDropBlocksThem) {
  ViewFixture f;
  f.scene.groups = {GraphGroup{"criterion:g", "Warm", {"e1", "e2"}, Rect()}};
  f.scene.selectGroup(f.scene.groups[0]);
  f.scene.focusedID = QStringLiteral("e4");
  f.key(Qt::Key_Down);
  EXPECT_DOUBLE_EQ(f.item("e1").frame.y, 424);
  EXPECT_DOUBLE_EQ(f.item("e2").frame.y, 424);
  EXPECT_DOUBLE_EQ(f.item("e4").frame.y, 400);
  f.scene.interactionPending = true;
  f.key(Qt::Key_Down);
  EXPECT_DOUBLE_EQ(f.item("e1").frame.y, 424);
  EXPECT_EQ(f.scene.cameraState, (Camera{0, 0, 1}));
}

TEST(NativeGraphViewKeys, EscapeDuringAnAttachDragPutsTheCardBack) {
  ViewFixture f;
  f.press({385, 470}, Qt::ControlModifier);
  f.drag({600, 300}, Qt::ControlModifier);
  f.key(Qt::Key_Escape);
  EXPECT_FALSE(f.scene.pointerIsDown);
  EXPECT_DOUBLE_EQ(f.item("e2").frame.x, 300);
  EXPECT_FALSE(f.scene.focusedID);
}

TEST(NativeGraphViewKeys, TabWalksTheCardsInReadingOrderAndLeavesAtEitherEnd) {
  ViewFixture f;
  QStringList walked;
  for (int i = 0; i < 7; ++i) {
    f.key(Qt::Key_Tab);
    ASSERT_TRUE(f.scene.focusedID);
    walked.append(*f.scene.focusedID);
  }
  EXPECT_EQ(walked, (QStringList{"wendrel", "v1", "v2", "e1", "e2", "e3", "e4"}));
  EXPECT_EQ(f.scene.hoveredID, QStringLiteral("e4"));  // an entity card is highlighted
  EXPECT_TRUE(f.view->hasFocus());
  f.key(Qt::Key_Tab);
  EXPECT_FALSE(f.scene.focusedID);
  EXPECT_TRUE(f.after->hasFocus());
  f.view->setFocus();
  f.key(Qt::Key_Tab);
  EXPECT_EQ(f.scene.focusedID, QStringLiteral("wendrel"));
  EXPECT_FALSE(f.scene.hoveredID);  // a header is not highlighted
  f.scene.focusedID.reset();
  f.key(Qt::Key_Backtab, Qt::ShiftModifier);  // no focus: leaves at once
  EXPECT_TRUE(f.before->hasFocus());
}

TEST(NativeGraphViewAccessibility, CardsInViewThenGroupLabels) {
  QList<GraphItem> items = sampleItems();
  items.append(card("far", K::entity, "v2", Rect(9000, 9000, 170, 140)));
  ViewFixture f(items);
  f.scene.groups = {GraphGroup{"criterion:g", "Warm", {"e1", "e2"}, Rect()},
                    GraphGroup{"criterion:away", "Away", {"far"}, Rect()}};
  QAccessibleInterface* graph = QAccessible::queryAccessibleInterface(f.view);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->role(), QAccessible::Grouping);
  EXPECT_EQ(graph->text(QAccessible::Name), QStringLiteral("Graph"));
  ASSERT_EQ(graph->childCount(), 8);
  QStringList names;
  for (int i = 0; i < 8; ++i) names.append(graph->child(i)->text(QAccessible::Name));
  EXPECT_EQ(names, (QStringList{"WENDREL", "V1", "V2", "E1", "E2", "E3", "E4", "Select group Warm"}));
  QAccessibleInterface* e1 = graph->child(3);
  EXPECT_EQ(e1->role(), QAccessible::Button);
  EXPECT_EQ(e1->parent(), graph);
  EXPECT_EQ(e1->rect(), QRect(f.view->mapToGlobal(QPoint(100, 400)), QSize(170, 140)));
  const auto e1Id = QAccessible::uniqueId(e1);
  e1->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(f.calls.opened, QStringList{"e1"});

  ASSERT_EQ(graph->childCount(), 8);
  EXPECT_EQ(QAccessible::uniqueId(graph->child(3)), e1Id);  // kept while in view
  graph->child(7)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(f.scene.selectedGroup, QStringLiteral("criterion:g"));

  f.scene.cameraState = Camera{-3000, 0, 1};  // nothing in view
  EXPECT_EQ(graph->childCount(), 0);
  f.scene.cameraState = Camera{0, 0, 1};
  ASSERT_EQ(graph->childCount(), 8);
  EXPECT_NE(QAccessible::uniqueId(graph->child(3)), e1Id);  // a new element after leaving
}

// Tab rebuilds the element list; every child served afterwards must be one of
// the view's current elements (a freed one would be read after its deletion).
TEST(NativeGraphViewAccessibility, ChildrenServedAfterTabAreTheCurrentElements) {
  ViewFixture f;
  f.scene.groups = {GraphGroup{"criterion:g", "Warm", {"e1", "e2"}, Rect()},
                    GraphGroup{"criterion:h", "Cold", {"e4"}, Rect()}};
  QAccessibleInterface* graph = QAccessible::queryAccessibleInterface(f.view);
  ASSERT_TRUE(graph);
  const int count = graph->childCount();
  ASSERT_EQ(count, 9);
  QAccessibleInterface* label = graph->child(7);
  f.key(Qt::Key_Tab);
  f.key(Qt::Key_Tab);
  const auto current = f.view->currentAccessibleChildren();
  ASSERT_EQ(current.size(), count);
  EXPECT_EQ(graph->child(7), label);  // the group's element outlives the rebuilds
  for (int i = 0; i < count; ++i) {
    QAccessibleInterface* child = graph->child(i);
    ASSERT_TRUE(current.contains(child)) << i;
    EXPECT_EQ(child->role(), QAccessible::Button);
    EXPECT_FALSE(child->text(QAccessible::Name).isEmpty());
    EXPECT_EQ(graph->indexOfChild(child), i);
  }
  EXPECT_EQ(graph->child(8)->text(QAccessible::Name), QStringLiteral("Select group Cold"));
  f.scene.groups.removeLast();
  ASSERT_EQ(graph->childCount(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(f.view->currentAccessibleChildren().contains(graph->child(i)));
  EXPECT_FALSE(graph->child(8));
}

// A shown view whose frames come from its own timer on the system clock, as
// in the program (camera motions run in real time); the painters run only
// when the test says.
struct LiveView {
  testing::ManualExecutor painters;
  GraphScene scene{QSizeF(1100, 800), painters};
  QWidget window;
  NativeGraphView* view;

  LiveView(bool forest, bool motion) {
    view = new NativeGraphView(scene, &window);
    // What these tests count (frames, the parts painted) must not hang on
    // how long a tile takes on a loaded machine: a frame over its budget
    // leaves tiles for later and asks for the whole view once they come.
    testing::drawEverything(view->renderer());
    view->setGeometry(0, 0, 1100, 800);
    window.resize(1100, 800);
    scene.replace(sampleItems(), Camera{0, 0, 0.5});
    scene.motion = motion;
    scene.setForest(forest);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  ~LiveView() { QApplication::setActiveWindow(nullptr); }
  FrameDriver& driver() { return view->frameDriver(); }
  // Runs the event loop until the frames rest.
  bool settle(int milliseconds = 3000) {
    return QTest::qWaitFor([this] { return view->frameDriver().idle(); }, milliseconds);
  }
  // Ticks and presents over `ms` of event-loop time.
  std::pair<std::uint64_t, std::uint64_t> framesOver(int ms) {
    const auto ticks = driver().ticks(), presents = driver().presents();
    QTest::qWait(ms);
    return {driver().ticks() - ticks, driver().presents() - presents};
  }
};

TEST(NativeGraphViewFrames, NothingMovingMeansNoTimerAndNoFrames) {
  struct Row {
    const char* name;
    bool forest, motion;
  } rows[] = {
      {"plain graph, motion on", false, true},
      {"plain graph, reduced motion", false, false},
      {"forest, reduced motion", true, false},
  };
  for (const Row& r : rows) {
    LiveView v(r.forest, r.motion);
    ASSERT_TRUE(v.settle()) << r.name;
    EXPECT_GE(v.driver().presents(), 1u) << r.name;  // the first picture was drawn
    const auto [ticks, presents] = v.framesOver(300);
    EXPECT_EQ(ticks, 0u) << r.name;
    EXPECT_EQ(presents, 0u) << r.name;
    EXPECT_FALSE(v.driver().running()) << r.name;
  }
  // The forest with motion on sways and drifts: its frames keep coming.
  LiveView swaying(true, true);
  EXPECT_FALSE(swaying.settle(500));
  EXPECT_GT(swaying.framesOver(300).first, 0u);
}

// The regions the view is asked to paint.
struct PaintRegions : QObject {
  QList<QRegion> regions;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) regions.append(static_cast<QPaintEvent*>(event)->region());
    return false;
  }
};

// A change at rest repaints what it touched, not the whole view.
TEST(NativeGraphViewFrames, AHoverRepaintsOnlyWhereTheCardIs) {
  LiveView v(false, true);
  ASSERT_TRUE(v.settle());
  v.painters.runAll();
  // The window's activation repaints the whole view once: before the count.
  QApplication::setActiveWindow(&v.window);
  ASSERT_TRUE(v.settle());
  PaintRegions paints;
  v.view->installEventFilter(&paints);
  QMouseEvent move(QEvent::MouseMove, QPointF(100, 230), v.view->mapToGlobal(QPointF(100, 230)), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(v.view, &move);
  ASSERT_TRUE(v.settle());
  ASSERT_EQ(v.scene.hoveredID, QStringLiteral("e1"));
  ASSERT_FALSE(paints.regions.isEmpty());
  // The card e1 lies at (50, 200) to (135, 270) in the view, growing on hover.
  const QRect card(50, 200, 85, 70);
  for (const QRegion& region : paints.regions) {
    EXPECT_TRUE(region.intersects(card)) << region.boundingRect().x() << "," << region.boundingRect().y();
    EXPECT_LT(region.boundingRect().width() * region.boundingRect().height(), 1100 * 800 / 10);
  }
}

// A change over most of the view in many pieces is painted as the whole
// view: under a clip of many rectangles every picture would go through the
// raster engine's spans and its painting threads.
TEST(NativeGraphViewFrames, AChangeOverMostOfTheViewRepaintsTheWholeView) {
  LiveView v(false, true);
  ASSERT_TRUE(v.settle());
  v.painters.runAll();
  ASSERT_TRUE(v.settle());
  PaintRegions paints;
  v.view->installEventFilter(&paints);
  // Four blocks over the view's quarters, a gap between them.
  auto* cover = v.scene.tree().addChild(std::make_unique<SceneNode>());
  cover->setLayer(SceneLayer::top);
  cover->setZPosition(50);
  QImage white(8, 8, QImage::Format_ARGB32_Premultiplied);
  white.fill(Qt::white);
  const auto texture = std::make_shared<SceneTexture>(white, QSizeF(8, 8));
  for (int i = 0; i < 4; ++i) {
    auto* block = cover->addChild(std::make_unique<SpriteNode>());
    block->setTexture(texture);
    block->setAnchor(QPointF(0, 0));
    block->setSize(QSizeF(530, 385));
    block->setPosition(QPointF(i % 2 ? 560 : 5, i / 2 ? 410 : 5));
  }
  v.driver().wake();
  ASSERT_TRUE(v.settle());
  ASSERT_FALSE(paints.regions.isEmpty());
  EXPECT_EQ(paints.regions.last(), QRegion(v.view->rect()));
}

// A change where the view's parent cuts it off (a window smaller than the
// view) is not asked for: it would never be painted, and with it the part
// asked for would grow into the whole view.
TEST(NativeGraphViewFrames, AChangeWhereTheViewIsCutOffAsksForNoPaint) {
  LiveView v(false, true);
  v.window.resize(600, 400);
  ASSERT_TRUE(v.settle());
  v.painters.runAll();
  ASSERT_TRUE(v.settle());
  ASSERT_EQ(v.view->visibleRegion(), QRegion(0, 0, 600, 400));
  PaintRegions paints;
  v.view->installEventFilter(&paints);
  auto* cover = v.scene.tree().addChild(std::make_unique<SceneNode>());
  cover->setLayer(SceneLayer::top);
  cover->setZPosition(50);
  QImage white(8, 8, QImage::Format_ARGB32_Premultiplied);
  white.fill(Qt::white);
  const auto texture = std::make_shared<SceneTexture>(white, QSizeF(8, 8));
  // Two blocks where the view is cut off, at its right and its bottom, and a
  // small one where it shows: together over three quarters of the view.
  for (const QRectF& at : {QRectF(602, 0, 498, 800), QRectF(0, 0, 602, 398), QRectF(20, 580, 200, 200)}) {
    auto* block = cover->addChild(std::make_unique<SpriteNode>());
    block->setTexture(texture);
    block->setAnchor(QPointF(0, 0));
    block->setSize(at.size());
    block->setPosition(at.topLeft());
  }
  v.driver().wake();
  ASSERT_TRUE(v.settle());
  ASSERT_FALSE(paints.regions.isEmpty());
  for (const QRegion& region : paints.regions) {
    const QRect bounds = region.boundingRect();
    EXPECT_TRUE(QRect(0, 0, 600, 400).contains(bounds));
    // The small block's place, not the part of the view that shows.
    EXPECT_LE(bounds.width() * bounds.height(), 240 * 240) << bounds.width() << "x" << bounds.height();
  }
}

TEST(NativeGraphViewFrames, AChangeAtRestDrawsAndTheFramesRestAgain) {
  struct Row {
    const char* name;
    std::function<void(LiveView&)> change;
    std::function<bool(LiveView&)> done;
  } rows[] = {
      {"an animated zoom",
       [](LiveView& v) { v.scene.magnify(1.5, QPointF(550, 400), true); },
       [](LiveView& v) { return std::abs(v.scene.cameraState.zoom - 0.75) < 1e-9; }},
      {"the feeder's camera",
       [](LiveView& v) {
         v.scene.setCamera(Camera{40, 0, 0.5});
       },
       [](LiveView& v) { return v.scene.world()->position().x() == 40; }},
      {"a card texture painted",
       [](LiveView& v) { v.painters.runAll(); },
       [](LiveView& v) { return v.scene.pendingRaster.isEmpty(); }},
      {"the pointer over a card",
       [](LiveView& v) {
         QApplication::setActiveWindow(&v.window);
         QMouseEvent move(QEvent::MouseMove, QPointF(100, 230), v.view->mapToGlobal(QPointF(100, 230)),
                          Qt::NoButton, Qt::NoButton, Qt::NoModifier);
         QApplication::sendEvent(v.view, &move);
       },
       [](LiveView& v) { return v.scene.hoveredID == QStringLiteral("e1"); }},
  };
  for (const Row& r : rows) {
    LiveView v(false, true);
    ASSERT_TRUE(v.settle()) << r.name;
    const std::uint64_t before = v.driver().presents();
    r.change(v);
    EXPECT_TRUE(v.driver().running()) << r.name;
    ASSERT_TRUE(v.settle()) << r.name;
    EXPECT_GT(v.driver().presents(), before) << r.name;
    EXPECT_TRUE(r.done(v)) << r.name;
    EXPECT_EQ(v.framesOver(100).first, 0u) << r.name;
  }
}

// Hiding the window stops the camera where it stands (as any interruption
// does) and the frames at once; shown again, the view draws what changed
// meanwhile and rests.
TEST(NativeGraphViewFrames, AHiddenWindowDrawsNoneAndCatchesUpWhenShown) {
  LiveView v(false, true);
  ASSERT_TRUE(v.settle());
  v.scene.magnify(1.5, QPointF(550, 400), true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return v.scene.cameraState.zoom > 0.55; }, 2000));
  v.window.hide();  // mid-animation
  EXPECT_FALSE(v.driver().running());
  EXPECT_FALSE(v.scene.cameraMotion.zoom);
  const auto [ticks, presents] = v.framesOver(300);
  EXPECT_EQ(ticks, 0u);
  EXPECT_EQ(presents, 0u);
  v.scene.setCamera(Camera{40, 0, 0.5});  // the feeder's change while hidden draws nothing either
  EXPECT_EQ(v.framesOver(50).first, 0u);
  const std::uint64_t before = v.driver().presents();
  v.window.show();
  EXPECT_TRUE(v.driver().running());
  ASSERT_TRUE(v.settle());
  EXPECT_GT(v.driver().presents(), before);
  EXPECT_EQ(v.scene.world()->position().x(), 40);
  EXPECT_EQ(v.scene.world()->xScale(), 0.5);
}

// A minimised window's view stays visible to Qt: the frames stay stopped
// through anything that would resume them (the application active again, the
// graph page shown again) until the window is restored.
TEST(NativeGraphViewFrames, AMinimisedWindowDrawsNoneUntilRestored) {
  LiveView v(true, true);  // the forest sways: frames would keep coming
  ASSERT_TRUE(QTest::qWaitFor([&] { return v.driver().presents() > 0; }, 2000));
  v.window.showMinimized();
  ASSERT_TRUE(v.view->isVisible());
  EXPECT_FALSE(v.driver().running());
  v.scene.setPaused(true);
  v.scene.setPaused(false);  // resumed while still minimised
  v.scene.dirty = true;
  EXPECT_FALSE(v.driver().running());
  EXPECT_EQ(v.framesOver(200).first, 0u);
  v.window.showNormal();
  EXPECT_TRUE(v.driver().running());
  EXPECT_GT(v.framesOver(200).second, 0u);
}

}  // namespace
}  // namespace sylvarin
