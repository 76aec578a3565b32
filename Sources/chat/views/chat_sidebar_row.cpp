/*
 * Draws one chat of a list and turns clicks on it into operations of the application state. A
 * settled state, a change in the attachment store, a hover or focus change or a newer record leads
 * to refresh(), which derives what to show, compares it with what was shown last and touches the
 * child buttons only where it differs. Clicks go the other way, as spawned state operations that
 * carry the id and owner given at construction. The title and clock are painted by hand, while the
 * two actions are child widgets laid out at the right.
 */
#include "chat/views/chat_sidebar_row.h"

#include "ui/control_cursor.h"
#include "ui/icons.h"
#include "ui/mnemonic_text.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/type_scale.h"
#include "platform/spawn.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <utility>

namespace sylvarin {

namespace {

constexpr int labelPadding = 10;
constexpr int labelSpacing = 8;

// The row is a button that also carries the selected state.
class RowAccessible : public QAccessibleWidget {
 public:
  explicit RowAccessible(ChatSidebarRow* row) : QAccessibleWidget(row, QAccessible::Button) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return static_cast<ChatSidebarRow*>(widget())->title();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.selectable = true;
    // Read from the state, not from selected_, so the answer is right even before the next
    // refresh().
    s.selected = static_cast<ChatSidebarRow*>(widget())->isSelected();
    return s;
  }
};

// Qt offers objects of other classes here too; nullptr leaves them to the other factories.
QAccessibleInterface* rowAccessible(const QString&, QObject* object) {
  if (auto* row = qobject_cast<ChatSidebarRow*>(object)) return new RowAccessible(row);
  return nullptr;
}

double numberOr(const QJsonValue& value, double fallback) { return value.isDouble() ? value.toDouble() : fallback; }

}  // namespace

QSize ChatSidebarRow::sizeHint() const {
  // Kept until the title, the clock or the font changes: a layout asks every
  // row again whenever one of them changes, and measuring a title shapes it.
  if (sizeHint_.isValid()) return sizeHint_;
  const QFontMetrics metrics(font());
  // The label's padding and the two actions take 2 * 10 + 2 * 28 = 76 pixels beside the title,
  // matching the space paintEvent() leaves.
  int width = metrics.horizontalAdvance(title_) + 2 * labelPadding + 2 * actionWidth;
  if (scheduled_) width += labelSpacing + Icons::naturalSize;
  const int height = qMax(qMax(metrics.height(), Icons::naturalSize) + 2 * labelPadding, actionHeight);
  sizeHint_ = QSize(width, height);
  return sizeHint_;
}

void ChatSidebarRow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) sizeHint_ = QSize();
  QAbstractButton::changeEvent(event);
}

// The title is left out of the minimum width, so a narrow list can shrink the row to 76 pixels and
// paintEvent() elides the title.
QSize ChatSidebarRow::minimumSizeHint() const { return {2 * labelPadding + 2 * actionWidth, sizeHint().height()}; }

QString ChatSidebarRow::title(const CloudRecord& chat) {
  const QString name = chat.name();
  return name.isEmpty() ? QStringLiteral("New chat") : name;
}

// A repeating schedule counts whatever its start. A single start counts only when later than the
// creation: with created_at 100, start_at 160 is scheduled and start_at 100 is not. Without a
// numeric created_at, a positive start is enough. Missing or non-numeric values read as 0.
bool ChatSidebarRow::scheduled(const CloudRecord& chat) {
  const QJsonValue value = chat.fields.value(QStringLiteral("schedule"));
  const QJsonObject schedule = value.isObject() ? value.toObject() : QJsonObject();
  if (numberOr(schedule.value(QStringLiteral("repeat_minutes")), 0) > 0) return true;
  const double start = numberOr(schedule.value(QStringLiteral("start_at")), 0);
  const QJsonValue created = chat.fields.value(QStringLiteral("created_at"));
  if (created.isDouble()) return start > created.toDouble();
  return start > 0;
}

bool ChatSidebarRow::pinned(const CloudRecord& chat) {
  return chat.fields.value(QStringLiteral("pinned")).toBool(false);
}

ChatSidebarRow::ChatSidebarRow(AppState& state, const CloudRecord& chat, QUuid owner, QWidget* parent)
    : QAbstractButton(parent), state_(state), chat_(chat), id_(chat.id()), owner_(owner) {
  static const bool installed = [] {
    QAccessible::installFactory(rowAccessible);
    return true;
  }();
  (void)installed;
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFont(TypeScale::native(13.125, QFont::Normal));
  ControlCursor::apply(this, Qt::PointingHandCursor, true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The stretch keeps the left part free of child widgets: the label is painted there, and clicks
  // on it reach the row itself.
  layout->addStretch(1);

  actions_ = new QWidget(this);
  auto* actionsLayout = new QHBoxLayout(actions_);
  actionsLayout->setContentsMargins(0, 0, 0, 0);
  actionsLayout->setSpacing(0);
  const auto action = [this](const QString& symbol, const QString& name) {
    auto* button = new PlainButton(QString(), actions_);
    button->setObjectName(name);
    button->setSymbol(symbol);
    button->setFixedSize(actionWidth, actionHeight);
    button->setContentAlignment(Qt::AlignCenter);
    button->setPadding(QMargins());
    // Focus changes of the buttons do not reach the row's own focus handlers, so the row watches
    // them through eventFilter().
    button->installEventFilter(this);
    return button;
  };
  pin_ = action(QStringLiteral("pin"), QStringLiteral("pin"));
  delete_ = action(QStringLiteral("trash"), QStringLiteral("delete"));
  actionsLayout->addWidget(pin_);
  actionsLayout->addWidget(delete_);
  // Opacity hides the actions without hiding the widget: they keep their geometry, which
  // paintEvent() reads, and can still be reached with Tab, which is what makes them appear for
  // keyboard users.
  actionsOpacity_ = new QGraphicsOpacityEffect(actions_);
  actions_->setGraphicsEffect(actionsOpacity_);
  layout->addWidget(actions_, 0);

  // The click handlers hold copies and a guarded pointer, so a click after the state is gone does
  // nothing.
  QPointer<AppState> target(&state_);
  const QString id = id_;
  connect(this, &QAbstractButton::clicked, this, [target, id, owner] {
    if (target) spawn(target->openChat(id, owner, true));
  });
  connect(pin_, &QAbstractButton::clicked, this, [target, id, owner] {
    if (target) spawn(target->pinChat(id, owner));
  });
  // Deletion starts at once; there is no confirmation.
  connect(delete_, &QAbstractButton::clicked, this, [target, id, owner] {
    if (target) spawn(target->deleteChat(id, owner));
  });
  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>& fields) {
    // A keystroke in the composer changes nothing a row shows, and a new
    // list reaches a row through showChat(); a list holds thousands of rows.
    static const QSet<AppState::Field> unseen{AppState::Field::ChatInput, AppState::Field::Chats};
    // One field outside the set is enough, and the return keeps it to one refresh per settled set.
    for (AppState::Field field : fields)
      if (!unseen.contains(field)) {
        refresh();
        return;
      }
  });
  // The deletion rule reads the attachment store's busy flag, which changes
  // without the state publishing anything.
  connect(&state_.attachments(), &ChatAttachments::changed, this, [this] { refresh(); });
  refresh();
}

// The id stays as built, here and in the click handlers, so the record must belong to the same
// chat; otherwise the row would show one chat and act on another.
void ChatSidebarRow::showChat(const CloudRecord& chat) {
  chat_ = chat;
  refresh();
}

QString ChatSidebarRow::focusedAction() const {
  if (pin_->hasFocus()) return QStringLiteral("pin");
  if (delete_->hasFocus()) return QStringLiteral("delete");
  return QString();
}

bool ChatSidebarRow::isSelected() const { return state_.selectedChatID() == id_; }

bool ChatSidebarRow::actionsVisible() const { return hovering_ || !focusedAction().isEmpty() || isSelected(); }

void ChatSidebarRow::refresh() {
  const bool selected = isSelected();
  const QString shownTitle = title(chat_);
  const bool isScheduledNow = scheduled(chat_);
  bool repaint = false;
  if (shownTitle != title_ || isScheduledNow != scheduled_) {
    title_ = shownTitle;
    scheduled_ = isScheduledNow;
    // The base class text serves accessibility, kept from grabbing a mnemonic.
    setText(withoutMnemonics(shownTitle));
    // Dropped before updateGeometry(), so the layout that follows measures the new title instead
    // of reading the old size.
    sizeHint_ = QSize();
    updateGeometry();
    repaint = true;
  }
  if (selected != selected_) {
    selected_ = selected;
    repaint = true;
    if (QAccessible::isActive()) {
      QAccessible::State changed;
      // This marks which flag changed, not its new value, so it is true on deselection as well;
      // the value itself comes from RowAccessible::state().
      changed.selected = true;
      QAccessibleStateChangeEvent event(this, changed);
      QAccessible::updateAccessibility(&event);
    }
  }
  Look look;
  look.name = chat_.name();
  look.pinned = pinned(chat_);
  look.canDelete = state_.canDeleteChat(chat_);
  look.busy = state_.chatNavigationBusy().contains(id_);
  look.actionsVisible = actionsVisible();
  look.hovering = hovering_;
  if (shown_ && *shown_ == look) {
    // An equal look can still need painting: a chat that gains a schedule needs its clock, and a
    // hovered row that becomes selected needs a stronger fill.
    if (repaint) update();
    return;
  }
  // Empty on the first refresh, so every setter below runs once.
  const std::optional<Look> before = std::exchange(shown_, look);
  if (!before || before->pinned != look.pinned || before->name != look.name) {
    pin_->setSymbol(look.pinned ? QStringLiteral("pin.fill") : QStringLiteral("pin"));
    pin_->setTextColor(look.pinned ? Palette::accent() : Palette::muted());
    pin_->setAccessibleName((look.pinned ? QStringLiteral("Unpin chat: ") : QStringLiteral("Pin chat: ")) + look.name);
  }
  if (!before || before->name != look.name) {
    delete_->setTextColor(Palette::muted());
    delete_->setAccessibleName(QStringLiteral("Delete chat permanently: ") + look.name);
  }
  if (!before || before->canDelete != look.canDelete) delete_->setEnabled(look.canDelete);
  // Busy disables the container, apart from the delete button's own flag, so when it ends the
  // delete button returns to what canDelete says.
  if (!before || before->busy != look.busy) actions_->setEnabled(!look.busy);
  if (!before || before->actionsVisible != look.actionsVisible)
    actionsOpacity_->setOpacity(look.actionsVisible ? 1.0 : 0.0);
  update();
}

void ChatSidebarRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill;
  if (isSelected())
    fill = Palette::border();
  else if (hovering_) {
    fill = Palette::border();
    fill.setAlphaF(0.65f);
  }
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
  if (fill.isValid()) p.fillPath(shape, fill);

  // The label: the open button's part of the row, left of the actions.
  QRect content = rect().adjusted(labelPadding, 0, -labelPadding, 0);
  content.setRight(actions_->geometry().left() - labelPadding);
  if (scheduled_) {
    // QRect::right() is the last column inside the rectangle, hence the + 1 that ends the clock
    // exactly at the content's edge.
    const QRect clock(content.right() - Icons::naturalSize + 1, rect().center().y() - Icons::naturalSize / 2,
                      Icons::naturalSize, Icons::naturalSize);
    Icons::symbol(QStringLiteral("clock"), Palette::muted()).paint(&p, clock);
    content.setRight(clock.left() - labelSpacing);
  }
  p.setPen(Palette::text());
  p.setFont(font());
  // A very narrow row can make the content width negative; it is held at 0.
  const QString shown = QFontMetrics(font()).elidedText(title_, Qt::ElideRight, qMax(0, content.width()));
  p.drawText(content, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  if (keyboardFocus_) {
    QPainterPath ring;
    // Inset by 1 pixel so that the outer half of the 1.5 pixel pen, 0.75, stays inside the row.
    ring.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), cornerRadius, cornerRadius);
    p.setPen(QPen(Palette::accent(), 1.5));
    p.drawPath(ring);
  }
}

void ChatSidebarRow::focusInEvent(QFocusEvent* event) {
  // Focus gained by a mouse click draws no ring.
  keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                   event->reason() == Qt::ShortcutFocusReason;
  QAbstractButton::focusInEvent(event);
  update();
}

void ChatSidebarRow::focusOutEvent(QFocusEvent* event) {
  keyboardFocus_ = false;
  QAbstractButton::focusOutEvent(event);
  update();
}

void ChatSidebarRow::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  refresh();
  QAbstractButton::enterEvent(event);
}

void ChatSidebarRow::leaveEvent(QEvent* event) {
  // Moving onto the pin or delete button sends the row no leave event, as they are its children,
  // so the actions stay visible under the pointer.
  hovering_ = false;
  refresh();
  QAbstractButton::leaveEvent(event);
}

// Only observes: the event goes on to the button. When focus moves from pin to delete, both queued
// refreshes already find delete focused, so the actions do not flicker.
bool ChatSidebarRow::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == pin_ || watched == delete_) && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
    // After the focus has moved, so focusedAction() reads the new owner.
    QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
  return QAbstractButton::eventFilter(watched, event);
}

}  // namespace sylvarin
