#include "scene/card_logo.h"

#include <QBuffer>
#include <QImageReader>

namespace sylvarin {

namespace {

// The format the bytes open with, among the three a logo may have. Every
// other decoder the platform holds (vector pictures, TIFF, animations, ...)
// is more code facing outsiders' bytes for no card that needs it, so none is
// ever asked, whatever the bytes claim.
const char* logoFormat(const QByteArray& body) {
  if (body.startsWith(QByteArrayView("\x89PNG\r\n\x1a\n"))) return "png";
  if (body.startsWith(QByteArrayView("\xff\xd8\xff"))) return "jpeg";
  if (body.size() >= 12 && body.startsWith("RIFF") && body.mid(8, 4) == "WEBP") return "webp";
  return nullptr;
}

}  // namespace

std::optional<QImage> decodeCardLogo(const QByteArray& body, QSize box) {
  if (body.isEmpty() || body.size() > CardLogoBounds::maximumBytes) return std::nullopt;
  const char* format = logoFormat(body);
  if (!format) return std::nullopt;
  QBuffer buffer;
  buffer.setData(body);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  reader.setAutoDetectImageFormat(false);
  // The reader's allocation limit is the process's, not this decode's: the
  // bound is judged here, from the header.
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > CardLogoBounds::maximumSide || size.height() > CardLogoBounds::maximumSide)
    return std::nullopt;
  const QSize fitted = size.scaled(box, Qt::KeepAspectRatio);
  if (!box.isEmpty() && fitted.width() < size.width()) reader.setScaledSize(fitted);
  QImage image;
  if (!reader.read(&image) || image.isNull()) return std::nullopt;
  if (!box.isEmpty() && (image.width() > box.width() || image.height() > box.height()))
    image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  if (image.format() != QImage::Format_ARGB32_Premultiplied)
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return image;
}

}  // namespace sylvarin
