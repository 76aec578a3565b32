#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace sylvarin {

// The text of `bytes` when they are valid UTF-8, else nothing. Every byte
// counts: a leading byte-order mark is kept as U+FEFF (Qt's decoder drops it
// by default), so the text encodes back to exactly the same bytes.
std::optional<QString> strictUtf8(QByteArrayView bytes);

}  // namespace sylvarin
