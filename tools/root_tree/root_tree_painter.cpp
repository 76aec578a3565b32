// Draws the root tree picture, "root-tree.png", in the forest palette: the
// trunk in the bottom 32 % of the picture, the crown in the top 71 %, clear
// elsewhere. Deterministic (forestHash), so every build ships the same file.
//   sylvarin-root-tree-painter OUTPUT.png
#include "ui/palette.h"
#include "scene/forest_canvas.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <numbers>

using namespace sylvarin;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sylvarin-root-tree-painter OUTPUT.png\n");
    return 2;
  }
  constexpr int S = 1024;
  QImage image = forestCanvas(S, S);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const auto& leaves = Palette::leaves();
  const double tau = 2 * std::numbers::pi;

  // Trunk: from the foot (bottom edge) up into the crown's lower part, with
  // two roots spreading at the foot.
  const double foot = S * 0.985, top = S * 0.62;
  QPainterPath trunk;
  trunk.moveTo(S * 0.455, foot);
  trunk.cubicTo(S * 0.47, S * 0.86, S * 0.475, S * 0.75, S * 0.482, top);
  trunk.lineTo(S * 0.518, top);
  trunk.cubicTo(S * 0.525, S * 0.75, S * 0.53, S * 0.86, S * 0.545, foot);
  trunk.closeSubpath();
  p.fillPath(trunk, Palette::trunk());
  QPainterPath roots;
  roots.moveTo(S * 0.40, foot);
  roots.quadTo(S * 0.46, S * 0.95, S * 0.47, S * 0.90);
  roots.lineTo(S * 0.53, S * 0.90);
  roots.quadTo(S * 0.54, S * 0.95, S * 0.60, foot);
  roots.closeSubpath();
  p.fillPath(roots, Palette::trunk().darker(115));
  QPen bark(Palette::trunk().darker(130), S * 0.004, Qt::SolidLine, Qt::RoundCap);
  p.setPen(bark);
  p.drawLine(QPointF(S * 0.493, S * 0.95), QPointF(S * 0.497, S * 0.70));
  p.setPen(Qt::NoPen);

  // Crown: clusters inside the top 71 %, darker underneath, lit on top.
  const double cx = S * 0.5, cy = S * 0.34, rx = S * 0.40, ry = S * 0.26;
  for (int i = 0; i < 140; ++i) {
    const double angle = tau * forestHash(i, 7, 61);
    const double r = std::sqrt(forestHash(i, 7, 62));
    const double x = cx + rx * r * std::cos(angle), y = cy + ry * r * std::sin(angle);
    const double s = S * (0.045 + 0.05 * forestHash(i, 7, 63));
    p.setBrush(leaves[0]);
    p.drawEllipse(QRectF(x + s * 0.15 - s, y + s * 0.3 - 0.8 * s, 2 * s, 1.6 * s));
    p.setBrush(leaves[std::size_t(1 + int(3 * forestHash(i, 7, 64)))]);
    p.drawEllipse(QRectF(x - s, y - 0.8 * s, 2 * s, 1.6 * s));
    for (int q = 0; q < 3; ++q) {
      const double d = s * forestHash(3 * i + q, 7, 65), a = tau * forestHash(3 * i + q, 7, 66);
      const double hw = s * (0.12 + 0.15 * forestHash(i + q, 7, 67)), hh = hw * 0.7;
      p.setBrush(leaves[std::size_t(2 + int(3 * forestHash(i + q, 7, 68)))]);
      p.drawEllipse(QRectF(x + d * std::cos(a) - hw, y + d * std::sin(a) - hh, 2 * hw, 2 * hh));
    }
  }
  p.end();
  return image.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
