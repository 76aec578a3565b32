#include "shell/chat_sidebar.h"

#include "ui/brand.h"
#include "ui/long_text.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/read_notice_bar.h"
#include "ui/reduce_motion.h"
#include "ui/type_scale.h"
#include "chat/chat_sidebar_model.h"
#include "chat/views/chat_list_view.h"
#include "chat/views/chat_page.h"

#include <QApplication>
#include <QDateTime>
#include <QEasingCurve>
#include <QVariantAnimation>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

namespace sylvarin {

// The sidebar's background at `cover` opacity, over the list in sight.
class ChatSidebar::FadeCover : public QWidget {
 public:
  explicit FadeCover(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }
  void setCover(double cover) {
    cover_ = cover;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setOpacity(cover_);
    p.fillRect(rect(), Qt::white);
    QColor tint = Palette::border();
    tint.setAlphaF(0.30 * tint.alphaF());
    p.fillRect(rect(), tint);
  }

 private:
  double cover_ = 0;
};

bool ChatSidebar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == listFade_->parentWidget() && event->type() == QEvent::Resize)
    listFade_->setGeometry(listFade_->parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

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
  connect(newChat_, &QAbstractButton::clicked, this, [this] {
    state_.newChat(QStringLiteral("wendrel"));
    if (state_.page() != sylvarin::Page::Chat) return;
    // The owner goes on typing the message: the composer takes the keys.
    // The chat page is built when the state settles, after this turn.
    QTimer::singleShot(0, this, [this] {
      ChatPage* page = window()->findChild<ChatPage*>();
      if (page && page->editor()->isEnabled() && page->editor()->isVisible())
        page->editor()->setFocus(Qt::OtherFocusReason);
    });
  });

  // Above the list: a list that failed to load is not an account without
  // conversations, and a list cut short is not the whole one.
  notice_ = new ReadNoticeBar(this, Qt::Vertical);
  notice_->setObjectName(QStringLiteral("chatListNotice"));
  notice_->setContentsMargins(8, 0, 8, 0);
  notice_->label()->setFont(TypeScale::native(13.125, QFont::Normal));
  connect(notice_, &ReadNoticeBar::retry, this, [this] { state_.retryChatList(); });
  layout->addWidget(notice_);

  list_ = new ChatListView(state_, this);
  layout->addWidget(list_, 1);

  // Changes of the list fade in over 0.18 s with an ease-out, keyed on the
  // sequence of conversation ids; none under reduce motion.
  // A cover of the sidebar's own colour over what is in sight, fading out: an
  // opacity effect would draw the whole list, every row of it, into a
  // picture on each frame.
  listFade_ = new FadeCover(list_->viewport());
  list_->viewport()->installEventFilter(this);
  listAnimation_ = new QVariantAnimation(this);
  listAnimation_->setDuration(listAnimationMs);
  QEasingCurve easeOut(QEasingCurve::BezierSpline);
  easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
  listAnimation_->setEasingCurve(easeOut);
  listAnimation_->setStartValue(0.35);
  listAnimation_->setEndValue(1.0);
  connect(listAnimation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { listFade_->setCover(1.0 - value.toDouble()); });
  connect(listAnimation_, &QVariantAnimation::finished, this, [this] { listFade_->hide(); });

  email_ = new QLabel(this);
  email_->setTextFormat(Qt::PlainText);
  email_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  email_->setFont(TypeScale::native(13.125, QFont::Normal));
  QPalette p = email_->palette();
  p.setColor(QPalette::WindowText, Palette::muted());
  email_->setPalette(p);
  layout->addWidget(email_);

  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>& fields) {
    if (fields.contains(AppState::Field::Email)) email_->setText(LongText::labelText(state_.email()));
    if (fields.contains(AppState::Field::ChatListNotice)) showNotice();
    if (fields.contains(AppState::Field::Chats))
      rebuildSections();
    else if (fields.contains(AppState::Field::ExpandedChatSections))
      showExpansion();
    if (fields.contains(AppState::Field::Chats) || fields.contains(AppState::Field::SelectedChatID)) revealSelection();
    // The rows read the selection, the requests in flight and the deletion
    // rule when they are drawn: a keystroke in the composer changes none of
    // them; anything else is checked against the rows in sight.
    if (fields.size() > 1 || !fields.contains(AppState::Field::ChatInput)) list_->refreshLooks();
  });
  // The deletion rule reads the attachment store's busy flag, which changes
  // without the state publishing anything.
  connect(&state_.attachments(), &ChatAttachments::changed, list_, [this] { list_->refreshLooks(); });
  email_->setText(LongText::labelText(state_.email()));
  midnight_.setSingleShot(true);
  connect(&midnight_, &QTimer::timeout, this, [this] {
    rebuildSections();
    scheduleMidnight();
  });
  scheduleMidnight();
  rebuildSections();
  showNotice();
}

QLabel* ChatSidebar::listNoticeText() const { return notice_->label(); }

QPushButton* ChatSidebar::listRetryButton() const { return notice_->retryButton(); }

void ChatSidebar::showNotice() {
  const ReadNotice& notice = state_.chatListNotice();
  notice_->say(notice.text, notice.offersRetry());
}

void ChatSidebar::scheduleMidnight() {
  const QDateTime now = QDateTime::currentDateTime();
  const QDateTime next(now.date().addDays(1), QTime(0, 0));
  midnight_.start(std::max<qint64>(1000, now.msecsTo(next) + 1000));
}

QStringList ChatSidebar::sectionTitles() const { return sections_.titles(); }

bool ChatSidebar::listAnimating() const { return listAnimation_->state() == QAbstractAnimation::Running; }

void ChatSidebar::showExpansion() {
  const QSet<QString> expanded = state_.expandedChatSections();
  QList<ChatListModel::Section> shown;
  for (ChatSidebarModel::Sections::Group& group : sections_.groups()) {
    const bool open = expanded.contains(group.title);
    shown.append(ChatListModel::Section(std::move(group.title), std::move(group.rows), open));
  }
  list_->showSections(std::move(shown));
}

void ChatSidebar::revealSelection() {
  // The open conversation's section opens once for each conversation opened
  // (a new chat lands in "Today", which may be closed); closing it again is
  // then the owner's to keep.
  const std::optional<QString>& selected = state_.selectedChatID();
  if (!selected || *selected == revealed_) return;
  const QString title = sections_.sectionOf(*selected);
  if (title.isEmpty()) return;
  revealed_ = *selected;
  QSet<QString> expanded = state_.expandedChatSections();
  if (!expanded.contains(title)) {
    expanded.insert(title);
    state_.setExpandedChatSections(expanded);
  }
}

void ChatSidebar::rebuildSections() {
  const bool idsChanged =
      sections_.update(state_.chats(), QDateTime::currentDateTime(), QTimeZone::systemTimeZone());
  if (built_ && idsChanged && !ReduceMotion::on()) {
    listFade_->setGeometry(listFade_->parentWidget()->rect());
    listFade_->raise();
    listFade_->show();
    listAnimation_->stop();
    listAnimation_->start();
  }
  built_ = true;

  // Rows carry the session they were made for; another session starts afresh.
  const QUuid owner = state_.sessionToken();
  if (owner != list_->owner()) {
    list_->showSections({});
    list_->setOwner(owner);
  }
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
