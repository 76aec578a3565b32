/*
 * Moves the pointer over real buttons in a shown window and reads back the cursor shape, the
 * highlight opacity and the painted pixels. Each button carries its own ControlCursor, found again
 * with ControlCursor::of, while ControlCursorRegions answers for a whole window by point and holds
 * the application-wide drag cursor. Tests that compare opacities straight after a move first turn
 * on reduced motion; the fade test turns it off and waits on the event loop.
 */
#include "ui/control_cursor.h"

#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui_test_support.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

// A window with two plain buttons side by side and an empty margin.
struct Window {
  QWidget window;
  PlainButton* first;
  PlainButton* second;

  Window() {
    auto* layout = new QHBoxLayout(&window);
    layout->setContentsMargins(20, 20, 20, 20);
    first = new PlainButton(QStringLiteral("Graph"));
    second = new PlainButton(QStringLiteral("Tasks"));
    first->setPadding(QMargins(12, 12, 12, 12));
    second->setPadding(QMargins(12, 12, 12, 12));
    layout->addWidget(first);
    layout->addWidget(second);
    window.resize(300, 100);
    testing::showWindow(&window);
  }

  // The point (2, 2) lies inside the 20-pixel layout margin, so neither button is under the
  // pointer.
  void leave() { testing::pointAt(&window, QPoint(2, 2)); }
};

// Samples near the left edge at half height, not the middle, where the title's glyphs could cover
// the colour. The 12-pixel padding set in Window keeps x = 4 free of text.
QColor centreOf(QWidget* widget) {
  const QImage image = testing::render(widget);
  // Left of the text, inside the padding: only the highlight lands there.
  return image.pixelColor(4, image.height() / 2);
}

TEST(ControlCursor, HoverHighlightsAtHalfBorderOnlyWhileHovered) {
  // With motion reduced the opacity takes its final value at once, so the exact comparisons below
  // need no waiting.
  testing::ScopedReduceMotion reduce(true);
  Window w;
  ControlCursor* cursor = ControlCursor::of(w.first);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(w.first->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(testing::near(centreOf(w.first), Qt::white));

  testing::pointAt(w.first);
  EXPECT_TRUE(cursor->hovering());
  EXPECT_DOUBLE_EQ(cursor->highlightOpacity(), 0.5);
  EXPECT_TRUE(testing::near(centreOf(w.first), testing::overWhite(Palette::border(), 0.5)));
  EXPECT_DOUBLE_EQ(ControlCursor::of(w.second)->highlightOpacity(), 0.0);

  // The pointer goes from one button to the other without a stop in the margin, so the first must
  // drop its highlight on that move alone.
  testing::pointAt(w.second);
  EXPECT_FALSE(cursor->hovering());
  EXPECT_DOUBLE_EQ(cursor->highlightOpacity(), 0.0);
  EXPECT_DOUBLE_EQ(ControlCursor::of(w.second)->highlightOpacity(), 0.5);
  w.leave();
  EXPECT_DOUBLE_EQ(ControlCursor::of(w.second)->highlightOpacity(), 0.0);
}

TEST(ControlCursor, HighlightFadesWhenMotionIsAllowed) {
  testing::ScopedReduceMotion reduce(false);
  Window w;
  ControlCursor* cursor = ControlCursor::of(w.first);
  testing::pointAt(w.first);
  // The fade starts from nothing and ends at half opacity.
  EXPECT_LT(cursor->highlightOpacity(), 0.5);
  // The comparison is exact, so the fade has to land on 0.5 itself and not merely come close. The
  // wait runs the event loop, which the animation needs to advance.
  EXPECT_TRUE(QTest::qWaitFor([&] { return cursor->highlightOpacity() == 0.5; }));
  w.leave();
  // Leaving starts a fade down from the present opacity; a jump to zero would fail here.
  EXPECT_GT(cursor->highlightOpacity(), 0.0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return cursor->highlightOpacity() == 0.0; }));
}

TEST(ControlCursor, DisabledControlShowsTheArrowAndNoHighlight) {
  testing::ScopedReduceMotion reduce(true);
  Window w;
  w.first->setEnabled(false);
  EXPECT_EQ(w.first->cursor().shape(), Qt::ArrowCursor);
  testing::pointAt(w.first);
  EXPECT_DOUBLE_EQ(ControlCursor::of(w.first)->highlightOpacity(), 0.0);
  EXPECT_TRUE(testing::near(centreOf(w.first), Qt::white));
  // Enabled again under the pointer: the hand and the highlight come back.
  w.first->setEnabled(true);
  // The pointer hasn't moved since the button was disabled, so enabling must restore the highlight
  // without a new enter event.
  EXPECT_EQ(w.first->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_DOUBLE_EQ(ControlCursor::of(w.first)->highlightOpacity(), 0.5);
}

// A highlight needs both the pointing hand and the flag: the hand with the flag off stays at 0.0,
// and so does an I-beam with it on.
TEST(ControlCursor, OnlyThePointingHandHighlights) {
  testing::ScopedReduceMotion reduce(true);
  struct Case {
    const char* name;
    Qt::CursorShape cursor;
    bool highlight;
    double opacity;
  };
  const Case cases[] = {
      {"pointing hand with highlight", Qt::PointingHandCursor, true, 0.5},
      {"pointing hand without highlight", Qt::PointingHandCursor, false, 0.0},
      {"I-beam with highlight", Qt::IBeamCursor, true, 0.0},
      {"open hand with highlight", Qt::OpenHandCursor, true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    // The button already has a ControlCursor from its own construction, so this is a second setup
    // of the same control. Afterwards the lookup must find the object returned here.
    ControlCursor* cursor = ControlCursor::apply(w.first, c.cursor, c.highlight);
    EXPECT_EQ(cursor, ControlCursor::of(w.first));
    EXPECT_EQ(w.first->cursor().shape(), c.cursor);
    testing::pointAt(w.first);
    EXPECT_DOUBLE_EQ(cursor->highlightOpacity(), c.opacity);
  }
}

TEST(ControlCursor, ClicksReachTheControl) {
  Window w;
  QSignalSpy clicks(w.first, &QAbstractButton::clicked);
  // The click lands in the padding near the corner, away from the title, where the highlight is
  // painted too.
  QTest::mouseClick(w.first, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
  EXPECT_EQ(clicks.count(), 1);
}

TEST(ControlCursorRegions, FindTheVisibleControlUnderAPoint) {
  Window w;
  // Created after the buttons and kept out of the layout, this widget covers the whole window once
  // shown. Only the parent is hidden, so the search has to respect the visibility of ancestors,
  // not just the label's own flag.
  auto* hiddenParent = new QWidget(&w.window);
  hiddenParent->setGeometry(0, 0, 300, 100);
  auto* covered = new QLabel(QStringLiteral("hidden"), hiddenParent);
  covered->setGeometry(0, 0, 300, 100);
  ControlCursor::apply(covered, Qt::IBeamCursor, false);
  hiddenParent->hide();

  const QPoint overFirst = w.first->mapTo(&w.window, w.first->rect().center());
  EXPECT_EQ(ControlCursorRegions::cursor(&w.window, overFirst), Qt::PointingHandCursor);
  EXPECT_EQ(ControlCursorRegions::cursor(&w.window, QPoint(2, 2)), std::nullopt);
  EXPECT_EQ(ControlCursorRegions::cursor(nullptr, overFirst), std::nullopt);

  // A disabled control still answers, with the arrow; nullopt is kept for points where no control
  // lies.
  w.first->setEnabled(false);
  EXPECT_EQ(ControlCursorRegions::cursor(&w.window, overFirst), Qt::ArrowCursor);

  // Shown again, the region over everything answers for the margin too.
  hiddenParent->show();
  EXPECT_EQ(ControlCursorRegions::cursor(&w.window, QPoint(2, 2)), Qt::IBeamCursor);
}

TEST(ControlCursorRegions, CanvasDragShowsTheClosedHandOverControls) {
  Window w;
  ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
  ControlCursorRegions::setCanvasDragging(true);
  // Qt keeps override cursors on a stack. Starting twice must push only one, or the single stop
  // below would leave the closed hand in place.
  ControlCursorRegions::setCanvasDragging(true);
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::ClosedHandCursor);
  EXPECT_TRUE(ControlCursorRegions::canvasDragging());
  ControlCursorRegions::setCanvasDragging(false);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  // The override only masks the cursors of widgets, so the button's own hand is unchanged after
  // the drag.
  EXPECT_EQ(w.first->cursor().shape(), Qt::PointingHandCursor);
}

}  // namespace
}  // namespace sylvarin
