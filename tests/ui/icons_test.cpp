/*
 * Draws the symbols by name and inspects the resulting pixels for presence, colour and size. Most
 * checks go through inkOf, which counts solid pixels and compares them with the colour asked for.
 * The rest covers reuse of a picture already drawn and the null results for names that don't
 * resolve.
 */
#include "ui/icons.h"

#include "ui/palette.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

// The symbols the shell's views name.
const char* const symbols[] = {
    "sidebar.left",        "gearshape",
    "square.and.pencil",   "chevron.down",
    "chevron.right",       "minus",
    "plus",                "arrow.up.left.and.arrow.down.right",
    "rectangle.compress.vertical", "rectangle.expand.vertical",
    "square.grid.2x2",     "arrow.uturn.backward",
    "arrow.uturn.forward", "square.dashed",
    "speaker.wave.2",      "speaker.slash",
};

// Counts pixels that are drawn, and whether all of them are in `colour`.
struct Ink {
  int pixels = 0;
  // This starts true and stays so for an empty picture, so it means something only together with a
  // pixel count above zero.
  bool allInColour = true;
};

Ink inkOf(const QPixmap& pixmap, const QColor& colour) {
  Ink ink;
  // ARGB32 isn't premultiplied, so colour channels can be compared directly, whatever format the
  // pixmap had.
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      // Smoothed edges are partly transparent and are skipped: a pixel half covered has an alpha
      // near 128 and doesn't count.
      if (pixel.alpha() > 200) {
        ++ink.pixels;
        ink.allInColour = ink.allInColour && testing::near(pixel, colour, 3);
      }
    }
  }
  return ink;
}

TEST(Icons, EverySymbolShipsAndDrawsInTheColourAskedFor) {
  for (const char* name : symbols) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Icons::exists(QString::fromLatin1(name)));
    const QPixmap pixmap = Icons::pixmap(QString::fromLatin1(name), QSize(32, 32), Palette::accent(), 2.0);
    ASSERT_FALSE(pixmap.isNull());
    // The size asked for is logical: 32 by 32 at a ratio of 2.0 gives 64 by 64 real pixels.
    EXPECT_EQ(pixmap.size(), QSize(64, 64));
    const Ink ink = inkOf(pixmap, Palette::accent());
    EXPECT_GT(ink.pixels, 20);
    EXPECT_TRUE(ink.allInColour);
  }
}

TEST(Icons, IconDrawsAtAnySizeAndMutesWhenDisabled) {
  const QIcon icon = Icons::symbol(QStringLiteral("gearshape"), Palette::text());
  ASSERT_FALSE(icon.isNull());
  const Ink normal = inkOf(icon.pixmap(QSize(48, 48)), Palette::text());
  EXPECT_GT(normal.pixels, 40);
  EXPECT_TRUE(normal.allInColour);
  // Disabled: half-transparent muted strokes, so no fully opaque text-coloured ink.
  const Ink disabled = inkOf(icon.pixmap(QSize(48, 48), QIcon::Disabled), Palette::text());
  // Half transparency puts the alpha near 128, below the threshold of 200 in inkOf, so the count
  // is zero whatever the muted colour is.
  EXPECT_EQ(disabled.pixels, 0);
}

// A symbol asked for again in the same look is the picture drawn before
// (buttons repaint with the view under them), and another look draws anew.
TEST(Icons, ASymbolAskedForAgainIsThePictureDrawnBefore) {
  const QPixmap first = Icons::pixmap(QStringLiteral("plus"), QSize(16, 16), Palette::text(), 2.0);
  const QPixmap again = Icons::pixmap(QStringLiteral("plus"), QSize(16, 16), Palette::text(), 2.0);
  ASSERT_FALSE(first.isNull());
  // Copies of one QPixmap share a cache key, while a newly drawn one gets its own, so equal keys
  // prove that nothing was drawn again.
  EXPECT_EQ(again.cacheKey(), first.cacheKey());
  // Each variant changes just one of name, colour, ratio and size, so leaving any of them out of
  // the lookup makes one comparison fail.
  for (const QPixmap& other : {Icons::pixmap(QStringLiteral("minus"), QSize(16, 16), Palette::text(), 2.0),
                               Icons::pixmap(QStringLiteral("plus"), QSize(16, 16), Palette::accent(), 2.0),
                               Icons::pixmap(QStringLiteral("plus"), QSize(16, 16), Palette::text(), 1.0),
                               Icons::pixmap(QStringLiteral("plus"), QSize(20, 20), Palette::text(), 2.0)})
    EXPECT_NE(other.cacheKey(), first.cacheKey());
  EXPECT_EQ(inkOf(again, Palette::text()).pixels, inkOf(first, Palette::text()).pixels);
}

// A name is not a path. The symbol "plus" exists, yet "Symbols/plus" is refused, as are a step to
// the parent folder and a leading dot. The results are null, not blank pictures, so a caller can
// test for them.
TEST(Icons, UnknownOrMalformedNamesGiveNothing) {
  for (const char* name : {"no.such.symbol", "", "../sylvarin", "Symbols/plus", ".hidden"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Icons::exists(QString::fromLatin1(name)));
    EXPECT_TRUE(Icons::symbol(QString::fromLatin1(name), Palette::text()).isNull());
    EXPECT_TRUE(Icons::pixmap(QString::fromLatin1(name), QSize(16, 16), Palette::text()).isNull());
  }
}

}  // namespace
}  // namespace sylvarin
