/*
 * Pins the rules by which an executor claims work, records it, streams its output and settles it,
 * with one table of cases per rule. Most tests build JSON from text, pass it with a few plain
 * values to a rule function, and compare the answer with the row, so no service or model takes
 * part. Receipts and prompts are checked down to their exact bytes, because a change in key order,
 * spacing or wording counts as a change of behaviour here. Runs come from one shared builder and
 * are altered per case; the rule functions that change state do so through the run or string they
 * are handed.
 */
#include "execution/voza_executor_rules.h"
#include "cloud/passing_fault.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <QCryptographicHash>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace sylvarin;
using namespace sylvarin::VozaExecutorRules;

namespace {

// Text that fails to parse, or whose top level is no object, comes back as an empty object and
// raises no error. A typing slip in a row therefore shows up as a wrong classification further on,
// not here.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

// The worker, the connection and the ids in sampleRun use different digits, so two swapped fields
// would change the expected bytes.
const QString worker = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString connection = QStringLiteral("22222222-2222-4222-8222-222222222222");
// A lease that passes isLease: exactly 64 hexadecimal digits. Rows that need a bad one change the
// length or a single character.
const QString lease64 = QString(64, u'a');

// The fixed ids reappear literally in the expected receipts, so changing one here means changing
// those strings too. The output holds a slash because the receipts must carry it unescaped. The
// failure field keeps its default, which leaves the error text to the stopped flag until a test
// sets a reason.
VozaExecutorRules::Run sampleRun(const QString& kind, bool stopped, std::optional<QString> session) {
  VozaExecutorRules::Run run;
  run.id = QStringLiteral("33333333-3333-4333-8333-333333333333");
  run.lease = lease64;
  run.kind = kind;
  run.worker = worker;
  run.connection = connection;
  run.artifactID = QStringLiteral("44444444-4444-4444-8444-444444444444");
  run.session = std::move(session);
  run.output = QStringLiteral("reply / text");
  run.stopped = stopped;
  return run;
}

}  // namespace

// Compares whole serialised receipts, not parsed objects. Keys stand in alphabetical order, as
// QJsonObject keeps them, with no spaces between tokens; a new field has to be slotted into both
// expected strings at its sorted place.
TEST(ExecutorReceipts, UnfinishedAndCompletionBytes) {
  struct Row {
    const char* name;
    const char* kind;
    // Goes into the unfinished receipt alone. completionIntent is not given a phase, so the final
    // state has to follow from the run itself: a run left in needsReview still ends as
    // "terminated" when stopped is true, and as "failed" when it is false.
    const char* phase;
    bool stopped;
    // No session must be written as an explicit null, not as a missing key.
    std::optional<QString> session;
    const char* unfinished;
    const char* completion;
  };
  // A plain task keeps its output in both receipts, while the two mail_review kinds write an empty
  // string although the run holds "reply / text". Both a running and a stopped mail review are
  // listed, so the text has to stay out whatever the phase.
  const Row rows[] = {
      {"task claimed, no session", "task", "claimed", false, std::nullopt,
       R"({"connection_id":"22222222-2222-4222-8222-222222222222","id":"33333333-3333-4333-8333-333333333333","kind":"task","lease":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","output":"reply / text","phase":"claimed","session":null,"stopped":false,"worker_id":"11111111-1111-4111-8111-111111111111","workspace_artifacts":"/acct/WorkspaceRuns/33333333-3333-4333-8333-333333333333/44444444-4444-4444-8444-444444444444"})",
       R"({"error":"The AI task ended without a confirmed result. Review this conversation before retrying.","id":"33333333-3333-4333-8333-333333333333","lease":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","result":"reply / text","state":"failed"})"},
      {"task stopped, session set", "task", "stopRequested", true, QStringLiteral("s-1"),
       R"({"connection_id":"22222222-2222-4222-8222-222222222222","id":"33333333-3333-4333-8333-333333333333","kind":"task","lease":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","output":"reply / text","phase":"stopRequested","session":"s-1","stopped":true,"worker_id":"11111111-1111-4111-8111-111111111111","workspace_artifacts":"/acct/WorkspaceRuns/33333333-3333-4333-8333-333333333333/44444444-4444-4444-8444-444444444444"})",
       R"({"error":"Stopped by the owner.","id":"33333333-3333-4333-8333-333333333333","lease":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","result":"reply / text","state":"terminated"})"},
      {"mail review running keeps no output", "mail_review:scan", "running", false, QStringLiteral("s-2"),
       R"({"connection_id":"22222222-2222-4222-8222-222222222222","id":"33333333-3333-4333-8333-333333333333","kind":"mail_review:scan","lease":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","output":"","phase":"running","session":"s-2","stopped":false,"worker_id":"11111111-1111-4111-8111-111111111111","workspace_artifacts":"/acct/WorkspaceRuns/33333333-3333-4333-8333-333333333333/44444444-4444-4444-8444-444444444444"})",
       R"({"error":"The AI task ended without a confirmed result. Review this conversation before retrying.","id":"33333333-3333-4333-8333-333333333333","lease":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","result":"","state":"failed"})"},
      {"mail review stopped needs review", "mail_review:revision", "needsReview", true, std::nullopt,
       R"({"connection_id":"22222222-2222-4222-8222-222222222222","id":"33333333-3333-4333-8333-333333333333","kind":"mail_review:revision","lease":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","output":"","phase":"needsReview","session":null,"stopped":true,"worker_id":"11111111-1111-4111-8111-111111111111","workspace_artifacts":"/acct/WorkspaceRuns/33333333-3333-4333-8333-333333333333/44444444-4444-4444-8444-444444444444"})",
       R"({"error":"Stopped by the owner.","id":"33333333-3333-4333-8333-333333333333","lease":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","result":"","state":"terminated"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const VozaExecutorRules::Run run = sampleRun(QString::fromLatin1(row.kind), row.stopped, row.session);
    // The account root "/acct" is extended to /acct/WorkspaceRuns/, then the run's id, then its
    // artifact id. leftoverRunFolder accepts that same layout when a receipt is read back, so the
    // two must change together.
    EXPECT_EQ(serialise(unfinishedExecution(run, QString::fromLatin1(row.phase), QStringLiteral("/acct"))),
              QByteArray(row.unfinished));
    // The lease is handed over separately from the run and ends up in the receipt; here both are
    // the same value.
    EXPECT_EQ(serialise(completionIntent(run, run.lease)), QByteArray(row.completion));
  }
  // A failed pass whose model service gave its reason reports that reason;
  // the owner's stop still wins.
  {
    VozaExecutorRules::Run run = sampleRun(QStringLiteral("task"), false, QStringLiteral("s"));
    run.failure = QStringLiteral("The model service refused the request (HTTP 400): Too long.");
    EXPECT_EQ(completionIntent(run, run.lease).value(QStringLiteral("error")).toString(), run.failure);
    EXPECT_EQ(completionIntent(run, run.lease).value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    // The failure text stays set on purpose: with both present, the error must switch to
    // stoppedByOwner.
    run.stopped = true;
    EXPECT_EQ(completionIntent(run, run.lease).value(QStringLiteral("error")).toString(), stoppedByOwner);
  }
  // Claim id first, worker second. Both are plain strings, so a swapped call would compile, and
  // the one-letter values make it visible.
  EXPECT_EQ(serialise(claimIntent(QStringLiteral("c"), QStringLiteral("w"))), QByteArray(R"({"claim_id":"c","worker_id":"w"})"));
  EXPECT_EQ(completionIntentName(QStringLiteral("E"), QStringLiteral("a")), QStringLiteral("completion-intent-E-a.json"));
}

// Feeds service replies to classifyClaim, which sorts them into no work, work, or an invalid
// reply. Work that cannot be accepted is still of kind work but carries an error, so an assignment
// with a bad lease is told apart from a reply that makes no sense.
TEST(ExecutorClaimReply, Classification) {
  using K = ClaimAnswer::Kind;
  // The execution target a mail review must name. It matches only when both ids equal the ones
  // given to classifyClaim.
  const QString mailContext = QStringLiteral(R"("native_execution":{"worker_id":"%1","connection_id":"%2"})").arg(worker, connection);
  // The context argument is the inside of an object, without braces: members separated by commas,
  // or nothing at all for an empty context. The three-argument arg() fills every place in one
  // pass, so inserted text is not searched for further markers.
  auto workReply = [&](const QString& id, const QString& lease, const QString& context) {
    return json(QStringLiteral(R"({"work":{"id":"%1"},"lease":"%2","context":{%3}})").arg(id, lease, context).toUtf8().constData());
  };
  const QString id = QStringLiteral("33333333-3333-4333-8333-333333333333");
  struct Row {
    const char* name;
    QJsonObject reply;
    K kind;
    // Empty means the work is accepted. Otherwise it is the exact text expected in the answer.
    QString error = {};
    QString runKind = {};
    // Rows that leave this out expect the standard policy, which is what an empty context gives.
    VezivudExecutionPolicy policy = VezivudExecutionPolicy::standard();
    // True just for a worker_pause with a usable time. A reply of reason "empty" may carry
    // next_claim_at too, as in the first row, and is still no pause.
    bool pause = false;
  };
  // A pause needs a positive whole next_claim_at: 1900000000 passes, while 0, 1.5 and a missing
  // value make the whole reply invalid. A lease of 63 or 65 digits, one with a "g", or an id in
  // braces gives assignedUnverified. For the policy, meeting_request beats meeting_proposal, and
  // today_preparation counts by being present, even as null. A mail review of kind scan or
  // revision needs the account "gmail" or a UUID, plus a native_execution naming this worker and
  // connection; otherwise the error is mailTargetReview.
  const std::vector<Row> rows = {
      {"empty, next in past", json(R"({"work":null,"reason":"empty","next_claim_at":5})"), K::noWork},
      {"worker busy", json(R"({"work":null,"reason":"worker_busy"})"), K::noWork},
      {"concurrency limit", json(R"({"work":null,"reason":"concurrency_limit"})"), K::noWork},
      {"pause with integer", json(R"({"work":null,"reason":"worker_pause","next_claim_at":1900000000})"), K::noWork, {}, {}, VezivudExecutionPolicy::standard(), true},
      {"pause at 0", json(R"({"work":null,"reason":"worker_pause","next_claim_at":0})"), K::invalid},
      {"pause without time", json(R"({"work":null,"reason":"worker_pause"})"), K::invalid},
      {"pause at 1.5", json(R"({"work":null,"reason":"worker_pause","next_claim_at":1.5})"), K::invalid},
      {"unknown reason", json(R"({"work":null,"reason":"later"})"), K::invalid},
      {"missing work", json(R"({"reason":"empty"})"), K::invalid},
      {"work a string", json(R"({"work":"x"})"), K::invalid},
      {"lease of 63", workReply(id, QString(63, u'a'), {}), K::work, assignedUnverified},
      {"lease of 65", workReply(id, QString(65, u'a'), {}), K::work, assignedUnverified},
      {"lease with non-hex", workReply(id, QString(63, u'a') + u'g', {}), K::work, assignedUnverified},
      {"id not a UUID", workReply(QStringLiteral("{33333333-3333-4333-8333-333333333333}"), lease64, {}), K::work, assignedUnverified},
      {"capital lease and id", workReply(id.toUpper(), QString(64, u'F'), {}), K::work, {}, QStringLiteral("task")},
      {"meeting request wins", workReply(id, lease64, QStringLiteral(R"("meeting_request":1,"meeting_proposal":2)")), K::work, {}, QStringLiteral("task"), VezivudExecutionPolicy::meetingBooking()},
      {"today preparation null", workReply(id, lease64, QStringLiteral(R"("today_preparation":null)")), K::work, {}, QStringLiteral("task"), VezivudExecutionPolicy::structuredWorkflow()},
      {"other review kind", workReply(id, lease64, QStringLiteral(R"("mail_review":{"kind":"other"},"meeting_proposal":{})")), K::work, {}, QStringLiteral("task"), VezivudExecutionPolicy::structuredWorkflow()},
      {"mail gmail", workReply(id, lease64, QStringLiteral(R"("mail_review":{"kind":"scan","account":"gmail"},)") + mailContext), K::work, {}, QStringLiteral("mail_review:scan"), VezivudExecutionPolicy::mailReview(QStringLiteral("gmail"))},
      {"mail upper UUID account", workReply(id, lease64, QStringLiteral(R"("mail_review":{"kind":"revision","account":"ABCDEFAB-1234-4234-8234-ABCDEFABCDEF"},)") + mailContext), K::work, {}, QStringLiteral("mail_review:revision"), VezivudExecutionPolicy::mailReview(QStringLiteral("ABCDEFAB-1234-4234-8234-ABCDEFABCDEF"))},
      {"mail other account", workReply(id, lease64, QStringLiteral(R"("mail_review":{"kind":"scan","account":"outlook"},)") + mailContext), K::work, mailTargetReview, QStringLiteral("mail_review:scan")},
      {"mail without target", workReply(id, lease64, QStringLiteral(R"("mail_review":{"kind":"scan","account":"gmail"})")), K::work, mailTargetReview, QStringLiteral("mail_review:scan")},
      {"mail other worker", workReply(id, lease64, QStringLiteral(R"("mail_review":{"kind":"scan","account":"gmail"},"native_execution":{"worker_id":"x","connection_id":"%1"})").arg(connection)), K::work, mailTargetReview, QStringLiteral("mail_review:scan")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ClaimAnswer answer = classifyClaim(row.reply, worker, connection);
    EXPECT_EQ(answer.kind, row.kind);
    EXPECT_EQ(answer.error, row.error);
    // The pause flag has a meaning only when no work was given, so other kinds are not held to it.
    if (row.kind == K::noWork) {
      EXPECT_EQ(answer.serverPause, row.pause);
    }
    // Run kind and policy are compared for accepted work alone; rows with an error are settled by
    // kind and error.
    if (row.kind == K::work && row.error.isEmpty()) {
      EXPECT_EQ(answer.runKind, row.runKind);
      EXPECT_TRUE(answer.policy == row.policy);
    }
  }
}

// Checks that what the service lists now still equals what a claim was made with. Both sides are
// reduced to stamps of their skills, so order and extra fields do not count while any difference
// in a stamped field does.
TEST(ExecutorDiscovery, StampsAndMatches) {
  // 239 letters and two emoji make 241 scalars but 243 UTF-16 units. Cutting to 240 scalars keeps
  // the first emoji whole, at 241 units; cutting at 240 units would leave half of its surrogate
  // pair.
  const QString astral = QString(239, u'x') + QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x81");  // 241 scalars
  const QString cut = QString(239, u'x') + QString::fromUtf8("\xF0\x9F\x98\x80");
  EXPECT_EQ(firstScalars(astral, 240), cut);
  // A limit of zero must give an empty string, even when the text begins with a surrogate pair.
  EXPECT_EQ(firstScalars(QString::fromUtf8("\xF0\x9F\x98\x80"), 0), QString());

  // The extra text lands right before the closing brace, so it has to bring its own leading comma,
  // as in ,"archived":true.
  auto skill = [](const QString& id, const QString& description, const char* extra = "") {
    return json(QStringLiteral(R"({"id":"%1","revision":3,"name":"N","description":"%2","kind":"k"%3})")
                    .arg(id, description, QString::fromLatin1(extra))
                    .toUtf8()
                    .constData());
  };
  // The profile's own skills list holds a bare number, yet the matching rows still match: the
  // skills compared come from the catalog argument, not from here.
  const QJsonObject profile = json(R"({"business":{"name":"A","goal":"G","purpose":"P","rules":"R"},"skills":[1]})");
  // Repeats the profile's business values apart from the rules, so passing "R" makes the business
  // side equal and any other text makes it differ.
  auto claimWith = [](const QJsonArray& catalog, const char* rules) {
    QJsonObject business{{"name", "A"}, {"goal", "G"}, {"purpose", "P"}, {"rules", QString::fromLatin1(rules)}};
    return QJsonObject{{"context", QJsonObject{{"business", business}, {"skills", QJsonObject{{"catalog", catalog}}}}}};
  };
  auto catalogOf = [](const QJsonArray& skills) { return QJsonObject{{"skills", skills}}; };
  struct Row {
    const char* name;
    QJsonArray service;
    QJsonArray claimed;
    const char* rules;
    bool matches;
  };
  // Descriptions are cut to 240 scalars on the service side alone. A service text of 241 scalars
  // therefore equals a claim holding its first 240, but the reverse pair differs. Duplicate ids,
  // an empty id, an archived skill and an empty list are refused even though both sides are
  // identical, so equality by itself is not enough for a match.
  const std::vector<Row> rows = {
      {"same catalogs in another order", {skill("b", "d"), skill("a", "d")}, {skill("a", "d"), skill("b", "d")}, "R", true},
      {"long descriptions cut on the service side", {skill("a", astral)}, {skill("a", cut)}, "R", true},
      {"never cut on the claim side", {skill("a", cut)}, {skill("a", astral)}, "R", false},
      {"duplicate ids", {skill("a", "d"), skill("a", "d")}, {skill("a", "d"), skill("a", "d")}, "R", false},
      {"empty id", {skill("", "d")}, {skill("", "d")}, "R", false},
      {"archived skill", {skill("a", "d", R"(,"archived":true)")}, {skill("a", "d", R"(,"archived":true)")}, "R", false},
      {"other rules", {skill("a", "d")}, {skill("a", "d")}, "Other", false},
      {"empty service list", {}, {}, "R", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(discoveryMatches(profile, catalogOf(row.service), claimWith(row.claimed, row.rules)), row.matches);
  }
  // With the flag true, an empty list has a stamp of its own. The last row above shows that two
  // empty lists still do not count as a match.
  EXPECT_EQ(skillStamp({}, true), QByteArray("[]"));
  // The result is an optional and is dereferenced here, so this catalog has to be stampable. Of
  // the skill's fields five are kept, in sorted order, and "extra" is dropped.
  EXPECT_EQ(*skillStamp({skill("a", "d", R"(,"extra":1)")}, false),
            QByteArray(R"([{"description":"d","id":"a","kind":"k","name":"N","revision":3}])"));

  // The address may sit inside "profile" or at the top level. With both present the top level
  // wins, and a value that is not a string gives an empty address.
  EXPECT_EQ(profileEmail(json(R"({"profile":{"email":"O@x.org"}})")), QStringLiteral("O@x.org"));
  EXPECT_EQ(profileEmail(json(R"({"email":"a@x.org","profile":{"email":"b@x.org"}})")), QStringLiteral("a@x.org"));
  EXPECT_EQ(profileEmail(json(R"({"email":1})")), QString());
}

// The bootstrap carries the profile without its skills, next to the catalog as an object of its
// own. A catalog whose skills are not a list is refused by an exception, not by an empty result.
TEST(ExecutorDiscovery, BootstrapDropsSkillsAndRefusesBadCatalog) {
  const QJsonObject profile = json(R"({"email":"o@x.org","skills":[{"id":"x"}]})");
  const QJsonObject catalog = json(
      R"({"skills":[{"id":"builtin:varrows-work","revision":1,"name":"W","description":"d","kind":"builtin","instructions":"i"},{"id":"builtin:codex-work","revision":1,"name":"C","description":"d","kind":"builtin","instructions":"i"}]})");
  // An exception here becomes a test failure with its message, and the test goes on to the refusal
  // check below instead of ending early.
  try {
    const QJsonObject bootstrap = instructionBootstrap(profile, catalog);
    EXPECT_FALSE(bootstrap.value("profile").toObject().contains("skills"));
    EXPECT_TRUE(bootstrap.value("catalog").isObject());
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  EXPECT_THROW(instructionBootstrap(profile, json(R"({"skills":"none"})")), VezivudMCPError);
}

// Shows which session updates reach a run. A text chunk is returned and also added to the run's
// output; a preview is returned and leaves the output alone. Updates for another session and all
// those shown for a mail review are dropped.
TEST(ExecutorUpdates, Receive) {
  const QJsonObject chunk = json(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})");
  const QJsonObject image = json(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})");
  const QJsonObject preview = json(R"({"sessionUpdate":"sylvarin_reply_preview","text":"draft"})");
  const QJsonObject emptyPreview = json(R"({"sessionUpdate":"sylvarin_reply_preview","text":""})");
  struct Row {
    const char* name;
    QString kind;
    bool stopped;
    QString session;
    QJsonObject update;
    // An unset optional means nothing is to be shown, while a set but empty one is a real preview
    // with no text. The last two rows depend on that difference: after a stop a draft is dropped,
    // but an empty preview still comes through.
    std::optional<QString> preview;
    std::optional<QString> chunk;
  };
  const std::vector<Row> rows = {
      {"chunk", "task", false, "s", chunk, std::nullopt, QStringLiteral("hi")},
      {"other session", "task", false, "old", chunk, std::nullopt, std::nullopt},
      {"mail review chunk", "mail_review:scan", false, "s", chunk, std::nullopt, std::nullopt},
      {"mail review preview", "mail_review:scan", false, "s", preview, std::nullopt, std::nullopt},
      {"image chunk", "task", false, "s", image, std::nullopt, std::nullopt},
      {"preview", "task", false, "s", preview, QStringLiteral("draft"), std::nullopt},
      {"stopped preview dropped", "task", true, "s", preview, std::nullopt, std::nullopt},
      {"stopped empty preview passed", "task", true, "s", emptyPreview, QString(), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The run's session is always "s", so a row reaches it by naming "s" and misses it with "old".
    std::optional<VozaExecutorRules::Run> run = sampleRun(row.kind, row.stopped, QStringLiteral("s"));
    // sampleRun fills in a reply text. Without this the check on the output below would see that
    // text in front of the chunk.
    run->output.clear();
    const Received received = receive(run, row.session, row.update);
    EXPECT_EQ(received.preview, row.preview);
    EXPECT_EQ(received.chunk, row.chunk);
    // Covers both directions: an accepted chunk is stored exactly once, and a dropped update or a
    // preview adds nothing.
    EXPECT_EQ(run->output, row.chunk.value_or(QString()));
  }
  // An update that arrives when no run is held must be ignored, not dereferenced.
  std::optional<VozaExecutorRules::Run> none;
  EXPECT_FALSE(receive(none, QStringLiteral("s"), chunk).chunk);
}

// The output is kept under two limits at once, a number of grapheme clusters and a number of UTF-8
// bytes, and text is dropped from the front. Whole clusters go first; only when a single cluster
// is over the byte limit is it cut inside, and then at a code point.
TEST(ExecutorUpdates, OutputCap) {
  // "e" + combining acute is one cluster of two UTF-16 units.
  const QString cluster = QStringLiteral("e\u0301");
  const auto times = [](const QString& text, int n) { return text.repeated(n); };
  // A letter under 50,000 combining acutes: one cluster of 100,001 bytes;
  // under 200,000, one of 400,001 bytes, over the byte cap alone.
  const QString heavy = u'a' + QString(50000, QChar(0x0301));
  // Each acute takes two bytes in UTF-8, so this is 1 + 2 × 200,000 = 400,001 bytes in a single
  // cluster. The cluster limit would let it through.
  const QString huge = u'a' + QString(200000, QChar(0x0301));
  // U+1D165, a combining mark outside the basic plane: a surrogate pair of
  // four bytes.
  const QString stem = QString::fromUcs4(U"\U0001D165");
  // Three emoji joined by two zero-width joiners: five code points, eight UTF-16 units, but one
  // cluster. With a limit of 2, four of them must shrink to two.
  const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467");
  struct Row {
    const char* name;
    QString before;
    QString chunk;
    QString after;
    // Rows with small texts lower one of the two limits, so that the edge can be worked out by
    // hand.
    int limit = outputLimit;
    qsizetype byteLimit = outputByteLimit;
  };
  // In the first row 7,000 clusters fill 14,000 units and nothing goes, so units are not what is
  // counted. With a byte limit of 10, "a" and five marks make 21 bytes in one cluster; two marks
  // of four bytes fit, and the two bytes left over stay unused because a third mark would be
  // split. "ab" with one mark is six bytes: it fits a limit of 6, while a limit of 5 drops the
  // "a", although the text is only four units long.
  const Row rows[] = {
      {"past 12,000 units but under 12,000 clusters: kept whole", times(cluster, 6999), cluster, times(cluster, 7000)},
      {"exactly 12,000 clusters", times(cluster, 11999), cluster, times(cluster, 12000)},
      {"one cluster more drops the first", times(cluster, 12000), QStringLiteral("z"), times(cluster, 11999) + u'z'},
      {"plain text keeps its last 12,000 characters", QString(11999, u'a'), QStringLiteral("bc"),
       QString(11998, u'a') + QStringLiteral("bc")},
      {"a cluster of several code points counts once", times(family, 3), family, times(family, 2), 2},
      {"the byte cap keeps whole clusters", u'x' + heavy, heavy + heavy, heavy + heavy},
      {"one cluster over the byte cap keeps its tail from a code point", {}, huge,
       QString(outputByteLimit / 2, QChar(0x0301))},
      {"a cut inside a cluster never splits a surrogate pair", {}, u'a' + times(stem, 5), times(stem, 2), outputLimit,
       10},
      {"under both caps nothing is dropped", QStringLiteral("ab"), stem, QStringLiteral("ab") + stem, outputLimit, 6},
      {"the byte cap counts UTF-8, not units", QStringLiteral("ab"), stem, QStringLiteral("b") + stem, outputLimit, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QString output = row.before;
    appendCapped(output, row.chunk, row.limit, row.byteLimit);
    // The sizes are compared first because they make a readable failure. The contents go through a
    // plain truth check, which keeps gtest from printing strings that can be over a hundred
    // thousand units long.
    EXPECT_EQ(output.size(), row.after.size());
    EXPECT_TRUE(output == row.after);
    // Holds for every row, including the one whose single cluster was cut inside.
    EXPECT_LE(output.toUtf8().size(), row.byteLimit);
  }
}

// Ties the output limits to the size of what is written from them: both receipts of a capped
// output must stay within 1 MiB. Raising either limit, or adding fields to a receipt, has to keep
// this true.
TEST(ExecutorUpdates, ACappedOutputAlwaysFitsItsReceipts) {
  // Fed in agent-sized chunks of the worst kinds for the receipts' JSON:
  // characters written as escapes, and clusters of endless marks.
  struct Row {
    const char* name;
    QString unit;
  };
  const Row rows[] = {
      {"control characters", QString(1, QChar(0x0001))},
      {"quotes under combining marks", u'"' + QString(40, QChar(0x0301))},
      {"lone surrogates", QString(1, QChar(0xD800))},
      {"one letter under marks without end", QString(4000, QChar(0x0301))},
      {"wide characters", QString(1, QChar(0x4E00))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A plain task, since a mail review writes no output and would fit trivially.
    VozaExecutorRules::Run run = sampleRun(QStringLiteral("task"), true, QStringLiteral("s"));
    // The letter gives the combining marks something to attach to, so the row of bare marks starts
    // as one growing cluster.
    run.output = QStringLiteral("a");
    // 3 × 1024 × 1024 / 4 is 786,432 units, divided by the length of the unit: the quote with 40
    // marks is 41 units long and is repeated 19,181 times. The maximum with 1 keeps a very long
    // unit from giving an empty chunk.
    const QString chunk = row.unit.repeated(std::max<qsizetype>(1, 3 * 1024 * 1024 / 4 / row.unit.size()));
    // The second round appends to an output that the first has already cut, so capping must also
    // hold when repeated.
    for (int i = 0; i < 2; ++i) appendCapped(run.output, chunk);
    // The folder path is part of the unfinished receipt and uses up some of its size, hence a root
    // of realistic length.
    const QString root = QStringLiteral("/home/someone/.local/share/Sylvarin/Accounts/") + QString(64, u'f');
    EXPECT_LE(serialise(unfinishedExecution(run, QStringLiteral("needsReview"), root)).size(), 1024 * 1024);
    EXPECT_LE(serialise(completionIntent(run, lease64)).size(), 1024 * 1024);
  }
}

// Settling goes by the state the service reports. A job that is running or stopping still needs
// its completion sent, a final one just needs finishing, and "queued" is accepted only together
// with a question. Any other state, the empty one included, is invalid.
TEST(ExecutorSettle, Decisions) {
  struct Row {
    const char* state;
    bool question;
    SettleStep step;
    // In each row this is true exactly where the step is finish: a leftover may go once nothing
    // remains to be sent for it.
    bool leftoverRemoved;
  };
  const Row rows[] = {
      {"running", false, SettleStep::complete, false},  {"stopping", true, SettleStep::complete, false},
      {"completed", false, SettleStep::finish, true},   {"failed", false, SettleStep::finish, true},
      {"terminated", false, SettleStep::finish, true},  {"queued", true, SettleStep::finish, true},
      {"queued", false, SettleStep::invalid, false},    {"", false, SettleStep::invalid, false},
      {"paused", true, SettleStep::invalid, false},
  };
  for (const Row& row : rows) {
    // "queued" appears twice with opposite results, so the trace has to name the question as well.
    SCOPED_TRACE(std::string(row.state) + (row.question ? " with question" : ""));
    EXPECT_EQ(settleStep(QString::fromLatin1(row.state), row.question), row.step);
    EXPECT_EQ(leftoverSettled(QString::fromLatin1(row.state), row.question), row.leftoverRemoved);
  }
  // A state that is not a string reads as empty, which settleStep above treats as invalid. In the
  // same way a question given as bare text does not count as one.
  EXPECT_EQ(jobState(json(R"({"job":{"state":1}})")), QString());
  EXPECT_FALSE(hasQuestion(json(R"({"question":"text"})")));

  // A stopped leftover of this worker settles whatever connection it ran on
  // (every reconnect or restart mints a new one) and whatever phase it was
  // left in: phase × worker × connection × lease × what the receipt says of
  // the stop × the service's state.
  struct Leftover {
    const char* name;
    const char* receipt;
    QString state;
    bool completes;
  };
  // The worker must match and the lease must be a string in every case that completes. Given that,
  // "stopping" at the service is enough, whatever the phase, even an unknown or missing one.
  // "running" needs proof of the stop in the receipt: phase stopRequested or needsReview and a
  // stopped that is the Boolean true, not the text "true". Final states and "queued" never
  // complete.
  const std::vector<Leftover> leftovers = {
      {"needs review, stopping", R"({"phase":"needsReview","worker_id":"w","connection_id":"c","lease":"l"})",
       "stopping", true},
      {"stop requested, stopping", R"({"phase":"stopRequested","worker_id":"w","connection_id":"c","lease":"l"})",
       "stopping", true},
      {"another connection", R"({"phase":"needsReview","worker_id":"w","connection_id":"old","lease":"l"})",
       "stopping", true},
      {"no connection on record", R"({"phase":"stopRequested","worker_id":"w","lease":"l"})", "stopping", true},
      {"an owner's stop the service never had",
       R"({"phase":"stopRequested","worker_id":"w","connection_id":"c","lease":"l","stopped":true})", "running", true},
      {"held for review after a stop",
       R"({"phase":"needsReview","worker_id":"w","connection_id":"c","lease":"l","stopped":true})", "running", true},
      {"held for review, never stopped",
       R"({"phase":"needsReview","worker_id":"w","connection_id":"c","lease":"l","stopped":false})", "running", false},
      {"stop requested, stopped not a Boolean",
       R"({"phase":"stopRequested","worker_id":"w","lease":"l","stopped":"true"})", "running", false},
      {"another worker", R"({"phase":"needsReview","worker_id":"x","connection_id":"c","lease":"l"})", "stopping",
       false},
      {"no worker", R"({"phase":"needsReview","connection_id":"c","lease":"l"})", "stopping", false},
      {"no lease", R"({"phase":"needsReview","worker_id":"w","connection_id":"c"})", "stopping", false},
      {"lease not a string", R"({"phase":"needsReview","worker_id":"w","lease":7})", "stopping", false},
      // Killed right after the claim, after the claim intent went, after the
      // "running" receipt or inside its write (the "claimed" one stays), then
      // stopped by the owner.
      {"killed just claimed", R"({"phase":"claimed","worker_id":"w","lease":"l"})", "stopping", true},
      {"killed just claimed, another connection",
       R"({"phase":"claimed","worker_id":"w","connection_id":"old","lease":"l","stopped":false})", "stopping", true},
      {"killed running", R"({"phase":"running","worker_id":"w","connection_id":"c","lease":"l","stopped":false})",
       "stopping", true},
      {"killed running its turn after a stop", R"({"phase":"running","worker_id":"w","lease":"l","stopped":true})",
       "stopping", true},
      {"a phase this program never wrote", R"({"phase":"later","worker_id":"w","lease":"l"})", "stopping", true},
      {"no phase", R"({"worker_id":"w","lease":"l"})", "stopping", true},
      {"killed just claimed, another worker", R"({"phase":"claimed","worker_id":"x","lease":"l"})", "stopping",
       false},
      {"killed just claimed, no lease", R"({"phase":"claimed","worker_id":"w","connection_id":"c"})", "stopping",
       false},
      // Still running at the service: nothing says the owner stopped it.
      {"killed just claimed, still running", R"({"phase":"claimed","worker_id":"w","lease":"l"})", "running", false},
      {"killed running, still running", R"({"phase":"running","worker_id":"w","lease":"l","stopped":false})",
       "running", false},
      {"killed running its turn, still running", R"({"phase":"running","worker_id":"w","lease":"l","stopped":true})",
       "running", false},
      {"killed just claimed, already final", R"({"phase":"claimed","worker_id":"w","lease":"l"})", "failed", false},
      {"already final", R"({"phase":"stopRequested","worker_id":"w","lease":"l","stopped":true})", "terminated",
       false},
      {"queued again", R"({"phase":"stopRequested","worker_id":"w","lease":"l","stopped":true})", "queued", false},
  };
  for (const Leftover& row : leftovers) {
    SCOPED_TRACE(row.name);
    // The current connection is not even an argument, so receipts with "c", "old" or none at all
    // are judged alike.
    EXPECT_EQ(completesStoppedLeftover(row.state, json(row.receipt), QStringLiteral("w")), row.completes);
  }
}

// A reply that was recorded but may not have reached the service is offered again only if the
// receipt, the reply and the service's state all agree. The second half checks which recorded
// folder may be used to look for it.
TEST(ExecutorRules, ALeftoversCommittedReplyIsSentAgainOnlyWhileItsExecutionRuns) {
  const QString root = QStringLiteral("/home/o/.local/share/Sylvarin/Accounts/a");
  const QString id = QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
  const QString artifact = QStringLiteral("0b1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
  const QString lease = QString(64, u'a');
  const QString folder = root + QStringLiteral("/WorkspaceRuns/") + id + u'/' + artifact;
  // The accepted base case. Each refusing row below changes one thing in it, the state, the
  // receipt or the reply, so a failure points at a single condition.
  const QJsonObject receipt{{"id", id}, {"lease", lease}, {"worker_id", "w"}, {"phase", "running"},
                            {"stopped", false}, {"workspace_artifacts", folder}};
  const QJsonObject result{{"error", ""}, {"lease", lease}, {"result", "Done."}, {"state", "completed"},
                           {"suggested_message", ""}};
  const QJsonObject intent{{"execution_id", id}, {"result", result}, {"title", QJsonValue::Null}};
  // Takes the object by value and returns the changed copy, so the shared receipt, result and
  // intent stay as they are for the next row. Calls can be nested to change a member of the inner
  // result.
  const auto with = [](QJsonObject object, const char* key, const QJsonValue& value) {
    object.insert(QLatin1String(key), value);
    return object;
  };
  struct Row {
    const char* name;
    QString state;
    QJsonObject receipt;
    QJsonObject intent;
    bool sent;
  };
  // The reply must name the receipt's id and lease, have the state "completed" and hold its result
  // as a string. "stopping" refuses it as well: a reply must not overtake a stop, whether the
  // service reports it or only the receipt records it.
  const std::vector<Row> rows = {
      {"a reply of the running execution", "running", receipt, intent, true},
      {"the execution over at the service", "completed", receipt, intent, false},
      {"the owner's stop under way", "stopping", receipt, intent, false},
      {"a stop on record", "running", with(receipt, "stopped", true), intent, false},
      {"another worker's leftover", "running", with(receipt, "worker_id", "x"), intent, false},
      {"another execution's reply", "running", receipt,
       with(intent, "execution_id", "7f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"), false},
      {"a reply under another lease", "running", receipt,
       with(intent, "result", with(result, "lease", QString(64, u'b'))), false},
      {"a reply that is not a completion", "running", receipt, with(intent, "result", with(result, "state", "failed")),
       false},
      {"a reply without its text", "running", receipt, with(intent, "result", with(result, "result", 7)), false},
      {"no lease on record", "running", with(receipt, "lease", QJsonValue::Null), intent, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<QJsonObject> save = replyToSendAgain(row.state, row.receipt, QStringLiteral("w"), row.intent);
    // Ends the whole test on a mismatch, the folder cases included, unlike the EXPECT checks used
    // elsewhere.
    ASSERT_EQ(save.has_value(), row.sent);
    // What is sent wraps the result untouched under data.execution_result, with the execution's id
    // as task_id. The intent's title is not passed on.
    if (save) {
      // The tool host's own request, unchanged.
      EXPECT_EQ(*save, (QJsonObject{{"task_id", id}, {"data", QJsonObject{{"execution_result", result}}}}));
    }
  }

  struct Folder {
    const char* name;
    QJsonValue recorded;
    std::optional<QString> found;
  };
  // Only the account root, WorkspaceRuns, the receipt's own id and a UUID, in that order, is
  // accepted. The climbing path starts with the text of the right folder but resolves to the
  // artifact's name directly under the root, so comparing the beginning of the path would not be
  // enough. A recorded null gives no folder.
  const std::vector<Folder> folders = {
      {"the run's folder", folder, folder},
      {"another execution's folder", root + QStringLiteral("/WorkspaceRuns/7f1c2d3e-4a5b-4c6d-8e7f-0123456789ab/") + artifact,
       std::nullopt},
      {"a folder outside the account", QStringLiteral("/tmp/WorkspaceRuns/") + id + u'/' + artifact, std::nullopt},
      {"a climb out of the run", folder + QStringLiteral("/../../..") + u'/' + artifact, std::nullopt},
      {"an artifact that is no id", root + QStringLiteral("/WorkspaceRuns/") + id + QStringLiteral("/artifact"),
       std::nullopt},
      {"none recorded", QJsonValue(), std::nullopt},
  };
  for (const Folder& row : folders) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(leftoverRunFolder(root, with(receipt, "workspace_artifacts", row.recorded)), row.found);
  }
}

// Fixes the prompts word for word. The start, middle and end checks show roughly where a text has
// moved, while the hash catches a change anywhere. After an intended change of wording, the counts
// and the hash have to be worked out again with the same two arguments.
TEST(ExecutorPrompts, GoldenTexts) {
  const QString standard = standardPrompt(QStringLiteral("{D}"), QStringLiteral("{C}"));
  EXPECT_TRUE(standard.startsWith(QStringLiteral("Execute this already-claimed Sylvarin assignment locally with Voza Code.\nDo not claim another job.")));
  EXPECT_TRUE(standard.contains(QStringLiteral("actually succeeded.\n\nCURRENT DISCOVERY:\n{D}\nFollow the native reply contract above;")));
  EXPECT_TRUE(standard.endsWith(QStringLiteral("inside the selected workspace.\n\nCLAIM METADATA:\n{C}")));
  // Neither argument contains a line break, so all 38 counted here belong to the prompt itself.
  EXPECT_EQ(standard.count(u'\n'), 27 + 11);
  EXPECT_EQ(standard.size(), 2802);
  EXPECT_EQ(QCryptographicHash::hash(standard.toUtf8(), QCryptographicHash::Sha256).toHex(),
            QByteArray("a6a8e964b74174e117f0c57f194d375d1ba7326dac9fab6c43934e37d9ff040e"));

  // Unlike the standard prompt, which has text between the two, this one puts discovery and claim
  // metadata one after the other at its very end.
  const QString mail = mailPrompt(QStringLiteral("{D}"), QStringLiteral("{C}"));
  EXPECT_TRUE(mail.startsWith(QStringLiteral("Execute this already-claimed private Sylvarin Mail assignment")));
  EXPECT_TRUE(mail.contains(QStringLiteral("Do not invoke legacy automatic Tesh routing. Honor task status and Stop. Do not create a\nchat,")));
  EXPECT_TRUE(mail.endsWith(QStringLiteral("uncertain actions.\n\nCURRENT DISCOVERY:\n{D}\n\nCLAIM METADATA:\n{C}")));
  EXPECT_EQ(mail.count(u'\n'), 10 + 3);
  EXPECT_EQ(QCryptographicHash::hash(mail.toUtf8(), QCryptographicHash::Sha256).toHex(),
            QByteArray("bbaf8a7ced5543e7ffff114ba23c3bf33e1801c819ff03203f045ee58b4153fa"));

  // The message id is the one variable part, and the rest must come out as a single line, since
  // the adjacent literals join without breaks.
  EXPECT_EQ(steeringPrompt(QStringLiteral("m-7")),
            QStringLiteral("The owner added an instruction (message_id: m-7). Call vezivud_task_status, read its complete "
                           "original message and all attached files, then acknowledge that message_id before continuing "
                           "this same accepted assignment. Do not replay completed or uncertain actions. Honor Stop."));
}

// Upper and lower case may be mixed, but braces are refused. The third text is 36 characters long
// like a real UUID and fails on its dashes alone; the fourth fails on its last letter, "g". U+0660
// is a digit by Unicode's rules, so the final lease has the right length and would pass a general
// digit test, yet only ASCII hexadecimal digits are allowed.
TEST(ExecutorRules, UuidAndLease) {
  EXPECT_TRUE(isUuidText(QStringLiteral("ABCDEFAB-1234-4234-8234-abcdefabcdef")));
  EXPECT_FALSE(isUuidText(QStringLiteral("{abcdefab-1234-4234-8234-abcdefabcdef}")));
  EXPECT_FALSE(isUuidText(QStringLiteral("abcdefab12344234-8234-abcdefabcdef00")));
  EXPECT_FALSE(isUuidText(QStringLiteral("abcdefab-1234-4234-8234-abcdefabcdeg")));
  EXPECT_TRUE(isLease(QString(64, u'0')));
  EXPECT_FALSE(isLease(QString(63, u'0') + QChar(0x0660)));
}

// Turns a wall-clock time from the service into a deadline on the steady clock, which later
// changes of the system time do not move. The wait is held between 25 seconds and 365 days.
TEST(ExecutorRules, NextClaimDeadline) {
  using namespace std::chrono;
  const steady_clock::time_point now{hours(5)};
  const system_clock::time_point wall{seconds(1800000000)};
  // No time at all, and one just 10 seconds ahead, both give the 25-second minimum; at 100 seconds
  // ahead the service's own time takes over.
  EXPECT_EQ(nextClaimDeadline(now, wall, 0), now + seconds(25));
  EXPECT_EQ(nextClaimDeadline(now, wall, 1800000010), now + seconds(25));
  EXPECT_EQ(nextClaimDeadline(now, wall, 1800000100), now + seconds(100));
  // Read against a wall clock that is a day behind, the pause is that much
  // longer, but bounded by the cap below.
  EXPECT_EQ(nextClaimDeadline(now, wall - hours(24), 1800000100) - now, seconds(86500));
  // Far beyond what an integer count of seconds can hold, so the value must be limited before it
  // is converted.
  EXPECT_EQ(nextClaimDeadline(now, wall, 1e300), now + seconds(365 * 86400));
}

// The executor's roads wait as the program's one retry does.
TEST(ExecutorRules, RetryDelayDoublesUpTo30Seconds) {
  using namespace std::chrono;
  // The delay is 2 to the power of the fault count, in seconds, until 32 is cut to 30 at the
  // fifth. A count of 40 would overflow a 32-bit shift and must still give 30; a negative count is
  // treated as zero.
  const std::vector<std::pair<int, seconds>> rows = {{0, seconds(1)},  {1, seconds(2)},  {2, seconds(4)},
                                                     {3, seconds(8)},  {4, seconds(16)}, {5, seconds(30)},
                                                     {6, seconds(30)}, {40, seconds(30)}, {-1, seconds(1)}};
  for (const auto& [faults, delay] : rows) {
    SCOPED_TRACE(faults);
    EXPECT_EQ(passingFaultDelay(faults), delay);
  }
}
