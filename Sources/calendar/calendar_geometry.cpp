#include "calendar/calendar_geometry.h"

#include <QJsonObject>
#include <QLocale>
#include <QSet>

#include <algorithm>

namespace sylvarin {

namespace {

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The value of `count` ASCII digits at `at`, or -1.
int digits(const QString& text, qsizetype at, qsizetype count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (qsizetype i = at; i < at + count; ++i) {
    if (!isAsciiDigit(text[i])) return -1;
    value = value * 10 + (text[i].unicode() - u'0');
  }
  return value;
}

// The date pattern's E runs (weekday names) become Qt's d runs; every other
// letter the patterns in use hold means the same in both.
QString qtPattern(const QString& pattern) {
  QString out;
  for (qsizetype i = 0; i < pattern.size();) {
    if (pattern[i] == u'E') {
      qsizetype run = 0;
      while (i + run < pattern.size() && pattern[i + run] == u'E') ++run;
      out += run >= 4 ? QStringLiteral("dddd") : QStringLiteral("ddd");
      i += run;
    } else {
      out += pattern[i];
      ++i;
    }
  }
  return out;
}

std::optional<QDateTime> objectInstant(const QJsonValue& value) {
  const QJsonValue text = value.toObject().value(QStringLiteral("dateTime"));
  if (!text.isString()) return std::nullopt;
  return CalendarGeometry::eventInstant(text.toString());
}

QString keyIn(const QDateTime& instant, const QTimeZone& zone) {
  return QLocale::c().toString(instant.toTimeZone(zone).date(), QStringLiteral("yyyy-MM-dd"));
}

int minuteIn(const QDateTime& instant, const QTimeZone& zone) {
  const QTime time = instant.toTimeZone(zone).time();
  return time.hour() * 60 + time.minute();
}

// The timed rule of onDay with the instants already read.
bool timedOnDay(const QDateTime& start, const QDateTime& end, const QString& k, const QTimeZone& zone) {
  const QString sk = keyIn(start, zone);
  const QString ek = keyIn(end, zone);
  if (k < sk) return false;
  if (k < ek) return true;
  if (k == ek) return minuteIn(end, zone) != 0;
  return false;
}

// An event as onDay's rules read it: all-day by its dates' keys [from, to),
// else timed by its start and end instants. Nothing for an event on no day:
// cancelled, a start or end that is not an object, instants that do not read.
struct EventSpan {
  bool dated = false;
  QString from, to;
  QDateTime start, end;
};

std::optional<EventSpan> spanOf(const CloudRecord& event) {
  if (event[QStringLiteral("status")] == QStringLiteral("cancelled")) return std::nullopt;
  const QJsonValue start = event.fields.value(QStringLiteral("start"));
  const QJsonValue end = event.fields.value(QStringLiteral("end"));
  if (!start.isObject() || !end.isObject()) return std::nullopt;
  const QJsonValue startDate = start.toObject().value(QStringLiteral("date"));
  const QJsonValue endDate = end.toObject().value(QStringLiteral("date"));
  if (startDate.isString() && endDate.isString())
    return EventSpan{true, startDate.toString(), endDate.toString(), {}, {}};
  const auto startInstant = objectInstant(start);
  const auto endInstant = objectInstant(end);
  if (!startInstant || !endInstant) return std::nullopt;
  return EventSpan{false, {}, {}, *startInstant, *endInstant};
}

}  // namespace

QTimeZone CalendarGeometry::timeZone() const {
  if (!zone.isEmpty()) {
    QTimeZone named(zone.toUtf8());
    if (named.isValid()) return named;
  }
  return QTimeZone::systemTimeZone();
}

QString CalendarGeometry::key(const QDateTime& instant) const { return keyIn(instant, timeZone()); }

QString CalendarGeometry::label(const QDateTime& instant, const QString& pattern) const {
  return QLocale(QLocale::English, QLocale::UnitedKingdom).toString(instant.toTimeZone(timeZone()), qtPattern(pattern));
}

std::optional<QDateTime> CalendarGeometry::date(const QString& key) const {
  if (key.size() != 10 || key[4] != u'-' || key[7] != u'-') return std::nullopt;
  const int year = digits(key, 0, 4);
  const int month = digits(key, 5, 2);
  const int day = digits(key, 8, 2);
  if (year < 0 || month < 0 || day < 0) return std::nullopt;
  const QDate date(year, month, day);
  if (!date.isValid()) return std::nullopt;
  const QDateTime start = date.startOfDay(timeZone());
  if (!start.isValid()) return std::nullopt;
  return start;
}

QList<QDateTime> CalendarGeometry::days(const QDateTime& instant, const QString& mode) const {
  const QTimeZone tz = timeZone();
  const QDate day = instant.toTimeZone(tz).date();
  if (mode == QStringLiteral("Day")) {
    const QDateTime start = day.startOfDay(tz);
    return start.isValid() ? QList<QDateTime>{start} : QList<QDateTime>{};
  }
  const bool month = mode == QStringLiteral("Month");
  const QDate reference = month ? QDate(day.year(), day.month(), 1) : day;
  const QDate monday = reference.addDays(1 - reference.dayOfWeek());
  const int count = month ? 42 : 7;
  QList<QDateTime> result;
  result.reserve(count);
  for (int i = 0; i < count; ++i) {
    const QDateTime start = monday.addDays(i).startOfDay(tz);
    if (start.isValid()) result.append(start);
  }
  return result;
}

std::optional<QDateTime> CalendarGeometry::wallTime(QDate date, QTime time) const {
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  const QTimeZone zone = timeZone();
  const QDateTime direct(date, time, zone);
  if (direct.isValid()) return direct;
  // In a gap: read the wall time with the offset in force before it, which
  // lands as far past the gap's end as the time was past its start. A day
  // earlier is before the gap on every zone (no zone changes twice a day).
  const QDateTime asUtc(date, time, QTimeZone::utc());
  const int before = zone.offsetFromUtc(asUtc.addDays(-1));
  const QDateTime forward = asUtc.addSecs(-before).toTimeZone(zone);
  if (!forward.isValid()) return std::nullopt;
  return forward;
}

std::optional<QDateTime> CalendarGeometry::steppedByDays(const QDateTime& instant, int days) const {
  const QTimeZone zone = timeZone();
  const QDateTime local = instant.toTimeZone(zone);
  const int direction = days < 0 ? -1 : 1;
  QDate target = local.date().addDays(days);
  // No zone has skipped more than one day at a time; a few more bound a
  // zone database that says otherwise.
  for (int tries = 0; tries < 4 && target.isValid(); ++tries, target = target.addDays(direction)) {
    const QDateTime start = target.startOfDay(zone);
    if (!start.isValid() || start.toTimeZone(zone).date() != target) continue;  // the day is skipped whole
    const std::optional<QDateTime> moved = wallTime(target, local.time());
    // A time carried past the day's end by a gap: the day's start instead.
    if (moved && moved->toTimeZone(zone).date() == target) return moved;
    return start;
  }
  return std::nullopt;
}

bool CalendarGeometry::onDay(const CloudRecord& event, const QDateTime& day) const {
  const std::optional<EventSpan> span = spanOf(event);
  if (!span) return false;
  const QString k = key(day);
  if (span->dated) return span->from <= k && k < span->to;
  return timedOnDay(span->start, span->end, k, timeZone());
}

QList<QList<CloudRecord>> CalendarGeometry::eventsByDay(const QList<CloudRecord>& events,
                                                        const QList<QDateTime>& days) const {
  const QTimeZone zone = timeZone();
  QStringList keys;
  keys.reserve(days.size());
  for (const QDateTime& day : days) keys.append(keyIn(day, zone));
  QList<QList<CloudRecord>> out(days.size());
  const bool ascending = std::is_sorted(keys.cbegin(), keys.cend()) &&
                         std::adjacent_find(keys.cbegin(), keys.cend()) == keys.cend();
  // Where each day begins and ends, as instants: a timed event is then placed
  // by comparing its instants, without a zone conversion per event (the
  // month's 42 days cost 43).
  std::vector<qint64> bounds;
  if (ascending && !days.isEmpty()) {
    bool valid = true;
    for (const QDateTime& day : days) {
      const QDateTime start = day.toTimeZone(zone).date().startOfDay(zone);
      valid = valid && start.isValid();
      bounds.push_back(start.toMSecsSinceEpoch());
    }
    const QDateTime after = days.last().toTimeZone(zone).date().addDays(1).startOfDay(zone);
    valid = valid && after.isValid();
    bounds.push_back(after.toMSecsSinceEpoch());
    if (!valid) bounds.clear();
  }
  // The all-day rule: the days whose key lies in [from, to).
  const auto placeDates = [&](const CloudRecord& event, const QString& from, const QString& to) {
    if (!ascending) {
      for (qsizetype d = 0; d < keys.size(); ++d)
        if (from <= keys[d] && keys[d] < to) out[d].append(event);
      return;
    }
    for (auto it = std::lower_bound(keys.cbegin(), keys.cend(), from); it != keys.cend() && *it < to; ++it)
      out[it - keys.cbegin()].append(event);
  };
  for (const CloudRecord& event : events) {
    // onDay's rules, each event read once.
    const std::optional<EventSpan> span = spanOf(event);
    if (!span) continue;
    if (span->dated) {
      placeDates(event, span->from, span->to);
      continue;
    }
    const QDateTime& startInstant = span->start;
    const QDateTime& endInstant = span->end;
    if (bounds.empty()) {
      for (qsizetype d = 0; d < keys.size(); ++d)
        if (timedOnDay(startInstant, endInstant, keys[d], zone)) out[d].append(event);
      continue;
    }
    // Day d holds the event when it ends after d's start (or on d, past
    // its first minute, as the timed rule says) and starts before d's end.
    const qint64 from = startInstant.toMSecsSinceEpoch();
    const qint64 to = endInstant.toMSecsSinceEpoch();
    const qsizetype count = days.size();
    // The first day that ends after the start.
    qsizetype d = std::upper_bound(bounds.cbegin() + 1, bounds.cend(), from) - (bounds.cbegin() + 1);
    for (; d < count && bounds[d] <= to; ++d) {
      if (bounds[d + 1] <= to) {
        out[d].append(event);  // the end's day is later
      } else if (to - bounds[d] >= 60 * 1000 || minuteIn(endInstant, zone) != 0) {
        out[d].append(event);  // it ends on d, past its first minute
      }
    }
  }
  return out;
}

int CalendarGeometry::minute(const QDateTime& instant) const { return minuteIn(instant, timeZone()); }

QString CalendarGeometry::time(const CloudRecord& event) const {
  const auto start = objectInstant(event.fields.value(QStringLiteral("start")));
  if (!start) return QStringLiteral("All day");
  return QLocale(QLocale::English, QLocale::UnitedKingdom)
      .toString(start->toTimeZone(timeZone()).time(), QStringLiteral("HH:mm"));
}

QList<CalendarGeometry::Slot> CalendarGeometry::layout(const QList<CloudRecord>& events, const QDateTime& day,
                                                       int startMinute, int drawnMinutes) const {
  // The zone is resolved and every instant read once per call: a week's
  // redraw lays out every event for each of its seven columns.
  const QTimeZone zone = timeZone();
  const QString k = keyIn(day, zone);
  struct Kept {
    qsizetype index;
    Slot slot;
  };
  QList<Kept> kept;
  for (qsizetype i = 0; i < events.size(); ++i) {
    const CloudRecord& event = events[i];
    // onDay's rules; an all-day event never makes a slot.
    const std::optional<EventSpan> span = spanOf(event);
    if (!span || span->dated) continue;
    const QDateTime& startInstant = span->start;
    const QDateTime& endInstant = span->end;
    if (!timedOnDay(startInstant, endInstant, k, zone)) continue;
    const int s = keyIn(startInstant, zone) < k ? 0 : minuteIn(startInstant, zone);
    const int e = keyIn(endInstant, zone) > k ? 1440 : minuteIn(endInstant, zone);
    if (e <= startMinute) continue;
    Slot slot;
    slot.event = event;
    slot.start = std::max(s, startMinute);
    slot.end = std::min(std::max(slot.start + 15, e), 1440);
    kept.append({i, slot});
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.slot.start != b.slot.start) return a.slot.start < b.slot.start;
    if (a.slot.end != b.slot.end) return a.slot.end > b.slot.end;
    return a.index < b.index;
  });

  QList<Slot> result;
  result.reserve(kept.size());
  qsizetype clusterBegin = 0;
  int runningEnd = -1;
  auto close = [&result](qsizetype begin) {
    int lanes = 1;
    for (qsizetype j = begin; j < result.size(); ++j) lanes = std::max(lanes, result[j].lane + 1);
    for (qsizetype j = begin; j < result.size(); ++j) result[j].lanes = lanes;
  };
  QSet<int> busy;
  // Where each placed slot's box ends as drawn.
  QList<int> drawnEnds;
  drawnEnds.reserve(kept.size());
  const auto drawnEnd = [drawnMinutes](const Slot& slot) { return std::max(slot.end, slot.start + drawnMinutes); };
  for (Kept& entry : kept) {
    Slot& slot = entry.slot;
    if (slot.start >= runningEnd) {
      close(clusterBegin);
      clusterBegin = result.size();
      runningEnd = -1;
    }
    busy.clear();
    for (qsizetype j = clusterBegin; j < result.size(); ++j) {
      if (drawnEnds[j] > slot.start) busy.insert(result[j].lane);
    }
    int lane = 0;
    while (busy.contains(lane)) ++lane;
    slot.lane = lane;
    runningEnd = std::max(runningEnd, drawnEnd(slot));
    drawnEnds.append(drawnEnd(slot));
    result.append(std::move(slot));
  }
  close(clusterBegin);
  return result;
}

std::optional<QDateTime> CalendarGeometry::eventInstant(const QString& text) {
  // yyyy-MM-ddTHH:mm:ss
  if (text.size() < 20) return std::nullopt;
  if (text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':' || text[16] != u':') {
    return std::nullopt;
  }
  const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  qsizetype at = 19;
  int millisecond = 0;
  if (at < text.size() && text[at] == u'.') {
    ++at;
    const qsizetype first = at;
    while (at < text.size() && isAsciiDigit(text[at])) ++at;
    if (at == first) return std::nullopt;
    // Milliseconds from the first three digits; finer digits are dropped.
    for (qsizetype i = 0; i < 3; ++i) {
      millisecond = millisecond * 10 + (first + i < at ? text[first + i].unicode() - u'0' : 0);
    }
  }
  int offsetSeconds = 0;
  if (at < text.size() && text[at] == u'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
    const int sign = text[at] == u'+' ? 1 : -1;
    if (at + 6 > text.size() || text[at + 3] != u':') return std::nullopt;
    const int oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    offsetSeconds = sign * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const QDate date(year, month, day);
  if (!date.isValid() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const QDateTime instant(date, QTime(hour, minute, second, millisecond), QTimeZone(offsetSeconds));
  if (!instant.isValid()) return std::nullopt;
  return instant.toUTC();
}

// --- Event index ----------------------------------------------------------------

namespace {

// Timed events up to two days long, and all-day events up to a week, are
// found by their start alone; longer ones are few and checked one by one.
constexpr qint64 shortSpan = 2 * 86400 * qint64(1000);
constexpr qint64 shortDays = 7;

// A "yyyy-MM-dd" text of a real day whose year has four digits: such texts
// sort as their days do, so a range of them is a range of days.
std::optional<QDate> plainDate(const QString& text) {
  if (text.size() != 10 || text[4] != u'-' || text[7] != u'-') return std::nullopt;
  const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  if (year < 1000 || month < 0 || day < 0) return std::nullopt;
  const QDate date(year, month, day);
  if (!date.isValid()) return std::nullopt;
  return date;
}

}  // namespace

CalendarEventIndex::CalendarEventIndex(QList<CloudRecord> events) : events_(std::move(events)) {
  for (qsizetype i = 0; i < events_.size(); ++i) {
    const CloudRecord& event = events_.at(i);  // never detached: of() knows the list by its data
    // onDay's rules: what they put on no day is left out here.
    const std::optional<EventSpan> span = spanOf(event);
    if (!span) continue;
    if (span->dated) {
      const QString& from = span->from;
      const QString& to = span->to;
      const std::optional<QDate> first = plainDate(from);
      const std::optional<QDate> after = plainDate(to);
      if (first && after) {
        const qint64 length = first->daysTo(*after);
        if (length <= 0) continue;  // on no day
        if (length <= shortDays) {
          shortDated_.push_back({from, i});
          continue;
        }
      }
      others_.push_back({i, true, 0, 0, from, to});
      continue;
    }
    const qint64 from = span->start.toMSecsSinceEpoch();
    const qint64 to = span->end.toMSecsSinceEpoch();
    // An end before its start is on its start's day at most: short.
    if (to - from <= shortSpan) {
      shortTimed_.push_back({from, i});
    } else {
      others_.push_back({i, false, from, to, QString(), QString()});
    }
  }
  std::stable_sort(shortTimed_.begin(), shortTimed_.end(), [](const Timed& a, const Timed& b) { return a.start < b.start; });
  std::stable_sort(shortDated_.begin(), shortDated_.end(), [](const Dated& a, const Dated& b) { return a.start < b.start; });
}

std::shared_ptr<const CalendarEventIndex> CalendarEventIndex::of(const QList<CloudRecord>& events,
                                                                std::shared_ptr<const CalendarEventIndex> index) {
  // Identity, not contents: a list held by the index cannot change without
  // leaving its shared copy, and comparing a month's records would cost what
  // the index saves.
  if (index && index->events_.size() == events.size() &&
      (events.isEmpty() || index->events_.constData() == events.constData()))
    return index;
  return std::make_shared<const CalendarEventIndex>(events);
}

QList<CloudRecord> CalendarEventIndex::near(const QDateTime& first, const QDateTime& last,
                                            const CalendarGeometry& geometry) const {
  const QTimeZone zone = geometry.timeZone();
  const QDate firstDay = first.toTimeZone(zone).date();
  const QDate lastDay = last.toTimeZone(zone).date();
  const QDateTime from = firstDay.startOfDay(zone);
  const QDateTime until = lastDay.addDays(1).startOfDay(zone);
  const QDate earliest = firstDay.addDays(-shortDays);
  // Days the zone cannot make, or years whose keys do not sort as days:
  // every event, and eventsByDay sorts them out.
  if (!from.isValid() || !until.isValid() || lastDay < firstDay || earliest.year() < 1000 || lastDay.year() > 9999)
    return events_;
  const qint64 rangeStart = from.toMSecsSinceEpoch();
  const qint64 rangeEnd = until.toMSecsSinceEpoch();
  const QString firstKey = keyIn(from, zone);
  const QString lastKey = QLocale::c().toString(lastDay, QStringLiteral("yyyy-MM-dd"));
  const QString earliestKey = QLocale::c().toString(earliest, QStringLiteral("yyyy-MM-dd"));

  std::vector<qsizetype> picked;
  // A timed event on a day starts before the day ends and ends at or after
  // it begins; a short one so starts at most shortSpan before the range.
  auto timed = std::lower_bound(shortTimed_.cbegin(), shortTimed_.cend(), rangeStart - shortSpan,
                                [](const Timed& t, qint64 at) { return t.start < at; });
  for (; timed != shortTimed_.cend() && timed->start < rangeEnd; ++timed) picked.push_back(timed->index);
  // An all-day event on day k starts on or before k and ends after it.
  auto dated = std::lower_bound(shortDated_.cbegin(), shortDated_.cend(), earliestKey,
                                [](const Dated& d, const QString& key) { return d.start < key; });
  for (; dated != shortDated_.cend() && dated->start <= lastKey; ++dated) picked.push_back(dated->index);
  for (const Other& other : others_) {
    const bool touches = other.dated ? other.startDate <= lastKey && firstKey < other.endDate
                                     : other.start < rangeEnd && other.end >= rangeStart;
    if (touches) picked.push_back(other.index);
  }
  std::sort(picked.begin(), picked.end());
  QList<CloudRecord> out;
  out.reserve(qsizetype(picked.size()));
  for (qsizetype index : picked) out.append(events_[index]);
  return out;
}

QList<QList<CloudRecord>> CalendarEventIndex::byDay(const QList<QDateTime>& days,
                                                    const CalendarGeometry& geometry) const {
  if (days.isEmpty()) return {};
  const auto [first, last] = std::minmax_element(
      days.cbegin(), days.cend(), [](const QDateTime& a, const QDateTime& b) { return a < b; });
  return geometry.eventsByDay(near(*first, *last, geometry), days);
}

}  // namespace sylvarin
