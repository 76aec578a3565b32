#pragma once

#include <QDate>
#include <QLocale>
#include <QString>

namespace sylvarin {

// A date in the locale's abbreviated style: the day, the abbreviated month
// name and the year, in the order and with the separators that locale writes
// them ("Jan 1, 2026" in American English, "1 Jan 2026" in British English),
// in the Gregorian calendar. The pattern comes whole from the locale's own
// data for that set of fields; nothing is cut out of a longer pattern, which
// would leave a separator behind in locales that put the removed field
// elsewhere. Empty for an invalid date.
QString abbreviatedDate(QDate date, const QLocale& locale);

}  // namespace sylvarin
