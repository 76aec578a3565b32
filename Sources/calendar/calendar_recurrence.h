#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace sylvarin {

// A repeating event's rule in plain English. Exactly one simple subset of
// RRULE is understood (FREQ, INTERVAL, BYDAY of plain weekdays, COUNT or a
// date-only UNTIL, WKST ignored); every other rule is "Custom schedule".
namespace CalendarRecurrence {

QString label(const QStringList& lines);

// A decimal integer: an optional "+" or "-", then one or more ASCII digits,
// within a signed 64-bit integer. Nothing for every other text.
std::optional<std::int64_t> integer(const QString& text);

}  // namespace CalendarRecurrence

}  // namespace sylvarin
