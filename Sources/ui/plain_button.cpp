/*
 * Draws a button as an optional symbol followed by a title, with a focus ring for keyboard users.
 * The setters store a value and ask for a repaint; those that change the button's size also call
 * updateGeometry(), so that the layout asks for the size hint again. contentSize() measures the
 * row for both the size hint and the painting, so the two agree on how much room it needs. The
 * focus handlers record how focus arrived, which paintEvent() reads to decide on the ring.
 */
#include "ui/plain_button.h"

#include "ui/control_cursor.h"
#include "ui/icons.h"
#include "ui/mnemonic_text.h"
#include "ui/palette.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include <cmath>

namespace sylvarin {

PlainButton::PlainButton(const QString& title, QWidget* parent)
    : QAbstractButton(parent), symbolSize_(Icons::naturalSize), color_(Palette::text()) {
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setTitle(title);
  ControlCursor::apply(this, Qt::PointingHandCursor, true);
}

void PlainButton::setTitle(const QString& title) {
  title_ = title;
  // The base class text serves accessibility, kept from grabbing a mnemonic
  // shortcut.
  setText(withoutMnemonics(title));
  updateGeometry();
  update();
}

void PlainButton::setSymbol(const QString& name) {
  symbol_ = name;
  updateGeometry();
  update();
}

void PlainButton::setSymbolSize(int size) {
  symbolSize_ = size;
  updateGeometry();
  update();
}

void PlainButton::setTextColor(const QColor& colour) {
  color_ = colour;
  update();
}

void PlainButton::setSpacing(int spacing) {
  spacing_ = spacing;
  updateGeometry();
  update();
}

void PlainButton::setPadding(const QMargins& padding) {
  padding_ = padding;
  updateGeometry();
  update();
}

void PlainButton::setContentAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

QSize PlainButton::contentSize() const {
  // Fractional advances, rounded up, so the painted title is never elided
  // at its own size.
  const QFontMetricsF metrics(font());
  const bool hasSymbol = !symbol_.isEmpty();
  const bool hasTitle = !title_.isEmpty();
  int width = 0;
  int height = 0;
  if (hasSymbol) {
    width += symbolSize_;
    height = symbolSize_;
  }
  if (hasTitle) {
    // The gap counts only when both parts are there. With a 16 px symbol, spacing 6 and a title
    // 40.2 px wide, the width is 16 + 41 + 6 = 63.
    width += static_cast<int>(std::ceil(metrics.horizontalAdvance(title_))) + (hasSymbol ? spacing_ : 0);
    height = std::max(height, static_cast<int>(std::ceil(metrics.height())));
  }
  return QSize(width, height);
}

QSize PlainButton::sizeHint() const { return contentSize().grownBy(padding_); }

// Equal to the hint, so a layout that honours minimum sizes does not shorten the title.
QSize PlainButton::minimumSizeHint() const { return sizeHint(); }

void PlainButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRect area = rect().marginsRemoved(padding_);
  const QSize content = contentSize();
  // Bounded to the area, so content too wide for the button starts inside the padding and the
  // title gives up the width. alignedRect() mirrors left and right in a right-to-left layout.
  const QRect box = QStyle::alignedRect(layoutDirection(), alignment_, content.boundedTo(area.size()), area);

  QColor colour = color_;
  if (!isEnabled()) {
    colour = Palette::muted();
    colour.setAlphaF(0.6);
  }
  int x = box.left();
  if (!symbol_.isEmpty()) {
    const QRect symbolRect(x, box.center().y() - symbolSize_ / 2, symbolSize_, symbolSize_);
    painter.drawPixmap(symbolRect.topLeft(),
                       Icons::pixmap(symbol_, QSize(symbolSize_, symbolSize_), colour, devicePixelRatioF()));
    x += symbolSize_ + spacing_;
  }
  if (!title_.isEmpty()) {
    painter.setPen(colour);
    // QRect::right() is left + width - 1, so the 1 is added back; without it a title at its
    // natural size would be a pixel short and elided.
    const QRect textRect(x, area.top(), box.right() + 1 - x, area.height());
    const QString shown = QFontMetricsF(font()).elidedText(title_, Qt::ElideRight, textRect.width());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  }
  if (keyboardFocus_ && hasFocus()) {
    QPen pen(Palette::accent(), 1.5);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The inset is half the 1.5 px pen, which keeps the whole stroke inside the widget instead of
    // clipped at its edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), ControlCursor::highlightRadius,
                            ControlCursor::highlightRadius);
  }
}

void PlainButton::focusInEvent(QFocusEvent* event) {
  // A ring only for focus that came from the keyboard, as plain buttons show
  // none after a click.
  keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                   event->reason() == Qt::ShortcutFocusReason;
  QAbstractButton::focusInEvent(event);
}

void PlainButton::focusOutEvent(QFocusEvent* event) {
  keyboardFocus_ = false;
  QAbstractButton::focusOutEvent(event);
}

}  // namespace sylvarin
