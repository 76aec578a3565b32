#pragma once

#include <QObject>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QVariantAnimation>

class QAbstractItemView;

namespace sylvarin {

// The selection style of the application's selectable lists: a selected row
// is a full-width rounded rectangle (radius 9) of the border colour at 75 %
// opacity, an unselected row has no background, and every row shows the
// pointing hand with the hover highlight. The style's own selection highlight
// and focus frame are never drawn.
namespace BrandListSelection {

constexpr double selectedOpacity = 0.75;

// Styles an item view (list, tree or table): its rows are painted by a
// BrandSelectionDelegate and its viewport shows the pointing hand.
void apply(QAbstractItemView* view);

// Styles one row of a list built from widgets; setSelected() switches its
// selected background on and off.
void applyToRow(QWidget* row);
void setSelected(QWidget* row, bool selected);
bool isSelected(const QWidget* row);

}  // namespace BrandListSelection

// Paints item-view rows in the brand selection style: the hover highlight
// behind the row under the pointer (faded over 0.12 s unless reduce motion is
// on), then the selected background, then the item without the style's
// selection and focus state.
class BrandSelectionDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit BrandSelectionDelegate(QAbstractItemView* view);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The row under the pointer, and the opacity its highlight has now.
  QModelIndex hoveredRow() const { return hovered_; }
  double hoverOpacity() const { return hoverOpacity_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void hover(const QModelIndex& index);
  QRect rowRect(const QModelIndex& index) const;

  QAbstractItemView* view_;
  // The viewport the filter watches, held apart from the view: a view being
  // destroyed deletes its viewport first, and the viewport's last events
  // still reach the filter while the view is no longer one.
  QPointer<QWidget> viewport_;
  QPersistentModelIndex hovered_;
  QPersistentModelIndex leaving_;
  double hoverOpacity_ = 0.0;
  double leavingOpacity_ = 0.0;
  QVariantAnimation* fadeIn_;
  QVariantAnimation* fadeOut_;
};

}  // namespace sylvarin
