/*
 * Shows one mailbox at a time: folder tabs, a search line, a message list and the open thread,
 * with a drafts page in place of list and thread when the drafts folder is chosen. Input goes to
 * the model, whose changed signal brings refresh(); that sets the page from the model and calls
 * four render methods, which remake their part when it differs from what was last shown. Review
 * controls and drafts page come from the Seams functions, so the main constructor needs no
 * AppState.
 */
#include "mailboxes/views/mail_page.h"

#include "state/app_state.h"
#include "ui/long_text.h"
#include "ui/outside_text.h"
#include "ui/palette.h"
#include "ui/plain_label.h"
#include "ui/plain_button.h"
#include "ui/type_scale.h"
#include "mailboxes/views/message_list.h"
#include "mailreview/views/mail_drafts_page.h"
#include "mailreview/views/mail_review_controls.h"
#include "platform/spawn.h"
#include "platform/epoch_seconds.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

// A folder tab: a plain button whose chosen state draws a 2 pt accent bar
// under its label.
class FolderTab : public PlainButton {
 public:
  FolderTab(const QString& title, QWidget* parent) : PlainButton(title, parent) {
    // The 12 below the label makes room for the bar, which paintEvent draws in the lowest 2 of the
    // tab's height.
    setPadding(QMargins(0, 0, 0, 12));
  }
  void setChosen(bool chosen) {
    chosen_ = chosen;
    setTextColor(chosen ? Palette::accent() : Palette::muted());
    update();
  }
  bool chosen() const { return chosen_; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    PlainButton::paintEvent(event);
    if (!chosen_) return;
    QPainter painter(this);
    // The bar is as wide as the title in the current font, not as wide as the tab. In a tab 30
    // high it fills the two rows from 28 down, drawn after the base class so that it lies on top.
    const int width = fontMetrics().horizontalAdvance(title());
    painter.fillRect(QRect(0, height() - 2, width, 2), Palette::accent());
  }

 private:
  bool chosen_ = false;
};

// Converts to local time before taking the date, as the day can differ: 23:30 UTC is already the
// next day two hours further east. An unusable value gives an empty text, on which renderThread
// leaves the label out.
QString dateOf(const QJsonValue& value) {
  const std::optional<QDateTime> at = epochSecondsDateTime(value);
  if (!at) return {};
  return QLocale().toString(at->toLocalTime().date(), QLocale::ShortFormat);
}

}  // namespace

QUrl MailPage::connectUrl() {
  QUrl url = Cloud::origin();
  url.setPath(QStringLiteral("/"));
  url.setQuery(QStringLiteral("view=mail"));
  return url;
}

// The link handler holds a weak pointer, but the review and drafts factories capture the state by
// reference, so the state must outlive a page that may still call them.
MailPage::MailPage(AppState& state, QWidget* parent)
    : MailPage(state.sessionCloud(),
               Seams{[weak = QPointer<AppState>(&state)](const QUrl& url) {
                       if (weak && weak->openLink) weak->openLink(url);
                     },
                     [&state](const QString& mailbox, std::function<void()> openDrafts, QWidget* parent) -> QWidget* {
                       return new MailReviewControls(state, mailbox, std::move(openDrafts), parent);
                     },
                     [&state](const QString& mailbox, const QUuid& refresh, QWidget* parent) -> QWidget* {
                       return new MailDraftsPage(state, state.sessionCloud(), mailbox, refresh, parent);
                     },
                     [](QWidget* drafts, const QUuid& refresh) {
                       // The function receives a plain QWidget; the cast lets a MailDraftsPage
                       // through and does nothing for another widget.
                       if (auto* page = qobject_cast<MailDraftsPage*>(drafts)) page->setRefreshToken(refresh);
                     }},
               parent) {}

MailPage::MailPage(std::shared_ptr<Cloud> cloud, Seams seams, QWidget* parent)
    : QWidget(parent), model_(new MailPageModel(std::move(cloud), this)), seams_(std::move(seams)) {
  setObjectName(QStringLiteral("MailPage"));
  build();
  connect(model_, &MailPageModel::changed, this, &MailPage::refresh);
  refresh();
  spawn(model_->discover());
}

MailPage::~MailPage() {
  // Disconnected first, so a signal sent while hidden() runs can't reach refresh() during
  // destruction. The model is a child object and goes later, with the base class.
  disconnect(model_, nullptr, this, nullptr);
  model_->hidden();
}

void MailPage::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(28, 28, 28, 28);
  layout->setSpacing(20);

  auto* header = new QHBoxLayout;
  auto* title = plainLabel(QStringLiteral("Mail"), this);
  title->setFont(TypeScale::native(21, QFont::Medium));
  picker_ = new QComboBox(this);
  picker_->setObjectName(QStringLiteral("mail-mailbox"));
  picker_->setAccessibleName(QStringLiteral("Mailbox"));
  picker_->setMaximumWidth(320);
  auto* refreshButton = new QPushButton(QStringLiteral("Refresh"), this);
  auto* connectButton = new QPushButton(QStringLiteral("Connect email"), this);
  header->addWidget(title);
  header->addWidget(picker_);
  header->addStretch(1);
  header->addWidget(refreshButton);
  header->addWidget(connectButton);
  layout->addLayout(header);
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    // activated comes from a user's choice and not from setCurrentIndex, so refilling the picker
    // doesn't switch the mailbox. The item data holds the account id; the visible text is only the
    // address.
    if (!updating_ && index >= 0) model_->setMailbox(picker_->itemData(index).toString());
  });
  // This asks the model to refresh; the page's own method of the same name only redraws what the
  // model holds.
  connect(refreshButton, &QPushButton::clicked, this, [this] { model_->refresh(); });
  auto openConnect = [this] {
    if (seams_.openLink) seams_.openLink(connectUrl());
  };
  connect(connectButton, &QPushButton::clicked, this, openConnect);

  error_ = plainLabel(QString(), this, &Palette::accent());
  error_->setObjectName(QStringLiteral("mail-error"));
  error_->setWordWrap(true);
  layout->addWidget(error_);

  // Without accounts: the connect button in the middle of the free area.
  withoutAccounts_ = new QWidget(this);
  auto* empty = new QVBoxLayout(withoutAccounts_);
  empty->addStretch(1);
  auto* connectWide = new QPushButton(QStringLiteral("Connect email"), withoutAccounts_);
  connectWide->setObjectName(QStringLiteral("mail-connect-wide"));
  empty->addWidget(connectWide);
  empty->addStretch(1);
  connect(connectWide, &QPushButton::clicked, this, openConnect);
  layout->addWidget(withoutAccounts_, 1);

  // Both areas have stretch 1 and refresh() shows exactly one of them, so the visible one takes
  // the free height.
  withAccounts_ = new QWidget(this);
  auto* body = new QVBoxLayout(withAccounts_);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(20);
  layout->addWidget(withAccounts_, 1);

  search_ = new QLineEdit(withAccounts_);
  search_->setObjectName(QStringLiteral("mail-search"));
  search_->setPlaceholderText(QStringLiteral("Search mail"));
  body->addWidget(search_);
  // textEdited fires for the user's edits but not for setText, so the write in refresh() doesn't
  // come back as a new search.
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setSearch(text); });
  connect(search_, &QLineEdit::returnPressed, this, [this] { model_->submitSearch(); });

  auto* tabRow = new QWidget(withAccounts_);
  tabs_ = new QHBoxLayout(tabRow);
  tabs_->setContentsMargins(0, 0, 0, 0);
  tabs_->setSpacing(20);
  // Stays the last item: renderTabs inserts the tabs before it and, when clearing, stops at a
  // count of 1 to keep it.
  tabs_->addStretch(1);
  body->addWidget(tabRow);

  auto* reviewHost = new QWidget(withAccounts_);
  reviewSlot_ = new QVBoxLayout(reviewHost);
  reviewSlot_->setContentsMargins(0, 0, 0, 0);
  body->addWidget(reviewHost);

  draftsHost_ = new QWidget(withAccounts_);
  draftsSlot_ = new QVBoxLayout(draftsHost_);
  draftsSlot_->setContentsMargins(0, 0, 0, 0);
  body->addWidget(draftsHost_, 1);

  split_ = new QSplitter(Qt::Horizontal, withAccounts_);
  split_->setChildrenCollapsible(false);
  body->addWidget(split_, 1);

  auto* left = new QWidget(split_);
  left->setMinimumWidth(300);
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  list_ = new MessageList(left);
  list_->setObjectName(QStringLiteral("mail-messages"));
  more_ = new QPushButton(QStringLiteral("Load more"), left);
  leftLayout->addWidget(list_, 1);
  leftLayout->addWidget(more_);
  connect(more_, &QPushButton::clicked, this, [this] { spawn(model_->load(true)); });
  connect(list_, &MessageList::chosen, this, [this](const std::optional<QString>& id) {
    if (updating_) return;
    model_->setSelected(id);
  });

  auto* scroll = new QScrollArea(split_);
  scroll->setMinimumWidth(360);
  scroll->setWidgetResizable(true);
  // A bar that is always there keeps the text width constant, so wrapped lines don't shift when a
  // thread grows past the viewport.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  threadHost_ = new QWidget;
  threadHost_->setObjectName(QStringLiteral("mail-thread"));
  threadRows_ = new QVBoxLayout(threadHost_);
  threadRows_->setContentsMargins(20, 20, 20, 20);
  threadRows_->setSpacing(24);
  earlier_ = new QPushButton(QStringLiteral("Earlier messages"), threadHost_);
  threadRows_->addWidget(earlier_, 0, Qt::AlignLeft);
  // renderThread inserts its blocks from index 0, ahead of the button. Button and stretch thus
  // stay the last two items, which its clearing loop relies on.
  threadRows_->addStretch(1);
  scroll->setWidget(threadHost_);
  connect(earlier_, &QPushButton::clicked, this, [this] { spawn(model_->open(true)); });
  split_->addWidget(left);
  split_->addWidget(scroll);
  split_->setSizes({380, 600});
}

void MailPage::renderTabs() {
  const QStringList folders = model_->folders();
  // A change of folder alone keeps the tabs and only moves the chosen mark in the loop at the end,
  // so the tab whose click caused it isn't deleted.
  if (folders != shownTabs_) {
    shownTabs_ = folders;
    while (tabs_->count() > 1) {
      QLayoutItem* item = tabs_->takeAt(0);
      delete item->widget();
      delete item;
    }
    int at = 0;
    for (const QString& folder : folders) {
      auto* tab = new FolderTab(MailPageModel::folderTitle(folder), tabs_->parentWidget());
      tab->setObjectName(QStringLiteral("folder:") + folder);
      connect(tab, &QAbstractButton::clicked, this, [this, folder] { model_->setFolder(folder); });
      tabs_->insertWidget(at++, tab);
    }
    shownFolder_.clear();
  }
  // The bound i + 1 leaves out the closing stretch, which has no widget. mid(7) drops the seven
  // characters of "folder:", so "folder:drafts" gives "drafts" to compare with the model's folder.
  for (int i = 0; i + 1 < tabs_->count(); ++i)
    if (auto* tab = dynamic_cast<FolderTab*>(tabs_->itemAt(i)->widget()))
      tab->setChosen(tab->objectName().mid(7) == model_->folder());
}

void MailPage::renderReview() {
  const bool gmail = model_->gmail();
  // reviewShown_ records that the controls were asked for, not that there is a widget. If the
  // factory returned null for this mailbox, review_ stays null and the factory isn't called again
  // at each refresh.
  if (gmail && (!reviewShown_ || reviewMailbox_ != model_->mailbox())) {
    delete review_;
    review_ = nullptr;
    reviewMailbox_ = model_->mailbox();
    reviewShown_ = true;
    // The callback goes to the controls, which may call it later; the weak pointer makes such a
    // call do nothing once the model is gone.
    QPointer<MailPageModel> model(model_);
    auto openDrafts = [model] {
      if (model) model->setFolder(QStringLiteral("drafts"));
    };
    if (seams_.reviewControls) review_ = seams_.reviewControls(reviewMailbox_, openDrafts, reviewSlot_->parentWidget());
    if (review_) reviewSlot_->addWidget(review_);
  } else if (!gmail && reviewShown_) {
    delete review_;
    review_ = nullptr;
    reviewShown_ = false;
    reviewMailbox_.clear();
  }
  const bool drafts = model_->folder() == u"drafts";
  draftsHost_->setVisible(drafts);
  split_->setVisible(!drafts);
  // Three cases follow. With the same mailbox and a new refresh token, the page is kept and told
  // to reload. With another mailbox, no page yet, or a new token but no refreshDrafts function, a
  // page is made anew. With another folder, the page is deleted, so returning to drafts starts
  // with a new one.
  if (drafts && drafts_ && draftsMailbox_ == model_->mailbox() && draftsRefresh_ != model_->draftRefresh() &&
      seams_.refreshDrafts) {
    // The shown drafts page reloads its first page and keeps its selection.
    draftsRefresh_ = model_->draftRefresh();
    seams_.refreshDrafts(drafts_, draftsRefresh_);
  } else if (drafts && (!drafts_ || draftsRefresh_ != model_->draftRefresh() || draftsMailbox_ != model_->mailbox())) {
    delete drafts_;
    drafts_ = nullptr;
    // The next refresh compares with these two; left stale, they would make it replace the page
    // again.
    draftsRefresh_ = model_->draftRefresh();
    draftsMailbox_ = model_->mailbox();
    if (seams_.drafts) drafts_ = seams_.drafts(draftsMailbox_, draftsRefresh_, draftsHost_);
    if (drafts_) draftsSlot_->addWidget(drafts_);
  } else if (!drafts && drafts_) {
    delete drafts_;
    drafts_ = nullptr;
  }
}

void MailPage::renderList() {
  if (model_->messages() != shownMessages_) {
    shownMessages_ = model_->messages();
    QList<MessageListRow> rows;
    rows.reserve(shownMessages_.size());
    for (const CloudRecord& message : std::as_const(shownMessages_))
      rows.append(MessageListRow{message.id(), message[QStringLiteral("subject")],
                   {message[QStringLiteral("sender")], message[QStringLiteral("preview")]}, true});
    list_->setRows(std::move(rows));
  }
  // Highlight and button follow at each refresh, since selection and cursor can change while the
  // messages stay the same.
  list_->showChosen(model_->selected());
  more_->setVisible(!model_->cursor().isEmpty());
}

void MailPage::renderThread() {
  if (model_->thread() != shownThread_) {
    shownThread_ = model_->thread();
    // Bodies and sizes are taken together with the thread, because the loop below matches them to
    // the messages by index.
    shownBodies_ = model_->threadBodies();
    shownBodySizes_ = model_->threadBodySizes();
    // Takes index 0 until two items are left: with three blocks the count is 5, and three rounds
    // leave the button and the stretch.
    while (threadRows_->count() > 2) {
      QLayoutItem* item = threadRows_->takeAt(0);
      delete item->widget();
      delete item;
    }
    int at = 0;
    for (qsizetype index = 0; index < shownThread_.size(); ++index) {
      const CloudRecord& message = shownThread_.at(index);
      auto* block = new QWidget(threadHost_);
      block->setObjectName(QStringLiteral("mail-block"));
      auto* lines = new QVBoxLayout(block);
      lines->setContentsMargins(0, 0, 0, 0);
      lines->setSpacing(10);
      auto* subject = plainLabel(confinedText(LongText::labelText(message[QStringLiteral("subject")])), block);
      subject->setObjectName(QStringLiteral("subject"));
      subject->setFont(TypeScale::native(17.5, QFont::Medium));
      subject->setWordWrap(true);
      lines->addWidget(subject);
      auto* senderLine = new QHBoxLayout;
      auto* sender =
          plainLabel(confinedText(LongText::labelText(message[QStringLiteral("sender")])), block, &Palette::muted());
      sender->setObjectName(QStringLiteral("sender"));
      senderLine->addWidget(sender);
      senderLine->addStretch(1);
      const QString date = dateOf(message.fields.value(QStringLiteral("at")));
      if (!date.isEmpty()) senderLine->addWidget(plainLabel(date, block, &Palette::muted()));
      lines->addLayout(senderLine);
      // Only the recipients are isolated; the fixed prefix stays outside.
      auto* to =
          plainLabel(QStringLiteral("To: ") + isolatedText(LongText::labelText(MailPageModel::recipients(message))),
                     block, &Palette::muted());
      to->setObjectName(QStringLiteral("to"));
      to->setWordWrap(true);
      lines->addWidget(to);
      const QString cc = MailPageModel::copies(message);
      if (!cc.isEmpty()) {
        auto* copy =
            plainLabel(QStringLiteral("Cc: ") + isolatedText(LongText::labelText(cc)), block, &Palette::muted());
        copy->setObjectName(QStringLiteral("cc"));
        copy->setWordWrap(true);
        lines->addWidget(copy);
      }
      auto* text = plainLabel(QString(), block);
      text->setObjectName(QStringLiteral("text"));
      text->setWordWrap(true);
      text->setTextInteractionFlags(Qt::TextSelectableByMouse);
      lines->addWidget(text);
      // A body of megabytes shows its start; the block is laid out at its size.
      LongText::showStart(text, lines, shownBodies_.value(index),
                          confinedText(LongText::labelText(message[QStringLiteral("subject")])), confinedText,
                          Qt::AlignLeft, shownBodySizes_.value(index, -1));
      const QJsonValue truncated = message.fields.value(QStringLiteral("body_truncated"));
      if (truncated.isBool() && truncated.toBool())
        lines->addWidget(plainLabel(QStringLiteral("Only the first part of this long message is shown."), block,
                                    &Palette::muted()));
      const QJsonValue attachments = message.fields.value(QStringLiteral("attachments"));
      QStringList names;
      // One entry that isn't a string drops the whole line: ["a.pdf", 3] shows no attachments at
      // all, not a partial list. A missing field or one that isn't an array gives an empty loop
      // and no line either.
      bool strings = attachments.isArray();
      for (const QJsonValue& name : attachments.toArray()) {
        if (!name.isString()) strings = false;
        // Each name is isolated before joining, so the commas between the names stay outside.
        names.append(isolatedText(name.toString()));
      }
      if (strings && !names.isEmpty()) {
        // Thousands of names are a start too; the confining closes an
        // isolate the cut leaves open.
        auto* files = plainLabel(
            confinedText(LongText::labelText(QStringLiteral("Attachments: ") + names.join(QStringLiteral(", ")))),
            block, &Palette::muted());
        files->setObjectName(QStringLiteral("attachments"));
        files->setWordWrap(true);
        lines->addWidget(files);
      }
      const QString webUrl = message[QStringLiteral("web_url")];
      if (MailPageModel::opensOriginal(webUrl)) {
        auto* link = new PlainButton(QStringLiteral("Open original"), block);
        link->setObjectName(QStringLiteral("open-original"));
        link->setTextColor(Palette::accent());
        const QUrl url(webUrl, QUrl::StrictMode);
        // The address is captured by value, since message refers into shownThread_, which is
        // replaced when the thread changes.
        connect(link, &QAbstractButton::clicked, this, [this, url] {
          if (seams_.openLink) seams_.openLink(url);
        });
        lines->addWidget(link, 0, Qt::AlignLeft);
      }
      auto* divider = new QFrame(block);
      divider->setFrameShape(QFrame::HLine);
      divider->setFrameShadow(QFrame::Plain);
      lines->addWidget(divider);
      threadRows_->insertWidget(at++, block);
    }
  }
  earlier_->setVisible(!model_->threadCursor().isEmpty());
}

void MailPage::refresh() {
  // Raised until the end, so the handlers of list and picker drop what these widgets report while
  // they are being refilled.
  updating_ = true;
  const bool hasAccounts = !model_->accounts().isEmpty();
  if (model_->accounts() != shownAccounts_) {
    shownAccounts_ = model_->accounts();
    picker_->clear();
    for (const CloudRecord& account : std::as_const(shownAccounts_))
      picker_->addItem(LongText::labelText(account[QStringLiteral("email")]), account.id());
  }
  picker_->setVisible(hasAccounts);
  // findData returns -1 for a mailbox that isn't among the accounts, which leaves the picker
  // without a current item. It runs at each refresh, because clear() above drops the choice and
  // the mailbox can change while the accounts stay the same.
  picker_->setCurrentIndex(picker_->findData(model_->mailbox()));
  error_->setText(model_->error());
  error_->setVisible(!model_->error().isEmpty());
  withAccounts_->setVisible(hasAccounts);
  withoutAccounts_->setVisible(!hasAccounts);
  // setText moves the cursor to the end. Writing only on a difference keeps it in place while the
  // user edits in the middle of the text.
  if (search_->text() != model_->search()) search_->setText(model_->search());
  renderTabs();
  renderReview();
  renderList();
  renderThread();
  updating_ = false;
}

}  // namespace sylvarin
