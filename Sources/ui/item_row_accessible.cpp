/*
 * Answers a screen reader about a list's drawn rows and the widgets over them, under one child
 * numbering: rows first, widgets after. Row elements are cached by id for as long as their model
 * index stays valid. The cache holds only framework ids and looks the element up through them each
 * time, so an element already gone is noticed.
 */
#include "ui/item_row_accessible.h"

namespace sylvarin {

QWindow* ItemRowAccessible::window() const { return list_ ? list_->window()->windowHandle() : nullptr; }

QString ItemRowAccessible::text(QAccessible::Text t) const {
  if (!isValid()) return {};
  if (t == QAccessible::Name) return index_.data(Qt::AccessibleTextRole).toString();
  if (t == QAccessible::Description) return index_.data(Qt::AccessibleDescriptionRole).toString();
  return {};
}

QRect ItemRowAccessible::rect() const {
  if (!isValid()) return {};
  const QRect shown = list_->visualRect(index_);
  return QRect(list_->viewport()->mapToGlobal(shown.topLeft()), shown.size());
}

QAccessible::State ItemRowAccessible::state() const {
  QAccessible::State state;
  state.readOnly = true;
  state.selectableText = true;
  // A row scrolled away still has a rectangle, so being in sight is decided by its overlap with
  // the viewport; a partly shown row counts as on screen.
  if (!isValid() || !list_->viewport()->rect().intersects(list_->visualRect(index_))) state.offscreen = true;
  return state;
}

int RowListAccessible::childCount() const { return rows_->accessibleRowCount() + int(rows_->accessibleWidgets().size()); }

QAccessibleInterface* RowListAccessible::child(int index) const {
  const int rows = rows_->accessibleRowCount();
  if (index < 0) return nullptr;
  if (index < rows) return rows_->accessibleRow(index);
  const QList<QWidget*> widgets = rows_->accessibleWidgets();
  // With 10 rows and 2 widgets, index 10 gives widgets[0], 11 gives widgets[1] and 12 gives null.
  return index - rows < widgets.size() ? QAccessible::queryAccessibleInterface(widgets[index - rows]) : nullptr;
}

int RowListAccessible::indexOfChild(const QAccessibleInterface* child) const {
  if (!child) return -1;
  const int rows = rows_->accessibleRowCount();
  // Drawn rows have no QObject, so they are matched by pointer, which needs accessibleRow() to
  // return the same element for a row each time.
  if (!child->object()) {
    for (int row = 0; row < rows; ++row)
      if (rows_->accessibleRow(row) == child) return row;
    return -1;
  }
  const qsizetype at = rows_->accessibleWidgets().indexOf(qobject_cast<QWidget*>(child->object()));
  return at < 0 ? -1 : rows + int(at);
}

QAccessibleInterface* AccessibleRows::row(QAbstractItemView* list, const QModelIndex& index, const QString& id) {
  if (const auto kept = made_.constFind(id); kept != made_.constEnd()) {
    QAccessibleInterface* face = QAccessible::accessibleInterface(*kept);
    if (face && face->isValid()) return face;
    if (face) QAccessible::deleteAccessibleInterface(*kept);
    made_.remove(id);
  }
  auto* face = new ItemRowAccessible(list, QPersistentModelIndex(index));
  made_.insert(id, QAccessible::registerAccessibleInterface(face));
  return face;
}

void AccessibleRows::drop(bool all) {
  for (auto it = made_.begin(); it != made_.end();) {
    QAccessibleInterface* face = QAccessible::accessibleInterface(it.value());
    if (all || !face || !face->isValid()) {
      if (face) QAccessible::deleteAccessibleInterface(it.value());
      // erase() already gives the next entry, so only the kept branch advances.
      it = made_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace sylvarin
