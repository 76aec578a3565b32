#pragma once

#include "platform/clock.h"

#include <QDate>
#include <QString>
#include <QTimeZone>

#include <optional>

namespace sylvarin {

// The one reader and writer of day texts: "yyyy-MM-dd" of the business time
// zone, Europe/Sofia, whatever the machine's own zone is. Only the canonical
// spelling is a day ("2026-3-4" is not), so the texts that name today and
// tomorrow are unique.
class DayFormatter {
 public:
  static const QTimeZone& zone();

  // The day on which `moment` falls in the business zone.
  QDate day(Clock::WallTimePoint moment) const;
  // That day's text.
  QString string(Clock::WallTimePoint moment) const { return string(day(moment)); }
  QString string(const QDate& day) const;
  // The day a text names, or none when it is not a canonical day text.
  std::optional<QDate> date(const QString& text) const;
};

}  // namespace sylvarin
