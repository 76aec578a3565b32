#pragma once

#include <QString>
#include <QUuid>
#include <optional>

namespace sylvarin {

// UUIDs in the one textual form this system writes and accepts: 36 characters,
// lowercase hexadecimal groups 8-4-4-4-12 joined by hyphens, no braces.
// QUuid's own parser also takes braces, upper case and missing hyphens, which
// would let two spellings name one receipt or one request path.
std::optional<QUuid> parseStrictUuid(QStringView text);
bool isStrictUuid(QStringView text);
QString formatUuid(const QUuid& uuid);

// A fresh random (version 4) UUID from the kernel's random source.
QUuid randomUuid();
QString randomUuidString();

}  // namespace sylvarin
