#include "scene/card_logo.h"

#include <QBuffer>
#include <QImageReader>

namespace sylvarin {

std::optional<QImage> decodeCardLogo(const QByteArray& body, QSize box) {
  if (body.isEmpty() || body.size() > CardLogoBounds::maximumBytes) return std::nullopt;
  QBuffer buffer;
  buffer.setData(body);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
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
