/*
 * Checks the calendar's date arithmetic, event placement and recurrence wording, mostly with
 * tables of named rows that pair an input with its exact result. Small helpers build event records
 * from ISO texts, and those records go through CalendarGeometry, which answers in the days and
 * minutes of one time zone. Two other ways of placing events, eventsByDay over a whole list and
 * CalendarEventIndex for a view of a few days, are held to what onDay says for a single event and
 * day. A change to onDay therefore moves the expected results of those comparisons too, while its
 * own table pins it to fixed dates. The random lists come from fixed seeds, so a failure repeats
 * on the next run.
 */
#include "calendar/calendar_geometry.h"
#include "calendar/calendar_recurrence.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace sylvarin;

namespace {

// Reads the text for its date and clock time, then places those in the named zone. The text must
// carry no offset, since an offset would be dropped here without notice.
QDateTime at(const char* zone, const char* local) {
  return QDateTime(QDateTime::fromString(QString::fromLatin1(local), Qt::ISODate).date(),
                   QDateTime::fromString(QString::fromLatin1(local), Qt::ISODate).time(), QTimeZone(zone));
}

// The id field is left out altogether when no id is given, rather than stored as an empty string.
// Start and end go in as written, so a caller can pass texts that are meant to be unreadable.
CloudRecord timed(const QString& start, const QString& end, const QString& id = QString()) {
  QJsonObject fields{{"start", QJsonObject{{"dateTime", start}}}, {"end", QJsonObject{{"dateTime", end}}}};
  if (!id.isEmpty()) fields["id"] = id;
  return CloudRecord(fields);
}

// The end date is exclusive: allDay("2025-03-01", "2025-03-03") covers 1 and 2 March, and a single
// day needs the following day as its end.
CloudRecord allDay(const QString& start, const QString& end) {
  return CloudRecord(QJsonObject{{"start", QJsonObject{{"date", start}}}, {"end", QJsonObject{{"date", end}}}});
}

QStringList keys(const CalendarGeometry& g, const QList<QDateTime>& days) {
  QStringList out;
  for (const QDateTime& d : days) out << g.key(d);
  return out;
}

}  // namespace

// Both an empty name and a name that is no known zone give the system zone, so a geometry always
// has a zone to count days in. The comparison is with the zone of the machine running the test,
// not with a fixed one.
TEST(CalendarGeometry, ZoneFallsBackToTheSystemZone) {
  EXPECT_EQ(CalendarGeometry("").timeZone(), QTimeZone::systemTimeZone());
  EXPECT_EQ(CalendarGeometry("Mars/Olympus").timeZone(), QTimeZone::systemTimeZone());
  EXPECT_EQ(CalendarGeometry("Europe/Sofia").timeZone().id(), QByteArray("Europe/Sofia"));
}

// A week runs Monday to Sunday, and a mode other than Day, Week and Month is treated as a week. A
// month is 42 days from the Monday on or before the 1st: 1 June 2025 is a Sunday, so its grid
// starts on 26 May and ends 41 days later, on 6 July. The instant's clock time must not matter,
// which the rows at 00:00 and 23:59 on different weekdays check.
TEST(CalendarGeometry, DaysTable) {
  struct Row {
    const char* name;
    const char* zone;
    const char* local;  // the instant, in the zone
    QString mode;
    QString first;
    // Usually 7, 1 or 42, but a date the zone skipped is left out and not replaced: the Apia week
    // from 26 December 2011 to 1 January 2012 has 6 days.
    int count;
    QString last;
  };
  const Row rows[] = {
      {"Week of a Sunday", "Europe/Sofia", "2025-03-09T15:00:00", "Week", "2025-03-03", 7, "2025-03-09"},
      {"Week of a Monday", "Europe/Sofia", "2025-03-03T00:00:00", "Week", "2025-03-03", 7, "2025-03-09"},
      {"Week of a Wednesday", "Europe/Sofia", "2025-03-05T23:59:00", "Week", "2025-03-03", 7, "2025-03-09"},
      {"Fortnight is a week", "Europe/Sofia", "2025-03-05T12:00:00", "Fortnight", "2025-03-03", 7, "2025-03-09"},
      {"Day", "Europe/Sofia", "2025-03-05T12:00:00", "Day", "2025-03-05", 1, "2025-03-05"},
      {"Month starting on a Monday", "Europe/Sofia", "2025-09-17T12:00:00", "Month", "2025-09-01", 42, "2025-10-12"},
      {"Month starting on a Sunday", "Europe/Sofia", "2025-06-30T12:00:00", "Month", "2025-05-26", 42, "2025-07-06"},
      {"March 2025", "Europe/Sofia", "2025-03-15T12:00:00", "Month", "2025-02-24", 42, "2025-04-06"},
      {"Sofia DST week", "Europe/Sofia", "2025-03-30T12:00:00", "Week", "2025-03-24", 7, "2025-03-30"},
      {"New York DST end week", "America/New_York", "2025-11-02T01:30:00", "Week", "2025-10-27", 7, "2025-11-02"},
      {"Havana day starting at 01:00", "America/Havana", "2025-03-09T12:00:00", "Week", "2025-03-03", 7, "2025-03-09"},
      {"Apia week without 30 December 2011", "Pacific/Apia", "2011-12-28T12:00:00", "Week", "2011-12-26", 6,
       "2012-01-01"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CalendarGeometry g(QString::fromLatin1(row.zone));
    const QList<QDateTime> days = g.days(at(row.zone, row.local), row.mode);
    // Stops here on a wrong count, because front() and back() below may not be called on an empty
    // list.
    ASSERT_EQ(days.size(), row.count);
    EXPECT_EQ(g.key(days.front()), row.first);
    EXPECT_EQ(g.key(days.back()), row.last);
    for (const QDateTime& day : days) {
      // Each day is the start of its day in the zone (Havana's begins at 01:00).
      EXPECT_EQ(day, day.toTimeZone(g.timeZone()).date().startOfDay(g.timeZone()));
    }
  }
  const CalendarGeometry apia("Pacific/Apia");
  // The count of 6 in the table shows that one day is missing; this shows which one.
  EXPECT_FALSE(keys(apia, apia.days(at("Pacific/Apia", "2011-12-28T12:00:00"), "Week")).contains("2011-12-30"));
  const CalendarGeometry havana("America/Havana");
  // Havana's clocks go from 00:00 straight to 01:00 on 9 March 2025, so the first instant of that
  // day is 01:00. Code that builds a day from midnight would ask for a time that does not exist.
  EXPECT_EQ(havana.days(at("America/Havana", "2025-03-09T12:00:00"), "Day").front().toTimeZone(havana.timeZone()).time(),
            QTime(1, 0));
}

// A day's key is exactly four, two and two ASCII digits joined by hyphens, and it must name a real
// date. 29 February passes for 2024 while 30 February is refused, as are missing zeros, a trailing
// space, slashes and Arabic-Indic digits. A key that is accepted must come back unchanged from
// key().
TEST(CalendarGeometry, KeysAndDates) {
  const CalendarGeometry g("Europe/Sofia");
  struct Row {
    QString text;
    // Empty when date() must refuse the text.
    std::optional<QString> roundTrip;
  };
  const Row rows[] = {
      {"2025-02-28", "2025-02-28"}, {"2024-02-29", "2024-02-29"}, {"2025-02-30", std::nullopt},
      {"2025-2-3", std::nullopt},   {"2025-02-3", std::nullopt},  {"2025-02-03 ", std::nullopt},
      {"2025/02/03", std::nullopt}, {"", std::nullopt},           {"٢٠٢٥-٠٢-٠٣", std::nullopt},
      {"2025-13-01", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.toStdString());
    const auto date = g.date(row.text);
    // Once both sides agree on having a value, reading *row.roundTrip inside the branch below is
    // valid.
    ASSERT_EQ(date.has_value(), row.roundTrip.has_value());
    if (date) {
      EXPECT_EQ(g.key(*date), *row.roundTrip);
      EXPECT_EQ(date->toTimeZone(g.timeZone()).time(), QTime(0, 0));
    }
  }
  // The text is a well-formed calendar date, but Apia went from 29 to 31 December 2011. The day
  // has no start there, so date() has nothing to return.
  EXPECT_FALSE(CalendarGeometry("Pacific/Apia").date("2011-12-30").has_value());
  // An instant late in the UTC day is the next day in Sofia.
  EXPECT_EQ(g.key(*CalendarGeometry::eventInstant("2025-03-01T22:30:00Z")), "2025-03-02");
}

// Stepping by days keeps the wall time; a time the new day skips is taken
// forward; a day the zone skips whole is stepped over in the step's
// direction, never landing back where the step started.
TEST(CalendarGeometry, SteppingByDaysTable) {
  struct Row {
    const char* name;
    const char* zone;
    const char* from;  // wall time in the zone
    int days;
    const char* to;
  };
  // The expected times follow from counting on the calendar first and adjusting afterwards. 29
  // March 03:30 plus a day is 30 March 03:30, which Sofia skips, so it becomes 04:30. In Apia, 6
  // January minus seven days is the missing 30 December, so the step goes on back to the 29th,
  // while 23 December plus seven goes on to the 31st. Adding multiples of 24 hours would fail the
  // first row, whose day is only 23 hours long.
  const Row rows[] = {
      {"a day", "Europe/Sofia", "2025-03-29T23:30:00", 1, "2025-03-30T23:30:00"},
      {"onto the skipped hour", "Europe/Sofia", "2025-03-29T03:30:00", 1, "2025-03-30T04:30:00"},
      {"a week back", "Europe/Sofia", "2025-04-03T10:00:00", -7, "2025-03-27T10:00:00"},
      {"back over Apia's missing day", "Pacific/Apia", "2011-12-31T10:00:00", -1, "2011-12-29T10:00:00"},
      {"forward over it", "Pacific/Apia", "2011-12-29T10:00:00", 1, "2011-12-31T10:00:00"},
      {"a week back into it", "Pacific/Apia", "2012-01-06T09:00:00", -7, "2011-12-29T09:00:00"},
      {"a week forward into it", "Pacific/Apia", "2011-12-23T09:00:00", 7, "2011-12-31T09:00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CalendarGeometry g(row.zone);
    const QTimeZone zone(row.zone);
    const QDateTime from(QDateTime::fromString(QString::fromLatin1(row.from), Qt::ISODate).date(),
                         QDateTime::fromString(QString::fromLatin1(row.from), Qt::ISODate).time(), zone);
    // Guards the table itself: a starting time must exist in its zone before a step from it can
    // mean anything.
    ASSERT_TRUE(from.isValid());
    const std::optional<QDateTime> to = g.steppedByDays(from, row.days);
    ASSERT_TRUE(to.has_value());
    // The first 19 characters are the date and time to the second; the cut drops the UTC offset
    // that follows them, since the table gives wall times.
    EXPECT_EQ(to->toTimeZone(zone).toString(Qt::ISODate).left(19), QString::fromLatin1(row.to));
  }
}

// Fixes the wording independently of the machine's language: September is shortened to "Sept",
// with four letters. The patterns use EEE for the short weekday, which is the Unicode pattern
// letter and not the ddd of Qt's own formats. The instant, 07:00 UTC, is 10:00 on the same day in
// Sofia.
TEST(CalendarGeometry, LabelsAreBritishEnglish) {
  const CalendarGeometry g("Europe/Sofia");
  const QDateTime instant = *CalendarGeometry::eventInstant("2025-09-03T07:00:00Z");
  EXPECT_EQ(g.label(instant, "MMMM yyyy"), "September 2025");
  EXPECT_EQ(g.label(instant, "EEE"), "Wed");
  EXPECT_EQ(g.label(instant, "d MMM yyyy"), "3 Sept 2025");
}

// An event's time needs seconds, a capital T, and either a capital Z or an offset with a colon. A
// text without an offset is refused, because a wall time alone does not say which instant is
// meant. Offsets are taken off to reach UTC: 10:00 at +02:00 is 08:00, and 10:00 at -05:30 is
// 15:30. Fractions of a second may have three or six digits, but a dot with no digits after it is
// refused, and so is hour 24.
TEST(CalendarGeometry, EventInstantTable) {
  struct Row {
    QString text;
    std::optional<QString> utc;  // ISO text in UTC with milliseconds
  };
  const Row rows[] = {
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00.000Z"},
      {"2025-03-01T10:00:00.000Z", "2025-03-01T10:00:00.000Z"},
      {"2025-03-01T10:00:00.123456Z", "2025-03-01T10:00:00.123Z"},
      {"2025-03-01T10:00:00+02:00", "2025-03-01T08:00:00.000Z"},
      {"2025-03-01T10:00:00-05:30", "2025-03-01T15:30:00.000Z"},
      {"2025-03-01T10:00:00", std::nullopt},
      {"2025-03-01t10:00:00Z", std::nullopt},
      {"2025-03-01 10:00:00Z", std::nullopt},
      {"2025-03-01T10:00:00z", std::nullopt},
      {"2025-03-01T10:00:00.Z", std::nullopt},
      {"2025-03-01T10:00Z", std::nullopt},
      {"2025-03-01T10:00:00+0200", std::nullopt},
      {"2025-02-30T10:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T10:00:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.toStdString());
    const auto instant = CalendarGeometry::eventInstant(row.text);
    ASSERT_EQ(instant.has_value(), row.utc.has_value());
    if (instant) {
      EXPECT_EQ(instant->toUTC().toString(Qt::ISODateWithMs), *row.utc);
    }
  }
}

// An event covers its start up to but not including its end, so one that ends at midnight is not
// on the day that begins then. One of no length at midnight is on no day at all. The days are
// those of the geometry's zone, whatever offset the event was written in: 22:30 UTC on 1 March is
// 00:30 on 2 March in Sofia. A date start with a dateTime end, an unreadable time or a missing end
// puts the event on no day.
TEST(CalendarGeometry, OnDayTable) {
  const CalendarGeometry g("Europe/Sofia");
  struct Row {
    const char* name;
    CloudRecord event;
    QStringList on;  // of the days 2025-03-01 … 2025-03-04
  };
  CloudRecord cancelled = timed("2025-03-01T10:00:00+02:00", "2025-03-01T11:00:00+02:00");
  cancelled.fields["status"] = "cancelled";
  // Copied from the cancelled event so that the two differ in one letter's case alone: the status
  // is compared exactly, and "Cancelled" leaves the event in place.
  CloudRecord capitalised = cancelled;
  capitalised.fields["status"] = "Cancelled";
  const Row rows[] = {
      {"all day 1 to 3 March", allDay("2025-03-01", "2025-03-03"), {"2025-03-01", "2025-03-02"}},
      {"22:00 to midnight", timed("2025-03-01T22:00:00+02:00", "2025-03-02T00:00:00+02:00"), {"2025-03-01"}},
      {"23:00 to 01:00", timed("2025-03-01T23:00:00+02:00", "2025-03-02T01:00:00+02:00"), {"2025-03-01", "2025-03-02"}},
      {"midnight to midnight of one day", timed("2025-03-02T00:00:00+02:00", "2025-03-02T00:00:00+02:00"), {}},
      {"cancelled", cancelled, {}},
      {"Cancelled is not cancelled", capitalised, {"2025-03-01"}},
      {"start date, end dateTime",
       CloudRecord(QJsonObject{{"start", QJsonObject{{"date", "2025-03-01"}}},
                               {"end", QJsonObject{{"dateTime", "2025-03-01T11:00:00Z"}}}}),
       {}},
      {"other offset placed in the zone", timed("2025-03-01T22:30:00Z", "2025-03-01T23:00:00Z"), {"2025-03-02"}},
      {"fractional seconds", timed("2025-03-03T10:00:00.000Z", "2025-03-03T11:00:00.000Z"), {"2025-03-03"}},
      {"unreadable", timed("2025-03-03T10:00:00", "2025-03-03T11:00:00"), {}},
      {"no end", CloudRecord(QJsonObject{{"start", QJsonObject{{"dateTime", "2025-03-03T10:00:00Z"}}}}), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QStringList on;
    for (const char* day : {"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-04"}) {
      // Any instant of the day counts, not only its start.
      if (g.onDay(row.event, g.date(QString::fromLatin1(day))->addSecs(13 * 3600))) on << QString::fromLatin1(day);
    }
    EXPECT_EQ(on, row.on);
  }
  // The month grid's one pass puts every event on the days onDay does, in
  // the order given, whether the days come in order or not.
  QList<CloudRecord> all;
  // The cancelled and unreadable rows go in as well, so eventsByDay has to leave them out by
  // itself.
  for (const Row& row : rows) all.append(row.event);
  for (const bool ascending : {true, false}) {
    QList<QDateTime> days;
    for (const char* day : {"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-04"})
      days.append(g.date(QString::fromLatin1(day))->addSecs(13 * 3600));
    if (!ascending) std::reverse(days.begin(), days.end());
    const QList<QList<CloudRecord>> byDay = g.eventsByDay(all, days);
    // The result is matched to the days by position, byDay[d] belonging to days[d], so the sizes
    // must agree before the loop indexes both.
    ASSERT_EQ(byDay.size(), days.size());
    for (qsizetype d = 0; d < days.size(); ++d) {
      QList<CloudRecord> expected;
      for (const CloudRecord& event : all)
        if (g.onDay(event, days[d])) expected.append(event);
      EXPECT_EQ(byDay[d], expected) << g.key(days[d]).toStdString() << (ascending ? "" : " (days reversed)");
    }
  }
}

// Over a month's grid that holds a change to summer time, events of every
// kind land where onDay puts them: starting and ending on day boundaries,
// in their first minute, across days, in other offsets.
TEST(CalendarGeometry, EventsByDayAgreesWithOnDayOverAMonth) {
  // Sofia changes its clocks on 30 March 2025, inside this grid. The other two keep one offset
  // throughout, São Paulo's being behind UTC.
  for (const char* zone : {"Europe/Sofia", "America/Sao_Paulo", "UTC"}) {
    SCOPED_TRACE(zone);
    const CalendarGeometry g(QString::fromLatin1(zone));
    const QList<QDateTime> days = g.days(*g.date(QStringLiteral("2025-03-15")), QStringLiteral("Month"));
    // The standard fixes this generator's sequence for a given seed, and the values are reduced
    // with % rather than with a distribution, whose results may differ between libraries. The same
    // events therefore arise on each platform.
    std::mt19937 random(11);
    QList<CloudRecord> events;
    // Starts are spread over 46 days: two before the grid, its 42, and two after. Some events thus
    // reach into the first day from outside, and others must not be placed at all.
    const QDateTime first = days.first().addDays(-2);
    for (int i = 0; i < 400; ++i) {
      // Starts on whole quarter hours (many on midnight), a few on odd seconds.
      const qint64 start = qint64(random() % (46 * 96)) * 15 * 60 + (i % 7 == 0 ? 30 : 0);
      // Each fifth event lasts 0 to 3 whole days, the others 0 to 199 minutes. Events of no length
      // and events that end exactly on a day's boundary both occur.
      const qint64 length = i % 5 == 0 ? qint64(random() % 4) * 86400 : qint64(random() % 200) * 60;
      // Writes an instant counted in seconds from the first start. Each third event is written at
      // -05:00, which changes its text and often its written date but not the instant, so
      // placement by the date in the text would fail.
      const auto text = [&](qint64 at) {
        return first.addSecs(at).toOffsetFromUtc(i % 3 == 0 ? -5 * 3600 : 0).toString(Qt::ISODate);
      };
      events.append(timed(text(start), text(start + length)));
    }
    // Covers 29, 30 and 31 March, across the 23-hour day on which Sofia's clocks change.
    events.append(allDay("2025-03-29", "2025-04-01"));
    const QList<QList<CloudRecord>> byDay = g.eventsByDay(events, days);
    ASSERT_EQ(byDay.size(), days.size());
    for (qsizetype d = 0; d < days.size(); ++d) {
      QList<CloudRecord> expected;
      for (const CloudRecord& event : events)
        if (g.onDay(event, days[d])) expected.append(event);
      EXPECT_EQ(byDay[d], expected) << g.key(days[d]).toStdString();
    }
  }
}

// The index gives a view of a few days exactly what eventsByDay gives for
// the whole list (so what onDay says), whatever the events' shapes: across
// midnight, ending on a day's first instant or minute, days and weeks long,
// all-day ones of odd texts, cancelled, ending before they start, far away.
TEST(CalendarEventIndex, ByDayIsEventsByDayOfTheWholeList) {
  struct Row {
    const char* name;
    CloudRecord event;
  };
  QJsonObject cancelledFields{{"status", "cancelled"},
                              {"start", QJsonObject{{"dateTime", "2025-03-12T10:00:00Z"}}},
                              {"end", QJsonObject{{"dateTime", "2025-03-12T11:00:00Z"}}}};
  // The rows are shaped around 12 March, the day checked one by one further down. Most of them
  // test a reason to miss an event or to include one wrongly: a start long before the day, an end
  // on its very edge, or dates written without leading zeros.
  const Row rows[] = {
      {"an hour on the day", timed("2025-03-12T10:00:00+02:00", "2025-03-12T11:00:00+02:00")},
      {"23:00 the day before to 09:00", timed("2025-03-11T23:00:00+02:00", "2025-03-12T09:00:00+02:00")},
      {"23:00 on the day to 01:00", timed("2025-03-12T23:00:00+02:00", "2025-03-13T01:00:00+02:00")},
      {"ending on the day's first instant", timed("2025-03-11T20:00:00+02:00", "2025-03-12T00:00:00+02:00")},
      {"ending in the day's first minute", timed("2025-03-11T20:00:00+02:00", "2025-03-12T00:00:30+02:00")},
      {"ending a minute in", timed("2025-03-11T20:00:00+02:00", "2025-03-12T00:01:00+02:00")},
      {"a day and a half in another offset", timed("2025-03-10T18:00:00-05:00", "2025-03-12T06:00:00-05:00")},
      {"three weeks", timed("2025-02-20T09:00:00Z", "2025-03-13T09:00:00Z")},
      {"a long one long gone", timed("2025-01-01T09:00:00Z", "2025-02-01T09:00:00Z")},
      {"ending before it starts", timed("2025-03-12T12:00:00+02:00", "2025-03-12T11:00:00+02:00")},
      {"a week before", timed("2025-03-05T10:00:00+02:00", "2025-03-05T11:00:00+02:00")},
      {"a month after", timed("2025-04-12T10:00:00+02:00", "2025-04-12T11:00:00+02:00")},
      {"all day on the day", allDay("2025-03-12", "2025-03-13")},
      {"all day the day before", allDay("2025-03-11", "2025-03-12")},
      {"all day, six days to the day", allDay("2025-03-07", "2025-03-13")},
      {"all day, a fortnight", allDay("2025-03-01", "2025-03-15")},
      {"all day, a fortnight gone", allDay("2025-02-01", "2025-02-15")},
      {"all day of unusual texts", allDay("2025-3-1", "2025-3-20")},
      {"all day ending where it starts", allDay("2025-03-12", "2025-03-12")},
      {"cancelled", CloudRecord(cancelledFields)},
      {"unreadable", timed("2025-03-12T10:00:00", "2025-03-12T11:00:00")},
  };
  QList<CloudRecord> events;
  for (const Row& row : rows) events.append(row.event);
  // Many more around them, so that a view's days are a small part of the list.
  std::mt19937 random(5);
  const QDateTime first(QDate(2025, 2, 20), QTime(0, 0), QTimeZone::utc());
  for (int i = 0; i < 300; ++i) {
    const QDateTime start = first.addSecs(qint64(random() % (40 * 96)) * 15 * 60);
    // Each ninth event lasts 0 to 4 whole days and the others up to 299 minutes, so long events
    // are scattered among short ones rather than grouped at one end of the list.
    const qint64 length = i % 9 == 0 ? qint64(random() % 5) * 86400 : qint64(random() % 300) * 60;
    events.append(timed(start.toString(Qt::ISODate), start.addSecs(length).toString(Qt::ISODate)));
  }
  // Built once, without a zone, and then asked under three. The geometry comes with each question,
  // so the index must not fix an event to the days of one zone.
  const CalendarEventIndex index(events);
  // Kiritimati is 14 hours ahead of UTC and New York is behind it, so the same local date begins
  // at instants more than half a day apart.
  for (const char* zone : {"Europe/Sofia", "America/New_York", "Pacific/Kiritimati"}) {
    SCOPED_TRACE(zone);
    const CalendarGeometry g(QString::fromLatin1(zone));
    // New York changes to summer time on 9 March 2025.
    for (const char* mode : {"Day", "Week", "Month"}) {
      for (const char* day : {"2025-03-09", "2025-03-11", "2025-03-12", "2025-03-13"}) {
        SCOPED_TRACE(std::string(mode) + " of " + day);
        QList<QDateTime> days = g.days(*g.date(QString::fromLatin1(day)), QString::fromLatin1(mode));
        const QList<QList<CloudRecord>> byDay = index.byDay(days, g);
        EXPECT_EQ(byDay, g.eventsByDay(events, days));
        // The same days in descending order must give the same lists in the new order, so byDay
        // may not take the first entry for the earliest day.
        std::reverse(days.begin(), days.end());
        EXPECT_EQ(index.byDay(days, g), g.eventsByDay(events, days)) << "days reversed";
      }
    }
    // Each row on 12 March as onDay has it.
    const QDateTime day = *g.date(QStringLiteral("2025-03-12"));
    // value(0) gives an empty list if nothing came back, so a wrong result fails the checks below
    // instead of indexing out of range.
    const QList<CloudRecord> onDay = index.byDay({day}, g).value(0);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(onDay.contains(row.event), g.onDay(row.event, day));
    }
  }
  // No days asked for gives no lists at all, not one empty list.
  EXPECT_TRUE(index.byDay({}, CalendarGeometry("UTC")).isEmpty());
}

// A day of a month's list reads the events near it, not the month's.
TEST(CalendarEventIndex, ADayReadsOnlyTheEventsNearIt) {
  const CalendarGeometry g("Europe/Sofia");
  QList<CloudRecord> events;
  for (int day = 1; day <= 31; ++day) {
    for (int hour = 9; hour < 19; ++hour) {
      const QString start = QStringLiteral("2025-03-%1T%2:00:00+02:00").arg(day, 2, 10, QLatin1Char('0')).arg(hour);
      const QString end = QStringLiteral("2025-03-%1T%2:45:00+02:00").arg(day, 2, 10, QLatin1Char('0')).arg(hour);
      events.append(timed(start, end));
    }
  }
  events.append(allDay("2025-03-01", "2025-04-01"));  // a long one is checked all the same
  const CalendarEventIndex index(events);
  const QDateTime day = *g.date(QStringLiteral("2025-03-15"));
  // The day is passed as both ends of the range. What comes back is a set of candidates: it may
  // hold events that are not on the day, but whatever byDay gives for that day must be among them,
  // as the first loop below checks.
  const QList<CloudRecord> near = index.near(day, day, g);
  // The day's ten, the long one, and at most the two days before it.
  EXPECT_LE(near.size(), 31);
  for (const CloudRecord& event : index.byDay({day}, g).value(0)) EXPECT_TRUE(near.contains(event));
  for (const CloudRecord& event : near) {
    const QDateTime start = *CalendarGeometry::eventInstant(event.fields["start"].toObject()["dateTime"].toString());
    if (event.fields["start"].toObject().contains("date")) continue;
    EXPECT_GE(start, day.addDays(-2));
    EXPECT_LT(start, day.addDays(1));
  }
}

// An index is built once for a list and kept while the list is the same;
// a changed list gets its own.
TEST(CalendarEventIndex, KeptForTheSameListOnly) {
  QList<CloudRecord> events{timed("2025-03-12T10:00:00Z", "2025-03-12T11:00:00Z")};
  // With no earlier index to offer, of() has to build one. The pointer is held to the end of the
  // test, so an index built later cannot happen to get the same address and pass for this one.
  const std::shared_ptr<const CalendarEventIndex> built = CalendarEventIndex::of(events, nullptr);
  ASSERT_TRUE(built);
  const QList<CloudRecord> copy = events;
  EXPECT_EQ(CalendarEventIndex::of(copy, built), built);
  // The copy made above keeps its single event, because a QList separates from its copies when it
  // is changed. It can therefore still serve as the unchanged list further down.
  events.append(timed("2025-03-13T10:00:00Z", "2025-03-13T11:00:00Z"));
  const std::shared_ptr<const CalendarEventIndex> changed = CalendarEventIndex::of(events, built);
  EXPECT_NE(changed, built);
  EXPECT_EQ(changed->events(), events);
  QList<CloudRecord> edited = copy;
  // Same length, one different element: comparing sizes would not notice this change.
  edited[0] = timed("2025-03-14T10:00:00Z", "2025-03-14T11:00:00Z");
  EXPECT_NE(CalendarEventIndex::of(edited, built), built) << "an edit in place is a new list";
  const CalendarGeometry g("UTC");
  // A new pointer alone could still carry old contents, so the new index is also asked for the
  // edited event's own day.
  EXPECT_EQ(CalendarEventIndex::of(edited, built)->byDay({*g.date("2025-03-14")}, g).value(0), edited);
}

// Minutes count from midnight in the geometry's zone: 07:05 UTC on 1 March is 09:05 in Sofia,
// minute 545. The text of a time gives hours and minutes without a date, so 21:30 UTC on 1 July,
// at +03:00, reads "00:30" although it falls on the next day. An event whose times cannot be read
// is shown as "All day", just like a real all-day one.
TEST(CalendarGeometry, MinutesAndTimes) {
  const CalendarGeometry g("Europe/Sofia");
  EXPECT_EQ(g.minute(*CalendarGeometry::eventInstant("2025-03-01T07:05:00Z")), 9 * 60 + 5);
  EXPECT_EQ(g.time(timed("2025-03-01T07:05:00Z", "2025-03-01T08:00:00Z")), "09:05");
  EXPECT_EQ(g.time(timed("2025-07-01T21:30:00.5Z", "2025-07-01T22:00:00Z")), "00:30");
  EXPECT_EQ(g.time(allDay("2025-03-01", "2025-03-02")), "All day");
  EXPECT_EQ(g.time(timed("soon", "later")), "All day");
}

namespace {

// One laid-out slot: start and end in minutes from midnight, lane as a position counted from 0,
// and lanes as the number of lanes its cluster of overlapping events shares.
struct Expected {
  int start, end, lane, lanes;
  friend bool operator==(const Expected&, const Expected&) = default;
};

// Lets a failed comparison print slots readably, such as (540,600,0/2). GoogleTest finds the
// operator through the namespace of Expected, so the two must stay together.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
  return out << "(" << e.start << "," << e.end << "," << e.lane << "/" << e.lanes << ")";
}

// +02:00 is Sofia's offset in winter. It suits the days in early March used below; after the
// change on 30 March the same texts would be an hour off the local clock.
CloudRecord local(const QString& start, const QString& end, const QString& id = QString()) {
  return timed(start + "+02:00", end + "+02:00", id);
}

}  // namespace

// The view starts at minute 480, 08:00. Slots are cut to the view and then made at least 15
// minutes long: 07:59 to 08:01 becomes 480 to 481 and then 480 to 495. Midnight is still the
// limit, so 23:50 to 00:30 ends at 1440. All-day events, cancelled ones and those over by 08:00
// get no slot.
TEST(CalendarGeometry, LayoutTable) {
  const CalendarGeometry g("Europe/Sofia");
  const QDateTime day = *g.date("2025-03-05");
  CloudRecord cancelled = local("2025-03-05T10:00:00", "2025-03-05T11:00:00");
  cancelled.fields["status"] = "cancelled";
  struct Row {
    const char* name;
    QList<CloudRecord> events;
    QList<Expected> expected;
    // Ids in the expected order, each with a leading colon because these events name no calendar.
    // Left empty, the order is checked by the slots alone.
    QStringList ids = {};
  };
  // Events are placed by start, the longer first on equal starts, and otherwise in the order
  // given. In the row with A, B and C, B ends at 600 just as C starts, so C takes over lane 1. All
  // three still report 2 lanes, because A runs past both and holds them in one cluster. Events
  // that merely touch, with nothing spanning them, form separate clusters of one lane.
  const Row rows[] = {
      {"none", {}, {}},
      {"all day only", {allDay("2025-03-05", "2025-03-06")}, {}},
      {"ends at 08:00", {local("2025-03-05T07:00:00", "2025-03-05T08:00:00")}, {}},
      {"07:59 to 08:01", {local("2025-03-05T07:59:00", "2025-03-05T08:01:00")}, {{480, 495, 0, 1}}},
      {"from the day before to 09:00", {local("2025-03-04T20:00:00", "2025-03-05T09:00:00")}, {{480, 540, 0, 1}}},
      {"23:50 to 00:30", {local("2025-03-05T23:50:00", "2025-03-06T00:30:00")}, {{1430, 1440, 0, 1}}},
      {"zero length at 10:00", {local("2025-03-05T10:00:00", "2025-03-05T10:00:00")}, {{600, 615, 0, 1}}},
      {"touching events are two clusters",
       {local("2025-03-05T09:00:00", "2025-03-05T10:00:00"), local("2025-03-05T10:00:00", "2025-03-05T11:00:00")},
       {{540, 600, 0, 1}, {600, 660, 0, 1}}},
      {"a lane freed inside a cluster",
       {local("2025-03-05T09:00:00", "2025-03-05T12:00:00", "A"), local("2025-03-05T09:30:00", "2025-03-05T10:00:00", "B"),
        local("2025-03-05T10:00:00", "2025-03-05T11:00:00", "C")},
       {{540, 720, 0, 2}, {570, 600, 1, 2}, {600, 660, 1, 2}},
       {":A", ":B", ":C"}},
      {"equal starts, longer first",
       {local("2025-03-05T09:00:00", "2025-03-05T10:00:00", "short"),
        local("2025-03-05T09:00:00", "2025-03-05T11:00:00", "long")},
       {{540, 660, 0, 2}, {540, 600, 1, 2}},
       {":long", ":short"}},
      {"equal starts, longer first, other order",
       {local("2025-03-05T09:00:00", "2025-03-05T11:00:00", "long"),
        local("2025-03-05T09:00:00", "2025-03-05T10:00:00", "short")},
       {{540, 660, 0, 2}, {540, 600, 1, 2}},
       {":long", ":short"}},
      {"identical events keep input order",
       {local("2025-03-05T09:00:00", "2025-03-05T10:00:00", "first"),
        local("2025-03-05T09:00:00", "2025-03-05T10:00:00", "second")},
       {{540, 600, 0, 2}, {540, 600, 1, 2}},
       {":first", ":second"}},
      {"cancelled", {cancelled}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto laid = g.layout(row.events, day, 480);
    QList<Expected> got;
    QStringList ids;
    for (const auto& s : laid) {
      got.append({s.start, s.end, s.lane, s.lanes});
      ids << s.id();
    }
    EXPECT_EQ(got, row.expected);
    if (!row.ids.isEmpty()) {
      EXPECT_EQ(ids, row.ids);
    }
  }
}

// Lanes as the boxes are drawn: back-to-back 15-minute events whose boxes
// are 22 points tall sit side by side, not over each other.
TEST(CalendarGeometry, LanesFollowTheDrawnBoxes) {
  const CalendarGeometry g("UTC");
  const QDateTime day = *g.date("2025-03-05");
  const QList<CloudRecord> events{timed("2025-03-05T10:00:00Z", "2025-03-05T10:15:00Z", "a"),
                                  timed("2025-03-05T10:15:00Z", "2025-03-05T10:30:00Z", "b"),
                                  timed("2025-03-05T10:37:00Z", "2025-03-05T11:00:00Z", "c")};
  const auto lanes = [](const QList<CalendarGeometry::Slot>& laid) {
    QList<std::pair<int, int>> out;
    for (const auto& s : laid) out.append({s.lane, s.lanes});
    return out;
  };
  using Lanes = QList<std::pair<int, int>>;
  // By their times the three events do not overlap: 600 to 615, 615 to 630 and 637 to 660. Each is
  // a cluster of its own.
  EXPECT_EQ(lanes(g.layout(events, day, 480)), (Lanes{{0, 1}, {0, 1}, {0, 1}}));
  const auto drawn = g.layout(events, day, 480, 22);
  // With boxes of at least 22 minutes, the first reaches 622 and overlaps the second, which starts
  // at 615, so they share two lanes. The second reaches 637, exactly where the third starts.
  // Touching is not overlapping, so the third has the full width again.
  EXPECT_EQ(lanes(drawn), (Lanes{{0, 2}, {1, 2}, {0, 1}}));
  // The slots keep their times.
  ASSERT_EQ(drawn.size(), 3);
  EXPECT_EQ(drawn[0].end, 615);
  EXPECT_EQ(drawn[1].end, 630);
}

// Checks on random days what the table shows by example: no two overlapping slots share a lane,
// and overlapping slots agree on the number of lanes. Without that agreement, neighbours would be
// drawn with widths from different divisions of the column and could still cover each other.
TEST(CalendarGeometry, LayoutNeverSharesALaneBetweenOverlappingSlots) {
  const CalendarGeometry g("UTC");
  const QDateTime day = *g.date("2025-03-05");
  std::mt19937 random(2025);
  for (int round = 0; round < 200; ++round) {
    QList<CloudRecord> events;
    const int count = 1 + int(random() % 30);
    for (int i = 0; i < count; ++i) {
      // From 23:00 on the day before to 23:59 on the day itself. With lengths of 0 to 239 minutes,
      // events cross the start of the view, run over midnight, or fall outside the view
      // altogether.
      const int start = int(random() % 1500) - 60;
      const int length = int(random() % 240);
      auto text = [&](int minute) { return day.addSecs(qint64(minute) * 60).toUTC().toString(Qt::ISODate); };
      events.append(timed(text(start), text(start + length), QString::number(i)));
    }
    const auto laid = g.layout(events, day, 480);
    for (qsizetype a = 0; a < laid.size(); ++a) {
      EXPECT_GE(laid[a].lanes, 1);
      EXPECT_LT(laid[a].lane, laid[a].lanes);
      EXPECT_GE(laid[a].start, 480);
      EXPECT_LE(laid[a].end, 1440);
      for (qsizetype b = a + 1; b < laid.size(); ++b) {
        const bool overlap = laid[a].start < laid[b].end && laid[b].start < laid[a].end;
        if (overlap) {
          EXPECT_NE(laid[a].lane, laid[b].lane) << "round " << round;
          EXPECT_EQ(laid[a].lanes, laid[b].lanes);
        }
      }
    }
    // The same with boxes at least 22 minutes tall.
    const auto drawn = g.layout(events, day, 480, 22);
    for (qsizetype a = 0; a < drawn.size(); ++a) {
      for (qsizetype b = a + 1; b < drawn.size(); ++b) {
        // The drawn end is worked out again here because a slot keeps the event's own end. It may
        // pass 1440: a slot starting at 1430 has a box that reaches 1452.
        const int endA = std::max(drawn[a].end, drawn[a].start + 22);
        const int endB = std::max(drawn[b].end, drawn[b].start + 22);
        if (drawn[a].start < endB && drawn[b].start < endA) {
          EXPECT_NE(drawn[a].lane, drawn[b].lane) << "round " << round;
          EXPECT_EQ(drawn[a].lanes, drawn[b].lanes);
        }
      }
    }
  }
}

// A rule gets a label in words if the label can say all of it; otherwise it reads "Custom
// schedule", so the owner is not shown a simpler rule than the real one. That covers unknown
// parts, a second line such as EXDATE, a part given twice, COUNT together with UNTIL, and weekdays
// on a monthly rule. WKST is the exception in this table: it is accepted and not mentioned.
TEST(CalendarRecurrence, LabelTable) {
  struct Row {
    QStringList lines;
    QString label;
  };
  const QString custom = "Custom schedule";
  // An interval of 1 reads like none at all, giving "Yearly" rather than "Every 1 years". Weekdays
  // keep the order they were written in, repeats included. UNTIL is read as a plain date of eight
  // ASCII digits, so a value with a time, an impossible date or a full-width digit makes the rule
  // custom. Names and values must be in capitals, and neither a space after a semicolon nor a
  // semicolon at the end is allowed.
  const Row rows[] = {
      {{"RRULE:FREQ=DAILY"}, "Daily"},
      {{"RRULE:FREQ=YEARLY;INTERVAL=1"}, "Yearly"},
      {{"RRULE:FREQ=MONTHLY"}, "Monthly"},
      {{"RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR"}, "Every 2 weeks on Monday, Wednesday, Friday"},
      {{"RRULE:FREQ=WEEKLY;BYDAY=FR,MO"}, "Weekly on Friday, Monday"},
      {{"RRULE:FREQ=WEEKLY;BYDAY=MO,MO"}, "Weekly on Monday, Monday"},
      {{"RRULE:FREQ=MONTHLY;BYDAY=1MO"}, custom},
      {{"RRULE:FREQ=MONTHLY;BYDAY=MO"}, custom},
      {{"RRULE:FREQ=WEEKLY;BYDAY=MO,,WE"}, custom},
      {{"RRULE:FREQ=DAILY;COUNT=1"}, "Daily \u00B7 1 occurrence"},
      {{"RRULE:FREQ=DAILY;COUNT=10"}, "Daily \u00B7 10 occurrences"},
      {{"RRULE:FREQ=DAILY;COUNT=0"}, custom},
      {{"RRULE:FREQ=DAILY;COUNT=x"}, custom},
      {{"RRULE:FREQ=WEEKLY;UNTIL=20251231"}, "Weekly until 31 Dec 2025"},
      {{"RRULE:FREQ=WEEKLY;UNTIL=20250930"}, "Weekly until 30 Sept 2025"},
      {{"RRULE:FREQ=WEEKLY;UNTIL=20251231T235959Z"}, custom},
      {{"RRULE:FREQ=WEEKLY;UNTIL=20250230"}, custom},
      {{"RRULE:FREQ=WEEKLY;COUNT=2;UNTIL=20251231"}, custom},
      {{"RRULE:FREQ=WEEKLY;INTERVAL=3;BYDAY=TU;COUNT=4;WKST=SU"}, "Every 3 weeks on Tuesday \u00B7 4 occurrences"},
      {{"RRULE:FREQ=DAILY;INTERVAL=0"}, custom},
      {{"RRULE:FREQ=DAILY;INTERVAL=-1"}, custom},
      {{"RRULE:FREQ=DAILY;INTERVAL="}, custom},
      {{"RRULE:FREQ=DAILY;INTERVAL=+2"}, "Every 2 days"},
      {{"RRULE:FREQ=DAILY;INTERVAL=99999999999999999999"}, custom},
      {{"RRULE:FREQ=DAILY;INTERVAL=9223372036854775807"}, "Every 9223372036854775807 days"},
      {{"RRULE:FREQ=DAILY; INTERVAL=2"}, custom},
      {{"RRULE:freq=weekly"}, custom},
      {{"RRULE:FREQ=weekly"}, custom},
      {{"RRULE:FREQ=DAILY;"}, custom},
      {{"RRULE:FREQ=MONTHLY;BYMONTHDAY=1"}, custom},
      {{"RRULE:FREQ=DAILY", "EXDATE:20250301"}, custom},
      {{}, custom},
      {{"EXDATE:20250301"}, custom},
      {{"RRULE:FREQ=DAILY;FREQ=DAILY"}, custom},
      {{"RRULE:FREQ=DAILY;COUNT=1=2"}, custom},
      {{"RRULE:INTERVAL=2"}, custom},
      {{"RRULE:FREQ=WEEKLY;UNTIL=2025123１"}, custom},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lines.join(" | ").toStdString());
    EXPECT_EQ(CalendarRecurrence::label(row.lines), row.label);
  }
}

// Reads one optional sign and then ASCII digits to the end of the text, within the range of a
// signed 64-bit number. Both limits are accepted and the values one past them are refused instead
// of wrapping round. The lowest value has no positive counterpart in that type, so a reader that
// stored the digits as a signed number first and negated it afterwards would lose it.
TEST(CalendarRecurrence, IntegerReader) {
  using CalendarRecurrence::integer;
  EXPECT_EQ(integer("0"), 0);
  EXPECT_EQ(integer("+7"), 7);
  EXPECT_EQ(integer("-7"), -7);
  EXPECT_EQ(integer("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(integer("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(integer("9223372036854775808"), std::nullopt);
  EXPECT_EQ(integer("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(integer(""), std::nullopt);
  EXPECT_EQ(integer("+"), std::nullopt);
  EXPECT_EQ(integer(" 1"), std::nullopt);
  EXPECT_EQ(integer("1.0"), std::nullopt);
  EXPECT_EQ(integer("٣"), std::nullopt);
}
