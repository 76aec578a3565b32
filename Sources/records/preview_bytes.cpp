#include "records/preview_bytes.h"

#include <QBuffer>
#include <QImage>
#include <QPdfDocument>
#include <QPointer>

#include <qcorosignal.h>

#include <memory>

namespace sylvarin::PreviewBytes {

namespace {

bool isImageKind(const QJsonValue& kind) { return kind.isString() && kind.toString() == QStringLiteral("image"); }

bool settled(QPdfDocument::Status status) {
  return status == QPdfDocument::Status::Ready || status == QPdfDocument::Status::Error;
}

}  // namespace

QCoro::Task<int> pdfPageCount(QByteArray bytes) {
  if (bytes.isEmpty()) co_return -1;
  // The buffer is declared first so it outlives the document reading it.
  auto buffer = std::make_unique<QBuffer>();
  buffer->setData(bytes);
  buffer->open(QIODevice::ReadOnly);
  auto document = std::make_unique<QPdfDocument>();
  document->load(buffer.get());
  while (!settled(document->status())) {
    QPdfDocument* watched = document.get();
    co_await qCoro(watched, &QPdfDocument::statusChanged);
  }
  if (document->status() != QPdfDocument::Status::Ready) {
    // The PDF engine refuses a document whose page tree is empty, but says
    // no error; anything that is no PDF reports its format error.
    co_return document->error() == QPdfDocument::Error::None ? 0 : -1;
  }
  co_return document->pageCount();
}

QCoro::Task<bool> accept(QJsonValue kind, QByteArray bytes) {
  if (isImageKind(kind)) co_return true;
  const int pages = co_await pdfPageCount(std::move(bytes));
  co_return pages >= 0 && pages <= maximumPages;
}

View choose(const QJsonValue& kind, const QByteArray& bytes) {
  if (isImageKind(kind) && !QImage::fromData(bytes).isNull()) return View::image;
  return View::pdf;
}

}  // namespace sylvarin::PreviewBytes
