/*
 * Builds the brand widget from its shipped drawing and from unreadable paths, then checks its
 * size, accessible name and drawn pixels. Placement is checked twice: through markRect on a live
 * widget, and through the static fitted with plain numbers, which needs no file. A mark that can't
 * be loaded must shrink the widget to nothing instead of holding a blank frame.
 */
#include "ui/brand.h"

#include "ui/palette.h"
#include "support/temporary_home.h"
#include "ui_test_support.h"

#include <QAccessible>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

TEST(Brand, ShippedMarkFillsItsFrameAndIsAnnounced) {
  Brand brand;
  // Without a mark the widget is 0 by 0 and the ratios below would divide by zero, so the test
  // stops here.
  ASSERT_TRUE(brand.hasMark());
  EXPECT_EQ(brand.size(), QSize(162, 58));
  EXPECT_EQ(brand.sizeHint(), QSize(162, 58));
  EXPECT_EQ(brand.accessibleName(), QStringLiteral("Sylvarin"));
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&brand);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::Graphic);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Sylvarin"));
  // The mark is drawn inside the frame with its own proportions.
  const QRectF mark = brand.markRect();
  EXPECT_TRUE(QRectF(0, 0, 162, 58).adjusted(-0.01, -0.01, 0.01, 0.01).contains(mark));
  EXPECT_NEAR(mark.width() / mark.height(), brand.markSize().width() / brand.markSize().height(), 0.01);

  const QImage image = testing::render(&brand);
  int accent = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      accent += testing::near(image.pixelColor(x, y), Palette::accent(), 4) ? 1 : 0;
    }
  }
  EXPECT_GT(accent, 200);
}

// The smaller of the two scales wins and the spare room is halved. An image of 324 by 58 in a
// frame of 162 by 58 scales by min(0.5, 1) to 162 by 29, which leaves (58 - 29) / 2 = 14.5 above
// it. An empty image or frame must give an empty rectangle.
TEST(Brand, FittingKeepsTheAspectAndCentres) {
  struct Case {
    const char* name;
    QSizeF image;
    QRectF bounds;
    QRectF expected;
  };
  const Case cases[] = {
      {"same shape", {162, 58}, {0, 0, 162, 58}, {0, 0, 162, 58}},
      {"wider image", {324, 58}, {0, 0, 162, 58}, {0, 14.5, 162, 29}},
      {"taller image", {58, 58}, {0, 0, 162, 58}, {52, 0, 58, 58}},
      {"small image grows", {16.2, 5.8}, {10, 20, 162, 58}, {10, 20, 162, 58}},
      {"empty image", {0, 0}, {0, 0, 162, 58}, {}},
      {"empty frame", {162, 58}, {0, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QRectF got = Brand::fitted(c.image, c.bounds);
    EXPECT_NEAR(got.x(), c.expected.x(), 1e-9);
    EXPECT_NEAR(got.y(), c.expected.y(), 1e-9);
    EXPECT_NEAR(got.width(), c.expected.width(), 1e-9);
    EXPECT_NEAR(got.height(), c.expected.height(), 1e-9);
  }
}

TEST(Brand, UnreadableMarkLeavesAnEmptyPlace) {
  const QString dir = testing::makePrivateDirectory();
  QFile text(dir + QStringLiteral("/not-an-image.svg"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("plain words, no drawing");
  // Closing flushes the buffered words to disk, so the widget meets a file that has content but no
  // drawing.
  text.close();
  for (const QString& file : {dir + QStringLiteral("/missing.svg"), text.fileName(), dir}) {
    SCOPED_TRACE(file.toStdString());
    Brand brand(file);
    EXPECT_FALSE(brand.hasMark());
    EXPECT_EQ(brand.size(), QSize(0, 0));
    EXPECT_EQ(brand.sizeHint(), QSize(0, 0));
    EXPECT_TRUE(brand.accessibleName().isEmpty());
    EXPECT_TRUE(brand.markRect().isEmpty());
  }
}

}  // namespace
}  // namespace sylvarin
