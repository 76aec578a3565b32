#include "ui/sheet_overlay.h"

#include "ui/palette.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

// The panel: white, rounded, outlined in the border colour.
class SheetPanel final : public QWidget {
 public:
  explicit SheetPanel(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), SheetOverlay::panelRadius,
                         SheetOverlay::panelRadius);
    painter.fillPath(shape, Palette::canvas());
    painter.setPen(QPen(Palette::border(), 1.0));
    painter.drawPath(shape);
  }
};

bool isInside(const QWidget* widget, const QWidget* container) {
  return widget && container && (widget == container || container->isAncestorOf(widget));
}

}  // namespace

SheetOverlay::SheetOverlay(SheetHost* host, QWidget* hostWidget, QWidget* content, std::function<void()> dismissed)
    : QWidget(hostWidget), host_(host), panel_(new SheetPanel(this)), content_(content), dismissed_(std::move(dismissed)) {
  setFocusPolicy(Qt::ClickFocus);
  auto* layout = new QVBoxLayout(panel_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (content_) {
    layout->addWidget(content_);
  }
  hostWidget->installEventFilter(this);
  panel_->installEventFilter(this);
  setGeometry(hostWidget->rect());
  place();
}

SheetOverlay* SheetOverlay::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* sheet = qobject_cast<SheetOverlay*>(const_cast<QWidget*>(w))) {
      return sheet;
    }
  }
  return nullptr;
}

void SheetOverlay::dismiss() {
  if (host_) {
    host_->dismiss(this);
  }
}

void SheetOverlay::setOutsideClickAllowed(std::function<bool()> allowed) { outsideClickAllowed_ = std::move(allowed); }

void SheetOverlay::setEscapeHandler(std::function<void()> handler) { escapeHandler_ = std::move(handler); }

void SheetOverlay::place() {
  QWidget* hostWidget = parentWidget();
  if (!hostWidget) {
    return;
  }
  const QRect available = rect().adjusted(margin, margin, -margin, -margin);
  QSize size = panel_->sizeHint().expandedTo(panel_->minimumSizeHint());
  size = size.boundedTo(available.size()).expandedTo(QSize(0, 0));
  panel_->setGeometry(available.left() + (available.width() - size.width()) / 2, available.top(), size.width(),
                      size.height());
}

void SheetOverlay::focusContent() {
  // The first widget of the panel that takes keyboard focus, else the sheet
  // itself, so that Escape reaches it.
  // In tab order.
  for (QWidget* candidate = panel_->nextInFocusChain(); candidate && candidate != panel_;
       candidate = candidate->nextInFocusChain()) {
    if (panel_->isAncestorOf(candidate) && candidate->isVisibleTo(panel_) && candidate->isEnabled() &&
        (candidate->focusPolicy() & Qt::TabFocus)) {
      candidate->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  setFocus(Qt::OtherFocusReason);
}

void SheetOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor dim = Palette::text();
  dim.setAlphaF(0.22);
  painter.fillRect(rect(), dim);
  // A soft shadow under the panel: widening rounded rims of falling opacity.
  const QRectF panel = QRectF(panel_->geometry());
  for (int step = 1; step <= 8; ++step) {
    QPainterPath rim;
    const double grow = step * 1.5;
    rim.addRoundedRect(panel.adjusted(-grow, -grow + 2, grow, grow + 3), panelRadius + grow, panelRadius + grow);
    QColor shade(0, 0, 0);
    shade.setAlphaF(0.035 * (9 - step) / 8.0);
    painter.fillPath(rim, shade);
  }
}

void SheetOverlay::mousePressEvent(QMouseEvent* event) {
  // Every press here is swallowed: the window under a sheet takes none.
  event->accept();
  if (event->button() != Qt::LeftButton || closing_ || !host_ || host_->topmost() != this) {
    return;
  }
  QWidget* modal = QApplication::activeModalWidget();
  if (modal && !isInside(modal, this)) {
    return;
  }
  const QPoint point = event->position().toPoint();
  if (panel_->geometry().contains(point)) {
    return;
  }
  // Stacked on another sheet, this one belongs to that sheet: only a click on
  // the lower sheet's panel is a click in its parent.
  if (SheetOverlay* parentSheet = host_->below(this)) {
    if (!parentSheet->panel()->geometry().contains(parentSheet->mapFromGlobal(mapToGlobal(point)))) {
      return;
    }
  }
  if (outsideClickAllowed_ && !outsideClickAllowed_()) {
    return;
  }
  closing_ = true;
  // Deferred, so the press has finished being delivered before the sheet goes.
  QTimer::singleShot(0, this, [this] {
    if (host_) {
      host_->dismiss(this);
    }
  });
}

void SheetOverlay::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void SheetOverlay::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void SheetOverlay::mouseMoveEvent(QMouseEvent* event) { event->accept(); }
void SheetOverlay::wheelEvent(QWheelEvent* event) { event->accept(); }
void SheetOverlay::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

void SheetOverlay::keyPressEvent(QKeyEvent* event) {
  QWidget* modal = QApplication::activeModalWidget();
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && host_ && host_->topmost() == this &&
      (!modal || isInside(modal, this))) {
    event->accept();
    if (escapeHandler_) {
      // The handler may dismiss the sheet: keep it alive until it returns.
      const std::function<void()> handler = escapeHandler_;
      handler();
      return;
    }
    host_->dismiss(this);
    return;
  }
  QWidget::keyPressEvent(event);
}

bool SheetOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    place();
  } else if (watched == panel_ && event->type() == QEvent::LayoutRequest) {
    place();
  }
  return false;
}

SheetHost::SheetHost(QWidget* host) : QObject(host), host_(host) {
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { keepFocus(now); });
}

SheetHost::~SheetHost() = default;

SheetOverlay* SheetHost::present(QWidget* content, std::function<void()> dismissed) {
  QWidget* before = QApplication::focusWidget();
  auto* sheet = new SheetOverlay(this, host_, content, std::move(dismissed));
  sheet->focusBefore_ = before;
  sheets_.append(sheet);
  sheet->show();
  sheet->raise();
  sheet->place();
  sheet->focusContent();
  emit sheetsChanged();
  return sheet;
}

void SheetHost::close(SheetOverlay* sheet) {
  if (!sheet || !sheets_.contains(sheet)) {
    return;
  }
  sheets_.removeAll(sheet);
  sheets_.removeAll(nullptr);
  sheet->host_ = nullptr;
  // The focus is placed before the sheet hides: hiding the focused control
  // would hand the focus to whatever comes next in the window's chain.
  if (SheetOverlay* next = topmost()) {
    QWidget* before = sheet->focusBefore_;
    if (before && isInside(before, next) && before->isVisible() && before->isEnabled()) {
      before->setFocus(Qt::OtherFocusReason);
    } else {
      next->focusContent();
    }
  } else {
    restoreFocus(sheet->focusBefore_);
  }
  sheet->hide();
  // Later: the close may come from inside one of the sheet's own handlers.
  sheet->deleteLater();
  emit sheetsChanged();
}

void SheetHost::dismiss(SheetOverlay* sheet) {
  if (!sheet || !sheets_.contains(sheet)) {
    return;
  }
  std::function<void()> dismissed = std::move(sheet->dismissed_);
  close(sheet);
  if (dismissed) {
    dismissed();
  }
}

SheetOverlay* SheetHost::topmost() const {
  for (auto it = sheets_.crbegin(); it != sheets_.crend(); ++it) {
    if (*it) {
      return *it;
    }
  }
  return nullptr;
}

QList<SheetOverlay*> SheetHost::sheets() const {
  QList<SheetOverlay*> live;
  for (const auto& sheet : sheets_) {
    if (sheet) {
      live.append(sheet);
    }
  }
  return live;
}

SheetOverlay* SheetHost::below(const SheetOverlay* sheet) const {
  const QList<SheetOverlay*> live = sheets();
  const qsizetype index = live.indexOf(const_cast<SheetOverlay*>(sheet));
  return index > 0 ? live.at(index - 1) : nullptr;
}

namespace {

bool takesFocus(const QWidget* widget) {
  return widget && widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) &&
         !SheetOverlay::of(widget);
}

// The first control inside `container`, in tab order, outside every sheet.
QWidget* firstControl(QWidget* container) {
  for (QWidget* w = container->nextInFocusChain(); w && w != container; w = w->nextInFocusChain()) {
    if (container->isAncestorOf(w) && takesFocus(w)) return w;
  }
  return nullptr;
}

}  // namespace

void SheetHost::restoreFocus(QWidget* before) {
  if (!host_) return;
  QWidget* target = nullptr;
  if (before && isInside(before, host_) && takesFocus(before)) {
    target = before;
  } else if (QWidget* page = page_ ? page_() : nullptr; page && page->isVisible()) {
    target = firstControl(page);
  }
  if (!target) target = firstControl(host_);
  if (target) target->setFocus(Qt::OtherFocusReason);
}

void SheetHost::keepFocus(QWidget* now) {
  // Keyboard focus stays in the topmost sheet while the window beneath it
  // would otherwise take it (Tab out of the sheet, a click that lands before
  // the sheet is placed).
  SheetOverlay* sheet = topmost();
  if (!sheet || !now || !host_ || !isInside(now, host_) || isInside(now, sheet)) {
    return;
  }
  sheet->focusContent();
}

}  // namespace sylvarin
