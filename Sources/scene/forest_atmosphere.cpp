/*
 * Animates the forest's root tree and its bursts of motes from a clock the caller passes in. The
 * root tree is built once from a picture, placed by the header's frame, and then swayed by turning
 * two nodes, so its bitmaps are not redrawn per frame. Its sway is rounded to steps, and the same
 * unit yields the shortest time until the next step. Motes are child sprites paired with records
 * of their start, and each animate call computes their state afresh from their age. World y runs
 * down and node y up, hence the negated y values.
 */
#include "scene/forest_atmosphere.h"

#include "ui/palette.h"
#include "scene/forest_canvas.h"

#include <QRadialGradient>

#include <algorithm>
#include <limits>
#include <cmath>
#include <numbers>

namespace sylvarin {

namespace {

QColor withAlpha(QColor c, double a) {
  c.setAlphaF(float(a));
  return c;
}

constexpr double degrees = std::numbers::pi / 180;

}  // namespace

// Solves the curve for its parameter by bisection, which works because X grows steadily with m.
// Eighteen halvings narrow it to about 0.000004; the curve's y is then read at that parameter.
double ForestAnimation::ease(double x) {
  x = std::clamp(x, 0.0, 1.0);
  double low = 0, high = 1;
  for (int i = 0; i < 18; ++i) {
    const double m = (low + high) / 2;
    const double X = 3 * (1 - m) * (1 - m) * m * 0.42 + 3 * (1 - m) * m * m * 0.58 + m * m * m;
    if (X < x)
      low = m;
    else
      high = m;
  }
  const double p = (low + high) / 2;
  return 3 * (1 - p) * p * p + p * p * p;
}

double ForestAnimation::breeze(double seconds, double period) {
  static constexpr double keys[5] = {0, 1, 0, -1, 0};
  // For a period of 8, second 3 gives phase 1.5: halfway through the second quarter, which falls
  // from 1 to 0, so the result is 0.5. The clamp below keeps i + 1 inside the keys.
  const double phase = std::fmod(seconds, period) / period * 4;
  const int i = std::clamp(int(phase), 0, 3);
  const double f = phase - i;
  return keys[i] + ease(f) * (keys[i + 1] - keys[i]);
}

// Each quarter of the period eases over one unit.
double ForestAnimation::breezeSpeed(double period) { return easeSteepest * 4 / period; }

double ForestAnimation::delay(Point point, const Camera& camera, QSizeF size) {
  double sx = point.x * camera.zoom + camera.x;
  if (size.width() >= 1) sx /= size.width();
  double sy = point.y * camera.zoom + camera.y;
  if (size.height() >= 1) sy /= size.height();
  // The height weighs more than the width: the view's centre waits 0.21 s, its top-right corner
  // 0.147 s and its bottom-left 0.273 s. Points outside the view count as on its edge.
  return (0.35 * std::clamp(sx, 0.0, 1.0) + 0.65 * std::clamp(sy, 0.0, 1.0)) * 0.42;
}

void ForestAnimation::radial(QPainter& painter, const QRectF& rect, const QList<QColor>& colors,
                             const QList<double>& stops) {
  painter.save();
  painter.translate(rect.center());
  // A unit circle stretched to the rectangle makes the round gradient elliptical. Colours and
  // stops are paired up to the shorter list.
  painter.scale(rect.width() / 2, rect.height() / 2);
  QRadialGradient gradient(QPointF(0, 0), 1);
  for (int i = 0; i < std::min(colors.size(), stops.size()); ++i) gradient.setColorAt(stops[i], colors[i]);
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.setRenderHint(QPainter::Antialiasing);
  // The circle of radius 1 only: nothing past the gradient's end.
  painter.drawEllipse(QRectF(-1, -1, 2, 2));
  painter.restore();
}

// ---------------------------------------------------------------- root tree

ForestRoot::ForestRoot() {
  pendingCrown_ = std::make_unique<SceneNode>();
  pendingCast_ = std::make_unique<SceneNode>();
  pendingTrunk_ = std::make_unique<SpriteNode>();
  // These raw pointers stay good when prepare moves the nodes into the tree, since only the
  // ownership moves. The accessors therefore work before prepare as well.
  crown_ = pendingCrown_.get();
  cast_ = pendingCast_.get();
  trunk_ = pendingTrunk_.get();
  leaf_ = crown_->addChild(std::make_unique<SpriteNode>());
  setHidden(true);
}

QImage ForestRoot::glowImage() {
  QImage image = forestCanvas(768, 512);
  QPainter p(&image);
  const QColor g = Palette::grass();
  // Solid grass out to 0.35 of the radius, nearly solid to 0.47, then fading to nothing at 0.72.
  ForestAnimation::radial(p, QRectF(0, 0, 768, 512), {g, g, withAlpha(g, 0.94), withAlpha(g, 0)},
                          {0, 0.35, 0.47, 0.72});
  return image;
}

QImage ForestRoot::castImage() {
  // A soft ellipse: its own shadow (blur 4, so σ 2) under the sharp shape.
  QImage shape = forestCanvas(512, 144);
  {
    QPainter p(&shape);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(Palette::shadow(), 0.16));
    p.drawEllipse(QRectF(4, 4, 504, 136));
  }
  QImage image = gaussianBlur(shape, 2);
  QPainter p(&image);
  p.drawImage(0, 0, shape);
  return image;
}

QImage ForestRoot::contactImage() {
  QImage image = forestCanvas(512, 80);
  QPainter p(&image);
  ForestAnimation::radial(p, QRectF(0, 0, 512, 80),
                          {withAlpha(Palette::shadow(), 0.38), withAlpha(Palette::shadow(), 0)}, {0, 0.7});
  return image;
}

void ForestRoot::prepare(const QImage& source) {
  // A second run would find the pending nodes already moved away.
  if (prepared_) return;
  prepared_ = true;
  const QImage picture = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const double W = picture.width(), H = picture.height();
  // The trunk is the picture's bottom 32 %, the crown its top 71 %.
  trunk_->setTexture(std::make_shared<SceneTexture>(picture, QSizeF(W, H), QRectF(0, 0.68 * H, W, 0.32 * H)));
  trunk_->setSize(QSizeF(1, 0.32));
  trunk_->setAnchor(QPointF(0, 0));
  trunk_->setPosition(QPointF(0, -1));
  // The crown reaches down to 0.71 and the trunk up to 0.68, so 3 % of the picture is in both and
  // the swaying crown opens no gap above the trunk.
  leaf_->setTexture(std::make_shared<SceneTexture>(picture, QSizeF(W, H), QRectF(0, 0, W, 0.71 * H)));
  leaf_->setSize(QSizeF(1, 0.71));
  leaf_->setAnchor(QPointF(0, 0));
  leaf_->setPosition(QPointF(-0.5, -0.01));
  // The crown turns about this point, the middle of its lower edge. The leaf's offset of (−0.5,
  // −0.01) from here puts its picture back at x 0 … 1 and y −0.71 … 0.
  crown_->setPosition(QPointF(0.5, -0.7));

  auto* glow = addChild(std::make_unique<SpriteNode>());
  glow->setTexture(std::make_shared<SceneTexture>(glowImage(), QSizeF(768, 512)));
  glow->setSize(QSizeF(1.22, 0.43));
  glow->setPosition(QPointF(0.5, -0.865));

  auto* shadow = cast_->addChild(std::make_unique<SpriteNode>());
  shadow->setTexture(std::make_shared<SceneTexture>(castImage(), QSizeF(512, 144)));
  shadow->setSize(QSizeF(0.65, 0.18));
  // Anchored near its left end, the shadow swings and stretches about that spot, which cast_ puts
  // close to the trunk's foot.
  shadow->setAnchor(QPointF(0.18, 0.3));
  cast_->setPosition(QPointF(0.517, -0.896));
  addChild(std::move(pendingCast_));
  addChild(std::move(pendingTrunk_));
  addChild(std::move(pendingCrown_));

  auto* contact = addChild(std::make_unique<SpriteNode>());
  contact->setTexture(std::make_shared<SceneTexture>(contactImage(), QSizeF(512, 80)));
  contact->setSize(QSizeF(0.47, 0.04));
  contact->setPosition(QPointF(0.505, -0.93));
}

void ForestRoot::place(const Rect& rect) {
  // A header 480 wide gives s = 1: the tree's square is 1254 to a side and the header's centre
  // lies 630 from its left and 1080 below its top.
  const double s = std::max(rect.width, 1.0) / 480;
  setPosition(QPointF(rect.midX() - 630 * s, -(rect.midY() - 1080 * s)));
  setScale(1254 * s);
  setHidden(false);
}

namespace {
// In steps that move the crown's top and the shadow's end by a point (or a
// pixel: `pixels` of them to a world unit, as the caller counts them): the
// tree is drawn again only when it takes the next.
double rootUnit(double scale, double pixels) { return pixels > 0 ? 1 / std::max(0.71 * scale * pixels, 1.0) : 0; }
}  // namespace

double ForestRoot::stepSeconds(double pixels) const {
  const double unit = rootUnit(xScale(), pixels);
  if (!(unit > 0)) return std::numeric_limits<double>::infinity();
  const double c = ForestAnimation::breezeSpeed(5.712), b = 0.13 * ForestAnimation::breezeSpeed(12.32);
  const double crown = unit / ((b + 0.34 * c) * degrees);
  const double cast = unit / (0.35 * degrees) / c;
  return std::min(crown, cast);
}

void ForestRoot::animate(double seconds, bool motion, double pixels) {
  const double c = motion ? ForestAnimation::breeze(seconds, 5.712) : 0;
  const double b = motion ? 0.13 * ForestAnimation::breeze(seconds, 12.32) : 0;
  const double unit = rootUnit(xScale(), pixels);
  const double crown = -(b + 0.34 * c) * degrees;
  // Rounding to whole steps gives the same angle in successive frames until the sway reaches the
  // next one. A unit of 0 leaves the angle unrounded.
  crown_->setZRotation(unit > 0 ? std::round(crown / unit) * unit : crown);
  // The shadow turns 0.35 degrees per unit of breeze, so cu is the breeze that turns it by one
  // step. Rotation and stretch both use the rounded cs and change together.
  const double cu = unit / (0.35 * degrees);
  const double cs = unit > 0 ? std::round(c / cu) * cu : c;
  cast_->setZRotation((8 - 0.35 * cs) * degrees);
  cast_->setScale(1 + 0.012 * cs, cast_->yScale());
}

// ---------------------------------------------------------------- particles

void ForestParticles::burst(Point point, double born, int rank) {
  // Motes start 0.07 s after the given time, and animate keeps them hidden until then.
  const double start = born + 0.07;
  // One white disc serves every mote of the layer; the tint gives it its colour and the size its
  // shape.
  if (!texture_) {
    QImage disc = forestCanvas(64, 64);
    QPainter p(&disc);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(0, 0, 64, 64));
    p.end();
    texture_ = std::make_shared<SceneTexture>(disc, QSizeF(64, 64));
  }
  for (int k = 0; k < 7; ++k) {
    // At 144 held motes the rest of the burst is dropped; older ones are not cut short.
    if (particles_.size() > std::size_t(limit - 1)) continue;
    auto* sprite = addChild(std::make_unique<SpriteNode>());
    sprite->setTexture(texture_);
    sprite->setSize(QSizeF(64, 64));
    sprite->setTint(k % 3 == 0 ? Palette::leaves()[3] : Palette::sand(), 1);
    const double vx = (forestHash(k, rank, 51) - 0.5) * 400;
    // Negative is upwards here. Both speeds are distances over a mote's whole life, not per
    // second, because animate multiplies them by e.
    const double vy = -100 - 250 * forestHash(k, rank, 52);
    const double size = 12 + 16 * forestHash(k, rank, 53);
    particles_.push_back({sprite, point, vx, vy, size, start});
  }
}

void ForestParticles::clear() {
  // The records point at child sprites without owning them, so they go before the children are
  // destroyed.
  particles_.clear();
  removeAllChildren();
}

void ForestParticles::animate(double seconds, bool motion, double zoom) {
  if (!motion) {
    clear();
    return;
  }
  std::vector<Particle> kept;
  kept.reserve(particles_.size());
  for (const Particle& particle : particles_) {
    // Age as a share of the 0.7 s life: below 0 the mote waits, above 1 it is removed.
    const double e = (seconds - particle.born) / 0.7;
    if (e > 1) {
      particle.node->removeFromParent();
      continue;
    }
    kept.push_back(particle);
    if (e < 0) {
      particle.node->setHidden(true);
      continue;
    }
    SpriteNode& n = *particle.node;
    n.setHidden(false);
    // The squared term pulls the mote back down. With vy −250 it is highest at e of about 0.74,
    // some 92 units up, and ends 80 units up.
    n.setPosition(QPointF(particle.origin.x + particle.vx * e,
                          -(particle.origin.y + particle.vy * e + 170 * e * e)));
    n.setAlpha((1 - e) * 0.8);
    // At least 1 / zoom, so a mote does not shrink away in a distant view: at zoom 0.05 that is 20
    // world units, or one pixel of the view.
    const double s = std::max(particle.size, zoom > 0 ? 1 / zoom : particle.size);
    n.setSize(QSizeF(2 * s * (1 - e / 2), 1.4 * s));
  }
  particles_ = std::move(kept);
}

}  // namespace sylvarin
