/*
 * Draws a card into a bitmap and describes that bitmap with a stamp that can be compared or turned
 * into a cache key. The pixel factor is chosen from kind, hover, zoom and backing scale, and takes
 * part in equality and in the key, but not in the two looser comparisons that let another texture
 * stand in. Rendering lays everything out in points under one painter scale, so the factor changes
 * the density and not the layout. It takes its inputs as arguments and keeps nothing between
 * calls.
 */
#include "scene/card_raster.h"

#include "ui/palette.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <charconv>
#include <cmath>

namespace sylvarin {

bool TextureStamp::sameContent(const TextureStamp& o) const {
  return name == o.name && kind == o.kind && size == o.size && version == o.version && hasLogo == o.hasLogo &&
         forest == o.forest;
}

bool TextureStamp::sameCard(const TextureStamp& o) const {
  return name == o.name && kind == o.kind && size == o.size;
}

namespace CardTexture {

// 170 comes out of to_chars as "170" and gains ".0"; 0.5 has its point already, and an exponent
// form such as "1e+20" or a non-finite value is left as it is.
QString number(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  QString text = QString::fromLatin1(buffer, int(result.ptr - buffer));
  if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
    text += QLatin1String(".0");
  return text;
}

static QString kindName(GraphItem::Kind kind) {
  switch (kind) {
    case GraphItem::Kind::root: return QStringLiteral("root");
    case GraphItem::Kind::varrow: return QStringLiteral("varrow");
    case GraphItem::Kind::entity: break;
  }
  return QStringLiteral("entity");
}

QString key(const QString& id, const TextureStamp& s) {
  const QLatin1Char colon(':');
  return id + colon + kindName(s.kind) + colon + number(s.size.width) + QLatin1Char('x') + number(s.size.height) +
         colon + s.name + colon + s.version + colon + (s.hasLogo ? QLatin1String("true") : QLatin1String("false")) +
         colon + (s.forest ? QLatin1String("true") : QLatin1String("false")) + colon + number(s.factor);
}

double factor(GraphItem::Kind kind, bool hovered, double zoom, double backingScale) {
  // A header keeps its size on the screen: drawn at the screen's density it
  // is copied as it is in every frame, never scaled (up to 2: the sharpest
  // kept).
  if (kind != GraphItem::Kind::entity) return backingScale > 1 ? 2 : 1;
  // Rounds up to the next step, so an entity is not drawn below its screen density until the cap
  // of 2: zoom 0.2 at backing scale 2 gives 0.4 and so 0.5, zoom 0.6 gives 1.2 and so 2.
  const double s = (hovered ? 1 : zoom) * backingScale;
  if (s <= 0.25) return 0.25;
  if (s <= 0.5) return 0.5;
  if (s <= 1) return 1;
  return 2;
}

Size cardSize(const GraphItem& item) { return item.captionSize ? *item.captionSize : item.frame.size(); }

}  // namespace CardTexture

namespace CardRaster {

QRectF logoBox(const GraphItem& item) {
  const Size size = CardTexture::cardSize(item);
  const double w = size.width, h = size.height;
  return item.kind == GraphItem::Kind::entity ? QRectF(16, 14, w - 32, h - 60) : QRectF(12, 6, w - 24, h - 12);
}

std::optional<QImage> render(const GraphItem& item, const std::optional<QImage>& logo, double f, const QFont& font) {
  const Size size = CardTexture::cardSize(item);
  const double w = size.width, h = size.height;
  const double pw = w * f, ph = h * f;
  // Judged before the conversions to int below, which are undefined for a double out of int's
  // range. Writing !(f > 0) rejects a NaN factor too.
  if (!std::isfinite(pw) || !std::isfinite(ph) || pw > maximumPixels || ph > maximumPixels || !(f > 0)) {
    return std::nullopt;
  }
  // Fractions of a pixel are cut off, and a card under one pixel still gets a bitmap of one.
  QImage image(std::max(1, int(pw)), std::max(1, int(ph)), QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return std::nullopt;
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  p.scale(f, f);

  const bool entity = item.kind == GraphItem::Kind::entity;
  QPainterPath card;
  const double radius = entity ? 20 : 24;
  // The inset of 1 leaves room for the border: its pen is centred on the path and reaches half a
  // point to either side.
  card.addRoundedRect(QRectF(1, 1, w - 2, h - 2), radius, radius);
  p.fillPath(card, Qt::white);
  p.setPen(QPen(Palette::border(), 1));
  p.drawPath(card);

  // Boxes below are the card's y-up layout turned y-down: a box (x, y, bw, bh)
  // from the bottom edge starts h − y − bh from the top.
  if (logo && !logo->isNull() && logo->width() > 0 && logo->height() > 0) {
    const QRectF box = logoBox(item);
    // The smaller ratio fits both sides. A 170 x 140 entity has a box of 138 x 80; a 400 x 100
    // logo gives ratios 0.8 and 0.345, so it is drawn 138 x 34.5. A logo smaller than the box is
    // enlarged the same way.
    const double k = std::min(box.height() / logo->height(), box.width() / logo->width());
    const QSizeF drawn(logo->width() * k, logo->height() * k);
    p.drawImage(QRectF(box.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), *logo);
    // A header with a logo shows no name; an entity goes on to its caption.
    if (!entity) {
      p.end();
      return image;
    }
  }

  QFont face = font;
  face.setHintingPreference(QFont::PreferNoHinting);
  p.setFont(face);
  p.setPen(Palette::text());
  const int flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
  const double th = QFontMetricsF(face, &image).boundingRect(QRectF(0, 0, w - 24, h - 16), flags, item.name).height();
  QRectF caption;
  if (logo && !logo->isNull()) {
    // Here y is the gap under the caption. A 20-point name gets 11, a 60-point one gets 8 and is
    // held to 36 high. The caption thus starts no higher than h − 44, below the logo box, which
    // ends at h − 46.
    const double y = std::max((42 - th) / 2, 8.0);
    const double height = std::min(36.0, th);
    caption = QRectF(12, h - y - height, w - 24, height);
  } else {
    caption = QRectF(12, (h - th) / 2, w - 24, th);
  }
  p.drawText(caption, flags, item.name);
  p.end();
  return image;
}

}  // namespace CardRaster

}  // namespace sylvarin
