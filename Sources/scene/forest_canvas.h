#pragma once

#include <QColor>
#include <QImage>

#include <cstdint>

namespace sylvarin {

// The forest's deterministic random source: three integers in (each taken by
// its low 32 bits), a value in [0, 1) out. Every use passes its own fixed third
// argument, so each painter draws from its own stream.
inline double forestHash(std::int64_t i, std::int64_t j, std::int64_t k) {
  std::uint32_t h = (std::uint32_t(i) * 374761393u) ^ (std::uint32_t(j) * 668265263u) ^
                    (std::uint32_t(k) * 1274126177u);
  h = (h ^ (h >> 13)) * 1274126177u;
  h = h ^ (h >> 16);
  return double(h) / 4294967296.0;
}

// A transparent forest canvas: premultiplied ARGB32, drawn y down from the
// top-left like the world, so no flip is needed.
inline QImage forestCanvas(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// A separable Gaussian blur of premultiplied pixels with standard deviation
// `sigma` (pixels), the edges clamped (the picture continues its border).
QImage gaussianBlur(const QImage& image, double sigma);

// The same blur of a shape filled with one colour: only the shape's coverage
// (the alpha of `coverage`) is blurred, a quarter of the work, and the result
// is `colour` (its alpha included) at the blurred coverage, premultiplied.
QImage gaussianBlurCoverage(const QImage& coverage, QColor colour, double sigma);

}  // namespace sylvarin
