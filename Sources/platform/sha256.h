#pragma once

#include <QByteArrayView>
#include <QString>

namespace sylvarin {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
QString sha256Hex(QByteArrayView bytes);

}  // namespace sylvarin
