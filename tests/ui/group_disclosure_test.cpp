/*
 * Drives a collapsible section by mouse, arrow keys, accessibility and direct calls, and checks
 * that header, content and announced state agree. The header takes the input and shows the
 * chevron, while the section owns the expanded state, shows or hides the content and paints the
 * hover background. Input from the user is reported through expandedChanged; a state set by the
 * caller is not. Hover tests rely on a spare widget under the section as a place to move the
 * pointer to.
 */
#include "ui/group_disclosure.h"

#include "ui/control_cursor.h"
#include "ui/palette.h"
#include "ui_test_support.h"

#include <QAccessible>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

// A section over a spare widget to point at, the way the sidebar stacks them.
struct Section {
  QWidget window;
  GroupDisclosure* section;
  QLabel* content;
  QWidget* below;

  explicit Section(bool expanded) {
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    section = new GroupDisclosure(QStringLiteral("Today"));
    content = new QLabel(QStringLiteral("Quarterly review"));
    content->setMinimumHeight(40);
    section->setContent(content);
    // Set before the window is shown and before a test attaches its spy, so the starting state
    // never counts as a change.
    section->setExpanded(expanded);
    below = new QWidget;
    below->setFixedHeight(40);
    layout->addWidget(section);
    layout->addWidget(below);
    // The stretch takes the spare height of the 200-pixel window, so the section isn't pulled
    // taller than it needs.
    layout->addStretch();
    window.resize(260, 200);
    testing::showWindow(&window);
  }
};

TEST(GroupDisclosure, ClickAnywhereInTheHeaderRowToggles) {
  Section s(false);
  DisclosureHeader* header = s.section->header();
  EXPECT_GE(header->height(), 36);
  EXPECT_EQ(header->width(), s.section->width());
  EXPECT_FALSE(s.content->isVisible());
  EXPECT_EQ(header->symbol(), QStringLiteral("chevron.right"));
  EXPECT_EQ(header->cursor().shape(), Qt::PointingHandCursor);

  QSignalSpy changes(s.section, &GroupDisclosure::expandedChanged);
  // Far right of the row, well past the title.
  QTest::mouseClick(header, Qt::LeftButton, Qt::NoModifier, QPoint(header->width() - 4, header->height() / 2));
  // The count is asserted, not just expected, because the next line indexes into the recorded
  // signals.
  ASSERT_EQ(changes.count(), 1);
  EXPECT_TRUE(changes.at(0).at(0).toBool());
  EXPECT_TRUE(s.section->isExpanded());
  EXPECT_TRUE(s.content->isVisible());
  EXPECT_EQ(header->symbol(), QStringLiteral("chevron.down"));

  // The opposite end of the row, close to the top left corner, must toggle just as well.
  QTest::mouseClick(header, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
  ASSERT_EQ(changes.count(), 2);
  EXPECT_FALSE(changes.at(1).at(0).toBool());
  EXPECT_FALSE(s.content->isVisible());
}

// Left and right set a state instead of toggling it: right on an expanded section leaves it
// expanded, where a toggle would collapse it. Up and down must change nothing.
TEST(GroupDisclosure, ArrowKeysSetTheState) {
  struct Case {
    const char* name;
    bool expanded;
    Qt::Key key;
    bool after;
  };
  const Case cases[] = {
      {"left collapses", true, Qt::Key_Left, false},
      {"right expands", false, Qt::Key_Right, true},
      {"right keeps expanded", true, Qt::Key_Right, true},
      {"left keeps collapsed", false, Qt::Key_Left, false},
      {"up does nothing", true, Qt::Key_Up, true},
      {"down does nothing", false, Qt::Key_Down, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Section s(c.expanded);
    s.section->header()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(s.section->header(), c.key);
    EXPECT_EQ(s.section->isExpanded(), c.after);
    EXPECT_EQ(s.content->isVisible(), c.after);
  }
}

// A caller that mirrors the state in a model can set it from there without getting its own change
// back as a signal.
TEST(GroupDisclosure, CallerStateShowsWithoutEcho) {
  Section s(false);
  QSignalSpy changes(s.section, &GroupDisclosure::expandedChanged);
  s.section->setExpanded(true);
  EXPECT_TRUE(s.content->isVisible());
  s.section->setExpanded(false);
  EXPECT_FALSE(s.content->isVisible());
  EXPECT_EQ(changes.count(), 0);
}

TEST(GroupDisclosure, AnnouncesTitleAndStateButNotTheChevron) {
  Section s(false);
  // This interface is fetched once and read again after the state changes, so its value and flags
  // must come from the live section.
  QAccessibleInterface* header = QAccessible::queryAccessibleInterface(s.section->header());
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->role(), QAccessible::Button);
  EXPECT_EQ(header->text(QAccessible::Name), QStringLiteral("Today"));
  EXPECT_EQ(header->text(QAccessible::Value), QStringLiteral("Collapsed"));
  EXPECT_TRUE(header->state().expandable);
  EXPECT_TRUE(header->state().collapsed);
  // The chevron is decoration, so it must not appear as a child; the collapsed and expanded flags
  // carry its meaning.
  EXPECT_EQ(header->childCount(), 0);

  s.section->setExpanded(true);
  EXPECT_EQ(header->text(QAccessible::Value), QStringLiteral("Expanded"));
  EXPECT_TRUE(header->state().expanded);

  // Pressing through accessibility toggles like a click.
  ASSERT_NE(header->actionInterface(), nullptr);
  header->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_FALSE(s.section->isExpanded());
}

TEST(GroupDisclosure, HoveringTheHeaderHighlightsTheWholeSection) {
  testing::ScopedReduceMotion reduce(true);
  Section s(true);
  // The header itself draws no highlight of its own.
  EXPECT_FALSE(ControlCursor::of(s.section->header())->drawsHighlight());

  // Only the header starts the highlight. The section begins expanded so that there is visible
  // content to point at.
  testing::pointAt(s.content);
  EXPECT_DOUBLE_EQ(s.section->backgroundOpacity(), 0.0);

  testing::pointAt(s.section->header());
  EXPECT_DOUBLE_EQ(s.section->backgroundOpacity(), 0.25);
  // The background lies behind the content too.
  const QImage image = testing::render(s.section);
  // Four pixels in from the bottom right corner stays clear of the label's text and of the
  // section's edge, so the sample is pure background.
  const QPoint inContent = s.content->geometry().bottomRight() - QPoint(4, 4);
  EXPECT_TRUE(testing::near(image.pixelColor(inContent), testing::overWhite(Palette::border(), 0.25)));

  testing::pointAt(s.below);
  EXPECT_DOUBLE_EQ(s.section->backgroundOpacity(), 0.0);
}

TEST(GroupDisclosure, HighlightFadesWhenMotionIsAllowed) {
  testing::ScopedReduceMotion reduce(false);
  Section s(false);
  testing::pointAt(s.section->header());
  // Read straight after the pointer arrives, the opacity must still be on its way up.
  EXPECT_LT(s.section->backgroundOpacity(), 0.25);
  EXPECT_TRUE(QTest::qWaitFor([&] { return s.section->backgroundOpacity() == 0.25; }));
  testing::pointAt(s.below);
  // The fade down starts from 0.25, so something is still visible just after the pointer leaves.
  EXPECT_GT(s.section->backgroundOpacity(), 0.0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return s.section->backgroundOpacity() == 0.0; }));
}

}  // namespace
}  // namespace sylvarin
