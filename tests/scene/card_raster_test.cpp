/*
 * Checks how cards and header captions become bitmaps: the scale factor picked for a texture, the
 * key and comparisons made from its stamp, and the pixels drawn. The first three tests compare
 * plain values. The others build an item with entity(), render it in cardFont() and look at bitmap
 * sizes, single pixels or the rows textRows() finds. Most of the coordinates follow from the
 * default card of 170 × 140, so changing that size or the card's layout moves them.
 */
#include "scene/card_raster.h"

#include "ui/palette.h"
#include "ui/type_scale.h"

#include <QImage>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

// The frame starts at 0, 0, so at factor 1 a bitmap pixel is a point of the card.
GraphItem entity(const QString& name, Size size = {170, 140}) {
  GraphItem item;
  item.id = QStringLiteral("e1");
  item.name = name;
  item.kind = GraphItem::Kind::entity;
  item.frame = Rect(0, 0, size.width, size.height);
  return item;
}

QFont cardFont() { return TypeScale::native(14, QFont::Normal); }

// Rows (top to bottom) holding a pixel of text colour.
std::pair<int, int> textRows(const QImage& image) {
  // Stays −1 for both when no row matches; callers test first before they trust the range, whose
  // ends are both inclusive.
  int first = -1, last = -1;
  const QColor text = Palette::text();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Only opaque pixels within 40 of the text colour on each channel count, which leaves out
      // clear corners and glyph edges blended far towards white.
      if (c.alpha() == 255 && std::abs(c.red() - text.red()) < 40 && std::abs(c.green() - text.green()) < 40 &&
          std::abs(c.blue() - text.blue()) < 40) {
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  return {first, last};
}

TEST(CardTexture, FactorTable) {
  using K = GraphItem::Kind;
  struct Row {
    const char* name;
    K kind;
    bool hovered;
    double zoom, backing, factor;
  } rows[] = {
      {"2x display, zoom 0.3 rounds up to 1", K::entity, false, 0.3, 2, 1},
      {"2x display, hovered", K::entity, true, 0.3, 2, 2},
      {"2x display, zoom 0.12", K::entity, false, 0.12, 2, 0.25},
      {"1x display, zoom 0.5 exactly", K::entity, false, 0.5, 1, 0.5},
      {"1x display, zoom 0.51", K::entity, false, 0.51, 1, 1},
      {"1x display, hovered", K::entity, true, 0.2, 1, 1},
      {"1x display, header at zoom 0.12", K::varrow, false, 0.12, 1, 1},
      {"2x display, header at zoom 0.12", K::varrow, false, 0.12, 2, 2},
      {"1x display, hovered header", K::varrow, true, 1, 1, 1},
      {"root at zoom 1", K::root, false, 1, 2, 2},
  };
  // An unhovered entity gets zoom × backing rounded up to a power of two: 0.3 × 2 = 0.6 gives 1,
  // 0.12 × 2 = 0.24 gives 0.25, and exactly 0.5 stays. Hovered cards, headers and the root take
  // the full backing. These factors are exact in binary, so plain equality holds.
  for (const Row& r : rows) EXPECT_EQ(CardTexture::factor(r.kind, r.hovered, r.zoom, r.backing), r.factor) << r.name;
}

TEST(CardTexture, KeySpellsEveryFieldWithRoundTripNumbers) {
  TextureStamp stamp{QStringLiteral("Acme"), GraphItem::Kind::varrow, Size{170, 140.5}, QStringLiteral("v3"),
                     true, false, 0.25};
  EXPECT_EQ(CardTexture::key(QStringLiteral("id-1"), stamp),
            QStringLiteral("id-1:varrow:170.0x140.5:Acme:v3:true:false:0.25"));
  // Whole numbers keep a ".0" and others get the fewest digits that read back as the same double,
  // so equal values spell equal keys.
  EXPECT_EQ(CardTexture::number(0.1), QStringLiteral("0.1"));
  EXPECT_EQ(CardTexture::number(2), QStringLiteral("2.0"));
  EXPECT_EQ(CardTexture::number(1.0 / 3), QStringLiteral("0.3333333333333333"));
}

TEST(TextureStamp, SameContentIgnoresOnlyTheFactorAndSameCardAlsoTheThemeAndLogo) {
  TextureStamp a{QStringLiteral("A"), GraphItem::Kind::entity, Size{170, 140}, {}, false, false, 1};
  TextureStamp b = a;
  b.factor = 0.5;
  EXPECT_TRUE(a.sameContent(b));
  EXPECT_FALSE(a == b);
  // From here b differs from a in factor and forest together; sameCard must overlook both.
  b.forest = true;
  EXPECT_FALSE(a.sameContent(b));
  EXPECT_TRUE(a.sameCard(b));
  b.hasLogo = true;
  b.version = QStringLiteral("v2");
  EXPECT_FALSE(a.sameContent(b));
  EXPECT_TRUE(a.sameCard(b));
  // What the card's own picture shows besides its logo is never a moment behind.
  for (auto change : {+[](TextureStamp& s) { s.name = QStringLiteral("B"); },
                      +[](TextureStamp& s) { s.kind = GraphItem::Kind::varrow; },
                      +[](TextureStamp& s) { s.size = Size{170, 160}; }}) {
    // A fresh copy for each change, so that b and c differ in one field only and each field is
    // shown to matter by itself.
    TextureStamp c = b;
    change(c);
    EXPECT_FALSE(b.sameCard(c));
  }
}

TEST(CardRaster, BitmapIsTheCardSizeTimesTheFactor) {
  struct Row {
    double factor;
    QSize pixels;
  } rows[] = {{0.25, {42, 35}}, {0.5, {85, 70}}, {1, {170, 140}}, {2, {340, 280}}};
  for (const Row& r : rows) {
    // At 0.25 the width is 170 × 0.25 = 42.5 and 42 is expected: the half pixel is dropped, not
    // rounded up.
    const auto image = CardRaster::render(entity(QStringLiteral("Acme")), std::nullopt, r.factor, cardFont());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), r.pixels) << r.factor;
  }
  GraphItem header = entity(QStringLiteral("Clients"));
  header.kind = GraphItem::Kind::varrow;
  // A header is measured by captionSize, not by its frame: 120 × 40 at factor 2 gives 240 × 80.
  header.captionSize = Size{120, 40};
  EXPECT_EQ(CardRaster::render(header, std::nullopt, 2, cardFont())->size(), QSize(240, 80));
  // A size too large for a bitmap must give no image.
  EXPECT_EQ(CardRaster::render(entity(QStringLiteral("x"), {1e9, 10}), std::nullopt, 1, cardFont()), std::nullopt);
}

TEST(CardRaster, CardIsWhiteWithABorderAndClearCorners) {
  // With an empty name any text row found would be the card's own drawing mistaken for text.
  const auto image = CardRaster::render(entity(QString()), std::nullopt, 1, cardFont());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelColor(85, 70), QColor(Qt::white));
  EXPECT_EQ(image->pixelColor(0, 0).alpha(), 0);  // outside the rounded corner
  const QColor edge = image->pixelColor(85, 1);
  EXPECT_LT(edge.red(), 250);  // the border line
  EXPECT_EQ(textRows(*image).first, -1);
}

TEST(CardRaster, NameWithoutLogoIsCentredVertically) {
  const auto image = CardRaster::render(entity(QStringLiteral("Acme")), std::nullopt, 1, cardFont());
  const auto [first, last] = textRows(*image);
  ASSERT_GE(first, 0);
  // 70 is half of the card's 140; the 4 allows for ink that is not symmetrical about the line's
  // middle.
  EXPECT_NEAR((first + last) / 2.0, 70, 4);
}

TEST(CardRaster, ThreeLineNameUnderALogoShowsAtMost36Points) {
  QImage logo(40, 40, QImage::Format_ARGB32);
  logo.fill(Qt::red);
  const auto image = CardRaster::render(
      entity(QStringLiteral("Northwind Traders International Holdings Group Limited Partnership")), logo, 1,
      cardFont());
  ASSERT_TRUE(image);
  // The logo box is 16…154 wide and 14…94 high: fitted 80×80, centred.
  EXPECT_EQ(image->pixelColor(85, 54), QColor(Qt::red));
  // The fitted logo spans 85 ± 40, so 45 to 125: x = 40 lies inside the logo box but beside the
  // picture.
  EXPECT_EQ(image->pixelColor(40, 54), QColor(Qt::white));
  const auto [first, last] = textRows(*image);
  ASSERT_GE(first, 0);
  // The caption strip is its own bottom 8 points up, at most 36 high.
  EXPECT_GE(first, 140 - 8 - 36);
  EXPECT_LE(last, 140 - 8);
}

TEST(CardRaster, HeaderWithALogoShowsOnlyTheLogo) {
  GraphItem header = entity(QStringLiteral("Clients"));
  header.kind = GraphItem::Kind::varrow;
  header.captionSize = Size{200, 60};
  QImage logo(100, 10, QImage::Format_ARGB32);
  logo.fill(Qt::red);
  const auto image = CardRaster::render(header, logo, 1, cardFont());
  ASSERT_TRUE(image);
  // Fitted into 176×48 at 12/6: width-bound, 176×17.6 centred.
  EXPECT_EQ(image->pixelColor(13, 30), QColor(Qt::red));
  // The logo is 17.6 high about y = 30, from 21.2 to 38.8, so y = 15 is still bare background.
  EXPECT_EQ(image->pixelColor(100, 15), QColor(Qt::white));
  EXPECT_EQ(textRows(*image).first, -1);
}

}  // namespace
}  // namespace sylvarin
