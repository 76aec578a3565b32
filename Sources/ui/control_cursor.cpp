/*
 * Attaches hover behaviour to a widget from outside: a child object filters the widget's events,
 * sets its cursor and paints a fading background under it. Enter, Leave, Hide and EnabledChange
 * lead to refresh(), which moves opacity_ at once or through fade_, and a Paint event draws
 * whatever opacity_ then holds. A dynamic property leads from the widget back to its modifier. The
 * registry and the drag flag are shared by the whole process without a lock, so they belong to the
 * GUI thread.
 */
#include "ui/control_cursor.h"

#include <algorithm>

#include "ui/motion_curve.h"
#include "ui/palette.h"
#include "ui/reduce_motion.h"

#include <QEvent>
#include <QGuiApplication>
#include <QList>
#include <QPainter>
#include <QPainterPath>

namespace sylvarin {

namespace {

constexpr const char* modifierProperty = "sylvarinControlCursor";

// Every applied modifier, in order of application. Weak: a control that goes
// away drops out by itself.
QList<QPointer<ControlCursor>>& registry() {
  static QList<QPointer<ControlCursor>> controls;
  return controls;
}

bool dragging = false;

}  // namespace

ControlCursor* ControlCursor::apply(QWidget* control, Qt::CursorShape cursor, bool highlight) {
  ControlCursor* modifier = of(control);
  if (!modifier) {
    modifier = new ControlCursor(control);
  }
  modifier->update(cursor, highlight);
  return modifier;
}

// An unset property yields an invalid variant, which converts to a null pointer, so a control
// without a modifier gives null.
ControlCursor* ControlCursor::of(const QWidget* control) {
  if (!control) {
    return nullptr;
  }
  return qobject_cast<ControlCursor*>(control->property(modifierProperty).value<QObject*>());
}

ControlCursor::ControlCursor(QWidget* control) : QObject(control), control_(control), fade_(new QVariantAnimation(this)) {
  control_->setProperty(modifierProperty, QVariant::fromValue<QObject*>(this));
  control_->installEventFilter(this);
  fade_->setDuration(MotionCurve::hoverMilliseconds);
  fade_->setEasingCurve(MotionCurve::easeOut());
  connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    opacity_ = value.toDouble();
    control_->update();
  });
  // Emptied entries go once the list has doubled since it was last swept:
  // a sweep at every control would make a list of many rows quadratic.
  auto& controls = registry();
  // If 64 entries are held and 40 survive the sweep, the next comes at 80; if 10 survive, the
  // floor keeps it at 64.
  static qsizetype sweepAt = 64;
  if (controls.size() >= sweepAt) {
    controls.removeAll(nullptr);
    sweepAt = std::max<qsizetype>(64, 2 * controls.size());
  }
  controls.append(this);
  // The pointer may already be over the control when it is made.
  hovering_ = control_->underMouse();
}

void ControlCursor::update(Qt::CursorShape cursor, bool highlight) {
  cursor_ = cursor;
  highlight_ = highlight;
  control_->setCursor(effectiveCursor());
  // Without a fade, so a control made or changed under the pointer shows its highlight at once.
  refresh(false);
}

Qt::CursorShape ControlCursor::effectiveCursor() const {
  return control_->isEnabled() ? cursor_ : Qt::ArrowCursor;
}

bool ControlCursor::drawsHighlight() const { return highlight_ && cursor_ == Qt::PointingHandCursor; }

void ControlCursor::setHovering(bool hovering) {
  if (hovering_ == hovering) {
    return;
  }
  hovering_ = hovering;
  refresh(true);
  emit hoveringChanged(hovering_);
}

void ControlCursor::refresh(bool animate) {
  const double target = drawsHighlight() && control_->isEnabled() && hovering_ ? hoverOpacity : 0.0;
  fade_->stop();
  // One is added to both sides because qFuzzyCompare() compares relatively and would not match a
  // tiny value with zero.
  if (!animate || ReduceMotion::on() || qFuzzyCompare(opacity_ + 1.0, target + 1.0)) {
    opacity_ = target;
    control_->update();
    return;
  }
  // Starting from the opacity reached keeps a turn midway smooth: a Leave at 0.3 fades from 0.3 to
  // 0.
  fade_->setStartValue(opacity_);
  fade_->setEndValue(target);
  fade_->start();
}

bool ControlCursor::eventFilter(QObject* watched, QEvent* event) {
  if (watched != control_) {
    return false;
  }
  switch (event->type()) {
    case QEvent::Enter:
      setHovering(true);
      break;
    case QEvent::Leave:
      setHovering(false);
      break;
    case QEvent::EnabledChange:
      control_->setCursor(effectiveCursor());
      refresh(true);
      break;
    case QEvent::Hide:
      // A hidden control gets no Leave; start clean when it shows again.
      setHovering(false);
      break;
    case QEvent::Paint:
      if (opacity_ > 0.0) {
        // The painter must end within this block: the control's own paintEvent comes next, and a
        // widget takes one active painter at a time.
        QPainter painter(control_);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor colour = Palette::border();
        colour.setAlphaF(opacity_);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(control_->rect()), highlightRadius, highlightRadius);
        painter.fillPath(shape, colour);
      }
      break;
    default:
      break;
  }
  return false;
}

namespace ControlCursorRegions {

std::optional<Qt::CursorShape> cursor(const QWidget* window, QPoint point) {
  if (!window) {
    return std::nullopt;
  }
  for (const QPointer<ControlCursor>& modifier : registry()) {
    if (!modifier) {
      continue;
    }
    QWidget* control = modifier->control();
    // mapFrom() below needs the window to be an ancestor of the control or the control itself,
    // which the first test ensures.
    if (control->window() != window || control->isHidden() || !control->isVisibleTo(window)) {
      continue;
    }
    if (control->rect().contains(control->mapFrom(window, point))) {
      return modifier->effectiveCursor();
    }
  }
  return std::nullopt;
}

// Qt stacks override cursors, so a repeated true would push a second hand that one restore leaves
// behind; the early return pairs each push with one pop.
void setCanvasDragging(bool value) {
  if (dragging == value) {
    return;
  }
  dragging = value;
  if (dragging) {
    QGuiApplication::setOverrideCursor(QCursor(Qt::ClosedHandCursor));
  } else {
    QGuiApplication::restoreOverrideCursor();
  }
}

bool canvasDragging() { return dragging; }

}  // namespace ControlCursorRegions

}  // namespace sylvarin
