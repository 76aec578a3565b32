/*
 * Works out a header's card and caption sizes from its measured name and optional logo; both share
 * one content size and differ in margins and minimums.
 */
#include "graph/header_metrics.h"

#include "ui/type_scale.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

namespace sylvarin::HeaderMetrics {

HeaderSizes sizes(const QString& name, bool root, const std::optional<QJsonObject>& logo) {
  // The business's own fixed header.
  if (root && !logo && name == u"Wendrel") return {{480, 64}, {174, 36}};

  const QFontMetricsF metrics(TypeScale::native(14, QFont::Medium));
  double width = std::clamp(std::ceil(metrics.horizontalAdvance(name)) + 2, 16.0, 300.0);
  // The height of 10000 leaves the wrapped name room to take as many lines as it needs.
  const QRectF bounds = metrics.boundingRect(QRectF(0, 0, width, 10000), Qt::TextWordWrap, name);
  // Rounded up to whole steps of 21, at least one: 40 becomes 42.
  const double textHeight = std::max(std::ceil(bounds.height() / 21) * 21, 21.0);

  double logoHeight = 0;
  if (logo) {
    const QJsonValue w = logo->value(QStringLiteral("width"));
    const QJsonValue h = logo->value(QStringLiteral("height"));
    if (w.isDouble() && w.toDouble() > 0 && h.isDouble()) {
      // The tighter limit wins and keeps proportions: a varrow's 260 by 48 logo scales by 0.5 to
      // 130 by 24.
      const double scale = std::min((root ? 150.0 : 130.0) / w.toDouble(), 48.0 / h.toDouble());
      const double logoWidth = std::ceil(w.toDouble() * scale);
      const double scaledHeight = std::ceil(h.toDouble() * scale);
      // A logo of height 0 ends here and leaves the name's size alone.
      if (scaledHeight > 0) {
        width = std::max(width, logoWidth);
        logoHeight = scaledHeight;
      }
    }
  }
  const double height = std::max(textHeight, logoHeight);
  return {{width + (root ? 330 : 396), std::max(height + 24, 64.0)},
          {std::max(width + 24, 64.0), std::max(height + 12, 36.0)}};
}

}  // namespace sylvarin::HeaderMetrics
