/*
 * Checks PlainButton from three sides: the text it hands to its base class and to accessibility,
 * the size hint it computes, and the pixels it draws. The title is kept as given while the base
 * text holds an escaped form, so both are read. Size checks rebuild the expected width from the
 * button's own font, which keeps them independent of the installed fonts.
 */
#include "ui/plain_button.h"

#include "ui/control_cursor.h"
#include "ui/palette.h"
#include "ui/type_scale.h"
#include "ui_test_support.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QKeySequence>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace sylvarin {
namespace {

TEST(PlainButton, TitleIsPlainTextAndMakesNoMnemonic) {
  QWidget window;
  auto* button = new PlainButton(QStringLiteral("R&D"), &window);
  button->resize(button->sizeHint());
  testing::showWindow(&window);
  // The base text doubles the ampersand, which makes no mnemonic.
  EXPECT_EQ(button->text(), QStringLiteral("R&&D"));
  // In Qt button text a single ampersand would turn the D into an Alt+D shortcut.
  EXPECT_TRUE(QKeySequence::mnemonic(button->text()).isEmpty());
  EXPECT_EQ(button->title(), QStringLiteral("R&D"));
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("R&D"));
}

TEST(PlainButton, SizeHoldsSymbolTitleAndPadding) {
  PlainButton button(QStringLiteral("Pinned"));
  button.setFont(TypeScale::native(14, QFont::Normal));
  button.setPadding(QMargins(8, 12, 8, 12));
  // Text advances are fractional, so the width is rounded up; rounding down could clip the last
  // letter.
  const int title = static_cast<int>(std::ceil(QFontMetricsF(button.font()).horizontalAdvance(QStringLiteral("Pinned"))));
  EXPECT_EQ(button.sizeHint().width(), 8 + title + 8);
  button.setSymbol(QStringLiteral("chevron.down"));
  button.setSymbolSize(12);
  button.setSpacing(6);
  // The symbol adds its own 12 pixels and the 6 of spacing, so the hint grows by 18 over the title
  // alone.
  EXPECT_EQ(button.sizeHint().width(), 8 + 12 + 6 + title + 8);
  // The height must hold at least the 12-pixel symbol and 12 of padding above and below, 36 in
  // all.
  EXPECT_GE(button.sizeHint().height(), 12 + 24);
  // Plain buttons show the hand with the hover highlight unless told otherwise.
  ASSERT_NE(ControlCursor::of(&button), nullptr);
  EXPECT_TRUE(ControlCursor::of(&button)->drawsHighlight());
}

TEST(PlainButton, TitleIsDrawnInItsColourAndMutedWhenDisabled) {
  QWidget window;
  auto* button = new PlainButton(QStringLiteral("Graph"), &window);
  button->setFont(TypeScale::native(17.5, QFont::Bold));
  button->setTextColor(Palette::accent());
  button->resize(button->sizeHint());
  testing::showWindow(&window);
  // Finds the text colour without knowing where the glyphs lie: smoothed edges blend towards the
  // light background, so the darkest pixel comes from inside a stroke. An empty drawing yields
  // white, which fails the first check.
  auto darkest = [&] {
    const QImage image = testing::render(button);
    QColor best(Qt::white);
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        if (pixel.lightness() < best.lightness()) {
          best = pixel;
        }
      }
    }
    return best;
  };
  EXPECT_TRUE(testing::near(darkest(), Palette::accent(), 12));
  button->setEnabled(false);
  // The wider tolerance makes this negative check stricter, as a slight change of shade would not
  // pass. Accent and muted are 50 apart in red alone, 168 against 118.
  EXPECT_FALSE(testing::near(darkest(), Palette::accent(), 40));
}

}  // namespace
}  // namespace sylvarin
