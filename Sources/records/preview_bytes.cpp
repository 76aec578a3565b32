/*
 * Decides what a record's preview may show, leaving PDF and picture bytes to the helper behind a
 * PdfSession. Image records pass accept without being judged; decodePicture then fetches their
 * picture, and whether it came back non-null steers choose. Other kinds must be opened by a
 * session first.
 */
#include "records/preview_bytes.h"

#include <QImage>
#include <QSizeF>

#include <algorithm>

namespace sylvarin::PreviewBytes {

bool isImageKind(const QJsonValue& kind) { return kind.isString() && kind.toString() == QStringLiteral("image"); }

QCoro::Task<int> pdfPageCount(QByteArray bytes) {
  std::shared_ptr<PdfSession> session = PdfSession::start();
  const PdfSession::Outline outline = co_await session->open(std::move(bytes));
  co_return outline.opened ? outline.pageCount : -1;
}

QCoro::Task<bool> accept(QJsonValue kind, QByteArray bytes, std::shared_ptr<PdfSession> session) {
  if (isImageKind(kind)) co_return true;
  if (bytes.isEmpty()) co_return false;
  if (!session) session = PdfSession::start();
  const PdfSession::Outline outline = co_await session->open(std::move(bytes));
  co_return outline.accepted && outline.pageCount <= maximumPages;
}

QCoro::Task<Picture> decodePicture(std::shared_ptr<PdfSession> session, QByteArray bytes, QSize frame, qreal ratio) {
  // A ratio below 1 counts as 1, so the box is never smaller than the frame: 400 × 300 at 1.5
  // gives 600 × 450.
  const QSize box = (QSizeF(frame) * std::max<qreal>(1, ratio)).toSize();
  const PdfSession::Picture decoded = co_await session->decode(std::move(bytes), box);
  Picture picture;
  picture.failed = !decoded.answered;
  if (decoded.answered && !decoded.image.isNull()) picture.image = decoded.image;
  co_return picture;
}

View choose(const QJsonValue& kind, const std::optional<QImage>& decoded) {
  if (isImageKind(kind) && decoded && !decoded->isNull()) return View::image;
  return View::pdf;
}

}  // namespace sylvarin::PreviewBytes
