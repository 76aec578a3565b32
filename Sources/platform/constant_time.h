#pragma once

#include <QByteArrayView>

namespace sylvarin {

// Byte equality whose time does not depend on where the inputs differ (only on
// their lengths), for comparing secrets such as bearer keys.
bool constantTimeEquals(QByteArrayView a, QByteArrayView b);

}  // namespace sylvarin
