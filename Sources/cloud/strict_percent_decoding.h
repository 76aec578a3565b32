#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace sylvarin {

// Percent-decodes `text` once, strictly: every "%" must be followed by two
// hexadecimal digits and the decoded bytes must be valid UTF-8; otherwise
// nothing. (Qt's decoders never fail: they keep a bad "%zz" and replace bad
// UTF-8, which would hide a disguised path.)
std::optional<QString> strictPercentDecode(QStringView text);

}  // namespace sylvarin
