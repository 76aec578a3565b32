/*
 * Lets the user change a width that is owned elsewhere, by dragging, by keys or through assistive
 * tools. The handle gets a function to read the width and one to set it, and the three ways of
 * input meet in write(). A drag lasts from a left press to its release or Escape, and is measured
 * from the width and pointer position noted at the press.
 */
#include "shell/sidebar_resize_handle.h"

#include "ui/palette.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace sylvarin {

namespace {

class HandleAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit HandleAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Splitter) {}
  SidebarResizeHandle* handle() const { return static_cast<SidebarResizeHandle*>(widget()); }
  void* interface_cast(QAccessible::InterfaceType t) override {
    // The cast picks the right base: with two base classes, a bare pointer to this object would
    // not point to the value interface.
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return QStringLiteral("Resize chat sidebar");
    if (t == QAccessible::Value) return QString::number(handle()->width());
    return QAccessibleWidget::text(t);
  }
  QVariant currentValue() const override { return handle()->width(); }
  void setCurrentValue(const QVariant& value) override {
    // Assistive tools may hand over text or nothing; only numbers move the edge.
    bool number = false;
    // A variant would convert by itself, an empty one to 0 and the text "300" to 300, so the type
    // is checked first.
    switch (value.typeId()) {
      case QMetaType::Double:
      case QMetaType::Float:
      case QMetaType::Int:
      case QMetaType::UInt:
      case QMetaType::LongLong:
      case QMetaType::ULongLong:
        number = true;
        break;
      default:
        break;
    }
    if (number) handle()->write(value.toDouble());
  }
  QVariant maximumValue() const override { return SidebarResizeHandle::maximum; }
  QVariant minimumValue() const override { return SidebarResizeHandle::minimum; }
  // The same step as the arrow keys; keep the two equal.
  QVariant minimumStepSize() const override { return 16.0; }
};

QAccessibleInterface* makeAccessible(const QString& key, QObject* object) {
  // Qt passes the class name with its namespace, so renaming either means changing this text. A
  // null answer leaves the object to other factories.
  if (key == QLatin1String("sylvarin::SidebarResizeHandle") && object && object->isWidgetType())
    return new HandleAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

SidebarResizeHandle::SidebarResizeHandle(std::function<double()> width, std::function<void(double)> setWidth,
                                         QWidget* parent)
    : QWidget(parent), width_(std::move(width)), setWidth_(std::move(setWidth)) {
  // The static runs the installation once per process, however many handles are made.
  static const bool installed = [] {
    QAccessible::installFactory(makeAccessible);
    return true;
  }();
  (void)installed;
  setFocusPolicy(Qt::ClickFocus);
  setCursor(Qt::SizeHorCursor);
  setFixedWidth(thickness);
  setAccessibleName(QStringLiteral("Resize chat sidebar"));
}

double SidebarResizeHandle::clamped(double value) {
  // Must come before the clamp, which would let a NaN through. Infinity also gives 245, not the
  // maximum.
  if (!std::isfinite(value)) return 245;
  return std::clamp(value, minimum, maximum);
}

void SidebarResizeHandle::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  dragging_ = true;
  startWidth_ = width();
  // Global, because the handle moves along with the edge and local positions would shift under the
  // pointer.
  startX_ = event->globalPosition().x();
  event->accept();
}

void SidebarResizeHandle::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return QWidget::mouseMoveEvent(event);
  // Reckoned from the start and not from the last move: pressed at 500 with a width of 245, a
  // pointer at 530 asks for 275, and back at 500 for 245 again.
  write(startWidth_ + (event->globalPosition().x() - startX_));
}

void SidebarResizeHandle::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging_ = false;
}

void SidebarResizeHandle::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Left: write(width() - 16); break;
    case Qt::Key_Right: write(width() + 16); break;
    case Qt::Key_Home: write(minimum); break;
    case Qt::Key_End: write(maximum); break;
    case Qt::Key_Escape:
      // Outside a drag Escape is still the handle's: it must not close
      // whatever lies behind the sidebar.
      if (!dragging_) break;
      // The drag ends before the old width is restored, so further moves change nothing until the
      // next press.
      dragging_ = false;
      write(startWidth_);
      break;
    default: return QWidget::keyPressEvent(event);
  }
  event->accept();
}

void SidebarResizeHandle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A line one pixel wide in the middle of the wider area that can be grabbed.
  painter.fillRect(QRect(QWidget::width() / 2, 0, 1, height()), Palette::border());
}

}  // namespace sylvarin
