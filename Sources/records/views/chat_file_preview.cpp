/*
 * Shows one chat file in a sheet and saves its original on request. The first show event starts
 * the load, which picks a route from the record's mode: text is fetched and cut, a picture or
 * document is fetched and put through a helper session, and other modes fetch nothing. Each route
 * leaves its outcome in members that refresh() turns into one visible page of the stack. Leaving
 * the sheet renews the generation, so a load or save still waiting drops its result when it
 * resumes.
 */
#include "records/views/chat_file_preview.h"

#include "ui/palette.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"
#include "cloud/error_description.h"
#include "organisation/views/sheet_support.h"
#include "platform/save_name.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "records/chat_file_rules.h"
#include "records/preview_bytes.h"
#include "records/views/preview_views.h"
#include "records/verified_download.h"
#include "cloud/sylvarin_error.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QPointer>
#include <QProgressBar>
#include <QShowEvent>
#include <QVBoxLayout>

#include <qcorofuture.h>

namespace sylvarin {

namespace {

const QString accountChangedText = QStringLiteral("Connect the signed-in Sylvarin account.");

}  // namespace

ChatFilePreview::ChatFilePreview(std::shared_ptr<Cloud> cloud, QString account, CloudRecord file,
                                 std::shared_ptr<FilePicker> picker, QWidget* parent, PdfSession::Limits limits)
    : QWidget(parent),
      cloud_(std::move(cloud)),
      account_(std::move(account)),
      file_(std::move(file)),
      picker_(std::move(picker)),
      limits_(limits),
      generation_(randomUuid()) {
  const PreviewFrame frame = makePreviewFrame(this, file_.name());
  download_ = new QPushButton(QStringLiteral("Download"));
  frame.buttons->addWidget(download_);
  connect(download_, &QPushButton::clicked, this, &ChatFilePreview::download);
  connect(frame.close, &QPushButton::clicked, this, [this] { OrganisationSheet::dismiss(this); });
  stack_ = frame.stack;
  progress_ = frame.progress;
  messageBox_ = frame.failure;
  message_ = frame.failureText;
  retry_ = frame.retry;

  textBox_ = new QWidget;
  auto* textLayout = new QVBoxLayout(textBox_);
  textLayout->setContentsMargins(0, 0, 0, 0);
  textView_ = new QPlainTextEdit;
  textView_->setReadOnly(true);
  textView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  textLayout->addWidget(textView_, 1);
  shortenedLine_ = new QLabel(ChatFileRules::shortenedNote);
  QPalette muted = shortenedLine_->palette();
  muted.setColor(QPalette::WindowText, Palette::muted());
  shortenedLine_->setPalette(muted);
  textLayout->addWidget(shortenedLine_);
  stack_->addWidget(textBox_);
  connect(retry_, &QPushButton::clicked, this, [this] { spawn(load()); });
  refresh();
}

ChatFilePreview::~ChatFilePreview() {
  // A suspended load() holds the session too, so dropping this reference alone would not end the
  // helper; it has to be closed explicitly.
  if (judged_) judged_->close();
}

void ChatFilePreview::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Show events can come more than once, for instance after the window is restored; only the first
  // one loads.
  if (appeared_) return;
  appeared_ = true;
  spawn(load());
}

void ChatFilePreview::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A hide that is not a leave keeps the generation, so a load under way can still deliver its
  // result.
  if (!viewLeaves(*this, *event)) return;
  generation_ = randomUuid();
  *cancelled_ = true;
}

QCoro::Task<> ChatFilePreview::load() {
  QPointer<ChatFilePreview> self(this);
  // One load at a time: a call made while another is waiting returns without touching its state.
  if (loading_) co_return;
  loading_ = true;
  const QUuid generation = generation_;
  const std::shared_ptr<bool> cancelled = cancelled_;
  refresh();
  // Tests self first, because the widget may have been destroyed during a wait and its generation
  // can then no longer be read.
  auto current = [&] { return self && self->generation_ == generation; };
  if (!ChatFileRules::fileIds(file_)) {
    error_ = ChatFileRules::cannotVerify;
    loading_ = false;
    refresh();
    co_return;
  }
  // The binding is read once and its id goes with the request, so the account compared here and
  // the session named there come from the same reading.
  const Cloud::SessionBinding binding = cloud_->sessionBinding();
  if (binding.account != account_) {
    if (current()) {
      error_ = accountChangedText;
      loading_ = false;
      refresh();
    }
    co_return;
  }
  const ChatFileRules::Mode mode = ChatFileRules::mode(file_);
  // Copies in the coroutine's frame outlive the sheet, so a request under way does not depend on
  // members of a destroyed widget.
  std::shared_ptr<Cloud> cloud = cloud_;
  const CloudRecord file = file_;
  try {
    if (mode == ChatFileRules::Mode::text) {
      const QByteArray bytes = co_await ChatFileRules::original(cloud, file, binding.id);
      if (!self || self->generation_ != generation) co_return;
      if (*cancelled) {
        loading_ = false;
        refresh();
        co_return;
      }
      ChatFileRules::TextPreview preview = ChatFileRules::textPreview(bytes);
      shortened_ = preview.shortened;
      text_ = std::move(preview.text);
      error_.clear();
      loading_ = false;
      refresh();
      co_return;
    }
    if (mode == ChatFileRules::Mode::preview) {
      // The helper that judges a document or decodes a picture starts while
      // the bytes are fetched.
      const bool image = PreviewBytes::isImageKind(file.fields.value(QStringLiteral("kind")));
      std::shared_ptr<PdfSession> session =
          image ? PdfSession::startPicture(limits_) : PdfSession::start(limits_, {}, likelyPdfPageWidth(this));
      judged_ = session;
      // The optional holds a value here, since load() returned earlier for a record without ids.
      // With work "w1" and id "f2" the path becomes /api/chat-files/w1/f2/content.
      const ChatFileRules::FileIds ids = *ChatFileRules::fileIds(file);
      const QString path = QStringLiteral("/api/chat-files/") + ids.work + u'/' + ids.id + QStringLiteral("/content");
      const CloudReply reply = co_await cloud->request(path, QStringLiteral("GET"), std::nullopt,
                                                       QStringLiteral("application/json"), {}, std::nullopt, {}, binding.id);
      if (!self || self->generation_ != generation) co_return;
      if (*cancelled) {
        loading_ = false;
        refresh();
        co_return;
      }
      const QByteArray bytes = reply.body;
      const QJsonValue kind = file.fields.value(QStringLiteral("kind"));
      const bool accepted = co_await PreviewBytes::accept(kind, bytes, session);
      if (!self || self->generation_ != generation) co_return;
      std::optional<QImage> picture;
      // Read before the decode and stored beside the picture, so both keep the same ratio even if
      // the sheet moves to another screen during the wait.
      const qreal ratio = devicePixelRatioF();
      if (accepted && image) {
        const PreviewBytes::Picture decoded =
            co_await PreviewBytes::decodePicture(session, bytes, imageFrame(680), ratio);
        if (!self || self->generation_ != generation) co_return;
        // The helper's work is done; a picture that does not decode is shown
        // by a PDF view of its own.
        session->close();
        // With the member empty, refresh() passes no session to the content of a picture; for an
        // accepted document the session stays open and is passed on.
        judged_.reset();
        if (decoded.failed) {
          error_ = ChatFileRules::previewUnavailable;
          loading_ = false;
          refresh();
          co_return;
        }
        picture = decoded.image;
      }
      if (accepted) {
        data_ = bytes;
        picture_ = std::move(picture);
        ratio_ = ratio;
        error_.clear();
      } else {
        error_ = ChatFileRules::previewUnavailable;
        if (session) session->close();
      }
      loading_ = false;
      refresh();
      co_return;
    }
    // Reached for a file that is neither text nor preview: the empty error makes refresh() offer
    // the download without a retry button.
    error_.clear();
    loading_ = false;
    refresh();
  } catch (...) {
    if (!current()) co_return;
    error_ = describeError(std::current_exception());
    loading_ = false;
    refresh();
  }
}

void ChatFilePreview::download() {
  // Taken before the picker opens, so choosing a name after the sheet was left saves nothing:
  // save() finds a different generation.
  const QUuid generation = generation_;
  QPointer<ChatFilePreview> self(this);
  if (!picker_) return;
  picker_->saveFile({QStringLiteral("Save file"), proposedSaveName(file_.name())}, [self, generation](std::optional<QStringList> paths) {
    // Covers a sheet destroyed while the picker was open, a cancelled choice and an empty path.
    if (!self || !paths || paths->isEmpty() || paths->first().isEmpty()) return;
    spawn(save(self, generation, paths->first()));
  });
}

// Static, with a guarded pointer, because the sheet may be destroyed at either wait; self is
// tested again before each later use.
QCoro::Task<> ChatFilePreview::save(QPointer<ChatFilePreview> self, QUuid generation, QString destination) {
  if (!self) co_return;
  const Cloud::SessionBinding binding = self->cloud_->sessionBinding();
  if (binding.account != self->account_ || self->generation_ != generation) co_return;
  std::shared_ptr<Cloud> cloud = self->cloud_;
  const CloudRecord file = self->file_;
  try {
    const QByteArray bytes = co_await ChatFileRules::original(cloud, file, binding.id);
    if (!self || self->generation_ != generation) co_return;
    // A write once begun completes even if the sheet closes meanwhile.
    const QString written = co_await writeAtomically(destination, bytes);
    // A non-empty result is the write's error text; throwing it sends it through the same handler
    // as a failed fetch.
    if (!written.isEmpty()) throw SylvarinError::message(written);
  } catch (...) {
    if (!self || self->generation_ != generation) co_return;
    self->error_ = describeError(std::current_exception());
    self->refresh();
  }
}

// The order of the tests decides the page: loading hides everything else, then text, then preview
// content, and the message comes last.
void ChatFilePreview::refresh() {
  if (loading_) {
    // Pages added by this class are appended, so index 0 stays the frame's own first page.
    stack_->setCurrentIndex(0);
    return;
  }
  if (text_) {
    textView_->setPlainText(*text_);
    shortenedLine_->setVisible(shortened_);
    stack_->setCurrentWidget(textBox_);
    return;
  }
  if (data_) {
    // The content is built once and reused, so a later refresh neither repeats the work nor adds a
    // second page to the stack.
    if (!shown_) {
      shown_ = makePreviewContent(file_, *data_, picture_, ratio_, judged_, ChatFileRules::previewUnavailable);
      stack_->addWidget(shown_);
    }
    stack_->setCurrentWidget(shown_);
    return;
  }
  // An empty error is the normal state of a file without a preview, so it gets the download hint
  // and no retry button.
  message_->setText(error_.isEmpty() ? ChatFileRules::downloadToOpen : error_);
  retry_->setVisible(!error_.isEmpty());
  stack_->setCurrentWidget(messageBox_);
}

}  // namespace sylvarin
