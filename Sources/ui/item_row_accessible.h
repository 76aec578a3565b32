#pragma once

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QList>
#include <QPersistentModelIndex>
#include <QPointer>

namespace sylvarin {

// A list view that draws its rows itself tells a screen reader of them:
// one element per row, then the widgets it lays over the rows.
class AccessibleRowSource {
 public:
  virtual ~AccessibleRowSource() = default;
  virtual int accessibleRowCount() const = 0;
  virtual QAccessibleInterface* accessibleRow(int row) = 0;
  virtual QList<QWidget*> accessibleWidgets() const = 0;
};

// One drawn row to a screen reader: its Qt::AccessibleTextRole as the name,
// its Qt::AccessibleDescriptionRole as the description, where it is on
// screen, and whether it is in sight.
class ItemRowAccessible final : public QAccessibleInterface {
 public:
  ItemRowAccessible(QAbstractItemView* list, const QPersistentModelIndex& index) : list_(list), index_(index) {}

  bool isValid() const override { return list_ && index_.isValid(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override;
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(list_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QString text(QAccessible::Text t) const override;
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override;
  QAccessible::Role role() const override { return QAccessible::StaticText; }
  QAccessible::State state() const override;

 private:
  QPointer<QAbstractItemView> list_;
  QPersistentModelIndex index_;
};

// The list to a screen reader: its rows, then the widgets over it.
class RowListAccessible final : public QAccessibleWidget {
 public:
  RowListAccessible(QAbstractItemView* list, AccessibleRowSource* rows)
      : QAccessibleWidget(list, QAccessible::List), rows_(rows) {}

  int childCount() const override;
  QAccessibleInterface* child(int index) const override;
  int indexOfChild(const QAccessibleInterface* child) const override;

 private:
  AccessibleRowSource* rows_;
};

// The accessibility factory of a list of kind `List` (a QAbstractItemView
// that is its own AccessibleRowSource), to install with QAccessible.
template <class List>
QAccessibleInterface* rowListAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String(List::staticMetaObject.className()))
    if (auto* list = qobject_cast<List*>(object)) return new RowListAccessible(list, list);
  return nullptr;
}

// The rows' elements made so far, by the rows' ids, registered with the
// accessibility framework and deleted with the cache.
class AccessibleRows {
 public:
  ~AccessibleRows() { drop(true); }
  QAccessibleInterface* row(QAbstractItemView* list, const QModelIndex& index, const QString& id);
  // Drops the elements of rows that are gone, or of all.
  void drop(bool all);

 private:
  QHash<QString, QAccessible::Id> made_;
};

}  // namespace sylvarin
