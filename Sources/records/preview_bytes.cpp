#include "records/preview_bytes.h"

#include <QImage>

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

View choose(const QJsonValue& kind, const QByteArray& bytes) {
  if (isImageKind(kind) && !QImage::fromData(bytes).isNull()) return View::image;
  return View::pdf;
}

}  // namespace sylvarin::PreviewBytes
