/*
 * Checks how the list of conversations and single conversations are read page by page from a cloud
 * whose network is faked. Tests with fixed answers fill the maps of Pages through a Reader, run a
 * read, then compare the rows or messages and often the requests made. Tests of a growing
 * conversation drive Service, which works out its pages from its own state at each request, so the
 * same reader can be tried after every step. The handlers hold pointers to those objects and look
 * at them when a request arrives, so a test may change them between reads. The tests at the end
 * check titles, question visibility and text forms without any request.
 */
#include "chat/conversations.h"
#include "cloud_test_support.h"
#include "cloud/error_description.h"

#include "platform/spawn.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QUrlQuery>

#include <functional>

namespace sylvarin {
namespace {

using testing::errorText;
using testing::FakeCloud;
using testing::FakeResponse;
using testing::SeenRequest;

// A well-formed UUID, since a read of an id such as "c-1" fails with "Invalid conversation."
const QString kID = QStringLiteral("6f1c2a4e-0b7d-4c41-9a55-3c2d1e0f9a01");

// Answers GETs by path and query; anything not listed is a 404.
struct Pages {
  QMap<QString, QByteArray> bodies;  // "path?query" (decoded, items sorted) -> body
  // Looked up before `bodies`, so a key present in both answers with the status.
  QMap<QString, int> statuses;
  // Statuses answered first, one a request, before the body or status above.
  QMap<QString, QList<int>> firstStatuses;
  // Gets each request's key in the order asked, those answered with a fault or a 404 included, so
  // tests can check what was not asked as well.
  QStringList seen;

  // Sorting makes the key independent of the order in which the reader adds its parameters, and
  // full decoding lets tests write JSON cursors plainly. A request for
  // "?limit=100&before=c1&sidebar=1" is filed as "?before=c1&limit=100&sidebar=1". Keys written by
  // hand must therefore have their parameters in sorted order, or they match nothing and the
  // answer is a 404.
  static QString key(const QUrl& url) {
    QUrlQuery query(url);
    auto items = query.queryItems(QUrl::FullyDecoded);
    std::sort(items.begin(), items.end());
    QStringList pairs;
    for (const auto& [k, v] : items) pairs.append(k + QLatin1Char('=') + v);
    return url.path() + (pairs.isEmpty() ? QString() : QLatin1Char('?') + pairs.join(QLatin1Char('&')));
  }
  void install(FakeCloud& fake) {
    // The handler keeps a pointer to this object, so changes made to the maps later count from the
    // next request on, and the object must stay in place while requests can arrive.
    fake.network->handler = [this](const SeenRequest& request) {
      const QString k = key(request.url());
      seen.append(k);
      // `value` reads a copy and adds no empty entry, while `takeFirst` uses up one status. With
      // {503, 502} the first two requests fail and the third falls through to the lookups below.
      if (!firstStatuses.value(k).isEmpty()) return FakeResponse::json(firstStatuses[k].takeFirst(), R"({"error":"no"})");
      if (statuses.contains(k)) return FakeResponse::json(statuses[k], R"({"error":"no"})");
      if (!bodies.contains(k)) return FakeResponse::json(404, R"({"error":"not found"})");
      return FakeResponse::json(200, bodies[k]);
    };
  }
};

// The order of the members matters: `conversations` is built from the cloud inside `fake`, so
// `fake` has to come first.
struct Reader {
  FakeCloud fake;
  Pages pages;
  Conversations conversations{fake.cloud.get()};
  Reader() {
    // Signing in comes before the handler is installed, so whatever it might ask does not show up
    // in `pages.seen`.
    fake.signIn();
    pages.install(fake);
  }
  Conversation read(const QString& id = kID) { return runSync(conversations.read(id, std::nullopt)); }
  QList<CloudRecord> history() { return runSync(conversations.history(std::nullopt)); }
  // `suffix` starts with "&" and lists its parameters in sorted order (history_after,
  // reports_after, reports_plan), because the result is compared with what Pages::key builds.
  QString first(const QString& suffix = QString()) {
    return QStringLiteral("/api/agents/") + kID + QStringLiteral("?conversation=1") + suffix;
  }
  // Asked for once after the pages of a read. Left unlisted it is a 404, which the read accepts:
  // the conversation opens without a native part.
  QString native() { return QStringLiteral("/api/native/agents/") + kID; }
};

// The messages as "id|role|text" with the conversation id written "C".
std::string shown(const Conversation& c) {
  // The replacement ignores case because one test reads the conversation by its id in upper case
  // and expects the same "C".
  QStringList out;
  for (const ChatMessage& m : c.messages)
    out.append(QString(m.id).replace(kID, QStringLiteral("C"), Qt::CaseInsensitive) + QLatin1Char('|') + m.role + '|' + m.text);
  return out.join(QStringLiteral(" / ")).toStdString();
}

// The first request carries an empty `before`, and each later one the `next` of the page before
// it. Row `a` comes on both pages with n 1 and then n 2, and the first is kept, so four listed
// rows give three.
TEST(ConversationHistory, PagesUntilNextIsEmptyKeepingTheFirstRowOfEachID) {
  Reader r;
  const QString path = QStringLiteral("/api/agents/history?before=%1&limit=100&sidebar=1");
  const QString a = QStringLiteral("0a6f4c1e-2b3d-4e5f-8a9b-0c1d2e3f4a01");
  const QString b = QStringLiteral("0a6f4c1e-2b3d-4e5f-8a9b-0c1d2e3f4a02");
  // Upper case is a valid UUID too, and the row's id has to come back exactly as the server wrote
  // it.
  const QString c = QStringLiteral("0A6F4C1E-2B3D-4E5F-8A9B-0C1D2E3F4A03");
  r.pages.bodies[path.arg("")] =
      QStringLiteral(R"({"jobs":[{"id":"%1","n":1},{"id":"%2"}],"next":"c1"})").arg(a, b).toUtf8();
  r.pages.bodies[path.arg("c1")] = QStringLiteral(R"({"jobs":[{"id":"%1","n":2},{"id":"%2"}],"next":""})").arg(a, c).toUtf8();
  const auto rows = r.history();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0].fields.value("n").toInt(), 1);
  EXPECT_EQ(rows[2].id(), c);
  // An empty `next` ends the read, so there is no third request.
  EXPECT_EQ(r.pages.seen.size(), 2);
}

// A row the program could not address (no UUID for an id, or no object at
// all) is left out; the rows around it are listed.
TEST(ConversationHistory, ARowThatCannotBeAddressedCostsOnlyThatRow) {
  const QString good = QStringLiteral("0a6f4c1e-2b3d-4e5f-8a9b-0c1d2e3f4a01");
  struct Row {
    const char* name;
    const char* job;
  };
  // A braced UUID is a form that QUuid would parse, yet it is refused here like the rest: the id
  // has to be the plain 36 characters.
  const Row rows[] = {{"an id that is no UUID", R"({"id":"legacy-7"})"},
                      {"a braced UUID", R"({"id":"{0a6f4c1e-2b3d-4e5f-8a9b-0c1d2e3f4a09}"})"},
                      {"an id with a path in it", R"({"id":"../../session"})"},
                      {"an empty id", R"({"id":""})"},
                      {"a number for an id", R"({"id":7})"},
                      {"no id", R"({"n":"no id"})"},
                      {"not an object", "3"},
                      {"null", "null"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The bad row goes first, so the good one shows that reading continues after a row has been
    // dropped.
    const QByteArray body = QByteArray(R"({"jobs":[)") + row.job + R"(,{"id":")" + good.toUtf8() + R"("}],"next":""})";
    const Conversations::HistoryPage page = Conversations::readHistoryPage(body);
    // `listed` counts the entries of the array before bad ones are dropped. That keeps a page of
    // unusable rows apart from an empty page, which is an error when it comes with a cursor.
    EXPECT_EQ(page.listed, 2);
    ASSERT_EQ(page.rows.size(), 1);
    EXPECT_EQ(page.rows[0].value("id").toString(), good);
  }
}

TEST(ConversationHistory, Failures) {
  const QString path = QStringLiteral("/api/agents/history?before=%1&limit=100&sidebar=1");
  struct Case {
    const char* name;
    QMap<QString, QByteArray> bodies;
    const char* error;
  };
  // A cursor that leads nowhere has to end in an error and not in an endless read. In "repeated
  // cursor" page c1 names c1 again. The ids "a" and "b" are no UUIDs, yet the read still goes on
  // from the first page to the second, since that page did list something.
  const Case cases[] = {
      {"not an object", {{path.arg(""), "[1]"}}, "Invalid cloud response."},
      {"jobs missing", {{path.arg(""), R"({"next":""})"}}, "Could not read conversations."},
      {"jobs not an array", {{path.arg(""), R"({"jobs":{"id":"a"}})"}}, "Could not read conversations."},
      {"repeated cursor",
       {{path.arg(""), R"({"jobs":[{"id":"a"}],"next":"c1"})"}, {path.arg("c1"), R"({"jobs":[{"id":"b"}],"next":"c1"})"}},
       "Conversation history changed. Reload it."},
      {"empty page with a cursor", {{path.arg(""), R"({"jobs":[],"next":"c1"})"}},
       "Conversation history changed. Reload it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    r.pages.bodies = c.bodies;
    EXPECT_EQ(errorText([&] { r.history(); }), QString::fromUtf8(c.error));
  }
}

// A page that meets a passing fault is asked again by itself, that page
// alone: the pages before it are neither asked nor lost. A refusal in words
// is the caller's at once.
TEST(ConversationHistory, APassingFaultAsksThatPageAgainAndARefusalEndsTheRead) {
  const QString path = QStringLiteral("/api/agents/history?before=%1&limit=100&sidebar=1");
  const QString a = QStringLiteral("0a6f4c1e-2b3d-4e5f-8a9b-0c1d2e3f4a01");
  const QString b = QStringLiteral("0a6f4c1e-2b3d-4e5f-8a9b-0c1d2e3f4a02");
  const QString c = QStringLiteral("0a6f4c1e-2b3d-4e5f-8a9b-0c1d2e3f4a03");
  struct Case {
    const char* name;
    // Given as the value of `before`, so "" is the first page.
    QString faulted;  // the page answered first with `statuses`
    QList<int> statuses;
    QStringList seen;  // the pages asked, in order ("", "c1", "c2")
    const char* error;  // empty: all three rows
  };
  // The bound is three requests for a page. With {503, 502} the third request for c1 succeeds and
  // the read goes on to c2; with three 500s it gives up after the third. A 409 is not asked again
  // at all. The error "no" is the text in the body of the faked failure.
  const Case cases[] = {
      {"the first page answered 500 once", "", {500}, {"", "", "c1", "c2"}, ""},
      {"a later page answered 503, then 502", "c1", {503, 502}, {"", "c1", "c1", "c1", "c2"}, ""},
      {"a later page answered 429", "c2", {429}, {"", "c1", "c2", "c2"}, ""},
      {"a later page refused with 409", "c1", {409}, {"", "c1"}, "no"},
      {"a page that fails past the bound", "c1", {500, 500, 500}, {"", "c1", "c1", "c1"}, "no"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Reader r;
    r.pages.bodies[path.arg("")] = QStringLiteral(R"({"jobs":[{"id":"%1"}],"next":"c1"})").arg(a).toUtf8();
    r.pages.bodies[path.arg("c1")] = QStringLiteral(R"({"jobs":[{"id":"%1"}],"next":"c2"})").arg(b).toUtf8();
    // This page has no `next` at all, which ends the read just as an empty one does.
    r.pages.bodies[path.arg("c2")] = QStringLiteral(R"({"jobs":[{"id":"%1"}]})").arg(c).toUtf8();
    r.pages.firstStatuses[path.arg(t.faulted)] = t.statuses;
    ManualClock clock;
    QList<int> told;
    // The retry waits on the test's clock through a pointer, so `clock` has to outlive the read.
    Conversations::PageRetry retry{&clock, RetryBound::times(3), {}};
    // Called once for each fault that is followed by another try, so {503, 502} adds two entries
    // to `told`.
    retry.road.retrying = [&told](int faults, const std::exception_ptr&, Clock::Duration) { told.append(faults); };
    bool done = false;
    QList<CloudRecord> rows;
    QString error;
    // The read is started without blocking, because this test has to move the clock while the read
    // waits. Everything the coroutine uses comes in as a parameter: parameters are copied into its
    // frame, while the captures of a temporary lambda would be gone after the first suspension.
    // The pointers lead to locals of this round of the loop, hence the wait for `done` below.
    spawn([](Conversations* reader, Conversations::PageRetry retry, bool* done, QList<CloudRecord>* rows,
             QString* error) -> QCoro::Task<> {
      try {
        QCoro::Task<QList<CloudRecord>> reading = reader->history(std::nullopt, std::nullopt, std::move(retry));
        *rows = co_await std::move(reading);
      } catch (...) {
        *error = describeError(std::current_exception());
      }
      *done = true;
    }(&r.conversations, retry, &done, &rows, &error));
    // The waits pass on the test's clock, a second at a time, once the
    // road sleeps: nothing depends on how fast the machine is.
    QDeadlineTimer guard(20000);
    // Processing events lets replies arrive and the coroutine resume. The clock moves only while
    // something sleeps on it, so a second is not spent before the wait it is meant for has begun.
    // The guard counts real time and is there to end a test that hangs.
    while (!done && !guard.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (clock.sleeperCount() > 0) clock.advance(std::chrono::seconds(1));
    }
    ASSERT_TRUE(done);
    // Cuts each key down to its `before` value, the form in which the cases list the pages.
    QStringList seen;
    for (const QString& k : std::as_const(r.pages.seen)) {
      const QString before = QUrlQuery(QUrl(k)).queryItemValue(QStringLiteral("before"));
      seen.append(before);
    }
    EXPECT_EQ(seen, t.seen);
    EXPECT_EQ(error, QString::fromUtf8(t.error));
    if (!*t.error) {
      ASSERT_EQ(rows.size(), 3);
      EXPECT_EQ(rows[0].id(), a);
      EXPECT_EQ(rows[2].id(), c);
      // Each fault was reported once before the page was asked again, so the count matches the
      // statuses used up.
      EXPECT_EQ(told.size(), t.statuses.size());
    } else {
      // A failed page throws out of the read, so `rows` is not assigned: the pages already read
      // are not passed off as the whole list.
      EXPECT_TRUE(rows.isEmpty());
    }
  }
}

// The parser's own words ("unterminated array") tell a person nothing.
TEST(ConversationHistory, AReplyThatIsNoJSONReadsAsASentence) {
  const QString path = QStringLiteral("/api/agents/history?before=&limit=100&sidebar=1");
  // Both bodies arrive with status 200, so it is the parsing that fails and not the request. One
  // is JSON cut short, the other is no JSON at all.
  for (const QByteArray& body : {QByteArray(R"({"jobs":[)"), QByteArray("<html>Bad gateway</html>")}) {
    SCOPED_TRACE(body.toStdString());
    Reader r;
    r.pages.bodies[path] = body;
    // Stays empty if nothing is thrown, and then the comparison below fails as well.
    QString text;
    try {
      r.history();
    } catch (...) {
      text = describeError(std::current_exception());
    }
    EXPECT_EQ(text, QStringLiteral("The server's reply could not be read."));
  }
}

// One byte that is not UTF-8 in a title costs only that character: the list
// and the conversation show the same replacement character, and the
// conversation still opens.
TEST(ConversationHistory, AnInvalidByteInATitleReadsAsAReplacementCharacterInTheListAndTheConversation) {
  Reader r;
  const QString path = QStringLiteral("/api/agents/history?before=&limit=100&sidebar=1");
  // The byte e9 opens a UTF-8 sequence that the space after it breaks off. The byte c3 needs a
  // continuation byte and gets 28, which is "(". Each stray byte becomes one U+FFFD, and the "("
  // survives as a character of its own.
  const QByteArray title = QByteArray("Caf\xe9 plan \xc3\x28 notes");
  const QString shownTitle = QStringLiteral("Caf\uFFFD plan \uFFFD( notes");
  // Put together as bytes, since a detour through QString would already replace the invalid ones
  // and the reader would be given clean text.
  r.pages.bodies[path] = QByteArray(R"({"jobs":[{"id":")") + kID.toUtf8() + R"(","title":")" + title + R"("}]})";
  r.pages.bodies[r.first()] = QByteArray(R"({"job":{"id":")") + kID.toUtf8() + R"(","title":")" + title +
                              R"(","state":"completed"}})";
  r.pages.bodies[r.native()] = R"({"protocol":0})";
  const QList<CloudRecord> rows = r.history();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0]["title"], shownTitle);
  const Conversation read = r.read();
  EXPECT_EQ(read.job["title"], shownTitle);
}

// Each answer names a cursor not used before (c1, c2, c3 and so on) and lists a row, so neither
// the check for repeated cursors nor the one for empty pages can end the read. What ends it is the
// page limit, with an error and not with a partial list.
TEST(ConversationHistory, StopsAfterTheLastAllowedPage) {
  Reader r;
  int served = 0;
  // Takes the place of the handler that Reader installed, so `pages` plays no part in this test.
  r.fake.network->handler = [&](const SeenRequest&) {
    ++served;
    return FakeResponse::json(200, QStringLiteral(R"({"jobs":[{"id":"x"}],"next":"c%1"})").arg(served).toUtf8());
  };
  EXPECT_EQ(errorText([&] { r.history(); }), QStringLiteral("Conversation history changed. Reload it."));
  EXPECT_EQ(served, Conversations::maximumPages);
}

TEST(ConversationRead, BuildsMessagesFromEventsResultsAndTheJobsOwnResult) {
  Reader r;
  // The events without text and from the source "other" are left out, as is the result without an
  // id. Result r1 has the text and sequence of event 3 and is not shown again. The event without a
  // `seq` gets its key from `work_id` and `event_id`, giving "w:e-9". The task becomes the first
  // message, and the job's own result, at time 50, the last.
  r.pages.bodies[r.first()] = QStringLiteral(R"({
    "job":{"task":"Plan the week","result":"All planned","updated_at":50,"state":"completed","title":"Week"},
    "result_seq":9,
    "events":[
      {"seq":1,"kind":"user","text":"Also Friday","created_at":10},
      {"seq":2,"kind":"progress","text":"Reading calendar","created_at":20},
      {"seq":3,"kind":"agent","source":"codex","text":"Done reading","created_at":30},
      {"seq":4,"kind":"agent","source":"other","text":"hidden","created_at":31},
      {"seq":5,"kind":"progress","text":"","created_at":32},
      {"event_id":"e-9","work_id":"w","kind":"user","text":"by event id","created_at":33}
    ],
    "results":[
      {"id":"r1","text":"Done reading","result_seq":3,"created_at":30},
      {"id":"r2","text":"Summary","result_seq":0,"created_at":40},
      {"text":"no id"}
    ],
    "files":[{"id":"f2"},{"id":"f1"}],
    "mail_drafts":[{"id":"m1"}],
    "mail_sending":{"id":"m1"}
  })").toUtf8();
  const Conversation c = r.read();
  EXPECT_EQ(shown(c),
            "C:initial|You|Plan the week / C:1|You|Also Friday / C:2|Activity|Reading calendar / "
            "C:3|Sylvarin|Done reading / w:e-9|You|by event id / r2:result|Sylvarin|Summary / "
            "C:result|Sylvarin|All planned");
  ASSERT_EQ(c.files.size(), 2);
  // The files come sorted by id: the page lists f2 before f1.
  EXPECT_EQ(c.files[0].id(), QStringLiteral("f1"));
  EXPECT_EQ(c.mailSending.value("id").toString(), QStringLiteral("m1"));
  EXPECT_EQ(c.statusTitle(), QStringLiteral("Completed"));
  EXPECT_EQ(c.displayTitle(), QStringLiteral("Week"));
  EXPECT_FALSE(c.projection.contains("native"));  // answered 404
}

// The job's result and an entry in `results` count as the same message when both text and time
// agree, and two missing times agree as well. With times 6 and 5 both are shown, since the same
// words may have been given twice.
TEST(ConversationRead, JobResultAlreadyCollectedWithTheSameTimeIsNotRepeated) {
  struct Case {
    const char* name;
    const char* page;
    // Includes the initial message, which is there even without a task: 2 is that one and a single
    // result.
    int expectedMessages;
  };
  const Case cases[] = {
      {"same text and time", R"({"job":{"result":"R","updated_at":5},"results":[{"id":"r","text":"R","created_at":5}]})", 2},
      {"both times missing", R"({"job":{"result":"R"},"results":[{"id":"r","text":"R"}]})", 2},
      {"another time", R"({"job":{"result":"R","updated_at":6},"results":[{"id":"r","text":"R","created_at":5}]})", 3},
      {"no task still opens", R"({"job":{}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    r.pages.bodies[r.first()] = c.page;
    const Conversation read = r.read();
    EXPECT_EQ(read.messages.size(), c.expectedMessages);
    EXPECT_EQ(read.messages[0], (ChatMessage{kID + ":initial", "You", ""}));
  }
}

TEST(ConversationRead, FollowsCursorsAndMergesPagesLaterWins) {
  Reader r;
  // The cursors for the next request come from this page: the history cursor as compact JSON with
  // its keys sorted at every level, so {"b":2,"a":{"z":1,"y":[true]}} is sent as
  // {"a":{"y":[true],"z":1},"b":2}, the report cursor as 12, and the plan from the job's schedule.
  r.pages.bodies[r.first()] =
      R"({"job":{"task":"T","schedule":{"plan_id":"p7"}},"reports_more":true,"reports_cursor":12,
          "history_cursors":{"b":2,"a":{"z":1,"y":[true]}},"events":[{"seq":1,"kind":"user","text":"old"}]})";
  // Here `history_cursors` is a bare string and not an object, so the third request repeats the
  // former history cursor. The text "r-x" is taken as a report cursor just like a number. This job
  // has no schedule, so `reports_plan` goes out empty.
  r.pages.bodies[r.first("&history_after={\"a\":{\"y\":[true],\"z\":1},\"b\":2}&reports_after=12&reports_plan=p7")] =
      R"({"job":{"task":"T2"},"history_more":true,"history_cursors":"bare","reports_cursor":"r-x",
          "events":[{"seq":1,"kind":"user","text":"new"}]})";
  r.pages.bodies[r.first("&history_after={\"a\":{\"y\":[true],\"z\":1},\"b\":2}&reports_after=r-x&reports_plan=")] =
      R"({"job":{"task":"T3","state":"queued"},"events":[{"seq":2,"kind":"progress","text":"p"}]})";
  const Conversation c = r.read();
  // Event 1 came twice under the same key, and the later text "new" took the place of "old". The
  // task likewise is that of the last page.
  EXPECT_EQ(shown(c), "C:initial|You|T3 / C:1|You|new / C:2|Activity|p");
  EXPECT_EQ(r.pages.seen.size(), 4);  // three pages and the native record
  EXPECT_TRUE(c.canRunLocally());
  EXPECT_EQ(c.statusTitle(), QStringLiteral("Queued"));
}

// A read of the newest page goes on from the conversation as held: the last
// page again while it had room for more, the page after it once it was as
// full as the pages before. The held events stay, those read again replace
// theirs by key, and no message shows twice.
TEST(ConversationRead, TheNewestPageGoesOnFromWhatIsHeld) {
  struct Case {
    const char* name;
    QByteArray lastPage;  // the second page of the first read
    QString again;        // the query the newest read starts from
    QByteArray newest;    // its answer
    QString then;         // where the read after that starts
    std::string shown;
  };
  // Serves to build paths that the cases and the later reads share; nothing is read through it.
  Reader paths;
  // The first page ends at event 2 and gives no report cursor, which is sent as 0.
  const QString second = paths.first(R"(&history_after={"events":2}&reports_after=0&reports_plan=)");
  const QString third = paths.first(R"(&history_after={"events":4}&reports_after=1&reports_plan=)");
  // The first page held two events, and that sets what counts as full. In the first case the last
  // page has one event, so it is asked again from cursor 2; the answer brings events 3 and 4,
  // fills the page, and the read after that starts at 4. In the second case events 3 and 4 fill
  // the page, so the read goes on at 4, finds event 5 alone, and starts there again next time.
  const Case cases[] = {
      {"a last page with room is read again",
       R"({"job":{"task":"T"},"history_cursors":{"events":3},"events":[{"seq":3,"kind":"user","text":"three"}]})",
       second,
       R"({"job":{"task":"T","state":"running"},"history_cursors":{"events":4},
           "events":[{"seq":3,"kind":"user","text":"three, edited"},{"seq":4,"kind":"user","text":"four"}]})",
       paths.first(R"(&history_after={"events":4}&reports_after=0&reports_plan=)"),
       "C:initial|You|T / C:1|You|one / C:2|You|two / C:3|You|three, edited / C:4|You|four"},
      {"a full last page goes on after it",
       R"({"job":{"task":"T"},"history_cursors":{"events":4},"reports_cursor":1,
           "results":[{"id":"r1","text":"So far","created_at":4.5}],
           "events":[{"seq":3,"kind":"user","text":"three","created_at":3},
                     {"seq":4,"kind":"user","text":"four","created_at":4}]})",
       third,
       R"({"job":{"task":"T","state":"running"},"history_cursors":{"events":5},"reports_cursor":1,
           "events":[{"seq":5,"kind":"user","text":"five","created_at":5}]})",
       third,
       "C:initial|You|T / C:1|You|one / C:2|You|two / C:3|You|three / C:4|You|four / "
       "r1:result|Sylvarin|So far / C:5|You|five"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    r.pages.bodies[r.first()] = R"({"job":{"task":"T"},"history_more":true,"history_cursors":{"events":2},
        "events":[{"seq":1,"kind":"user","text":"one"},{"seq":2,"kind":"user","text":"two"}]})";
    r.pages.bodies[second] = c.lastPage;
    const Conversation held = r.read();
    // With the old pages gone, asking for anything but the expected page meets a 404 and the read
    // fails.
    r.pages.bodies.clear();
    r.pages.bodies[c.again] = c.newest;
    r.pages.seen.clear();
    const Conversation newest = runSync(r.conversations.readNewest(kID, held, std::nullopt));
    // One page and the native record: the first page is not asked again.
    EXPECT_EQ(r.pages.seen, (QStringList{c.again, r.native()}));
    EXPECT_EQ(shown(newest), c.shown);
    EXPECT_EQ(newest.statusTitle(), QStringLiteral("Running"));
    // A set drops duplicates, so equal sizes mean that no two messages share an id.
    QSet<QString> ids;
    for (const ChatMessage& m : newest.messages) ids.insert(m.id);
    EXPECT_EQ(ids.size(), newest.messages.size());

    // The next read goes on from this one; a page with nothing new changes
    // no message.
    r.pages.bodies[c.then] = R"({"job":{"task":"T","state":"running"}})";
    r.pages.seen.clear();
    const Conversation again = runSync(r.conversations.readNewest(kID, newest, std::nullopt));
    EXPECT_EQ(r.pages.seen, (QStringList{c.then, r.native()}));
    EXPECT_EQ(shown(again), c.shown);
  }

  // What no read of this conversation collected to its end is read whole.
  Reader r;
  r.pages.bodies[r.first()] = R"({"job":{"task":"T"},"history_more":true,"history_cursors":{"events":1},
      "events":[{"seq":1,"kind":"user","text":"one"}]})";
  r.pages.bodies[paths.first(R"(&history_after={"events":1}&reports_after=0&reports_plan=)")] =
      R"({"job":{"task":"T"},"events":[{"seq":2,"kind":"user","text":"two"}]})";
  // Unlike the plain reads elsewhere, this one passes true as a third argument. What it returns
  // does not count as collected to its end, so it cannot be continued from.
  const Conversation part = runSync(r.conversations.read(kID, std::nullopt, true));
  Conversation another = r.read();
  // Everything stays as in a complete read except the conversation id on the held pages, whose
  // last digit differs. That alone has to be enough to refuse them.
  ConversationPages elsewhere = *another.pages;
  elsewhere.id = QStringLiteral("6f1c2a4e-0b7d-4c41-9a55-3c2d1e0f9a02");
  another.pages = std::make_shared<const ConversationPages>(elsewhere);
  // The three held values are a partial read, an empty conversation and pages of another id. Each
  // has to start over at the first page and still give the full text.
  for (const Conversation& held : {part, Conversation(), another}) {
    r.pages.seen.clear();
    const Conversation whole = runSync(r.conversations.readNewest(kID, held, std::nullopt));
    ASSERT_FALSE(r.pages.seen.isEmpty());
    EXPECT_EQ(r.pages.seen.first(), r.first());
    EXPECT_EQ(shown(whole), "C:initial|You|T / C:1|You|one / C:2|You|two");
  }
}

}  // namespace

// A conversation at a service as it grows, paged as a service pages it:
// events by a cursor of how many were sent, results by a cursor of their
// own. The answer of a turn is the job's result until the owner's next
// message keeps it among the results, stamped as `form` says.
namespace conversation_shapes {

// The forms differ in what the reader has to order by. In QuestionsSecond a kept answer has the
// very time of its question and no useful sequence, so time alone cannot place it after the
// question.
enum class Form {
  OwnTimeAndSequence,  // the answer's own time and its place in the sequence
  QuestionsSecond,     // the time of the question it answers, result_seq 0
  NoSequence,          // its own time, no result_seq at all
};

// The steps of a test change this state, and `page` derives each answer from it. `happened`
// records the order that the reader has to reproduce from the stamps alone.
struct Service {
  Form form = Form::OwnTimeAndSequence;
  int eventsPerPage = 100;
  int resultsPerPage = 100;
  // In seconds, and moved by the steps alone, so events can be given exactly the same time.
  double now = 1000;
  // Shared by events and answers, so it orders both. If an event takes 1 and the answer 2, the
  // next event is 3 and the events show a gap.
  qint64 seq = 0;
  QString task;
  QJsonArray events;
  QJsonArray results;
  // Being empty means that the turn is still running; it also decides the job's state and whether
  // `keep` has anything to do.
  QString answer;
  double answerTime = 0;
  qint64 answerSeq = 0;
  double questionTime = 0;
  double updated = 0;
  // The texts in the order they happened.
  QStringList happened;

  // The task is no event and takes no sequence number; it reaches the reader through the job. It
  // counts as the first question, so its time is kept for the answer.
  void start(const QString& text) {
    task = text;
    questionTime = updated = now;
    happened.append(text);
  }
  void event(const QString& kind, const QString& text) {
    ++seq;
    events.append(QJsonObject{{"work_id", kID}, {"seq", double(seq)}, {"kind", kind}, {"text", text},
                              {"created_at", now}});
    updated = now;
    happened.append(text);
  }
  void say(const QString& text) {
    // The old answer has to be kept before `questionTime` moves on, or QuestionsSecond would stamp
    // it with the time of the new question.
    keep();
    event(QStringLiteral("user"), text);
    questionTime = now;
  }
  void report(const QString& text) { event(QStringLiteral("progress"), text); }
  // An answer uses up a sequence number but is not added to the events. A second one before the
  // next `say` would overwrite the first while `happened` lists both, so the steps put a `say`
  // between two replies.
  void reply(const QString& text) {
    answer = text;
    answerSeq = ++seq;
    answerTime = updated = now;
    happened.append(text);
  }
  void keep() {
    // Without an answer nothing is kept, so two messages from the owner in a row add no blank
    // result.
    if (answer.isEmpty()) return;
    QJsonObject kept{{"id", QStringLiteral("turn-%1").arg(results.size() + 1)}, {"text", answer}};
    if (form == Form::OwnTimeAndSequence) {
      kept.insert("created_at", answerTime);
      kept.insert("result_seq", double(answerSeq));
    } else if (form == Form::QuestionsSecond) {
      // In the follow-up steps A is asked at 1005, a report comes at 1006 and the answer at 1007.
      // Kept this way the answer says 1005, earlier than the report it followed, and the reader
      // still has to show it after that report.
      kept.insert("created_at", questionTime);
      kept.insert("result_seq", 0);
    } else {
      kept.insert("created_at", answerTime);
    }
    results.append(kept);
    // Clearing marks the turn as running again and keeps the same answer from being added twice.
    answer.clear();
  }

  QByteArray page(const QUrlQuery& query) const {
    const QString after = query.queryItemValue(QStringLiteral("history_after"), QUrl::FullyDecoded);
    // Without a cursor the page starts at 0. With 3 events a page and 4 in total, the first page
    // covers 0 to 3 and says there is more; the next starts at 3 and holds one.
    const qsizetype from =
        after.isEmpty() ? 0 : QJsonDocument::fromJson(after.toUtf8()).object().value("events").toInteger();
    const qsizetype reportsFrom = query.queryItemValue(QStringLiteral("reports_after")).toLongLong();
    const qsizetype to = std::min<qsizetype>(from + eventsPerPage, events.size());
    const qsizetype reportsTo = std::min<qsizetype>(reportsFrom + resultsPerPage, results.size());
    // The job goes out with every page, not just the last, and with it the answer as long as it
    // has not been kept.
    QJsonObject job{{"task", task}, {"state", answer.isEmpty() ? "running" : "completed"}};
    if (!answer.isEmpty()) {
      job.insert("result", answer);
      job.insert("updated_at", form == Form::QuestionsSecond ? questionTime : updated);
    }
    // Both cursors are sent even when nothing is left, since a later read of the newest page goes
    // on from them. A cursor already at the end gives an empty list, not an error.
    QJsonObject body{{"job", job},
                     {"events", QJsonArray::fromVariantList(events.toVariantList().mid(from, to - from))},
                     {"results", QJsonArray::fromVariantList(results.toVariantList().mid(reportsFrom, reportsTo - reportsFrom))},
                     {"history_more", to < events.size()},
                     {"history_cursors", QJsonObject{{"events", double(to)}}},
                     {"reports_more", reportsTo < results.size()},
                     {"reports_cursor", double(reportsTo)}};
    // The sequence of the answer sits beside the job and not within it. It is the same number that
    // `keep` later writes to the result, so the answer holds its place when it moves there.
    if (!answer.isEmpty() && form == Form::OwnTimeAndSequence) body.insert("result_seq", double(answerSeq));
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
  }

  void install(FakeCloud& fake, int& gets) {
    // Steps taken after this call show in the next answer, because the handler works on this
    // object and not on a copy. The native record is a 404 here.
    fake.network->handler = [this, &gets](const SeenRequest& request) {
      ++gets;
      if (request.url().path() != QStringLiteral("/api/agents/") + kID)
        return FakeResponse::json(404, R"({"error":"not found"})");
      return FakeResponse::json(200, page(QUrlQuery(request.url())));
    };
  }
};

// Compares by text because the id of an answer changes during its life: it belongs to the job at
// first and to an entry of the results once kept.
std::string texts(const Conversation& c) {
  QStringList out;
  for (const ChatMessage& m : c.messages) out.append(m.text);
  return out.join(QStringLiteral(" / ")).toStdString();
}
std::string texts(const QStringList& list) { return list.join(QStringLiteral(" / ")).toStdString(); }

// One step of a conversation's life at the service.
using Step = std::function<void(Service&)>;
// The closures own their text, since they are stored in the cases and run long after the call that
// made them.
Step say(QString text) { return [text](Service& s) { s.say(text); }; }
Step report(QString text) { return [text](Service& s) { s.report(text); }; }
Step reply(QString text) { return [text](Service& s) { s.reply(text); }; }
// Makes nothing happen by itself. Steps without it in between fall in the same second.
Step later(double seconds) { return [seconds](Service& s) { s.now += seconds; }; }
// `count` reports of the agent, a second apart.
Step reports(int count) {
  // The texts start at "Step 0." again on each call, so a conversation with two such steps holds
  // equal texts from different events, and both have to be shown.
  return [count](Service& s) {
    for (int i = 0; i < count; ++i) {
      s.now += 1;
      s.report(QStringLiteral("Step %1.").arg(i));
    }
  };
}

}  // namespace conversation_shapes

namespace {

// Whatever the shape of a conversation and however its service stamps what
// it keeps, a read of the whole conversation and a read of the newest pages
// after the conversation as held give the same messages, each once, in the
// order they happened: a reply after the question it answers.
TEST(ConversationRead, EveryShapeReadsOnceInTheOrderItHappenedWholeOrNewest) {
  using namespace conversation_shapes;
  struct Case {
    const char* name;
    Form form;
    int eventsPerPage;
    int resultsPerPage;
    std::vector<Step> steps;  // read after each
  };
  const std::vector<Step> twoFollowUps = {
      reply("First answer."), later(5), say("A: the second follow-up?"), later(1), report("Looking at A."),
      later(1), reply("You said: A."), later(5), say("B: and the third?"), later(1), report("Looking at B."),
      later(1), reply("You said: B.")};
  // The boundary cases are sized so that questions and answers part. With 3 events a page, two
  // reports and question A fill the first page and B opens the second, while with 1 result a page
  // the answer to A comes on the second page of results. In the long case 11 reports and question
  // A make 12 events, exactly three full pages of 4.
  const Case cases[] = {
      {"the first turn", Form::OwnTimeAndSequence, 100, 100,
       {later(1), report("Reading the task."), later(2), reply("Done.")}},
      {"follow-ups answered", Form::OwnTimeAndSequence, 100, 100, twoFollowUps},
      {"follow-ups answered, kept at the question's second", Form::QuestionsSecond, 100, 100, twoFollowUps},
      {"follow-ups answered, kept without a sequence", Form::NoSequence, 100, 100, twoFollowUps},
      {"a follow-up unanswered", Form::QuestionsSecond, 100, 100,
       {reply("First answer."), later(3), say("A: anything else?"), later(1), report("Looking again.")}},
      {"answers in the same second as their questions", Form::QuestionsSecond, 100, 100,
       {report("Reading."), reply("First answer."), later(1), say("A: now?"), reply("You said: A."), later(1),
        say("B: and now?"), report("Reading B."), reply("You said: B.")}},
      {"the same second, with sequences", Form::OwnTimeAndSequence, 100, 100,
       {reply("First answer."), say("A: now?"), reply("You said: A."), say("B: and now?"), reply("You said: B.")}},
      {"the same second, without sequences", Form::NoSequence, 100, 100,
       {reply("First answer."), later(1), say("A: now?"), reply("You said: A."), later(1), say("B: and now?"),
        report("Reading B."), reply("You said: B.")}},
      {"a page boundary between a question and its answer", Form::OwnTimeAndSequence, 3, 1,
       {reports(2), reply("First answer."), later(1), say("A: across the page?"), later(1), reply("You said: A."),
        later(1), say("B: and the next page?"), reports(3), reply("You said: B."), later(1), say("C: one more.")}},
      {"a page boundary, kept at the question's second", Form::QuestionsSecond, 3, 1,
       {reports(2), reply("First answer."), later(1), say("A: across the page?"), later(1), reply("You said: A."),
        later(1), say("B: and the next page?"), reports(3), reply("You said: B."), later(1), say("C: one more.")}},
      {"a long conversation of full pages", Form::QuestionsSecond, 4, 2,
       {reports(11), reply("First answer."), later(1), say("A: after a full page?"), reports(2),
        reply("You said: A."), later(1), say("B: again?"), later(1), reply("You said: B.")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service;
    service.form = c.form;
    service.eventsPerPage = c.eventsPerPage;
    service.resultsPerPage = c.resultsPerPage;
    service.start("Look at the figures.");
    FakeCloud fake;
    fake.signIn();
    int gets = 0;
    service.install(fake, gets);
    Conversations reader(fake.cloud.get());
    // Held before any step, so the first newest read starts from a conversation that has nothing
    // but its task.
    Conversation held = runSync(reader.read(kID, std::nullopt));
    EXPECT_EQ(texts(held), texts(service.happened));
    for (size_t step = 0; step < c.steps.size(); ++step) {
      SCOPED_TRACE("after step " + std::to_string(step + 1));
      c.steps[step](service);
      const Conversation whole = runSync(reader.read(kID, std::nullopt));
      // Starts from what the previous newest read returned, not from the whole read, so a slip in
      // one step is carried along and shows in the steps after it.
      const Conversation newest = runSync(reader.readNewest(kID, held, std::nullopt));
      EXPECT_EQ(texts(whole), texts(service.happened));
      EXPECT_EQ(texts(newest), texts(service.happened));
      // Stricter than the texts above: ids and roles have to agree as well, whichever way the
      // conversation was read.
      EXPECT_EQ(newest.messages, whole.messages);
      QSet<QString> ids;
      for (const ChatMessage& m : newest.messages) ids.insert(m.id);
      EXPECT_EQ(ids.size(), newest.messages.size());
      held = newest;
    }
  }
}

TEST(ConversationRead, Failures) {
  struct Case {
    const char* name;
    QString id;
    QMap<QString, QByteArray> pages;
    QMap<QString, int> statuses;
    const char* error;
  };
  Reader paths;
  const QString first = paths.first();
  // The first page in these cases gives no history cursor, so `history_after` is left out, and the
  // missing report cursor is sent as 0.
  const QString next = paths.first("&reports_after=0&reports_plan=");
  // In "unchanged cursor" the second page says there is more but still stands at 0, so going on
  // would ask for the same page forever. For the native record a 404 is accepted, but a 500 fails
  // the whole read.
  const Case cases[] = {
      {"not a UUID", "c-1", {}, {}, "Invalid conversation."},
      {"no job", kID, {{first, R"({"events":[]})"}}, {}, "Could not read this conversation."},
      {"no job on a later page", kID, {{first, R"({"job":{},"reports_more":true})"}, {next, R"({"x":1})"}}, {},
       "Could not read this conversation."},
      {"unchanged cursor", kID,
       {{first, R"({"job":{},"reports_more":true})"}, {next, R"({"job":{},"reports_more":true})"}}, {},
       "Could not finish reading this conversation."},
      {"native record fails", kID, {{first, R"({"job":{}})"}}, {{paths.native(), 500}}, "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    r.pages.bodies = c.pages;
    r.pages.statuses = c.statuses;
    const QString text = errorText([&] { r.read(c.id); });
    EXPECT_FALSE(text.isEmpty());
    // "no" marks a case in which any error text will do; the exact words are compared for the
    // others.
    if (QString::fromUtf8(c.error) != QStringLiteral("no")) {
      EXPECT_EQ(text, QString::fromUtf8(c.error));
    }
  }
}

TEST(ConversationRead, NativeRecordOfProtocolOneAddsReceiptsAndPreparation) {
  for (const int protocol : {1, 2}) {
    SCOPED_TRACE(protocol);
    Reader r;
    // The id goes into both paths in the case the caller gave, so the answers have to be filed
    // under the upper-case form.
    const QString upper = kID.toUpper();
    // The result's id is the conversation id followed by ":c1", which gives it the same key as the
    // receipt of claim c1 below.
    r.pages.bodies[QStringLiteral("/api/agents/") + upper + "?conversation=1"] =
        R"({"job":{"task":"T"},"results":[{"id":")" + upper.toUtf8() + R"(:c1","text":"cloud copy","created_at":1}]})";
    r.pages.bodies[QStringLiteral("/api/native/agents/") + upper] =
        QStringLiteral(R"({"protocol":%1,"workflow":"today_preparation","preparation_task":{"title":"Tuesday"},
          "receipts":[{"claim_id":"c1","result":"","error":"It failed","completed_at":7,"event_seq":2},
                      {"claim_id":"c2","result":"Fine"},{"result":"no claim"}]})")
            .arg(protocol)
            .toUtf8();
    const Conversation c = r.read(upper);
    // Receipt c1 replaces "cloud copy" under the shared key and shows its error, since its result
    // is empty. Receipt c2 has no time and comes before c1 at 7, and the receipt without a claim
    // is dropped. The preparation's title takes the place of the task in the first message. With
    // protocol 2 the same record is ignored as a whole.
    if (protocol == 1) {
      EXPECT_TRUE(c.isPreparation());
      EXPECT_EQ(c.displayTitle(), QStringLiteral("Tuesday"));
      EXPECT_EQ(shown(c), "C:initial|Preparation|Tuesday / C:c2:result|Sylvarin|Fine / C:c1:result|Sylvarin|It failed");
    } else {
      EXPECT_FALSE(c.isPreparation());
      EXPECT_FALSE(c.projection.contains("native"));
      EXPECT_EQ(shown(c), "C:initial|You|T / C:c1:result|Sylvarin|cloud copy");
    }
  }
}

TEST(ConversationDerived, QuestionVisibilityAndStatus) {
  // Builds the conversation straight from JSON. `job` is filled in separately because it is a
  // field of its own beside the projection.
  const auto conversation = [](const char* projection) {
    Conversation c;
    c.projection = QJsonDocument::fromJson(projection).object();
    c.job = CloudRecord(c.projection.value("job").toObject());
    return c;
  };
  // The spaces and the line break around the question check that texts are compared trimmed. The
  // cases do the same from the other side with " Which day? ".
  const QList<ChatMessage> asked{{"1", "You", "Hi"}, {"2", "Sylvarin", "  Which day?\n"}};
  const QList<ChatMessage> answered{{"1", "Sylvarin", "Which day?"}, {"2", "You", "Friday"}};
  struct Case {
    const char* name;
    const char* projection;
    QList<ChatMessage> messages;
    bool visible;
  };
  // The place of the question among the messages decides: once the owner has written after it, it
  // counts as answered and is hidden. Without any message from the owner it is still open.
  const Case cases[] = {
      {"posted after the owner's last message", R"({"question":{"message":"Which day?"}})", asked, true},
      {"posted before it", R"({"question":{"message":"Which day?"}})", answered, false},
      {"no messages from the owner", R"({"question":{"message":" Which day? "}})", {{"1", "Sylvarin", "Which day?"}}, true},
      {"empty message", R"({"question":{"message":""}})", asked, false},
      {"no question", R"({})", asked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conversation(c.projection).questionIsVisible(c.messages), c.visible);
  }
  // An empty question object is enough: it outranks the state "queued" in the title and keeps the
  // conversation from being run locally.
  EXPECT_EQ(conversation(R"({"job":{"state":"queued"},"question":{}})").statusTitle(), QStringLiteral("Waiting for reply"));
  EXPECT_FALSE(conversation(R"({"job":{"state":"queued"},"question":{}})").canRunLocally());
  // Each word gets a capital and the rest is lowered, whatever case the service used.
  EXPECT_EQ(conversation(R"({"job":{"state":"nEEDS review"}})").statusTitle(), QStringLiteral("Needs Review"));
  EXPECT_EQ(conversation(R"({"job":{}})").statusTitle(), QString());
}

// Whole numbers lose their fraction, so 7.0 reads "7", and strings come without quotes. Objects
// are compact with sorted keys, the same shape that the history cursors have in the requests
// above.
TEST(ConversationText, TextualForm) {
  EXPECT_EQ(textualForm(QJsonValue(7)), QStringLiteral("7"));
  EXPECT_EQ(textualForm(QJsonValue(7.0)), QStringLiteral("7"));
  EXPECT_EQ(textualForm(QJsonValue(0.5)), QStringLiteral("0.5"));
  EXPECT_EQ(textualForm(QJsonValue("a b")), QStringLiteral("a b"));
  EXPECT_EQ(textualForm(QJsonValue(true)), QStringLiteral("true"));
  EXPECT_EQ(textualForm(QJsonDocument::fromJson(R"({"b":1,"a":[2]})").object()), QStringLiteral(R"({"a":[2],"b":1})"));
}

}  // namespace
}  // namespace sylvarin
