#pragma once

#include "records/pdf_session.h"

#include <QByteArray>
#include <QFuture>
#include <QImage>
#include <QSize>
#include <QCoroTask>
#include <QJsonValue>

#include <memory>
#include <optional>

namespace sylvarin {

// What preview content may be shown, shared by the entity file preview and
// the chat file preview.
namespace PreviewBytes {

constexpr int maximumPages = 1000;

enum class View { image, pdf };

// The record's "kind" is the string "image", exactly.
bool isImageKind(const QJsonValue& kind);

// The page count of `bytes` read as a PDF by the document helper, or -1 when
// they are none or the helper gave no verdict in time.
QCoro::Task<int> pdfPageCount(QByteArray bytes);

// A record of kind "image" (exactly that string) is accepted whatever the
// bytes hold; any other kind needs a PDF of at most 1000 pages (none is
// fine), as the document helper judges it in `session` (a new one when
// none is given). A helper that overruns or dies refuses the bytes. The
// session that judged an accepted PDF can go on to draw it.
QCoro::Task<bool> accept(QJsonValue kind, QByteArray bytes, std::shared_ptr<PdfSession> session = nullptr);

// Pictures larger than this (in source pixels, 100 megapixels: a 10000 ×
// 10000 image) are not decoded: their header is read, nothing more.
constexpr qint64 maximumImagePixels = 100'000'000;

// `image` fitted (not filled) into `frame`, keeping its aspect ratio.
QSize fittedSize(QSize image, QSize frame);

// The picture decoded once, at the pixel size it is shown at: fitted into
// `frame` (device-independent pixels) at `ratio`, scaled while decoding
// where the format can; none when the bytes do not decode or exceed
// maximumImagePixels. Blocking: for a worker thread.
std::optional<QImage> decodeImage(const QByteArray& bytes, QSize frame, qreal ratio);
// The same on a worker thread.
QFuture<std::optional<QImage>> decodeImageLater(QByteArray bytes, QSize frame, qreal ratio);

// The image view for an image record whose bytes decoded, else the PDF view.
View choose(const QJsonValue& kind, const std::optional<QImage>& decoded);

}  // namespace PreviewBytes

}  // namespace sylvarin
