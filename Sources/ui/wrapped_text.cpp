#include "ui/wrapped_text.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace sylvarin {

int layOutWrapped(QTextLayout& layout, const QString& text, const QFont& font, int width) {
  // QTextLayout breaks lines only at line separators; the text's line
  // breaks become those, one character for one, so positions stay its own.
  QString laid = text;
  laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
  layout.setText(laid);
  layout.setFont(font);
  QTextOption option(Qt::AlignLeft);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.setCacheEnabled(true);
  qreal y = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(std::max(1, width));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return std::max(int(std::ceil(y)), QFontMetrics(font).height());
}

int estimateWrappedHeight(const QString& text, const QFont& font, int width) {
  const QFontMetrics metrics(font);
  const qsizetype perLine = std::max<qsizetype>(1, width / std::max(1, metrics.averageCharWidth()));
  qsizetype lines = 0;
  qsizetype from = 0;
  while (true) {
    const qsizetype end = text.indexOf(QLatin1Char('\n'), from);
    const qsizetype length = (end < 0 ? text.size() : end) - from;
    lines += std::max<qsizetype>(1, (length + perLine - 1) / perLine);
    if (end < 0) break;
    from = end + 1;
  }
  return int(std::min<qsizetype>(lines * metrics.lineSpacing(), 1 << 24));
}

const WrappedLayouts::Laid& WrappedLayouts::at(const QString& id, const QString& text, const QFont& font, int width) {
  if (Laid* kept = laid_.object(id); kept && kept->width == width) return *kept;
  auto* made = new Laid;
  made->width = width;
  made->height = layOutWrapped(made->layout, text, font, width);
  ++made_;
  laid_.insert(id, made);
  return *laid_.object(id);
}

WrappedText::WrappedText(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setCursor(Qt::IBeamCursor);
  setFocusPolicy(Qt::ClickFocus);
}

void WrappedText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  laidWidth_ = -1;
  reckoned_ = -1;
  heights_.clear();
  anchor_ = cursor_ = 0;
  setAccessibleName(text);
  updateGeometry();
  update();
}

const QTextLayout& WrappedText::laidAt(int width) const {
  if (width != laidWidth_) {
    laidHeight_ = layOutWrapped(layout_, text_, font(), width);
    laidWidth_ = width;
    ++layoutsMade_;
    heights_.insert(heights_.begin(), {width, laidHeight_});
    if (heights_.size() > 4) heights_.pop_back();
    // A height reckoned at this width is now known: the layout asks again.
    if (reckoned_ == width) {
      reckoned_ = -1;
      const_cast<WrappedText*>(this)->updateGeometry();
    }
  }
  return layout_;
}

int WrappedText::heightForWidth(int width) const {
  // A layout asks about a few widths in turn: their heights are kept, the
  // text laid out at the last one.
  for (const auto& [known, height] : heights_)
    if (known == width) return height;
  // Each pass of a layout also asks, for its own hint, the height at the
  // hint's width, where a text shown at another width is not shown:
  // that one is reckoned from the lines' lengths, so that a text of pages
  // is not laid out a second time on each pass. Should the text come to be
  // shown at that width, its paint lays it out and the layout is told.
  if (width == hintWidth() && isVisible() && QWidget::width() != width) {
    reckoned_ = width;
    return estimateWrappedHeight(text_, font(), width);
  }
  laidAt(width);
  return laidHeight_;
}

int WrappedText::hintWidth() const {
  // Wide enough for a line of prose, as a label's hint is.
  return std::min(QFontMetrics(font()).averageCharWidth() * 80, 560);
}

QSize WrappedText::sizeHint() const {
  const int width = hintWidth();
  return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const { return {QFontMetrics(font()).averageCharWidth() * 4, QFontMetrics(font()).height()}; }

void WrappedText::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    laidWidth_ = -1;
    reckoned_ = -1;
    heights_.clear();
    updateGeometry();
  }
  QWidget::changeEvent(event);
}

void WrappedText::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  QList<QTextLayout::FormatRange> selections;
  const int from = std::min(anchor_, cursor_);
  const int to = std::max(anchor_, cursor_);
  if (to > from) {
    const QPalette::ColorGroup group = isActiveWindow() ? QPalette::Active : QPalette::Inactive;
    QTextLayout::FormatRange range;
    range.start = from;
    range.length = to - from;
    range.format.setBackground(palette().brush(group, QPalette::Highlight));
    range.format.setForeground(palette().brush(group, QPalette::HighlightedText));
    selections.append(range);
  }
  // Only the lines in sight are drawn: a section of pages in a scrolled
  // page is mostly outside its viewport.
  const QRect inSight = event->rect() & visibleRegion().boundingRect();
  if (inSight.isEmpty()) return;
  laidAt(width()).draw(&painter, QPointF(0, 0), selections, QRectF(inSight));
}

int WrappedText::positionAt(const QPoint& point) const {
  const QTextLayout& laid = laidAt(width());
  for (int i = 0; i < laid.lineCount(); ++i) {
    const QTextLine line = laid.lineAt(i);
    if (point.y() < line.y() + line.height()) return line.xToCursor(point.x());
  }
  return int(text_.size());
}

void WrappedText::select(int from, int to) {
  anchor_ = std::clamp(from, 0, int(text_.size()));
  cursor_ = std::clamp(to, 0, int(text_.size()));
  update();
}

QString WrappedText::selectedText() const {
  const int from = std::min(anchor_, cursor_);
  const int to = std::max(anchor_, cursor_);
  return text_.mid(from, to - from);
}

void WrappedText::copy() const {
  const QString text = selectedText();
  if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void WrappedText::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  const int at = positionAt(event->position().toPoint());
  select(at, at);
  selecting_ = true;
}

void WrappedText::mouseMoveEvent(QMouseEvent* event) {
  if (!selecting_) return QWidget::mouseMoveEvent(event);
  cursor_ = positionAt(event->position().toPoint());
  update();
}

void WrappedText::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) selecting_ = false;
  QWidget::mouseReleaseEvent(event);
}

void WrappedText::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    copy();
    return;
  }
  if (event->matches(QKeySequence::SelectAll)) {
    select(0, int(text_.size()));
    return;
  }
  QWidget::keyPressEvent(event);
}

void WrappedText::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* copying = menu.addAction(QStringLiteral("Copy"));
  copying->setEnabled(!selectedText().isEmpty());
  connect(copying, &QAction::triggered, this, &WrappedText::copy);
  menu.exec(event->globalPos());
}

}  // namespace sylvarin
