/*
 * Writes days as text for people and for comparison, taking the date from the clock through one
 * shared DayFormatter.
 */
#include "tasks/task_date.h"

#include <QLocale>

namespace sylvarin::TaskDate {

const DayFormatter& format() {
  static const DayFormatter shared;
  return shared;
}

QString today(const Clock& clock) { return format().string(clock.wallNow()); }

QString tomorrow(const Clock& clock) { return format().string(format().day(clock.wallNow()).addDays(1)); }

QString label(const QString& day, const Clock& clock) {
  const QString now = today(clock);
  // Comparing texts is enough, since a day has one canonical spelling.
  if (day == now) return QStringLiteral("Today");
  if (day == tomorrow(clock)) return QStringLiteral("Tomorrow");
  const std::optional<QDate> parsed = format().date(day);
  if (!parsed) return day;
  static const QLocale british(QLocale::English, QLocale::UnitedKingdom);
  // If today is 2026-12-30, "2027-01-05" differs in its first four characters and keeps its year.
  const bool thisYear = day.left(4) == now.left(4);
  return british.toString(*parsed, thisYear ? QStringLiteral("d MMM") : QStringLiteral("d MMM yyyy"));
}

}  // namespace sylvarin::TaskDate
