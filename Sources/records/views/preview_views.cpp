/*
 * Shows one file in a fixed-size sheet, as a picture in a scroll area or as a NativePDF. The first
 * show of a FilePreview, or "Retry", spawns load(), which fetches the bytes, has them judged with
 * a PdfSession and decodes them if they are a picture. The outcome lands in data_ or error_, and
 * refresh() turns that state into the progress, failure or content page. A document's session is
 * handed on to the NativePDF, which can then use the outline it already holds.
 */
#include "records/views/preview_views.h"

#include "ui/long_text.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"
#include "cloud/error_description.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "organisation/views/sheet_support.h"
#include "platform/spawn.h"
#include "records/preview_bytes.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

namespace sylvarin {

QSize imageFrame(int maximumHeight) { return QSize(960, maximumHeight); }

QWidget* makeImageView(const QImage& picture, qreal ratio) {
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setAlignment(Qt::AlignCenter);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* label = new QLabel;
  label->setObjectName(QStringLiteral("previewImage"));
  label->setAlignment(Qt::AlignCenter);
  QPixmap pixmap = QPixmap::fromImage(picture);
  // The pixmap counts device pixels, and the label's size below depends on the ratio being set
  // first: 1920 by 1440 at ratio 2 gives a label of 960 by 720.
  pixmap.setDevicePixelRatio(ratio);
  label->setPixmap(pixmap);
  label->setFixedSize(pixmap.deviceIndependentSize().toSize());
  scroll->setWidget(label);
  return scroll;
}

QWidget* makePreviewContent(const CloudRecord& file, const QByteArray& data, const std::optional<QImage>& picture,
                            qreal ratio, std::shared_ptr<PdfSession> judged, const QString& unavailable) {
  if (PreviewBytes::choose(file.fields.value(QStringLiteral("kind")), picture) == PreviewBytes::View::image) {
    return makeImageView(*picture, ratio);
  }
  return new NativePDF(data, std::move(judged), unavailable);
}

namespace {
constexpr int sheetWidth = 1000;
constexpr int sheetHeight = 780;
constexpr int sheetPadding = 24;
}  // namespace

int likelyPdfPageWidth(const QWidget* sheet) {
  // Reckoned from the constants that makePreviewFrame() uses, not from the sheet's current size:
  // 1000 - 48 = 952 wide, hence 928 pixels for the page at ratio 1.
  return NativePDF::likelyPageWidth(sheetWidth - 2 * sheetPadding, sheet->devicePixelRatioF());
}

PreviewFrame makePreviewFrame(QWidget* sheet, const QString& title) {
  PreviewFrame frame{};
  sheet->setFixedSize(sheetWidth, sheetHeight);
  sheet->setFont(TypeScale::native(14, QFont::Normal));
  frame.layout = new QVBoxLayout(sheet);
  frame.layout->setContentsMargins(sheetPadding, sheetPadding, sheetPadding, sheetPadding);
  frame.layout->setSpacing(16);
  auto* header = new QHBoxLayout;
  auto* heading = new QLabel(LongText::labelText(title));
  heading->setTextFormat(Qt::PlainText);
  heading->setFont(TypeScale::native(17.5, QFont::Medium));
  header->addWidget(heading);
  header->addStretch(1);
  frame.buttons = new QHBoxLayout;
  header->addLayout(frame.buttons);
  frame.close = new QPushButton(QStringLiteral("Close"));
  header->addWidget(frame.close);
  frame.layout->addLayout(header);

  auto* content = new QWidget;
  frame.stack = new QStackedLayout(content);
  frame.progress = new QProgressBar;
  frame.progress->setRange(0, 0);
  frame.progress->setTextVisible(false);
  auto* progressBox = new QWidget;
  auto* progressLayout = new QVBoxLayout(progressBox);
  progressLayout->addStretch(1);
  progressLayout->addWidget(frame.progress, 0, Qt::AlignCenter);
  progressLayout->addStretch(1);
  // Has to be the first page added, since refresh() selects the progress by index 0.
  frame.stack->addWidget(progressBox);
  frame.failure = new QWidget;
  auto* failureLayout = new QVBoxLayout(frame.failure);
  failureLayout->setSpacing(16);
  failureLayout->addStretch(1);
  frame.failureText = new QLabel;
  frame.failureText->setTextFormat(Qt::PlainText);
  frame.failureText->setWordWrap(true);
  frame.failureText->setAlignment(Qt::AlignCenter);
  failureLayout->addWidget(frame.failureText);
  frame.retry = new QPushButton(QStringLiteral("Retry"));
  failureLayout->addWidget(frame.retry, 0, Qt::AlignCenter);
  failureLayout->addStretch(1);
  frame.stack->addWidget(frame.failure);
  frame.layout->addWidget(content, 1);
  return frame;
}

FilePreview::FilePreview(std::shared_ptr<Cloud> cloud, QString entity, CloudRecord file, QWidget* parent,
                         PdfSession::Limits limits)
    : QWidget(parent), cloud_(std::move(cloud)), entity_(std::move(entity)), file_(std::move(file)), limits_(limits) {
  const PreviewFrame frame = makePreviewFrame(this, file_.name());
  close_ = frame.close;
  stack_ = frame.stack;
  progress_ = frame.progress;
  failure_ = frame.failure;
  errorLabel_ = frame.failureText;
  retry_ = frame.retry;
  connect(close_, &QPushButton::clicked, this, [this] { OrganisationSheet::dismiss(this); });
  connect(retry_, &QPushButton::clicked, this, [this] { spawn(load()); });
  refresh();
}

FilePreview::~FilePreview() {
  *cancelled_ = true;
  // load() or the PDF view may hold the session too, so letting go of this pointer would not be
  // enough to end its work.
  if (judged_) judged_->close();
}

void FilePreview::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Qt sends a show event each time the sheet reappears; only the first one loads, and later
  // attempts come from "Retry".
  if (appeared_) return;
  appeared_ = true;
  spawn(load());
}

void FilePreview::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The flag is shared with a running load(), which reads it once the fetch is over. A hide that
  // viewLeaves() does not count as leaving lets the load go on.
  if (viewLeaves(*this, *event)) *cancelled_ = true;
}

QCoro::Task<> FilePreview::load() {
  // The view may be destroyed during any of the waits below, so `self` is checked after each one
  // before a member is touched.
  QPointer<FilePreview> self(this);
  if (loading_) co_return;
  loading_ = true;
  refresh();
  const std::shared_ptr<bool> cancelled = cancelled_;
  QByteArray bytes;
  // The helper that judges a document or decodes a picture starts while the
  // bytes are fetched, so that it is ready by the time they are.
  const bool image = PreviewBytes::isImageKind(file_.fields.value(QStringLiteral("kind")));
  std::shared_ptr<PdfSession> session =
      image ? PdfSession::startPicture(limits_) : PdfSession::start(limits_, {}, likelyPdfPageWidth(this));
  judged_ = session;
  try {
    // Both ids go into the path as one segment each.
    const std::optional<QString> entity = pathSegment(entity_);
    const std::optional<QString> file = pathSegment(file_.id());
    // An id that cannot form a path segment ends like a failed request: the catch below turns it
    // into the error text.
    if (!entity || !file) throw SylvarinError::message(unavailable);
    const QString path = QStringLiteral("/api/clients/") + *entity + QStringLiteral("/files/") + *file +
                         QStringLiteral("/content");
    std::shared_ptr<Cloud> cloud = cloud_;
    const CloudReply reply = co_await cloud->request(path);
    bytes = reply.body;
  } catch (...) {
    if (!self) co_return;
    error_ = describeError(std::current_exception());
    loading_ = false;
    refresh();
    co_return;
  }
  if (!self) co_return;
  // Leaving is checked here, before the bytes go to the helper; it ends the load without setting
  // an error of its own.
  if (*cancelled) {
    loading_ = false;
    refresh();
    co_return;
  }
  const QJsonValue kind = file_.fields.value(QStringLiteral("kind"));
  const bool accepted = co_await PreviewBytes::accept(kind, bytes, session);
  if (!self) co_return;
  std::optional<QImage> picture;
  // Read once and kept in ratio_, so that the picture is decoded and laid out at the same ratio
  // even if the sheet changes screens in between.
  const qreal ratio = devicePixelRatioF();
  if (accepted && image) {
    const PreviewBytes::Picture decoded = co_await PreviewBytes::decodePicture(session, bytes, imageFrame(720), ratio);
    if (!self) co_return;
    // The helper's work is done; a picture that does not decode is shown by
    // a PDF view of its own.
    session->close();
    judged_.reset();
    if (decoded.failed) {
      error_ = unavailable;
      loading_ = false;
      refresh();
      co_return;
    }
    picture = decoded.image;
  }
  if (accepted) {
    // refresh() takes a set data_ as success, so it is filled only after a picture has been
    // decoded. For a document, judged_ still holds the session at this point.
    data_ = bytes;
    picture_ = std::move(picture);
    ratio_ = ratio;
  } else {
    error_ = unavailable;
    if (session) session->close();
  }
  loading_ = false;
  refresh();
}

void FilePreview::refresh() {
  if (data_) {
    // The content is built once: a later refresh() keeps the same widget, with its scroll position
    // and drawn pages, and does not start over.
    if (!shown_) {
      shown_ = makePreviewContent(file_, *data_, picture_, ratio_, judged_, unavailable);
      stack_->addWidget(shown_);
    }
    stack_->setCurrentWidget(shown_);
    return;
  }
  if (loading_) {
    stack_->setCurrentIndex(0);
    return;
  }
  errorLabel_->setText(error_);
  stack_->setCurrentWidget(failure_);
}

}  // namespace sylvarin
