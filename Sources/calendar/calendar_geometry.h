#pragma once

#include "cloud/cloud_record.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>

#include <memory>
#include <optional>
#include <vector>

namespace sylvarin {

// The calendar arithmetic of the Calendar page, its lanes, the recurrence
// labels and the event details, in one IANA zone. Holds nothing but the zone
// text; every operation resolves it afresh, so two geometries of one zone
// always agree. Weeks start on Monday; day keys are "yyyy-MM-dd" in the zone.
class CalendarGeometry {
 public:
  explicit CalendarGeometry(QString zone) : zone(std::move(zone)) {}

  QString zone;

  // The zone `zone` names; the system's own zone when it names none (also
  // for the empty text).
  QTimeZone timeZone() const;

  QString key(const QDateTime& instant) const;
  // The instant in the zone formatted with a date pattern of the "EEE",
  // "MMMM yyyy", "d MMM yyyy" kind, in British English.
  QString label(const QDateTime& instant, const QString& pattern) const;
  // The start of the day `key` names; nothing for a text that is not exactly
  // "yyyy-MM-dd" of a real day, or a day the zone skips.
  std::optional<QDateTime> date(const QString& key) const;
  // The starts of the days a view shows: "Day" one, "Month" 42 from the Monday
  // on or before the first of the month, anything else 7 from the Monday on or
  // before the day. A day the zone skips entirely is left out.
  QList<QDateTime> days(const QDateTime& instant, const QString& mode) const;
  // The instant the zone's clocks show `date` at `time`. A time the clocks
  // skip (the hour a change to summer time leaves out) is taken forward by the
  // length of the gap, so 03:30 on a day whose clocks go from 03:00 to 04:00 is
  // 04:30. Nothing only when the day itself cannot be made.
  std::optional<QDateTime> wallTime(QDate date, QTime time) const;
  // `instant` stepped by `days` days at the same wall time (a time the new
  // day's clocks skip taken forward, as wallTime does). A day the zone skips
  // whole (Pacific/Apia's 30 December 2011) is stepped over, on to the next
  // day that exists in the step's direction. None when there is none.
  std::optional<QDateTime> steppedByDays(const QDateTime& instant, int days) const;
  bool onDay(const CloudRecord& event, const QDateTime& day) const;
  // For each of `days` (an instant of each day), the events onDay puts on it,
  // in the order of `events`. One pass over the events: a month of a busy
  // calendar is thousands of events over 42 days.
  QList<QList<CloudRecord>> eventsByDay(const QList<CloudRecord>& events, const QList<QDateTime>& days) const;
  // hour × 60 + minute in the zone.
  int minute(const QDateTime& instant) const;
  // The start time "HH:mm", or "All day" when the event has no readable start
  // "dateTime".
  QString time(const CloudRecord& event) const;

  struct Slot {
    CloudRecord event;
    int start = 0;
    int end = 0;
    int lane = 0;
    int lanes = 1;

    QString id() const { return event[QStringLiteral("calendarId")] + QLatin1Char(':') + event.id(); }
    friend bool operator==(const Slot&, const Slot&) = default;
  };

  // The timed events of the day that holds `day`, clipped to
  // [startMinute, 1440) with a 15-minute minimum, sorted, and placed in lanes
  // so that overlapping slots of a cluster never share one. A view that
  // draws a box at least `drawnMinutes` tall passes it: slots overlap as
  // their boxes do, so a short box never covers the next one in its lane.
  QList<Slot> layout(const QList<CloudRecord>& events, const QDateTime& day, int startMinute,
                     int drawnMinutes = 15) const;

  // An RFC 3339 date-time: "yyyy-MM-ddTHH:mm:ss", an optional fraction, then
  // "Z" or ±hh:mm. Nothing for every other text (Qt alone would read a text
  // without an offset as local time, and take "t" or a space for "T").
  static std::optional<QDateTime> eventInstant(const QString& text);
};

// The events of a list arranged by when they are, read once: a view of a few
// days then touches only the events near them, not a month's thousands.
// Independent of the zone (instants and date texts only), so one index
// serves every view of the list.
class CalendarEventIndex {
 public:
  CalendarEventIndex() = default;
  explicit CalendarEventIndex(QList<CloudRecord> events);

  // The list the index was built from.
  const QList<CloudRecord>& events() const { return events_; }
  // `index` when it was built from this very list (the same shared copy, so
  // nothing in it changed), otherwise a new index of `events`.
  static std::shared_ptr<const CalendarEventIndex> of(const QList<CloudRecord>& events,
                                                      std::shared_ptr<const CalendarEventIndex> index);

  // What CalendarGeometry::eventsByDay gives for the whole list, reading
  // only the events that may touch `days`.
  QList<QList<CloudRecord>> byDay(const QList<QDateTime>& days, const CalendarGeometry& geometry) const;
  // The events that may be on some day between `first` and `last` (day
  // starts, in the geometry's zone), in the order of the list: every event
  // onDay puts there, and a few around it at most.
  QList<CloudRecord> near(const QDateTime& first, const QDateTime& last, const CalendarGeometry& geometry) const;

 private:
  struct Timed {
    qint64 start;
    qsizetype index;
  };
  struct Dated {
    QString start;
    qsizetype index;
  };
  QList<CloudRecord> events_;
  // Timed events lasting at most shortSpan, by start.
  std::vector<Timed> shortTimed_;
  // All-day events of well-formed dates lasting at most shortDays, by start.
  std::vector<Dated> shortDated_;
  // Everything else onDay may place: long events and unusual date texts,
  // checked one by one (few in any calendar).
  struct Other {
    qsizetype index;
    bool dated;
    qint64 start = 0, end = 0;
    QString startDate, endDate;
  };
  std::vector<Other> others_;
};

}  // namespace sylvarin
