#include "records/preview_bytes.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QtConcurrent>

#include <algorithm>
#include <mutex>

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

QSize fittedSize(QSize image, QSize frame) {
  if (image.isEmpty() || frame.isEmpty()) return QSize();
  return image.scaled(frame, Qt::KeepAspectRatio);
}

// A 100-megapixel PNG decodes whole before it is scaled, past Qt's default
// limit. The limit is one value for the whole process (a reader's setter is
// static), so it is raised once, before main starts any thread, never from a
// decoding worker; every decoder of ours judges its own bound from the
// header before it reads.
const bool raisedAllocationLimit = [] {
  QImageReader::setAllocationLimit(int(std::max<qint64>(QImageReader::allocationLimit(), maximumImagePixels * 4 >> 20) + 1));
  return true;
}();

std::optional<QImage> decodeImage(const QByteArray& bytes, QSize frame, qreal ratio) {
  // Our own bound is the source's pixel count, judged from its header; below
  // it the decoder may allocate what it needs (see `raisedAllocationLimit`).
  QByteArray copy = bytes;
  QBuffer buffer(&copy);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  const QSize source = reader.size();
  if (!source.isValid() || source.isEmpty()) return std::nullopt;
  if (qint64(source.width()) * source.height() > maximumImagePixels) return std::nullopt;
  const QSize shown = fittedSize(source, (QSizeF(frame) * std::max<qreal>(1, ratio)).toSize());
  // Never decoded larger than the source: the view scales a small picture up.
  if (!shown.isEmpty() && shown.width() < source.width()) reader.setScaledSize(shown);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  if (!shown.isEmpty() && image.size() != shown) image = image.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return image;
}

QFuture<std::optional<QImage>> decodeImageLater(QByteArray bytes, QSize frame, qreal ratio) {
  return QtConcurrent::run([bytes = std::move(bytes), frame, ratio] { return decodeImage(bytes, frame, ratio); });
}

View choose(const QJsonValue& kind, const std::optional<QImage>& decoded) {
  if (isImageKind(kind) && decoded && !decoded->isNull()) return View::image;
  return View::pdf;
}

}  // namespace sylvarin::PreviewBytes
