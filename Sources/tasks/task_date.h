#pragma once

#include "platform/clock.h"
#include "tasks/day_formatter.h"

#include <QString>

namespace sylvarin::TaskDate {

// The shared day formatter (also DayField::format).
const DayFormatter& format();

// Today's and tomorrow's day texts in the business zone, from the clock's
// wall-clock reading. Tomorrow is a calendar day later, not 24 hours.
QString today(const Clock& clock = Clock::system());
QString tomorrow(const Clock& clock = Clock::system());

// "Today", "Tomorrow", "4 Mar" (this year in the business zone), "5 Jan 2027";
// a text that is not a day is returned unchanged.
QString label(const QString& day, const Clock& clock = Clock::system());

}  // namespace sylvarin::TaskDate
