/*
 * Checks the card and caption sizes worked out for a header from its name, whether it is the root,
 * and an optional logo. The expected numbers add fixed margins to the width and height of the
 * content, which is either text wrapped at 300 or a scaled logo, and then apply floors. Only a
 * width that hangs on the glyphs of a short name is checked by range.
 */
#include "graph/header_metrics.h"

#include "ui/type_scale.h"

#include <QFontDatabase>
#include <QFontInfo>

#include <gtest/gtest.h>

using namespace sylvarin;

TEST(HeaderMetrics, MeasuresInGeistMedium) {
  ASSERT_TRUE(QFontDatabase::families().contains("Geist")) << "the shipped font must be registered";
  const QFont font = TypeScale::native(14, QFont::Medium);
  // QFont only repeats the family that was asked for, while QFontInfo names the one Qt really
  // uses, so a silent substitute shows up here.
  EXPECT_EQ(QFontInfo(font).family(), "Geist");
  EXPECT_EQ(font.weight(), QFont::Medium);
}

TEST(HeaderMetrics, FixedRootHeader) {
  EXPECT_EQ(HeaderMetrics::sizes("Wendrel", true, std::nullopt), (HeaderSizes{{480, 64}, {174, 36}}));
  // Any logo, even an empty description, is measured like any other name.
  EXPECT_NE(HeaderMetrics::sizes("Wendrel", true, QJsonObject()), (HeaderSizes{{480, 64}, {174, 36}}));
  EXPECT_NE(HeaderMetrics::sizes("Wendrel", false, std::nullopt), (HeaderSizes{{480, 64}, {174, 36}}));
}

TEST(HeaderMetrics, EmptyNameTakesTheMinimumSizes) {
  EXPECT_EQ(HeaderMetrics::sizes("", false, std::nullopt), (HeaderSizes{{412, 64}, {64, 36}}));
  EXPECT_EQ(HeaderMetrics::sizes("", true, std::nullopt), (HeaderSizes{{346, 64}, {64, 36}}));
}

TEST(HeaderMetrics, ShortNameIsOneLineOfItsWidth) {
  const HeaderSizes s = HeaderMetrics::sizes("Clients", false, std::nullopt);
  EXPECT_GT(s.caption.width, 64);  // a measured, not a floor width
  EXPECT_LT(s.caption.width, 120);
  // Caption and card add 24 and 396 to the same text width. This holds only above the caption's
  // floor: an empty name would give 64 - 24 + 396 = 436, not 412.
  EXPECT_EQ(s.card.width, s.caption.width - 24 + 396);
  EXPECT_EQ(s.card.height, 64);
  EXPECT_EQ(s.caption.height, 36);  // 21 + 12 rounds up to the floor
}

TEST(HeaderMetrics, LongNamesWrapAtThreeHundred) {
  const QString twoLines = QString("Northwind Traders International Holdings and Partners").repeated(1);
  const HeaderSizes s = HeaderMetrics::sizes(twoLines, false, std::nullopt);
  EXPECT_EQ(s.card.width, 300 + 396);
  EXPECT_EQ(s.caption.width, 324);
  EXPECT_EQ(s.card.height, 66);     // 42 + 24
  EXPECT_EQ(s.caption.height, 54);  // 42 + 12
}

TEST(HeaderMetrics, LogoScaling) {
  // 400 x 100 on the root: scale min(150/400, 48/100) = 0.375 -> 150 x 38.
  const HeaderSizes root = HeaderMetrics::sizes("A", true, QJsonObject{{"width", 400}, {"height", 100}});
  EXPECT_EQ(root.caption, (Size{174, 50}));
  EXPECT_EQ(root.card, (Size{480, 64}));
  // A varrow's logo is at most 130 wide.
  const HeaderSizes varrow = HeaderMetrics::sizes("A", false, QJsonObject{{"width", 400}, {"height", 100}});
  EXPECT_EQ(varrow.caption.width, 154);
  // A tall logo sets the height: 10 x 100 scales by 0.48 -> 5 x 48.
  const HeaderSizes tall = HeaderMetrics::sizes("", false, QJsonObject{{"width", 10}, {"height", 100}});
  // The width 5 + 396 = 401 stays under the floor of 412, while the heights are 48 + 24 = 72 and
  // 48 + 12 = 60.
  EXPECT_EQ(tall.card, (Size{412, 72}));
  EXPECT_EQ(tall.caption, (Size{64, 60}));

  const HeaderSizes plain = HeaderMetrics::sizes("A", false, std::nullopt);
  // A logo whose width or height is not a positive number counts as absent, so the name is
  // measured instead.
  const QJsonObject ignored[] = {
      {{"width", "400"}, {"height", 100}},
      {{"width", 400}, {"height", "100"}},
      {{"width", 0}, {"height", 100}},
      {{"width", -5}, {"height", 100}},
      {{"height", 100}},
      {{"width", 400}, {"height", 0}},
      {},
  };
  for (const QJsonObject& logo : ignored) {
    EXPECT_EQ(HeaderMetrics::sizes("A", false, logo), plain);
  }
}
