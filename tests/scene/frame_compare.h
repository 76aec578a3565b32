#pragma once

#include "scene/scene_renderer.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

namespace sylvarin::testing {

// Lifts the renderer's time budgets for tiles and sway pictures: every frame
// draws all it asks for, however slow the machine, so that what a test
// counts (pictures drawn and kept, trees behind, tiles, builds) does not
// depend on the machine's speed or load. Tests of the budgets themselves set
// theirs to 0 (one a frame) after this.
inline void drawEverything(RasterSceneRenderer& renderer) {
  renderer.setTileTimeBudget(qint64(1) << 40);
  renderer.setStepTimeBudget(qint64(1) << 40);
}

// How far two pictures of one size lie apart: the largest difference of any
// channel, and how many pixels differ by more than one step of rounding.
struct Apart {
  int worst = 0;
  qint64 off = 0;
};

inline Apart apart(const QImage& first, const QImage& second) {
  Apart out;
  for (int y = 0; y < second.height(); ++y) {
    const QRgb* a = reinterpret_cast<const QRgb*>(first.constScanLine(y));
    const QRgb* b = reinterpret_cast<const QRgb*>(second.constScanLine(y));
    for (int x = 0; x < second.width(); ++x) {
      const int d = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                              std::abs(qBlue(a[x]) - qBlue(b[x])), std::abs(qAlpha(a[x]) - qAlpha(b[x]))});
      out.worst = std::max(out.worst, d);
      out.off += d > 1;
    }
  }
  return out;
}

// The tree drawn straight, every layer afresh, over black: the reference the
// kept pictures are compared with.
inline QImage straightFrame(const SceneTree& tree, qreal dpr) {
  QImage out((tree.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(dpr);
  out.fill(Qt::black);
  QPainter p(&out);
  RasterSceneRenderer straight;
  straight.setCaching(false);
  straight.render(p, tree, dpr);
  return out;
}

}  // namespace sylvarin::testing
