#pragma once
// The previews' pictures, decoded by sylvarin-pdf (started with --picture)
// rather than in the application: a hostile picture can keep a decoder busy
// for minutes (a progressive JPEG of thousands of scans), which here costs
// only a helper that the application kills at its time limit.
#include <QByteArray>
#include <QImage>
#include <QSize>

#include <optional>

namespace sylvarin::pdf {

// Pictures larger than this (in source pixels, 100 megapixels: a 10000 ×
// 10000 image) are not decoded: their header is read, nothing more.
constexpr qint64 maximumPicturePixels = 100'000'000;

// `image` fitted (not filled) into `frame`, keeping its aspect ratio.
QSize fittedSize(QSize image, QSize frame);

// Lets the image reader allocate what a picture within the bound needs. The
// limit is one value for the whole process: set once, before any decoding.
void allowLargestPictures();

// The picture decoded once, at the pixel size it is shown at: fitted into
// `box` (pixels), scaled while decoding where the format can; none when the
// bytes do not decode or exceed maximumPicturePixels.
std::optional<QImage> decodePicture(const QByteArray& bytes, QSize box);

}  // namespace sylvarin::pdf
