// AppState over a fake network: fields, change notices, restore and sign-in
// guards, shutdown order.
#include "app_state_test_support.h"
#include "support/held_files.h"
#include "cloud_test_support.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "platform/sha256.h"
#include "chat/chat_drafts.h"
#include "cloud/account_directory.h"
#include "cloud/private_json_file.h"
#include "support/setup_writes.h"
#include "support/notice_text.h"

#include <QJsonDocument>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

using testing::FakeCloud;
using testing::FakeResponse;
using testing::SeenRequest;
using testing::SetupWrites;
using testing::StateUnderTest;
using testing::waitUntil;
using Field = AppState::Field;
using namespace std::chrono_literals;

// Answers like the service for a signed-out client that signs in as
// "acct-1"; the workspace endpoints fail.
FakeResponse service(const SeenRequest& request) {
  // The path alone picks the answer; method and body are not looked at. A path other than the two
  // named ones gets the 500, so a state that signs in through here always ends up signed in with a
  // workspace that would not load.
  const QString path = request.url().path();
  if (path == QLatin1String("/api/session"))
    return FakeResponse::json(200, R"({"authenticated":false,"csrf":"t0"})");
  if (path == QLatin1String("/api/login")) {
    FakeResponse r = FakeResponse::json(
        200, R"({"authenticated":true,"csrf":"t1","account_id":"acct-1","email":"owner@example.test"})");
    // A cookie with the __Host- prefix is only valid with Secure, with Path=/ and without a
    // Domain, so these attributes have to stay together.
    r.add("Set-Cookie", "__Host-vezivud_session=s1; Path=/; Secure; HttpOnly");
    return r;
  }
  return FakeResponse::json(500, R"({"error":"The workspace is unavailable."})");
}

// Nothing is restored here, so loading is still true: it starts that way and only the end of a
// restore takes it back. The values checked are the fallbacks that later tests compare against,
// such as the width 245 and the zoom 0.86.
TEST(AppStateFields, InitialValuesWithoutStoredPreferences) {
  FakeCloud cloud;
  StateUnderTest s(cloud.cloud.get());
  EXPECT_EQ(s->sidebarWidth(), 245);
  EXPECT_FALSE(s->forest());
  EXPECT_TRUE(s->motion());
  EXPECT_TRUE(s->sound());
  EXPECT_EQ(s->zoom(), 0.86);
  EXPECT_EQ(s->taskFilter(), QStringLiteral("next"));
  EXPECT_EQ(s->newVarrowParent(), QStringLiteral("wendrel"));
  EXPECT_EQ(s->chatVarrow(), QStringLiteral("wendrel"));
  EXPECT_EQ(s->modelProvider(), ModelProvider::Vextrel);
  EXPECT_EQ(s->page(), Page::Graph);
  EXPECT_TRUE(s->loading());
  EXPECT_FALSE(s->authenticated());
  EXPECT_TRUE(s->sidebar());
  EXPECT_EQ(s->config(), AppState::defaultConfiguration());
  EXPECT_TRUE(s->config().serviceURL.endsWith(QStringLiteral("/v1")));
  EXPECT_EQ(s->sessionToken(), s->identity());
}

TEST(AppStateFields, StoredPreferencesAreReadWithTheirRules) {
  // `width` is what the getter must give for the stored value: 500 comes down to 420, 100 goes up
  // to 220, 300.5 keeps its fraction, and a value that is not a number falls back to 245.
  struct Row {
    const char* name;
    QJsonValue stored;
    double width;
  };
  const Row rows[] = {
      {"above the range", 500, 420}, {"below the range", 100, 220},  {"a text", QStringLiteral("300"), 245},
      {"nothing", QJsonValue(), 245}, {"inside", 300.5, 300.5},       {"a Boolean", true, 245},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCloud cloud;
    const QString path = testing::makePrivateDirectory() + QStringLiteral("/preferences.json");
    {
      // The block ends the writer before the state under test opens the same path, so the two
      // never have the file open side by side.
      UserDefaults defaults(path);
      // The row "nothing" holds a JSON null and stores no key at all, so it covers the absent
      // preference rather than a stored null.
      if (!row.stored.isUndefined() && !row.stored.isNull()) defaults.set(QStringLiteral("chat-sidebar-width"), row.stored);
      // Forest and sound are stored as the opposite of their initial values (false and true), so
      // the checks below can only pass if the stored values were really read.
      defaults.set(QStringLiteral("forest"), true);
      defaults.set(QStringLiteral("motion"), QStringLiteral("no"));
      defaults.set(QStringLiteral("forestSound"), false);
    }
    StateUnderTest s(cloud.cloud.get(), path);
    EXPECT_EQ(s->sidebarWidth(), row.width);
    EXPECT_TRUE(s->forest());
    EXPECT_TRUE(s->motion());  // a text is not a Boolean
    EXPECT_FALSE(s->sound());
  }
}

// The range is applied when a stored width is read, not when one is set: 500 is kept by the getter
// and written as 500, and the same number read back at a start would come out as 420.
TEST(AppStateFields, TheSettersWithSideEffectsStoreTheirValueUnclamped) {
  FakeCloud cloud;
  StateUnderTest s(cloud.cloud.get());
  s->setSidebarWidth(500);
  s->setSound(false);
  EXPECT_EQ(s.defaults->doubleValue(QStringLiteral("chat-sidebar-width")), 500.0);
  EXPECT_EQ(s.defaults->boolValue(QStringLiteral("forestSound")), false);
  EXPECT_EQ(s->sidebarWidth(), 500);
}

TEST(AppStateFields, EverySetterAnnouncesItsOwnFieldEvenForTheSameValue) {
  FakeCloud cloud;
  StateUnderTest s(cloud.cloud.get());
  // Each row sets a field to the value it already has, so a setter that skipped equal values would
  // leave `seen` empty and fail.
  struct Row {
    Field field;
    std::function<void(AppState&)> assign;
  };
  // The macro turns each entry of APPSTATE_PUBLISHED into one row by pasting the setter's name
  // together. The four rows after it are fields whose setters are not in that list, so a further
  // setter of that kind needs its own row here.
  std::vector<Row> rows = {
#define ROW(type, name, Name, init) {Field::Name, [](AppState& a) { a.set##Name(a.name()); }},
      APPSTATE_PUBLISHED(ROW)
#undef ROW
      {Field::SidebarWidth, [](AppState& a) { a.setSidebarWidth(a.sidebarWidth()); }},
      {Field::Sound, [](AppState& a) { a.setSound(a.sound()); }},
      {Field::ChatInput, [](AppState& a) { a.setChatInput(a.chatInput()); }},
      {Field::WorkerEnabled, [](AppState& a) { a.setWorkerEnabled(a.workerEnabled()); }},
  };
  // A field added to the enum without a row fails this comparison. The fixed number after it has
  // to be changed by hand whenever the number of fields changes.
  EXPECT_EQ(rows.size(), static_cast<size_t>(Field::Count));
  EXPECT_EQ(rows.size(), 57u);
  for (const Row& row : rows) {
    SCOPED_TRACE(AppState::fieldName(row.field).toStdString());
    QList<Field> seen;
    // The slot writes into `seen`, which lives for one row only, so the connection is taken down
    // again before the row ends.
    auto connection = QObject::connect(s.state.get(), &AppState::changed, [&](Field f) { seen.append(f); });
    row.assign(*s.state);
    QObject::disconnect(connection);
    // The whole list is compared: a second notice for the same field fails as much as a notice for
    // another one.
    EXPECT_EQ(seen, QList<Field>{row.field});
  }
}

// `changed` comes with each set, while `settled` waits for the event loop and then reports the set
// of fields touched. Three calls on two fields therefore give a single notice with two entries.
TEST(AppStateFields, SettledCoalescesOneTurn) {
  FakeCloud cloud;
  StateUnderTest s(cloud.cloud.get());
  QList<QSet<Field>> settled;
  QObject::connect(s.state.get(), &AppState::settled, [&](const QSet<Field>& f) { settled.append(f); });
  s->setSearch(QStringLiteral("a"));
  s->setSearch(QStringLiteral("ab"));
  s->setForest(true);
  // No event has been processed yet, so a notice at this point would mean that `settled` was sent
  // from inside a setter.
  EXPECT_TRUE(settled.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return !settled.isEmpty(); }));
  // One more turn of the loop gives a wrongly queued second notice the chance to arrive before the
  // count is checked.
  QCoreApplication::processEvents();
  ASSERT_EQ(settled.size(), 1);
  EXPECT_EQ(settled[0], (QSet<Field>{Field::Search, Field::Forest}));
}

// A raw value has to match exactly: "graph" is no page and gives nullopt instead of a fallback
// page. The raw text can also differ from the enumerator, as "Custom API" does for Custom.
TEST(AppStateFields, PagesAndProvidersByRawValue) {
  EXPECT_EQ(AppState::pageFromRaw(QStringLiteral("LinkedIn")), Page::LinkedIn);
  EXPECT_EQ(AppState::pageFromRaw(QStringLiteral("graph")), std::nullopt);
  EXPECT_EQ(AppState::providerRaw(ModelProvider::Custom), QStringLiteral("Custom API"));
  EXPECT_EQ(AppState::providerRaw(ModelProvider::Vextrel), QStringLiteral("Vextrel"));
}

// Being signed out is an ordinary answer, not a failure: the restore ends the loading state and
// leaves no notice.
TEST(AppStateSession, RestoreWithoutSavedSessionShowsTheSignIn) {
  FakeCloud cloud;
  cloud.network->handler = service;
  StateUnderTest s(cloud.cloud.get());
  runSync(s->restore());
  EXPECT_FALSE(s->loading());
  EXPECT_FALSE(s->authenticated());
  EXPECT_EQ(testing::noticesText(s->notices()), QString());
}

TEST(AppStateSession, RestoreWithAnInvalidReplyShowsTheText) {
  FakeCloud cloud;
  // The body is valid JSON with status 200, but it is an array where an object is needed. It
  // therefore passes the transport and the parser and is refused for its shape.
  cloud.network->handler = [](const SeenRequest&) { return FakeResponse::json(200, "[1]"); };
  StateUnderTest s(cloud.cloud.get());
  runSync(s->restore());
  EXPECT_FALSE(s->loading());
  EXPECT_EQ(testing::noticeOf(s->notices(), NoticeOwner::session()), QStringLiteral("Invalid cloud response."));
}

// Runs `task` to its end while the state's clock moves 100 ms at a time (its
// retry waits pass); whether it ended within `span` on that clock.
bool finishOnClock(StateUnderTest& s, QCoro::Task<> task, std::chrono::milliseconds span,
                   const std::function<void()>& eachStep = {}) {
  // The flag is shared because the coroutine can outlive this function when the span runs out; a
  // reference to a local would then dangle.
  auto done = std::make_shared<bool>(false);
  // Task and flag go in as parameters, not captures. Parameters are moved into the coroutine
  // frame, while captures would stay in the temporary lambda object, which is gone after this
  // statement although the coroutine is still waiting.
  spawn([](QCoro::Task<> task, std::shared_ptr<bool> done) -> QCoro::Task<> {
    // Exceptions are swallowed so that the flag is set on failure too. The result tells that the
    // task ended, not that it succeeded.
    try {
      co_await std::move(task);
    } catch (...) {
    }
    *done = true;
  }(std::move(task), done));
  // The clock moves only while something sleeps on it; else the replies
  // under way are waited for (the bound is a failure guard).
  for (std::chrono::milliseconds gone{}; gone <= span && !*done; gone += 100ms) {
    if (s.clock.sleeperCount() == 0 && !waitUntil([&] { return *done || s.clock.sleeperCount() > 0; }, 5000)) break;
    // The callback runs before the check for the end and before the clock moves, so it sees the
    // state during each wait and once more after the task has ended.
    if (eachStep) eachStep();
    if (*done) break;
    // A retry wait of 1 s takes ten of these steps and one of 2 s takes twenty. The loop includes
    // its upper end, so a span of 10 s allows up to 101 steps.
    s.clock.advance(100ms);
  }
  return *done;
}

// The session read at launch is a read: a passing fault (no reply, a
// failing or busy service) is asked again after 1 and 2 s, three times in
// all, each attempt bounded to 10 s, while the progress view says what it
// waits for; what gave out is told in words and the saved session stays in
// the keyring for the next try. A refusal in words is not asked again.
TEST(AppStateSession, APassingFaultAtLaunchIsAskedAgainWithinABound) {
  // `asked` is the number of reads of the session expected in all, the first one included, and
  // `error` is the session notice left at the end, empty when an answer came through.
  struct Row {
    const char* name;
    QList<int> statuses;  // the answers to GET /api/session, in order (200: signed out; 0: no reply)
    int asked;
    QString error;
  };
  const QString raw = QStringLiteral("upstream connect error");
  const QString words = QStringLiteral(
      "Could not reach the Sylvarin service. A saved sign-in stays kept for the next start.");
  const Row rows[] = {
      {"one 503, then an answer", {503, 200}, 2, QString()},
      {"one 500, then an answer", {500, 200}, 2, QString()},
      {"no reply, then an answer", {0, 200}, 2, QString()},
      {"two 503s, then an answer", {503, 503, 200}, 3, QString()},
      {"three 503s", {503}, 3, words},
      {"a 502, then 500s", {502, 500}, 3, words},
      {"no reply at all", {0}, 3, words},
      {"a 429, then an answer", {429, 200}, 2, QString()},
      {"a 401 is not asked again", {401}, 1, raw},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCloud cloud;
    cloud.keyring.put(QStringLiteral("sylvarin-svc-cloud-session-v1"),
                      R"([{"name":"__Host-vezivud_session","value":"s0"}])");
    // The bytes are read back before the restore so that the check at the end compares the stored
    // item itself, not a re-encoded copy of it.
    const QByteArray saved = *cloud.keyring.item(QStringLiteral("sylvarin-svc-cloud-session-v1"));
    auto asked = std::make_shared<int>(0);
    auto timeouts = std::make_shared<QList<int>>();
    cloud.network->handler = [asked, timeouts, statuses = row.statuses, raw](const SeenRequest& request) {
      if (request.url().path() != QLatin1String("/api/session")) return service(request);
      // Once the list is used up its last entry repeats: {503} answers three reads with 503, and
      // {502, 500} gives 502, 500, 500.
      const int status = statuses.value(std::min<int>(*asked, int(statuses.size()) - 1));
      ++*asked;
      timeouts->append(request.request.transferTimeout());
      if (status == 200) return service(request);
      // A reply without a status stands for a connection that brought no answer, as opposed to one
      // that brought an error status.
      if (status == 0) return FakeResponse{std::nullopt, {}, {}, false};
      return FakeResponse::json(status, QStringLiteral(R"({"error":"%1"})").arg(raw).toUtf8());
    };
    StateUnderTest s(cloud.cloud.get());
    EXPECT_EQ(s->loadingStatus(), QStringLiteral("Connecting to the Sylvarin service…"));
    QStringList statuses;
    // Consecutive equal texts are recorded once. The waits add up to 3 s at most, well inside the
    // 10 s span, so a false result means that the restore hangs or asks too often.
    ASSERT_TRUE(finishOnClock(s, s->restore(), 10s, [&] {
      if (statuses.isEmpty() || statuses.back() != s->loadingStatus()) statuses.append(s->loadingStatus());
    }));
    EXPECT_FALSE(s->loading());
    EXPECT_FALSE(s->authenticated());
    EXPECT_EQ(*asked, row.asked);
    EXPECT_EQ(testing::noticeOf(s->notices(), NoticeOwner::session()), row.error);
    // The saved item must be unchanged in each row, also after the 401 and after an answer that
    // says signed out.
    EXPECT_EQ(cloud.keyring.item(QStringLiteral("sylvarin-svc-cloud-session-v1")), std::optional<QByteArray>(saved));
    // The list has one entry per attempt, so this checks the bound of each attempt and their
    // number at once.
    EXPECT_EQ(*timeouts, QList<int>(row.asked, 10000)) << "no attempt waits the usual minute";
    // The row with the 401 ends after one read and never waits, so it has no retry text to look
    // for.
    if (row.asked > 1)
      EXPECT_TRUE(statuses.contains(QStringLiteral("Could not reach the Sylvarin service — retrying.")));
  }
}

TEST(AppStateSession, AFailedWorkspaceLoadIsShownAfterASignInButNotAfterARestore) {
  FakeCloud cloud;
  cloud.network->handler = service;
  StateUnderTest s(cloud.cloud.get());
  // The handler accepts the login and fails the workspace endpoints, so the sign-in itself
  // succeeds and only the load after it goes wrong. The two outcomes have to stay apart: signed
  // in, not busy, with the failure reported separately.
  runSync(s->signIn(QStringLiteral("owner@example.test"), QStringLiteral("pw")));
  EXPECT_TRUE(s->authenticated());
  EXPECT_FALSE(s->busy());
  EXPECT_EQ(s->email(), QStringLiteral("owner@example.test"));
  EXPECT_EQ(s->account(), QStringLiteral("acct-1"));
  // The workspace that failed is the graph page's to say, while it is read
  // again; the banner does not repeat the service's text.
  EXPECT_EQ(testing::noticesText(s->notices()), QString());
  EXPECT_EQ(s->workspaceNotice().text, QStringLiteral("Could not load the workspace — retrying."));
  // The state's token and the cloud's binding must name the same session. Work that was started
  // for an earlier session can then be told apart by comparing ids.
  EXPECT_EQ(s->sessionToken(), cloud.cloud->sessionBinding().id);

  // The restore path stays signed in without a text: acceptance renewed the
  // identity the restore started with.
  FakeCloud restored;
  // Here the session read already answers as signed in, so the account is accepted without a login
  // request.
  restored.network->handler = [](const SeenRequest& request) {
    if (request.url().path() == QLatin1String("/api/session"))
      return FakeResponse::json(200, R"({"authenticated":true,"csrf":"t","account_id":"acct-2","email":"b@example.test"})");
    return FakeResponse::json(500, R"({"error":"The workspace is unavailable."})");
  };
  StateUnderTest r(restored.cloud.get());
  runSync(r->restore());
  EXPECT_TRUE(r->authenticated());
  EXPECT_FALSE(r->loading());
  EXPECT_EQ(testing::noticesText(r->notices()), QString());
  // The session read is one request; anything beyond it comes from the load that follows the
  // acceptance.
  EXPECT_TRUE(restored.network->requests.size() > 1);  // the reload was tried
  EXPECT_EQ(r->workspaceNotice().text, QStringLiteral("Could not load the workspace — retrying."))
      << "a restored window says it too";
}

// A session reply for "acct-1" and an empty workspace; held paths wait for
// the test to release them.
FakeResponse emptyWorkspace(const SeenRequest& request) {
  // Each list is present but empty, which counts as a successful load, unlike the 500 of
  // `service`. Paths not named here get a 404.
  const QString path = request.url().path();
  if (path == QLatin1String("/api/session"))
    return FakeResponse::json(
        200, R"({"authenticated":true,"csrf":"t1","account_id":"acct-1","email":"owner@example.test"})");
  if (path == QLatin1String("/api/clients")) return FakeResponse::json(200, R"({"clients":[]})");
  if (path == QLatin1String("/api/vezivud")) return FakeResponse::json(200, R"({"vezivud":[],"root_name":"Wendrel"})");
  if (path == QLatin1String("/api/entity-groups")) return FakeResponse::json(200, R"({"groups":[]})");
  if (path == QLatin1String("/api/entity-connections")) return FakeResponse::json(200, R"({"connections":[]})");
  if (path == QLatin1String("/api/logout")) return FakeResponse::json(200, "{}");
  return FakeResponse::json(404, R"({"error":"Not found."})");
}

TEST(AppStateSession, ASignOutWhileTheRestoreReloadsEndsTheAcceptance) {
  // A pending chat message that the acceptance would put back in front of
  // the owner, had the session not ended meanwhile.
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  SetupWrites::around([&] {
    // The file goes into the directory of the account that the session reply names, and before the
    // restore starts, so that the acceptance has something to find. The id appears both alone and
    // inside the path, and the two have to agree.
    PrivateJSONFile::write(QJsonDocument(QJsonObject{{"id", id},
                                                     {"path", "/api/agents/" + id + "/control"},
                                                     {"payload", QJsonObject{}},
                                                     {"text", "hello"}})
                               .toJson(),
                           AgentRuntime::accountDirectory(QStringLiteral("acct-1")), QStringLiteral("pending-message.json"));
  });
  struct Row {
    const char* name;
    bool holdLogout;  // the reload's reply arrives while the logout waits, or after the sign-out
  };
  for (const Row row : {Row{"during the logout", true}, Row{"after the sign-out", false}}) {
    SCOPED_TRACE(row.name);
    FakeCloud cloud;
    // The clients list is held in both rows, which stops the restore in the middle of its reload.
    // The logout is held only in the first row, so there the sign-out is still unfinished when the
    // list arrives.
    cloud.network->handler = [hold = row.holdLogout](const SeenRequest& request) {
      FakeResponse response = emptyWorkspace(request);
      const QString path = request.url().path();
      response.hold = path == QLatin1String("/api/clients") || (hold && path == QLatin1String("/api/logout"));
      return response;
    };
    StateUnderTest s(cloud.cloud.get());
    bool restored = false;
    // The restore is started without being waited for, because it cannot end until the held list
    // is released further down.
    spawn([](AppState* state, bool* done) -> QCoro::Task<> {
      co_await state->restore();
      *done = true;
    }(s.state.get(), &restored));
    ASSERT_TRUE(waitUntil([&] { return cloud.network->heldCount() == 1; }));  // the reload waits
    // The session is accepted before the reload has ended. That is the window in which the owner
    // can already sign out while the restore is still at work.
    ASSERT_TRUE(s->authenticated());
    bool signedOut = false;
    spawn([](AppState* state, bool* done) -> QCoro::Task<> {
      co_await state->signOut(std::nullopt);
      *done = true;
    }(s.state.get(), &signedOut));
    if (row.holdLogout) {
      ASSERT_TRUE(waitUntil([&] { return cloud.network->heldCount() == 2; }));
    } else {
      ASSERT_TRUE(waitUntil([&] { return signedOut; }));
    }
    // The list arrives only now: in the first row the sign-out has begun, in the second it has
    // finished. The restore resumes with a good reply for a session that it must no longer fill
    // in.
    cloud.network->releaseHeld(FakeResponse::json(200, R"({"clients":[]})"));
    if (row.holdLogout) {
      // The logout is let go only after the restore has ended, so the rest of the restore runs
      // entirely while the sign-out is under way.
      ASSERT_TRUE(waitUntil([&] { return restored; }));
      cloud.network->releaseHeld(FakeResponse::json(200, "{}"));
    }
    // Both coroutines write into locals of this loop body, so the row has to wait for both before
    // it ends.
    ASSERT_TRUE(waitUntil([&] { return restored && signedOut; }));
    EXPECT_FALSE(s->authenticated());
    EXPECT_FALSE(s->loading());
    EXPECT_EQ(s->page(), Page::Graph);
    EXPECT_EQ(s->chatInput(), QString());
    EXPECT_EQ(testing::noticesText(s->notices()), QString());
    // The pending message is still nowhere in the state: neither its text, its chat nor a notice
    // came back after the session ended.
    EXPECT_FALSE(s->pendingChat());
    EXPECT_FALSE(s->selectedChatID());
    EXPECT_FALSE(s->workspace());
  }
}

TEST(AppStateSession, TheSavedAgentConfigurationIsReadOnlyFromAnOwnerOnlyFile) {
  // The directory depends on the account id alone, and other tests sign in as acct-1 too. A file
  // left here would change their configuration, so it is removed before each row and again at the
  // end.
  const QString directory = AgentRuntime::accountDirectory(QStringLiteral("acct-1"));
  const QByteArray path = QFile::encodeName(directory + QStringLiteral("/agent.json"));
  const QByteArray saved = R"({"serviceURL":"https://models.example.test/v1","model":"m-2","workspace":""})";
  const AgentConfiguration fromFile{QStringLiteral("https://models.example.test/v1"), QStringLiteral("m-2"), QString()};
  struct Row {
    const char* name;
    // `place` sets up the file for one row and runs after the leftovers of the previous row are
    // gone.
    std::function<void()> place;
    AgentConfiguration expected;
  };
  const Row rows[] = {
      {"owner-only", [&] { testing::writeFile(QFile::decodeName(path), saved); }, fromFile},
      {"group readable", [&] { testing::writeFile(QFile::decodeName(path), saved, 0640); },
       AppState::defaultConfiguration()},
      {"a link to a good file",
       [&] {
         // The target is written by the same call as in the accepted row, so content and mode are
         // good and the link alone is the reason for the fallback.
         testing::writeFile(directory + QStringLiteral("/elsewhere.json"), saved);
         // An ASSERT can stand here because the lambda returns nothing; on failure it leaves the
         // lambda, not the whole test.
         ASSERT_EQ(::symlink((directory + QStringLiteral("/elsewhere.json")).toUtf8().constData(), path.constData()), 0);
       },
       AppState::defaultConfiguration()},
      {"a second link",
       [&] {
         testing::writeFile(QFile::decodeName(path), saved);
         // A hard link is a second name for the same inode. The file keeps its mode and content
         // and differs from the accepted one only in having a link count of 2.
         ASSERT_EQ(::link(path.constData(), (path + ".copy").constData()), 0);
       },
       AppState::defaultConfiguration()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(path.constData());
    ::unlink((path + ".copy").constData());
    // Both names were unlinked just before. With a file or link still in place, symlink() and
    // link() would fail with EEXIST and the row would not test what it names.
    row.place();
    FakeCloud cloud;
    cloud.network->handler = service;
    StateUnderTest s(cloud.cloud.get());
    // The configuration belongs to the account, so it is looked up once the sign-in has told which
    // account it is. A refused file leaves the default in place and does not stop the sign-in.
    runSync(s->signIn(QStringLiteral("owner@example.test"), QStringLiteral("pw")));
    ASSERT_EQ(s->account(), QStringLiteral("acct-1"));
    EXPECT_EQ(s->config(), row.expected);
  }
  ::unlink(path.constData());
  ::unlink((path + ".copy").constData());
}

TEST(AppStateSession, SignInIsRefusedWhileBusyOrExpiring) {
  FakeCloud cloud;
  // Each reply of the usual service is held, which freezes the first sign-in at its first request
  // and keeps the state busy for as long as needed.
  cloud.network->handler = [](const SeenRequest& request) {
    FakeResponse r = service(request);
    r.hold = true;
    return r;
  };
  StateUnderTest s(cloud.cloud.get());
  bool first = false;
  spawn([](AppState* state, bool* done) -> QCoro::Task<> {
    co_await state->signIn(QStringLiteral("a"), QStringLiteral("b"));
    *done = true;
  }(s.state.get(), &first));
  ASSERT_TRUE(waitUntil([&] { return cloud.network->heldCount() == 1; }));
  EXPECT_TRUE(s->busy());
  // If the guard let this call through, it would wait for a held reply and never return. That it
  // comes back, and that the count of requests stays at 1, shows that it was refused before any
  // network use.
  runSync(s->signIn(QStringLiteral("c"), QStringLiteral("d")));  // returns at once
  EXPECT_EQ(cloud.network->requests.size(), 1);
  // The failure ends the first sign-in at its first request. Busy must be taken back on this path
  // as well, or no later sign-in would get past the guard.
  cloud.network->releaseHeld(FakeResponse::json(503, R"({"error":"Down."})"));
  ASSERT_TRUE(waitUntil([&] { return first; }));
  EXPECT_FALSE(s->busy());
  EXPECT_FALSE(testing::noticesText(s->notices()).isEmpty());

  // The second guard stands apart from the first: the state is not busy now, so only the expiring
  // flag can be what stops the sign-in.
  s->setSessionExpiring(true);
  const auto before = cloud.network->requests.size();
  runSync(s->signIn(QStringLiteral("c"), QStringLiteral("d")));
  EXPECT_EQ(cloud.network->requests.size(), before);
  EXPECT_FALSE(s->busy());
}

TEST(AppStateSession, TheLoginBodyCarriesBothValuesAsTyped) {
  FakeCloud cloud;
  cloud.network->handler = service;
  StateUnderTest s(cloud.cloud.get());
  runSync(s->signIn(QString(), QString()));
  ASSERT_GE(cloud.network->requests.size(), 2);
  // A sign-in sends one request before the login, so the login is the second in the list.
  const SeenRequest& login = cloud.network->requests[1];
  EXPECT_EQ(login.url().path(), QStringLiteral("/api/login"));
  // Parsed objects are compared, so the order of keys and the spacing of the body do not matter.
  // Empty values are sent as they are; the client neither drops the keys nor refuses to ask.
  EXPECT_EQ(QJsonDocument::fromJson(login.body).object(),
            (QJsonObject{{"email", QString()}, {"password", QString()}}));
}

TEST(AppStateShutdown, RunsItsStepsInOrder) {
  struct Row {
    const char* name;
    // A connection id adds one step, the disabling of the desktop, between the stop of the
    // executor and the close of the runtime. Without an id that step is left out.
    std::optional<QString> verified;
    // A stop that throws must not cost the later steps: the expected log is the same as in the
    // first row.
    bool stopThrows;
    QStringList expected;
  };
  const Row rows[] = {
      {"no verified connection", std::nullopt, false,
       {"executor.stop(true)", "runtime.close", "audio.off"}},
      {"verified connection", QStringLiteral("conn-1"), false,
       {"executor.stop(true)", "desktop.disable::conn-1", "runtime.close", "audio.off"}},
      {"stop throws", std::nullopt, true, {"executor.stop(true)", "runtime.close", "audio.off"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCloud cloud;
    StateUnderTest s(cloud.cloud.get());
    s.recorder->verified = row.verified;
    s.recorder->stopThrows = row.stopThrows;
    QObject::connect(s.state.get(), &AppState::changed, [] {});
    runSync(s->shutdown());
    // The whole log is compared, so a missing, doubled or swapped step fails.
    EXPECT_EQ(s.recorder->log, row.expected);
    // These calls are kept in a list of their own, so their order is checked among themselves,
    // draft first, but not against the steps in the recorder's log.
    EXPECT_EQ(s->calls(), (QStringList{"shutdown:persistDraft", "persistArrangement"}));
    EXPECT_TRUE(cloud.network->requests.isEmpty());  // nothing is logged out
  }
}

TEST(AppStateNavigation, TasksRefreshEachTimeAndOtherPagesQuietTheGraph) {
  FakeCloud cloud;
  StateUnderTest s(cloud.cloud.get());
  // Each load starts by marking the list as loading.
  int loads = 0;
  // The notice also comes when loading ends, so only those that find the flag set are counted as a
  // start.
  QObject::connect(s.state.get(), &AppState::changed, [&](AppState::Field field) {
    if (field == AppState::Field::TasksLoading && s->tasksLoading()) ++loads;
  });
  s->navigate(Page::Tasks);
  s->navigate(Page::Tasks);
  // The second call names the page that is already open and still loads again; navigating to the
  // tasks doubles as a refresh.
  EXPECT_EQ(loads, 2);
  EXPECT_TRUE(s->scene().paused());
  // Leaving the graph pauses the scene and turns the sound off, and that is the last thing
  // recorded after the second call as well.
  EXPECT_EQ(s.recorder->log.last(), QStringLiteral("audio.off"));
  s->navigate(Page::Mail);
  EXPECT_EQ(loads, 2);
  s->navigate(Page::Graph);
  EXPECT_FALSE(s->scene().paused());
}

TEST(AppStateHooks, CameraReportsSetTheZoomAndPermissionsAreCancelledWhenSignedOut) {
  FakeCloud cloud;
  StateUnderTest s(cloud.cloud.get());
  s->scene().motion = false;  // the zoom applies at once instead of animating
  // From the initial 0.86 a factor of 1.18 would give about 1.015, and the zoom ends at 1.0. The
  // factor 0.01 afterwards would go far below the range and ends at the minimum.
  s->scene().magnify(1.18);
  EXPECT_EQ(s->zoom(), 1.0);
  s->scene().magnify(0.01);
  EXPECT_EQ(s->zoom(), GraphScene::minimumZoom);
  QJsonObject answer;
  int replies = 0;
  // Nobody is signed in to answer, so the request is settled inside the call. The count is checked
  // without running the event loop, which rules out both a late reply and a second one.
  s->agent().permission(QJsonObject{}, PermissionOrigin::agent, [&](const QJsonObject& o) {
    answer = o;
    ++replies;
  });
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(answer, VozaPermissionSheets::cancelled());

  // Entities of two varrows refuse a group.
  WorkspaceSnapshot w;
  // The first two entities belong to different varrows and the third names none, which gives one
  // selection to refuse and one to accept with an empty group varrow.
  w.entities = {CloudRecord(QJsonObject{{"id", "e1"}, {"varrow", "v1"}}),
                CloudRecord(QJsonObject{{"id", "e2"}, {"varrow", "v2"}}), CloudRecord(QJsonObject{{"id", "e3"}})};
  s->setWorkspace(w);
  // The refusal leaves its notice on the graph page and must not open the group panel; the
  // accepted selection below opens it and marks the new group as coming from the selection.
  s->scene().groupSelection({"e1", "e2"});
  EXPECT_EQ(testing::noticeOf(s->notices(), NoticeOwner::onPage(Page::Graph)), QStringLiteral("Select entities from one varrow."));
  EXPECT_FALSE(s->managingGroups());
  s->scene().groupSelection({"e3"});
  EXPECT_TRUE(s->managingGroups());
  EXPECT_EQ(s->groupVarrow(), QString());
  EXPECT_TRUE(s->newGroupFromSelection());
}

}  // namespace
}  // namespace sylvarin

namespace sylvarin {
namespace {

// A state signed in as "acct-1" through the fake service (its workspace
// failed to load, which leaves it signed in).
struct SignedIn {
  // The order of the members matters: the state holds a pointer to this cloud, and members are
  // destroyed in reverse order, so the state goes first.
  testing::FakeCloud cloud;
  // Held by pointer because the state is built only after the handler is in place.
  std::unique_ptr<testing::StateUnderTest> s;
  SignedIn() {
    cloud.network->handler = service;
    s = std::make_unique<testing::StateUnderTest>(cloud.cloud.get());
    runSync((*s)->signIn(QStringLiteral("owner@example.test"), QStringLiteral("pw")));
    (*s)->setNotices({});
  }
  // `s->` reaches the AppState itself, while `s.s->` reaches the support object around it with its
  // clock, recorder and defaults.
  AppState* operator->() const { return s->state.get(); }
};

TEST(AppStateDrafts, KeysVersionsAndWritability) {
  SignedIn s;
  ASSERT_TRUE(s->authenticated());
  // With no chat open the draft is kept under the key "new"; once a chat is open its id is the
  // key, so the two texts do not overwrite each other.
  s->setChatInput(QStringLiteral("hello"));
  EXPECT_EQ(s->chatDrafts().value(QStringLiteral("new")), QStringLiteral("hello"));
  // The version is an id that is renewed when the text changes. Comparing it tells whether a draft
  // was edited since it was looked at, which setting the same text must not suggest.
  const QUuid first = s->draftVersions().value(QStringLiteral("new"));
  s->setChatInput(QStringLiteral("hello"));  // the saved text again: same version
  EXPECT_EQ(s->draftVersions().value(QStringLiteral("new")), first);
  s->setChatInput(QStringLiteral("hello!"));
  EXPECT_NE(s->draftVersions().value(QStringLiteral("new")), first);

  const QString chatID = QStringLiteral("9b2f4c1e-3a7d-4e52-8c11-0d6e5f7a2b90");
  runSync(s->openChat(chatID, std::nullopt, false));
  s->setChatInput(QStringLiteral("for the open chat"));
  EXPECT_EQ(s->chatDrafts().value(chatID), QStringLiteral("for the open chat"));
  // This saves at once: the clock is not moved here, so the write after a typing pause cannot be
  // what the load below finds.
  s->persistDraft();
  EXPECT_EQ(ChatDrafts::load(s->account()).value(chatID), QStringLiteral("for the open chat"));

  // Typing on the chat page with the agent connected warms the executor, once
  // per change; clearing the composer does not.
  s.s->recorder->log.clear();
  s->setAgentConnected(true);
  s->setChatInput(QStringLiteral("x"));
  s->setChatInput(QString());
  // Of the two changes since the log was cleared, "x" counts and the empty text does not. The "y"
  // typed on the graph page afterwards must leave the count at 1.
  EXPECT_EQ(s.s->recorder->log.count(QStringLiteral("executor.prepare:acct-1")), 1);
  s->navigate(Page::Graph);
  s->setChatInput(QStringLiteral("y"));
  EXPECT_EQ(s.s->recorder->log.count(QStringLiteral("executor.prepare:acct-1")), 1);
}

// The inode of the file, which every crash-safe write replaces; 0 when absent.
// What was handed to the held files' worker is on the disk first.
ino_t inodeOf(const QString& path) {
  // Comparing inodes catches a write even when it puts the same content back, which a comparison
  // of the text would miss.
  HeldFile::flushAll();
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

TEST(AppStateDrafts, TheFileIsWrittenOnceTypingPausedFor450Milliseconds) {
  SignedIn s;
  const QString file = AgentRuntime::accountDirectory(s->account()) + QStringLiteral("/chat-drafts.json");
  ManualClock& clock = s.s->clock;
  const ino_t before = inodeOf(file);  // earlier tests of this account may have left one
  // The times add up like this: edits at 0 and 300 ms, then checks at 450 and 749 ms, where
  // nothing may be written, and at 750 ms, which is 300 + 450. Each edit starts the pause anew.
  s->setChatInput(QStringLiteral("first"));
  clock.advance(300ms);
  s->setChatInput(QStringLiteral("second"));
  clock.advance(150ms);  // the first edit's pause would have ended here
  EXPECT_EQ(inodeOf(file), before);
  clock.advance(299ms);
  EXPECT_EQ(inodeOf(file), before);
  clock.advance(1ms);
  const ino_t written = inodeOf(file);
  EXPECT_NE(written, before);
  EXPECT_EQ(ChatDrafts::load(s->account()).value(QStringLiteral("new")), QStringLiteral("second"));
  QCoreApplication::processEvents();  // cancelled waits end
  // Far past any pause, so a leftover wait from the first edit or a repeating one would show as a
  // new inode.
  clock.advance(5s);
  EXPECT_EQ(inodeOf(file), written);  // one write
  // The cancelled wait must be gone from the clock too, not just without effect.
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(AppStateDrafts, ASignOutDropsThePendingWrite) {
  SignedIn s;
  const QString account = s->account();
  s->setChatInput(QStringLiteral("typed"));
  // 250 ms of the pause are left when the sign-out comes, so the write is still pending at that
  // moment.
  s.s->clock.advance(200ms);
  runSync(s->signOut(std::nullopt));
  EXPECT_TRUE(ChatDrafts::load(account).isEmpty());
  EXPECT_TRUE(s->chatDrafts().isEmpty());
  EXPECT_EQ(s->chatInput(), QString());

  // Another account signs in before the pause would have ended; the old
  // write must not land in its drafts when the time comes.
  const QString other = QStringLiteral("acct-2");
  // The other account's drafts are on the disk before it signs in, so there is something that a
  // misdirected write would destroy.
  testing::onDisk(ChatDrafts::save({{QStringLiteral("new"), QStringLiteral("theirs")}}, other));
  s.cloud.network->handler = [](const SeenRequest& request) {
    if (request.url().path() == QLatin1String("/api/login")) {
      FakeResponse r = FakeResponse::json(
          200, R"({"authenticated":true,"csrf":"t2","account_id":"acct-2","email":"other@example.test"})");
      r.add("Set-Cookie", "__Host-vezivud_session=s2; Path=/; Secure; HttpOnly");
      return r;
    }
    return service(request);
  };
  runSync(s->signIn(QStringLiteral("other@example.test"), QStringLiteral("pw")));
  ASSERT_EQ(s->account(), other);
  // 200 ms and 1 s are well past the 450 ms of the old pause; a write that survived the sign-out
  // would have happened by now.
  s.s->clock.advance(1s);
  EXPECT_EQ(ChatDrafts::load(other).value(QStringLiteral("new")), QStringLiteral("theirs"));
  // The late write must not recreate the file of the account that left either.
  EXPECT_FALSE(QFile::exists(AgentRuntime::accountDirectory(account) + QStringLiteral("/chat-drafts.json")));
}

// A save still on its way to the disk when the owner signs out cannot bring
// the drafts back after the sign-out removed them.
TEST(AppStateDrafts, ASignOutRemovesTheDraftsASaveStillUnderWayWrites) {
  SignedIn s;
  const QString account = s->account();
  const QString file = AgentRuntime::accountDirectory(account) + QStringLiteral("/chat-drafts.json");
  s->setChatInput(QStringLiteral("typed"));
  // Kept in an optional so that it can be ended in the middle of the test: the save asked for next
  // stays under way until the reset further down.
  std::optional<testing::HeldFilesGate> gate(std::in_place);
  s->persistDraft();
  bool done = false;
  spawn([](AppState* state, bool& done) -> QCoro::Task<> {
    // A QCoro task starts running when it is called, so the sign-out is already under way here, up
    // to its first wait, before it is awaited.
    QCoro::Task<> signingOut = state->signOut(std::nullopt);
    co_await std::move(signingOut);
    done = true;
  }(s.s->state.get(), done));
  // The order is the point: the save is handed over first, the sign-out begins second, and only
  // then may the save go on. Releasing the gate earlier would let the save finish before the
  // sign-out and test nothing.
  gate.reset();
  ASSERT_TRUE(testing::waitUntil([&] { return done; }));
  // Work still queued for the files is finished first, so a write that came after the removal
  // would be found by the checks below.
  HeldFile::flushAll();
  EXPECT_FALSE(QFile::exists(file));
  EXPECT_TRUE(ChatDrafts::load(account).isEmpty());
}

TEST(AppStateHooks, OpenConversationRereadsAreThrottledOnTheInjectedClock) {
  SignedIn s;
  VozaLocalExecutor& queue = s->executor();
  s->setSelectedChatID(QStringLiteral("c1"));
  const auto rereads = [&] { return s->calls().count(QStringLiteral("rereadConversation:c1")); };
  struct Row {
    const char* name;
    std::chrono::milliseconds after;  // since the previous report
    // A running total, not the re-reads caused by this row alone.
    int expected;
  };
  const Row rows[] = {
      {"the first report", 0ms, 1},
      {"at once again", 0ms, 1},
      {"just under 3 s", 2999ms, 1},
      {"3 s after the re-read", 1ms, 2},
      {"soon after", 10ms, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // On the clock the reports come at 0, 0, 2999, 3000 and 3010 ms. The interval counts from the
    // last re-read, not from the last report: the one at 2999 does not push the next re-read back,
    // so 3000 goes through, and 3010 is only 10 ms after it.
    s.s->clock.advance(row.after);
    queue.output(QStringLiteral("c1"), QStringLiteral("x"));
    EXPECT_EQ(rereads(), row.expected);
  }
}

// The re-reads for a local run's output go one at a time: a report while a
// read is out asks for one more when it ends, so reads never overlap and an
// older one never lands after a newer.
TEST(AppStateHooks, OutputRereadsGoOneAtATimeAndTheNewestLands) {
  SignedIn s;
  const QString id = QStringLiteral("9b2f4c1e-3a7d-4e52-8c11-0d6e5f7a2b90");
  const QString path = QStringLiteral("/api/agents/") + id;
  s.cloud.network->handler = [path](const SeenRequest& request) {
    if (request.url().path() != path) return service(request);
    // This body is a placeholder; what the state receives is the reply passed in when the request
    // is released.
    FakeResponse held = FakeResponse::json(200, "{}");
    held.hold = true;
    return held;
  };
  const auto reads = [&] {
    int n = 0;
    for (const SeenRequest& r : s.cloud.network->requests)
      if (r.url().path() == path) ++n;
    return n;
  };
  const auto reply = [&](const QString& text) {
    const QJsonObject job{{"id", id}, {"state", "running"}};
    const QJsonObject event{{"seq", 1}, {"type", "message"}, {"role", "assistant"}, {"text", text}};
    return FakeResponse::json(200, QJsonDocument(QJsonObject{{"job", job}, {"events", QJsonArray{event}}}).toJson());
  };
  VozaLocalExecutor& queue = s->executor();
  s->setSelectedChatID(id);
  queue.output(id, QStringLiteral("a"));
  ASSERT_TRUE(testing::waitUntil([&] { return reads() == 1; }));
  // Later reports while the read is out start none.
  s.s->clock.advance(3s);
  // The clock has moved 3 s, so the throttle alone would allow another read. What holds this
  // report and the next one back is the read that is still out.
  queue.output(id, QStringLiteral("b"));
  s.s->clock.advance(3s);
  queue.output(id, QStringLiteral("c"));
  QCoreApplication::processEvents();
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(s.cloud.network->heldCount(), 1);
  // The read ends: one more follows, for what came meanwhile.
  s.cloud.network->releaseHeld(reply("older"));
  // The reports "b" and "c" both came during the first read and together cause one more, not one
  // each.
  ASSERT_TRUE(testing::waitUntil([&] { return reads() == 2; }));
  EXPECT_EQ(s.cloud.network->heldCount(), 1);
  s.cloud.network->releaseHeld(reply("newest"));
  ASSERT_TRUE(testing::waitUntil([&] { return s.cloud.network->heldCount() == 0; }));
  QCoreApplication::processEvents();
  // No report came during the second read, so nothing follows it.
  EXPECT_EQ(reads(), 2) << "nothing more was asked for";
}

TEST(AppStateHooks, ExecutorReportsForChatsAndPrivateReviews) {
  SignedIn s;
  VozaLocalExecutor& queue = s->executor();
  s->setSelectedChatID(QStringLiteral("c1"));
  s->setChatMessages({{QStringLiteral("m1"), QStringLiteral("user"), QStringLiteral("hi")}});
  Conversation open;
  open.job = CloudRecord(QJsonObject{{"state", "queued"}});
  s->setConversation(open);
  // The start of a run sets the busy flag and the active chat, and also moves the open
  // conversation's job from queued to running without asking the service.
  queue.began(QStringLiteral("c1"));
  EXPECT_TRUE(s->agentBusy());
  EXPECT_EQ(s->activeChatID(), QStringLiteral("c1"));
  EXPECT_EQ(s->conversation()->job[QStringLiteral("state")], QStringLiteral("running"));
  queue.preview(QStringLiteral("c1"), QStringLiteral("thinking"));
  // The one stored message plus the preview, which is shown as a further message at the end with
  // an id made from the chat id.
  ASSERT_EQ(s->displayedChatMessages().size(), 2);
  EXPECT_EQ(s->displayedChatMessages().last().id, QStringLiteral("c1:live-reply"));
  EXPECT_EQ(s->displayedChatMessages().last().role, QStringLiteral("Sylvarin"));
  Conversation done = *s->conversation();
  // A finished job hides the preview at once, although the executor has not reported the end of
  // the run yet.
  done.job.fields.insert("state", "completed");
  s->setConversation(done);
  EXPECT_EQ(s->displayedChatMessages().size(), 1);
  // Output reports re-read the open conversation at most every 3 s; one for
  // another conversation reads nothing.
  queue.output(QStringLiteral("c1"), QStringLiteral("a"));
  queue.output(QStringLiteral("c1"), QStringLiteral("b"));
  queue.output(QStringLiteral("c2"), QStringLiteral("c"));
  // The clock stands still, so "a" and "b" fall into the same interval and only the first one
  // reads.
  EXPECT_EQ(s->calls().count(QStringLiteral("rereadConversation:c1")), 1);
  EXPECT_EQ(s->calls().count(QStringLiteral("rereadConversation:c2")), 0);
  queue.ended(QStringLiteral("c1"));
  EXPECT_FALSE(s->agentBusy());
  EXPECT_FALSE(s->activeChatID());
  // The preview is dropped through the event loop, later than the busy flag, so it has to be
  // waited for.
  ASSERT_TRUE(testing::waitUntil([&] { return s->replyPreviews().isEmpty(); }));

  // A private mail review touches only the busy flag and its own bookkeeping.
  VozaLocalExecutor::Run review;
  review.id = QStringLiteral("r1");
  review.kind = QStringLiteral("mail_review:1");
  // The run is set before it is reported, since its kind is what tells a private review from a
  // chat; the reports themselves carry only the id.
  queue.run = review;
  queue.began(QStringLiteral("r1"));
  EXPECT_TRUE(s->privateExecutions().contains(QStringLiteral("r1")));
  queue.preview(QStringLiteral("r1"), QStringLiteral("secret"));
  // The text of a private review must not be kept among the previews, where the chat's displayed
  // messages come from.
  EXPECT_FALSE(s->replyPreviews().contains(QStringLiteral("r1")));
  queue.ended(QStringLiteral("r1"));
  EXPECT_FALSE(s->privateExecutions().contains(QStringLiteral("r1")));
  EXPECT_FALSE(s->agentBusy());

  queue.notice(QStringLiteral("Stopped."));
  // One report goes to two places: the agent's status line and the notice kept under the queue as
  // its owner. Reports from the desktop go to the worker's notice instead.
  EXPECT_EQ(s->agentStatus(), QStringLiteral("Stopped."));
  EXPECT_EQ(testing::noticeOf(s->notices(), NoticeOwner::queue()), QStringLiteral("Stopped."));
  s->desktop().unavailable(QStringLiteral("Stopped checking locally. The server connection will expire automatically."));
  EXPECT_EQ(testing::noticeOf(s->notices(), NoticeOwner::worker()), QStringLiteral("Stopped checking locally. The server connection will expire automatically."));
}

TEST(AppStateServices, SkillsLibraryPerSessionAndTheWorkerKey) {
  SignedIn s;
  // The library is made once per session and handed out again, and its cloud is bound to the
  // session it was made for. After a sign-out the same call has to give one bound to the new
  // token.
  const std::shared_ptr<SkillsLibrary> first = s->skillsLibrary();
  EXPECT_EQ(s->skillsLibrary(), first);
  EXPECT_EQ(first->cloud()->boundSession(), s->sessionToken());
  // The key holds the SHA-256 of the account id, which keeps the setting separate for each account
  // without writing the id itself into the preferences.
  EXPECT_EQ(s->workerPreferenceKey(),
            QStringLiteral("local-worker-enabled:") + sha256Hex(QByteArrayLiteral("acct-1")));
  s->setWorkerEnabled(true);
  EXPECT_EQ(s.s->defaults->boolValue(s->workerPreferenceKey()), true);
  const QUuid before = s->sessionToken();
  runSync(s->signOut(std::nullopt));
  EXPECT_NE(s->sessionToken(), before);
  // The stored preference was true for the account, but a signed-out state must report the worker
  // as off.
  EXPECT_FALSE(s->workerEnabled());
  EXPECT_EQ(s->skillsLibrary()->cloud()->boundSession(), s->sessionToken());
}

}  // namespace
}  // namespace sylvarin
