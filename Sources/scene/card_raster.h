#pragma once

#include "graph/graph_item.h"

#include <QFont>
#include <QImage>
#include <QRectF>
#include <QString>

#include <optional>

namespace sylvarin {

// What a card texture was drawn from. Equal stamps draw the same pixels;
// `sameContent` ignores the pixel density, so a texture of another factor
// can stand in while the sharper one renders.
struct TextureStamp {
  QString name;
  GraphItem::Kind kind = GraphItem::Kind::entity;
  Size size;
  QString version;
  bool hasLogo = false;
  bool forest = false;
  double factor = 1;

  friend bool operator==(const TextureStamp&, const TextureStamp&) = default;
  bool sameContent(const TextureStamp& other) const;
  // The card raster draws both themes alike, so a texture made in the other
  // theme shows the same card: it may stand in until the new one arrives.
  // So may one drawn before the card's logo arrived or changed: its name,
  // kind and size are the card's, the logo a moment behind (a placeholder
  // there blanked the cards whose logos came in the first frames after a
  // sign-in).
  bool sameCard(const TextureStamp& other) const;
};

namespace CardTexture {

// "id:kind:WxH:name:version:hasLogo:forest:factor", numbers in their shortest
// round-trip form with a fraction digit (170.0, 0.5).
QString key(const QString& id, const TextureStamp& stamp);

// The shortest decimal that reads back as `value`, always with a fraction
// digit.
QString number(double value);

// Pixels per point for a card: headers at the screen's density (1 on a
// screen of 1, else 2); entities by their screen scale (1 when hovered, else
// the zoom) times the backing scale, in four steps.
double factor(GraphItem::Kind kind, bool hovered, double zoom, double backingScale);

// The size a card is drawn at: a header's caption size, else the frame's.
Size cardSize(const GraphItem& item);

}  // namespace CardTexture

namespace CardRaster {

// The largest bitmap side drawn; a card asking for more draws nothing.
inline constexpr int maximumPixels = 8192;

// The box a card's logo is fitted into, in the card's points (y down).
QRectF logoBox(const GraphItem& item);

// One card bitmap: a white rounded card with a border, the logo fitted into
// its box and the name centred and word-wrapped in `font`. Touches no shared
// state; safe on any thread. None when the size in pixels is not finite or
// out of range.
std::optional<QImage> render(const GraphItem& item, const std::optional<QImage>& logo, double factor,
                             const QFont& font);

}  // namespace CardRaster

}  // namespace sylvarin
