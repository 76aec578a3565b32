#pragma once

#include "chat/file_picker.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"
#include "records/pdf_session.h"

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QUuid>
#include <QWidget>

#include <memory>
#include <optional>

class QProgressBar;

namespace sylvarin {

// The sheet that shows one file of a conversation: text files as text (at
// most the first 128 KiB of the verified original), images, PDFs and office
// documents through their preview content, anything else not at all; and
// "Download", which saves the original only after its size and digest match
// the record. Everything is tied to the sheet's life (`generation`) and to
// the account the sheet was made for.
class ChatFilePreview : public QWidget {
  Q_OBJECT

 public:
  // `limits`: the document helper's, for a test to shorten.
  ChatFilePreview(std::shared_ptr<Cloud> cloud, QString account, CloudRecord file, std::shared_ptr<FilePicker> picker,
                  QWidget* parent = nullptr, PdfSession::Limits limits = {});
  ~ChatFilePreview() override;

  QCoro::Task<> load();
  void download();

  const std::optional<QByteArray>& data() const { return data_; }
  const std::optional<QString>& text() const { return text_; }
  bool shortened() const { return shortened_; }
  const QString& error() const { return error_; }
  bool loading() const { return loading_; }
  const QUuid& generation() const { return generation_; }

  QPushButton* downloadButton() const { return download_; }
  QPushButton* retryButton() const { return retry_; }
  QLabel* messageLabel() const { return message_; }
  QLabel* shortenedLabel() const { return shortenedLine_; }
  QPlainTextEdit* textView() const { return textView_; }
  QWidget* shownContent() const { return shown_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  static QCoro::Task<> save(QPointer<ChatFilePreview> self, QUuid generation, QString destination);
  void refresh();

  std::shared_ptr<Cloud> cloud_;
  QString account_;
  CloudRecord file_;
  std::shared_ptr<FilePicker> picker_;
  PdfSession::Limits limits_;
  std::optional<QByteArray> data_;
  // The helper session of the bytes under way: judging them, then handed to
  // the PDF view, or decoding a picture. Its helper ends with the sheet, even
  // mid-exchange.
  std::shared_ptr<PdfSession> judged_;
  // An image record's picture, decoded by the helper for `ratio_`.
  std::optional<QImage> picture_;
  qreal ratio_ = 1;
  std::optional<QString> text_;
  bool shortened_ = false;
  QString error_;
  bool loading_ = false;
  QUuid generation_;
  std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
  bool appeared_ = false;

  QStackedLayout* stack_;
  QProgressBar* progress_;
  QWidget* textBox_;
  QPlainTextEdit* textView_;
  QLabel* shortenedLine_;
  QWidget* messageBox_;
  QLabel* message_;
  QPushButton* retry_;
  QPushButton* download_;
  QWidget* shown_ = nullptr;
};

}  // namespace sylvarin
