#include "chat/views/chat_page.h"

#include "ui/file_dialog_picker.h"
#include "ui/mnemonic_text.h"
#include "records/views/chat_file_preview.h"

#include "ui/control_cursor.h"
#include "ui/icons.h"
#include "ui/long_text.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/plain_text_editor.h"
#include "ui/sheet_overlay.h"
#include "ui/type_scale.h"
#include "cloud/cloud_client.h"
#include "mailreview/views/mail_draft_view.h"
#include "platform/spawn.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QFontMetrics>
#include <QVBoxLayout>

#include <algorithm>

namespace sylvarin {

namespace {

constexpr int pagePadding = 24;

// A mail draft's refresh: the conversation is read again only while it is
// still the one selected, as any other opening (warming the local agent).
QCoro::Task<> reopenConversation(QPointer<AppState> state, QString chat) {
  if (!state || state->selectedChatID() != chat) co_return;
  QCoro::Task<> opening = state->openChat(chat, std::nullopt, true);
  co_await std::move(opening);
}

QLabel* plainLabel(QWidget* parent, double size = 14.0) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(TypeScale::native(size, QFont::Normal));
  return label;
}

void setColour(QWidget* widget, const QColor& colour) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  widget->setPalette(p);
}

// A row of at most the column's width: centred, or leading.
QWidget* column(QWidget* content, QWidget* parent, bool centred, QMargins padding) {
  auto* holder = new QWidget(parent);
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(padding);
  layout->setSpacing(0);
  content->setParent(holder);
  content->setMaximumWidth(ChatPage::columnWidth);
  if (centred) layout->addStretch(1);
  layout->addWidget(content, 100);
  layout->addStretch(1);
  if (!centred) layout->setStretch(2, 0);
  return holder;
}

void clearLayout(QBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
}

// Whether `text` is only white space (what trimmed() would empty), read up
// to its first other character: no copy of a composer of megabytes.
bool blank(const QString& text) {
  return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
}

// The open question of a conversation: its "question" entry when an object.
std::optional<QJsonObject> openQuestion(const std::optional<Conversation>& conversation) {
  if (!conversation) return std::nullopt;
  const QJsonValue value = conversation->projection.value(QStringLiteral("question"));
  if (!value.isObject()) return std::nullopt;
  return value.toObject();
}

QString stringOr(const QJsonValue& value) { return value.isString() ? value.toString() : QString(); }

// The composer's rounded outline.
class EditorFrame : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.setPen(QPen(Palette::border(), 1));
    p.drawPath(path);
  }
};

PlainButton* symbolButton(const QString& symbol, const QString& name, QWidget* parent) {
  auto* button = new PlainButton(QString(), parent);
  button->setSymbol(symbol);
  button->setFixedSize(32, 32);
  button->setContentAlignment(Qt::AlignCenter);
  button->setPadding(QMargins());
  button->setAccessibleName(name);
  button->setTextColor(Palette::text());
  return button;
}

}  // namespace

ChatOptionButton::ChatOptionButton(const QString& label, const QString& description, QWidget* parent)
    : QAbstractButton(parent), label_(label) {
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(2);
  title_ = plainLabel(this);
  title_->setWordWrap(true);
  setColour(title_, Palette::text());
  // The agent writes the options: the labels get their start, the click
  // still hands the whole label to the composer.
  const QString shownLabel = LongText::labelText(label);
  const QString shownDescription = LongText::labelText(description);
  title_->setText(shownLabel);
  description_ = plainLabel(this, 13.125);
  description_->setWordWrap(true);
  setColour(description_, Palette::text());
  description_->setText(shownDescription);
  description_->setVisible(!description.isEmpty());
  for (QLabel* l : {title_, description_}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(title_);
  layout->addWidget(description_);
  setText(withoutMnemonics(shownLabel));
  setAccessibleName(shownLabel);
  if (!description.isEmpty()) setAccessibleDescription(shownDescription);
  ControlCursor::apply(this, Qt::PointingHandCursor, true);
}

QSize ChatOptionButton::sizeHint() const { return layout()->sizeHint(); }

int ChatOptionButton::heightForWidth(int width) const { return layout()->heightForWidth(width); }

void ChatOptionButton::paintEvent(QPaintEvent*) {
  if (!hasFocus()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath ring;
  ring.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9, 9);
  p.setPen(QPen(Palette::accent(), 1.5));
  p.drawPath(ring);
}

void ChatOptionButton::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  updateGeometry();
}

ChatPage::ChatPage(AppState& state, std::shared_ptr<Cloud> scopedCloud, ChatAttachments& attachments,
                   QWidget* parent)
    : QWidget(parent), state_(state), scopedCloud_(std::move(scopedCloud)), attachments_(&attachments) {
  setObjectName(QStringLiteral("chatPage"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  // 1. Header.
  header_ = new QWidget(this);
  auto* headerLayout = new QHBoxLayout(header_);
  headerLayout->setContentsMargins(24, 12, 24, 12);
  headerLayout->setSpacing(8);
  title_ = plainLabel(header_, 15.75);
  setColour(title_, Palette::text());
  status_ = plainLabel(header_, 14.0);
  setColour(status_, Palette::muted());
  localFiles_ = new QPushButton(QStringLiteral("Local files"), header_);
  runLocally_ = new QPushButton(QStringLiteral("Run locally"), header_);
  headerLayout->addWidget(title_);
  headerLayout->addStretch(1);
  headerLayout->addWidget(status_);
  headerLayout->addWidget(localFiles_);
  headerLayout->addWidget(runLocally_);
  page->addWidget(header_);

  // 2. Message list: the rows, then the working indicator and the
  // conversation's files and mail drafts in a footer of real widgets.
  list_ = new ChatMessageList(this);
  list_->setObjectName(QStringLiteral("chatMessages"));
  auto* footer = new QWidget;
  auto* footerLayout = new QVBoxLayout(footer);
  footerLayout->setContentsMargins(0, 0, 0, 0);
  footerLayout->setSpacing(24);
  working_ = new QWidget(footer);
  working_->setObjectName(QStringLiteral("chat-working"));
  working_->setAccessibleName(QStringLiteral("Sylvarin is working"));
  auto* workingLayout = new QHBoxLayout(working_);
  workingLayout->setContentsMargins(0, 0, 0, 0);
  workingLayout->setSpacing(10);
  auto* spinner = new QProgressBar(working_);
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(16, 16);
  QPalette tint = spinner->palette();
  tint.setColor(QPalette::Highlight, Palette::accent());
  spinner->setPalette(tint);
  spinner->setAccessibleName(QStringLiteral("Sylvarin is working"));
  auto* workingText = plainLabel(working_);
  workingText->setText(QStringLiteral("Working…"));
  workingText->setAccessibleName(QStringLiteral("Sylvarin is working"));
  workingLayout->addStretch(1);
  workingLayout->addWidget(spinner);
  workingLayout->addWidget(workingText);
  workingLayout->addStretch(1);
  footerLayout->addWidget(working_);
  // Why the last run failed, under the messages it leaves off at.
  runFailure_ = plainLabel(footer);
  runFailure_->setObjectName(QStringLiteral("chat-run-failure"));
  runFailure_->setWordWrap(true);
  setColour(runFailure_, Palette::accent());
  runFailure_->hide();
  footerLayout->addWidget(runFailure_);
  conversationExtras_ = new QWidget(footer);
  extras_ = new QVBoxLayout(conversationExtras_);
  extras_->setContentsMargins(0, 0, 0, 0);
  extras_->setSpacing(24);
  footerLayout->addWidget(conversationExtras_);
  list_->setFooter(footer);
  page->addWidget(list_, 1);

  // 3. Question.
  auto* questionBody = new QWidget;
  auto* questionLayout = new QVBoxLayout(questionBody);
  questionLayout->setContentsMargins(0, 0, 0, 0);
  questionLayout->setSpacing(8);
  questionMessage_ = plainLabel(questionBody);
  questionMessage_->setWordWrap(true);
  setColour(questionMessage_, Palette::text());
  questionLayout->addWidget(questionMessage_);
  // The label holds the start of a long question; this opens the whole, as
  // the owner answers what was asked (refreshQuestion() sets both).
  questionShowAll_ = new PlainButton(QString(), questionBody);
  questionShowAll_->setObjectName(QStringLiteral("showAll"));
  questionShowAll_->setTextColor(Palette::accent());
  questionShowAll_->hide();
  connect(questionShowAll_, &QAbstractButton::clicked, this, [this] {
    questionView_ = LongText::showWhole(this, QStringLiteral("Question"), questionWhole_);
  });
  questionLayout->addWidget(questionShowAll_, 0, Qt::AlignLeft);
  auto* optionsHolder = new QWidget(questionBody);
  optionsLayout_ = new QVBoxLayout(optionsHolder);
  optionsLayout_->setContentsMargins(0, 0, 0, 0);
  optionsLayout_->setSpacing(8);
  questionLayout->addWidget(optionsHolder);
  question_ = column(questionBody, this, false, QMargins(24, 0, 24, 0));
  question_->setObjectName(QStringLiteral("chatQuestion"));
  page->addWidget(question_);

  // 4. Attachment error.
  attachmentError_ = plainLabel(nullptr);
  attachmentError_->setWordWrap(true);
  setColour(attachmentError_, Palette::accent());
  page->addWidget(column(attachmentError_, this, false, QMargins(24, 0, 24, 0)));

  // 5. Staged files.
  auto* stagedBody = new QWidget;
  stagedLayout_ = new QVBoxLayout(stagedBody);
  stagedLayout_->setContentsMargins(0, 0, 0, 0);
  stagedLayout_->setSpacing(4);
  staged_ = column(stagedBody, this, true, QMargins(24, 0, 24, 0));
  page->addWidget(staged_);

  // 6. Why the composer's draft is not saved, where the owner types it: a
  // draft refused is lost at quit unless the owner acts.
  draftRefusal_ = plainLabel(nullptr);
  draftRefusal_->setObjectName(QStringLiteral("draftRefusal"));
  draftRefusal_->setWordWrap(true);
  setColour(draftRefusal_, Palette::accent());
  page->addWidget(column(draftRefusal_, this, false, QMargins(24, 12, 24, 0)));

  // 7. Composer.
  auto* composerBody = new QWidget;
  auto* composerLayout = new QHBoxLayout(composerBody);
  composerLayout->setContentsMargins(0, 0, 0, 0);
  composerLayout->setSpacing(8);
  addFiles_ = symbolButton(QStringLiteral("paperclip"), QStringLiteral("Add files"), composerBody);
  auto* frame = new EditorFrame(composerBody);
  auto* frameLayout = new QVBoxLayout(frame);
  frameLayout->setContentsMargins(8, 8, 8, 8);
  editor_ = new PlainTextEditor(frame);
  editor_->setObjectName(QStringLiteral("chatComposer"));
  editor_->setAccessibleName(QStringLiteral("Message"));
  editor_->setFrameShape(QFrame::NoFrame);
  editor_->setFont(TypeScale::native(14.0, QFont::Normal));
  editor_->setTabChangesFocus(true);
  editor_->installEventFilter(this);
  frameLayout->addWidget(editor_);
  frame->setFixedHeight(72 + 16);
  frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  composerSpace_ = new QWidget(composerBody);
  composerSpace_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  stop_ = symbolButton(QStringLiteral("stop.fill"), QStringLiteral("Stop this task"), composerBody);
  send_ = symbolButton(QStringLiteral("arrow.up"), QStringLiteral("Send message"), composerBody);
  send_->setToolTip(QStringLiteral("Send message (Ctrl+Return)"));
  composerLayout->addWidget(addFiles_, 0, Qt::AlignBottom);
  composerLayout->addWidget(frame, 1, Qt::AlignBottom);
  composerLayout->addWidget(composerSpace_, 1);
  composerLayout->addWidget(stop_, 0, Qt::AlignBottom);
  composerLayout->addWidget(send_, 0, Qt::AlignBottom);
  frame->setObjectName(QStringLiteral("chatComposerFrame"));
  composer_ = column(composerBody, this, true, QMargins(24, 24, 24, 24));
  page->addWidget(composer_);

  // Actions. Each runs in a task of its own; the page shows their progress
  // only through what the state publishes.
  QPointer<AppState> target(&state_);
  connect(localFiles_, &QPushButton::clicked, this, [this] {
    if (state_.conversation()) state_.revealLocalArtifacts(state_.conversation()->job.id());
  });
  connect(runLocally_, &QPushButton::clicked, this, [this, target] {
    if (target) spawn(target->runConversationLocally(session()));
  });
  connect(addFiles_, &QAbstractButton::clicked, this, [this] {
    if (attachments_) attachments_->choose(state_.selectedChatID());
  });
  connect(stop_, &QAbstractButton::clicked, this, [this, target] {
    if (target && state_.selectedChatID()) spawn(target->stopAgent(state_.selectedChatID(), session()));
  });
  connect(send_, &QAbstractButton::clicked, this, [this, target] {
    if (target) spawn(target->sendChat(session()));
  });
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    if (updatingEditor_) return;
    editorText_ = editor_->toPlainText();
    if (editorText_ != state_.chatInput()) state_.setChatInput(editorText_);
  });

  // Ctrl+Return (and Ctrl+Enter on the keypad) anywhere on the page; the
  // editor hands the same keys over itself before they become a line break.
  for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter),
                                   QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Enter))}) {
    auto* shortcut = new QShortcut(keys, this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] { sendFromShortcut(); });
  }

  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>&) { refresh(); });
  connect(&attachments, &ChatAttachments::changed, this, [this] { refresh(); });

  // The scroll triggers do not run for the values the page starts with.
  wasWorking_ = state_.chatIsWorking();
  const QList<ChatMessage> displayed = state_.displayedChatMessages();
  if (!displayed.isEmpty()) lastMessage_ = displayed.last();
  refresh();
}

ChatPage::~ChatPage() {
  if (previewSheet_ && previewSheet_->host()) previewSheet_->host()->close(previewSheet_);
}

std::optional<QUuid> ChatPage::session() const {
  if (!scopedCloud_) return std::nullopt;
  return scopedCloud_->boundSession();
}

void ChatPage::refresh() {
  const std::optional<Conversation>& conversation = state_.conversation();
  const bool preparation = conversation && conversation->isPreparation();
  const QList<ChatMessage> displayed = state_.displayedChatMessages();
  // Another conversation, read or not yet: the whole texts opened from the
  // last one (a message, its question, a draft's body) do not stay over it.
  const std::pair<QString, QString> shownChat{state_.selectedChatID().value_or(QString()),
                                              conversation ? conversation->job.id() : QString()};
  if (shownChat != wholeTextsOf_) {
    wholeTextsOf_ = shownChat;
    LongText::closeWhole(this);
  }
  refreshHeader(conversation);
  refreshMessages(conversation, displayed);
  refreshQuestion(conversation, displayed);
  const QString error = attachments_ ? attachments_->error() : QString();
  attachmentError_->setText(LongText::labelText(error));
  attachmentError_->parentWidget()->setVisible(!error.isEmpty());
  const QString refusal = state_.draftRefusal();
  if (draftRefusal_->text() != refusal) {
    draftRefusal_->setText(refusal);
    draftRefusal_->setAccessibleName(refusal);
  }
  draftRefusal_->parentWidget()->setVisible(!refusal.isEmpty());
  refreshStaged(preparation);
  refreshComposer(preparation);

  // Scroll triggers, after the list took its new layout.
  const bool working = state_.chatIsWorking();
  const bool startedWorking = working && !wasWorking_;
  wasWorking_ = working;
  std::optional<ChatMessage> last;
  if (!displayed.isEmpty()) last = displayed.last();
  const bool lastChanged = last && (!lastMessage_ || lastMessage_->id != last->id || lastMessage_->text != last->text);
  lastMessage_ = last;
  if (startedWorking) list_->scrollToBottomOfFooter(working_);
  if (lastChanged && list_->messages().rowCount() > 0) list_->scrollToBottomOfRow(list_->messages().rowCount() - 1);
}

void ChatPage::refreshHeader(const std::optional<Conversation>& conversation) {
  header_->setVisible(conversation.has_value());
  if (!conversation) return;
  title_->setText(LongText::labelText(conversation->displayTitle()));
  status_->setText(LongText::labelText(conversation->statusTitle()));
  localFiles_->setVisible(state_.localArtifacts(conversation->job.id()).has_value());
  runLocally_->setVisible(conversation->canRunLocally());
}

void ChatPage::refreshMessages(const std::optional<Conversation>& conversation, const QList<ChatMessage>& displayed) {
  // Rows are matched by id in order: when the sequence of ids is unchanged,
  // only the rows whose text changed are touched (the live reply).
  list_->messages().setMessages(displayed);
  working_->setVisible(state_.chatIsWorking());
  const QString failure = conversation && !state_.chatIsWorking() ? state_.shownRunFailure() : QString();
  runFailure_->setText(LongText::labelText(failure));
  runFailure_->setAccessibleName(failure);
  runFailure_->setVisible(!failure.isEmpty());

  // The conversation's files and mail drafts, rebuilt only when they change.
  // Compared as they are, not written out: a draft can hold a body of
  // megabytes, and every refresh (each reply, each keystroke's publish)
  // comes by here. A record read again unchanged compares equal too.
  const QList<CloudRecord> files = conversation ? conversation->files : QList<CloudRecord>();
  const QList<CloudRecord> drafts = conversation ? conversation->mailDrafts : QList<CloudRecord>();
  const QJsonObject sending = conversation && !drafts.isEmpty() ? conversation->mailSending : QJsonObject();
  conversationExtras_->setVisible(conversation.has_value());
  list_->footer()->setVisible(working_->isVisibleTo(list_->footer()) || conversation.has_value());
  if (files == shownFiles_ && drafts == shownMailDrafts_ && sending == shownMailSending_) return;
  shownFiles_ = files;
  shownMailDrafts_ = drafts;
  shownMailSending_ = sending;
  clearLayout(extras_);
  fileButtons_.clear();
  mailDrafts_.clear();
  for (const CloudRecord& file : files) {
    const QString name = LongText::labelText(file.name());
    auto* button = new PlainButton(name, conversationExtras_);
    button->setTextColor(Palette::accent());
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A file without a name still has a line to click.
    button->setMinimumHeight(QFontMetrics(button->font()).height() + 4);
    button->setAccessibleName(name);
    connect(button, &QAbstractButton::clicked, this, [this, file] { showPreview(file); });
    extras_->addWidget(button);
    fileButtons_.append(button);
  }
  if (conversation)
    for (const CloudRecord& draft : conversation->mailDrafts) {
      // One draft view per mail draft, without comments ("Reject"); its
      // refresh re-opens the conversation while it is still the selected one.
      QPointer<AppState> state(&state_);
      const QString chat = conversation->job.id();
      auto* view = new MailDraftView(state_, scopedCloud_, draft.fields, conversation->mailSending, false,
                                     [state, chat] { return reopenConversation(state, chat); },
                                     conversationExtras_);
      view->setObjectName(draft.id());
      extras_->addWidget(view);
      mailDrafts_.append(view);
    }
}

void ChatPage::refreshQuestion(const std::optional<Conversation>& conversation, const QList<ChatMessage>& displayed) {
  const std::optional<QJsonObject> open = openQuestion(conversation);
  const bool shown = conversation && !conversation->isPreparation() && open;
  question_->setVisible(shown);
  if (!shown) {
    // The whole of a question that is no longer asked does not stay open.
    if (questionView_) questionView_->close();
    questionWhole_.clear();
    questionShowAll_->hide();
    if (!shownOptions_.isEmpty() || !options_.isEmpty()) {
      clearLayout(optionsLayout_);
      options_.clear();
      shownOptions_ = QJsonArray();
    }
    return;
  }
  const QString message = stringOr(open->value(QStringLiteral("message")));
  const LongText::Start start = LongText::start(message, LongText::labelCharacters, LongText::labelLines);
  questionMessage_->setText(start.text);
  const bool messageShown = !conversation->questionIsVisible(displayed);
  questionMessage_->setVisible(messageShown);
  const QString whole = start.cut ? message : QString();
  if (whole != questionWhole_ && questionView_) questionView_->close();
  questionWhole_ = whole;
  if (start.cut) questionShowAll_->setTitle(LongText::showAllText(message));
  questionShowAll_->setVisible(messageShown && start.cut);

  // Options: an array of objects; anything else shows none.
  const QJsonValue value = open->value(QStringLiteral("options"));
  QJsonArray options;
  if (value.isArray()) {
    bool allObjects = true;
    for (const QJsonValue& option : value.toArray()) allObjects = allObjects && option.isObject();
    if (allObjects) options = value.toArray();
  }
  if (options == shownOptions_ && options_.size() == options.size()) return;
  shownOptions_ = options;
  clearLayout(optionsLayout_);
  options_.clear();
  for (qsizetype i = 0; i < options.size(); ++i) {
    const QJsonObject option = options[i].toObject();
    const QString label = stringOr(option.value(QStringLiteral("label")));
    const QString description = stringOr(option.value(QStringLiteral("description")));
    auto* button = new ChatOptionButton(label, description, optionsLayout_->parentWidget());
    button->setObjectName(QStringLiteral("option-%1").arg(i));
    // The label replaces the composer's text; nothing is sent.
    connect(button, &QAbstractButton::clicked, this, [this, label] { state_.setChatInput(label); });
    optionsLayout_->addWidget(button);
    options_.append(button);
  }
}

void ChatPage::refreshStaged(bool preparation) {
  const QList<ChatAttachment> files =
      attachments_ ? attachments_->files(state_.selectedChatID()) : QList<ChatAttachment>();
  staged_->setVisible(!preparation && !files.isEmpty());
  if (files != shownStaged_) {
    shownStaged_ = files;
    clearLayout(stagedLayout_);
    removeButtons_.clear();
    for (const ChatAttachment& file : files) {
      auto* row = new QWidget(stagedLayout_->parentWidget());
      row->setObjectName(file.id);
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(8);
      auto* name = plainLabel(row);
      name->setText(LongText::labelText(file.name));
      setColour(name, Palette::text());
      auto* size = plainLabel(row);
      size->setText(QLocale().formattedDataSize(file.size, 1, QLocale::DataSizeSIFormat));
      setColour(size, Palette::muted());
      auto* remove = new QPushButton(QStringLiteral("Remove"), row);
      remove->setAccessibleName(QStringLiteral("Remove ") + LongText::labelText(file.name));
      connect(remove, &QPushButton::clicked, this, [this, file] {
        if (attachments_) spawn(attachments_->remove(file, state_.selectedChatID()));
      });
      layout->addWidget(name);
      layout->addWidget(size);
      layout->addStretch(1);
      layout->addWidget(remove);
      stagedLayout_->addWidget(row);
      removeButtons_.append(remove);
    }
  }
}

void ChatPage::refreshComposer(bool preparation) {
  const std::optional<QString> selected = state_.selectedChatID();
  const bool deletionPending = state_.chatDeletionPending(selected);
  const bool busy = attachments_ && attachments_->busy();
  const bool composerDisabled = busy || state_.chatSubmitting() || state_.pendingChat().has_value() || deletionPending;
  const bool hasFiles = attachments_ && !attachments_->files(selected).isEmpty();
  const bool sendDisabled =
      deletionPending || state_.chatSubmitting() || busy || (blank(state_.chatInput()) && !hasFiles);

  // A control disabled while it has the keyboard focus hands it to the next
  // one in the window's chain, the header's first tab: the message editor
  // takes it instead, where the owner goes on writing.
  QWidget* focused = QApplication::focusWidget();
  const bool losesFocus = (focused == send_ && sendDisabled) ||
                          (composerDisabled && (focused == addFiles_ || removeButtons_.contains(focused)));
  if (losesFocus && !preparation && !deletionPending) editor_->setFocus(Qt::OtherFocusReason);

  addFiles_->setVisible(!preparation);
  addFiles_->setEnabled(!composerDisabled);
  for (QPushButton* remove : std::as_const(removeButtons_)) remove->setEnabled(!composerDisabled);
  editor_->parentWidget()->setVisible(!preparation);
  editor_->setEnabled(!deletionPending);
  composerSpace_->setVisible(preparation);
  stop_->setVisible(state_.canStopConversation() && selected.has_value());
  send_->setVisible(!preparation);
  send_->setEnabled(!sendDisabled);

  // What the editor holds is known without asking it: reading a composer of
  // megabytes out again on every refresh (each keystroke's, each reply's)
  // would cost the window that much each time.
  if (editorText_ != state_.chatInput()) {
    updatingEditor_ = true;
    editorText_ = state_.chatInput();
    editor_->setPlainText(editorText_);
    editor_->moveCursor(QTextCursor::End);
    updatingEditor_ = false;
  }
}

bool ChatPage::sendFromShortcut() {
  // The controls follow the state when it settles, a turn later. A busy
  // window gets the typed text and these keys in one batch before that turn:
  // the button would still be disabled for the empty composer and the
  // message silently not sent. It is brought up to date first.
  const std::optional<Conversation>& conversation = state_.conversation();
  refreshComposer(conversation && conversation->isPreparation());
  if (!send_->isVisibleTo(this) || !send_->isEnabled()) return false;
  send_->click();
  return true;
}

bool ChatPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool sendKey = (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                         (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
    if (sendKey) {
      // Claimed before the editor turns it into a line break.
      if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
      }
      sendFromShortcut();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

SheetHost* ChatPage::sheetHost() {
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* host = w->findChild<SheetHost*>(QString(), Qt::FindDirectChildrenOnly)) return host;
  if (!ownSheets_) ownSheets_ = new SheetHost(this);
  return ownSheets_;
}

void ChatPage::showPreview(const CloudRecord& file) {
  preview_ = file;
  SheetHost* host = sheetHost();
  if (previewSheet_) host->close(previewSheet_);
  auto* content = new ChatFilePreview(scopedCloud_, state_.account(), file, std::make_shared<FileDialogPicker>(window()));
  content->setObjectName(QStringLiteral("chatFilePreview"));
  QPointer<ChatPage> self(this);
  previewSheet_ = host->present(content, [self] {
    if (self) self->preview_.reset();
  });
}

}  // namespace sylvarin
