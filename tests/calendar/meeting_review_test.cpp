/*
 * Checks the rules behind reviewing a meeting proposal: which text is shown, what an edit may
 * contain, and when sending or booking is enabled. The calls are static and take JSON objects,
 * field maps or flags, so no service, window or event loop is involved. Tables of rows drive the
 * larger tests, and a trace names the row that failed. The edit path is tested in both directions:
 * editFields turns a proposal into strings for the form, and applyEdit turns such strings into a
 * proposal or an error text.
 */
#include "calendar/meeting_review.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace sylvarin;

namespace {

// Malformed text, or a top-level value that is not an object, gives an empty object and no error,
// so a typo in a row behaves like "{}".
QJsonObject json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

// A set of fields that applyEdit accepts, so a row that changes one key tests that key alone. The
// spaces round the title feed the trimming check, and "Office" beside the mode "online" lets the
// test see the location being cleared.
QMap<QString, QString> goodFields() {
  return {{"guests", "Ana@Example.test, ivo@example.test"},
          {"title", " Catch-up "},
          {"purpose", "Review"},
          {"agenda", "1. Results"},
          {"date", "2026-01-05"},
          {"time", "10:00"},
          {"mode", "online"},
          {"location", "Office"},
          {"duration", "45"}};
}

}  // namespace

TEST(MeetingReview, ReviewTextTable) {
  struct Row {
    const char* proposal;
    QString key;
    QString text;
  };
  // The rows pin down the fallbacks by JSON type. The mode is compared with its case, so
  // "In-person" counts as online and "Office" gives way to Google Meet. A duration must be a whole
  // JSON number: "45" and 45.5 become 30, while 300 is shown although an edit would refuse it. One
  // bad slot blanks both date and time even beside a good slot, but the separators stay. One bad
  // guest empties the whole list.
  const Row rows[] = {
      {"{}", "format", "Online \u00B7 Google Meet \u00B7 30 minutes"},
      {"{}", "when", " \u00B7  \u00B7 "},
      {R"({"mode":"in-person","location":"Office","duration":45})", "format", "In person \u00B7 Office \u00B7 45 minutes"},
      {R"({"mode":"In-person","location":"Office","duration":45})", "format", "Online \u00B7 Google Meet \u00B7 45 minutes"},
      {R"({"duration":"45"})", "format", "Online \u00B7 Google Meet \u00B7 30 minutes"},
      {R"({"duration":45.5})", "format", "Online \u00B7 Google Meet \u00B7 30 minutes"},
      {R"({"duration":300})", "format", "Online \u00B7 Google Meet \u00B7 300 minutes"},
      {R"({"slots":[{"date":"2026-01-05","time":"10:00"}],"timezone":"Europe/Sofia"})", "when",
       "2026-01-05 \u00B7 10:00 \u00B7 Europe/Sofia"},
      {R"({"slots":[{"date":"2026-01-05","time":10}],"timezone":"UTC"})", "when", " \u00B7  \u00B7 UTC"},
      {R"({"slots":[{"date":"a","time":"b"},{"date":1}]})", "when", " \u00B7  \u00B7 "},
      {R"({"guests":["a@x.test","b@x.test"]})", "guests", "a@x.test, b@x.test"},
      {R"({"guests":["a@x.test",5]})", "guests", ""},
      {R"({"title":7,"agenda":"A"})", "title", ""},
      {R"({"agenda":"A"})", "agenda", "A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.proposal) + " " + row.key.toStdString());
    EXPECT_EQ(MeetingReview::reviewText(row.key, json(row.proposal)), row.text);
  }
}

// The duration "x" is not a number, so the form opens with 30, the same fallback as the review
// text. The mode keeps its stored value "in-person", not the label "In person" that the review
// shows.
TEST(MeetingReview, EditFieldsLoadTheProposal) {
  const auto fields = MeetingReview::editFields(
      json(R"({"title":"T","guests":["a@x.test","b@x.test"],"duration":"x","slots":[{"date":"d","time":"t"}],"mode":"in-person"})"));
  EXPECT_EQ(fields.value("guests"), "a@x.test, b@x.test");
  EXPECT_EQ(fields.value("duration"), "30");
  EXPECT_EQ(fields.value("date"), "d");
  EXPECT_EQ(fields.value("time"), "t");
  EXPECT_EQ(fields.value("purpose"), "");
  EXPECT_EQ(fields.value("mode"), "in-person");
}

TEST(MeetingReview, ApplyEditTable) {
  const QString duration = "Choose a duration from 15 to 240 minutes.";
  const QString invitees = "Enter invitees, title, purpose and shared agenda.";
  // The duration of 300 lies above the limit of 240, so the row "300 unchanged" shows that a value
  // already in the review gets no exemption.
  const QJsonObject review = json(R"({"entity_id":"e","summary":"S","timezone":"Europe/Sofia","duration":300})");
  struct Row {
    const char* name;
    QMap<QString, QString> change;
    QString error;
    bool noReview = false;
  };
  QStringList twenty, twentyOne;
  // Entries g0 to g19 go to twenty and g20 alone to twentyOne. The next line puts the twenty in
  // front, giving 20 and 21 distinct addresses, one list on each side of the limit.
  for (int i = 0; i < 21; ++i) (i < 20 ? twenty : twentyOne) << QStringLiteral("g%1@x.test").arg(i);
  twentyOne = twenty + twentyOne;
  // The duration text must be a bare whole number: "+45" passes, " 45" and "45 min" do not. The
  // duration error wins when other fields are wrong too. A title is refused when empty, but one
  // made of spaces gets through.
  const Row rows[] = {
      {"15 minutes", {{"duration", "15"}}, ""},
      {"240 minutes", {{"duration", "240"}}, ""},
      {"+45", {{"duration", "+45"}}, ""},
      {"14", {{"duration", "14"}}, duration},
      {"241", {{"duration", "241"}}, duration},
      {"leading space", {{"duration", " 45"}}, duration},
      {"with a word", {{"duration", "45 min"}}, duration},
      {"300 unchanged", {{"duration", "300"}}, duration},
      {"no review", {}, duration, true},
      {"both wrong: duration first", {{"duration", "x"}, {"title", ""}}, duration},
      {"20 invitees", {{"guests", twenty.join(",")}}, ""},
      {"21 invitees", {{"guests", twentyOne.join(",")}}, invitees},
      {"commas only", {{"guests", ",,,"}}, invitees},
      {"blank entry", {{"guests", "a@x.test, , b@x.test"}}, invitees},
      {"no at sign", {{"guests", "ana"}}, invitees},
      {"space inside", {{"guests", "a na@x.test"}}, invitees},
      {"empty title", {{"title", ""}}, invitees},
      {"title of spaces passes", {{"title", "   "}}, ""},
      {"empty agenda", {{"agenda", ""}}, invitees},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh copy, so a change made for one row cannot leak into the next.
    auto fields = goodFields();
    for (auto it = row.change.begin(); it != row.change.end(); ++it) fields[it.key()] = it.value();
    const auto result = MeetingReview::applyEdit(fields, row.noReview ? std::nullopt : std::optional<QJsonObject>(review));
    if (row.error.isEmpty()) {
      // The streamed std::get runs just when the assertion fails, so it does not throw for an
      // accepted edit, which holds no QString.
      ASSERT_TRUE(std::holds_alternative<QJsonObject>(result)) << std::get<QString>(result).toStdString();
    } else {
      ASSERT_TRUE(std::holds_alternative<QString>(result));
      EXPECT_EQ(std::get<QString>(result), row.error);
    }
  }
  // What an accepted edit stores.
  auto fields = goodFields();
  // Two spellings of one address: entries are compared after lower-casing, so these three become
  // two, in order of first appearance.
  fields["guests"] = "Ana@Example.test, ana@example.test,ivo@example.test";
  const QJsonObject edited = std::get<QJsonObject>(MeetingReview::applyEdit(fields, review));
  EXPECT_EQ(edited["guests"].toArray(), (QJsonArray{"ana@example.test", "ivo@example.test"}));
  EXPECT_EQ(edited["title"].toString(), "Catch-up");
  // toInteger gives 0 for a JSON string, so 45 also proves that the form's text was stored as a
  // number.
  EXPECT_EQ(edited["duration"].toInteger(), 45);
  EXPECT_EQ(edited["location"].toString(), "") << "online clears the location";
  EXPECT_EQ(edited["slots"].toArray(), (QJsonArray{QJsonObject{{"date", "2026-01-05"}, {"time", "10:00"}}}));
  EXPECT_EQ(edited["entity_id"].toString(), "e");
  EXPECT_EQ(edited["summary"].toString(), "S");
  fields["mode"] = "in-person";
  fields["location"] = " Office ";
  EXPECT_EQ(std::get<QJsonObject>(MeetingReview::applyEdit(fields, review))["location"].toString(), "Office");
}

TEST(MeetingReview, BookingReadyAndWarningTable) {
  struct Row {
    const char* calendar;
    const char* review;  // nullptr: no review
    bool ready;
    bool warning;
  };
  // Booking must be the JSON value true, not the string "true", and the two time zones must match;
  // two missing zones count as a match. The warning needs a zone on the calendar, so a calendar
  // without one is not ready for a Europe/Sofia review, yet gives no warning.
  const Row rows[] = {
      {R"({"booking":true})", "{}", true, false},
      {R"({"booking":true,"timezone":"Europe/Sofia"})", "{}", false, true},
      {R"({"booking":true})", R"({"timezone":"Europe/Sofia"})", false, false},
      {R"({"booking":true,"timezone":"Europe/Sofia"})", R"({"timezone":"Europe/Sofia"})", true, false},
      {R"({"booking":true,"timezone":"Europe/Sofia"})", R"({"timezone":"UTC"})", false, true},
      {R"({"booking":"true","timezone":"UTC"})", R"({"timezone":"UTC"})", false, false},
      {R"({"booking":true,"timezone":"UTC"})", nullptr, false, true},
      {R"({"booking":true,"timezone":"UTC"})", R"({"timezone":5})", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.calendar) + " / " + (row.review ? row.review : "none"));
    // Keeps a missing review apart from an empty one: bookingReady receives nullopt, while
    // timeZoneWarning needs an object and gets an empty one.
    const std::optional<QJsonObject> review = row.review ? std::optional<QJsonObject>(json(row.review)) : std::nullopt;
    EXPECT_EQ(MeetingReview::bookingReady(json(row.calendar), review), row.ready);
    EXPECT_EQ(MeetingReview::timeZoneWarning(json(row.calendar), review.value_or(QJsonObject())), row.warning);
  }
}

TEST(MeetingReview, SendEnablingAndStatusTables) {
  struct Send {
    const char* name;
    bool busy, pending;
    QString note;
    bool active, question, enabled;
  };
  // An empty note is fine for a new proposal, but a question needs an answer that is more than
  // whitespace. Active work blocks sending unless it has asked a question.
  const Send sends[] = {
      {"idle proposal, empty note", false, false, "", false, false, true},
      {"busy", true, false, "x", false, false, false},
      {"pending", false, true, "x", false, false, false},
      {"1,000 graphemes", false, false, QString(1000, 'x'), false, false, true},
      {"1,001 graphemes", false, false, QString(1001, 'x'), false, false, false},
      {"active without question", false, false, "x", true, false, false},
      {"active with question", false, false, "Tuesday", true, true, true},
      {"question with blank note", false, false, " \n ", true, true, false},
  };
  for (const Send& row : sends) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(MeetingReview::canSend(row.busy, row.pending, row.note, row.active, row.question), row.enabled);
  }
  struct Status {
    QString state;
    bool active, question;
    QString line;
  };
  const Status statuses[] = {
      {"queued", true, false, "Waiting for the local agent..."},
      {"running", true, false, "Reviewing the relationship and checking availability..."},
      {"stopping", true, false, "Stopping proposal..."},
      {"running", true, true, ""},
      {"terminated", false, false, "Proposal stopped."},
      {"completed", false, false, ""},
      {"", false, false, ""},
  };
  for (const Status& row : statuses) {
    SCOPED_TRACE(row.state.toStdString());
    EXPECT_EQ(MeetingReview::statusLine(row.state, row.active, row.question), row.line);
  }
}

TEST(MeetingReview, PreparationTexts) {
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  struct Row {
    const char* preparation;
    QString status;
  };
  // 1767268800 is noon UTC on 1 January 2026, so the expected day is the same in zones up to
  // twelve hours behind UTC and less than twelve ahead. A fraction of a second is accepted, a
  // timestamp given as text is not.
  const Row rows[] = {
      {R"({"refreshing":true,"updated_at":1767225600})", "New information \u00B7 Showing the last saved preparation."},
      {R"({"refreshing":"true","updated_at":1767268800})", "Jan 1, 2026"},
      {R"({"refreshing":false,"updated_at":1767268800.5})", "Jan 1, 2026"},
      {R"({"updated_at":"1767268800"})", ""},
      {R"({})", ""},
      // Out of range: a bad date like any other, never an undefined conversion.
      {R"({"updated_at":1e300})", ""},
      {R"({"updated_at":-9.3e15})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.preparation);
    EXPECT_EQ(MeetingReview::preparationStatus(json(row.preparation), english), row.status);
  }
  // A locale whose long date ends with the weekday writes its own
  // abbreviated date, with nothing left dangling.
  EXPECT_EQ(MeetingReview::preparationStatus(json(R"({"updated_at":1767268800})"),
                                             QLocale(QLocale::Hungarian, QLocale::Hungary)),
            "2026. jan. 1.");
  // An array is joined by line breaks only when its entries are all strings; a single number
  // empties the whole section instead of being skipped.
  EXPECT_EQ(MeetingReview::sectionText(QJsonArray{"a", "b"}), "a\nb");
  EXPECT_EQ(MeetingReview::sectionText(QJsonArray{"a", 1}), "");
  EXPECT_EQ(MeetingReview::sectionText("text"), "text");
  EXPECT_EQ(MeetingReview::sectionText(5), "");
  EXPECT_EQ(MeetingReview::sectionText(QJsonValue()), "");
}
