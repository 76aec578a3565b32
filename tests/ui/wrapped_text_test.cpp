// A wrapped, selectable text: laid out once per width however often a
// layout asks about it, its height that of its lines, its text selected with
// the pointer and copied.
#include "ui/wrapped_text.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QTest>
#include <QTextLayout>
#include <QVBoxLayout>

using namespace sylvarin;

namespace wrapped_text_test {

TEST(WrappedText, IsLaidOutOncePerWidthAndGrowsWithItsLines) {
  const QString page = QStringLiteral("The company runs three sites and buys through a central office. ").repeated(60);
  const struct {
    const char* name;
    QString text;
    int width;
    bool wraps;
  } cases[] = {
      {"one short line", QStringLiteral("Not added"), 400, false},
      {"a page of prose", page, 400, true},
      {"one word longer than the width", QString(3000, u'x'), 300, true},
      {"empty", QString(), 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* text = new WrappedText;
    layout->addWidget(text, 0, Qt::AlignTop);
    text->setText(c.text);
    window.resize(c.width, 2000);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    text->repaint();
    const int made = text->layoutsMade();
    const int shownWidth = text->width();
    const int height = text->heightForWidth(shownWidth);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(text->heightForWidth(shownWidth), height);
    text->repaint();
    EXPECT_EQ(text->layoutsMade(), made);
    const int line = QFontMetrics(text->font()).lineSpacing();
    if (c.wraps)
      EXPECT_GT(height, 2 * line);
    else
      EXPECT_LE(height, line + 1);
    EXPECT_EQ(text->height(), height);
  }
}

// Each pass of a layout asks for the height at the hint's width too: a text
// of pages shown at another width is not laid out again for it, and once it
// is shown at that width, its height is its lines' again.
TEST(WrappedText, IsNotLaidOutAgainForALayoutsHintAndTakesItsLinesWhereShown) {
  const QString pages =
      QStringLiteral("The plant manager and the head of purchasing meet us on Monday at the central office.\n").repeated(40);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* text = new WrappedText;
  layout->addWidget(text, 0, Qt::AlignTop);
  text->setText(pages);
  const int hint = text->sizeHint().width();
  window.resize(hint + 300, 4000);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  text->repaint();
  ASSERT_EQ(text->width(), hint + 300);
  // A new text while shown, as a page's next read brings: laid out once, at
  // the width it is shown at, however often the layout asks.
  const int made = text->layoutsMade();
  text->setText(pages + QStringLiteral("One line more."));
  for (int i = 0; i < 3; ++i) {
    layout->invalidate();
    layout->activate();
    (void)window.sizeHint();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    text->repaint();
  }
  EXPECT_EQ(text->layoutsMade(), made + 1);

  // Shown at the hint's own width: its height is the one its lines take.
  window.resize(hint, 4000);
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    text->repaint();
  }
  ASSERT_EQ(text->width(), hint);
  QTextLayout exact;
  const int lines = layOutWrapped(exact, text->text(), text->font(), hint);
  EXPECT_EQ(text->height(), lines);
  EXPECT_EQ(text->heightForWidth(hint), lines);
}

TEST(WrappedText, TextIsSelectedWithThePointerAndCopied) {
  WrappedText text;
  text.setText(QStringLiteral("Called about the pilot."));
  text.resize(500, 40);
  text.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&text));
  const int y = QFontMetrics(text.font()).height() / 2;
  QTest::mousePress(&text, Qt::LeftButton, Qt::NoModifier, QPoint(1, y));
  QTest::mouseMove(&text, QPoint(490, y));
  QTest::mouseRelease(&text, Qt::LeftButton, Qt::NoModifier, QPoint(490, y));
  EXPECT_EQ(text.selectedText(), QStringLiteral("Called about the pilot."));
  QTest::keyClick(&text, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Called about the pilot."));
  EXPECT_EQ(text.accessibleName(), QStringLiteral("Called about the pilot."));
}

}  // namespace wrapped_text_test
