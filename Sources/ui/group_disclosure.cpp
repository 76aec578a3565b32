/*
 * Builds a collapsible section from a header button and one content widget. A click, an arrow key
 * or an accessibility press ends in GroupDisclosure::request(), which changes the state and then
 * signals it, while setExpanded() changes it silently. Both go through apply(), which copies the
 * state into the header and the content's visibility, so the two expanded_ fields stay in step.
 * Hovering is reported by the header's ControlCursor, but the section paints the background, so
 * that it spans the content too.
 */
#include "ui/group_disclosure.h"

#include "ui/control_cursor.h"
#include "ui/icons.h"
#include "ui/motion_curve.h"
#include "ui/palette.h"
#include "ui/reduce_motion.h"
#include "ui/type_scale.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

// Reads the header's state afresh at each query and keeps no copy, so it cannot fall behind
// showExpanded().
class DisclosureHeaderAccessible final : public QAccessibleWidget {
 public:
  explicit DisclosureHeaderAccessible(DisclosureHeader* header) : QAccessibleWidget(header, QAccessible::Button) {}

  QString text(QAccessible::Text kind) const override {
    const auto* header = static_cast<const DisclosureHeader*>(widget());
    switch (kind) {
      case QAccessible::Name:
        return header->accessibleName().isEmpty() ? header->title() : header->accessibleName();
      case QAccessible::Value:
        return header->isExpanded() ? QStringLiteral("Expanded") : QStringLiteral("Collapsed");
      default:
        return QAccessibleWidget::text(kind);
    }
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    const bool expanded = static_cast<const DisclosureHeader*>(widget())->isExpanded();
    state.expandable = true;
    state.expanded = expanded;
    state.collapsed = !expanded;
    return state;
  }

  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }

  void doAction(const QString& action) override {
    if (action == pressAction()) {
      // Going through click() emits clicked, so the section toggles just as it does for the mouse.
      static_cast<DisclosureHeader*>(widget())->click();
      return;
    }
    QAccessibleWidget::doAction(action);
  }
};

// Qt asks with the object's class name and then those of its base classes; null leaves the object
// to other factories.
QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String(DisclosureHeader::staticMetaObject.className())) {
    if (auto* header = qobject_cast<DisclosureHeader*>(object)) {
      return new DisclosureHeaderAccessible(header);
    }
  }
  return nullptr;
}

}  // namespace

DisclosureHeader::DisclosureHeader(const QString& title, QWidget* parent) : PlainButton(title, parent) {
  static const bool installed = [] {
    QAccessible::installFactory(accessibleFactory);
    return true;
  }();
  Q_UNUSED(installed);
  setFont(TypeScale::native(14, QFont::Normal));
  setTextColor(Palette::text());
  setSymbolSize(Icons::smallSize);
  setSpacing(6);
  setMinimumHeight(minimumHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The highlight is off because the section draws its own, yet the modifier must exist:
  // GroupDisclosure connects to its hoveringChanged().
  ControlCursor::apply(this, Qt::PointingHandCursor, false);
  showExpanded(false);
}

// Only displays the state and emits no signal; the value strings must match those the accessible
// interface returns.
void DisclosureHeader::showExpanded(bool expanded) {
  expanded_ = expanded;
  setSymbol(expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"));
  QAccessibleValueChangeEvent event(this, expanded ? QStringLiteral("Expanded") : QStringLiteral("Collapsed"));
  QAccessible::updateAccessibility(&event);
}

void DisclosureHeader::keyPressEvent(QKeyEvent* event) {
  // Arrows on the numeric keypad carry KeypadModifier, so they count as plain ones; with Shift or
  // Ctrl the key goes to the base class.
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Left) {
      emit expandRequested(false);
      return;
    }
    if (event->key() == Qt::Key_Right) {
      emit expandRequested(true);
      return;
    }
  }
  PlainButton::keyPressEvent(event);
}

GroupDisclosure::GroupDisclosure(const QString& title, QWidget* parent)
    : QWidget(parent), header_(new DisclosureHeader(title, this)), fade_(new QVariantAnimation(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(header_);
  fade_->setDuration(MotionCurve::hoverMilliseconds);
  fade_->setEasingCurve(MotionCurve::easeOut());
  connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    opacity_ = value.toDouble();
    update();
  });
  connect(header_, &QAbstractButton::clicked, this, [this] { request(!expanded_); });
  connect(header_, &DisclosureHeader::expandRequested, this, &GroupDisclosure::request);
  connect(ControlCursor::of(header_), &ControlCursor::hoveringChanged, this, &GroupDisclosure::hover);
}

QString GroupDisclosure::title() const { return header_->title(); }

void GroupDisclosure::setTitle(const QString& title) { header_->setTitle(title); }

void GroupDisclosure::setContent(QWidget* content) {
  if (content_ == content) {
    return;
  }
  // The old content is deleted at once, so callers must not keep using a pointer to it.
  delete content_;
  content_ = content;
  if (content_) {
    layout()->addWidget(content_);
  }
  // Content given to a collapsed section is hidden here, and so takes no room in the layout.
  apply();
}

void GroupDisclosure::setExpanded(bool expanded) {
  if (expanded_ == expanded) {
    return;
  }
  expanded_ = expanded;
  apply();
}

// The state changes before the signal, so a listener that answers with setExpanded() of the same
// value returns early and starts no loop. The signal is sent even when nothing changed, as when
// Left is pressed on a collapsed section.
void GroupDisclosure::request(bool expanded) {
  setExpanded(expanded);
  emit expandedChanged(expanded);
}

void GroupDisclosure::apply() {
  header_->showExpanded(expanded_);
  if (content_) {
    content_->setVisible(expanded_);
  }
}

void GroupDisclosure::hover(bool hovering) {
  const double target = hovering ? highlightOpacity : 0.0;
  // A running fade is stopped first so that it cannot overwrite the new opacity. Leaving at 0.1
  // then fades from 0.1 to 0, without jumping to 0.25.
  fade_->stop();
  if (ReduceMotion::on()) {
    opacity_ = target;
    update();
    return;
  }
  fade_->setStartValue(opacity_);
  fade_->setEndValue(target);
  fade_->start();
}

// A parent paints before its children, so the background lies behind the header and the content.
void GroupDisclosure::paintEvent(QPaintEvent*) {
  if (opacity_ <= 0.0) {
    return;
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor colour = Palette::border();
  colour.setAlphaF(opacity_);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), ControlCursor::highlightRadius, ControlCursor::highlightRadius);
  painter.fillPath(shape, colour);
}

}  // namespace sylvarin
