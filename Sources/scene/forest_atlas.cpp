/*
 * Paints tree sprites from hashed numbers and turns a picture into four textures of falling size.
 * The variant goes into each hash call together with the cluster index and a channel number of its
 * own, so position, size and colour vary independently of drawing order. Later clusters cover
 * earlier ones, which makes the loop order part of the picture.
 */
#include "scene/forest_atlas.h"

#include "ui/palette.h"
#include "scene/forest_canvas.h"

#include <QPainter>

#include <cmath>
#include <numbers>

namespace sylvarin::ForestAtlas {

QImage tree(int v) {
  QImage image = forestCanvas(treeWidth, treeHeight);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Palette::shadow());
  p.drawEllipse(QRectF(64, 259, 276, 132));
  p.setPen(QPen(Palette::trunk(), 13, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(192, 390), QPointF(190, 242));
  p.setPen(Qt::NoPen);
  const auto& leaves = Palette::leaves();
  const double tau = 2 * std::numbers::pi;
  for (int i = 0; i < 45; ++i) {
    const double angle = tau * forestHash(i, v, 21);
    // The square root spreads the centres evenly over the crown's area; a plain radius would crowd
    // them in the middle. The 0.82 below has to match crownReachY.
    const double r = crownReachX * std::sqrt(forestHash(i, v, 22));
    const double cx = 192 + r * std::cos(angle), cy = 187 + 0.82 * r * std::sin(angle);
    const double s = 24 + 35 * forestHash(i, v, 23);
    // The same ellipse 5 to the right and 12 down goes first, leaving a rim of leaves[0] beside
    // the cluster.
    p.setBrush(leaves[0]);
    p.drawEllipse(QRectF(cx + 5 - s, cy + 12 - 0.8 * s, 2 * s, 1.6 * s));
    p.setBrush(leaves[std::size_t(1 + int(std::floor(3 * forestHash(i, v, 24))))]);
    p.drawEllipse(QRectF(cx - s, cy - 0.8 * s, 2 * s, 1.6 * s));
    for (int q = 0; q < 5; ++q) {
      const double direction = tau * forestHash(5 * i + q, v, 25);
      const double distance = s * forestHash(5 * i + q, v, 26);
      const double hx = cx + distance * std::cos(direction), hy = cy + distance * std::sin(direction);
      const double hw = 4 + 7 * forestHash(i + q, v, 27), hh = 3 + 5 * forestHash(i + q, v, 28);
      // For hashes below 1 the highlights take colours 2 to 4, the clusters 1 to 3.
      p.setBrush(leaves[std::size_t(2 + int(std::floor(3 * forestHash(i + q, v, 29))))]);
      p.drawEllipse(QRectF(hx - hw, hy - hh, 2 * hw, 2 * hh));
    }
  }
  p.end();
  return image;
}

std::array<QImage, 4> levelImages(const QImage& image) {
  std::array<QImage, 4> out;
  const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  for (int n = 0; n < 4; ++n) {
    // A 384 x 448 tree gives 192 x 224, 96 x 112 and 48 x 56; the floor of 1 keeps tiny pictures
    // valid.
    const int w = std::max(1, source.width() >> n), h = std::max(1, source.height() >> n);
    out[std::size_t(n)] = n == 0 ? source : source.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  return out;
}

Levels levels(const QImage& image) {
  Levels out;
  const auto images = levelImages(image);
  for (std::size_t n = 0; n < 4; ++n)
    out[n] = std::make_shared<SceneTexture>(images[n], QSizeF(images[n].size()));
  return out;
}

}  // namespace sylvarin::ForestAtlas
