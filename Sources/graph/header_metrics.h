#pragma once

#include "platform/geometry.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace sylvarin {

struct HeaderSizes {
  Size card;
  Size caption;
  friend bool operator==(const HeaderSizes&, const HeaderSizes&) = default;
};

// Sizes of the root and varrow header cards: the name measured in the
// application font at 14 points, medium weight, and the logo's description
// ("width", "height"). Needs a QGuiApplication for font metrics.
namespace HeaderMetrics {
HeaderSizes sizes(const QString& name, bool root, const std::optional<QJsonObject>& logo);
}

}  // namespace sylvarin
