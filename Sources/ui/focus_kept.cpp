#include "ui/focus_kept.h"

#include <QApplication>
#include <QTimer>

namespace sylvarin {

namespace {
// Where a rebuild aimed focus at a widget not yet shown.
constexpr const char* aim = "sylvarinKeptFocus";
}  // namespace

QString FocusKept::nameOf(const QWidget* widget) {
  const QVariant key = widget->property("focusKey");
  return key.isValid() ? key.toString() : widget->objectName();
}

FocusKept::FocusKept(QWidget* root) : root_(root) {
  QWidget* focused = QApplication::focusWidget();
  if (!focused || (focused != root && !root->isAncestorOf(focused))) return;
  inside_ = true;
  path_ = focused == root ? root->property(aim).toStringList() : pathOf(focused);
  root->setFocus(Qt::OtherFocusReason);
}

FocusKept::~FocusKept() {
  if (!root_ || !inside_ || path_.isEmpty()) return;
  root_->setProperty(aim, path_);
  // Cheapest checks first: a view may hold thousands of widgets, and most
  // take no focus or bear another name than the one sought.
  const QString& last = path_.last();
  for (QWidget* widget : root_->findChildren<QWidget*>()) {
    if (widget->focusPolicy() == Qt::NoFocus) continue;
    const QString name = nameOf(widget);
    if (name.isEmpty() || name != last || pathOf(widget) != path_) continue;
    if (widget->isVisible()) {
      widget->setFocus(Qt::OtherFocusReason);
    } else {
      // Shown by its layout a moment later.
      QTimer::singleShot(0, widget, [widget, root = root_] {
        if (root && QApplication::focusWidget() == root) widget->setFocus(Qt::OtherFocusReason);
      });
    }
    return;
  }
}

QStringList FocusKept::pathOf(const QWidget* widget) const {
  QStringList path;
  for (const QWidget* at = widget; at && at != root_; at = at->parentWidget()) path.prepend(nameOf(at));
  return path;
}

}  // namespace sylvarin
