/*
 * Converts moments to business days, and days to and from their texts; date() reads back what
 * string() writes.
 */
#include "tasks/day_formatter.h"

#include <QDateTime>

namespace sylvarin {

const QTimeZone& DayFormatter::zone() {
  // Made once, on first use; C++ makes that initialisation thread-safe.
  static const QTimeZone business(QByteArrayLiteral("Europe/Sofia"));
  return business;
}

QDate DayFormatter::day(Clock::WallTimePoint moment) const {
  // The zone decides the date: 22:30 UTC on 1 January is already 2 January in Sofia.
  const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, zone()).date();
}

QString DayFormatter::string(const QDate& day) const {
  // Year 10000 would give eleven characters, which date() rejects.
  if (!day.isValid() || day.year() < 0 || day.year() > 9999) return {};
  return QString::asprintf("%04d-%02d-%02d", day.year(), day.month(), day.day());
}

std::optional<QDate> DayFormatter::date(const QString& text) const {
  if (text.size() != 10 || text[4] != u'-' || text[7] != u'-') return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
  const QDate day(text.left(4).toInt(), text.mid(5, 2).toInt(), text.mid(8, 2).toInt());
  // "2026-02-30" passes the shape checks and stops here.
  if (!day.isValid()) return std::nullopt;
  return day;
}

}  // namespace sylvarin
