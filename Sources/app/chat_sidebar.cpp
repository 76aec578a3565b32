/*
 * Builds the sidebar's fixed parts once and afterwards replaces only the conversation list. A
 * rebuild follows when the state settles with changed chats or expanded sections, and when the day
 * changes. rebuildSections() discards the old widgets and makes new ones from the section model,
 * so nothing may be kept in a row or section across rebuilds; which sections are expanded is held
 * in AppState. Clicks on the buttons and sections go into AppState, whose settled signal brings
 * changes back.
 */
#include "app/chat_sidebar.h"

#include "app/brand.h"
#include "app/group_disclosure.h"
#include "app/palette.h"
#include "app/plain_button.h"
#include "app/reduce_motion.h"
#include "app/type_scale.h"
#include "chat/chat_sidebar_model.h"
#include "chat/chat_sidebar_row.h"

#include <QDateTime>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QVariantAnimation>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace sylvarin {

ChatSidebar::ChatSidebar(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("chatSidebar"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(24);

  auto* brandRow = new QWidget(this);
  brandRow->setFixedHeight(88);
  auto* brandLayout = new QHBoxLayout(brandRow);
  brandLayout->setContentsMargins(0, 0, 0, 0);
  brandLayout->addWidget(new Brand(brandRow));
  brandLayout->addStretch(1);
  collapse_ = new PlainButton(QString(), brandRow);
  collapse_->setSymbol(QStringLiteral("sidebar.left"));
  collapse_->setPadding(QMargins(6, 6, 6, 6));
  collapse_->setAccessibleName(QStringLiteral("Collapse sidebar"));
  brandLayout->addWidget(collapse_);
  layout->addWidget(brandRow);
  connect(collapse_, &QAbstractButton::clicked, this, [this] { state_.setSidebar(false); });

  newChat_ = new PlainButton(QStringLiteral("New chat"), this);
  newChat_->setSymbol(QStringLiteral("square.and.pencil"));
  newChat_->setPadding(QMargins(8, 6, 8, 6));
  newChat_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  layout->addWidget(newChat_);
  connect(newChat_, &QAbstractButton::clicked, this, [this] { state_.newChat(QStringLiteral("wendrel")); });

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  list_ = new QWidget(scroll);
  list_->setAutoFillBackground(false);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(4);
  // This stretch stays the last item for good. It pushes the sections to the top, and
  // rebuildSections() relies on it both when clearing and when inserting.
  listLayout_->addStretch(1);
  scroll->setWidget(list_);
  // The sidebar's tint shows through the list.
  scroll->setAutoFillBackground(false);
  // QScrollArea::setWidget() turns the child's background filling on, so it has to be switched off
  // again after that call.
  list_->setAutoFillBackground(false);
  layout->addWidget(scroll, 1);

  // Changes of the list fade in over 0.18 s with an ease-out, keyed on the
  // sequence of conversation ids; none under reduce motion.
  listFade_ = new QGraphicsOpacityEffect(list_);
  // The effect is enabled only while a fade runs; at other times the list is painted directly.
  listFade_->setEnabled(false);
  list_->setGraphicsEffect(listFade_);
  listAnimation_ = new QVariantAnimation(this);
  listAnimation_->setDuration(listAnimationMs);
  QEasingCurve easeOut(QEasingCurve::BezierSpline);
  easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
  listAnimation_->setEasingCurve(easeOut);
  listAnimation_->setStartValue(0.35);
  listAnimation_->setEndValue(1.0);
  connect(listAnimation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { listFade_->setOpacity(value.toDouble()); });
  connect(listAnimation_, &QVariantAnimation::finished, this, [this] { listFade_->setEnabled(false); });

  email_ = new QLabel(this);
  email_->setTextFormat(Qt::PlainText);
  email_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  email_->setFont(TypeScale::native(13.125, QFont::Normal));
  QPalette p = email_->palette();
  p.setColor(QPalette::WindowText, Palette::muted());
  email_->setPalette(p);
  layout->addWidget(email_);

  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>& fields) {
    if (fields.contains(AppState::Field::Email)) email_->setText(state_.email());
    if (fields.contains(AppState::Field::Chats) || fields.contains(AppState::Field::ExpandedChatSections))
      rebuildSections();
  });
  // The settled signal reports later changes only, so the present values are filled in here and by
  // the first rebuild below.
  email_->setText(state_.email());
  midnight_.setSingleShot(true);
  connect(&midnight_, &QTimer::timeout, this, [this] {
    rebuildSections();
    scheduleMidnight();
  });
  scheduleMidnight();
  rebuildSections();
}

// Aims one second past the next local midnight: at 23:59:30 the wait is 30000 + 1000 = 31000 ms.
// The single-shot timer is measured anew each day instead of repeating 24 hours, so a day with a
// clock change comes out right.
void ChatSidebar::scheduleMidnight() {
  const QDateTime now = QDateTime::currentDateTime();
  const QDateTime next(now.date().addDays(1), QTime(0, 0));
  midnight_.start(std::max<qint64>(1000, now.msecsTo(next) + 1000));
}

// The search has to go through all depths, because each disclosure sits inside a holder widget.
// Sections removed by a rebuild are detached from list_ and so no longer turn up here, even before
// they are deleted.
QList<GroupDisclosure*> ChatSidebar::sections() const { return list_->findChildren<GroupDisclosure*>(); }

bool ChatSidebar::listAnimating() const { return listAnimation_->state() == QAbstractAnimation::Running; }

void ChatSidebar::rebuildSections() {
  QStringList ids;
  for (const CloudRecord& chat : state_.chats()) ids.append(chat.id());
  // Only a changed id sequence fades: A, B becoming B, A does, while new fields in a row or a
  // toggled section rebuild without it. The first build doesn't fade either.
  if (built_ && ids != shownIds_ && !ReduceMotion::on()) {
    listFade_->setEnabled(true);
    // stop() doesn't emit finished, so the effect stays enabled and a fade already running starts
    // over from 0.35.
    listAnimation_->stop();
    listAnimation_->start();
  }
  shownIds_ = ids;
  built_ = true;
  // Empties the layout down to its stretch. Widgets are detached now but deleted later from the
  // event loop, because a rebuild can follow from a signal of one of them, whose code must still
  // be able to return.
  while (listLayout_->count() > 1) {
    QLayoutItem* item = listLayout_->takeAt(0);
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  const QList<ChatSidebarModel::Section> model =
      ChatSidebarModel::sections(state_.chats(), QDateTime::currentDateTime());
  const QUuid owner = state_.sessionToken();
  int index = 0;
  for (const ChatSidebarModel::Section& section : model) {
    auto* holder = new QWidget(list_);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, index == 0 ? 0 : 12, 0, 0);
    auto* disclosure = new GroupDisclosure(section.title, holder);
    auto* rows = new QWidget(disclosure);
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(2);
    for (const CloudRecord& chat : section.rows) rowsLayout->addWidget(new ChatSidebarRow(state_, chat, owner, rows));
    disclosure->setContent(rows);
    // Applied before the signal is connected, so restoring the stored state doesn't write it back
    // to AppState.
    disclosure->setExpanded(state_.expandedChatSections().contains(section.title));
    const QString title = section.title;
    connect(disclosure, &GroupDisclosure::expandedChanged, this, [this, title](bool expanded) {
      QSet<QString> set = state_.expandedChatSections();
      if (expanded)
        set.insert(title);
      else
        set.remove(title);
      state_.setExpandedChatSections(set);
    });
    holderLayout->addWidget(disclosure);
    listLayout_->insertWidget(listLayout_->count() - 1, holder);
    ++index;
  }
}

// The opaque white goes first, so the translucent tint gives the same colour whatever lies behind
// the widget. The factor scales the border colour's own alpha: 0.5 would become 0.15.
void ChatSidebar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor background = Palette::border();
  background.setAlphaF(0.30 * background.alphaF());
  p.fillRect(rect(), Qt::white);
  p.fillRect(rect(), background);
}

}  // namespace sylvarin
