// The saved Mail requests: the entry rules, the file's limits and reader, the
// request bodies, and every outcome of a request against the stand-in.
#include "mail_service_fixture.h"
#include "support/held_files.h"

#include "cloud/json_error.h"
#include "cloud/voza_error.h"
#include "mailreview/native_mail_requests.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

using sylvarin::testing::onDisk;

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

// uuidB and uuidC are the worker and connection the intents below use by default. uuidA is just as
// well formed but belongs to neither, so a refusal of it as a worker or connection comes from the
// mismatch and not from the format.
const QString uuidA = QStringLiteral("0a0a0a0a-1111-4222-8333-444444444444");
const QString uuidB = QStringLiteral("0b0b0b0b-1111-4222-8333-444444444444");
const QString uuidC = QStringLiteral("0c0c0c0c-1111-4222-8333-444444444444");
const QString draftId = QStringLiteral("0d0d0d0d-1111-4222-8333-444444444444");
// A content hash is valid at 64 characters; the revision table below chops one off to show that 63
// are refused.
const QString hash64 = QString(64, u'a');

// The values follow the order of the struct's members: id, operation, mailbox, run, worker,
// connection, draft, content hash, comment, revision. Each call makes a new id, so two starts for
// gmail share the key review:gmail and still count as different requests.
NativeMailIntent start(const QString& worker = uuidB, const QString& connection = uuidC) {
  return {randomUuidString(), "start", "gmail", "", worker, connection, "", "", "", 0};
}
// A stop names no worker or connection, because its body carries no target.
NativeMailIntent stop() { return {randomUuidString(), "stop", "gmail", "", "", "", "", "", "", 0}; }
// A revision leaves the mailbox and run empty, since its key is built from the draft. Its revision
// 3 is the draft's and has nothing to do with the worker revision in a target.
NativeMailIntent revise(const QString& comment = "Shorter, please.") {
  return {randomUuidString(), "revise", "", "", uuidB, uuidC, draftId, hash64, comment, 3};
}

// A comment of `n` user-perceived characters, each a letter with a combining
// mark (two code units).
QString combining(int n) {
  // combining(2000) is 4,000 code units long, so a limit that measured QString::size() would
  // refuse a comment the rules allow.
  QString out;
  for (int i = 0; i < n; ++i) out += QStringLiteral("e\u0301");
  return out;
}

// Returns an empty string when nothing is thrown. The JsonError handler stands first and adds a
// prefix, so a file that cannot be parsed is told apart from one that parses and breaks a rule.
QString errorText(const std::function<void()>& work) {
  try {
    work();
  } catch (const JsonError& e) {
    return QStringLiteral("json:") + e.description();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QString();
}

// The first text answers entries that break the rules or exceed the count. The second answers a
// file the reader will not take at all, for its size, mode or links, and also a reply with an
// unusable execution id.
const QString needsReview = QStringLiteral("The saved Mail requests need review.");
const QString invalid = QStringLiteral("The local agent returned an invalid response.");

// The change gets the intent and its key separately, because validity depends on the two agreeing
// as well as on each field.
struct RuleCase {
  const char* name;
  std::function<void(NativeMailIntent&, QString& key)> change;
  bool valid;
};

TEST(NativeMailEntryRules, Table) {
  // Where a case changes the mailbox it changes the key to match, so the verdict rests on the
  // mailbox value alone. "Gmail" under review:Gmail is therefore refused for its capital letter,
  // while a UUID under its own key passes.
  const QList<RuleCase> cases = {
      {"start as made", [](NativeMailIntent&, QString&) {}, true},
      {"upper-case ids", [](NativeMailIntent& i, QString&) { i.id = i.id.toUpper(); i.worker = i.worker.toUpper(); }, true},
      {"key of another mailbox", [](NativeMailIntent&, QString& k) { k = "review:" + uuidA; }, false},
      {"id not a UUID", [](NativeMailIntent& i, QString&) { i.id = "{" + uuidA + "}"; }, false},
      {"Start", [](NativeMailIntent& i, QString&) { i.operation = "Start"; }, false},
      {"Gmail", [](NativeMailIntent& i, QString& k) { i.mailbox = "Gmail"; k = "review:Gmail"; }, false},
      {"mailbox a UUID", [](NativeMailIntent& i, QString& k) { i.mailbox = uuidA; k = "review:" + uuidA; }, true},
      {"run a UUID", [](NativeMailIntent& i, QString&) { i.run = uuidA; }, true},
      {"run not a UUID", [](NativeMailIntent& i, QString&) { i.run = "run-1"; }, false},
      {"start without worker", [](NativeMailIntent& i, QString&) { i.worker.clear(); }, false},
      {"stop without worker or connection",
       [](NativeMailIntent& i, QString&) { i.operation = "stop"; i.worker.clear(); i.connection.clear(); }, true},
      {"comment of 2,000 with marks", [](NativeMailIntent& i, QString&) { i.comment = combining(2000); }, true},
      {"comment of 2,001 with marks", [](NativeMailIntent& i, QString&) { i.comment = combining(2001); }, false},
  };
  for (const RuleCase& c : cases) {
    NativeMailIntent intent = start();
    // The key is taken before the change is applied. A case that alters a field the key is built
    // from must set the key itself, or it would fail for the wrong reason.
    QString key = intent.requestKey();
    c.change(intent, key);
    EXPECT_EQ(NativeMailRequests::entryIsValid(key, intent), c.valid) << c.name;
  }
  // The same check for revisions, which need a draft UUID, a full hash and a revision above 0. The
  // draft case again moves the key along with the field, and an empty comment is allowed.
  const QList<RuleCase> revisions = {
      {"revise as made", [](NativeMailIntent&, QString&) {}, true},
      {"revision 0", [](NativeMailIntent& i, QString&) { i.revision = 0; }, false},
      {"63-character hash", [](NativeMailIntent& i, QString&) { i.contentHash.chop(1); }, false},
      {"draft not a UUID", [](NativeMailIntent& i, QString& k) { i.draft = "d7"; k = "draft:d7"; }, false},
      {"key of the mailbox", [](NativeMailIntent&, QString& k) { k = "review:"; }, false},
      {"empty comment", [](NativeMailIntent& i, QString&) { i.comment.clear(); }, true},
  };
  for (const RuleCase& c : revisions) {
    NativeMailIntent intent = revise();
    QString key = intent.requestKey();
    c.change(intent, key);
    EXPECT_EQ(NativeMailRequests::entryIsValid(key, intent), c.valid) << c.name;
  }
}

TEST(NativeMailIntentBody, ExactKeysForEachOperation) {
  // Worker revision 4 differs from the draft revision 3 in revise(), so a body that mixed up the
  // two numbers would be noticed.
  const QJsonObject target{{"worker_id", uuidB}, {"connection_id", uuidC}, {"worker_revision", 4}};
  // Whole key lists are compared, so a field too many fails the test just as a missing one does.
  auto keys = [](const QJsonObject& o) {
    QStringList k = o.keys();
    k.sort();
    return k;
  };
  EXPECT_EQ(keys(start().payload(target)), (QStringList{"account", "connection_id", "enabled", "request_id", "run",
                                                        "worker_id", "worker_revision"}));
  EXPECT_EQ(start().payload(target).value("enabled"), QJsonValue(true));
  EXPECT_EQ(keys(stop().payload(std::nullopt)), (QStringList{"account", "enabled", "request_id", "run"}));
  // A stop ignores a target that is passed to it and sends the same four keys as without one.
  EXPECT_EQ(keys(stop().payload(target)), (QStringList{"account", "enabled", "request_id", "run"}));
  const QJsonObject revised = revise().payload(target);
  EXPECT_EQ(keys(revised), (QStringList{"comment", "connection_id", "content_hash", "request_id", "revision",
                                        "worker_id", "worker_revision"}));
  EXPECT_EQ(revised.value("worker_revision").toInteger(), 4);
  EXPECT_EQ(revise().path(), "/api/native/mail/review/drafts/" + draftId + "/regenerate");

  const QString original = QStringLiteral("Retry the pending Mail request using its original local connection.");
  // A start or a revision goes out only with a target that names the same worker and connection as
  // the intent and has a whole number as its revision. Text such as "4" and a fraction such as 1.5
  // get the same refusal as a missing target, so neither is converted or rounded.
  const QList<std::pair<const char*, std::optional<QJsonObject>>> refused = {
      {"no target", std::nullopt},
      {"other connection", QJsonObject{{"worker_id", uuidB}, {"connection_id", uuidA}, {"worker_revision", 4}}},
      {"other worker", QJsonObject{{"worker_id", uuidA}, {"connection_id", uuidC}, {"worker_revision", 4}}},
      {"revision text", QJsonObject{{"worker_id", uuidB}, {"connection_id", uuidC}, {"worker_revision", "4"}}},
      {"revision 1.5", QJsonObject{{"worker_id", uuidB}, {"connection_id", uuidC}, {"worker_revision", 1.5}}},
  };
  for (const auto& [name, t] : refused) {
    EXPECT_EQ(errorText([&] { start().payload(t); }), original) << name;
    EXPECT_EQ(errorText([&] { revise().payload(t); }), original) << name;
  }
}

// Tests the file alone, without a service. Each test makes up a random account and so works in a
// directory of its own, where no request has been saved yet.
class NativeMailFile : public ::testing::Test {
 protected:
  void SetUp() override {
    account = randomUuidString();
    directory = AgentRuntime::accountDirectory(account);
    path = directory + QStringLiteral("/native-mail-requests.json");
  }
  QByteArray bytes() {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
  }
  QString account, directory, path;
};

TEST_F(NativeMailFile, MissingIsEmptyAndSavingTheLastEntryAwayLeavesAnEmptyObject) {
  EXPECT_TRUE(NativeMailRequests::load(account).isEmpty());
  NativeMailRequests::Requests requests;
  const NativeMailIntent intent = start();
  requests.insert(intent.requestKey(), intent);
  onDisk(NativeMailRequests::save(requests, account));
  EXPECT_EQ(NativeMailRequests::load(account), requests);
  struct stat info {};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &info), 0);
  // The mask drops the file type bits that stat returns in the same field. What remains must be
  // read and write for the owner only, which the reader below insists on.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  onDisk(NativeMailRequests::save({}, account));
  // Saving an empty set writes an empty object and does not remove the file, so later tests
  // compare with {} to see that a request was settled.
  EXPECT_EQ(bytes(), QByteArray("{}"));
}

TEST_F(NativeMailFile, SizeAndCountLimits) {
  // One valid entry padded with spaces to exactly 1 MiB, then one byte more.
  NativeMailRequests::Requests one;
  const NativeMailIntent intent = start();
  one.insert(intent.requestKey(), intent);
  // Spaces after the closing brace are valid JSON and leave the entry unchanged, so the size alone
  // decides: 1,048,576 bytes load, 1,048,577 do not.
  QByteArray content = NativeMailRequests::encode(one);
  content.append(QByteArray(1048576 - content.size(), ' '));
  writeFile(path, content);
  EXPECT_EQ(NativeMailRequests::load(account), one);
  content.append(' ');
  writeFile(path, content);
  EXPECT_EQ(errorText([&] { NativeMailRequests::load(account); }), invalid);
  // A refused file must stay byte for byte as it was, since it may hold the only record of a
  // pending request.
  EXPECT_EQ(bytes(), content);

  NativeMailRequests::Requests many;
  for (int i = 0; i < 1000; ++i) {
    NativeMailIntent entry = stop();
    // The mailbox is part of the key. Without a new one for each entry the inserts would overwrite
    // each other and the map would never reach 1,000.
    entry.mailbox = randomUuidString();
    many.insert(entry.requestKey(), entry);
  }
  onDisk(NativeMailRequests::save(many, account));
  EXPECT_EQ(NativeMailRequests::load(account).size(), 1000);
  NativeMailIntent extra = stop();
  extra.mailbox = randomUuidString();
  many.insert(extra.requestKey(), extra);
  EXPECT_EQ(errorText([&] { onDisk(NativeMailRequests::save(many, account)); }), needsReview);
  // encode does not check the count, so it can write the file of 1,001 entries that save has just
  // refused. This shows that load enforces the limit by itself.
  writeFile(path, NativeMailRequests::encode(many));
  EXPECT_EQ(errorText([&] { NativeMailRequests::load(account); }), needsReview);
}

TEST_F(NativeMailFile, ShapesThatAreRefused) {
  // Each shape below starts from a valid entry and spoils one thing. The snake case entry is built
  // from the one that lacks contentHash, so the misspelt key cannot be hidden by the right one.
  // The large revision is exactly 2^53, one more than the highest whole number accepted.
  const QJsonObject good = start().toJson();
  QJsonObject missing = good;
  missing.remove("contentHash");
  QJsonObject snake = missing;
  snake.insert("content_hash", "");
  QJsonObject textRevision = good;
  textRevision.insert("revision", "0");
  QJsonObject bigRevision = good;
  bigRevision.insert("revision", 9007199254740992.0);
  // The entries are stored under review:gmail, the right key for start(), so the key is never the
  // reason for the refusal.
  const QList<std::pair<const char*, QByteArray>> cases = {
      {"an array", "[]"},
      {"a missing key", QJsonDocument(QJsonObject{{"review:gmail", missing}}).toJson()},
      {"content_hash in snake case", QJsonDocument(QJsonObject{{"review:gmail", snake}}).toJson()},
      {"a revision as text", QJsonDocument(QJsonObject{{"review:gmail", textRevision}}).toJson()},
      {"a revision beyond 2^53 - 1", QJsonDocument(QJsonObject{{"review:gmail", bigRevision}}).toJson()},
      {"an entry that is not an object", R"({"review:gmail": 1})"},
  };
  for (const auto& [name, content] : cases) {
    writeFile(path, content);
    EXPECT_EQ(errorText([&] { NativeMailRequests::load(account); }), needsReview) << name;
    EXPECT_EQ(bytes(), content) << name;
  }
  // Text that breaks off is a parse error and surfaces as such, not as a request to review the
  // entries.
  writeFile(path, "{\"review:gmail\": ");
  EXPECT_TRUE(errorText([&] { NativeMailRequests::load(account); }).startsWith("json:"));
}

TEST_F(NativeMailFile, TheOwnerOnlyReaderRefusesAndLeavesTheFile) {
  NativeMailRequests::Requests one;
  const NativeMailIntent intent = start();
  one.insert(intent.requestKey(), intent);
  const QByteArray content = NativeMailRequests::encode(one);
  // The link points to a file with valid content in a private directory, so only the link itself
  // can be the reason for the refusal.
  const QString elsewhere = makePrivateDirectory("other") + "/requests.json";
  writeFile(elsewhere, content);

  ASSERT_EQ(::symlink(elsewhere.toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
  EXPECT_EQ(errorText([&] { NativeMailRequests::load(account); }), invalid) << "link";
  // This removes the link and not the file it points to; the next step needs the path free for a
  // regular file.
  QFile::remove(path);

  writeFile(path, content, 0644);
  EXPECT_EQ(errorText([&] { NativeMailRequests::load(account); }), invalid) << "0644";
  EXPECT_EQ(bytes(), content);
  QFile::remove(path);

  // Content and mode are right this time. The second hard link raises the link count to 2, and
  // that alone must be enough to refuse the file.
  writeFile(path, content);
  const QString second = directory + "/second-link";
  ASSERT_EQ(::link(path.toLocal8Bit().constData(), second.toLocal8Bit().constData()), 0);
  EXPECT_EQ(errorText([&] { NativeMailRequests::load(account); }), invalid) << "two links";
  EXPECT_EQ(bytes(), content);
  QFile::remove(second);
}

// --- perform against the stand-in -----------------------------------------

class NativeMailPerform : public MailServiceTest {
 protected:
  // Runs one request to its end and returns the error text, or an empty string on success. Checks
  // that are left out answer true. The receipt is assigned only on success, so after a failure it
  // still holds the value from before the call.
  QString perform(NativeMailIntent intent, std::optional<QJsonObject> target, std::function<bool()> canSubmit = {},
                  std::function<bool()> isCurrent = {}, NativeMailRequests::StepObserver observer = {}) {
    if (!canSubmit) canSubmit = [] { return true; };
    if (!isCurrent) isCurrent = [] { return true; };
    try {
      receipt = runSync(NativeMailRequests::perform(std::move(intent), std::move(target), cloud, account, canSubmit,
                                                    isCurrent, std::move(observer)));
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
    return QString();
  }
  NativeMailRequests::Requests saved() { return NativeMailRequests::load(account); }
  void script(const QJsonObject& change) {
    service->control("PUT", "/__control/mail/script", {{"receipts", QJsonArray{change}}});
  }
  NativeMailIntent startFor(const QJsonObject& target) {
    return start(target.value("worker_id").toString(), target.value("connection_id").toString());
  }
  int scans() {
    int n = 0;
    for (const QJsonValue& e : service->control("GET", "/__control/executions/all").value("executions").toArray())
      if (e.toObject().value("kind").toString() == QLatin1String("mail_review:scan")) ++n;
    return n;
  }
  QJsonObject receipt;
};

TEST_F(NativeMailPerform, AnAcceptedStartIsSavedBeforeThePostAndSettledAfter) {
  const QJsonObject target = registerWorker();
  const NativeMailIntent intent = startFor(target);
  // The file is {} again once the request has settled, so the bytes have to be caught by the
  // observer at the "saved" step, before the post leaves.
  QByteArray onDisk;
  const QString failure = perform(intent, target, {}, {}, [&](const QString& step) {
    if (step == QLatin1String("saved")) onDisk = fileBytes("native-mail-requests.json");
  });
  ASSERT_EQ(failure, QString());
  EXPECT_TRUE(onDisk.contains(intent.id.toUtf8()));
  EXPECT_EQ(fileBytes("native-mail-requests.json"), QByteArray("{}"));
  EXPECT_EQ(receipt.value("request_id").toString(), intent.id);
  EXPECT_TRUE(isStrictUuid(receipt.value("execution_id").toString()));
  const QList<QJsonObject> sent = posts("/api/native/mail/review");
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(bodyOf(sent[0]).value("request_id").toString(), intent.id);
  EXPECT_EQ(bodyOf(sent[0]).value("worker_revision").toInteger(), 1);
  EXPECT_EQ(scans(), 1);
}

// Behind a slow disk the request waits for its receipt: when it is about to
// leave, the intent is on the disk, whatever else the writer had to do first.
TEST_F(NativeMailPerform, ThePostWaitsUntilTheIntentIsOnTheDisk) {
  const QJsonObject target = registerWorker();
  const NativeMailIntent intent = startFor(target);
  // The gate has to be in place before perform is called, because a QCoro task starts running at
  // once and not when it is awaited. It is an optional so that the test can let go of it at a
  // chosen point, while the task is already under way.
  std::optional<sylvarin::testing::HeldFilesGate> gate(std::in_place);
  QByteArray atTheRequest;
  QCoro::Task<QJsonObject> performing = NativeMailRequests::perform(
      intent, target, cloud, account, [] { return true; }, [] { return true; },
      [&](const QString& step) {
        if (step == QLatin1String("saved")) atTheRequest = fileBytes("native-mail-requests.json");
      });
  gate.reset();
  receipt = runSync(std::move(performing));
  // Had the request gone ahead while the write was still held back, the bytes read at the "saved"
  // step would lack the id.
  EXPECT_TRUE(atTheRequest.contains(intent.id.toUtf8()));
  EXPECT_EQ(posts("/api/native/mail/review").size(), 1);
}

TEST_F(NativeMailPerform, RefusalsBeforeAnythingIsWritten) {
  const QJsonObject target = registerWorker();
  // prepare puts a saved request in place where the case needs one, and run makes the attempt that
  // must be refused with the given text.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<QString()> run;
    QString text;
  };
  NativeMailIntent pendingStart = startFor(target);
  NativeMailIntent savedRevise = revise();
  savedRevise.worker = target.value("worker_id").toString();
  savedRevise.connection = target.value("connection_id").toString();
  auto saveOnly = [&](const NativeMailIntent& i) {
    NativeMailRequests::Requests r;
    r.insert(i.requestKey(), i);
    onDisk(NativeMailRequests::save(r, account));
  };
  // A saved request may already have reached the service, so a different one under the same key is
  // refused until the first is settled. That covers a stop after a start, a new comment on the
  // same draft, and a start from another connection. The other cases fail on the account checks,
  // the missing target or the entry rules.
  const QList<Case> cases = {
      {"not current", [] {}, [&] { return perform(startFor(target), target, {}, [] { return false; }); },
       "Connect the signed-in Sylvarin account."},
      {"a saved start and a new stop", [&] { saveOnly(pendingStart); }, [&] { return perform(stop(), std::nullopt); },
       "Retry the previous Mail request before changing it."},
      {"a saved revise and another comment", [&] { saveOnly(savedRevise); },
       [&] {
         NativeMailIntent other = savedRevise;
         other.id = randomUuidString();
         other.comment = "Longer.";
         return perform(other, target);
       },
       "Retry the previous Mail request before changing it."},
      {"a retry from another connection", [&] { saveOnly(pendingStart); },
       [&] {
         QJsonObject other = target;
         other.insert("connection_id", uuidA);
         return perform(start(target.value("worker_id").toString(), uuidA), other);
       },
       "Retry the pending Mail request using its original local connection."},
      {"a start without a target", [] {}, [&] { return perform(startFor(target), std::nullopt); },
       "Retry the pending Mail request using its original local connection."},
      {"target no longer current", [] {}, [&] { return perform(startFor(target), target, [] { return false; }); },
       "Connect the signed-in Sylvarin account."},
      {"a comment of 2,001", [] {},
       [&] {
         NativeMailIntent i = savedRevise;
         i.id = randomUuidString();
         i.comment = combining(2001);
         return perform(i, target);
       },
       needsReview},
  };
  for (const Case& c : cases) {
    QFile::remove(directory + "/native-mail-requests.json");
    c.prepare();
    // Read after prepare. With nothing saved this is the "(missing)" marker, so the comparison
    // below also shows that a refused request does not create the file.
    const QByteArray before = fileBytes("native-mail-requests.json");
    service->clearLog();
    EXPECT_EQ(c.run(), c.text) << c.name;
    EXPECT_EQ(fileBytes("native-mail-requests.json"), before) << c.name;
    EXPECT_TRUE(posts("/api/native/mail/review").isEmpty()) << c.name;
    EXPECT_TRUE(posts("/api/native/mail/review/drafts/" + draftId + "/regenerate").isEmpty()) << c.name;
  }
}

TEST_F(NativeMailPerform, AThousandSavedRefuseANewKeyButSendASavedOne) {
  const QJsonObject target = registerWorker();
  NativeMailRequests::Requests many;
  // 999 stops and the pending start fill the file to its limit of 1,000. A request under a new key
  // would be number 1,001 and is refused, while one under the saved key adds nothing and may go
  // out. Settling it leaves 999.
  for (int i = 0; i < 999; ++i) {
    NativeMailIntent entry = stop();
    entry.mailbox = randomUuidString();
    many.insert(entry.requestKey(), entry);
  }
  const NativeMailIntent pending = startFor(target);
  many.insert(pending.requestKey(), pending);
  onDisk(NativeMailRequests::save(many, account));
  NativeMailIntent fresh = stop();
  fresh.mailbox = randomUuidString();
  EXPECT_EQ(perform(fresh, std::nullopt), "Review pending Mail requests before submitting another.");
  EXPECT_TRUE(posts("/api/native/mail/review").isEmpty());
  // A new intent for the saved key sends the saved one, with its own id.
  EXPECT_EQ(perform(startFor(target), target), QString());
  const QList<QJsonObject> sent = posts("/api/native/mail/review");
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(bodyOf(sent[0]).value("request_id").toString(), pending.id);
  EXPECT_EQ(saved().size(), 999);
}

TEST_F(NativeMailPerform, RepliesThatKeepTheIntent) {
  const QJsonObject target = registerWorker();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    QString text;
    std::function<bool()> isCurrent;
  };
  // Counts the isCurrent calls of the last case: the first answers true and lets the request go
  // out, the next answers false once the reply is there. prepare sets it back to 0.
  int calls = 0;
  // In none of these cases is it certain what became of the request, so the intent must stay saved
  // with its id. A retry can then ask about the same request and does not start a second one.
  const QList<Case> cases = {
      {"transport failure",
       [&] { service->setFaults(QJsonArray{QJsonObject{{"path", "/api/native/mail/review"}, {"action", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Try later."}}}}}}}); },
       "Try later.", {}},
      {"a JSON array", [&] { service->setFaults(QJsonArray{QJsonObject{{"path", "/api/native/mail/review"}, {"action", QJsonObject{{"status", 200}, {"body", QJsonArray{}}}}}}); },
       "Invalid cloud response.", {}},
      {"another request id", [&] { script({{"request_id", uuidA}}); },
       "Could not confirm the Mail request. Retry to check the original request.", {}},
      {"protocol 2", [&] { service->setFaults(QJsonArray{QJsonObject{{"path", "/api/native/mail/review"}, {"action", QJsonObject{{"status", 200}, {"body", QJsonObject{{"protocol", 2}}}}}}}); },
       "Could not confirm the Mail request. Retry to check the original request.", {}},
      {"an execution id that is not a UUID", [&] { script({{"execution_id", "e-1"}}); },
       "The local agent returned an invalid response.", {}},
      {"no execution id", [&] { script({{"remove", QJsonArray{"execution_id"}}}); },
       "The local agent returned an invalid response.", {}},
      {"not current when the reply came", [&] { calls = 0; }, "Connect the signed-in Sylvarin account.",
       [&] { return ++calls == 1; }},
  };
  for (const Case& c : cases) {
    QFile::remove(directory + "/native-mail-requests.json");
    service->control("PUT", "/__control/mail/review", {{"mailbox", "gmail"}, {"enabled", false}, {"run", ""}});
    c.prepare();
    const NativeMailIntent intent = startFor(target);
    EXPECT_EQ(perform(intent, target, {}, c.isCurrent), c.text) << c.name;
    const NativeMailRequests::Requests now = saved();
    EXPECT_EQ(now.value("review:gmail").id, intent.id) << c.name;
    // Faults are cleared here so that one case's fault does not answer the request of the next.
    service->setFaults({});
  }
}

TEST_F(NativeMailPerform, ReceiptsThatSettle) {
  const QJsonObject target = registerWorker();
  struct Case {
    const char* name;
    QJsonObject change;
    QString text;
  };
  // A rejection is a final answer: the reason is reported, or a general text when there is none,
  // and the entry is removed. An empty execution id also settles, unlike one that is missing. Only
  // the boolean true rejects, so the text "true" does not settle the request.
  const QList<Case> cases = {
      {"rejected with a reason", {{"rejected", true}, {"reason", "Gmail is not connected."}}, "Gmail is not connected."},
      {"rejected without a reason", {{"rejected", true}, {"remove", QJsonArray{"reason"}}},
       "Reload Mail before trying again."},
      {"accepted with an empty execution id", {{"execution_id", ""}}, QString()},
      {"rejected given as text counts as accepted", {{"rejected", "true"}}, "The local agent returned an invalid response."},
  };
  for (const Case& c : cases) {
    QFile::remove(directory + "/native-mail-requests.json");
    service->control("PUT", "/__control/mail/review", {{"mailbox", "gmail"}, {"enabled", false}, {"run", ""}});
    script(c.change);
    const NativeMailIntent intent = startFor(target);
    EXPECT_EQ(perform(intent, target), c.text) << c.name;
    // The expected text decides whether the entry must remain, which here holds for the last case
    // only.
    const bool kept = c.text == invalid;
    EXPECT_EQ(saved().contains("review:gmail"), kept) << c.name;
  }
}

TEST_F(NativeMailPerform, AReplayIsAnsweredWith409AndSettlesOnce) {
  const QJsonObject target = registerWorker();
  const NativeMailIntent intent = startFor(target);
  // The first run stops after the reply came and before the settling write.
  struct Stop {};
  try {
    runSync(NativeMailRequests::perform(intent, target, cloud, account, [] { return true; }, [] { return true; },
                                        [](const QString& step) {
                                          if (step == QLatin1String("replied")) throw Stop{};
                                        }));
    ADD_FAILURE() << "the observer did not stop the request";
  } catch (const Stop&) {
  }
  EXPECT_EQ(saved().value("review:gmail").id, intent.id);
  // The new intent has its own id, but the saved one under the same key is sent in its place. The
  // service thus sees the first id twice, and the two posts lead to a single scan.
  EXPECT_EQ(perform(startFor(target), target), QString());
  EXPECT_EQ(receipt.value("request_id").toString(), intent.id);
  EXPECT_EQ(fileBytes("native-mail-requests.json"), QByteArray("{}"));
  const QList<QJsonObject> sent = posts("/api/native/mail/review");
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(bodyOf(sent[1]).value("request_id").toString(), intent.id);
  EXPECT_EQ(scans(), 1);
}

TEST_F(NativeMailPerform, AnEntryReplacedBeforeSettlingIsLeftAsItIs) {
  const QJsonObject target = registerWorker();
  QByteArray replaced;
  const QString failure = perform(startFor(target), target, {}, {}, [&](const QString& step) {
    // The other start has the same key and a new id, and it is written after the reply but before
    // the settling write. Settling must notice that the entry is no longer the one it sent;
    // removing by key alone would lose a request that was never answered.
    if (step != QLatin1String("replied")) return;
    NativeMailIntent other = startFor(target);
    NativeMailRequests::Requests r;
    r.insert(other.requestKey(), other);
    onDisk(NativeMailRequests::save(r, account));
    replaced = fileBytes("native-mail-requests.json");
  });
  EXPECT_EQ(failure, "The saved Mail request changed. Reload it.");
  EXPECT_EQ(fileBytes("native-mail-requests.json"), replaced);
}

}  // namespace
