#include "shell/chat_sidebar.h"

#include "ui/brand.h"
#include "ui/group_disclosure.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/reduce_motion.h"
#include "ui/type_scale.h"
#include "chat/chat_sidebar_model.h"
#include "chat/views/chat_sidebar_row.h"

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
  listLayout_->addStretch(1);
  scroll->setWidget(list_);
  // The sidebar's tint shows through the list.
  scroll->setAutoFillBackground(false);
  list_->setAutoFillBackground(false);
  layout->addWidget(scroll, 1);

  // Changes of the list fade in over 0.18 s with an ease-out, keyed on the
  // sequence of conversation ids; none under reduce motion.
  listFade_ = new QGraphicsOpacityEffect(list_);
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
    if (fields.contains(AppState::Field::Chats))
      rebuildSections();
    else if (fields.contains(AppState::Field::ExpandedChatSections))
      showExpansion();
  });
  email_->setText(state_.email());
  midnight_.setSingleShot(true);
  connect(&midnight_, &QTimer::timeout, this, [this] {
    rebuildSections();
    scheduleMidnight();
  });
  scheduleMidnight();
  rebuildSections();
}

void ChatSidebar::scheduleMidnight() {
  const QDateTime now = QDateTime::currentDateTime();
  const QDateTime next(now.date().addDays(1), QTime(0, 0));
  midnight_.start(std::max<qint64>(1000, now.msecsTo(next) + 1000));
}

QList<GroupDisclosure*> ChatSidebar::sections() const {
  QList<GroupDisclosure*> out;
  for (const SectionView& section : sections_) out.append(section.disclosure);
  return out;
}

bool ChatSidebar::listAnimating() const { return listAnimation_->state() == QAbstractAnimation::Running; }

namespace {

void discard(QWidget* widget) {
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

// Puts `widgets` into `layout` in this order from `first` on; widgets already
// in place are not touched (taking a widget out and back keeps its focus).
void arrange(QVBoxLayout* layout, const QList<QWidget*>& widgets, int first = 0) {
  for (int i = 0; i < widgets.size(); ++i) {
    if (layout->indexOf(widgets[i]) == first + i) continue;
    layout->removeWidget(widgets[i]);
    layout->insertWidget(first + i, widgets[i]);
  }
}

}  // namespace

ChatSidebar::SectionView ChatSidebar::makeSection(const QString& title) {
  SectionView section{title, new QWidget(list_), nullptr, nullptr, {}};
  auto* holderLayout = new QVBoxLayout(section.holder);
  section.disclosure = new GroupDisclosure(title, section.holder);
  auto* rows = new QWidget(section.disclosure);
  section.rowsLayout = new QVBoxLayout(rows);
  section.rowsLayout->setContentsMargins(0, 0, 0, 0);
  section.rowsLayout->setSpacing(2);
  section.disclosure->setContent(rows);
  connect(section.disclosure, &GroupDisclosure::expandedChanged, this, [this, title](bool expanded) {
    QSet<QString> set = state_.expandedChatSections();
    if (expanded)
      set.insert(title);
    else
      set.remove(title);
    state_.setExpandedChatSections(set);
  });
  holderLayout->addWidget(section.disclosure);
  return section;
}

void ChatSidebar::fillRows(SectionView& section, const QList<CloudRecord>& chats) {
  QList<ChatSidebarRow*> kept;
  for (const CloudRecord& chat : chats) {
    ChatSidebarRow* row = nullptr;
    for (ChatSidebarRow* existing : std::as_const(section.rows))
      if (existing->chatId() == chat.id() && !kept.contains(existing)) row = existing;
    if (row)
      row->showChat(chat);
    else
      row = new ChatSidebarRow(state_, chat, rowsOwner_, section.rowsLayout->parentWidget());
    kept.append(row);
  }
  for (ChatSidebarRow* row : std::as_const(section.rows))
    if (!kept.contains(row)) discard(row);
  section.rows = kept;
  arrange(section.rowsLayout, QList<QWidget*>(kept.begin(), kept.end()));
}

void ChatSidebar::showExpansion() {
  for (SectionView& section : sections_)
    section.disclosure->setExpanded(state_.expandedChatSections().contains(section.title));
}

void ChatSidebar::rebuildSections() {
  QStringList ids;
  for (const CloudRecord& chat : state_.chats()) ids.append(chat.id());
  if (built_ && ids != shownIds_ && !ReduceMotion::on()) {
    listFade_->setEnabled(true);
    listAnimation_->stop();
    listAnimation_->start();
  }
  shownIds_ = ids;
  built_ = true;

  // Rows carry the session they were made for; another session starts afresh.
  const QUuid owner = state_.sessionToken();
  if (owner != rowsOwner_) {
    for (const SectionView& section : std::as_const(sections_)) discard(section.holder);
    sections_.clear();
    rowsOwner_ = owner;
  }
  const QList<ChatSidebarModel::Section> model =
      ChatSidebarModel::sections(state_.chats(), QDateTime::currentDateTime(), QTimeZone::systemTimeZone());
  QList<SectionView> shown;
  for (const ChatSidebarModel::Section& entry : model) {
    qsizetype found = -1;
    for (qsizetype i = 0; i < sections_.size(); ++i)
      if (sections_[i].title == entry.title) found = i;
    SectionView section = found >= 0 ? sections_.takeAt(found) : makeSection(entry.title);
    // The first section has no space above it.
    section.holder->layout()->setContentsMargins(0, shown.isEmpty() ? 0 : 12, 0, 0);
    fillRows(section, entry.rows);
    shown.append(section);
  }
  for (const SectionView& section : std::as_const(sections_)) discard(section.holder);
  sections_ = shown;
  QList<QWidget*> holders;
  for (const SectionView& section : std::as_const(sections_)) holders.append(section.holder);
  arrange(listLayout_, holders);
  showExpansion();
}

void ChatSidebar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor background = Palette::border();
  background.setAlphaF(0.30 * background.alphaF());
  p.fillRect(rect(), Qt::white);
  p.fillRect(rect(), background);
}

}  // namespace sylvarin
