#include "pdf/picture_decoder.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>

namespace sylvarin::pdf {

QSize fittedSize(QSize image, QSize frame) {
  if (image.isEmpty() || frame.isEmpty()) return QSize();
  return image.scaled(frame, Qt::KeepAspectRatio);
}

// A 100-megapixel PNG decodes whole before it is scaled, past Qt's default
// limit; the bound that counts is the source's pixel count, judged from its
// header before anything is read.
void allowLargestPictures() {
  QImageReader::setAllocationLimit(
      int(std::max<qint64>(QImageReader::allocationLimit(), maximumPicturePixels * 4 >> 20) + 1));
}

std::optional<QImage> decodePicture(const QByteArray& bytes, QSize box) {
  QByteArray copy = bytes;
  QBuffer buffer(&copy);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  const QSize source = reader.size();
  if (!source.isValid() || source.isEmpty()) return std::nullopt;
  if (qint64(source.width()) * source.height() > maximumPicturePixels) return std::nullopt;
  // The reader's allocation bound by what this picture decodes to (a 16-bit
  // TIFF takes 8 bytes a pixel, a float one 16), not by 4 bytes a pixel: a
  // picture inside the pixel bound is never refused for its depth.
  const QImage::Format format = reader.imageFormat();
  const int bits = format == QImage::Format_Invalid ? 128 : std::max(int(QImage::toPixelFormat(format).bitsPerPixel()), 32);
  const qint64 needed = qint64(source.width()) * source.height() * (bits / 8);
  QImageReader::setAllocationLimit(int(std::max<qint64>(QImageReader::allocationLimit(), (needed >> 20) + 1)));
  const QSize shown = fittedSize(source, box);
  // Not decoded larger than the source; a small picture is scaled up after.
  if (!shown.isEmpty() && shown.width() < source.width()) reader.setScaledSize(shown);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  if (!shown.isEmpty() && image.size() != shown) image = image.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return image;
}

}  // namespace sylvarin::pdf
