// Day texts and labels in the business zone, under machine zones far from it,
// and the optional-day field.
#include "tasks/views/day_field.h"
#include "tasks/task_date.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDateTime>
#include <QSignalSpy>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <ctime>

namespace sylvarin {
namespace {

// Checks that day texts and labels follow one business zone, Europe/Sofia, whatever zone the
// machine is set to, and that the day field stores days the same way. at() turns a clock reading
// in a named zone into an instant, each test sets a ManualClock to it, and TaskDate and DayField
// read the day from that clock. MachineZone swaps the process's zone meanwhile, so a day taken
// from the machine's local time would show up as a wrong text.
Clock::WallTimePoint at(int year, int month, int day, int hour, int minute, const char* zone) {
  const QDateTime moment(QDate(year, month, day), QTime(hour, minute), QTimeZone(QByteArray(zone)));
  return Clock::WallTimePoint{} + std::chrono::milliseconds(moment.toMSecsSinceEpoch());
}

// Sets the machine's zone for one test.
class MachineZone {
 public:
  // had_ is kept apart from old_ because qgetenv gives an empty array both for an unset variable
  // and for an empty one. Both are read before TZ is overwritten, and tzset() makes the C library
  // take the new value up.
  explicit MachineZone(const char* zone) : old_(qgetenv("TZ")), had_(qEnvironmentVariableIsSet("TZ")) {
    qputenv("TZ", zone);
    tzset();
  }
  ~MachineZone() {
    if (had_) qputenv("TZ", old_); else qunsetenv("TZ");
    tzset();
  }

 private:
  QByteArray old_;
  bool had_;
};

// At noon in Sofia on 14 December it is 00:00 on the 15th in Kiritimati and 23:00 on the 13th in
// Pago Pago, so the list has machines on either side of the business day.
const char* const farZones[] = {"America/New_York", "Europe/Sofia", "Pacific/Kiritimati", "Pacific/Pago_Pago"};

TEST(TaskDate, LabelsAtMidDecember) {
  struct Row {
    const char* day;
    const char* label;
  };
  // Only today and tomorrow get words; yesterday is a plain date, and another year adds the year.
  // Text that is not a real day in strict yyyy-MM-dd form comes back unchanged, trailing space
  // included.
  const Row rows[] = {
      {"2026-12-14", "Today"},       {"2026-12-15", "Tomorrow"},    {"2026-12-13", "13 Dec"},
      {"2026-03-04", "4 Mar"},       {"2027-01-05", "5 Jan 2027"},  {"2025-12-31", "31 Dec 2025"},
      {"", ""},                      {"soon", "soon"},              {"2026-3-4", "2026-3-4"},
      {"2026-02-30", "2026-02-30"},  {"2026-12-14 ", "2026-12-14 "}, {"+026-12-14", "+026-12-14"},
  };
  for (const char* zone : farZones) {
    MachineZone machine(zone);
    ManualClock clock;
    clock.setWall(at(2026, 12, 14, 12, 0, "Europe/Sofia"));
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(zone) + " " + row.day);
      EXPECT_EQ(TaskDate::label(QString::fromUtf8(row.day), clock), QString::fromUtf8(row.label));
    }
    EXPECT_EQ(TaskDate::today(clock), "2026-12-14");
    EXPECT_EQ(TaskDate::tomorrow(clock), "2026-12-15");
  }
}

TEST(TaskDate, EveningInNewYorkIsTheNextDayInTheBusinessZone) {
  MachineZone machine("America/New_York");
  ManualClock clock;
  // 20:00 in New York is 01:00 UTC, which is 03:00 on the 15th in Sofia.
  clock.setWall(at(2026, 12, 14, 20, 0, "America/New_York"));
  EXPECT_EQ(TaskDate::today(clock), "2026-12-15");
  EXPECT_EQ(TaskDate::tomorrow(clock), "2026-12-16");
  EXPECT_EQ(TaskDate::label("2026-12-14", clock), "14 Dec");
  EXPECT_EQ(TaskDate::label("2026-12-15", clock), "Today");
}

TEST(TaskDate, TomorrowCrossesTheYear) {
  for (const char* zone : farZones) {
    SCOPED_TRACE(zone);
    MachineZone machine(zone);
    ManualClock clock;
    // In Kiritimati it is already 11:30 on 1 January, so a tomorrow taken from the machine would
    // be the 2nd.
    clock.setWall(at(2026, 12, 31, 23, 30, "Europe/Sofia"));
    EXPECT_EQ(TaskDate::tomorrow(clock), "2027-01-01");
    EXPECT_EQ(TaskDate::label("2027-01-01", clock), "Tomorrow");
    EXPECT_EQ(TaskDate::label("2027-01-02", clock), "2 Jan 2027");
  }
}

TEST(DayField, SwitchFillsTodayAndEmptiesTheValue) {
  ManualClock clock;
  clock.setWall(at(2026, 12, 14, 23, 30, "Europe/Sofia"));
  DayField field(QStringLiteral("Due date"), QString(), nullptr, &clock);
  QSignalSpy changes(&field, &DayField::valueChanged);
  EXPECT_FALSE(field.toggle()->isChecked());
  EXPECT_FALSE(field.picker()->isEnabled());
  EXPECT_EQ(field.toggle()->text(), "Due date");
  field.toggle()->click();
  EXPECT_EQ(field.value(), "2026-12-14");
  EXPECT_TRUE(field.picker()->isEnabled());
  EXPECT_EQ(field.picker()->date(), QDate(2026, 12, 14));
  field.toggle()->click();
  EXPECT_EQ(field.value(), "");
  EXPECT_FALSE(field.picker()->isEnabled());
  // One signal for each click: filling the picker with today must not report a second change.
  ASSERT_EQ(changes.size(), 2);
  EXPECT_EQ(changes[0][0].toString(), "2026-12-14");
  EXPECT_EQ(changes[1][0].toString(), "");
}

TEST(DayField, PickingFirstOfMarchStoresThatDayInAnyZone) {
  for (const char* zone : farZones) {
    SCOPED_TRACE(zone);
    MachineZone machine(zone);
    ManualClock clock;
    // 01:00 in Sofia is still 23:00 UTC on the 13th.
    clock.setWall(at(2026, 12, 14, 1, 0, "Europe/Sofia"));
    DayField field(QStringLiteral("Until"), QStringLiteral("2026-12-20"), nullptr, &clock);
    EXPECT_EQ(field.picker()->date(), QDate(2026, 12, 20));
    field.picker()->setDate(QDate(2027, 3, 1));
    EXPECT_EQ(field.value(), "2027-03-01");
  }
}

TEST(DayField, AValueThatIsNoDayKeepsTheSwitchOnAndShowsToday) {
  ManualClock clock;
  clock.setWall(at(2026, 12, 14, 12, 0, "Europe/Sofia"));
  DayField field(QStringLiteral("Until"), QStringLiteral("2026-3-4"), nullptr, &clock);
  EXPECT_TRUE(field.toggle()->isChecked());
  EXPECT_TRUE(field.picker()->isEnabled());
  // Today is only what the picker displays; the unreadable value stays until a day is picked.
  EXPECT_EQ(field.picker()->date(), QDate(2026, 12, 14));
  EXPECT_EQ(field.value(), "2026-3-4");
  EXPECT_EQ(DayField::format.string(QDate(2026, 3, 4)), "2026-03-04");
  EXPECT_FALSE(DayField::format.date("2026-3-4").has_value());
}

}  // namespace
}  // namespace sylvarin
