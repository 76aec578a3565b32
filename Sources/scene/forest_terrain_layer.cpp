/*
 * Turns the items and the camera into a set of required ground tiles, has them painted in the
 * background and shows the results as sprites. An update settles the paint level and geometry,
 * lists the tiles, then presents what is cached and pumps jobs for the rest; each delivery
 * presents and pumps again, so the work feeds itself until nothing is missing. The generation
 * rejects paints of an older geometry, while the revision tells the presenter that its sprites are
 * outdated. Updates do nothing until the prepared atlas has arrived. Animation runs separately,
 * moving the content under a crop node while the reveal lasts.
 */
#include "scene/forest_terrain_layer.h"

#include "platform/spawn.h"
#include "scene/frame_driver.h"

#include <QHashFunctions>
#include <QPainterPath>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sylvarin {

size_t qHash(const ForestTerrainLayer::Key& key, size_t seed) {
  return qHashMulti(seed, key.x, key.y, key.level);
}

namespace {

// In seconds, and just under the wake delay: the wake comes 120 ms after the last zoom change,
// when the 115 ms window has closed, so an update made then repaints at the settled zoom.
constexpr double gestureWindow = 0.115;
constexpr auto wakeDelay = std::chrono::milliseconds(120);

}  // namespace

ForestTerrainLayer::ForestTerrainLayer(JobExecutor& executor, Clock& clock, Painter painter, AtlasBuilder atlas)
    : clock_(clock),
      painter_(painter ? std::move(painter)
                       : Painter([](const Key& k, const Geometry& g, const Atlas& a) {
                           return ForestTerrainPaint::tile(k.x, k.y, k.level, g, a);
                         })),
      atlasBuilder_(atlas ? std::move(atlas) : AtlasBuilder(&Atlas::build)),
      queue_(executor, inFlight),
      atlasQueue_(executor, 1) {
  // The content and crop pointers don't own their nodes. Ownership moves between the tree and the
  // holders, and the raw pointers stay valid throughout.
  content_ = addChild(std::make_unique<SceneNode>());
  cropHolder_ = std::make_unique<CropNode>();
  revealCrop_ = static_cast<CropNode*>(cropHolder_.get());
}

void ForestTerrainLayer::prepare() {
  if (preparing_) return;
  preparing_ = true;
  // The job gets its own copy of the builder, so the background thread never reads the layer's
  // members.
  AtlasBuilder build = atlasBuilder_;
  atlasQueue_.submit<std::shared_ptr<const Atlas>>(
      [build] { return std::make_shared<const Atlas>(build()); }, &atlasQueue_,
      [this](std::shared_ptr<const Atlas> built) {
        atlas_ = std::move(built);
        if (ready) ready();
      });
}

ForestTerrainLayer::~ForestTerrainLayer() {
  if (wake_) wake_->cancel();
}

// The cap keeps a view to about 3,000,000 painted pixels. For zoom 0.86, a 1000 × 800 view and
// density 2, the cap is 1.94 and the density counts as 1.5, so 1.29 rounds down to level 1. A 3000
// × 2000 view has a cap of 0.71, giving 0.61 and level 0.5.
double ForestTerrainLayer::levelFor(double zoom, QSizeF size, double density) {
  const double cap = std::sqrt(3000000 / std::max(size.width() * size.height(), 1.0));
  const double d = density > 1.5 ? std::min(cap, 1.5) : std::min(cap, density);
  double s = zoom * d;
  s = s >= 4 ? 4 : std::max(s, 1.0 / 64);
  return std::exp2(std::floor(std::log2(s)));
}

QCoro::Task<> ForestTerrainLayer::wakeLater(Clock* clock, CancellationToken token, ForestTerrainLayer* layer) {
  co_await clock->sleepFor(wakeDelay, token);
  // A cancelled wake belongs to a zoom change superseded, or a layer gone.
  if (token.isCancelled()) co_return;
  layer->wakeFired();
}

void ForestTerrainLayer::scheduleWake() {
  // Each zoom change replaces the wake before it, so a continuous gesture leads to one wake after
  // its last change.
  if (wake_) wake_->cancel();
  wake_ = std::make_unique<CancellationSource>();
  spawn(wakeLater(&clock_, wake_->token(), this));
}

void ForestTerrainLayer::wakeFired() {
  // Cleared before the callback, which may lead to an update that schedules a new wake; clearing
  // afterwards would drop that one.
  wake_.reset();
  if (ready) ready();
}

void ForestTerrainLayer::update(const QList<GraphItem>& items, const Camera& camera, QSizeF size, double density) {
  // The negated comparisons also turn away NaN sizes, which a plain test for zero or less would
  // let through.
  if (!(size.width() > 0) || !(size.height() > 0) || !atlas_) return;
  const double z = camera.zoom;
  // Without a finite positive zoom the padded view has no tile range.
  if (!std::isfinite(z) || !(z > 0) || !std::isfinite(camera.x) || !std::isfinite(camera.y)) return;
  const double now = clockSeconds(clock_);
  if (z != lastZoom_) {
    lastZoom_ = z;
    zoomChangedAt_ = now;
    scheduleWake();
  }
  // The first update has no geometry yet, so it is not taken for a gesture even though its zoom
  // counts as changed.
  const bool gesture = geometry_ && now - zoomChangedAt_ < gestureWindow;
  if (!gesture) {
    const QList<Rect> rects = Geometry::rectsOf(items, z);
    const QList<QString> topology = Geometry::topologyOf(items);
    // Frames depend on the zoom, so a settled zoom alone can make the geometry stale. The cache
    // and bookkeeping are emptied here but the sprites are left, which lets the old picture stand
    // until its replacement is ready.
    if (!geometry_ || geometry_->rects != rects || geometry_->topology != topology) {
      ++generation_;
      queue_.cancelQueued();
      pending_.clear();
      failures_.clear();
      cache_.clear();
      geometry_ = std::make_shared<const Geometry>(items, z);
      ++revision_;
    }
  }
  const double level = gesture && paintLevel_ ? *paintLevel_ : levelFor(z, size, density);
  paintLevel_ = level;

  // A tile's side in world units: 512 at level 1, 256 at level 2. With camera x 0, zoom 1 and a
  // 1000-point width, the padded view runs from -640 to 1640, which is columns -2 to 3 at level 1.
  const double T = 512 / level;
  const double minX = (-640 - camera.x) / z, minY = (-640 - camera.y) / z;
  const double maxX = minX + (size.width() + 1280) / z, maxY = minY + (size.height() + 1280) / z;
  const double r0 = std::floor(minY / T), r1 = std::floor(maxY / T);
  const double c0 = std::floor(minX / T), c1 = std::floor(maxX / T);
  // Tile coordinates beyond int, or an absurd count, mean a camera no one can
  // reach; nothing is required then.
  required_.clear();
  requiredSet_.clear();
  if (std::abs(r0) < 1e9 && std::abs(r1) < 1e9 && std::abs(c0) < 1e9 && std::abs(c1) < 1e9 &&
      (r1 - r0 + 1) * (c1 - c0 + 1) <= 4096) {
    for (int r = int(r0); r <= int(r1); ++r)
      for (int c = int(c0); c <= int(c1); ++c) {
        required_.append(Key{c, r, level});
        requiredSet_.insert(Key{c, r, level});
      }
  }
  priority_ = Point{(size.width() / 2 - camera.x) / z, (size.height() / 2 - camera.y) / z};
  sight_ = QRectF(-camera.x / z, -camera.y / z, size.width() / z, size.height() / z);
  // The camera and size are followed only until the reveal starts, then stay fixed, so its grid of
  // discs doesn't shift while it plays.
  if (revealPending_) {
    revealCamera_ = camera;
    revealSize_ = size;
  }
  for (const Key& key : required_) {
    auto found = cache_.find(key);
    if (found != cache_.end()) found->used = ++stamp_;
  }
  present();
  pump();
}

bool ForestTerrainLayer::inSight(const Key& key) const {
  const double T = 512 / key.level;
  return QRectF(key.x * T, key.y * T, T, T).intersects(sight_);
}

void ForestTerrainLayer::present() {
  if (required_.isEmpty()) return;
  // Of the tiles in the view, and of all those asked for.
  bool missingInSight = false, missing = false;
  for (const Key& key : required_)
    if (!cache_.contains(key)) {
      missing = true;
      if (inSight(key)) {
        missingInSight = true;
        // Both flags are settled by now, so the remaining keys need no look.
        break;
      }
    }
  const double level = required_.first().level;
  // Sprites may be added to the current picture only at the same revision and level; otherwise all
  // are replaced together, so two geometries or levels never mix.
  const bool keep = displayedRevision_ == revision_ && !nodes_.isEmpty() && nodesLevel_ == level;
  if (!keep) {
    // The old picture stays until the new one is complete in the view: after
    // a zoom (which reshapes the clearings round the headers) the view shows
    // the new ground once its own tiles are in, not after the margin's too,
    // three or four times as many.
    if (missingInSight && !nodes_.isEmpty()) return;
    content_->removeAllChildren();
    nodes_.clear();
  }
  if (revealPending_) {
    revealPending_ = false;
    // Taken from the last time given to the animation, so that start and elapsed time share one
    // clock.
    revealStart_ = clock2_;
  }
  const double T = 512 / level;
  for (const Key& key : required_) {
    const auto found = cache_.constFind(key);
    if (found == cache_.constEnd() || nodes_.contains(key)) continue;
    auto* sprite = content_->addChild(std::make_unique<SpriteNode>());
    sprite->setTexture(found->texture);
    sprite->setSize(QSizeF(T, T));
    // Places the tile's centre, with y negated because world rows grow downwards: column 1, row 0
    // at level 1 lands at (768, -256).
    sprite->setPosition(QPointF((key.x + 0.5) * T, -(key.y + 0.5) * T));
    nodes_.insert(key, sprite);
  }
  nodesLevel_ = level;
  // Sprites no longer required go only once every required tile is cached, so they can cover
  // ground still being painted.
  if (!missing) {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (requiredSet_.contains(it.key())) {
        ++it;
        continue;
      }
      it.value()->removeFromParent();
      it = nodes_.erase(it);
    }
  }
  displayedRevision_ = revision_;
  while (cache_.size() > cacheLimit) {
    auto oldest = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (requiredSet_.contains(it.key()) || nodes_.contains(it.key())) continue;
      if (oldest == cache_.end() || it->used < oldest->used) oldest = it;
    }
    // Required and shown tiles can't be evicted, so the cache may stay above its limit; without
    // this exit the loop would never end.
    if (oldest == cache_.end()) break;
    cache_.erase(oldest);
  }
}

void ForestTerrainLayer::dropIdle() {
  for (auto it = cache_.begin(); it != cache_.end();)
    it = requiredSet_.contains(it.key()) || nodes_.contains(it.key()) ? std::next(it) : cache_.erase(it);
}

void ForestTerrainLayer::pump() {
  if (!geometry_ || !atlas_) return;
  const std::uint64_t generation = generation_;
  QList<Key> candidates;
  for (const Key& key : required_)
    if (!cache_.contains(key) && !pending_.contains(key) && failures_.value(key) < attemptsPerGeneration)
      candidates.append(key);
  auto distance = [this](const Key& k) {
    const double T = 512 / k.level;
    return std::hypot((k.x + 0.5) * T - priority_.x, (k.y + 0.5) * T - priority_.y);
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Key& a, const Key& b) { return distance(a) < distance(b); });
  // Filling just the free slots leaves the other candidates unqueued, so the next pump ranks them
  // by the view of that moment.
  const int room = std::max(0, inFlight - int(pending_.size()));
  for (int i = 0; i < std::min(room, int(candidates.size())); ++i) {
    const Key key = candidates[i];
    pending_.insert(key);
    // The job shares ownership of the geometry and atlas, so replacing the layer's geometry
    // doesn't pull it from under a running paint.
    queue_.submit<QImage>(
        [key, geometry = geometry_, atlas = atlas_, painter = painter_] { return painter(key, *geometry, *atlas); },
        &queue_, [this, key, generation](QImage image) { deliver(key, generation, std::move(image)); });
  }
}

void ForestTerrainLayer::deliver(const Key& key, std::uint64_t generation, QImage image) {
  // Must come before the pending set is touched: the same key may already be in flight for the new
  // generation.
  if (generation != generation_) return;  // painted for a geometry that is gone
  pending_.remove(key);
  if (image.isNull()) {
    // A failed paint is tried again, a few times, so the ground never freezes
    // with keys stuck in flight.
    failures_[key] += 1;
  } else {
    // The rectangle starts at pixel 2 to leave out the apron of the 516-pixel image.
    auto texture = std::make_shared<SceneTexture>(std::move(image), QSizeF(512, 512), QRectF(2, 2, 512, 512));
    cache_.insert(key, Entry{std::move(texture), ++stamp_});
  }
  present();
  pump();
}

void ForestTerrainLayer::seed(const Key& key, TexturePointer texture) {
  cache_.insert(key, Entry{std::move(texture), ++stamp_});
}

bool ForestTerrainLayer::revealing() const { return content_->parent() == revealCrop_; }

void ForestTerrainLayer::animate(double time, bool motion) {
  clock2_ = time;
  const double e = revealStart_ ? time - *revealStart_ : 0;
  // The last disc starts at 0.42 and grows for 0.6, so all are full by 1.02, before the mask is
  // lifted at 1.1.
  if (!motion || !revealStart_ || e >= 1.1) {
    endReveal();
    return;
  }
  const double z = revealCamera_.zoom, cx = revealCamera_.x, cy = revealCamera_.y;
  const double W = revealSize_.width(), H = revealSize_.height();
  const double cell = std::max(160 / z, 360.0);
  const int n = int(std::min(std::ceil(W / z / cell) + 3, 64.0));
  const int m = int(std::min(std::ceil(H / z / cell) + 3, 64.0));
  const double c0 = std::floor(-cx / z / cell) - 1, r0 = std::floor(-cy / z / cell) - 1;
  QPainterPath mask;
  // Overlapping discs must add up; the default odd-even rule would punch holes where two meet.
  mask.setFillRule(Qt::WindingFill);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      const double wy = cell * (r0 + i + 0.5), wx = cell * (c0 + j + 0.5);
      const double sx = cx + z * wx, sy = cy + z * wy;
      const double u = std::clamp(W >= 1 ? sx / W : sx, 0.0, 1.0);
      const double v = std::clamp(H >= 1 ? sy / H : sy, 0.0, 1.0);
      // Discs start later towards the right and, more strongly, the bottom. At the view's middle
      // the delay is 0.21, so at 0.51 the progress is 0.5 and the eased radius 87.5% of full.
      const double p = std::clamp((e - 0.42 * (0.35 * u + 0.65 * v)) / 0.6, 0.0, 1.0);
      // A full radius of 0.72 cells exceeds half a cell's diagonal, 0.707, so finished discs leave
      // no gaps.
      const double radius = cell * 0.72 * (1 - std::pow(1 - p, 3));
      if (radius > 0) mask.addEllipse(QPointF(wx, -wy), radius, radius);
    }
  revealCrop_->setMask(mask);
  if (content_->parent() != revealCrop_) {
    std::unique_ptr<SceneNode> content = content_->parent() ? content_->detach() : std::move(contentHolder_);
    revealCrop_->addChild(std::move(content));
  }
  if (revealCrop_->parent() != this) addChild(std::move(cropHolder_));
}

// Each move checks the parent first, so repeated calls are harmless. The content must leave the
// crop before the crop is detached, or it would go off the tree with it.
void ForestTerrainLayer::endReveal() {
  revealCrop_->setMask(QPainterPath());
  if (content_->parent() != this) {
    std::unique_ptr<SceneNode> content = content_->parent() ? content_->detach() : std::move(contentHolder_);
    addChild(std::move(content));
  }
  if (revealCrop_->parent()) cropHolder_ = revealCrop_->detach();
}

void ForestTerrainLayer::rearmReveal() {
  revealPending_ = true;
  revealStart_.reset();
  endReveal();
}

// Keeps the atlas, so the next update can start painting at once. Zeroing the last zoom makes that
// update count as a zoom change, and dropping the geometry forces a rebuild.
void ForestTerrainLayer::reset() {
  rearmReveal();
  ++generation_;
  queue_.cancelQueued();
  cache_.clear();
  pending_.clear();
  failures_.clear();
  required_.clear();
  requiredSet_.clear();
  nodes_.clear();
  paintLevel_.reset();
  if (wake_) wake_->cancel();
  wake_.reset();
  lastZoom_ = 0;
  geometry_.reset();
  ++revision_;
  content_->removeAllChildren();
}

}  // namespace sylvarin
