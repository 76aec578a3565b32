/*
 * Draws rounded hover and selection backgrounds for two kinds of row: rows painted by an item
 * view's delegate, and rows that are widgets. In the delegate, mouse events on the viewport reach
 * hover(), which moves the hovered and leaving rows on and starts their fades; each fade step
 * stores an opacity and asks for a repaint, and paint() reads it. Widget rows keep their selected
 * state in a dynamic property, which an event filter reads at paint time.
 */
#include "ui/native_list_selection.h"

#include "ui/control_cursor.h"
#include "ui/motion_curve.h"
#include "ui/palette.h"
#include "ui/reduce_motion.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace sylvarin {

namespace {

constexpr const char* selectedProperty = "sylvarinListSelected";

void fillRounded(QPainter* painter, const QRectF& rect, const QColor& colour) {
  QPainterPath shape;
  shape.addRoundedRect(rect, ControlCursor::highlightRadius, ControlCursor::highlightRadius);
  painter->fillPath(shape, colour);
}

// Replaces the colour's own alpha rather than scaling it; the colour is taken by value, so the
// caller's stays as it was.
QColor withAlpha(QColor colour, double alpha) {
  colour.setAlphaF(alpha);
  return colour;
}

// Paints a widget row's selected background; ControlCursor paints the hover
// highlight before it.
class RowSelectionPainter final : public QObject {
 public:
  explicit RowSelectionPainter(QWidget* row) : QObject(row), row_(row) { row->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == row_ && event->type() == QEvent::Paint && BrandListSelection::isSelected(row_)) {
      QPainter painter(row_);
      painter.setRenderHint(QPainter::Antialiasing);
      fillRounded(&painter, QRectF(row_->rect()), withAlpha(Palette::border(), BrandListSelection::selectedOpacity));
    }
    // Returning false lets the row go on to paint itself, so its content lands on top of this
    // background.
    return false;
  }

 private:
  QWidget* row_;
};

}  // namespace

namespace BrandListSelection {

void apply(QAbstractItemView* view) {
  // A view does not take ownership of its delegate; the view is passed as parent so that the
  // delegate is deleted with it.
  view->setItemDelegate(new BrandSelectionDelegate(view));
  // Without tracking, the view gets mouse moves only while a button is held, and hover() would not
  // be reached by plain pointing.
  view->setMouseTracking(true);
  view->viewport()->setCursor(Qt::PointingHandCursor);
}

void applyToRow(QWidget* row) {
  // A valid property, even one holding false, marks a row already fitted out; a second painter
  // would lay the translucent selection on twice and darken it.
  if (row->property(selectedProperty).isValid()) {
    return;
  }
  row->setProperty(selectedProperty, false);
  // Event filters run newest first: the selection painter goes in before the
  // hover highlight, so the highlight is painted beneath the selection.
  new RowSelectionPainter(row);
  ControlCursor::apply(row, Qt::PointingHandCursor, true);
}

void setSelected(QWidget* row, bool selected) {
  // Fits the row out on first use, so the property exists before it is compared and callers need
  // not call applyToRow() first.
  applyToRow(row);
  if (row->property(selectedProperty).toBool() != selected) {
    row->setProperty(selectedProperty, selected);
    row->update();
  }
}

bool isSelected(const QWidget* row) { return row->property(selectedProperty).toBool(); }

}  // namespace BrandListSelection

BrandSelectionDelegate::BrandSelectionDelegate(QAbstractItemView* view)
    : QStyledItemDelegate(view), view_(view), fadeIn_(new QVariantAnimation(this)), fadeOut_(new QVariantAnimation(this)) {
  // Two animations are needed because the row being left and the row being entered fade at the
  // same time, each from its own opacity.
  for (QVariantAnimation* fade : {fadeIn_, fadeOut_}) {
    fade->setDuration(MotionCurve::hoverMilliseconds);
    fade->setEasingCurve(MotionCurve::easeOut());
  }
  connect(fadeIn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    hoverOpacity_ = value.toDouble();
    view_->viewport()->update(rowRect(hovered_));
  });
  connect(fadeOut_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    leavingOpacity_ = value.toDouble();
    view_->viewport()->update(rowRect(leaving_));
  });
  viewport_ = view_->viewport();
  viewport_->installEventFilter(this);
}

QRect BrandSelectionDelegate::rowRect(const QModelIndex& index) const {
  if (!index.isValid()) {
    return QRect();
  }
  const QRect item = view_->visualRect(index);
  // Spans the viewport's width, not just the item's cell, to match the background drawn in
  // paint(); a narrower update would leave stale strips in the other columns.
  return QRect(0, item.top(), view_->viewport()->width(), item.height());
}

void BrandSelectionDelegate::hover(const QModelIndex& index) {
  // Rows are tracked by their first column, so moving across the columns of one row changes
  // nothing and does not restart the fade.
  const QModelIndex row = index.isValid() ? index.siblingAtColumn(0) : QModelIndex();
  if (row == hovered_) {
    return;
  }
  const bool instant = ReduceMotion::on();
  fadeIn_->stop();
  fadeOut_->stop();
  // Only two rows are tracked. The one still fading out is about to be forgotten, so it is
  // repainted once more to clear its highlight.
  view_->viewport()->update(rowRect(leaving_));
  leaving_ = hovered_;
  // The fade-out starts from the opacity reached so far: a row left halfway through its fade-in
  // fades from that level instead of jumping to the full one first.
  leavingOpacity_ = hoverOpacity_;
  hovered_ = row;
  hoverOpacity_ = 0.0;
  if (instant) {
    leavingOpacity_ = 0.0;
    hoverOpacity_ = row.isValid() ? ControlCursor::hoverOpacity : 0.0;
    view_->viewport()->update(rowRect(leaving_));
    view_->viewport()->update(rowRect(hovered_));
    return;
  }
  if (leaving_.isValid()) {
    fadeOut_->setStartValue(leavingOpacity_);
    fadeOut_->setEndValue(0.0);
    fadeOut_->start();
  }
  // An invalid index, as sent on Leave, starts no fade-in; only the row just left is still
  // animated.
  if (hovered_.isValid()) {
    fadeIn_->setStartValue(0.0);
    fadeIn_->setEndValue(ControlCursor::hoverOpacity);
    fadeIn_->start();
  }
}

bool BrandSelectionDelegate::eventFilter(QObject* watched, QEvent* event) {
  // The view is asked nothing once its own destructor has begun: by then the
  // parent no longer casts to an item view.
  if (watched == viewport_ && qobject_cast<QAbstractItemView*>(parent()) == view_) {
    if (event->type() == QEvent::MouseMove) {
      hover(view_->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint()));
    } else if (event->type() == QEvent::Leave) {
      hover(QModelIndex());
    }
  }
  return QStyledItemDelegate::eventFilter(watched, event);
}

void BrandSelectionDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  const bool selected = option.state & QStyle::State_Selected;
  const QModelIndex row = index.siblingAtColumn(0);
  // Row backgrounds span the whole viewport width; drawn once, by the first column.
  if (index.column() == 0) {
    const QRectF full(0, option.rect.top(), view_->viewport()->width(), option.rect.height());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    double hover = 0.0;
    if (row == QModelIndex(hovered_)) {
      hover = hoverOpacity_;
    } else if (row == QModelIndex(leaving_)) {
      hover = leavingOpacity_;
    }
    // Hover goes in first and the selection over it, so a row that is both shows the two layers
    // together. A disabled view gets no hover but keeps its selection.
    if (hover > 0.0 && view_->isEnabled()) {
      fillRounded(painter, full, withAlpha(Palette::border(), hover));
    }
    if (selected) {
      fillRounded(painter, full, withAlpha(Palette::border(), BrandListSelection::selectedOpacity));
    }
    painter->restore();
  }
  QStyleOptionViewItem plain = option;
  // With these flags cleared the style does not add its own selection, focus or hover look over
  // the backgrounds above; the base class then draws just the item's content.
  plain.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus | QStyle::State_MouseOver);
  QStyledItemDelegate::paint(painter, plain, index);
}

}  // namespace sylvarin
