#include "scene/forest_clouds.h"

#include "ui/palette.h"
#include "scene/forest_atmosphere.h"
#include "scene/forest_canvas.h"

#include <QElapsedTimer>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <limits>
#include <cmath>

namespace sylvarin {

namespace ForestCloudModel {

const std::array<QList<Lobe>, 8>& profiles() {
  static const std::array<QList<Lobe>, 8> table{{
      {{-0.48, 0.18, 0.48, 0.38}, {0.05, 0.16, 0.64, 0.42}, {0.57, 0.2, 0.38, 0.32}, {-0.22, -0.04, 0.4, 0.44},
       {0.38, -0.06, 0.33, 0.39}},
      {{0, 0.28, 0.68, 0.6}, {-0.43, 0.2, 0.52, 0.53}, {0.43, 0.17, 0.53, 0.6}, {-0.2, -0.31, 0.47, 0.69},
       {0.28, -0.32, 0.45, 0.65}, {0, -0.64, 0.34, 0.42}},
      {{0, 0.25, 0.66, 0.53}, {-0.5, 0.27, 0.47, 0.49}, {0.52, 0.2, 0.44, 0.57}, {-0.4, -0.14, 0.4, 0.56},
       {0.13, -0.32, 0.5, 0.65}, {0.58, -0.27, 0.29, 0.42}, {-0.78, -0.32, 0.16, 0.22}},
      {{0, 0.26, 0.57, 0.5}, {-0.25, -0.12, 0.42, 0.55}, {0.26, -0.12, 0.39, 0.57}, {0.04, -0.47, 0.3, 0.45},
       {-0.9, 0.3, 0.12, 0.16}, {0.91, -0.18, 0.13, 0.19}, {0.72, 0.68, 0.13, 0.16}},
      {{-0.18, 0.22, 0.65, 0.28}, {0.46, 0.27, 0.5, 0.25}, {-0.63, 0.17, 0.35, 0.25}, {-0.2, -0.1, 0.48, 0.32},
       {0.37, -0.03, 0.32, 0.35}, {0.83, 0.2, 0.17, 0.22}},
      {{0, 0.28, 0.62, 0.56}, {-0.44, 0.27, 0.51, 0.5}, {0.45, 0.25, 0.49, 0.52}, {-0.57, -0.12, 0.36, 0.46},
       {0.54, -0.12, 0.35, 0.48}, {-0.24, -0.46, 0.39, 0.54}, {0.23, -0.43, 0.38, 0.56}, {0, -0.76, 0.24, 0.31},
       {0.02, -0.05, 0.42, 0.58}},
      {{-0.12, 0.2, 0.6, 0.5}, {-0.5, 0.14, 0.44, 0.47}, {0.42, 0.25, 0.39, 0.45}, {-0.32, -0.28, 0.43, 0.56},
       {0.2, -0.3, 0.37, 0.54}, {-0.72, -0.44, 0.18, 0.22}, {0.86, 0.25, 0.16, 0.23}, {0.63, -0.59, 0.16, 0.2},
       {-0.84, 0.65, 0.12, 0.16}},
      {{-0.4, 0.25, 0.51, 0.5}, {0.39, 0.23, 0.52, 0.53}, {-0.45, -0.25, 0.42, 0.65}, {0.43, -0.22, 0.44, 0.68},
       {0, 0.47, 0.35, 0.3}, {-0.68, 0.08, 0.3, 0.38}, {0.7, 0.1, 0.27, 0.35}},
  }};
  return table;
}

const std::array<double, 8>& puff() {
  static const std::array<double, 8> alphas{0.22, 0.66, 0.48, 0.52, 0.16, 0.72, 0.44, 0.58};
  return alphas;
}

QList<Lobe> lobes(int variant) {
  QList<Lobe> out;
  const QList<Lobe>& profile = profiles()[std::size_t(std::clamp(variant, 0, 7))];
  double A = 0, B = -1e300, C = -1e300;
  for (int i = 0; i < profile.size(); ++i) {
    const Lobe& l = profile[i];
    Lobe j{l.x + (forestHash(variant, i, 422) - 0.5) * 0.035, l.y + (forestHash(variant, i, 423) - 0.5) * 0.035,
           l.rx * (0.96 + 0.08 * forestHash(variant, i, 421)), l.ry * (0.94 + 0.12 * forestHash(variant, i, 424))};
    A = std::max(A, std::abs(j.x) + j.rx);
    B = std::max(B, j.ry - j.y);
    C = std::max(C, j.y + j.ry);
    out.append(j);
  }
  const double k = std::min({1.0, 1.05 / A, 1.1 / B, 0.93 / C});
  for (Lobe& l : out) {
    l.x *= k;
    l.y *= k;
    l.rx *= k;
    l.ry *= k;
  }
  return out;
}

QImage sprite(int variant) {
  const QList<Lobe> shape = lobes(variant);
  QPainterPath outline;
  outline.setFillRule(Qt::WindingFill);
  for (const Lobe& l : shape)
    outline.addEllipse(QPointF(384 + 300 * l.x, 210 + 165 * l.y), 300 * l.rx, 165 * l.ry);

  // The shadow is one colour and soft far beyond a pixel: only its coverage
  // is blurred, and at half the sprite's size (σ 9 there is σ 18 here), then
  // laid under the cloud enlarged. The clouds are composed at a quarter of
  // the device's resolution, so nothing of the half size shows, and the
  // shadow takes a sixteenth of the time a full blur of every channel took
  // (the eight sprites, which the forest's first frames wait on, a quarter).
  QImage coverage(384, 256, QImage::Format_Alpha8);
  coverage.fill(0);
  {
    QPainter p(&coverage);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(0.5, 0.5);
    p.fillPath(outline.translated(24, 40), Qt::black);
  }
  QColor tint = Palette::shadow();
  tint.setAlphaF(0.19f);
  const QImage shadow = gaussianBlurCoverage(coverage, tint, 9);

  QImage image = forestCanvas(768, 512);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(0, 0, 768, 512), shadow);
  p.fillPath(outline.translated(4, 8), Palette::cloudShade());
  QLinearGradient body(QPointF(280, 40), QPointF(410, 375));
  body.setColorAt(0, Palette::cloudLight());
  body.setColorAt(0.52, Palette::cloudBody());
  body.setColorAt(1, Palette::cloudShade());
  body.setSpread(QGradient::PadSpread);
  p.fillPath(outline, body);
  // Lobe highlights, each clipped to its lobe inside the outline.
  p.setOpacity(puff()[std::size_t(std::clamp(variant, 0, 7))]);
  QList<Lobe> sorted = shape;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Lobe& a, const Lobe& b) { return a.y < b.y; });
  for (const Lobe& l : sorted) {
    const QPointF centre(384 + 300 * l.x, 210 + 165 * l.y);
    QPainterPath lobe;
    lobe.addEllipse(centre, 300 * l.rx, 165 * l.ry);
    const QPainterPath area = outline.intersected(lobe);
    QRadialGradient highlight(QPointF(0.05, 0.08), 1.08, QPointF(-0.32, -0.38), 0.04);
    highlight.setColorAt(0, Palette::cloudLight());
    highlight.setColorAt(0.58, Palette::cloudBody());
    highlight.setColorAt(1, Palette::cloudShade());
    highlight.setSpread(QGradient::PadSpread);
    QBrush brush(highlight);
    QTransform toLobe;
    toLobe.translate(centre.x(), centre.y());
    toLobe.scale(300 * l.rx, 165 * l.ry);
    brush.setTransform(toLobe);
    p.fillPath(area, brush);
  }
  p.end();
  return image;
}

QList<Cloud> visible(const Camera& camera, QSizeF size, const ForestTerrainPaint::Geometry& geometry,
                     const std::optional<Rect>& root) {
  const double x = camera.x, y = camera.y, z = camera.zoom, w = size.width(), h = size.height();
  if (!(z >= 0.12) || !(w > 0) || !(h > 0)) return {};
  const Rect V(-x / z, -y / z, w / z, h / z);
  const double vx = (w / 2 - x) / z, vy = (h / 2 - y) / z;
  const double c0 = std::floor((V.minX() - 7800) / cell), c1 = std::floor((V.maxX() + 7800) / cell);
  const double r0 = std::floor((V.minY() - 7800) / cell), r1 = std::floor((V.maxY() + 7800) / cell);
  if (!std::isfinite(c0) || !std::isfinite(c1) || !std::isfinite(r0) || !std::isfinite(r1)) return {};
  if ((c1 - c0 + 1) * (r1 - r0 + 1) > 4096) return {};
  QList<Cloud> found;
  for (auto row = std::int64_t(r0); row <= std::int64_t(r1); ++row) {
    for (auto column = std::int64_t(c0); column <= std::int64_t(c1); ++column) {
      const auto H = [&](int k) { return forestHash(column, row, k); };
      if (H(402) > 0.76) continue;
      const int variant = std::clamp(int(8 * H(407)), 0, 7);
      const double rx = 1350 + 750 * H(403), ry = rx * (0.53 + 0.12 * H(404));
      const double cx = (double(column) + 0.25 + 0.5 * H(405)) * cell;
      const double cy = (double(row) + 0.25 + 0.5 * H(406)) * cell;
      const double dx = std::clamp(0.27 * (vx - cx), -cell, cell);
      const double dy = 0.65 * std::clamp(0.27 * (vy - cy), -cell, cell);
      const double Rx = 1.25 * rx, Ry = 1.25 * ry;
      const Rect box(cx + dx - 1.28 * Rx - 96, cy + dy - 1.28 * Ry - 96, 2.56 * Rx + 192, 3.11 * Ry + 192);
      if (!box.intersects(V)) continue;
      const Rect E(cx - 1.28 * Rx - 4352, cy - 1.28 * Ry - 4352, 2.56 * Rx + 8704, 3.11 * Ry + 8704);
      if (root && root->intersects(E)) continue;
      if (!geometry.index.query(E).empty()) continue;
      bool road = false;
      for (int i : geometry.pathIndex.query(E)) {
        const QList<Point>& points = geometry.curves[i].points;
        for (int k = 1; k < points.size() && !road; ++k) {
          const Point p = points[k - 1], q = points[k];
          const Rect segment(std::min(p.x, q.x), std::min(p.y, q.y), std::max(std::abs(p.x - q.x), 0.001),
                             std::max(std::abs(p.y - q.y), 0.001));
          road = segment.intersects(E);
        }
        if (road) break;
      }
      if (road) continue;
      found.append(Cloud{{column, row}, cx, cy, rx, ry, variant, H(408) < 0.25});
    }
  }
  if (found.size() > 96) return {};
  return found;
}

double opacity(const Cloud& cloud, double seconds) {
  if (!cloud.fades) return 1;
  const auto a = std::int64_t(std::trunc(cloud.x)), b = std::int64_t(std::trunc(cloud.y));
  const double period = 10 * (20 + 10 * forestHash(a, b, 409));
  const double phase = std::fmod(seconds + forestHash(a, b, 410) * period, period) / period;
  if (phase >= 0.55 && phase < 0.65) return 1 - 0.6 * ForestAnimation::ease((phase - 0.55) / 0.1);
  if (phase >= 0.65 && phase < 0.75) return 0.4 + 0.6 * ForestAnimation::ease((phase - 0.65) / 0.1);
  return 1;
}

}  // namespace ForestCloudModel

// ---------------------------------------------------------------- layer

ForestClouds::ForestClouds(JobExecutor& executor) : queue_(executor, 1) {}

void ForestClouds::prepare() {
  if (preparing_) return;
  preparing_ = true;
  queue_.submit<std::array<QImage, 8>>(
      [] {
        std::array<QImage, 8> images;
        for (int v = 0; v < 8; ++v) images[std::size_t(v)] = ForestCloudModel::sprite(v);
        return images;
      },
      &queue_, [this](std::array<QImage, 8> images) { install(images); });
}

ForestClouds::~ForestClouds() = default;

void ForestClouds::install(const std::array<QImage, 8>& images) {
  if (!sprites_.empty()) return;
  for (const QImage& image : images) {
    Variant v;
    v.levels[0] = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Halved by area averaging: a cloud drawn at a quarter of the device's
    // resolution is usually far smaller than its sprite.
    for (int i = 1; i < 3; ++i)
      v.levels[std::size_t(i)] =
          v.levels[std::size_t(i - 1)].scaled(std::max(1, v.levels[std::size_t(i - 1)].width() / 2),
                                               std::max(1, v.levels[std::size_t(i - 1)].height() / 2),
                                               Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage& full = v.levels[0];
    int x0 = full.width(), y0 = full.height(), x1 = -1, y1 = -1;
    for (int y = 0; y < full.height(); ++y) {
      const QRgb* row = reinterpret_cast<const QRgb*>(full.constScanLine(y));
      for (int x = 0; x < full.width(); ++x)
        if (qAlpha(row[x])) {
          x0 = std::min(x0, x);
          x1 = std::max(x1, x);
          y0 = std::min(y0, y);
          y1 = std::max(y1, y);
        }
    }
    v.content = x1 < 0 ? QRectF() : QRectF(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    sprites_.push_back(std::move(v));
  }
  if (ready) ready();
}

std::optional<ForestClouds::Placement> ForestClouds::placement(std::pair<std::int64_t, std::int64_t> id) const {
  const auto found = placements_.constFind(id);
  if (found == placements_.constEnd()) return std::nullopt;
  return *found;
}

void ForestClouds::update(const QList<GraphItem>& items, const Camera& camera, QSizeF size, bool motion,
                          double seconds, std::shared_ptr<const Geometry> shared, int revision) {
  camera_ = camera;
  viewport_ = size;
  if (sprites_.empty()) return;
  const double z = camera.zoom;
  const Rect view(-camera.x / z, -camera.y / z, size.width() / z, size.height() / z);
  if (shared) {
    if (revision == sharedRevision_ && z == admittedZoom_ && !admitted_.isNull() && admitted_.contains(view)) {
      animate(seconds, motion);
      return;
    }
    geometry_ = std::move(shared);
    sharedRevision_ = revision;
  } else {
    const QList<Rect> rects = Geometry::rectsOf(items, z);
    const QList<QString> topology = Geometry::topologyOf(items);
    if (!geometry_ || geometry_->rects != rects || geometry_->topology != topology)
      geometry_ = std::make_shared<const Geometry>(items, z);
  }
  ++placementPasses_;
  std::optional<Rect> root;
  for (const GraphItem& item : items) {
    if (item.kind != GraphItem::Kind::root) continue;
    const Rect d = item.displayFrame(z);
    const double s = std::max(d.width, 1.0) / 480;
    root = Rect(d.midX() - 630 * s, d.midY() - 1080 * s, 1254 * s, 1254 * s);
    break;
  }
  admitted_ = Rect((-256 - camera.x) / z, (-256 - camera.y) / z, (size.width() + 512) / z,
                   (size.height() + 512) / z);
  admittedZoom_ = z;
  models_ = ForestCloudModel::visible(Camera{camera.x + 256, camera.y + 256, z},
                                      QSizeF(size.width() + 512, size.height() + 512), *geometry_, root);
  animate(seconds, motion);
}

double ForestClouds::stepSeconds() const {
  if (placements_.empty() || !(camera_.zoom > 0)) return std::numeric_limits<double>::infinity();
  // The drift crosses 192 units across in 120 s, eased (the larger of its
  // two sweeps), in steps of half a point; a fade takes 0.6 of the opacity
  // in a tenth of its period (200 s at the shortest), eased, in steps of
  // 1/64.
  const double drift = 0.5 / camera_.zoom / (192 * ForestAnimation::easeSteepest / 120);
  const double fade = (1.0 / 64) / (0.6 * ForestAnimation::easeSteepest / (0.1 * 200));
  return std::min(drift, fade);
}

void ForestClouds::animate(double seconds, bool motion) {
  ++animations_;
  if (motion) {
    double t = std::fmod(seconds, 240.0) / 120;
    if (t > 1) t = 2 - t;
    const double e = ForestAnimation::ease(t);
    // The drift is below a point a second on the screen: taken in steps of
    // half a point (soft edges show no finer ones), the clouds are laid
    // again a few times a second instead of every frame.
    const double q = camera_.zoom > 0 ? 0.5 / camera_.zoom : 1;
    drift_ = QPointF(std::round((192 * e - 96) / q) * q, std::round(72 * e / q) * q);
  }
  const double z = camera_.zoom, w = viewport_.width(), h = viewport_.height();
  const bool parallax = motion && z > 0 && w > 0 && h > 0;
  const double k = parallax ? std::min(4096 / (std::max(w, h) / (2 * z) + 3360 + 96 + 4096), 0.27) : 0;
  const double scale = motion && z > 0 ? std::exp(0.2 * std::tanh(std::log(z / 0.45))) : 1;
  const double r = ratio_;
  // The offset every cloud shares (the camera's lag and the drift), device
  // pixels: what is left of a cloud's place is fixed while only the camera
  // pans and the clouds drift.
  const QPointF offset(((1 - k) * camera_.x + z * drift_.x()) * r, ((1 - 0.65 * k) * camera_.y - z * drift_.y()) * r);
  placements_.clear();
  std::vector<Shown> shown;
  shown.reserve(std::size_t(models_.size()));
  for (const auto& cloud : models_) {
    double dx = 0, dy = 0;
    if (parallax) {
      dx = std::clamp(k * ((w / 2 - camera_.x) / z - cloud.x), -4096.0, 4096.0);
      dy = 0.65 * std::clamp(k * ((h / 2 - camera_.y) / z - cloud.y), -4096.0, 4096.0);
    }
    // A fading cloud in 64 steps of alpha (one every half second or so).
    const double alpha = std::round(ForestCloudModel::opacity(cloud, seconds) * 64) / 64;
    const QPointF position(cloud.x + dx, -(cloud.y + dy));
    placements_.insert(cloud.id, Placement{position, scale, alpha});
    if (!(z > 0) || alpha <= 0) continue;
    // The sprite's rectangle on the screen (points, y down), its anchor at
    // the cloud's place.
    const double sw = 768.0 / 300 * cloud.rx * scale * z, sh = 512.0 / 165 * cloud.ry * scale * z;
    const double X = camera_.x + z * (drift_.x() + position.x());
    const double Y = camera_.y - z * (drift_.y() + position.y());
    const QRectF device((X - 0.5 * sw) * r, (Y - (1 - ForestCloudModel::anchorY) * sh) * r, sw * r, sh * r);
    shown.push_back(Shown{cloud.id, device.translated(-offset), cloud.variant, alpha});
  }
  if (seconds != frameSeconds_) {
    frameSeconds_ = seconds;
    spent_ = 0;
  }
  // A zoom is settled once it held still into a later frame (the forest's
  // clock moved on); without motion nothing animates it.
  bool moving = false;
  if (z != lastZoom_) {
    moving = motion && lastZoom_ >= 0;
    lastZoom_ = z;
    zoomedAt_ = seconds;
  } else {
    moving = motion && seconds == zoomedAt_;
  }
  lay(shown, offset, moving);
}

QRectF ForestClouds::unionOf(const std::vector<Shown>& shown) const {
  QRectF out;
  for (const Shown& s : shown) out = out.united(s.rect);
  return out;
}

// Composes the clouds over `area` (device pixels relative to the common
// offset, a multiple of the reduction) at a quarter of the resolution, with
// one pixel more on every side for the enlargement's edges.
QImage ForestClouds::compose(const std::vector<Shown>& shown, QRect area, QPointF phase) const {
  const int n = reduction;
  QImage low(area.width() / n + 2, area.height() / n + 2, QImage::Format_ARGB32_Premultiplied);
  low.fill(Qt::transparent);
  const QPointF origin(area.x() - n, area.y() - n);
  QPainter p(&low);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  const QRectF bounds(low.rect());
  for (const Shown& s : shown) {
    const QRectF at = s.rect.translated(phase - origin);
    const QRectF target(at.x() / n, at.y() / n, at.width() / n, at.height() / n);
    if (!target.intersects(bounds)) continue;
    const Variant& v = sprites_[std::size_t(std::clamp(s.variant, 0, int(sprites_.size()) - 1))];
    // The smallest level at least as large as the cloud drawn: never
    // shrunk by more than half, so sampling leaves no pixel out.
    std::size_t level = 0;
    while (level + 1 < v.levels.size() && v.levels[level + 1].width() >= target.width() &&
           v.levels[level + 1].height() >= target.height())
      ++level;
    p.setOpacity(s.alpha);
    p.drawImage(target, v.levels[level], QRectF(v.levels[level].rect()));
  }
  return low;
}

// The kept picture of `cell` (device pixels relative to the common offset,
// whole pixels of the composition): composed at a quarter of the resolution
// and enlarged. A cell composed alone is sampled as it is within a larger
// picture, so neighbouring blocks meet seamlessly.
QImage ForestClouds::build(const std::vector<Shown>& shown, QRect cell, QPointF phase) {
  const int n = reduction;
  const QImage low = compose(shown, cell, phase);
  QImage image;
  if (!pool_.empty() && pool_.back().size() == cell.size()) {
    image = std::move(pool_.back());
    pool_.pop_back();
  } else {
    image = QImage(cell.size(), QImage::Format_ARGB32_Premultiplied);
  }
  QPainter p(&image);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  p.drawImage(QRectF(-n, -n, low.width() * n, low.height() * n), low, QRectF(low.rect()));
  p.end();
  return image;
}

static QPointF tileCorner(quint64 key) {
  return QPointF(double(qint32(key >> 32)) * ForestClouds::block, double(qint32(key & 0xffffffffu)) * ForestClouds::block);
}

// The area a picture keeps: `want` rounded out to whole pixels of the
// composition (so that every picture samples it alike).
static QRect aligned(const QRectF& want, int n) {
  const int x0 = int(std::floor(want.left() / n)) * n, y0 = int(std::floor(want.top() / n)) * n;
  const int x1 = int(std::ceil(want.right() / n)) * n, y1 = int(std::ceil(want.bottom() / n)) * n;
  return QRect(x0, y0, std::max(n, x1 - x0), std::max(n, y1 - y0));
}

void ForestClouds::showBlocks(int count) {
  while (int(blocks_.size()) > count) {
    blocks_.back()->removeFromParent();
    blocks_.pop_back();
  }
  while (int(blocks_.size()) < count) {
    auto* s = addChild(std::make_unique<SpriteNode>());
    s->setAnchor(QPointF(0, 1));
    blocks_.push_back(s);
  }
}

QRectF ForestClouds::contentOf(const Shown& s, QPointF phase) const {
  const Variant& v = sprites_[std::size_t(std::clamp(s.variant, 0, int(sprites_.size()) - 1))];
  const QSizeF full = v.levels[0].size();
  const QRectF c = v.content;
  // The sprite's content, enlarged by what the enlargement blurs.
  return QRectF(s.rect.x() + c.x() / full.width() * s.rect.width(), s.rect.y() + c.y() / full.height() * s.rect.height(),
                c.width() / full.width() * s.rect.width(), c.height() / full.height() * s.rect.height())
      .translated(phase)
      .adjusted(-reduction, -reduction, reduction, reduction);
}

static double distance(const QRectF& a, const QPointF& p) {
  const double dx = std::max({a.left() - p.x(), 0.0, p.x() - a.right()});
  const double dy = std::max({a.top() - p.y(), 0.0, p.y() - a.bottom()});
  return dx * dx + dy * dy;
}

bool ForestClouds::makeRoom(qint64 bytes, Picture* current, const QRectF& keep, const QRectF& protect) {
  auto over = [&] { return keptBytes() + bytes > byteBound_; };
  while (over() && !pool_.empty()) pool_.pop_back();
  const QPointF centre = keep.center();
  // Drops the block of `picture` farthest from the view, outside `guard`.
  auto dropFarthest = [&](Picture& picture, const QRectF& guard) {
    auto victim = picture.blocks.end();
    double worst = -1;
    for (auto it = picture.blocks.begin(); it != picture.blocks.end(); ++it) {
      const QRectF area(tileCorner(it.key()), QSizeF(block, block));
      if (!guard.isNull() && area.intersects(guard)) continue;
      const double d = distance(area, centre);
      if (d > worst) {
        worst = d;
        victim = it;
      }
    }
    if (victim == picture.blocks.end()) return false;
    blockBytes_ -= victim.value()->cost();
    victim.value().reset();
    picture.blocks.erase(victim);
    return true;
  };
  // The other phases first, the one used longest ago first.
  while (over()) {
    Picture* victim = nullptr;
    for (Picture& p : pictureCache_)
      if (&p != current && !p.blocks.empty() && (!victim || p.used < victim->used)) victim = &p;
    if (!victim || !dropFarthest(*victim, QRectF())) break;
  }
  while (over() && current && dropFarthest(*current, protect)) {
  }
  return !over();
}

void ForestClouds::proceed() {
  if (!settling_) return;
  const std::vector<Shown> shown = kept_;
  lay(shown, lastOffset_, false);
}

void ForestClouds::lay(const std::vector<Shown>& shown, QPointF offset, bool moving) {
  const double z = camera_.zoom, r = ratio_, H = viewport_.height();
  const QRectF view(0, 0, viewport_.width() * r, viewport_.height() * r);
  const QRectF all = unionOf(shown);
  settling_ = false;
  lastOffset_ = offset;
  // Places a picture's pixel rectangle `source` with its top left corner at
  // device pixel `corner`.
  auto place = [&](SpriteNode* s, QPointF corner, QSizeF size) {
    s->setSize(size / r);
    s->setPosition(QPointF(corner.x() / r, H - corner.y() / r));
  };
  if (shown.empty() || !all.translated(offset).intersects(view)) {
    showBlocks(0);
    return;
  }
  if (moving) {
    // The zoom moves: the quarter-resolution picture of what shows, laid
    // enlarged, composed again at each step.
    const QRect area = aligned(view.translated(-offset).intersected(all), reduction);
    auto low = std::make_shared<SceneTexture>(compose(shown, area, QPointF()), QSizeF());
    ++movingPictures_;
    showBlocks(1);
    SpriteNode* s = blocks_.front();
    s->setTexture(low);
    place(s, offset + QPointF(area.x() - reduction, area.y() - reduction),
          QSizeF(low->image().size()) * reduction);
    return;
  }
  if (keptZoom_ != z || keptRatio_ != r || keptViewport_ != viewport_) {
    kept_ = shown;
    keptZoom_ = z;
    keptRatio_ = r;
    keptViewport_ = viewport_;
    for (Picture& picture : pictureCache_) recycle(picture);
    pictureCache_.clear();
  } else {
    // Only the blocks where a cloud changed (its fade step, or it came or
    // went) are composed again; the rest hold the same clouds as before.
    auto differs = [](const Shown& a, const Shown& b) {
      return a.variant != b.variant || a.alpha != b.alpha || std::abs(a.rect.x() - b.rect.x()) > 1e-3 ||
             std::abs(a.rect.y() - b.rect.y()) > 1e-3 || std::abs(a.rect.width() - b.rect.width()) > 1e-3 ||
             std::abs(a.rect.height() - b.rect.height()) > 1e-3;
    };
    QHash<std::pair<std::int64_t, std::int64_t>, std::size_t> before;
    for (std::size_t i = 0; i < kept_.size(); ++i) before.insert(kept_[i].id, i);
    std::vector<QRectF> changed;
    std::vector<Shown> next;
    next.reserve(shown.size());
    for (const Shown& b : shown) {
      const auto found = before.constFind(b.id);
      if (found == before.constEnd()) {
        changed.push_back(contentOf(b, QPointF()));
        next.push_back(b);
        continue;
      }
      const Shown& a = kept_[*found];
      if (differs(a, b)) {
        changed.push_back(contentOf(a, QPointF()));
        changed.push_back(contentOf(b, QPointF()));
        next.push_back(b);
      } else {
        next.push_back(a);  // as the kept blocks were composed with it
      }
      before.erase(found);
    }
    for (const std::size_t i : before) changed.push_back(contentOf(kept_[i], QPointF()));
    kept_ = std::move(next);
    if (!changed.empty()) {
      for (Picture& picture : pictureCache_) {
        // Grown by a pixel of the composition more: its sampling reaches
        // that far beyond a cloud's pixels.
        std::vector<QRectF> areas;
        for (const QRectF& c : changed)
          areas.push_back(c.translated(picture.phase).adjusted(-reduction, -reduction, reduction, reduction));
        auto touched = [&](quint64 key) {
          const QRectF area(tileCorner(key), QSizeF(block, block));
          return std::any_of(areas.begin(), areas.end(), [&](const QRectF& a) { return a.intersects(area); });
        };
        for (auto it = picture.blocks.begin(); it != picture.blocks.end();) {
          if (!touched(it.key())) {
            ++it;
            continue;
          }
          blockBytes_ -= it.value()->cost();
          release(it.value());
          it = picture.blocks.erase(it);
        }
        for (auto it = picture.standIns.begin(); it != picture.standIns.end();)
          it = touched(it.key()) ? picture.standIns.erase(it) : std::next(it);
      }
    }
  }
  // Laid at whole device pixels, moved by half a point at most: below a
  // ratio of 2 half a device pixel is a phase of its own picture.
  const double steps = r < 2 ? 2 : 1;
  const QPointF quantised(std::round(offset.x() * steps) / steps, std::round(offset.y() * steps) / steps);
  const QPoint whole(int(std::floor(quantised.x())), int(std::floor(quantised.y())));
  const QPointF phase = quantised - QPointF(whole);
  auto found = std::find_if(pictureCache_.begin(), pictureCache_.end(), [&](const Picture& p) { return p.phase == phase; });
  if (found == pictureCache_.end()) {
    while (pictureCache_.size() >= 4) {
      const auto oldest = std::min_element(pictureCache_.begin(), pictureCache_.end(),
                                           [](const Picture& a, const Picture& b) { return a.used < b.used; });
      recycle(*oldest);
      pictureCache_.erase(oldest);
    }
    pictureCache_.push_back(Picture{phase, {}, {}, 0});
    found = pictureCache_.end() - 1;
    ++pictures_;
  }
  Picture& picture = *found;
  picture.used = ++uses_;
  std::vector<QRectF> content;
  content.reserve(kept_.size());
  for (const Shown& s : kept_) content.push_back(contentOf(s, phase));
  // The blocks of the view and a margin around it (so that a drift step or
  // a short pan finds them made) are made where a cloud lies, those in the
  // view first, then those nearest it; those laid are the ones in the view.
  const QRectF shownArea = view.translated(-QPointF(whole));
  const QRectF keptArea = shownArea.adjusted(-margin, -margin, margin, margin);
  const int bx0 = int(std::floor(keptArea.left() / block)), bx1 = int(std::floor(keptArea.right() / block));
  const int by0 = int(std::floor(keptArea.top() / block)), by1 = int(std::floor(keptArea.bottom() / block));
  struct Wanted {
    QRect cell;
    bool shown;
    double distance;
  };
  std::vector<Wanted> wanted;
  const QPointF centre = shownArea.center();
  for (int by = by0; by <= by1; ++by)
    for (int bx = bx0; bx <= bx1; ++bx) {
      const QRect cell(bx * block, by * block, block, block);
      const QRectF area(cell);
      if (std::none_of(content.begin(), content.end(), [&](const QRectF& c) { return c.intersects(area); })) continue;
      wanted.push_back(Wanted{cell, area.intersects(shownArea), distance(area, centre)});
    }
  // (Those in the view keep the grid's order: each sprite keeps its block
  // while the view drifts, so a step damages only where blocks moved.)
  std::stable_sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) {
    return a.shown != b.shown ? a.shown : !a.shown && a.distance < b.distance;
  });
  const qint64 bytes = qint64(block) * block * 4;
  int used = 0;
  QElapsedTimer clock;
  for (const Wanted& w : wanted) {
    const quint64 key = (quint64(quint32(w.cell.x() / block)) << 32) | quint32(w.cell.y() / block);
    auto it = picture.blocks.find(key);
    if (it == picture.blocks.end()) {
      if (spent_ > blockBudget_) {
        // Its turn comes in a later frame.
        settling_ = true;
      } else if (makeRoom(bytes, &picture, keptArea, w.shown ? shownArea : keptArea) || w.shown) {
        // (Those in the view are made even beyond the bound.)
        clock.start();
        it = picture.blocks.insert(key, std::make_shared<SceneTexture>(build(kept_, w.cell, phase),
                                                                       QSizeF(w.cell.size()) / r));
        spent_ += std::max<qint64>(clock.nsecsElapsed(), 1);
        blockBytes_ += bytes;
        notePeak();
        ++blocksComposed_;
        picture.standIns.remove(key);
      }
    }
    if (!w.shown) continue;
    TexturePointer texture;
    if (it != picture.blocks.end()) {
      texture = *it;
    } else {
      // The quarter-resolution picture of the block, enlarged.
      auto standIn = picture.standIns.find(key);
      if (standIn == picture.standIns.end())
        standIn = picture.standIns.insert(
            key, std::make_shared<SceneTexture>(compose(kept_, w.cell, phase), QSizeF(w.cell.size()) / r,
                                                QRectF(1, 1, block / reduction, block / reduction)));
      texture = *standIn;
    }
    showBlocks(std::max(int(blocks_.size()), used + 1));
    SpriteNode* s = blocks_[std::size_t(used++)];
    s->setTexture(texture);
    place(s, QPointF(whole + w.cell.topLeft()), QSizeF(w.cell.size()));
  }
  showBlocks(used);
  if (!settling_) picture.standIns.clear();
  // Blocks the view left far behind go back to the pool.
  const QRectF far = keptArea.adjusted(-2 * block, -2 * block, 2 * block, 2 * block);
  for (auto it = picture.blocks.begin(); it != picture.blocks.end();) {
    const QRectF area(tileCorner(it.key()), QSizeF(block, block));
    if (area.intersects(far)) {
      ++it;
      continue;
    }
    blockBytes_ -= it.value()->cost();
    release(it.value());
    it = picture.blocks.erase(it);
  }
}

// A block's picture back to the pool, when nothing else holds it and the
// bound leaves room for it.
void ForestClouds::release(TexturePointer& texture) {
  if (texture.use_count() == 1 && pool_.size() < 16 && keptBytes() + texture->cost() <= byteBound_) {
    QImage image = texture->image();
    texture.reset();
    pool_.push_back(std::move(image));
  }
  texture.reset();
}

void ForestClouds::recycle(Picture& picture) {
  for (auto it = picture.blocks.begin(); it != picture.blocks.end(); ++it) {
    blockBytes_ -= it.value()->cost();
    release(it.value());
  }
  picture.blocks.clear();
  picture.standIns.clear();
}

void ForestClouds::dropUnshown() {
  for (Picture& picture : pictureCache_)
    if (picture.used != uses_) recycle(picture);
  pool_.clear();
  pool_.shrink_to_fit();
}

void ForestClouds::reset() {
  models_.clear();
  placements_.clear();
  geometry_.reset();
  sharedRevision_ = -1;
  admitted_ = Rect::null();
  kept_.clear();
  pictureCache_.clear();
  keptZoom_ = 0;
  lastZoom_ = -1;
  pool_.clear();
  blockBytes_ = 0;
  settling_ = false;
  blocks_.clear();
  removeAllChildren();
}

}  // namespace sylvarin
