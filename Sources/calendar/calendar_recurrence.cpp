#include "calendar/calendar_recurrence.h"

#include "calendar/calendar_geometry.h"

#include <QHash>
#include <QMap>

#include <limits>

namespace sylvarin::CalendarRecurrence {

namespace {

const QString custom = QStringLiteral("Custom schedule");

struct Frequency {
  const char* unit;
  const char* once;
};

const QMap<QString, Frequency>& frequencies() {
  static const QMap<QString, Frequency> table{
      {QStringLiteral("DAILY"), {"day", "Daily"}},
      {QStringLiteral("WEEKLY"), {"week", "Weekly"}},
      {QStringLiteral("MONTHLY"), {"month", "Monthly"}},
      {QStringLiteral("YEARLY"), {"year", "Yearly"}},
  };
  return table;
}

const QHash<QString, QString>& weekdays() {
  static const QHash<QString, QString> table{
      {QStringLiteral("MO"), QStringLiteral("Monday")},   {QStringLiteral("TU"), QStringLiteral("Tuesday")},
      {QStringLiteral("WE"), QStringLiteral("Wednesday")}, {QStringLiteral("TH"), QStringLiteral("Thursday")},
      {QStringLiteral("FR"), QStringLiteral("Friday")},   {QStringLiteral("SA"), QStringLiteral("Saturday")},
      {QStringLiteral("SU"), QStringLiteral("Sunday")},
  };
  return table;
}

}  // namespace

std::optional<std::int64_t> integer(const QString& text) {
  qsizetype at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
    negative = text[at] == u'-';
    ++at;
  }
  if (at == text.size()) return std::nullopt;
  // Accumulated as a negative number, so that the minimum fits too.
  std::int64_t value = 0;
  constexpr std::int64_t minimum = std::numeric_limits<std::int64_t>::min();
  for (; at < text.size(); ++at) {
    const QChar c = text[at];
    if (c < u'0' || c > u'9') return std::nullopt;
    const int digit = c.unicode() - u'0';
    if (value < (minimum + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == minimum) return std::nullopt;
  return -value;
}

QString label(const QStringList& lines) {
  if (lines.size() != 1 || !lines.front().startsWith(QStringLiteral("RRULE:"))) return custom;
  const QString rule = lines.front().mid(6);
  QHash<QString, QString> parts;
  for (const QString& piece : rule.split(u';', Qt::KeepEmptyParts)) {
    const QStringList pair = piece.split(u'=', Qt::KeepEmptyParts);
    if (pair.size() != 2) return custom;
    if (parts.contains(pair[0])) return custom;
    parts.insert(pair[0], pair[1]);
  }
  const auto frequency = frequencies().constFind(parts.value(QStringLiteral("FREQ")));
  if (!parts.contains(QStringLiteral("FREQ")) || frequency == frequencies().constEnd()) return custom;
  static const QStringList accepted{QStringLiteral("FREQ"),  QStringLiteral("INTERVAL"), QStringLiteral("BYDAY"),
                                    QStringLiteral("COUNT"), QStringLiteral("UNTIL"),    QStringLiteral("WKST")};
  for (auto it = parts.constBegin(); it != parts.constEnd(); ++it) {
    if (!accepted.contains(it.key())) return custom;
  }
  const auto interval = integer(parts.value(QStringLiteral("INTERVAL"), QStringLiteral("1")));
  if (!interval || *interval < 1) return custom;
  QString text = *interval == 1 ? QString::fromLatin1(frequency->once)
                                : QStringLiteral("Every %1 %2s").arg(*interval).arg(QLatin1String(frequency->unit));

  if (parts.contains(QStringLiteral("BYDAY"))) {
    const QString freq = parts.value(QStringLiteral("FREQ"));
    if (freq != QStringLiteral("DAILY") && freq != QStringLiteral("WEEKLY")) return custom;
    QStringList names;
    for (const QString& code : parts.value(QStringLiteral("BYDAY")).split(u',', Qt::KeepEmptyParts)) {
      const auto name = weekdays().constFind(code);
      if (name == weekdays().constEnd()) return custom;
      names.append(*name);
    }
    text += QStringLiteral(" on ") + names.join(QStringLiteral(", "));
  }
  if (parts.contains(QStringLiteral("COUNT"))) {
    const auto count = integer(parts.value(QStringLiteral("COUNT")));
    if (!count || *count < 1 || parts.contains(QStringLiteral("UNTIL"))) return custom;
    text += QStringLiteral(" \u00B7 %1 %2").arg(*count).arg(*count == 1 ? QStringLiteral("occurrence")
                                                                        : QStringLiteral("occurrences"));
  }
  if (parts.contains(QStringLiteral("UNTIL"))) {
    const QString until = parts.value(QStringLiteral("UNTIL"));
    if (until.size() != 8) return custom;
    for (QChar c : until) {
      if (c < u'0' || c > u'9') return custom;
    }
    const QString rebuilt = until.left(4) + u'-' + until.mid(4, 2) + u'-' + until.right(2);
    const CalendarGeometry utc(QStringLiteral("UTC"));
    const auto day = utc.date(rebuilt);
    if (!day || utc.key(*day) != rebuilt) return custom;
    text += QStringLiteral(" until ") + utc.label(*day, QStringLiteral("d MMM yyyy"));
  }
  return text;
}

}  // namespace sylvarin::CalendarRecurrence
