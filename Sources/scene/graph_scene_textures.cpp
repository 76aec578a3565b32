// The scene's card textures: each card's bitmap at the density its zoom
// asks for, kept in a bounded cache and painted off the main thread, with a
// stand-in while one paints; and the card logos they are drawn with.
#include "scene/graph_scene.h"

#include "ui/type_scale.h"

#include <cmath>

namespace sylvarin {

QFont GraphScene::cardFont() { return TypeScale::native(14, QFont::Normal); }

TexturePointer GraphScene::placeholderTexture() {
  if (!placeholder_) {
    GraphItem blank;
    blank.id = QStringLiteral("placeholder");
    blank.kind = GraphItem::Kind::entity;
    blank.frame = Rect(0, 0, 170, 140);
    blank.stage = QStringLiteral("prospects");
    const auto image = CardRaster::render(blank, std::nullopt, 0.5, cardFont());
    QImage fallback(85, 70, QImage::Format_ARGB32_Premultiplied);
    fallback.fill(Qt::white);
    placeholder_ = std::make_shared<SceneTexture>(image ? *image : fallback, QSizeF(170, 140));
  }
  return placeholder_;
}

TexturePointer GraphScene::texture(const GraphItem& item) {
  const bool hovered = hoveredID && *hoveredID == item.id;
  const double f = CardTexture::factor(item.kind, hovered, cameraState.zoom, backingScale.value_or(2));
  const TextureStamp stamp{item.name,     item.kind, CardTexture::cardSize(item), item.logoVersion,
                           logos_.contains(item.id), forest_, f};
  const auto active = activeTextures.constFind(item.id);
  if (active != activeTextures.constEnd() && active->stamp == stamp && !active->stale) {
    if (unresolvedTextures.remove(item.id)) wantedKeys_.remove(item.id);
    return active->texture;
  }
  const QString key = wantedKey(item.id, stamp);
  auto cached = cardTextures.find(key);
  if (!cached) {
    // The card raster draws both themes alike: the picture painted in the
    // other theme is this one's (a theme switched back, or cards shown
    // again after a collapse in the other theme, paint nothing afresh).
    TextureStamp twin = stamp;
    twin.forest = !stamp.forest;
    cached = cardTextures.find(CardTexture::key(item.id, twin));
  }
  if (cached) {
    activeTextures.insert(item.id, ActiveTexture{stamp, *cached});
    unresolvedTextures.remove(item.id);
    wantedKeys_.remove(item.id);
    return *cached;
  }
  unresolvedTextures.insert(item.id);
  // The same card at another density, or drawn in the other theme (both
  // themes draw cards alike), stands in so that a zoom or theme change never
  // flashes blank cards.
  const TexturePointer fallback =
      active != activeTextures.constEnd() && active->stamp.sameCard(stamp) ? active->texture : placeholderTexture();
  if (pendingRaster.size() < RasterQueue::maxPending && !pendingRaster.contains(key)) paintTexture(item, key, f);
  return fallback;
}

QString GraphScene::wantedKey(const QString& id, const TextureStamp& stamp) {
  // A card waiting for its texture asks again each frame (every card does
  // after a zoom step): its key is spelled out once.
  WantedKey& wanted = wantedKeys_[id];
  if (wanted.key.isEmpty() || !(wanted.stamp == stamp)) wanted = WantedKey{stamp, CardTexture::key(id, stamp)};
  return wanted.key;
}

void GraphScene::paintTexture(const GraphItem& item, const QString& key, double factor) {
  pendingRaster.insert(key);
  const GraphItem copy = item;
  const std::optional<QImage> logoImage =
      logos_.contains(item.id) ? std::optional<QImage>(logos_.value(item.id)) : std::nullopt;
  const QFont font = cardFont();
  const std::uint64_t generation = rasterGeneration;
  const QString id = item.id;
  rasterQueue_.submit<std::optional<QImage>>(
      [copy, logoImage, factor, font] { return CardRaster::render(copy, logoImage, factor, font); }, this,
      [this, generation, key, id](std::optional<QImage> image) { rasterDone(generation, key, id, std::move(image)); });
}

void GraphScene::rasterDone(std::uint64_t generation, const QString& key, const QString& id,
                            std::optional<QImage> image) {
  if (generation != rasterGeneration) return;
  pendingRaster.remove(key);
  if (image) {
    auto made = std::make_shared<SceneTexture>(std::move(*image), QSizeF());
    cardTextures.insert(key, made, made->cost());
  }
  const auto found = itemByID.constFind(id);
  if (found != itemByID.constEnd()) {
    if (SpriteNode* sprite = sprites.value(id)) retexture(*sprite, items_[*found]);
  }
  texturesReady = true;
  dirty = true;
}

void GraphScene::retexture(SpriteNode& sprite, const GraphItem& item) {
  TexturePointer t = texture(item);
  if (sprite.texture() != t) sprite.setTexture(std::move(t));
}

void GraphScene::retextureCard(const QString& id) {
  if (SpriteNode* sprite = sprites.value(id)) {
    if (const auto found = itemByID.constFind(id); found != itemByID.constEnd()) retexture(*sprite, items_[*found]);
  }
}

// The card's picture stands in (see `sameCard`) until the one drawn with
// its new logo is painted.
void GraphScene::staleTexture(const QString& id) {
  const auto active = activeTextures.find(id);
  if (active != activeTextures.end()) active->stale = true;
}

void GraphScene::forgetTexture(const QString& id) {
  activeTextures.remove(id);
  unresolvedTextures.remove(id);
  wantedKeys_.remove(id);
}

void GraphScene::resetTextures() {
  logos_.clear();
  ++rasterGeneration;
  rasterQueue_.cancelQueued();
  pendingRaster.clear();
  cardTextures.clear();
  activeTextures.clear();
  unresolvedTextures.clear();
  wantedKeys_.clear();
  placedSelection.clear();
  placedHover.reset();
  texturesReady = false;
}

// ---------------------------------------------------------------- logos

void GraphScene::logo(const QImage& image, const QString& id) {
  if (image.isNull()) return;
  QImage kept = image;
  // A logo larger than its card's box is never drawn larger: it is kept at
  // the box's pixels, whoever decoded it.
  const QSize box = logoPixels(id);
  if (!box.isEmpty() && (kept.width() > box.width() || kept.height() > box.height())) {
    kept = kept.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  if (kept.format() != QImage::Format_ARGB32_Premultiplied) kept = kept.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  logos_.insert(id, std::move(kept));
  staleTexture(id);
  // Bounded by count and by bytes; the logos of cards in view stay.
  logos_.trim(
      logoLimit, logoByteLimit, [&](const QString& held) { return held == id || sprites.contains(held); },
      [this](const QString& evicted) {
        if (logoEvicted) logoEvicted(evicted);
      });
  retextureCard(id);
}

QSize GraphScene::logoPixels(const QString& id) const {
  const auto found = itemByID.constFind(id);
  if (found == itemByID.constEnd()) return QSize();
  const QRectF box = CardRaster::logoBox(items_[*found]);
  if (!(box.width() > 0) || !(box.height() > 0)) return QSize();
  return QSize(int(std::ceil(box.width() * logoPixelRatio)), int(std::ceil(box.height() * logoPixelRatio)));
}

void GraphScene::removeLogo(const QString& id) {
  logos_.remove(id);
  staleTexture(id);
  retextureCard(id);
  dirty = true;
}

}  // namespace sylvarin
