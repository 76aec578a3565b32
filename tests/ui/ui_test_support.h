#pragma once

#include "ui/reduce_motion.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLabel>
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

// The characters of `text` in the order its lines show them, left to right
// (the lines joined by '\n', characters that draw nothing left out), as Qt
// lays them out on one unbounded line per line break: with
// `paragraphPerLine` each line is a paragraph of its own whose direction its
// text decides, as in a text document; without, the whole text is one
// left-to-right paragraph broken at its line breaks, as QPainter::drawText
// lays it.
QString shownOrder(const QString& text, const QFont& font, bool paragraphPerLine);
// A plain-text label's text as the label lays it out: a paragraph per line
// where its text can be selected (it is then a text document), one painted
// paragraph otherwise.
QString shownOrder(const QLabel* label);

// Whether `label` draws its text as it would draw `looksLike` (line breaks
// in it as '\n' or U+2028): the same characters left to right, and the same
// pixels as once it holds `looksLike` itself. The label keeps its text.
::testing::AssertionResult drawnAs(QLabel* label, const QString& looksLike);

}  // namespace sylvarin::testing

// Colours in failure messages as "(r, g, b, a)"; found by argument lookup.
inline void PrintTo(const QColor& colour, std::ostream* out) {
  *out << "(" << colour.red() << ", " << colour.green() << ", " << colour.blue() << ", " << colour.alpha() << ")";
}
