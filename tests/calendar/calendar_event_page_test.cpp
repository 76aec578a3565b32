// The event details sheet and the pure placement rules of the calendar
// views, offscreen.
#include "ui/long_text.h"
#include "ui/plain_button.h"
#include "ui/type_scale.h"
#include "calendar/calendar_recurrence.h"
#include "calendar/views/calendar_event_page.h"
#include "calendar/views/calendar_views.h"

#include <QAbstractButton>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>

#include <cmath>

#include <gtest/gtest.h>

using namespace sylvarin;

namespace {

QJsonObject json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

QStringList render(const CalendarEventPage& page) {
  QStringList out;
  for (const auto& e : page.entries()) out << e.kind + "|" + e.label + "|" + e.value;
  return out;
}

}  // namespace

TEST(CalendarEventPage, SafeURLTable) {
  struct Row {
    QString text;
    bool accepted;
  };
  const Row rows[] = {
      {"https://meet.example.test/abc", true},
      {"http://example.test/path?q=1#f", true},
      {"HTTPS://example.test/", false},
      {"Http://example.test/", false},
      {"ftp://example.test/file", false},
      {"mailto:someone@example.test", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://user@example.test/", false},
      {"https://user:secret@example.test/", false},
      {"https://:secret@example.test/", false},
      {"https://exa mple.test/", false},
      {"", false},
      {"example.test", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.toStdString());
    EXPECT_EQ(CalendarEventPage::safeURL(row.text).has_value(), row.accepted);
  }
}

TEST(CalendarEventPage, PlainTextTable) {
  struct Row {
    QString html;
    QString text;
  };
  const Row rows[] = {
      {"<p>Hello&nbsp;<b>world</b></p>", "Hello world\n"},
      {"a<BR>b<br/>c<br />d<Br   />e", "a\nb\nc\nd\ne"},
      {"<div>one</div><DIV>two</DIV>", "one\ntwo\n"},
      {"&amp;lt;", "<"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"5 &gt; 3 &quot;q&quot;", "5 > 3 &quot;q&quot;"},
      {"  spaced  \n kept ", "  spaced  \n kept "},
      {"<a href=\"https://x.test\">link</a>", "link"},
      {"x < y and y > z", "x  z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.html.toStdString());
    EXPECT_EQ(CalendarEventPage::plainText(row.html), row.text);
  }
}

TEST(CalendarEventPage, WhenTable) {
  const QLocale british(QLocale::English, QLocale::UnitedKingdom);
  struct Row {
    const char* details;
    QString when;
  };
  const Row rows[] = {
      {R"({"start":{"date":"2025-03-01"},"end":{"date":"2025-03-02"}})", "2025-03-01 \u00B7 All day"},
      {R"({"start":{"date":"2025-03-01"},"end":{"date":"2025-03-04"}})", "2025-03-01 \u2013 2025-03-03 \u00B7 All day"},
      {R"({"start":{"date":"2025-03-01"},"end":{"date":"2025-02-30"}})", ""},
      {R"({"start":{"dateTime":"2025-03-01T08:00:00Z"},"end":{"dateTime":"2025-03-01T09:00:00Z"}})",
       "Saturday, 1 March 2025 10:00 \u2013 Saturday, 1 March 2025 11:00"},
      {R"({"start":{"dateTime":"2025-03-01T08:00:00Z"},"end":{"dateTime":"soon"}})", "Saturday, 1 March 2025 10:00"},
      {R"({"start":"2025-03-01"})", ""},
      {R"({})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.details);
    EXPECT_EQ(CalendarEventPage::when(json(row.details), "Europe/Sofia", british), row.when);
  }
}

// A description of 1.2 MB and a repeat rule of 50,000 days: each row's
// label holds only the start, and its "Show all" opens the whole.
TEST(CalendarEventPage, LongDescriptionsAndRulesShowTheirStart) {
  QString description;
  while (description.size() < 1200000) description += QStringLiteral("<p>Agenda item &amp; notes for the review</p>");
  QStringList days;
  for (int i = 0; i < 50000; ++i) days << (i % 2 ? QStringLiteral("MO") : QStringLiteral("FR"));
  QJsonObject details{{"summary", "Long"},
                      {"description", description},
                      {"recurrence", QJsonArray{"RRULE:FREQ=WEEKLY;BYDAY=" + days.join(u',')}}};
  CalendarEventPage page(CloudRecord(QJsonObject{}), details, "UTC", {}, {});
  page.show();
  const struct {
    QString row;
    QString whole;
  } cases[] = {
      {"Description", CalendarEventPage::plainText(description)},
      {"Repeats", CalendarRecurrence::label({"RRULE:FREQ=WEEKLY;BYDAY=" + days.join(u',')})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.toStdString());
    QWidget* block = page.findChild<QWidget*>("row:" + c.row);
    ASSERT_TRUE(block);
    auto* value = block->findChild<QLabel*>("value");
    ASSERT_TRUE(value);
    const LongText::Start start = LongText::start(c.whole, LongText::labelCharacters, LongText::labelLines);
    ASSERT_TRUE(start.cut);
    EXPECT_EQ(value->text(), start.text);
    auto* all = block->findChild<PlainButton*>("showAll");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->title(), LongText::showAllText(c.whole));
    all->click();
    auto* whole = page.findChild<LongTextWhole*>("longTextWhole");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->whole(), c.whole);
    delete whole->window();
  }
  // The rows keep the whole values.
  bool described = false;
  for (const auto& e : page.entries())
    if (e.label == "Description") described = e.value == CalendarEventPage::plainText(description);
  EXPECT_TRUE(described);
  // A short value has no button.
  EXPECT_FALSE(page.findChild<QWidget*>("row:When")->findChild<QAbstractButton*>("showAll"));
}

// The fields an event page shows without "Show all" (the title, a link's
// name and address, a guest, a code) are given to their labels as a start:
// a label lays its whole text out for every width asked and every paint.
TEST(CalendarEventPage, LongTitlesLinksAndGuestsShowTheirStart) {
  const QString huge = QStringLiteral("long words ").repeated(100'000);  // 1.1 M characters
  const QJsonObject details{
      {"summary", huge},
      {"attendees", QJsonArray{QJsonObject{{"displayName", huge}, {"responseStatus", "accepted"}}}},
      {"attachments",
       QJsonArray{QJsonObject{{"title", huge}, {"fileUrl", "https://files.example/a?" + QString(300'000, u'q')}}}},
      {"conferenceData",
       QJsonObject{{"entryPoints", QJsonArray{QJsonObject{{"uri", "https://meet.example/x"}, {"pin", huge}}}}}}};
  CalendarEventPage page(CloudRecord(QJsonObject{}), details, "UTC", {}, {});
  page.show();
  const qsizetype bound = LongText::labelCharacters + 1;
  QStringList labels;
  int cut = 0;
  for (QLabel* label : page.findChildren<QLabel*>()) {
    EXPECT_LE(label->text().size(), bound) << label->text().left(60).toStdString();
    if (label->text().endsWith(QChar(0x2026))) ++cut;
  }
  // The title, the guest's line and the code's line.
  EXPECT_EQ(cut, 3);
  int links = 0;
  for (PlainButton* link : page.findChildren<PlainButton*>("link")) {
    EXPECT_LE(link->title().size(), bound);
    EXPECT_LE(link->toolTip().size(), bound);
    ++links;
  }
  // The meeting's link and the attachment's.
  EXPECT_EQ(links, 2);
  // The page keeps the whole title.
  EXPECT_EQ(page.title(), huge);
}

// An event's box wraps its title into the box on every paint and names it
// for assistive technology: a summary of megabytes gives both its start.
TEST(CalendarViews, ALongSummaryGivesTheEventButtonItsStart) {
  const CalendarGeometry g("UTC");
  const QString huge = QStringLiteral("long words ").repeated(200'000);
  QJsonObject event =
      json(R"({"start":{"dateTime":"2025-03-01T07:05:00Z"},"end":{"dateTime":"2025-03-01T08:00:00Z"}})");
  event["summary"] = huge;
  const struct {
    const char* name;
    bool compact;
  } cases[] = {{"box", false}, {"chip", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CalendarEventButton button(CloudRecord(event), g, c.compact);
    button.resize(160, 80);
    EXPECT_LE(button.title().size(), LongText::labelCharacters + 1);
    EXPECT_TRUE(button.title().startsWith("long words"));
    EXPECT_LE(button.accessibleName().size(), LongText::labelCharacters + 16);
    EXPECT_LE(button.text().size(), LongText::labelCharacters + 1);
    EXPECT_FALSE(button.titleLines().isEmpty());
  }
}

TEST(CalendarEventPage, RowsLinksAndRefusals) {
  const QJsonObject details = json(R"({
    "summary": "Design review",
    "start": {"date": "2025-03-01"}, "end": {"date": "2025-03-02"},
    "location": "Room 4",
    "hangoutLink": "https://meet.test/abc",
    "conferenceData": {"entryPoints": [
      {"uri": "https://meet.test/abc", "label": "Video", "pin": "4829"},
      {"uri": "https://dial.test/x", "meetingCode": "77", "passcode": ""},
      {"uri": "HTTPS://dial.test/upper", "label": "Upper"},
      "not an object"
    ]},
    "description": "<p>Agenda &amp;lt; notes</p>",
    "creator": {"email": "creator@test"},
    "attendees": [{"displayName": "Mira", "responseStatus": "accepted"}, {"email": "ivo@test"}],
    "attendeesOmitted": true,
    "series": {"recurrence": ["RRULE:FREQ=WEEKLY;BYDAY=MO"]},
    "attachments": [{"fileUrl": "https://files.test/a.pdf"}, {"title": "Old", "fileUrl": "file:///tmp/x"}],
    "htmlLink": "https://calendar.test/e/1"
  })");
  CloudRecord event(json(R"({"summary": "Listed title", "calendarSummary": "Work"})"));
  QList<QUrl> opened;
  bool closed = false;
  CalendarEventPage page(event, details, "Europe/Sofia", [&](const QUrl& url) { opened << url; }, [&] { closed = true; });
  EXPECT_EQ(page.title(), "Design review");
  EXPECT_EQ(render(page), (QStringList{
                              "row|When|2025-03-01 \u00B7 All day",
                              "row|Calendar|Work",
                              "row|Location|Room 4",
                              "link|Join meeting|https://meet.test/abc",
                              "line||Pin: 4829",
                              "link|Join meeting|https://dial.test/x",
                              "line||Meetingcode: 77",
                              "row|Description|Agenda < notes\n",
                              "row|Organizer|creator@test",
                              "heading|Guests (partial list)|",
                              "line||Mira \u00B7 accepted",
                              "line||ivo@test \u00B7 ",
                              "row|Repeats|Weekly on Monday",
                              "link|Attachment|https://files.test/a.pdf",
                              "link|Open in Google Calendar|https://calendar.test/e/1",
                          }));
  // Service text never turns into markup.
  for (QLabel* label : page.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  // The links open through the hook; Close asks the sheet to go.
  QList<QAbstractButton*> links;
  for (QAbstractButton* b : page.findChildren<QAbstractButton*>()) {
    if (b->objectName() == "link") links << b;
  }
  ASSERT_EQ(links.size(), 4);
  links.front()->click();
  EXPECT_EQ(opened, QList<QUrl>{QUrl("https://meet.test/abc")});
  page.closeButton()->click();
  EXPECT_TRUE(closed);
}

TEST(CalendarEventPage, OrganizerAndRecurrenceSources) {
  struct Row {
    const char* details;
    QStringList expected;  // the Organizer and Repeats rows
  };
  const Row rows[] = {
      {R"({"organizer": {"displayName": "Mira", "email": "m@test"}, "creator": {"email": "c@test"}})",
       {"row|Organizer|Mira \u00B7 m@test"}},
      {R"({"organizer": "Mira", "creator": {"email": "c@test"}})", {}},
      {R"({"organizer": {}})", {"row|Organizer|"}},
      {R"({"recurrence": [], "series": {"recurrence": ["RRULE:FREQ=DAILY"]}})", {}},
      {R"({"recurrence": ["RRULE:FREQ=DAILY", 5]})", {}},
      {R"({"recurrence": ["RRULE:FREQ=DAILY;COUNT=2"]})", {"row|Repeats|Daily \u00B7 2 occurrences"}},
      {R"({"recurrence": ["RRULE:BYSETPOS=1"]})", {"row|Repeats|Custom schedule"}},
      {R"({"attendees": []})", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.details);
    CalendarEventPage page(CloudRecord(), json(row.details), "UTC", {}, {});
    QStringList got = render(page);
    got.removeIf([](const QString& e) { return e.startsWith("row|When|") || e.startsWith("row|Calendar|"); });
    EXPECT_EQ(got, row.expected);
  }
}

TEST(CalendarViews, SlotRectTable) {
  struct Row {
    const char* name;
    double width;
    CalendarGeometry::Slot slot;
    QRectF rect;
    bool compact;
  };
  auto slot = [](int start, int end, int lane, int lanes) {
    CalendarGeometry::Slot s;
    s.start = start;
    s.end = end;
    s.lane = lane;
    s.lanes = lanes;
    return s;
  };
  const Row rows[] = {
      {"first of three", 300, slot(540, 600, 0, 3), QRectF(3, 60, 94, 60), false},
      {"second of three", 300, slot(540, 600, 1, 3), QRectF(103, 60, 94, 60), false},
      {"third of three", 300, slot(540, 600, 2, 3), QRectF(203, 60, 94, 60), false},
      {"15 minutes", 300, slot(480, 495, 0, 1), QRectF(3, 0, 294, 22), true},
      {"39 minutes", 300, slot(600, 639, 0, 1), QRectF(3, 120, 294, 39), true},
      {"40 minutes", 300, slot(600, 640, 0, 1), QRectF(3, 120, 294, 40), false},
      {"narrow column", 4, slot(600, 660, 1, 2), QRectF(5, 120, 1, 60), false},
      // Boxes that would run past midnight rise to end at the column's foot.
      {"23:50 to 24:00", 300, slot(1430, 1440, 0, 1), QRectF(3, 938, 294, 22), true},
      {"23:45 to 24:00", 300, slot(1425, 1440, 0, 1), QRectF(3, 938, 294, 22), true},
      {"23:38 to 24:00", 300, slot(1418, 1440, 0, 1), QRectF(3, 938, 294, 22), true},
      {"23:00 to 24:00", 300, slot(1380, 1440, 0, 1), QRectF(3, 900, 294, 60), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CalendarTimeline::slotRect(row.width, row.slot), row.rect);
    EXPECT_EQ(CalendarTimeline::isCompact(row.slot), row.compact);
  }
}

TEST(CalendarViews, MonthCellOverflowTable) {
  struct Row {
    int events, shown, more;
  };
  for (const Row& row : {Row{0, 0, 0}, Row{3, 3, 0}, Row{4, 3, 1}, Row{10, 3, 7}}) {
    EXPECT_EQ(CalendarMonthGrid::visibleEvents(row.events), row.shown) << row.events;
    EXPECT_EQ(CalendarMonthGrid::moreCount(row.events), row.more) << row.events;
  }
}

TEST(CalendarViews, EventButtonTextsAndAccessibility) {
  const CalendarGeometry g("Europe/Sofia");
  CalendarEventButton untitled(CloudRecord(json(R"({"start":{"dateTime":"2025-03-01T07:05:00Z"},"end":{"dateTime":"2025-03-01T08:00:00Z"}})")), g, false);
  EXPECT_EQ(untitled.title(), "(No title)");
  EXPECT_EQ(untitled.accessibleName(), ", 09:05");
  CalendarEventButton allDay(CloudRecord(json(R"({"summary":"Fair","start":{"date":"2025-03-01"},"end":{"date":"2025-03-02"}})")), g, true);
  EXPECT_EQ(allDay.accessibleName(), "Fair, All day");
}

// Every line an event box draws lies whole inside the box; a chip's title is
// one line of whole words (its time alone when not even the first word
// fits); other titles wrap at words and show whole
// words only, the last line shown ends with an ellipsis
// when words are left out, and a lane too narrow for the first word shows
// no title; the start time is kept where it fits whole and never cut.
// Whatever is left out is in the tooltip.
TEST(CalendarViews, EventBoxesDrawWholeLinesOnly) {
  const CalendarGeometry g("Europe/Sofia");
  const QFont titleFont = TypeScale::native(14, QFont::Medium);
  const QFontMetricsF title(titleFont);
  const QFontMetricsF time(TypeScale::native(13.125, QFont::Normal));
  const int titleLine = int(std::ceil(title.height()));
  const int timeLine = int(std::ceil(time.height()));
  const int both = 14 + titleLine + 4 + timeLine;  // padding, a title line, the gap, the time
  const auto wide = [&](const QFontMetricsF& metrics, const char* text) {
    return int(std::ceil(metrics.horizontalAdvance(QString::fromUtf8(text)))) + 14;
  };
  struct Row {
    const char* name;
    QString summary;
    bool compact;
    QSize size;
    int titleLines;  // expected count
    bool withTime;
    bool tooltip;
  };
  const Row rows[] = {
      {"a 40-minute event", "Dentist", false, QSize(294, 40), 1, false, true},
      {"room for a line and the time", "Dentist", false, QSize(294, both), 1, true, false},
      {"a point short of it", "Dentist", false, QSize(294, both - 1), 1, false, true},
      {"a 15-minute event", "Stand-up with the whole team", true, QSize(294, 22), 1, false, false},
      {"a month chip", "Quarterly planning", true, QSize(wide(title, "Quarterly planni"), 26), 1, false, true},
      {"a 15-minute box too narrow for its first word", "Testing the release", true,
       QSize(wide(time, "10:00") + 1, 22), 0, true, true},
      {"a 15-minute box too narrow for its time", "Testing the release", true, QSize(wide(time, "10"), 22), 0, false,
       true},
      {"a lane too narrow for any word", "Design review", false, QSize(wide(time, "10"), 105), 0, false, true},
      {"a lane for the time, not the word", "Supercalifragilistic", false, QSize(wide(time, "10:00") + 1, 105), 0,
       true, true},
      {"the second word too wide", "Q3 Supercalifragilistic", false, QSize(wide(title, "Q3 Sup…"), 105), 1, true,
       true},
      {"a long title in a tall box", "Lunch with Cedar Works and friends at the harbour", false, QSize(90, 400), 4, true,
       true},
      {"a lane too narrow for the time", "Review", false, QSize(30, 60), 0, false, true},
      // 40 to 59 minutes: no room for a title line and the time, yet the
      // time alone when the first word does not fit.
      {"a 40-minute lane for the time, not the word", "Supercalifragilistic", false,
       QSize(wide(time, "10:00") + 1, 40), 0, true, true},
      {"a lane a point short of both, for the time only", "Supercalifragilistic", false,
       QSize(wide(time, "10:00") + 1, both - 1), 0, true, true},
      {"a 40-minute lane too narrow for the time", "Supercalifragilistic", false, QSize(wide(time, "10"), 40), 0,
       false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QJsonObject event{{"summary", row.summary},
                      {"start", QJsonObject{{"dateTime", "2025-03-01T08:00:00Z"}}},
                      {"end", QJsonObject{{"dateTime", "2025-03-01T09:00:00Z"}}}};
    CalendarEventButton button(CloudRecord(event), g, row.compact);
    button.setMinimumSize(1, 1);  // as the timeline places its boxes
    button.resize(row.size);
    ASSERT_EQ(button.size(), row.size);
    const QList<CalendarEventButton::Line> lines = button.lines();
    if (row.titleLines > 0) {
      ASSERT_FALSE(lines.isEmpty());
      EXPECT_FALSE(lines.first().time) << "the title comes first";
    }
    const QRectF inside = QRectF(QPointF(0, 0), QSizeF(row.size)).adjusted(0, 1, 0, -1);
    const QStringList words = row.summary.split(' ');
    int titles = 0;
    bool timeShown = false;
    for (const CalendarEventButton::Line& line : lines) {
      SCOPED_TRACE(line.text.toStdString());
      EXPECT_TRUE(inside.contains(line.box)) << "box " << line.box.y() << "+" << line.box.height();
      EXPECT_LE((line.time ? time : title).horizontalAdvance(line.text), line.box.width() + 0.01);
      if (line.time) {
        timeShown = true;
        EXPECT_EQ(line.text, QStringLiteral("10:00"));
        continue;
      }
      ++titles;
      QString text = line.text;
      text.remove(QChar(0x2026));
      // Whole words of the title, never a cut one.
      for (const QString& shown : text.split(' ', Qt::SkipEmptyParts)) {
        EXPECT_TRUE(words.contains(shown)) << shown.toStdString();
      }
    }
    EXPECT_EQ(titles, row.titleLines);
    EXPECT_EQ(timeShown, row.withTime);
    EXPECT_EQ(!button.hoverText().isEmpty(), row.tooltip);
    if (row.tooltip) {
      EXPECT_EQ(button.hoverText(), row.summary + QStringLiteral(", 10:00"));
    }
    EXPECT_EQ(button.accessibleName(), row.summary + QStringLiteral(", 10:00"));
  }
}

// A title from the service keeps its directional controls to itself: an
// override is drawn as an embedding, so "evil" never reads "live".
TEST(CalendarViews, AnOverrideInATitleDoesNotReorderItsLetters) {
  const CalendarGeometry g("Europe/Sofia");
  const QString overridden = QStringLiteral("\u202Elive");
  QJsonObject event{{"summary", overridden},
                    {"start", QJsonObject{{"dateTime", "2025-03-01T08:00:00Z"}}},
                    {"end", QJsonObject{{"dateTime", "2025-03-01T09:00:00Z"}}}};
  CalendarEventButton button(CloudRecord(event), g, false);
  EXPECT_FALSE(button.title().contains(QChar(0x202E)));
  EXPECT_TRUE(button.title().contains(QStringLiteral("live")));
  EXPECT_FALSE(button.accessibleName().contains(QChar(0x202E)));
}

namespace {

CloudRecord named(const char* summary, QJsonObject start, QJsonObject end) {
  return CloudRecord(QJsonObject{{"id", QString::fromLatin1(summary)},
                                 {"summary", QString::fromLatin1(summary)},
                                 {"start", start},
                                 {"end", end}});
}
CloudRecord timedEvent(const char* summary, const char* start, const char* end) {
  return named(summary, QJsonObject{{"dateTime", start}}, QJsonObject{{"dateTime", end}});
}
CloudRecord allDayEvent(const char* summary, const char* start, const char* end) {
  return named(summary, QJsonObject{{"date", start}}, QJsonObject{{"date", end}});
}

QStringList titlesIn(const QWidget* holder) {
  QStringList out;
  for (const CalendarEventButton* b : holder->findChildren<CalendarEventButton*>()) out << b->title();
  out.sort();
  return out;
}

}  // namespace

// Given a month's list, the Day and Week views box exactly the events each
// of their days holds: across midnight, all-day ones in the all-day row
// (shown only when one of the view's days has one), never one of another
// day.
TEST(CalendarViews, TimelineShowsExactlyItsDaysEvents) {
  const CalendarGeometry g("Europe/Sofia");
  QList<CloudRecord> month{
      timedEvent("Review", "2025-03-12T10:00:00+02:00", "2025-03-12T11:00:00+02:00"),
      timedEvent("Night shift", "2025-03-11T23:00:00+02:00", "2025-03-12T09:00:00+02:00"),
      timedEvent("Late call", "2025-03-12T23:00:00+02:00", "2025-03-13T01:00:00+02:00"),
      timedEvent("Ends at midnight", "2025-03-11T20:00:00+02:00", "2025-03-12T00:00:00+02:00"),
      timedEvent("Trip", "2025-03-10T09:00:00+02:00", "2025-03-14T18:00:00+02:00"),
      timedEvent("Stand-up", "2025-03-14T09:00:00+02:00", "2025-03-14T09:15:00+02:00"),
      timedEvent("Next month", "2025-04-12T10:00:00+02:00", "2025-04-12T11:00:00+02:00"),
      allDayEvent("Fair", "2025-03-12", "2025-03-13"),
      allDayEvent("Holiday", "2025-03-20", "2025-03-22"),
  };
  // Many more on other days of the month.
  for (int day = 1; day <= 31; ++day) {
    if (day >= 10 && day <= 16) continue;
    const QString date = QStringLiteral("2025-03-%1").arg(day, 2, 10, QLatin1Char('0'));
    month.append(CloudRecord(QJsonObject{{"summary", "Elsewhere"},
                                         {"start", QJsonObject{{"dateTime", date + "T10:00:00+02:00"}}},
                                         {"end", QJsonObject{{"dateTime", date + "T11:00:00+02:00"}}}}));
  }
  struct Row {
    const char* name;
    const char* date;
    const char* mode;
    const char* column;  // the day looked at
    QStringList grid;    // the titles boxed in its column, sorted
    QStringList allDay;  // in its all-day cell
    bool allDayRow;
  };
  const Row rows[] = {
      {"a day with all kinds", "2025-03-12", "Day", "2025-03-12",
       {"Late call", "Night shift", "Review", "Trip"}, {"Fair"}, true},
      {"the day after", "2025-03-13", "Day", "2025-03-13", {"Trip"}, {}, false},
      {"a day of one short event", "2025-03-14", "Day", "2025-03-14", {"Stand-up", "Trip"}, {}, false},
      {"a day of none", "2025-03-15", "Day", "2025-03-15", {}, {}, false},
      {"an all-day event elsewhere in the month", "2025-03-19", "Day", "2025-03-19", {"Elsewhere"}, {}, false},
      {"the all-day row of a week", "2025-03-12", "Week", "2025-03-13", {"Trip"}, {}, true},
      {"a week's day with an all-day event", "2025-03-12", "Week", "2025-03-12",
       {"Late call", "Night shift", "Review", "Trip"}, {"Fair"}, true},
      {"a two-day all-day event", "2025-03-20", "Week", "2025-03-21", {"Elsewhere"}, {"Holiday"}, true},
  };
  CalendarTimeline timeline({});
  timeline.resize(900, 1100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QList<QDateTime> days = g.days(*g.date(QString::fromLatin1(row.date)), QString::fromLatin1(row.mode));
    timeline.show(days, month, g);
    ASSERT_EQ(timeline.columns().size(), days.size());
    QWidget* column = nullptr;
    for (QWidget* c : timeline.columns())
      if (c->objectName() == QLatin1String(row.column)) column = c;
    ASSERT_TRUE(column);
    EXPECT_EQ(titlesIn(column), row.grid);
    EXPECT_EQ(timeline.allDayRow()->isVisibleTo(&timeline), row.allDayRow);
    QStringList allDay;
    for (QWidget* cell : timeline.allDayRow()->findChildren<QWidget*>(QString::fromLatin1(row.column)))
      if (cell->parentWidget() == timeline.allDayRow() && !cell->isHidden()) allDay << titlesIn(cell);
    EXPECT_EQ(allDay, row.allDay);
    // Every box of the view is of one of its days' events.
    for (QWidget* c : timeline.columns())
      for (const CalendarEventButton* b : c->findChildren<CalendarEventButton*>())
        EXPECT_TRUE(g.onDay(b->event(), *g.date(c->objectName()))) << b->title().toStdString();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}
