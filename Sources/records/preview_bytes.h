#pragma once

#include "records/pdf_session.h"

#include <QByteArray>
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

// An image record's picture as the document helper decodes it, in
// `session` (one started with PdfSession::startPicture): once, off this
// process, at the pixel size it is shown at (fitted into `frame`, in
// device-independent pixels, at `ratio`), within the helper's time limit.
struct Picture {
  // The helper overran its limit, died or could not be started: nothing is
  // known of the bytes, and the preview is unavailable.
  bool failed = true;
  // The decoded picture; none when the bytes do not decode (or hold a
  // picture of more than 100 megapixels).
  std::optional<QImage> image;
};
QCoro::Task<Picture> decodePicture(std::shared_ptr<PdfSession> session, QByteArray bytes, QSize frame, qreal ratio);

// The image view for an image record whose bytes decoded, else the PDF view.
View choose(const QJsonValue& kind, const std::optional<QImage>& decoded);

}  // namespace PreviewBytes

}  // namespace sylvarin
