/*
 * Checks the list highlight by rendering widgets and comparing pixels with the border colour
 * blended over white, at 0.75 for a selected row and 0.5 for a hovered one. Item views get it from
 * a delegate that BrandListSelection::apply installs, which also tracks the hovered row; single
 * widgets get it from applyToRow and setSelected. The pixel tests turn reduced motion on first and
 * read colours without waiting. The teardown test leaves motion on, so that a view is deleted in
 * the middle of a fade.
 */
#include "ui/native_list_selection.h"

#include "ui/control_cursor.h"
#include "ui/palette.h"
#include "ui_test_support.h"

#include <QListView>
#include <QPointer>
#include <QStringListModel>
#include <QTest>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

struct List {
  // Declared before the view so that it is destroyed after it: the view does not own its model.
  QStringListModel model{QStringList{QStringLiteral("Inbox"), QStringLiteral("Drafts"), QStringLiteral("Sent")}};
  QListView view;

  List() {
    view.setModel(&model);
    // Without a frame the viewport fills the view's width, so the sampled column lies near the
    // row's right end.
    view.setFrameShape(QFrame::NoFrame);
    BrandListSelection::apply(&view);
    view.resize(240, 120);
    testing::showWindow(&view);
  }

  // A point near the right end of a row, clear of its text.
  QPoint rowPoint(int row) const {
    const QRect rect = view.visualRect(model.index(row));
    return QPoint(view.viewport()->width() - 12, rect.center().y());
  }

  // Renders anew on each call, so a check after a selection or pointer move sees the current
  // state.
  QColor pixel(int row) {
    return testing::render(view.viewport()).pixelColor(rowPoint(row));
  }
};

TEST(BrandListSelection, SelectedRowIsTheBorderAtThreeQuartersAcrossTheRow) {
  testing::ScopedReduceMotion reduce(true);
  List list;
  list.view.selectionModel()->select(list.model.index(0), QItemSelectionModel::ClearAndSelect);
  list.view.setCurrentIndex(list.model.index(0));
  const QColor selected = testing::overWhite(Palette::border(), 0.75);
  // Pins the blend to plain numbers: the border's red is 232, and 255 - 0.75 * (255 - 232) =
  // 237.75, which rounds to 238.
  EXPECT_TRUE(testing::near(selected, QColor(238, 232, 237)));
  EXPECT_TRUE(testing::near(list.pixel(0), selected));
  EXPECT_TRUE(testing::near(list.pixel(1), Qt::white));
  EXPECT_EQ(list.view.viewport()->cursor().shape(), Qt::PointingHandCursor);

  // The style's own highlight colour appears nowhere.
  const QColor styleHighlight = list.view.palette().color(QPalette::Highlight);
  const QImage image = testing::render(list.view.viewport());
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Stops at the first hit, since a highlight in the wrong colour would otherwise report
      // thousands of pixels.
      ASSERT_FALSE(testing::near(image.pixelColor(x, y), styleHighlight, 8)) << x << "," << y;
    }
  }
}

TEST(BrandListSelection, HoveredRowHighlights) {
  testing::ScopedReduceMotion reduce(true);
  List list;
  auto* delegate = qobject_cast<BrandSelectionDelegate*>(list.view.itemDelegate());
  ASSERT_NE(delegate, nullptr);
  testing::pointAt(list.view.viewport(), list.rowPoint(1));
  EXPECT_EQ(delegate->hoveredRow(), list.model.index(1));
  EXPECT_TRUE(testing::near(list.pixel(1), testing::overWhite(Palette::border(), 0.5)));
  EXPECT_TRUE(testing::near(list.pixel(2), Qt::white));
  // Moving to the next row has to clear the previous one as well as light the new one.
  testing::pointAt(list.view.viewport(), list.rowPoint(2));
  EXPECT_TRUE(testing::near(list.pixel(1), Qt::white));
  EXPECT_TRUE(testing::near(list.pixel(2), testing::overWhite(Palette::border(), 0.5)));
}

// A view torn down while a row is hovered and fading: its viewport goes
// first, and the events of its teardown reach the delegate's filter while the
// view is no longer an item view (the sanitized build reports any call on it).
TEST(BrandListSelection, AViewDestroyedWhileARowFadesAsksTheDyingViewNothing) {
  // Motion stays enabled here so that hovering starts a fade that is still running when the view
  // is deleted.
  testing::ScopedReduceMotion reduce(false);
  QStringListModel model{QStringList{QStringLiteral("Inbox"), QStringLiteral("Drafts")}};
  // The view is a child so that it can be deleted alone while its window stays open.
  QWidget window;
  auto* view = new QListView(&window);
  view->setModel(&model);
  BrandListSelection::apply(view);
  window.resize(240, 120);
  view->resize(240, 120);
  testing::showWindow(&window);
  // QPointer becomes null when its object is destroyed, which lets the check after the deletion
  // prove that the delegate went with its view.
  QPointer<BrandSelectionDelegate> delegate = qobject_cast<BrandSelectionDelegate*>(view->itemDelegate());
  ASSERT_TRUE(delegate);
  const QRect row = view->visualRect(model.index(1));
  testing::pointAt(view->viewport(), QPoint(row.right() - 12, row.center().y()));
  EXPECT_EQ(delegate->hoveredRow(), model.index(1));
  // Gives the viewport focus, so that losing it is part of the teardown too.
  view->viewport()->setFocus();
  delete view;
  EXPECT_TRUE(delegate.isNull());
  // Delivers what the teardown left queued, then runs the event loop for 30 ms so that a leftover
  // timer or animation would fire within the test.
  QCoreApplication::sendPostedEvents();
  QTest::qWait(30);
}

TEST(BrandListSelection, WidgetRowsTakeTheSameStyle) {
  testing::ScopedReduceMotion reduce(true);
  QWidget row;
  row.resize(200, 36);
  BrandListSelection::applyToRow(&row);
  testing::showWindow(&row);
  EXPECT_EQ(row.cursor().shape(), Qt::PointingHandCursor);
  ASSERT_NE(ControlCursor::of(&row), nullptr);
  EXPECT_TRUE(ControlCursor::of(&row)->drawsHighlight());
  // Fills the row with white, the background that overWhite assumes; the sample at (190, 18) is 10
  // pixels from the right edge, at mid-height.
  row.setAutoFillBackground(true);
  row.setPalette(QPalette(Qt::white));
  EXPECT_TRUE(testing::near(testing::render(&row).pixelColor(190, 18), Qt::white));
  BrandListSelection::setSelected(&row, true);
  EXPECT_TRUE(BrandListSelection::isSelected(&row));
  EXPECT_TRUE(testing::near(testing::render(&row).pixelColor(190, 18), testing::overWhite(Palette::border(), 0.75)));
  // Deselecting must bring back plain white, with no trace of the highlight.
  BrandListSelection::setSelected(&row, false);
  EXPECT_TRUE(testing::near(testing::render(&row).pixelColor(190, 18), Qt::white));
}

}  // namespace
}  // namespace sylvarin
