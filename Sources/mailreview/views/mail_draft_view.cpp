/*
 * Shows one mail draft and turns clicks into calls on MailDraftActions, which owns the state.
 * Control runs in a circle: a click changes that state or starts a coroutine, changed() fires, and
 * refresh() sets texts, visibility and enabled flags from it again. Headers, body and attachments
 * are rebuilt only when the draft record differs from the one last rendered. Showing the view
 * rereads the saved revision, and really leaving it renews the generation that running work is
 * checked against. Attachment downloads run in this class but obey the same generation and report
 * errors through the same state.
 */
#include "mailreview/views/mail_draft_view.h"

#include "ui/file_dialog_picker.h"
#include "ui/long_text.h"
#include "ui/mnemonic_text.h"
#include "ui/named_field.h"
#include "ui/outside_text.h"
#include "ui/palette.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"
#include "cloud/background_call.h"
#include "cloud/cloud_client.h"
#include "cloud/error_description.h"
#include "mailreview/mail_review_tables.h"
#include "mailreview/native_mail_intent.h"
#include "mailreview/views/stranded_request_prompt.h"
#include "platform/promise.h"
#include "platform/save_name.h"
#include "platform/saved_file.h"
#include "platform/spawn.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

QLabel* textLabel(QWidget* parent, double size = 14, const QColor* color = nullptr) {
  auto* l = new QLabel(parent);
  // By default QLabel guesses whether text is rich text; the fixed plain format keeps markup in a
  // mail's subject or body visible as characters.
  l->setTextFormat(Qt::PlainText);
  l->setFont(TypeScale::native(size, QFont::Normal));
  if (color) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, *color);
    l->setPalette(p);
  }
  return l;
}

QString text(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}

// takeAt() hands over the item, so it is deleted here. The widget waits for the event loop,
// because a rebuild may run while a signal of that same widget is still being delivered. Widgets
// sitting in nested layouts are not reached.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
}

}  // namespace

MailDraftView::MailDraftView(AppState& state, std::shared_ptr<Cloud> scopedCloud, QJsonObject draft,
                             QJsonObject sending, bool comments, MailDraftActions::Refresh refresh, QWidget* parent)
    : QWidget(parent),
      actions_(new MailDraftActions(state, std::move(scopedCloud), std::move(draft), std::move(sending), comments,
                                    std::move(refresh), this)) {
  setObjectName(QStringLiteral("mail-draft-view"));
  picker_ = std::make_shared<FileDialogPicker>(this);
  openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 16, 0, 16);
  column->setSpacing(16);
  auto* titleRow = new QHBoxLayout();
  title_ = textLabel(this, 17.5);
  title_->setWordWrap(true);
  status_ = textLabel(this, 14, &Palette::muted());
  titleRow->addWidget(title_, 1, Qt::AlignTop);
  titleRow->addWidget(status_, 0, Qt::AlignTop);
  column->addLayout(titleRow);
  headers_ = new QGridLayout();
  headers_->setHorizontalSpacing(16);
  // Has to agree with the fixed width of 92 that rebuildContent() gives each header label.
  headers_->setColumnMinimumWidth(0, 92);
  // The labels keep their 92 points; the values take what is left.
  headers_->setColumnStretch(1, 1);
  column->addLayout(headers_);
  // The body and, for a long one, its "Show all" under it.
  bodyBox_ = new QVBoxLayout();
  bodyBox_->setContentsMargins(0, 0, 0, 0);
  bodyBox_->setSpacing(8);
  body_ = textLabel(this);
  body_->setWordWrap(true);
  body_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bodyBox_->addWidget(body_);
  column->addLayout(bodyBox_);
  attachments_ = new QVBoxLayout();
  column->addLayout(attachments_);
  error_ = textLabel(this, 14, &Palette::accent());
  error_->setWordWrap(true);
  column->addWidget(error_);
  stopRevision_ = new QPushButton(QStringLiteral("Stop revision"), this);
  column->addWidget(stopRevision_, 0, Qt::AlignLeft);

  // This area, the editor and the button row share one place in the column; refresh() decides
  // which one is visible.
  pendingArea_ = new QWidget(this);
  auto* pending = new QVBoxLayout(pendingArea_);
  pending->setContentsMargins(0, 0, 0, 0);
  pendingComment_ = textLabel(pendingArea_);
  pendingComment_->setWordWrap(true);
  pendingComment_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  retryRevision_ = new QPushButton(QStringLiteral("Retry pending revision"), pendingArea_);
  pendingNote_ = textLabel(pendingArea_, 14, &Palette::muted());
  pendingNote_->setWordWrap(true);
  pendingNote_->setText(StrandedRequestPrompt::note);
  pending->addWidget(pendingComment_);
  pending->addWidget(pendingNote_);
  pending->addWidget(retryRevision_, 0, Qt::AlignLeft);
  column->addWidget(pendingArea_);

  editorArea_ = new QWidget(this);
  auto* editor = new QVBoxLayout(editorArea_);
  editor->setContentsMargins(0, 0, 0, 0);
  commentField_ = new NamedField(QStringLiteral("What should change?"), true, true, editorArea_);
  auto* editorButtons = new QHBoxLayout();
  cancel_ = new QPushButton(QStringLiteral("Cancel"), editorArea_);
  regenerate_ = new QPushButton(QStringLiteral("Regenerate"), editorArea_);
  editorButtons->addWidget(cancel_);
  editorButtons->addStretch(1);
  editorButtons->addWidget(regenerate_);
  editor->addWidget(commentField_);
  editor->addLayout(editorButtons);
  column->addWidget(editorArea_);

  buttonArea_ = new QWidget(this);
  auto* buttons = new QHBoxLayout(buttonArea_);
  buttons->setContentsMargins(0, 0, 0, 0);
  first_ = new QPushButton(buttonArea_);
  second_ = new QPushButton(buttonArea_);
  buttons->addWidget(first_);
  buttons->addStretch(1);
  buttons->addWidget(second_);
  column->addWidget(buttonArea_);

  // The raw pointer is enough for the lambdas run directly by these connections: actions_ is a
  // child of this view, and the connections end with the view.
  MailDraftActions* a = actions_;
  // Typing makes a full circle: setComment() emits changed(), and refresh() writes the stored
  // comment back into the field. The stored text is therefore the one that counts.
  connect(commentField_, &NamedField::valueChanged, this, [a](const QString& value) { a->setComment(value); });
  connect(cancel_, &QPushButton::clicked, this, [a] { a->setCommenting(false); });
  connect(regenerate_, &QPushButton::clicked, this, [a] { spawn(a->action(QStringLiteral("regenerate"), std::nullopt)); });
  connect(retryRevision_, &QPushButton::clicked, this, [this, a] {
    // One button serves two purposes, and the choice is made from the state at the moment of the
    // click, not from the label.
    if (!a->revisionStranded()) {
      spawn(a->action(QStringLiteral("regenerate"), a->pendingRevision()));
      return;
    }
    // A prompt that is still open blocks a second one.
    if (confirmation_) return;
    // The dereference relies on revisionStranded() being true only when a pending revision exists.
    // The copy makes the later answer apply to the request the user was asked about, even if the
    // pending one changes meanwhile.
    const NativeMailIntent revision = *a->pendingRevision();
    // The answer may come after the view and its actions are gone, so this pointer is guarded,
    // unlike the ones above.
    QPointer<MailDraftActions> actions(a);
    confirmation_ = StrandedRequestPrompt::ask(window(), [actions, revision] {
      if (actions) spawn(actions->discardRevision(revision));
    });
  });
  connect(stopRevision_, &QPushButton::clicked, this, [a] {
    // A missing execution would become an empty object here; refresh() shows the button only when
    // the field really holds an object.
    spawn(a->stopRevision(a->draft().value(QStringLiteral("revision_execution")).toObject()));
  });
  connect(first_, &QPushButton::clicked, this, [a] {
    // With comments on, the first button just opens the editor and sends nothing. Without them it
    // rejects the draft at once.
    if (a->comments()) {
      a->setCommenting(true);
    } else {
      spawn(a->action(QStringLiteral("reject"), std::nullopt));
    }
  });
  connect(second_, &QPushButton::clicked, this, [this, a] {
    // Asked again at the click: a draft that can be sent is approved, otherwise the mail page of
    // the web application opens.
    if (a->canSend()) {
      spawn(a->action(QStringLiteral("approve"), std::nullopt));
    } else {
      QUrl url = Cloud::origin();
      url.setPath(QStringLiteral("/"));
      url.setQuery(QStringLiteral("view=mail"));
      if (openUrl) openUrl(url);
    }
  });
  connect(actions_, &MailDraftActions::changed, this, [this] { this->refresh(); });
  // No changed() has been emitted yet, so the first rendering is started by hand.
  this->refresh();
}

void MailDraftView::setDraft(QJsonObject draft, QJsonObject sending) {
  actions_->setDraft(std::move(draft), std::move(sending));
}

void MailDraftView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The constructor does not read the saved revision, so the pending area can first appear once
  // the view is shown.
  actions_->readPendingRevision();
}

void MailDraftView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Minimising the window is no disappearance: an action under way would
  // otherwise be fenced off and leave the view busy for good.
  if (!viewLeaves(*this, *event)) return;
  actions_->disappeared();
}

// Header cells and attachment buttons are made anew, while the body label is kept and refilled.
void MailDraftView::rebuildContent() {
  const QJsonObject& draft = actions_->draft();
  const QJsonObject message = MailReviewTables::draftMessage(draft);
  clearLayout(headers_);
  int row = 0;
  for (const auto& [name, value] : MailReviewTables::draftHeaderRows(message)) {
    QLabel* key = textLabel(this, 14, &Palette::muted());
    key->setText(name);
    key->setFixedWidth(92);
    key->setObjectName(QStringLiteral("header-label"));
    QLabel* shown = textLabel(this);
    shown->setWordWrap(true);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    shown->setObjectName(QStringLiteral("header-value"));
    headers_->addWidget(key, row, 0, Qt::AlignTop | Qt::AlignLeft);
    if (LongText::start(value, LongText::labelCharacters, LongText::labelLines).cut) {
      // A header of pages (a long thread's references) shows its start and
      // the rest on request, as the body does.
      auto* cell = new QWidget(this);
      cell->setObjectName(QStringLiteral("header-cell"));
      auto* lines = new QVBoxLayout(cell);
      lines->setContentsMargins(0, 0, 0, 0);
      // The cell takes over the label because clearLayout() deletes one widget per layout item:
      // deleting the cell takes the label with it.
      shown->setParent(cell);
      lines->addWidget(shown);
      LongText::showStart(shown, lines, value, name, confinedText);
      headers_->addWidget(cell, row, 1, Qt::AlignTop);
    } else {
      shown->setText(confinedText(value));
      headers_->addWidget(shown, row, 1, Qt::AlignTop);
    }
    ++row;
  }
  // A body of megabytes (a quoted long thread) is laid out again for every
  // width the layout asks about: the label gets its start only.
  if (bodyShowAll_) {
    // The body label outlives a rebuild but its button does not, so the old button goes before
    // showStart() may add another. It is taken out of the layout at once, since deleteLater()
    // would leave it there until the event loop runs.
    bodyBox_->removeWidget(bodyShowAll_);
    bodyShowAll_->deleteLater();
  }
  bodyShowAll_ = LongText::showStart(body_, bodyBox_, text(message, "body"), confinedText(text(message, "subject")),
                                     confinedText);
  clearLayout(attachments_);
  // The "No attachments" label stands for an absent list; a list that is present but empty would
  // add neither buttons nor label.
  if (const std::optional<QJsonArray> list = MailReviewTables::draftAttachments(message)) {
    for (const QJsonValue& member : *list) {
      const QJsonObject attachment = member.toObject();
      // A button reads "&" as a shortcut marker, so "Q&A.pdf" would lose its ampersand and show an
      // underlined A. The mnemonics are therefore handled last, on the finished text.
      auto* link = new QPushButton(
          withoutMnemonics(confinedText(LongText::labelText(MailReviewTables::attachmentName(attachment)))), this);
      link->setObjectName(QStringLiteral("attachment"));
      link->setFlat(true);
      link->setCursor(Qt::PointingHandCursor);
      QPalette p = link->palette();
      p.setColor(QPalette::ButtonText, Palette::accent());
      link->setPalette(p);
      // The record is captured by value, so a click downloads the attachment this button was made
      // for, whatever draft_ holds by then.
      connect(link, &QPushButton::clicked, this, [this, attachment] { spawn(download(attachment)); });
      attachments_->addWidget(link, 0, Qt::AlignLeft);
    }
  } else {
    QLabel* none = textLabel(this, 14, &Palette::muted());
    none->setText(QStringLiteral("No attachments"));
    none->setObjectName(QStringLiteral("no-attachments"));
    attachments_->addWidget(none);
  }
}

void MailDraftView::refresh() {
  const MailDraftActions& a = *actions_;
  const QJsonObject& draft = a.draft();
  // refresh() also runs for each typed character and each busy change. Comparing the records keeps
  // those from discarding the header and attachment widgets, and with them a text selection.
  if (draft != renderedDraft_) {
    renderedDraft_ = draft;
    rebuildContent();
  }
  const QJsonObject message = MailReviewTables::draftMessage(draft);
  // The whole subject is a header row away.
  title_->setText(confinedText(
      LongText::start(text(message, "subject"), LongText::labelCharacters, LongText::labelLines).text));
  status_->setText(MailReviewTables::draftStatusLabel(draft));
  // The draft's own error is the service's (or the agent's) words, of any length.
  const QString shownError = !a.error().isEmpty() ? a.error() : text(draft, "error");
  // An error from an action in this view hides the one in the draft record until it is cleared.
  error_->setText(confinedText(LongText::labelText(shownError)));
  error_->setVisible(!shownError.isEmpty());
  const QString state = text(draft, "state");
  // Both conditions are needed: the state says a revision is running, and the object is what the
  // click hands to stopRevision().
  stopRevision_->setVisible(state == QLatin1String("regenerating") &&
                            draft.value(QStringLiteral("revision_execution")).isObject());
  stopRevision_->setEnabled(!a.busy());

  // At most one of the three areas shows. A pending revision wins over the other two; without one,
  // an actionable draft shows the editor while commenting and the buttons otherwise. A draft that
  // is neither pending nor actionable shows none.
  const bool pending = a.pendingRevision().has_value();
  const bool actionable = MailReviewTables::isActionable(draft);
  pendingArea_->setVisible(pending);
  if (pending) pendingComment_->setText(a.pendingRevision()->comment);
  const bool stranded = a.revisionStranded();
  pendingNote_->setVisible(stranded);
  retryRevision_->setText(stranded ? QStringLiteral("Discard pending revision")
                                   : QStringLiteral("Retry pending revision"));
  retryRevision_->setEnabled(!a.busy());
  editorArea_->setVisible(!pending && actionable && a.commenting());
  // This is also how the field is emptied after a new draft version has cleared the stored
  // comment.
  commentField_->setValue(a.comment());
  regenerate_->setEnabled(a.canRegenerate());
  buttonArea_->setVisible(!pending && actionable && !a.commenting());
  first_->setText(a.comments() ? QStringLiteral("Comment") : QStringLiteral("Reject"));
  // Commenting needs the state "awaiting_approval" on top of an idle view. Rejecting has no such
  // extra condition, because isActionable() already governs the whole row.
  first_->setEnabled(!a.busy() && (!a.comments() || state == QLatin1String("awaiting_approval")));
  const bool sendable = a.canSend();
  second_->setText(sendable ? QStringLiteral("Approve and send") : QStringLiteral("Enable Gmail sending"));
  const QJsonValue configured =
      MailReviewTables::draftSender(draft, a.sending()).value(QStringLiteral("configured"));
  // If the draft cannot be sent but its sender has "configured" set to true, the button stays
  // enabled and leads to the web page. If that value is false, missing or not a boolean, the
  // button is disabled.
  second_->setEnabled(!a.busy() && (sendable || (configured.isBool() && configured.toBool())));
  second_->setDefault(sendable);
}

QList<std::pair<QString, QString>> MailDraftView::headerRows() const {
  QList<std::pair<QString, QString>> rows;
  for (int r = 0; r < headers_->rowCount(); ++r) {
    QLayoutItem* key = headers_->itemAtPosition(r, 0);
    QLayoutItem* value = headers_->itemAtPosition(r, 1);
    // A QGridLayout does not lower its row count when items are removed. After a draft with eight
    // headers gives way to one with five, rows 5 to 7 are still counted but hold nothing.
    if (!key || !value) continue;
    auto* shown = qobject_cast<QLabel*>(value->widget());
    // A cut header sits inside a cell, so its label is found by object name; the name must match
    // the one set in rebuildContent(). The text returned is what the label shows at that moment.
    if (!shown) shown = value->widget()->findChild<QLabel*>(QStringLiteral("header-value"));
    rows.append({qobject_cast<QLabel*>(key->widget())->text(), shown->text()});
  }
  return rows;
}

QList<QPushButton*> MailDraftView::attachmentButtons() const {
  // The layout may hold the "No attachments" label instead of buttons; the cast leaves it out.
  QList<QPushButton*> out;
  for (int i = 0; i < attachments_->count(); ++i)
    if (auto* b = qobject_cast<QPushButton*>(attachments_->itemAt(i)->widget())) out.append(b);
  return out;
}

namespace {

// Made outside any coroutine (GCC 12 miscompiles captures of lambdas made
// inside one).
QCoro::Task<QString> saveInBackground(QString path, QByteArray bytes) {
  // Path and bytes move into the callable, so the background work does not depend on the view or
  // the coroutine that started it.
  return callInBackground(
      [path = std::move(path), bytes = std::move(bytes)] { return saveFileAtomically(path, bytes); });
}

}  // namespace

QCoro::Task<> MailDraftView::download(QJsonObject attachment) {
  QPointer<MailDraftView> self(this);
  const QString entity = text(attachment, "entity_id");
  const QString file = text(attachment, "file_id");
  // Both ids go into the request path below without escaping, so anything but a UUID ends the
  // download before a dialog opens.
  if (!isUuidAnyCase(entity) || !isUuidAnyCase(file)) co_return;
  if (!picker_) co_return;
  // The name comes from the mail: only its cleaned last component is
  // proposed, so it cannot choose the folder or make a hidden file.
  QString proposed = proposedSaveName(MailReviewTables::attachmentName(attachment));
  if (proposed.isEmpty()) proposed = QStringLiteral("Attachment");
  // Turns the picker's callback into something the coroutine can await; the callback keeps its own
  // copy of the promise, so it does not refer to this frame.
  Promise<std::optional<QStringList>> chosen;
  picker_->saveFile({QStringLiteral("Save attachment"), proposed},
                    [chosen](std::optional<QStringList> paths) mutable { chosen.resolve(std::move(paths)); });
  std::optional<QStringList> paths;
  try {
    QCoro::Task<std::optional<QStringList>> answering = chosen.wait();
    paths = co_await std::move(answering);
  } catch (...) {
    // A panel that went without an answer chose nothing.
  }
  // No answer, an empty list and an empty path all count as cancelling.
  if (!self || !paths || paths->isEmpty() || paths->first().isEmpty()) co_return;
  const QString target = paths->first();
  MailDraftActions* a = actions_;
  // Taken after the dialog has closed, so a new draft version arriving while the user chooses a
  // file does not cancel the download. One arriving from here on does.
  const QUuid generation = a->generation();
  std::shared_ptr<Cloud> client = a->cloud();
  const QString path = QStringLiteral("/api/clients/") + entity + QStringLiteral("/files/") + file +
                       QStringLiteral("/download");
  std::exception_ptr failure;
  QByteArray bytes;
  try {
    QCoro::Task<CloudReply> fetching = client->request(path);
    const CloudReply reply = co_await std::move(fetching);
    bytes = reply.body;
  } catch (...) {
    failure = std::current_exception();
  }
  // self is tested first because actions_ belongs to the view. If the generation has moved on, the
  // fetched bytes are dropped before anything is written.
  if (!self || actions_->generation() != generation) co_return;
  if (failure) {
    actions_->setError(describeError(failure));
    co_return;
  }
  // The bytes may be large: flushed and put in place on a worker.
  QCoro::Task<QString> saving = saveInBackground(target, std::move(bytes));
  const QString written = co_await std::move(saving);
  // The save has already run by now, so a changed generation only suppresses the message and does
  // not undo the file.
  if (!self || actions_->generation() != generation) co_return;
  // The result of the save is an error text; an empty one means the file was written.
  if (!written.isEmpty()) actions_->setError(written);
}

}  // namespace sylvarin
