/*
 * Pins the palette's colours to literal channel values, so that changing a shade has to be done
 * here as well. Accessors are called twice and the addresses compared, which requires them to
 * return references to lasting objects instead of building a colour per call. The leaf colours
 * come as one sequence whose order is checked too.
 */
#include "ui/palette.h"

#include <gtest/gtest.h>

#include <functional>

namespace sylvarin {
namespace {

struct Token {
  const char* name;
  // Holds the accessor itself, not its colour, so that the loop can call it twice. It has to
  // return a reference: one returning by value would leave this reference dangling.
  std::function<const QColor&()> colour;
  int red, green, blue, alpha;
};

TEST(Palette, EveryTokenHasItsValue) {
  const Token tokens[] = {
      {"text", Palette::text, 37, 42, 51, 255},
      {"muted", Palette::muted, 118, 105, 119, 255},
      {"accent", Palette::accent, 168, 23, 85, 255},
      {"border", Palette::border, 232, 225, 231, 255},
      {"canvas", Palette::canvas, 255, 255, 255, 255},
      {"grid", Palette::grid, 238, 233, 237, 255},
      {"wire", Palette::wire, 125, 86, 121, 255},
      {"grass", Palette::grass, 198, 213, 161, 255},
      {"grassLight", Palette::grassLight, 219, 228, 186, 255},
      {"grassDark", Palette::grassDark, 169, 191, 131, 255},
      {"soilDark", Palette::soilDark, 187, 170, 128, 255},
      {"soilLight", Palette::soilLight, 250, 243, 223, 255},
      {"stone", Palette::stone, 163, 163, 138, 255},
      {"stoneLight", Palette::stoneLight, 222, 217, 187, 255},
      {"grassBlade", Palette::grassBlade, 118, 149, 84, 255},
      {"sandMiddle", Palette::sandMiddle, 237, 233, 206, 255},
      {"sand", Palette::sand, 238, 228, 205, 255},
      {"sandEdge", Palette::sandEdge, 228, 228, 190, 255},
      {"trunk", Palette::trunk, 128, 116, 81, 255},
      {"shadow", Palette::shadow, 80, 101, 69, 38},
      {"cloudLight", Palette::cloudLight, 251, 252, 241, 255},
      {"cloudBody", Palette::cloudBody, 233, 238, 224, 255},
      {"cloudShade", Palette::cloudShade, 213, 223, 201, 255},
  };
  for (const Token& token : tokens) {
    SCOPED_TRACE(token.name);
    // Bound by reference, since a copy would have its own address and fail the identity check
    // below.
    const QColor& colour = token.colour();
    EXPECT_EQ(colour.red(), token.red);
    EXPECT_EQ(colour.green(), token.green);
    EXPECT_EQ(colour.blue(), token.blue);
    EXPECT_EQ(colour.alpha(), token.alpha);
    // Made once: every access hands out the very same object.
    EXPECT_EQ(&colour, &token.colour());
  }
  // The one translucent token: an alpha of 38 out of 255 is about 0.149.
  EXPECT_NEAR(Palette::shadow().alphaF(), 0.149, 0.001);
}

TEST(Palette, LeavesAreFiveColoursInOrder) {
  const auto& leaves = Palette::leaves();
  // Asserted, not merely expected, because the loop below indexes five entries.
  ASSERT_EQ(leaves.size(), 5u);
  const int expected[5][3] = {{84, 111, 67}, {111, 137, 81}, {137, 164, 97}, {169, 187, 117}, {195, 207, 141}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // QColor's equality includes alpha, so each leaf colour must also be fully opaque.
    EXPECT_EQ(leaves[i], QColor(expected[i][0], expected[i][1], expected[i][2], 255));
  }
  // The identity check covers the whole container, so callers may keep a reference to it.
  EXPECT_EQ(&leaves, &Palette::leaves());
}

}  // namespace
}  // namespace sylvarin
