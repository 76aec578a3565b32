#pragma once

#include "ui/reduce_motion.h"

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <ostream>

namespace sylvarin::testing {

// Sets reduce motion for one test and puts the earlier value back.
class ScopedReduceMotion {
 public:
  explicit ScopedReduceMotion(bool on) : before_(ReduceMotion::on()) { ReduceMotion::instance().set(on); }
  ~ScopedReduceMotion() { ReduceMotion::instance().set(before_); }
  ScopedReduceMotion(const ScopedReduceMotion&) = delete;
  ScopedReduceMotion& operator=(const ScopedReduceMotion&) = delete;

 private:
  bool before_;
};

// Shows `window`, on a white background, on the offscreen screen and waits
// until it is exposed; the pointer is then over no window.
void showWindow(QWidget* window);

// Moves the pointer onto `widget` at `point` (its coordinates), through the
// window system, so enter and leave events are made as for a real pointer.
void pointAt(QWidget* widget, QPoint point);
void pointAt(QWidget* widget);

// Asks `widget` for its context menu (a custom context menu, as a right
// click does), picks the item whose text is `item` (or none, when no item
// has it) and returns the texts of all the items the menu offered.
QStringList pickFromContextMenu(QWidget* widget, const QString& item);

// The widget drawn on its own over white (what shows through where it
// paints nothing), at a device pixel ratio of 1.
QImage render(QWidget* widget);

// Whether two colours differ by at most `tolerance` in each of red, green and
// blue; the failure names both.
::testing::AssertionResult near(const QColor& actual, const QColor& expected, int tolerance = 2);

// `colour` at `alpha` laid over white.
QColor overWhite(const QColor& colour, double alpha);

}  // namespace sylvarin::testing

// Colours in failure messages as "(r, g, b, a)"; found by argument lookup.
inline void PrintTo(const QColor& colour, std::ostream* out) {
  *out << "(" << colour.red() << ", " << colour.green() << ", " << colour.blue() << ", " << colour.alpha() << ")";
}
