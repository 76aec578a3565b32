/*
 * Shows LinkedIn conversations, the selected one's messages and a reply box, all drawn from a
 * shared reader. Clicks and typing go to the reader; its changed signal brings refresh(), which
 * sets the page from the reader's state, with renderChats and renderMessages remaking rows only
 * when the records differ. updating_ is raised meanwhile, so that what the widgets report while
 * being set isn't sent back as user input. The reader is held by shared pointer and can outlive
 * the page, so the destructor cuts the connection itself.
 */
#include "mailboxes/views/linkedin_page.h"

#include "state/app_state.h"
#include "ui/long_text.h"
#include "ui/outside_text.h"
#include "ui/palette.h"
#include "ui/plain_label.h"
#include "ui/type_scale.h"
#include "mailboxes/views/message_list.h"
#include "platform/spawn.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

// The account while the session the page was made in is still the signed-in
// one; the empty text once it changed or the state is gone.
std::function<QString()> accountOf(AppState& state) {
  QPointer<AppState> weak(&state);
  // Copied once, when the function is made, and compared at each call. After another sign-in the
  // tokens differ and the answer is empty, even if the state has an account to give.
  const QUuid session = state.sessionToken();
  return [weak, session] {
    if (!weak || weak->sessionToken() != session) return QString();
    return weak->account();
  };
}

}  // namespace

QUrl LinkedInPage::connectUrl() {
  QUrl url = Cloud::origin();
  url.setPath(QStringLiteral("/"));
  // Path and query are both replaced, so the result is the service's origin followed by
  // /?view=linkedin.
  url.setQuery(QStringLiteral("view=linkedin"));
  return url;
}

LinkedInPage::LinkedInPage(AppState& state, QWidget* parent)
    : LinkedInPage(LinkedInReader::make(state.sessionCloud(), accountOf(state)),
                   [weak = QPointer<AppState>(&state)](const QUrl& url) {
                     // The handler is looked up in the state at click time, so one set or changed
                     // after the page was made is the one used. If the state is gone or the
                     // handler unset, the click does nothing.
                     if (weak && weak->openLink) weak->openLink(url);
                   },
                   parent) {}

LinkedInPage::LinkedInPage(std::shared_ptr<LinkedInReader> reader, std::function<void(const QUrl&)> openLink,
                           QWidget* parent)
    : QWidget(parent), reader_(std::move(reader)), openLink_(std::move(openLink)) {
  setObjectName(QStringLiteral("LinkedInPage"));
  build();
  connect(reader_.get(), &LinkedInReader::changed, this, &LinkedInPage::refresh);
  // Runs after build() made the widgets and before load(), so the page already matches the reader
  // while the first load is under way.
  refresh();
  spawn(reader_->load(false));
}

LinkedInPage::~LinkedInPage() {
  // Nothing still under way applies to a page that is gone; a send in
  // flight keeps its reader and still settles its receipt.
  disconnect(reader_.get(), nullptr, this, nullptr);
  reader_->renewTokens();
}

void LinkedInPage::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(28, 28, 28, 28);
  layout->setSpacing(20);

  auto* header = new QHBoxLayout;
  auto* title = plainLabel(QStringLiteral("LinkedIn"), this);
  title->setFont(TypeScale::native(21, QFont::Medium));
  account_ = plainLabel(QString(), this, &Palette::muted());
  account_->setObjectName(QStringLiteral("linkedin-account"));
  auto* refresh = new QPushButton(QStringLiteral("Refresh"), this);
  auto* connectButton = new QPushButton(QStringLiteral("Connect LinkedIn"), this);
  header->addWidget(title);
  header->addWidget(account_);
  header->addStretch(1);
  header->addWidget(refresh);
  header->addWidget(connectButton);
  layout->addLayout(header);
  connect(refresh, &QPushButton::clicked, this, [this] { spawn(reader_->load(false)); });
  connect(connectButton, &QPushButton::clicked, this, [this] {
    if (openLink_) openLink_(connectUrl());
  });

  error_ = plainLabel(QString(), this, &Palette::accent());
  error_->setObjectName(QStringLiteral("linkedin-error"));
  error_->setWordWrap(true);
  layout->addWidget(error_);

  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);
  layout->addWidget(split, 1);

  auto* left = new QWidget(split);
  left->setMinimumWidth(260);
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  chats_ = new MessageList(left);
  chats_->setObjectName(QStringLiteral("linkedin-chats"));
  chats_->setAccessibleName(QStringLiteral("Conversations"));
  moreChats_ = new QPushButton(QStringLiteral("Load more conversations"), left);
  leftLayout->addWidget(chats_, 1);
  leftLayout->addWidget(moreChats_);
  connect(moreChats_, &QPushButton::clicked, this, [this] { spawn(reader_->load(true)); });
  connect(chats_, &MessageList::chosen, this, [this](const std::optional<QString>& id) {
    // renderChats sets rows and highlight with updating_ raised; without this test a choice
    // reported during a refresh would be written back to the reader.
    if (updating_) return;
    reader_->setSelected(id);
  });

  auto* right = new QWidget(split);
  right->setMinimumWidth(380);
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  messageScroll_ = new QScrollArea(right);
  messageScroll_->setWidgetResizable(true);
  messageScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  messageHost_ = new QWidget;
  messageRows_ = new QVBoxLayout(messageHost_);
  messageRows_->setContentsMargins(20, 20, 20, 20);
  messageRows_->setSpacing(20);
  earlier_ = new QPushButton(QStringLiteral("Earlier messages"), messageHost_);
  messageRows_->addWidget(earlier_, 0, Qt::AlignLeft);
  // The button at index 0 and this stretch at the end are fixed, and renderMessages counts on both
  // when it clears and inserts rows. The stretch also keeps a short conversation at the top.
  messageRows_->addStretch(1);
  messageScroll_->setWidget(messageHost_);
  rightLayout->addWidget(messageScroll_, 1);
  connect(earlier_, &QPushButton::clicked, this, [this] { spawn(reader_->open(true)); });

  notice_ = new QWidget(right);
  auto* noticeLayout = new QHBoxLayout(notice_);
  noticeLayout->setContentsMargins(16, 0, 16, 0);
  noticeLayout->addWidget(plainLabel(QStringLiteral("Delivery unconfirmed"), notice_, &Palette::muted()));
  noticeLayout->addStretch(1);
  checked_ = new QPushButton(QStringLiteral("I checked LinkedIn"), notice_);
  noticeLayout->addWidget(checked_);
  rightLayout->addWidget(notice_);
  connect(checked_, &QPushButton::clicked, this, [this] { spawn(reader_->reviewed()); });

  replyRow_ = new QWidget(right);
  auto* replyLayout = new QHBoxLayout(replyRow_);
  replyLayout->setContentsMargins(16, 16, 16, 16);
  editor_ = new QPlainTextEdit(replyRow_);
  editor_->setObjectName(QStringLiteral("linkedin-reply"));
  editor_->setFixedHeight(80);
  // The selector names the object, so the border stays on the editor and doesn't pass to its child
  // widgets. It matches only as long as it agrees with the object name set above.
  editor_->setStyleSheet(QStringLiteral("QPlainTextEdit#linkedin-reply { border: 1px solid %1; border-radius: 8px; }")
                             .arg(Palette::border().name()));
  send_ = new QPushButton(QStringLiteral("Send"), replyRow_);
  replyLayout->addWidget(editor_, 1);
  replyLayout->addWidget(send_);
  rightLayout->addWidget(replyRow_);
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    // setPlainText in refresh() emits textChanged too; only the user's edits should reach
    // setReply.
    if (updating_) return;
    reader_->setReply(editor_->toPlainText());
  });
  connect(send_, &QPushButton::clicked, this, [this] { spawn(reader_->send()); });

  split->addWidget(left);
  split->addWidget(right);
  split->setSizes({340, 620});
}

void LinkedInPage::renderChats() {
  if (reader_->chats() != shownChats_) {
    shownChats_ = reader_->chats();
    QList<MessageListRow> rows;
    rows.reserve(shownChats_.size());
    for (const CloudRecord& chat : std::as_const(shownChats_))
      rows.append(MessageListRow{chat.id(), chat.name(), {chat[QStringLiteral("preview")]}, true});
    chats_->setRows(std::move(rows));
  }
  // Done at each refresh, since the selection can change while the chats stay the same.
  chats_->showChosen(reader_->selected());
}

void LinkedInPage::renderMessages() {
  // An unchanged list keeps its rows, so a refresh for some other reason doesn't wipe a text
  // selection or lay out long messages again.
  if (reader_->messages() == shownMessages_) return;
  shownMessages_ = reader_->messages();
  // Rows between the "Earlier messages" button and the closing stretch.
  while (messageRows_->count() > 2) {
    QLayoutItem* item = messageRows_->takeAt(1);
    delete item->widget();
    delete item;
  }
  // Rows go in from index 1 upwards: three messages land at 1, 2 and 3 in the reader's order and
  // push the stretch to 4.
  int at = 1;
  for (const CloudRecord& message : std::as_const(shownMessages_)) {
    auto* row = new QWidget(messageHost_);
    row->setObjectName(QStringLiteral("message:") + message.id());
    auto* rowLayout = new QVBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(6);
    const QJsonValue own = message.fields.value(QStringLiteral("own"));
    // Only a JSON true puts a message on the right. A missing field, a number or the text "true"
    // leaves it on the left.
    const bool mine = own.isBool() && own.toBool();
    const Qt::Alignment side = mine ? Qt::AlignRight : Qt::AlignLeft;
    auto* sender =
        plainLabel(confinedText(LongText::labelText(message[QStringLiteral("sender")])), row, &Palette::muted());
    sender->setObjectName(QStringLiteral("sender"));
    auto* text = plainLabel(QString(), row);
    text->setObjectName(QStringLiteral("text"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Full width, the text set against its side (a wrapping label given an
    // alignment in the layout would shrink to its narrow size hint).
    sender->setAlignment(side | Qt::AlignVCenter);
    text->setAlignment(side | Qt::AlignVCenter);
    rowLayout->addWidget(sender);
    rowLayout->addWidget(text);
    // A message of megabytes shows its start; the row is laid out at its size.
    LongText::showStart(
        text, rowLayout, message[QStringLiteral("text")],
        QStringLiteral("Message from ") + confinedText(LongText::labelText(message[QStringLiteral("sender")])),
        confinedText, side);
    row->setProperty("own", mine);
    messageRows_->insertWidget(at++, row);
  }
}

void LinkedInPage::refresh() {
  updating_ = true;
  account_->setText(confinedText(LongText::labelText(reader_->account())));
  error_->setText(reader_->error());
  error_->setVisible(!reader_->error().isEmpty());
  renderChats();
  moreChats_->setVisible(!reader_->cursor().isEmpty());
  renderMessages();
  earlier_->setVisible(!reader_->messageCursor().isEmpty());
  const bool selected = reader_->selected().has_value();
  const bool pending = reader_->pending().has_value();
  // An unconfirmed reply shows the notice and locks the editor, and during a send the editor and
  // the notice's button are both disabled. With a reply pending and no send running, that button
  // is therefore the one to press.
  notice_->setVisible(selected && pending);
  checked_->setEnabled(!reader_->sending());
  replyRow_->setVisible(selected);
  // Compared first because setPlainText puts the cursor back at the start and clears the undo
  // history. Text just typed has gone to the reader through setReply and normally matches, so the
  // editor is left alone; a reply the reader changed by itself is taken over here.
  if (editor_->toPlainText() != reader_->reply()) editor_->setPlainText(reader_->reply());
  editor_->setEnabled(!reader_->sending() && !pending);
  // Judged by the reader's reply, with which the editor has just been brought in step.
  send_->setEnabled(linkedInCanSend(reader_->connection(), reader_->sending(), pending, reader_->reply()));
  updating_ = false;
}

}  // namespace sylvarin
