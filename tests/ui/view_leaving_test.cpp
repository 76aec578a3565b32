// When a hide is a view going away: taken off its window, or a window of its
// own closed; not its window hidden (to the tray) or minimised.
#include "ui/view_leaving.h"

#include <QCoreApplication>
#include <QHideEvent>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <optional>

namespace sylvarin {
namespace {

class Probe : public QWidget {
 public:
  using QWidget::QWidget;
  std::optional<bool> left;

 protected:
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    left = viewLeaves(*this, *event);
  }
};

TEST(ViewLeaving, OnlyAViewTakenAwayLeaves) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* inside = new Probe(&window);
  layout->addWidget(inside);
  window.show();

  inside->hide();
  ASSERT_TRUE(inside->left.has_value());
  EXPECT_TRUE(*inside->left) << "taken off a visible window";

  inside->show();
  inside->left.reset();
  window.hide();
  ASSERT_TRUE(inside->left.has_value());
  EXPECT_FALSE(*inside->left) << "its window hidden to the tray";

  window.show();
  inside->left.reset();
  window.setWindowState(Qt::WindowMinimized);
  for (int i = 0; i < 20 && !inside->left; ++i) QCoreApplication::processEvents();
  ASSERT_TRUE(inside->left.has_value());
  EXPECT_FALSE(*inside->left) << "its window minimised";

  Probe own;
  own.show();
  own.hide();
  ASSERT_TRUE(own.left.has_value());
  EXPECT_TRUE(*own.left) << "a window of its own closed";
}

}  // namespace
}  // namespace sylvarin
