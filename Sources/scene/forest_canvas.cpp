#include "scene/forest_canvas.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace sylvarin {

namespace {

// One box pass of width 2r + 1 along a line of `n` values `stride` apart,
// the ends clamped.
void boxPass(const float* in, float* out, int n, int stride, int r) {
  const float scale = 1.0f / float(2 * r + 1);
  float sum = 0;
  for (int i = -r; i <= r; ++i) sum += in[std::size_t(std::clamp(i, 0, n - 1)) * stride];
  for (int i = 0; i < n; ++i) {
    out[std::size_t(i) * stride] = sum * scale;
    sum += in[std::size_t(std::min(i + r + 1, n - 1)) * stride] - in[std::size_t(std::max(i - r, 0)) * stride];
  }
}

// The three box radii whose passes together give a Gaussian of `sigma`
// (Kovesi's method).
std::array<int, 3> boxRadii(double sigma) {
  const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
  int lower = int(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const double m = std::round((12 * sigma * sigma - 3.0 * lower * lower - 12.0 * lower - 9) / (-4.0 * lower - 4));
  std::array<int, 3> radii{};
  for (int i = 0; i < 3; ++i) radii[std::size_t(i)] = ((i < m ? lower : upper) - 1) / 2;
  return radii;
}

// Blurs one plane of w × h values in place.
void blurPlane(std::vector<float>& plane, std::vector<float>& scratch, int w, int h, const std::array<int, 3>& radii) {
  for (int r : radii) {
    if (r <= 0) continue;
    for (int y = 0; y < h; ++y) boxPass(&plane[std::size_t(y) * w], &scratch[std::size_t(y) * w], w, 1, r);
    for (int x = 0; x < w; ++x) boxPass(&scratch[std::size_t(x)], &plane[std::size_t(x)], h, w, r);
  }
}

}  // namespace

// Three box passes per axis whose widths together give the Gaussian's
// variance: the standard, fast stand-in for a true kernel at these radii
// (σ 18 would need a 109-tap kernel per pixel and axis).
QImage gaussianBlur(const QImage& source, double sigma) {
  QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (!(sigma > 0) || image.isNull()) return image;
  const int w = image.width(), h = image.height();
  const std::array<int, 3> radii = boxRadii(sigma);
  std::vector<float> plane(std::size_t(w) * h), scratch(plane.size());
  for (int c = 0; c < 4; ++c) {
    const int shift = 24 - 8 * c;  // alpha, red, green, blue
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < w; ++x) plane[std::size_t(y) * w + x] = float((row[x] >> shift) & 0xff);
    }
    blurPlane(plane, scratch, w, h, radii);
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < w; ++x) {
        const auto v = QRgb(std::clamp(int(std::lround(plane[std::size_t(y) * w + x])), 0, 255));
        row[x] = (row[x] & ~(QRgb(0xff) << shift)) | (v << shift);
      }
    }
  }
  // Rounding must not leave a colour above its alpha.
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const int a = qAlpha(row[x]);
      row[x] = qRgba(std::min(qRed(row[x]), a), std::min(qGreen(row[x]), a), std::min(qBlue(row[x]), a), a);
    }
  }
  return image;
}

QImage gaussianBlurCoverage(const QImage& coverage, QColor colour, double sigma) {
  const QImage alpha = coverage.convertToFormat(QImage::Format_Alpha8);
  const int w = alpha.width(), h = alpha.height();
  QImage image = forestCanvas(w, h);
  if (alpha.isNull()) return image;
  std::vector<float> plane(std::size_t(w) * h), scratch(plane.size());
  for (int y = 0; y < h; ++y) {
    const uchar* row = alpha.constScanLine(y);
    for (int x = 0; x < w; ++x) plane[std::size_t(y) * w + x] = float(row[x]);
  }
  if (sigma > 0) blurPlane(plane, scratch, w, h, boxRadii(sigma));
  const double opacity = colour.alphaF();
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const int a = std::clamp(int(std::lround(plane[std::size_t(y) * w + x] * opacity)), 0, 255);
      row[x] = qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(), a));
    }
  }
  return image;
}

}  // namespace sylvarin
