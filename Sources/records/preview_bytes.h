#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QJsonValue>

namespace sylvarin {

// What preview content may be shown, shared by the entity file preview and
// the chat file preview.
namespace PreviewBytes {

constexpr int maximumPages = 1000;

enum class View { image, pdf };

// The page count of `bytes` read as a PDF, or -1 when they are none. Loaded
// through a QPdfDocument on a buffer that outlives it; the count is read once
// the document reports Ready or Error.
QCoro::Task<int> pdfPageCount(QByteArray bytes);

// A record of kind "image" (exactly that string) is accepted whatever the
// bytes hold; any other kind needs a PDF of at most 1000 pages (none is
// fine).
QCoro::Task<bool> accept(QJsonValue kind, QByteArray bytes);

// The image view for an image record whose bytes decode, else the PDF view.
View choose(const QJsonValue& kind, const QByteArray& bytes);

}  // namespace PreviewBytes

}  // namespace sylvarin
