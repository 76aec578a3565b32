// The Calendar page against the stand-in service over real TLS, offscreen.
#include "calendar/views/calendar_page.h"

#include "ui/long_text.h"
#include "ui/plain_button.h"
#include "ui/read_notice_bar.h"
#include "ui/sheet_overlay.h"
#include "app_state_test_support.h"
#include "calendar/views/calendar_event_page.h"
#include "calendar/views/calendar_views.h"
#include "cloud_test_support.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "stand_in_service.h"
#include "ui_test_support.h"
#include "support/notice_text.h"

#include <QCheckBox>
#include <QKeySequence>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QPointer>
#include <QTest>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <QApplication>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

using testing::StandInService;
using testing::StateUnderTest;
using testing::waitUntil;

const QString work = QStringLiteral("work@stand-in.test");
const QString family = QStringLiteral("family@stand-in.test");
const QString other = QStringLiteral("other@stand-in.test");

QJsonObject timedEvent(const QString& id, const QString& summary, const QString& start, const QString& end) {
  return {{"id", id},
          {"summary", summary},
          {"start", QJsonObject{{"dateTime", start}}},
          {"end", QJsonObject{{"dateTime", end}}}};
}

QJsonObject allDayEvent(const QString& id, const QString& summary, const QString& start, const QString& end) {
  return {{"id", id}, {"summary", summary}, {"start", QJsonObject{{"date", start}}}, {"end", QJsonObject{{"date", end}}}};
}

QDateTime sofia(const char* local) {
  const QDateTime parsed = QDateTime::fromString(QString::fromLatin1(local), Qt::ISODate);
  return QDateTime(parsed.date(), parsed.time(), QTimeZone("Europe/Sofia"));
}

class CalendarPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new StandInService; }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(service->started());
    service->control("POST", "/__control/reset");
    // Three calendars: A primary, B selected, C neither; fixed events in March 2025.
    QJsonArray events;
    for (int i = 0; i < 4; ++i) {
      events.append(timedEvent(QStringLiteral("busy-%1").arg(i), QStringLiteral("Visit %1").arg(i),
                               QStringLiteral("2025-03-14T%1:00:00+02:00").arg(9 + i, 2, 10, QLatin1Char('0')),
                               QStringLiteral("2025-03-14T%1:30:00+02:00").arg(9 + i, 2, 10, QLatin1Char('0'))));
    }
    events.append(timedEvent("a", "Overlap A", "2025-03-05T09:00:00+02:00", "2025-03-05T12:00:00+02:00"));
    events.append(timedEvent("b", "Overlap B", "2025-03-05T09:30:00+02:00", "2025-03-05T10:30:00+02:00"));
    events.append(timedEvent("c", "Overlap C", "2025-03-05T10:00:00+02:00", "2025-03-05T11:00:00+02:00"));
    events.append(allDayEvent("fair", "Trade fair", "2025-03-06", "2025-03-08"));
    QJsonObject review = timedEvent("same", "Review", "2025-03-07T14:00:00+02:00", "2025-03-07T15:00:00+02:00");
    review["hangoutLink"] = "https://meet.stand-in.test/x";
    review["description"] = "<p>Hi&nbsp;<b>there</b></p>";
    review["recurringEventId"] = "series-1";
    events.append(review);
    QJsonArray familyEvents{timedEvent("same", "Dinner", "2025-03-07T18:00:00+02:00", "2025-03-07T20:00:00+02:00")};
    service->control("PATCH", "/__control/calendar",
                     {{"calendars", QJsonArray{QJsonObject{{"id", work}, {"summary", "Work"}, {"primary", true}},
                                               QJsonObject{{"id", family}, {"summary", "Family"}, {"selected", true}},
                                               QJsonObject{{"id", other}, {"summary", "Other"}, {"selected", false}}}},
                      {"events", QJsonObject{{work, events}, {family, familyEvents}, {other, QJsonArray{}}}},
                      {"series", QJsonObject{{"series-1", QJsonObject{{"recurrence", QJsonArray{"RRULE:FREQ=WEEKLY;BYDAY=FR"}}}}}}});
    cloud = service->makeCloud(keyring.store());
    s = std::make_unique<StateUnderTest>(cloud.get());
    runSync(state().signIn(StandInService::demoEmail, StandInService::demoPassword));
    ASSERT_TRUE(state().authenticated()) << testing::noticesText(state().notices()).toStdString();
    state().openLink = [this](const QUrl& url) { opened.append(url); };
    service->clearLog();
  }

  void TearDown() override {
    window.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    s.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  AppState& state() { return *s->state; }

  // The page in a window with its own sheet host, shown: its first load runs.
  CalendarPage& openPage(bool connected = true) {
    window = std::make_unique<QWidget>();
    window->resize(1400, 1000);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    new SheetHost(window.get());
    page = new CalendarPage(state(), window.get());
    layout->addWidget(page);
    testing::showWindow(window.get());
    if (connected) {
      EXPECT_TRUE(waitUntil([&] { return page->selectionInitialized() && !page->loading(); }));
    } else {
      EXPECT_TRUE(waitUntil([&] { return !page->account().isEmpty(); }));
    }
    return *page;
  }

  // Sets a date and mode and waits for the refresh to end.
  void showRange(const QDateTime& date, const QString& mode) {
    page->setMode(mode);
    page->setDate(date);
    EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
  }

  // The query items of every events request since the log was cleared.
  QList<QUrlQuery> eventRequests() {
    QList<QUrlQuery> out;
    for (const QJsonValue& entry : service->log()) {
      const QUrl url("https://x" + entry.toObject()["path"].toString());
      if (url.path() == "/api/calendar/events") out.append(QUrlQuery(url));
    }
    return out;
  }

  QStringList eventIds() const {
    QStringList ids;
    for (const CloudRecord& e : page->events()) ids << e.id();
    return ids;
  }

  static inline StandInService* service = nullptr;
  testing::MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> cloud;
  std::unique_ptr<StateUnderTest> s;
  std::unique_ptr<QWidget> window;
  CalendarPage* page = nullptr;
  QList<QUrl> opened;
};

TEST_F(CalendarPageTest, WeekAndMonthAskForTheirDayRanges) {
  openPage();
  EXPECT_EQ(page->zone(), "Europe/Sofia");
  EXPECT_EQ(page->account(), "owner@sylvarin.test");
  service->clearLog();
  showRange(sofia("2025-03-05T15:00:00"), "Week");
  QList<QUrlQuery> asked = eventRequests();
  ASSERT_EQ(asked.size(), 2) << "the primary and the selected calendar, one request each";
  EXPECT_EQ(asked[0].queryItemValue("calendar"), work);
  EXPECT_EQ(asked[1].queryItemValue("calendar"), family);
  for (const QUrlQuery& q : asked) {
    EXPECT_EQ(q.queryItemValue("start"), "2025-03-03");
    EXPECT_EQ(q.queryItemValue("end"), "2025-03-10");
    EXPECT_EQ(q.queryItemValue("timezone"), "Europe/Sofia");
    EXPECT_TRUE(q.hasQueryItem("cursor"));
    EXPECT_EQ(q.queryItemValue("cursor"), "");
  }
  // Same id in two calendars: two events, told apart by their calendar.
  EXPECT_TRUE(eventIds().contains(work + ":same"));
  EXPECT_TRUE(eventIds().contains(family + ":same"));
  const CloudRecord dinner = *std::find_if(page->events().begin(), page->events().end(),
                                            [](const CloudRecord& e) { return e.id() == family + ":same"; });
  EXPECT_EQ(dinner["calendarSummary"], "Family");
  EXPECT_EQ(dinner["eventId"], "same");

  service->clearLog();
  showRange(sofia("2025-03-15T10:00:00"), "Month");
  asked = eventRequests();
  ASSERT_FALSE(asked.isEmpty());
  EXPECT_EQ(asked.front().queryItemValue("start"), "2025-02-24");
  EXPECT_EQ(asked.front().queryItemValue("end"), "2025-04-07");
  EXPECT_EQ(page->monthGrid()->cells().size(), 42);
  EXPECT_EQ(page->titleLabel()->text(), "March 2025");
}

// A check box measures its whole text: a calendar's name of megabytes
// gives its switch its start, and a refresh keeps the same switch.
TEST_F(CalendarPageTest, ALongCalendarNameGivesItsSwitchItsStart) {
  const QString huge = QStringLiteral("Team & family ").repeated(80'000);  // 1.1 M characters
  service->control("PATCH", "/__control/calendar",
                   {{"calendars", QJsonArray{QJsonObject{{"id", work}, {"summary", huge}, {"primary", true}}}}});
  openPage();
  ASSERT_EQ(page->calendarSwitches().size(), 1);
  QPointer<QCheckBox> box = page->calendarSwitches()[0];
  // Each ampersand doubled, and an ellipsis.
  EXPECT_LE(box->text().size(), 2 * LongText::labelCharacters + 1);
  EXPECT_TRUE(box->text().startsWith("Team && family"));
  page->refreshButton()->click();
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(page->calendarSwitches().value(0), box.data()) << "a refresh made the switch again";
}

TEST_F(CalendarPageTest, AnAmpersandInACalendarsNameIsShownAsWritten) {
  service->control("PATCH", "/__control/calendar",
                   {{"calendars", QJsonArray{QJsonObject{{"id", work}, {"summary", "R&D"}, {"primary", true}}}}});
  openPage();
  ASSERT_EQ(page->calendarSwitches().size(), 1);
  const QString text = page->calendarSwitches()[0]->text();
  EXPECT_TRUE(QKeySequence::mnemonic(text).isEmpty()) << text.toStdString();
  EXPECT_EQ(text, "R&&D");
}

// The switches are the same boxes after a refresh and after a toggle, so
// keyboard focus and a screen reader's place stay on them, whatever the name.
TEST_F(CalendarPageTest, RefreshesAndTogglesKeepTheSwitches) {
  struct Row {
    const char* name;
    QString summary;
  };
  const Row rows[] = {{"a plain name", "Work"}, {"an ampersand", "R&D"}, {"two ampersands", "A && B & C"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service->control("PATCH", "/__control/calendar",
                     {{"calendars", QJsonArray{QJsonObject{{"id", work}, {"summary", row.summary}, {"primary", true}},
                                               QJsonObject{{"id", family}, {"summary", "Family"}, {"selected", true}}}}});
    openPage();
    ASSERT_EQ(page->calendarSwitches().size(), 2);
    QPointer<QCheckBox> box = page->calendarSwitches()[0];
    box->setFocus();
    page->refreshButton()->click();
    EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(page->calendarSwitches().value(0), box.data()) << "a refresh made the switch again";
    box->click();
    EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
    QCoreApplication::processEvents();
    ASSERT_TRUE(box);
    EXPECT_EQ(page->calendarSwitches().value(0), box.data()) << "a toggle made the switch again";
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(box->hasFocus());
    window.reset();
    QCoreApplication::processEvents();
  }
}

TEST_F(CalendarPageTest, DefaultSelectionOnceThenTheOwnersChoiceIsKept) {
  openPage();
  EXPECT_EQ(page->enabled(), (QSet<QString>{work, family}));
  ASSERT_EQ(page->calendarSwitches().size(), 3);
  QCheckBox* familySwitch = page->calendarSwitches()[1];
  EXPECT_EQ(familySwitch->text(), "Family");
  familySwitch->click();
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_EQ(page->enabled(), QSet<QString>{work});
  page->refreshButton()->click();
  EXPECT_TRUE(waitUntil([&] { return !page->loading() && !page->calendarSwitches().isEmpty(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(page->enabled(), QSet<QString>{work}) << "a refresh keeps the switched-off calendar off";
  // A calendar that disappeared is forgotten.
  service->control("PATCH", "/__control/calendar",
                   {{"calendars", QJsonArray{QJsonObject{{"id", family}, {"summary", "Family"}, {"selected", true}}}}});
  page->refreshButton()->click();
  EXPECT_TRUE(waitUntil([&] { return page->calendars().size() == 1 && !page->loading(); }));
  EXPECT_TRUE(page->enabled().isEmpty());
  // With nothing enabled a refresh asks nothing and clears events and error.
  service->clearLog();
  page->move(1);
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_TRUE(eventRequests().isEmpty());
  EXPECT_TRUE(page->events().isEmpty());
  EXPECT_TRUE(page->error().isEmpty());
}

TEST_F(CalendarPageTest, RepeatedCursorsStopWithTheirSentence) {
  openPage();
  for (const char* list : {"calendars", "events"}) {
    SCOPED_TRACE(list);
    service->control("PATCH", "/__control/calendar", {{"repeat_cursor", list}});
    page->refreshButton()->click();
    EXPECT_TRUE(waitUntil([&] { return page->error() == "Calendar pagination changed. Refresh again."; }));
    EXPECT_TRUE(page->errorLabel()->isVisible());
    service->control("PATCH", "/__control/calendar", {{"repeat_cursor", ""}});
    page->refreshButton()->click();
    EXPECT_TRUE(waitUntil([&] { return page->error().isEmpty() && !page->loading(); })) << "a good refresh clears it";
  }
}

TEST_F(CalendarPageTest, HeldRepliesAreDroppedWhenOvertaken) {
  openPage();
  showRange(sofia("2025-03-05T15:00:00"), "Week");
  ASSERT_TRUE(eventIds().contains(work + ":a"));
  // A date change while the first reply is held: only the later range lands.
  service->setFaults(QJsonArray{QJsonObject{{"path", "/api/calendar/events"}, {"action", QJsonObject{{"hold", true}}}}});
  page->setDate(sofia("2025-03-14T10:00:00"));
  EXPECT_TRUE(waitUntil([&] { return !eventRequests().isEmpty(); }));
  page->setDate(sofia("2025-01-08T10:00:00"));
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_TRUE(page->events().isEmpty());
  service->control("POST", "/__control/release");
  for (int i = 0; i < 20; ++i) QTest::qWait(10);
  EXPECT_TRUE(page->events().isEmpty()) << "the held week of 14 March arrived late and was dropped";

  // Leaving the page drops what is outstanding.
  service->setFaults(QJsonArray{QJsonObject{{"path", "/api/calendar/events"}, {"action", QJsonObject{{"hold", true}}}}});
  service->clearLog();
  page->setDate(sofia("2025-03-05T10:00:00"));
  EXPECT_TRUE(waitUntil([&] { return !eventRequests().isEmpty(); }));
  page->hide();
  service->control("POST", "/__control/release");
  for (int i = 0; i < 20; ++i) QTest::qWait(10);
  EXPECT_TRUE(page->events().isEmpty());

  // So does signing out.
  page->show();
  service->setFaults(QJsonArray{QJsonObject{{"path", "/api/calendar/events"}, {"action", QJsonObject{{"hold", true}}}}});
  service->clearLog();
  page->setDate(sofia("2025-03-06T10:00:00"));
  EXPECT_TRUE(waitUntil([&] { return !eventRequests().isEmpty(); }));
  runSync(state().signOut(std::nullopt));
  service->control("POST", "/__control/release");
  for (int i = 0; i < 20; ++i) QTest::qWait(10);
  EXPECT_TRUE(page->events().isEmpty());
  EXPECT_TRUE(page->error().isEmpty());
}

// Closing the main window to the tray hides the page without leaving it: a
// refresh held across it still lands and ends its loading.
TEST_F(CalendarPageTest, ARefreshHeldWhileTheWindowIsHiddenStillLands) {
  openPage();
  showRange(sofia("2025-01-08T10:00:00"), "Week");
  ASSERT_TRUE(page->events().isEmpty());
  service->setFaults(QJsonArray{QJsonObject{{"path", "/api/calendar/events"}, {"action", QJsonObject{{"hold", true}}}}});
  service->clearLog();
  page->setDate(sofia("2025-03-05T15:00:00"));
  EXPECT_TRUE(waitUntil([&] { return !eventRequests().isEmpty(); }));
  window->hide();
  QCoreApplication::processEvents();
  testing::showWindow(window.get());
  service->setFaults(QJsonArray{});
  service->control("POST", "/__control/release");
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }, 5000)) << "the spinner stops";
  EXPECT_TRUE(eventIds().contains(work + ":a"));
}

TEST_F(CalendarPageTest, MovingByPeriods) {
  openPage();
  struct Row {
    const char* name;
    const char* from;
    QString mode;
    int step;
    const char* to;  // Sofia wall time
  };
  const Row rows[] = {
      {"31 January + 1 month", "2025-01-31T15:20:00", "Month", 1, "2025-02-01T00:00:00"},
      {"month back", "2025-03-31T08:00:00", "Month", -1, "2025-02-01T00:00:00"},
      {"week across the spring change", "2025-03-27T10:00:00", "Week", 1, "2025-04-03T10:00:00"},
      {"week back across it", "2025-04-03T10:00:00", "Week", -1, "2025-03-27T10:00:00"},
      {"a day", "2025-03-29T23:30:00", "Day", 1, "2025-03-30T23:30:00"},
      {"another mode moves by weeks", "2025-03-05T12:00:00", "Fortnight", 1, "2025-03-12T12:00:00"},
      // 03:00 to 03:59 does not exist on 30 March 2025 in Sofia (10:30 in
      // Tokyo is such a time): the step lands the same way past the gap.
      {"a day onto the skipped hour", "2025-03-29T03:30:00", "Day", 1, "2025-03-30T04:30:00"},
      {"a day back onto it", "2025-03-31T03:30:00", "Day", -1, "2025-03-30T04:30:00"},
      {"a week onto it", "2025-03-23T03:30:00", "Week", 1, "2025-03-30T04:30:00"},
      {"a week back onto it", "2025-04-06T03:00:00", "Week", -1, "2025-03-30T04:00:00"},
      {"the hour's last minute", "2025-03-29T03:59:00", "Day", 1, "2025-03-30T04:59:00"},
      {"the hour after it is whole", "2025-03-29T04:00:00", "Day", 1, "2025-03-30T04:00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    page->setMode(row.mode);
    page->setDate(sofia(row.from));
    page->move(row.step);
    EXPECT_EQ(page->date().toTimeZone(QTimeZone("Europe/Sofia")).toString(Qt::ISODate).left(19), QString(row.to));
  }
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
}

// A load changes the page's state several times; the timeline is drawn
// again only when what it shows changed, so a box under the pointer is the
// same box throughout (a click on it is never lost). A rebuild that must
// happen keeps keyboard focus on the item the owner was on (by its day or
// event), never sending it out of the page.
TEST_F(CalendarPageTest, ARefreshKeepsTheBoxesAndFocusStaysWhereTheOwnerWas) {
  openPage();
  showRange(sofia("2025-03-05T15:00:00"), "Week");
  CalendarTimeline* timeline = page->timeline();
  ASSERT_EQ(timeline->headers().size(), 7);
  QPointer<QAbstractButton> header = timeline->headers()[4];
  QPointer<CalendarEventButton> event = timeline->findChildren<CalendarEventButton*>().value(0);
  ASSERT_TRUE(event);
  const QString eventName = event->objectName();
  page->refreshButton()->click();
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(timeline->headers().value(4), header.data()) << "a refresh of the same events drew the headers again";
  EXPECT_TRUE(event) << "a refresh of the same events made the boxes again";
  // Another week: drawn once for its days and once for its events, not
  // again when the load ends.
  const int before = timeline->drawings();
  showRange(sofia("2025-03-12T15:00:00"), "Week");
  QCoreApplication::processEvents();
  EXPECT_LE(timeline->drawings() - before, 2);
  showRange(sofia("2025-03-05T15:00:00"), "Week");
  QCoreApplication::processEvents();
  header = timeline->headers().value(4);

  // Week to Day from a day's header: the Day view's header of that day has
  // the focus.
  ASSERT_TRUE(header);
  header->setFocus();
  ASSERT_TRUE(header->hasFocus());
  header->click();
  EXPECT_EQ(page->mode(), "Day");
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
  QCoreApplication::processEvents();
  QWidget* focused = QApplication::focusWidget();
  ASSERT_TRUE(focused);
  EXPECT_TRUE(timeline->isAncestorOf(focused)) << focused->metaObject()->className();
  EXPECT_EQ(focused->objectName(), "2025-03-07");

  // An event's box that is made again (another week and back) keeps it too.
  showRange(sofia("2025-03-05T15:00:00"), "Week");
  QCoreApplication::processEvents();
  CalendarEventButton* box = timeline->findChild<CalendarEventButton*>(eventName);
  ASSERT_TRUE(box);
  box->setFocus();
  page->move(1);
  page->move(-1);
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
  QCoreApplication::processEvents();
  focused = QApplication::focusWidget();
  ASSERT_TRUE(focused);
  EXPECT_TRUE(page->isAncestorOf(focused)) << focused->metaObject()->className();
}

TEST_F(CalendarPageTest, TimelinePlacesOverlapsAndOpensDetails) {
  openPage();
  showRange(sofia("2025-03-05T15:00:00"), "Week");
  CalendarTimeline* timeline = page->timeline();
  ASSERT_TRUE(timeline->isVisible());
  ASSERT_EQ(timeline->columns().size(), 7);
  EXPECT_TRUE(timeline->allDayRow()->isVisible());
  QWidget* wednesday = timeline->columns()[2];
  EXPECT_EQ(wednesday->objectName(), "2025-03-05");
  wednesday->setFixedWidth(300);
  QCoreApplication::processEvents();
  QList<CalendarEventButton*> buttons = wednesday->findChildren<CalendarEventButton*>();
  ASSERT_EQ(buttons.size(), 3);
  QList<QRect> boxes;
  for (CalendarEventButton* b : buttons) boxes << b->geometry();
  // A 09:00–12:00 lane 0, B 09:30–10:30 lane 1, C 10:00–11:00 lane 2.
  EXPECT_EQ(boxes, (QList<QRect>{QRect(3, 60, 94, 180), QRect(103, 90, 94, 60), QRect(203, 120, 94, 60)}));
  // A column header opens that day.
  timeline->headers()[4]->click();
  EXPECT_EQ(page->mode(), "Day");
  EXPECT_EQ(page->geometry().key(page->date()), "2025-03-07");
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));

  // An event's details arrive and are shown as a sheet; its links pass safeURL.
  CalendarEventButton* review = nullptr;
  for (CalendarEventButton* b : page->timeline()->findChildren<CalendarEventButton*>()) {
    if (b->title() == "Review") review = b;
  }
  ASSERT_TRUE(review);
  review->click();
  EXPECT_TRUE(waitUntil([&] { return page->selected().has_value(); }));
  ASSERT_TRUE(page->detailsSheet());
  auto* details = qobject_cast<CalendarEventPage*>(page->detailsSheet()->content());
  ASSERT_TRUE(details);
  QStringList rows;
  for (const auto& e : details->entries()) rows << e.label + "=" + e.value;
  EXPECT_TRUE(rows.contains("Calendar=Work"));
  EXPECT_TRUE(rows.contains("Description=Hi there\n"));
  EXPECT_TRUE(rows.contains("Repeats=Weekly on Friday")) << "from the series";
  EXPECT_TRUE(rows.contains("Join meeting=https://meet.stand-in.test/x"));
  details->closeButton()->click();
  QCoreApplication::processEvents();
  EXPECT_FALSE(page->selected().has_value());
}

TEST_F(CalendarPageTest, MonthCellsOverflowIntoTheDayView) {
  openPage();
  showRange(sofia("2025-03-15T10:00:00"), "Month");
  QWidget* cell = nullptr;
  for (QWidget* c : page->monthGrid()->cells()) {
    if (c->objectName() == "2025-03-14") cell = c;
  }
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->findChildren<CalendarEventButton*>().size(), 3);
  QAbstractButton* more = cell->findChild<QAbstractButton*>("more");
  ASSERT_TRUE(more);
  EXPECT_EQ(static_cast<PlainButton*>(more)->title(), "+1 more");
  more->setFocus();
  ASSERT_TRUE(more->hasFocus());
  more->click();
  EXPECT_EQ(page->mode(), "Day");
  // The keyboard follows to the day shown, not to the next control of the
  // window.
  ASSERT_FALSE(page->timeline()->headers().isEmpty());
  // The Day view is drawn again as its events come: the day's new header
  // takes the focus once it shows.
  EXPECT_TRUE(waitUntil([&] {
    return !page->timeline()->headers().isEmpty() && QApplication::focusWidget() == page->timeline()->headers().first();
  }));
  EXPECT_EQ(page->geometry().key(page->date()), "2025-03-14");
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
  ASSERT_EQ(page->timeline()->columns().size(), 1);
  EXPECT_EQ(page->timeline()->columns()[0]->findChildren<CalendarEventButton*>().size(), 4);
}

// A click on a month cell's day number goes straight to that day: the
// timeline is drawn for it once, the month is not drawn again for the new
// date on the way, and the events asked for are the day's.
TEST_F(CalendarPageTest, ADayNumberOpensTheDayWithoutDrawingTheMonthAgain) {
  openPage();
  showRange(sofia("2025-03-15T10:00:00"), "Month");
  QWidget* cell = nullptr;
  for (QWidget* c : page->monthGrid()->cells()) {
    if (c->objectName() == "2025-03-14") cell = c;
  }
  ASSERT_TRUE(cell);
  auto* number = cell->findChild<QAbstractButton*>("dayNumber");
  ASSERT_TRUE(number);
  const int month = page->monthGrid()->drawings();
  const int timeline = page->timeline()->drawings();
  service->clearLog();
  number->click();
  EXPECT_EQ(page->mode(), "Day");
  EXPECT_EQ(page->geometry().key(page->date()), "2025-03-14");
  EXPECT_EQ(page->monthGrid()->drawings(), month) << "the month was drawn again on the way to the day";
  EXPECT_EQ(page->timeline()->drawings(), timeline + 1);
  EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
  const QList<QUrlQuery> requests = eventRequests();
  EXPECT_FALSE(requests.isEmpty());
  for (const QUrlQuery& query : requests) {
    EXPECT_EQ(query.queryItemValue("start"), "2025-03-14");
    EXPECT_EQ(query.queryItemValue("end"), "2025-03-15");
  }
  EXPECT_EQ(page->monthGrid()->drawings(), month);
  ASSERT_EQ(page->timeline()->columns().size(), 1);
  EXPECT_EQ(page->timeline()->columns()[0]->findChildren<CalendarEventButton*>().size(), 4);
}

// However small the window, a month cell is never squeezed below what it
// holds: its day number and chips are whole and do not overlap.
TEST_F(CalendarPageTest, MonthCellsHoldTheirContentWhole) {
  struct Row {
    const char* name;
    QSize window;
  };
  const Row rows[] = {{"a large window", QSize(1400, 1000)}, {"a small window", QSize(900, 560)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    openPage();
    window->resize(row.window);
    showRange(sofia("2025-03-15T10:00:00"), "Month");
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    ASSERT_EQ(page->monthGrid()->cells().size(), 42);
    for (QWidget* cell : page->monthGrid()->cells()) {
      SCOPED_TRACE(cell->objectName().toStdString());
      QList<QWidget*> parts;
      for (QWidget* child : cell->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->isVisibleTo(cell)) parts.append(child);
      }
      ASSERT_FALSE(parts.isEmpty());
      for (qsizetype i = 0; i < parts.size(); ++i) {
        EXPECT_TRUE(cell->rect().contains(parts[i]->geometry())) << parts[i]->objectName().toStdString();
        EXPECT_GE(parts[i]->height(), parts[i]->minimumSizeHint().height()) << parts[i]->objectName().toStdString();
        for (qsizetype j = i + 1; j < parts.size(); ++j) {
          EXPECT_FALSE(parts[i]->geometry().intersects(parts[j]->geometry()));
        }
      }
    }
    window.reset();
    QCoreApplication::processEvents();
  }
}

// The month fits the width the page has: with the chat sidebar at its widest
// (420) beside a window of 1200 points (a 2400-pixel screen at scale 2), the
// Sunday column stood behind a horizontal scroll bar.
TEST_F(CalendarPageTest, TheMonthFitsTheWidthThePageHas) {
  struct Row {
    const char* name;
    int width;
  };
  const Row rows[] = {{"beside the widest sidebar", 1200 - 420},
                      {"beside the widest sidebar and its grip", 1200 - 420 - 8},
                      {"a wide window", 1400}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    openPage();
    showRange(sofia("2025-03-15T10:00:00"), "Month");
    window->resize(row.width, 800);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(window->width(), row.width);
    EXPECT_LE(page->width(), row.width);
    QScrollArea* scroll = nullptr;
    for (QWidget* w = page->monthGrid(); w && !scroll; w = w->parentWidget()) scroll = qobject_cast<QScrollArea*>(w);
    ASSERT_TRUE(scroll);
    EXPECT_LE(scroll->geometry().right(), page->width());
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    ASSERT_EQ(page->monthGrid()->cells().size(), 42);
    const QWidget* viewport = scroll->viewport();
    for (qsizetype i = 6; i < 42; i += 7) {
      const QWidget* sunday = page->monthGrid()->cells()[i];
      const QRect inView(sunday->mapTo(viewport, QPoint(0, 0)), sunday->size());
      EXPECT_GE(inView.left(), 0);
      EXPECT_LE(inView.right(), viewport->width() - 1) << sunday->objectName().toStdString();
      EXPECT_GE(sunday->width(), 65);
    }
    window.reset();
    QCoreApplication::processEvents();
  }
}

TEST_F(CalendarPageTest, NotConnectedOffersTheConnection) {
  service->control("PATCH", "/__control/calendar", {{"connection", QJsonObject{{"connected", false}}}});
  openPage(false);
  EXPECT_TRUE(page->calendars().isEmpty());
  EXPECT_TRUE(page->connectButton()->isVisible());
  EXPECT_FALSE(page->monthGrid()->isVisible());
  page->connectButton()->click();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0].path(), "/");
  EXPECT_EQ(opened[0].query(), "view=calendar");
  EXPECT_EQ(opened[0].host(), Cloud::origin().host());
}

// A service that hands out a new cursor on every page: the page stops at its
// cap with the pagination sentence instead of looping for ever.
TEST(CalendarPagePaging, EndlessCursorsStopAtTheCap) {
  testing::FakeCloud fake;
  fake.signIn(QStringLiteral("acct-1"));
  StateUnderTest s(fake.cloud.get());
  int served = 0;
  fake.network->handler = [&](const testing::SeenRequest& request) {
    const QString path = request.url().path();
    if (path == "/api/session" || path == "/api/login") {
      testing::FakeResponse r = testing::FakeResponse::json(
          200, R"({"authenticated":true,"csrf":"tok-1","account_id":"acct-1","email":"o@test"})");
      r.add("Set-Cookie", "__Host-vezivud_session=s1; Path=/; Secure; HttpOnly");
      return r;
    }
    if (path == "/api/calendar/connection") return testing::FakeResponse::json(200, R"({"connected":true,"timezone":"UTC"})");
    if (path == "/api/calendar/calendars") {
      ++served;
      return testing::FakeResponse::json(200, QStringLiteral(R"({"items":[],"next":"c%1"})").arg(served).toUtf8());
    }
    return testing::FakeResponse::json(200, "{}");
  };
  runSync(s->signIn(QStringLiteral("o@test"), QStringLiteral("pw")));
  ASSERT_TRUE(s->authenticated());
  CalendarPage page(*s.state);
  runSync(page.load(), std::chrono::seconds(120));
  EXPECT_EQ(served, CalendarPage::maximumPages);
  EXPECT_EQ(page.error(), "Calendar pagination changed. Refresh again.");
}

// One passing fault on any read of the calendar: the page says it is
// retrying with a Retry beside it, never the service's raw text, and the
// read is made again by itself a second later.
TEST_F(CalendarPageTest, OneFaultOnTheCalendarIsReadAgainByItself) {
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    const char* path;
    QJsonObject action;
    QString said;
  };
  const QString lists = QStringLiteral("Could not load the calendar — retrying.");
  const QString events = QStringLiteral("Could not load the calendar's events — retrying.");
  const Row rows[] = {
      {"the connection", "/api/calendar/connection", {{"status", 500}, {"body", QJsonObject{{"error", "boom"}}}}, lists},
      {"the calendar list", "/api/calendar/calendars", {{"status", 503}}, lists},
      {"the events", "/api/calendar/events", {{"status", 500}, {"body", QJsonObject{{"error", "boom"}}}}, events},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The week of the fixed events is the page's first.
    s->clock.setWall(Clock::WallTimePoint{} +
                     std::chrono::milliseconds(sofia("2025-03-05T15:00:00").toMSecsSinceEpoch()));
    service->setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", row.path}, {"action", row.action}}});
    window = std::make_unique<QWidget>();
    window->resize(1400, 1000);
    auto* layout = new QVBoxLayout(window.get());
    new SheetHost(window.get());
    page = new CalendarPage(state(), window.get());
    layout->addWidget(page);
    testing::showWindow(window.get());
    ASSERT_TRUE(waitUntil([&] { return page->readNotice()->isVisible(); }));
    EXPECT_EQ(page->readNotice()->text(), row.said);
    EXPECT_TRUE(page->readNotice()->retryButton()->isVisible());
    EXPECT_FALSE(page->errorLabel()->isVisible()) << page->error().toStdString();
    EXPECT_FALSE(page->error().contains("boom"));
    s->clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return eventIds().contains(work + ":a") && !page->loading(); }));
    EXPECT_FALSE(page->readNotice()->isVisible());
    EXPECT_TRUE(page->error().isEmpty());
    window.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
}

// A calendar the service keeps failing: once the round gives out the page
// keeps the failure in words with Retry, asks again by itself 30 s later,
// and the owner's Retry loads it at once.
TEST_F(CalendarPageTest, ACalendarThatKeepsFailingIsAskedAgainLaterAndOnRetry) {
  using namespace std::chrono_literals;
  s->clock.setWall(Clock::WallTimePoint{} + std::chrono::milliseconds(sofia("2025-03-05T15:00:00").toMSecsSinceEpoch()));
  service->setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/calendar/events"}, {"times", 0},
                                            {"action", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "boom"}}}}}}});
  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  new SheetHost(window.get());
  page = new CalendarPage(state(), window.get());
  layout->addWidget(page);
  testing::showWindow(window.get());
  auto asked = [&] { return eventRequests().size(); };
  const QString gaveOut = QStringLiteral(
      "Could not load the calendar's events: the Sylvarin service is not answering. Sylvarin asks again in 30 seconds.");
  // The round: the first read and three more after 1, 2 and 4 s.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(waitUntil([&] { return asked() == i && s->clock.sleeperCount() > 0; })) << i;
    if (i < 4) s->clock.advance(std::chrono::seconds(1 << (i - 1)));
  }
  ASSERT_TRUE(waitUntil([&] { return page->readNotice()->text() == gaveOut; })) << page->readNotice()->text().toStdString();
  EXPECT_TRUE(page->readNotice()->retryButton()->isVisible());
  EXPECT_FALSE(page->errorLabel()->isVisible());
  s->clock.advance(30s);
  ASSERT_TRUE(waitUntil([&] { return asked() == 5; })) << "the later round, by itself";
  service->setFaults(QJsonArray{});
  QTest::mouseClick(page->readNotice()->retryButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return eventIds().contains(work + ":a") && !page->loading(); }));
  EXPECT_FALSE(page->readNotice()->isVisible());
}

}  // namespace
}  // namespace sylvarin
