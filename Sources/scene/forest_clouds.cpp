#include "scene/forest_clouds.h"

#include "ui/palette.h"
#include "scene/forest_atmosphere.h"
#include "scene/forest_canvas.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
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

  QImage shadow = forestCanvas(768, 512);
  {
    QPainter p(&shadow);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = Palette::shadow();
    c.setAlphaF(0.19f);
    p.fillPath(outline.translated(24, 40), c);
  }
  shadow = gaussianBlur(shadow, 18);

  QImage image = forestCanvas(768, 512);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.drawImage(0, 0, shadow);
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
  if (!textures_.empty()) return;
  for (const QImage& image : images) textures_.push_back(std::make_shared<SceneTexture>(image, QSizeF(768, 512)));
  if (ready) ready();
}

void ForestClouds::update(const QList<GraphItem>& items, const Camera& camera, QSizeF size, bool motion,
                          double seconds, std::shared_ptr<const Geometry> shared, int revision) {
  camera_ = camera;
  viewport_ = size;
  if (textures_.empty()) return;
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
  ++placements_;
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
  QSet<std::pair<std::int64_t, std::int64_t>> ids;
  for (const auto& cloud : models_) ids.insert(cloud.id);
  for (auto it = sprites_.begin(); it != sprites_.end();) {
    if (ids.contains(it.key())) {
      ++it;
      continue;
    }
    it.value()->removeFromParent();
    it = sprites_.erase(it);
  }
  for (const auto& cloud : models_) {
    if (sprites_.contains(cloud.id)) continue;
    auto* s = addChild(std::make_unique<SpriteNode>());
    s->setTexture(textures_[std::size_t(cloud.variant)]);
    s->setSize(QSizeF(768.0 / 300 * cloud.rx, 512.0 / 165 * cloud.ry));
    s->setAnchor(QPointF(0.5, ForestCloudModel::anchorY));
    sprites_.insert(cloud.id, s);
  }
  animate(seconds, motion);
}

void ForestClouds::animate(double seconds, bool motion) {
  ++animations_;
  if (motion) {
    double t = std::fmod(seconds, 240.0) / 120;
    if (t > 1) t = 2 - t;
    const double e = ForestAnimation::ease(t);
    // The drift is below a point a second on the screen: taken in steps of
    // half a point (soft edges show no finer ones), the clouds are drawn
    // again a few times a second instead of every frame.
    const double q = camera_.zoom > 0 ? 0.5 / camera_.zoom : 1;
    setPosition(QPointF(std::round((192 * e - 96) / q) * q, std::round(72 * e / q) * q));
  }
  const double z = camera_.zoom, w = viewport_.width(), h = viewport_.height();
  const bool parallax = motion && z > 0 && w > 0 && h > 0;
  const double k = parallax ? std::min(4096 / (std::max(w, h) / (2 * z) + 3360 + 96 + 4096), 0.27) : 0;
  const double scale = motion && z > 0 ? std::exp(0.2 * std::tanh(std::log(z / 0.45))) : 1;
  for (const auto& cloud : models_) {
    SpriteNode* s = sprites_.value(cloud.id);
    if (!s) continue;
    double dx = 0, dy = 0;
    if (parallax) {
      dx = std::clamp(k * ((w / 2 - camera_.x) / z - cloud.x), -4096.0, 4096.0);
      dy = 0.65 * std::clamp(k * ((h / 2 - camera_.y) / z - cloud.y), -4096.0, 4096.0);
    }
    s->setPosition(QPointF(cloud.x + dx, -(cloud.y + dy)));
    s->setScale(scale);
    // A fading cloud in 64 steps of alpha (one every half second or so).
    s->setAlpha(std::round(ForestCloudModel::opacity(cloud, seconds) * 64) / 64);
  }
}

void ForestClouds::reset() {
  models_.clear();
  sprites_.clear();
  geometry_.reset();
  sharedRevision_ = -1;
  admitted_ = Rect::null();
  removeAllChildren();
}

}  // namespace sylvarin
