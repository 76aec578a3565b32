/*
 * Exercises the per-account store of pending meeting requests and the call that sends them to the
 * cloud. An intent is validated, encoded and written to the account's file, and submit then posts
 * its saved details. A clear verdict from the cloud removes the entry, while an uncertain outcome
 * leaves it on disk so that a retry can send the same id again. The tests reach that file from
 * both sides: through save and load, and by planting or reading raw bytes at the path the store
 * uses. A fake cloud answers the requests, and each case takes a new account name so that no file
 * carries over from one case to the next.
 */
#include "calendar/native_meeting_requests.h"
#include "support/held_files.h"

#include "cloud/account_directory.h"
#include "cloud/error_description.h"
#include "cloud/voza_error.h"
#include "cloud_test_support.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"
#include "support/temporary_home.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using sylvarin::testing::onDisk;

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

// These ids are well-formed UUIDs, so a case that expects a refusal fails for the one member it
// changes and not for its surroundings. Two entities are needed to test a key or details that
// belong to someone else.
const QString entityA = QStringLiteral("6f1c1d0e-2a43-4c59-9b0f-0a1b2c3d4e5f");
const QString entityB = QStringLiteral("7a2d2e1f-3b54-4d6a-8c10-1b2c3d4e5f60");
const QString workerId = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString connectionId = QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const QString questionId = QStringLiteral("99999999-8888-4777-8666-555555555555");
const QString workId = QStringLiteral("12345678-1234-4234-8234-123456789abc");

// Every call raises the counter, giving acct-meetings-1, acct-meetings-2 and so on, so a case
// starts with no saved file even when many run in one process.
int accountCounter = 0;
QString freshAccount() { return QStringLiteral("acct-meetings-%1").arg(++accountCounter); }

// The path is built from the same directory function and file name constant as the code under
// test, so files planted here are the ones load reads.
QString fileOf(const QString& account) {
  return QDir(AgentRuntime::accountDirectory(account)).filePath(NativeMeetingRequests::fileName);
}

// The marker stands for a file that cannot be opened. It keeps an absent file apart from an empty
// one when contents are compared before and after a call.
QByteArray fileBytes(const QString& account) {
  QFile file(fileOf(account));
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll();
}

// The default note is a null QString, which JSON stores as an empty string. The member is
// therefore present, as the proposal rule demands; a proposal without it is refused in the
// validation table.
QJsonObject proposalDetails(const QString& entity, const QString& note = QString()) {
  return {{QStringLiteral("meeting_proposal"), QJsonObject{{"entity_id", entity}, {"note", note}}}};
}

QJsonObject answerDetails(const QString& message) {
  return {{"question_id", questionId}, {"work_id", workId}, {"message", message}};
}

QJsonObject bookingDetails(const QString& entity) {
  return {{"meeting_request", QJsonObject{{"entity_id", entity}, {"title", "Intro"}}},
          {"proposal_id", QStringLiteral("0d0d0d0d-0d0d-4d0d-8d0d-0d0d0d0d0d0d")}};
}

// Every call draws a new random id, so two intents built from equal arguments are still not equal.
// A test that compares an intent later must hold on to the one it built.
NativeMeetingIntent intentFor(const QString& entity, const QString& kind, const QJsonObject& details) {
  return {randomUuidString(), entity, kind, workerId, connectionId, NativeMeetingRequests::encodeDetails(details)};
}

// The text an operation fails with; "" when it succeeds.
QString failure(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    // The text is the same one a user would read, so a table row can state its whole expected
    // outcome as one string instead of naming exception types.
    return describeError(std::current_exception());
  }
  return QString();
}

// The two texts tell which rule refused. This one answers for the entry itself: its ids, key and
// kind, the size and JSON form of its details, and the number of entries. The next one answers for
// details that are readable but break the rules of their kind.
const QString needsReview = QStringLiteral("The saved meeting requests need review.");
const QString invalid = QStringLiteral("The local agent returned an invalid response.");

// A piece may be several code points long, such as a letter with a combining accent, so `times`
// counts pieces and not characters of the result.
QString repeated(const QString& piece, int times) {
  QString text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// An entity id whose text is a UUID: hex of `n`.
QString entityNumber(int n) { return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 16, QLatin1Char('0')); }

}  // namespace

// Intents keep their details as encoded bytes and are compared with them, so the encoding must not
// change when the details are parsed and encoded again.
TEST(NativeMeetingRequests, DetailsRoundTripGivesTheSameBytes) {
  // The values cover what an encoder may write in more than one way: quotes, a slash, non-ASCII
  // letters, a line break, U+2028, a fraction, a Boolean and a null.
  const QJsonObject details{{"zeta", 1},
                            {"alpha", QJsonObject{{"b", "ü \"q\" / <"}, {"a", QJsonArray{1.5, true, QJsonValue()}}}},
                            {"mid", "line\nbreak\u2028"}};
  const QByteArray once = NativeMeetingRequests::encodeDetails(details);
  // The first nine bytes show two properties at once. The key alpha comes before zeta although it
  // was inserted later, and no white space follows the brace or the colon.
  EXPECT_EQ(once.left(9), QByteArray(R"({"alpha":)"));
  const QByteArray again = NativeMeetingRequests::encodeDetails(QJsonDocument::fromJson(once).object());
  EXPECT_EQ(once, again);
}

TEST(NativeMeetingRequests, PathByKind) {
  EXPECT_EQ(intentFor(entityA, "proposal", proposalDetails(entityA)).path(), "/api/native/meetings/proposals");
  EXPECT_EQ(intentFor(entityA, "booking", bookingDetails(entityA)).path(), "/api/native/meetings/bookings");
  EXPECT_EQ(intentFor(entityA, "answer", answerDetails("Yes")).path(), "/api/agents/" + workId + "/answer");
  QJsonObject hostile = answerDetails("Yes");
  // The work id becomes one path segment, so its slash and question mark must be percent-encoded.
  // The text ../tasks?x=1 turns into ..%2Ftasks%3Fx=1 and can neither climb to another path nor
  // start a query.
  hostile["work_id"] = "../tasks?x=1";
  EXPECT_EQ(intentFor(entityA, "answer", hostile).path(), "/api/agents/..%2Ftasks%3Fx=1/answer");
  NativeMeetingIntent unreadable = intentFor(entityA, "answer", {});
  // Details that cannot be parsed yield an empty work id and a path with an empty segment.
  // Building the path does not throw; refusing such details is the task of validate.
  unreadable.details = "not json";
  EXPECT_EQ(unreadable.path(), "/api/agents//answer");
}

// Each row is checked three ways: validate is called directly, save must fail with the same text,
// and the disk must then hold either the whole map or no file.
TEST(NativeMeetingRequests, ValidationTable) {
  struct Row {
    const char* name;
    std::function<NativeMeetingIntents()> make;
    QString expected;
  };
  // The map key is taken from the intent itself, so the rule that key and entity agree is met and
  // cannot hide the rule the row is about.
  auto one = [](NativeMeetingIntent intent) {
    return [intent] { return NativeMeetingIntents{{intent.entity, intent}}; };
  };
  // The change runs on a finished, valid intent, so a row names only what it breaks. Everything is
  // captured by copy because the returned function runs long after this call has ended.
  auto with = [](std::function<void(NativeMeetingIntent&)> change, QString kind = "proposal",
                 QJsonObject details = proposalDetails(entityA)) {
    return [=] {
      NativeMeetingIntent intent = intentFor(entityA, kind, details);
      change(intent);
      return NativeMeetingIntents{{entityA, intent}};
    };
  };
  // The bytes are put in place without encodeDetails, which takes an object and so could not
  // produce broken JSON or an array.
  auto rawDetails = [](QByteArray bytes) { return [bytes](NativeMeetingIntent& i) { i.details = bytes; }; };
  auto detailsOfSize = [](qsizetype size) {
    // A proposal whose entity member is padded by a free member: its kind
    // rule fails, but only after the size rule.
    QByteArray prefix = "{\"pad\":\"";
    // The prefix has 8 bytes and the ending 2, so a size of 16,000 gives 15,990 letters of padding
    // and a total of exactly 16,000 bytes.
    QByteArray bytes = prefix + QByteArray(size - prefix.size() - 2, 'x') + "\"}";
    return bytes;
  };
  // The note limits count graphemes. In the accepted case 999 accented letters of two code points
  // each and one family emoji of five code points make 1,000 graphemes, although the text has
  // 2,006 UTF-16 units. One more letter makes 1,001 and is refused.
  const Row rows[] = {
      {"empty map", [] { return NativeMeetingIntents{}; }, ""},
      {"proposal with empty note", one(intentFor(entityA, "proposal", proposalDetails(entityA))), ""},
      {"uppercase UUIDs pass", with([](NativeMeetingIntent& i) { i.worker = i.worker.toUpper(); i.id = i.id.toUpper(); }), ""},
      {"key differs from entity",
       [] {
         // The intent is valid for its own entity and is only filed under the wrong key, so
         // nothing but the comparison of key and entity can refuse it.
         NativeMeetingIntent intent = intentFor(entityA, "proposal", proposalDetails(entityA));
         return NativeMeetingIntents{{entityB, intent}};
       },
       needsReview},
      {"worker not a UUID", with([](NativeMeetingIntent& i) { i.worker = "worker-1"; }), needsReview},
      {"braced id", with([](NativeMeetingIntent& i) { i.id = "{" + i.id + "}"; }), needsReview},
      {"connection not a UUID", with([](NativeMeetingIntent& i) { i.connection = ""; }), needsReview},
      {"entity not a UUID",
       [] {
         // The same non-UUID text serves as key, entity and details member. All three agree, which
         // leaves the UUID rule as the only reason to refuse.
         NativeMeetingIntent intent = intentFor("client-7", "proposal", proposalDetails("client-7"));
         return NativeMeetingIntents{{"client-7", intent}};
       },
       needsReview},
      {"unknown kind", with([](NativeMeetingIntent& i) { i.kind = "Proposal"; }), needsReview},
      {"details not JSON", with(rawDetails("{oops")), needsReview},
      {"details an array", with(rawDetails("[1]")), needsReview},
      {"details empty object", with(rawDetails("{}")), needsReview},
      {"details of 16,000 bytes pass the size rule", with(rawDetails(detailsOfSize(16000))), invalid},
      {"details of 16,001 bytes", with(rawDetails(detailsOfSize(16001))), needsReview},
      {"note of 1,000 graphemes", with([](NativeMeetingIntent&) {}, "proposal", proposalDetails(entityA, repeated("e\u0301", 999) + "👩‍👩‍👧")), ""},
      {"note of 1,001 graphemes", with([](NativeMeetingIntent&) {}, "proposal", proposalDetails(entityA, repeated("e\u0301", 1000) + "👩‍👩‍👧")), invalid},
      {"proposal with an extra key",
       with([](NativeMeetingIntent&) {}, "proposal",
            QJsonObject{{"meeting_proposal", QJsonObject{{"entity_id", entityA}, {"note", ""}}}, {"x", 1}}),
       invalid},
      {"proposal without note",
       with([](NativeMeetingIntent&) {}, "proposal", QJsonObject{{"meeting_proposal", QJsonObject{{"entity_id", entityA}}}}),
       invalid},
      {"proposal for another entity", with([](NativeMeetingIntent&) {}, "proposal", proposalDetails(entityB)), invalid},
      {"note not text",
       with([](NativeMeetingIntent&) {}, "proposal",
            QJsonObject{{"meeting_proposal", QJsonObject{{"entity_id", entityA}, {"note", 5}}}}),
       invalid},
      {"answer of 2,000 graphemes", with([](NativeMeetingIntent&) {}, "answer", answerDetails(repeated("a", 2000))), ""},
      {"answer of 2,001 graphemes", with([](NativeMeetingIntent&) {}, "answer", answerDetails(repeated("a", 2001))), invalid},
      {"answer of blanks", with([](NativeMeetingIntent&) {}, "answer", answerDetails(" \n\t \r\n")), invalid},
      {"answer with work id not UUID",
       with([](NativeMeetingIntent&) {}, "answer",
            QJsonObject{{"question_id", questionId}, {"work_id", "w1"}, {"message", "Yes"}}),
       invalid},
      {"booking", with([](NativeMeetingIntent&) {}, "booking", bookingDetails(entityA)), ""},
      {"booking for another entity", with([](NativeMeetingIntent&) {}, "booking", bookingDetails(entityB)), invalid},
      {"booking with proposal id not UUID",
       with([](NativeMeetingIntent&) {}, "booking",
            QJsonObject{{"meeting_request", QJsonObject{{"entity_id", entityA}}}, {"proposal_id", ""}}),
       invalid},
      {"1000 entries",
       [] {
         NativeMeetingIntents intents;
         for (int i = 0; i < 1000; ++i) {
           // The number becomes the last twelve hex digits, so 999 ends in 0000000003e7. The keys
           // must differ, because inserting an equal key would replace an entry and the map would
           // stay below the count being tested.
           const QString e = entityNumber(i);
           intents.insert(e, intentFor(e, "proposal", proposalDetails(e)));
         }
         return intents;
       },
       ""},
      {"1001 entries",
       [] {
         NativeMeetingIntents intents;
         // One entry more than the row above, each valid by itself, so only the limit on the
         // number of entries can refuse this map.
         for (int i = 0; i < 1001; ++i) {
           const QString e = entityNumber(i);
           intents.insert(e, intentFor(e, "proposal", proposalDetails(e)));
         }
         return intents;
       },
       needsReview},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The map is made once for all three checks. A second call could draw new random ids, and the
    // comparison with the loaded map would then fail.
    const NativeMeetingIntents intents = row.make();
    EXPECT_EQ(failure([&] { NativeMeetingRequests::validate(intents); }), row.expected);
    // save validates first and writes nothing it would refuse to read.
    const QString account = freshAccount();
    EXPECT_EQ(failure([&] { onDisk(NativeMeetingRequests::save(intents, account)); }), row.expected);
    if (row.expected.isEmpty()) {
      EXPECT_EQ(NativeMeetingRequests::load(account), intents);
    } else {
      // The account is new, so a missing file proves that the refused save wrote nothing, not even
      // a partial or empty file.
      EXPECT_EQ(fileBytes(account), "<missing>");
    }
  }
}

// Each row plants a file behind the store's back and gives the text that load must fail with.
// Whatever the outcome, load must leave the bytes as they were, since they may be the only record
// of a request already sent.
TEST(NativeMeetingRequests, LoadTable) {
  struct Row {
    const char* name;
    std::function<void(const QString& path)> plant;
    QString expected;
  };
  const NativeMeetingIntent good = intentFor(entityA, "proposal", proposalDetails(entityA));
  // The rows start from this valid content and spoil one thing each, so the expected text can be
  // traced to a single cause.
  const QByteArray goodFile = NativeMeetingRequests::encode({{entityA, good}});
  auto padded = [goodFile](qsizetype size) {
    // Trailing white space keeps the JSON valid at any size.
    return goodFile + QByteArray(size - goodFile.size(), ' ');
  };
  // A file that is not used names itself and stays as it is; "{path}" is the
  // file's path.
  const QString kept = QStringLiteral(
      " The file {path} was kept aside as it is: no meeting request is sent until it is repaired or moved away.");
  // This opening is used when the file is refused for what it is: its size, its mode or its links.
  // The next one is used when the content cannot be decoded, and is followed by the detail that
  // failed.
  const QString unusable = QStringLiteral("The saved meeting requests cannot be used: {path} ");
  const QString damaged = QStringLiteral("The saved meeting requests cannot be read: the file is damaged");
  // The size limit includes its end: 1024 times 1024 is 1,048,576 bytes, which load accepts, and
  // one more byte is refused although the added blank would still parse.
  const Row rows[] = {
      {"no file", [](const QString&) {}, ""},
      {"exactly 1 MiB", [&](const QString& p) { writeFile(p, padded(1048576)); }, ""},
      {"1 MiB + 1 byte", [&](const QString& p) { writeFile(p, padded(1048577)); },
       unusable + "is larger than 1024 KiB." + kept},
      {"mode 0644", [&](const QString& p) { writeFile(p, goodFile, 0644); },
       unusable + "can be read or changed by other users (make it private with chmod 600)." + kept},
      {"truncated", [&](const QString& p) { writeFile(p, goodFile.left(goodFile.size() - 3)); },
       damaged + " (unterminated string)." + kept},
      {"symbolic link",
       [&](const QString& p) {
         // The link points to valid content in a file of its own, so the refusal can only come
         // from the link.
         writeFile(p + ".real", goodFile);
         ASSERT_EQ(::symlink(QFile::encodeName(p + ".real").constData(), QFile::encodeName(p).constData()), 0);
       },
       unusable + "is a link, not the file itself (put the file itself in its place)." + kept},
      {"second hard link",
       [&](const QString& p) {
         writeFile(p, goodFile);
         // Content and path stay valid here. The second directory entry only raises the link count
         // of the file, and that alone must stop load.
         ASSERT_EQ(::link(QFile::encodeName(p).constData(), QFile::encodeName(p + ".other").constData()), 0);
       },
       unusable + "has a second name, a hard link (remove the other name)." + kept},
      {"not an object", [](const QString& p) { writeFile(p, "[]"); },
       "The saved meeting requests are not in the expected form." + kept},
      {"details not strict Base64",
       [&](const QString& p) {
         QJsonObject root = QJsonDocument::fromJson(goodFile).object();
         QJsonObject entry = root[entityA].toObject();
         // Dropping the padding and adding an exclamation mark, which is outside the Base64
         // alphabet, spoils the text even when the encoded details had no padding to drop.
         entry["details"] = entry["details"].toString().remove('=') + "!";
         root[entityA] = entry;
         writeFile(p, QJsonDocument(root).toJson());
       },
       damaged + ". The saved meeting request holds details that are not Base64." + kept},
      {"missing member",
       [&](const QString& p) {
         QJsonObject root = QJsonDocument::fromJson(goodFile).object();
         QJsonObject entry = root[entityA].toObject();
         // The JSON stays well formed, so the failure must come from reading the entry, and its
         // text names the member that is absent.
         entry.remove("worker");
         root[entityA] = entry;
         writeFile(p, QJsonDocument(root).toJson());
       },
       damaged + ". The saved meeting request lacks the text \"worker\"." + kept},
      {"an entry that needs review",
       [&](const QString& p) {
         // Encoding does not validate, unlike save, which is why the test can write an entry that
         // load has to refuse by the same rules.
         NativeMeetingIntent other = good;
         other.worker = "worker-1";
         writeFile(p, NativeMeetingRequests::encode({{entityA, other}}));
       },
       needsReview + kept},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString account = freshAccount();
    const QString path = fileOf(account);
    row.plant(path);
    // Taken after planting, so the later comparison shows what load did to the file. For the row
    // without a file this is the marker, and load must not create one.
    const QByteArray before = fileBytes(account);
    NativeMeetingIntents loaded;
    // The path differs for every account, so it is filled into a copy of the expected text only
    // now.
    EXPECT_EQ(failure([&] { loaded = NativeMeetingRequests::load(account); }),
              QString(row.expected).replace(QStringLiteral("{path}"), path));
    EXPECT_EQ(fileBytes(account), before) << "load never changes the file";
    // A missing file is a success with nothing in it, so there is no entry to compare in that row.
    if (row.expected.isEmpty() && before != "<missing>") {
      EXPECT_EQ(loaded.value(entityA), good);
    }
  }
}

namespace {

// The defaults match the worker and connection that intentFor uses. The revision is a separate
// argument because it may change between two tries of one request.
QJsonObject target(const QString& worker = workerId, const QString& connection = connectionId, qint64 revision = 3) {
  return {{"worker_id", worker}, {"connection_id", connection}, {"worker_revision", revision}};
}

// Empty arguments leave their members out instead of sending empty strings. A rejected receipt can
// thus come without an execution id or a reason, which is a case the outcome table needs.
QByteArray receiptReply(const QString& requestId, const QString& executionId, bool rejected = false,
                        const QString& reason = QString(), int protocol = 1) {
  QJsonObject receipt{{"request_id", requestId}};
  if (!executionId.isEmpty()) receipt["execution_id"] = executionId;
  if (rejected) receipt["rejected"] = true;
  if (!reason.isEmpty()) receipt["reason"] = reason;
  return QJsonDocument(QJsonObject{{"protocol", protocol}, {"receipt", receipt}}).toJson(QJsonDocument::Compact);
}

QJsonObject bodyOf(const SeenRequest& request) { return QJsonDocument::fromJson(request.body).object(); }

// Holds one signed-in fake cloud and the two answers that submit asks its caller for. The flags
// are read through callbacks at the time of asking, so a reply handler can change them while a
// request is out.
struct Submitter {
  FakeCloud fake;
  QString account = freshAccount();
  bool current = true;
  bool canSubmit = true;

  Submitter() { fake.signIn(account); }

  QString submit(const QString& kind, const QString& entity, const QJsonObject& details,
                 const QJsonObject& workerTarget = target(), QString* result = nullptr) {
    return failure([&] {
      // The coroutine is run to its end inside the wrapper, so its exception becomes the returned
      // text. The value is handed over only afterwards, which leaves `result` untouched when the
      // submit fails.
      QString value = runSync(NativeMeetingRequests::submit(
          kind, entity, details, workerTarget, fake.cloud, account, [this] { return canSubmit; },
          [this] { return current; }));
      if (result) *result = value;
    });
  }
  qsizetype posts() const {
    qsizetype n = 0;
    // Each comparison adds one or zero. Sign-in posts are left out, so the count shows meeting
    // requests only.
    for (const SeenRequest& r : fake.network->requests) n += r.verb == "POST" && r.url().path() != "/api/login";
    return n;
  }
  // Gives the last request of any verb and needs at least one to have been seen, so use it after a
  // submit that is known to have reached the network.
  const SeenRequest& lastPost() const { return fake.network->requests.last(); }
};

}  // namespace

// The rule behind the table: a request leaves the disk only when the cloud has clearly accepted or
// rejected that very request. After an unclear reply, a lost connection or a change of account it
// stays, since the cloud may already have acted on it.
TEST(NativeMeetingRequests, SubmitOutcomeTable) {
  enum class Kept { kept, settled };
  struct Row {
    const char* name;
    QString kind;
    // The reply, given the request id the client sent.
    std::function<FakeResponse(const QString& id)> reply;
    QString expectedError;
    Kept kept;
    bool currentAfterReply = true;
  };
  const Row rows[] = {
      {"2xx echo settles", "proposal", [](const QString& id) { return FakeResponse::json(202, receiptReply(id, id)); }, "",
       Kept::settled},
      {"409 echo settles a proposal", "proposal", [](const QString& id) { return FakeResponse::json(409, receiptReply(id, id)); },
       "", Kept::settled},
      {"409 echo settles a booking", "booking", [](const QString& id) { return FakeResponse::json(409, receiptReply(id, id)); },
       "", Kept::settled},
      {"409 to an answer", "answer",
       [](const QString&) { return FakeResponse::json(409, R"({"error":"Already answered."})"); }, "Already answered.",
       Kept::kept},
      {"answer ok", "answer", [](const QString& id) {
         // An answer is confirmed by a Boolean ok and not by a receipt. The row after this one
         // sends the word true as text, which does not count, and the request is kept.
         return FakeResponse::json(200, QJsonDocument(QJsonObject{{"ok", true}, {"message_id", id}}).toJson());
       }, "", Kept::settled},
      {"answer ok as text", "answer", [](const QString&) { return FakeResponse::json(200, R"({"ok":"true"})"); }, invalid,
       Kept::kept},
      {"protocol 2", "proposal", [](const QString& id) { return FakeResponse::json(200, receiptReply(id, id, false, {}, 2)); },
       "Could not confirm the meeting request. Retry to check the original request.", Kept::kept},
      {"missing receipt", "proposal", [](const QString&) { return FakeResponse::json(200, R"({"protocol":1})"); },
       "Could not confirm the meeting request. Retry to check the original request.", Kept::kept},
      {"another request id", "proposal",
       [](const QString&) { return FakeResponse::json(200, receiptReply(randomUuidString(), randomUuidString())); },
       "Could not confirm the meeting request. Retry to check the original request.", Kept::kept},
      {"rejected without reason", "proposal",
       [](const QString& id) { return FakeResponse::json(200, receiptReply(id, {}, true)); },
       "Review the current proposal before trying again.", Kept::settled},
      {"rejected with reason", "booking",
       [](const QString& id) { return FakeResponse::json(200, receiptReply(id, {}, true, "The slot is taken.")); },
       "The slot is taken.", Kept::settled},
      {"execution id differs", "proposal",
       [](const QString& id) { return FakeResponse::json(200, receiptReply(id, randomUuidString())); }, invalid, Kept::kept},
      {"not an object", "proposal", [](const QString&) { return FakeResponse::json(200, "[1]"); }, "Invalid cloud response.",
       Kept::kept},
      {"transport failure", "proposal", [](const QString&) { return FakeResponse{std::nullopt, {}, {}, false}; }, "*",
       Kept::kept},
      {"caller gone when the reply arrives", "proposal",
       [](const QString& id) { return FakeResponse::json(200, receiptReply(id, id)); },
       "Connect the signed-in Sylvarin account.", Kept::kept, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Submitter s;
    const QJsonObject details = row.kind == "proposal" ? proposalDetails(entityA, "  Soon  ")
                                : row.kind == "booking" ? bookingDetails(entityA)
                                                        : answerDetails("Tuesday works.");
    s.fake.network->handler = [&](const SeenRequest& request) {
      const QJsonObject body = bodyOf(request);
      // An answer carries the request id as message_id, the other kinds as id. The handler has to
      // read it from the body because submit draws it itself.
      const QString id = body.value(row.kind == "answer" ? "message_id" : "id").toString();
      // The flag falls while the request is already out, so the checks before sending have passed
      // and only the one made after the reply can refuse.
      if (!row.currentAfterReply) s.current = false;
      return row.reply(id);
    };
    QString result;
    const QString error = s.submit(row.kind, entityA, details, target(), &result);
    // The star accepts any nonempty text, because the wording for a broken connection is not part
    // of what this table fixes.
    if (row.expectedError == "*") {
      EXPECT_FALSE(error.isEmpty());
    } else {
      EXPECT_EQ(error, row.expectedError);
    }
    ASSERT_EQ(s.posts(), 1);
    const QJsonObject body = bodyOf(s.lastPost());
    const NativeMeetingIntents left = NativeMeetingRequests::load(s.account);
    if (row.kept == Kept::kept) {
      ASSERT_TRUE(left.contains(entityA));
      EXPECT_EQ(left[entityA].kind, row.kind);
    } else {
      EXPECT_TRUE(left.isEmpty());
      EXPECT_EQ(fileBytes(s.account), "{}") << "settling the last receipt leaves an empty object";
    }
    if (row.expectedError.isEmpty()) {
      // For an answer the caller gets the work id back, for the other kinds the id of the request.
      EXPECT_EQ(result, row.kind == "answer" ? workId : body.value("id").toString());
    }
    // Retrying a kept request sends the same id and body.
    if (row.kept == Kept::kept) {
      // The row in which the caller went away left this flag false, and the retry would be refused
      // before it reached the network.
      s.current = true;
      const NativeMeetingIntent saved = left[entityA];
      // The retry gets no reply at all, so the saved entry must survive a second time and can be
      // compared below.
      s.fake.network->handler = [](const SeenRequest&) { return FakeResponse{std::nullopt, {}, {}, false}; };
      s.submit(row.kind, entityA, details, target(workerId, connectionId, 3));
      ASSERT_EQ(s.posts(), 2);
      // Compared as bytes, which holds only because the revision passed again is 3. A different
      // revision would change the body, as the next test shows.
      EXPECT_EQ(s.lastPost().body, QJsonDocument(body).toJson(QJsonDocument::Compact));
      EXPECT_EQ(NativeMeetingRequests::load(s.account)[entityA], saved);
    }
  }
}

TEST(NativeMeetingRequests, BodyCarriesTheSavedDetailsAndTheCurrentRevision) {
  Submitter s;
  // Without a reply the first booking stays saved, which makes the second submit a retry of it and
  // not a new request.
  s.fake.network->handler = [](const SeenRequest&) { return FakeResponse{std::nullopt, {}, {}, false}; };
  // A caller's own id members are replaced by the request's.
  QJsonObject details = bookingDetails(entityA);
  s.submit("booking", entityA, details, target(workerId, connectionId, 3));
  const QJsonObject first = bodyOf(s.lastPost());
  EXPECT_EQ(s.lastPost().url().path(), "/api/native/meetings/bookings");
  EXPECT_EQ(first.value("worker_revision").toInteger(), 3);
  EXPECT_EQ(first.value("worker_id").toString(), workerId);
  EXPECT_EQ(first.value("connection_id").toString(), connectionId);
  EXPECT_TRUE(isStrictUuid(first.value("id").toString()));
  EXPECT_EQ(first.value("meeting_request"), details.value("meeting_request"));

  s.submit("booking", entityA, details, target(workerId, connectionId, 9));
  QJsonObject second = bodyOf(s.lastPost());
  EXPECT_EQ(second.value("worker_revision").toInteger(), 9);
  // With the revision set back from 9 to 3 the whole body must equal the first one. That proves
  // the revision is the only thing a retry may change, and that the id was kept.
  second["worker_revision"] = 3;
  EXPECT_EQ(second, first);

  // An answer carries message_id = the request id and goes to the work's path.
  Submitter a;
  a.fake.network->handler = [](const SeenRequest&) { return FakeResponse{std::nullopt, {}, {}, false}; };
  a.submit("answer", entityA, answerDetails("Yes"));
  const QJsonObject answer = bodyOf(a.lastPost());
  EXPECT_EQ(a.lastPost().url().path(), "/api/agents/" + workId + "/answer");
  EXPECT_EQ(answer.value("message_id").toString(), NativeMeetingRequests::load(a.account)[entityA].id);
  EXPECT_FALSE(answer.contains("worker_revision"));
}

// A pending entry binds its entity to one kind, worker, connection and set of details. Anything
// else is refused before sending, or the outcome of the first request could no longer be learned.
TEST(NativeMeetingRequests, MismatchesSendNothing) {
  struct Row {
    const char* name;
    QString kind;
    QJsonObject details;
    QJsonObject target;
  };
  // Each row differs from the pending proposal in one respect, down to a single added character in
  // the note.
  const Row rows[] = {
      {"answer over a pending proposal", "answer", answerDetails("Yes"), target()},
      {"other connection", "proposal", proposalDetails(entityA, "note"), target(workerId, randomUuidString())},
      {"other worker", "proposal", proposalDetails(entityA, "note"), target(randomUuidString())},
      {"other details", "proposal", proposalDetails(entityA, "note!"), target()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Submitter s;
    s.fake.network->handler = [](const SeenRequest&) { return FakeResponse{std::nullopt, {}, {}, false}; };
    // The lost reply leaves this proposal pending. Its post is the one counted, so a count still
    // at 1 after the second submit shows that nothing more was sent.
    s.submit("proposal", entityA, proposalDetails(entityA, "note"));
    ASSERT_EQ(s.posts(), 1);
    const QByteArray before = fileBytes(s.account);
    EXPECT_EQ(s.submit(row.kind, entityA, row.details, row.target),
              "Retry the original pending meeting request before changing it or its local connection.");
    EXPECT_EQ(s.posts(), 1);
    EXPECT_EQ(fileBytes(s.account), before);
  }
}

TEST(NativeMeetingRequests, RefusalsBeforeSendingLeaveTheFileUnchanged) {
  struct Row {
    const char* name;
    QString kind;
    QJsonObject details;
    QJsonObject target;
    bool current;
    bool canSubmit;
    QString expected;
  };
  const QString changed = QStringLiteral("Connect the signed-in Sylvarin account.");
  QJsonObject noRevision = target();
  noRevision.remove("worker_revision");
  QJsonObject textRevision = target();
  textRevision["worker_revision"] = "3";
  // The rows differ in the stage that refuses. A false flag or a missing or textual revision reads
  // as an account problem, while bad details and an unknown kind get the texts of the validation
  // rules.
  const Row rows[] = {
      {"not current", "proposal", proposalDetails(entityA), target(), false, true, changed},
      {"registration replaced", "proposal", proposalDetails(entityA), target(), true, false, changed},
      {"no revision", "proposal", proposalDetails(entityA), noRevision, true, true, changed},
      {"revision as text", "proposal", proposalDetails(entityA), textRevision, true, true, changed},
      {"blank answer", "answer", answerDetails("   "), target(), true, true, invalid},
      {"long note", "proposal", proposalDetails(entityA, repeated("x", 1001)), target(), true, true, invalid},
      {"unknown kind", "meeting", proposalDetails(entityA), target(), true, true, needsReview},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Submitter s;
    // Another entity's receipt is already there.
    s.fake.network->handler = [](const SeenRequest&) { return FakeResponse{std::nullopt, {}, {}, false}; };
    s.submit("proposal", entityB, proposalDetails(entityB));
    const QByteArray before = fileBytes(s.account);
    // The flags are set only after the first submit, because that one has to go through to leave
    // an entry for the other entity.
    s.current = row.current;
    s.canSubmit = row.canSubmit;
    EXPECT_EQ(s.submit(row.kind, entityA, row.details, row.target), row.expected);
    EXPECT_EQ(s.posts(), 1);
    EXPECT_EQ(fileBytes(s.account), before);
  }
}

TEST(NativeMeetingRequests, ReceiptReplacedWhileOutIsNotTouched) {
  Submitter s;
  NativeMeetingIntent replacement = intentFor(entityA, "proposal", proposalDetails(entityA, "other"));
  s.fake.network->handler = [&](const SeenRequest& request) {
    // Saving inside the handler puts another intent for the same entity on disk between the post
    // and its reply.
    onDisk(NativeMeetingRequests::save({{entityA, replacement}}, s.account));
    const QString id = bodyOf(request).value("id").toString();
    return FakeResponse::json(200, receiptReply(id, id));
  };
  // The receipt is right for the request that was sent, but the file now holds a different one.
  // Settling by entity alone would delete an entry whose own outcome is still unknown.
  EXPECT_EQ(s.submit("proposal", entityA, proposalDetails(entityA)), "The saved meeting request changed. Reload it.");
  EXPECT_EQ(NativeMeetingRequests::load(s.account), (NativeMeetingIntents{{entityA, replacement}}));
}

TEST(NativeMeetingRequests, SettlingKeepsOtherEntitiesAndTheFileIsPrivate) {
  Submitter s;
  s.fake.network->handler = [](const SeenRequest&) { return FakeResponse{std::nullopt, {}, {}, false}; };
  s.submit("proposal", entityB, proposalDetails(entityB));
  // The new handler echoes the id as a good receipt, so only the second submit can settle while
  // the first entry stays pending.
  s.fake.network->handler = [](const SeenRequest& request) {
    const QString id = bodyOf(request).value("id").toString();
    return FakeResponse::json(200, receiptReply(id, id));
  };
  QString result;
  EXPECT_EQ(s.submit("proposal", entityA, proposalDetails(entityA), target(), &result), "");
  EXPECT_TRUE(isStrictUuid(result)) << "a fresh lowercase id";
  const NativeMeetingIntents left = NativeMeetingRequests::load(s.account);
  EXPECT_EQ(left.keys(), QStringList{entityB});
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(fileOf(s.account)).constData(), &st), 0);
  // The mask leaves the permission bits, and the result must be read and write for the owner
  // alone. A wider mode would make load refuse the file later.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
