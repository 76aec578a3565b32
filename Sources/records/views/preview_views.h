#pragma once

#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"
#include "records/views/native_pdf.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoroTask>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QWidget>

#include <memory>

class QHBoxLayout;
class QProgressBar;
class QVBoxLayout;

namespace sylvarin {

// The frame a picture is fitted (not filled) into: 960 × `maximumHeight`.
QSize imageFrame(int maximumHeight);

// A picture decoded for `ratio` (PreviewBytes::decodePicture), shown fitted
// into its frame, centred, in a scroll view.
QWidget* makeImageView(const QImage& picture, qreal ratio);

// The content of a preview: the image view for an image record whose bytes
// decode, else the PDF view, drawn by `judged` when it is the session that
// accepted the bytes; `unavailable` is the PDF view's text for a helper that
// gave up.
QWidget* makePreviewContent(const CloudRecord& file, const QByteArray& data, const std::optional<QImage>& picture,
                            qreal ratio, std::shared_ptr<PdfSession> judged, const QString& unavailable);

// The frame both file previews share, laid into `sheet` (1000 × 780): a
// title row whose buttons end with "Close", and a content stack that opens
// on an indeterminate progress bar (index 0) and holds a failure page (its
// centred text and "Retry"). A preview adds its own buttons before "Close"
// and its own pages to the stack.
struct PreviewFrame {
  QVBoxLayout* layout;
  QHBoxLayout* buttons;
  QPushButton* close;
  QStackedLayout* stack;
  QProgressBar* progress;
  QWidget* failure;
  QLabel* failureText;
  QPushButton* retry;
};
PreviewFrame makePreviewFrame(QWidget* sheet, const QString& title);
// The width in pixels the PDF view of a sheet made by makePreviewFrame will
// likely ask its first page at, for the document helper started before the
// view is there.
int likelyPdfPageWidth(const QWidget* sheet);

// The sheet that shows one stored file of an entity: its preview content,
// fetched once, judged and shown, or a failure text with "Retry".
class FilePreview : public QWidget {
  Q_OBJECT

 public:
  static inline const QString unavailable = QStringLiteral("Preview unavailable. Download the original from Files.");

  // `limits`: the document helper's, for a test to shorten.
  FilePreview(std::shared_ptr<Cloud> cloud, QString entity, CloudRecord file, QWidget* parent = nullptr,
              PdfSession::Limits limits = {});
  ~FilePreview() override;

  QCoro::Task<> load();

  const std::optional<QByteArray>& data() const { return data_; }
  const QString& error() const { return error_; }
  bool loading() const { return loading_; }
  QPushButton* retryButton() const { return retry_; }
  QPushButton* closeButton() const { return close_; }
  QWidget* shownContent() const { return shown_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();

  std::shared_ptr<Cloud> cloud_;
  QString entity_;
  CloudRecord file_;
  std::optional<QByteArray> data_;
  // The helper session of the bytes under way: judging them, then handed to
  // the PDF view, or decoding a picture. Its helper ends with the sheet, even
  // mid-exchange.
  std::shared_ptr<PdfSession> judged_;
  PdfSession::Limits limits_;
  // An image record's picture, decoded by the helper for `ratio_`.
  std::optional<QImage> picture_;
  qreal ratio_ = 1;
  QString error_;
  bool loading_ = false;
  // The appearance task's token: set when the sheet goes away.
  std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
  bool appeared_ = false;

  QStackedLayout* stack_;
  QProgressBar* progress_;
  QWidget* failure_;
  QLabel* errorLabel_;
  QPushButton* retry_;
  QPushButton* close_;
  QWidget* shown_ = nullptr;
};

}  // namespace sylvarin
