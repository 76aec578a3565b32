#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace sylvarin {

// Keyboard focus inside `root` across a rebuild of its content, for a view
// that makes its rows or boxes anew. Made before the old widgets go, it
// notes the focused widget by the names of it and its parents up to `root`
// (a widget's "focusKey" property where it has one, else its object name:
// a day's key, an event's or a task's id), and gives focus to the new
// widget of the same names when it goes. Were focus left to the old
// widget's hiding, it would jump out of the view (to the first tab of the
// window); so `root` holds it meanwhile, and keeps it when nothing of the
// same names is made again. A new widget not yet shown takes focus once its
// layout shows it; a rebuild before then still aims at it.
//
// The old widgets must lose their names (or leave `root`) before it goes,
// so that it finds only their successors.
class FocusKept {
 public:
  explicit FocusKept(QWidget* root);
  ~FocusKept();
  FocusKept(const FocusKept&) = delete;
  FocusKept& operator=(const FocusKept&) = delete;

  // The name a widget is known by here.
  static QString nameOf(const QWidget* widget);

 private:
  QStringList pathOf(const QWidget* widget) const;
  QPointer<QWidget> root_;
  bool inside_ = false;
  QStringList path_;
};

}  // namespace sylvarin
