// Chat-file publishing with the real cloud MCP client, against the stand-in
// service over TLS on loopback: the arguments, the receipts, the service's
// preparation, the upload target, the upload's answer and revocation.
#include "../toolconnection/service_fixture.h"
#include "support/temporary_home.h"

#include "platform/private_file.h"
#include "platform/sha256.h"
#include "platform/strict_uuid.h"
#include "toolhost/native_chat_file_publisher.h"
#include "toolhost/vezivud_mcp_tool_client.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>

#include <unistd.h>

namespace sylvarin::testing {
namespace {

// Sixteen hex characters repeated four times make the 64 digits that construction demands. With 63
// or 65 digits, or a character outside 0-9 and a-f, `make` throws, so a change here must keep the
// length and the alphabet.
const QString lease = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
// One sentence stands for many refusals: bad arguments, a bad upload target, an unverified answer,
// a receipt that does not match, a publish already under way. The text therefore cannot tell which
// check spoke, and the tests pair it with the request log, the upload count or the receipts to
// show where the call stopped.
const QString invalid = QStringLiteral("Could not verify the Sylvarin response.");
const QString fileReference = NativeWorkspaceInputError::fileReference().message();
const QString tooLarge = QStringLiteral(
    "The file is over 50 MiB; read a part of it with a workspace command such as /usr/bin/head or /usr/bin/tail, or "
    "use a smaller file.");

// The fixture holds one connected client, one execution registered as running, a private workspace
// and the publisher that ties them together. The helpers read these members at the moment they are
// called, so a test that replaces `client` must also rebuild `publisher`, which wraps the client
// it was made with.
class Publishing : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    client = makeClient();
    grant = mint();
    runSync(client->connect(grant, ownerEmail, true));
    // The id has to be set before `putExecution`, which builds its control path from this member.
    // Registering comes before any publish, since a publish asks the service for the execution's
    // status first.
    execution = randomUuidString();
    putExecution(QStringLiteral("running"));
    workspace = makePrivateDirectory(QStringLiteral("ws"));
    // Only the parent folder is made here. The last component, `chat-files`, is left for the
    // publisher to create, and one test creates it beforehand with the wrong mode to see it
    // refused.
    receipts = makePrivateDirectory(QStringLiteral("receipts")) + QStringLiteral("/chat-files");
    root = VezivudAdmission::make();
    publisher = makePublisher(execution, lease, QUrl::fromLocalFile(workspace));
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so no
    // test dereferences a null publisher.
    ASSERT_TRUE(publisher);
    // Connecting sends requests of its own. Clearing the log last lets a test compare
    // `rpcMethods()` with the exact calls of its publish.
    service->clearLog();
  }

  void TearDown() override {
    // The publisher goes before the client it calls through. The client may still be null if SetUp
    // threw before making it, hence the check on the next line.
    publisher.reset();
    if (client) dispose(client);
    ServiceTest::TearDown();
  }

  // The id, lease and folder are parameters so that the construction test can pass bad ones. The
  // client, the root admission and the receipts folder come from the fixture, so a rebuilt
  // publisher finds the receipts of the one before it.
  std::shared_ptr<NativeChatFilePublisher> makePublisher(const QString& id, const QString& withLease,
                                                         const QUrl& folder) {
    NativeChatFilePublisher::Network network{service->origin(), service->authority(), {}};
    return NativeChatFilePublisher::make(std::make_shared<VezivudMCPToolClient>(client), client->authority(), root,
                                         folder, QUrl::fromLocalFile(receipts), id, withLease, network);
  }

  // An undefined message leaves the member out of the body altogether, which differs from an empty
  // string: `QString()` is sent as `"message": ""`. The table of execution states uses both.
  void putExecution(const QString& state, const QJsonValue& message = QJsonValue(QJsonValue::Undefined)) {
    QJsonObject body{{"lease", lease}, {"state", state}};
    if (!message.isUndefined()) body.insert("message", message);
    service->control("PUT", "/__control/chatfiles/executions/" + execution, body);
  }
  void settings(const QJsonObject& values) { service->control("PUT", "/__control/chatfiles/settings", values); }
  QJsonObject chatFiles() { return service->control("GET", "/__control/chatfiles"); }
  // The service's list of uploads outlasts `clearLog` and grows from row to row, so a loop
  // compares it with a count taken beforehand or filters it by file id.
  int uploads() { return chatFiles().value("uploads").toArray().size(); }
  int prepares() { return chatFiles().value("prepares").toArray().size(); }

  QJsonObject arguments(const QString& fileID, const QString& path) {
    return QJsonObject{{"id", execution}, {"lease", lease}, {"file_id", fileID}, {"local_path", path}};
  }

  // The text of the error a publish ends with, or "published" and the result.
  QString outcome(QCoro::Task<QJsonObject> task, QJsonObject* result = nullptr) {
    // Success and failure become one string, so a table can name either in a single column.
    // `result` is assigned only on success; after a failure it keeps what it held before. An
    // exception not derived from `std::exception` passes through and fails the test.
    try {
      const QJsonObject value = runSync(std::move(task));
      if (result) *result = value;
      return QStringLiteral("published");
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
  }
  QString publish(const QJsonObject& args, QJsonObject* result = nullptr) {
    return outcome(publisher->publish(args), result);
  }

  // The read is capped at 16 KiB. Where a test expects that no receipt was written, it asks
  // `QFileInfo::exists` and not this helper.
  QByteArray receipt(const QString& name) { return PrivateFile::read(receipts + u'/' + name, 16384).bytes; }

  std::shared_ptr<VezivudMCPClient> client;
  // Kept after SetUp because the crash test writes it out for its child process and reconnects
  // with it after each kill.
  VezivudGrant grant;
  // The publisher's own admission descends from this one, so revoking it here reaches the
  // publisher without touching the client.
  std::shared_ptr<VezivudAdmission> root;
  std::shared_ptr<NativeChatFilePublisher> publisher;
  QString execution;
  QString workspace;
  QString receipts;
};

TEST_F(Publishing, UploadsOnceAndAnswersARepeatFromTheService) {
  ASSERT_TRUE(QDir().mkpath(workspace + "/notes"));
  writeFile(workspace + "/notes/report.txt", "hello", 0600);
  const QString fileID = randomUuidString();
  QJsonObject args = arguments(fileID, QStringLiteral("notes/report.txt"));
  args.insert("message", "For the owner");
  QJsonObject result;
  ASSERT_EQ(publish(args, &result), QStringLiteral("published"));
  const QJsonObject file = result.value("file").toObject();
  EXPECT_EQ(result.value("published"), QJsonValue(true));
  EXPECT_EQ(file.value("id").toString(), fileID);
  EXPECT_EQ(file.value("work_id").toString(), execution);
  // With no `name` argument the name is the last component of the path: `notes/report.txt` gives
  // `report.txt`.
  EXPECT_EQ(file.value("name").toString(), QStringLiteral("report.txt"));
  // The comparison is between JSON values, so a size sent as the text "5" would not match the
  // number 5.
  EXPECT_EQ(file.value("size"), QJsonValue(5));
  EXPECT_EQ(file.value("sha256").toString(), sha256Hex("hello"));

  const QJsonArray sent = chatFiles().value("uploads").toArray();
  ASSERT_EQ(sent.size(), 1);
  const QJsonObject upload = sent.first().toObject();
  EXPECT_TRUE(upload.value("authorized").toBool());
  EXPECT_EQ(upload.value("content_type").toString(), QStringLiteral("application/octet-stream"));
  EXPECT_EQ(upload.value("accept").toString(), QStringLiteral("application/json"));
  EXPECT_EQ(upload.value("size"), QJsonValue(5));
  // Status, prepare, status: the execution is checked on both sides of the
  // preparation.
  EXPECT_EQ(rpcMethods(), (QStringList{"tools/call", "tools/call", "tools/call"}));

  // The receipts: compact, keys sorted, a pure function of their members.
  const QByteArray intent = "{\"file_id\":\"" + fileID.toUtf8() + "\",\"id\":\"" + execution.toUtf8() +
                            "\",\"lease\":\"" + lease.toUtf8() +
                            "\",\"message\":\"For the owner\",\"name\":\"report.txt\",\"sha256\":\"" +
                            sha256Hex("hello").toUtf8() + "\",\"size\":5}";
  EXPECT_EQ(receipt("file-" + fileID + ".json"), intent);
  // `QJsonObject` keeps its members ordered by key, so this serialization does not depend on the
  // order in which the service wrote them, and the receipt can be compared byte for byte.
  const QByteArray published = QJsonDocument(result).toJson(QJsonDocument::Compact);
  EXPECT_EQ(receipt("published-" + fileID + ".json"), published);

  // The same call again: the receipts stand, the service knows the file.
  service->clearLog();
  QJsonObject again;
  ASSERT_EQ(publish(args, &again), QStringLiteral("published"));
  EXPECT_EQ(again, result);
  EXPECT_EQ(uploads(), 1);
  EXPECT_EQ(receipt("file-" + fileID + ".json"), intent);
  EXPECT_EQ(receipt("published-" + fileID + ".json"), published);

  // The same file id with another message fails at its intent receipt,
  // before the service hears of it.
  service->clearLog();
  // The receipt's file name depends on the file id alone, while its content includes the message.
  // The changed call therefore meets the first call's receipt, finds other bytes in it and stops;
  // the old receipt must survive unchanged.
  args.insert("message", "Something else");
  EXPECT_EQ(publish(args), invalid);
  EXPECT_TRUE(rpcMethods().isEmpty());
  EXPECT_EQ(receipt("file-" + fileID + ".json"), intent);
}

// A call whose outcome was lost (the process may have died then, too) is
// finished by repeating it unchanged: the intent receipt matches, and nothing
// reaches the service twice that it already has.
TEST_F(Publishing, ACallWhoseAnswerWasLostIsFinishedByTheRepeat) {
  struct Row {
    const char* name;
    std::function<QJsonObject(const QString& uploadPath)> fault;
  };
  const Row rows[] = {
      {"the preparation's answer",
       [](const QString&) {
         // Matching on the tool name lets the status call that precedes the preparation pass. A
         // rule on `/mcp` alone would drop that one instead.
         return rule("/mcp", QJsonObject{{"drop", true}}, QJsonObject{{"tool_name", "vezivud_prepare_chat_file"}});
       }},
      {"the upload's answer", [](const QString& path) { return rule(path, QJsonObject{{"drop", true}}); }},
  };
  writeFile(workspace + "/a.txt", "a", 0600);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString fileID = randomUuidString();
    const QString path = "/api/chat-files/" + execution + "/" + fileID;
    // The upload path contains the file id, so each row's rule is built inside the loop. It is not
    // withdrawn before the repeat: the first matching request uses it up.
    setFaults(QJsonArray{row.fault(path)});
    const QJsonObject args = arguments(fileID, QStringLiteral("a.txt"));
    EXPECT_NE(publish(args), QStringLiteral("published"));
    EXPECT_FALSE(publisher->isBusy());
    EXPECT_FALSE(QFileInfo::exists(receipts + "/published-" + fileID + ".json"));
    // The log is not cleared between the two calls, so these counts span both. If the
    // preparation's answer was lost the count is 0 here and 1 after the repeat; if the upload's
    // answer was lost it is 1 here and must still be 1 afterwards.
    const qsizetype sent = requests(path).size();
    EXPECT_LE(sent, 1);

    QJsonObject result;
    ASSERT_EQ(publish(args, &result), QStringLiteral("published"));
    EXPECT_EQ(requests(path).size(), 1);  // the file went up exactly once
    EXPECT_EQ(result.value("file").toObject().value("id").toString(), fileID);
    EXPECT_EQ(receipt("published-" + fileID + ".json"), QJsonDocument(result).toJson(QJsonDocument::Compact));
  }
}

TEST_F(Publishing, RefusesArgumentsBeforeAnythingLeaves) {
  writeFile(workspace + "/a.txt", "a", 0600);
  writeFile(workspace + "/empty.txt", "", 0600);
  writeFile(workspace + "/linked.txt", "l", 0600);
  // A hard link raises the link count of `linked.txt` to 2 while the file itself stays regular,
  // owner-only and inside the workspace, so only the count can be the ground for refusing it.
  ASSERT_EQ(::link(QFile::encodeName(workspace + "/linked.txt").constData(),
                   QFile::encodeName(workspace + "/second-link.txt").constData()),
            0);
  ASSERT_TRUE(QFile::link(workspace + "/a.txt", workspace + "/symbolic.txt"));
  ASSERT_TRUE(QDir().mkpath(workspace + "/folder"));
  // `b.txt` would be acceptable by its type, size and mode. Both the absolute path and the path
  // through the linked folder lead to it, so those rows fail on location alone.
  const QString outside = makePrivateDirectory(QStringLiteral("outside"));
  writeFile(outside + "/b.txt", "b", 0600);
  ASSERT_TRUE(QFile::link(outside, workspace + "/through"));

  struct Row {
    const char* name;
    std::function<void(QJsonObject&)> change;
    QString error;
  };
  // Each row after the first starts from valid arguments and changes one member, so the refusal
  // can be traced to that change. The limits are tried from both sides: 240 letters and an emoji
  // are 241 scalars and refused, while 239 letters and an emoji are 240 scalars and accepted,
  // although they take 241 UTF-16 units.
  const Row rows[] = {
      {"no arguments", [](QJsonObject& a) { a = QJsonObject(); }, invalid},
      {"another execution", [](QJsonObject& a) { a.insert("id", randomUuidString()); }, invalid},
      {"another lease", [](QJsonObject& a) { a.insert("lease", QString(64, u'f')); }, invalid},
      {"file id in upper case", [](QJsonObject& a) { a.insert("file_id", a.value("file_id").toString().toUpper()); },
       invalid},
      {"file id without hyphens", [](QJsonObject& a) { a.insert("file_id", a.value("file_id").toString().remove(u'-')); },
       invalid},
      {"no path", [](QJsonObject& a) { a.remove("local_path"); }, fileReference},
      {"a path that climbs out", [](QJsonObject& a) { a.insert("local_path", "../outside-b.txt"); }, fileReference},
      {"an absolute path elsewhere", [&](QJsonObject& a) { a.insert("local_path", outside + "/b.txt"); }, fileReference},
      {"a symbolic link", [](QJsonObject& a) { a.insert("local_path", "symbolic.txt"); }, fileReference},
      {"a folder", [](QJsonObject& a) { a.insert("local_path", "folder"); }, fileReference},
      {"an empty file", [](QJsonObject& a) { a.insert("local_path", "empty.txt"); }, fileReference},
      {"a file with a second link", [](QJsonObject& a) { a.insert("local_path", "linked.txt"); }, fileReference},
      // Refused by the walk that follows no link, with the same sentence.
      {"a file inside a linked folder", [](QJsonObject& a) { a.insert("local_path", "through/b.txt"); },
       fileReference},
      {"a name of only spaces", [](QJsonObject& a) { a.insert("name", "   "); }, invalid},
      {"a name with a slash", [](QJsonObject& a) { a.insert("name", "a/b"); }, invalid},
      {"a name with a backslash", [](QJsonObject& a) { a.insert("name", "a\\b"); }, invalid},
      {"a name with a tab", [](QJsonObject& a) { a.insert("name", "a\tb"); }, invalid},
      {"a name with DEL", [](QJsonObject& a) { a.insert("name", QStringLiteral("a\x7f")); }, invalid},
      // Scalar values, not UTF-16 units: a character outside the BMP is one.
      {"a name of 241 scalars", [](QJsonObject& a) { a.insert("name", QString(240, u'n') + QStringLiteral("😀")); },
       invalid},
      {"a message of 801 scalars", [](QJsonObject& a) { a.insert("message", QString(801, u'm')); }, invalid},
      {"a name of 240 scalars",
       [](QJsonObject& a) { a.insert("name", QString(239, u'n') + QStringLiteral("😀")); }, "published"},
      {"a message of 800 scalars", [](QJsonObject& a) { a.insert("message", QString(800, u'm')); }, "published"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service->clearLog();
    // A fresh file id for each row keeps an intent receipt left by an earlier row from deciding
    // the outcome.
    QJsonObject args = arguments(randomUuidString(), QStringLiteral("a.txt"));
    row.change(args);
    EXPECT_EQ(publish(args), row.error);
    EXPECT_FALSE(publisher->isBusy());
    if (row.error != QStringLiteral("published")) {
      // Not even the status check may have gone out: arguments and file are judged locally first.
      EXPECT_TRUE(rpcMethods().isEmpty());
    }
  }
}

TEST_F(Publishing, ChecksTheUploadTargetBeforeUploading) {
  const QString port = QString::number(service->origin().port());
  const QString other = QString::number(service->origin().port() + 1);
  const QString path = "/api/chat-files/{id}/{file_id}";
  struct Row {
    const char* name;
    QJsonObject values;
  };
  const QJsonObject good{{"Authorization", "Bearer {token}"}, {"Content-Type", "application/octet-stream"}};
  // Each row departs in one respect from a target that would be accepted. A row that sets only the
  // URL keeps the service's own headers, and the other way round.
  const Row rows[] = {
      {"another port", {{"upload_url", "https://127.0.0.1:" + other + path}}},
      {"the default port", {{"upload_url", "https://127.0.0.1" + path}}},
      {"a query", {{"upload_url", "{origin}" + path + "?x=1"}}},
      {"a fragment", {{"upload_url", "{origin}" + path + "#f"}}},
      {"a user", {{"upload_url", "https://someone@127.0.0.1:" + port + path}}},
      {"another host", {{"upload_url", "https://localhost:" + port + path}}},
      {"plain http", {{"upload_url", "http://127.0.0.1:" + port + path}}},
      {"another execution's path", {{"upload_url", "{origin}/api/chat-files/" + randomUuidString() + "/{file_id}"}}},
      {"an encoded slash", {{"upload_url", "{origin}/api/chat-files/{id}%2F{file_id}"}}},
      {"not a URL", {{"upload_url", "https://127.0.0.1:" + port + "/api/chat files/{id}/{file_id}"}}},
      {"a third header", {{"upload_headers", QJsonObject{{"Authorization", "Bearer {token}"},
                                                         {"Content-Type", "application/octet-stream"},
                                                         {"X-Extra", "1"}}}}},
      {"no content type", {{"upload_headers", QJsonObject{{"Authorization", "Bearer {token}"}}}}},
      {"another content type", {{"upload_headers", QJsonObject{{"Authorization", "Bearer {token}"},
                                                               {"Content-Type", "text/plain"}}}}},
      {"a line feed in the token", {{"upload_headers", QJsonObject{{"Authorization", "Bearer {token}\nX: y"},
                                                                   {"Content-Type", "application/octet-stream"}}}}},
      {"a token without the prefix", {{"upload_headers", QJsonObject{{"Authorization", "Bearer x{token}"},
                                                                     {"Content-Type", "application/octet-stream"}}}}},
      {"a header value that is not text", {{"upload_headers", QJsonObject{{"Authorization", "Bearer {token}"},
                                                                          {"Content-Type", 1}}}}},
  };
  writeFile(workspace + "/a.txt", "a", 0600);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Null restores the service's own target. Without this step a row that changes only the
    // headers would still carry the bad URL of an earlier row and be refused for the wrong reason.
    settings(QJsonObject{{"upload_url", QJsonValue::Null}, {"upload_headers", QJsonValue::Null}});
    settings(row.values);
    const QString fileID = randomUuidString();
    const int before = uploads();
    EXPECT_EQ(publish(arguments(fileID, QStringLiteral("a.txt"))), invalid);
    EXPECT_EQ(uploads(), before);
    EXPECT_FALSE(receipt("file-" + fileID + ".json").isEmpty());  // the intent stays
    EXPECT_FALSE(QFileInfo::exists(receipts + "/published-" + fileID + ".json"));
  }
  // The same service with its own target publishes.
  settings(QJsonObject{{"upload_url", QJsonValue::Null}, {"upload_headers", good}});
  // This success shows that the rows above failed because of their targets and not because the
  // service, the execution or the file had become unusable on the way.
  EXPECT_EQ(publish(arguments(randomUuidString(), QStringLiteral("a.txt"))), QStringLiteral("published"));
}

TEST_F(Publishing, AcceptsOnlyAVerifiedJsonAnswerToTheUpload) {
  struct Row {
    const char* name;
    QJsonObject values;
    QJsonObject fault;  // an action on the upload's path
    QString result;
  };
  // The limit of 64 KiB is 65,536 bytes for the whole body, so padding of 65,536 goes over it once
  // the record is added, while 60,000 leaves room for the record. A chunked answer announces no
  // length, so there the limit has to be applied to the bytes as they arrive.
  const Row rows[] = {
      {"201", {}, {}, "published"},
      {"200", {{"upload_status", 200}}, {}, "published"},
      {"202", {{"upload_status", 202}}, {}, invalid},
      {"a redirect, not followed", {}, {{"redirect", "/api/elsewhere"}, {"status", 302}}, invalid},
      {"a charset parameter", {{"upload_content_type", "application/json; charset=utf-8"}}, {}, "published"},
      {"another media type", {{"upload_content_type", "text/json"}}, {}, invalid},
      {"a body over 64 KiB", {{"upload_pad_bytes", 65536}}, {}, invalid},
      {"a body of unannounced length", {{"upload_chunked", true}, {"upload_pad_bytes", 60000}}, {}, "published"},
      {"a body of unannounced length over 64 KiB", {{"upload_chunked", true}, {"upload_pad_bytes", 65536}}, {}, invalid},
      {"another file id", {{"record_overrides", QJsonObject{{"id", "00000000-0000-4000-8000-000000000000"}}}}, {}, invalid},
      {"another work id", {{"record_overrides", QJsonObject{{"work_id", "00000000-0000-4000-8000-000000000000"}}}}, {}, invalid},
      {"another name", {{"record_overrides", QJsonObject{{"name", "other.txt"}}}}, {}, invalid},
      {"a size of true", {{"record_overrides", QJsonObject{{"size", true}}}}, {}, invalid},
      {"a size as text", {{"record_overrides", QJsonObject{{"size", "1"}}}}, {}, invalid},
      {"another digest", {{"record_overrides", QJsonObject{{"sha256", QString(64, u'0')}}}}, {}, invalid},
      {"no creation time", {{"record_omit", QJsonArray{"created_at"}}}, {}, invalid},
      {"no message id", {{"record_omit", QJsonArray{"message_id"}}}, {}, invalid},
      {"a kind of null", {{"record_overrides", QJsonObject{{"kind", QJsonValue::Null}}}}, {}, "published"},
      {"a body that is not an object", {}, {{"status", 201}, {"body", "[1]"}}, invalid},
  };
  // The file is one byte long, so `true` and "1" would both pass for its size under a loose
  // conversion. Those two rows require a real JSON number.
  writeFile(workspace + "/a.txt", "a", 0600);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every setting that a row may change is put back first, since a row names only what differs
    // from an ordinary 201 answer.
    settings(QJsonObject{{"upload_status", 201}, {"upload_content_type", "application/json"},
                         {"upload_pad_bytes", 0}, {"upload_chunked", false}, {"record_overrides", QJsonObject()},
                         {"record_omit", QJsonArray()}});
    settings(row.values);
    const QString fileID = randomUuidString();
    // The empty array also removes a rule that an earlier row may have left.
    setFaults(row.fault.isEmpty() ? QJsonArray()
                                  : QJsonArray{rule("/api/chat-files/" + execution + "/" + fileID, row.fault)});
    QJsonObject result;
    EXPECT_EQ(publish(arguments(fileID, QStringLiteral("a.txt")), &result), row.result);
    // The published receipt must exist exactly when the answer was verified. In a refused row the
    // service may well have taken the file, but no receipt may claim so.
    EXPECT_EQ(QFileInfo::exists(receipts + "/published-" + fileID + ".json"), row.result == "published");
    EXPECT_FALSE(publisher->isBusy());
  }
}

TEST_F(Publishing, TheExecutionMustStillRunWithNoOwnerMessageWaiting) {
  struct Row {
    const char* name;
    QString state;
    QJsonValue message;
    QString result;
  };
  // Only a message that is non-empty text holds the publish back; an empty string and an object
  // both let it through. A state other than running refuses even without a message.
  const Row rows[] = {
      {"running", "running", QJsonValue(QJsonValue::Undefined), "published"},
      {"an empty message", "running", QString(), "published"},
      {"a message object", "running", QJsonObject{{"message_id", "m"}}, "published"},
      {"a waiting owner message", "running", QStringLiteral("Stop and ask me."), QStringLiteral("Reconnect Sylvarin.")},
      {"stopping", "stopping", QJsonValue(QJsonValue::Undefined), QStringLiteral("Reconnect Sylvarin.")},
  };
  writeFile(workspace + "/a.txt", "a", 0600);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    putExecution(row.state, row.message);
    const int before = prepares();
    EXPECT_EQ(publish(arguments(randomUuidString(), QStringLiteral("a.txt"))), row.result);
    if (row.result != "published") {
      // An unchanged count shows that the status check before the preparation refused, so the
      // service prepared nothing for this file.
      EXPECT_EQ(prepares(), before);
    }
  }
}

TEST_F(Publishing, ASecondPublishWhileTheFirstUploadsIsRefused) {
  writeFile(workspace + "/a.txt", "a", 0600);
  const QString first = randomUuidString();
  // The stall keeps the first upload open for a second, long enough for the second call to be made
  // and refused while the first is still pending.
  setFaults(QJsonArray{rule("/api/chat-files/" + execution + "/" + first, QJsonObject{{"stall_ms", 1000}})});
  // A QCoro task starts running when it is called and not when it is awaited, so the publish is
  // already under way while `waitUntil` turns the event loop.
  QCoro::Task<QJsonObject> running = publisher->publish(arguments(first, QStringLiteral("a.txt")));
  ASSERT_TRUE(waitUntil([&] { return !requests("/api/chat-files/" + execution + "/" + first).isEmpty(); }));
  EXPECT_TRUE(publisher->isBusy());
  // The second call has its own file id, so no receipt can clash and the refusal comes from the
  // publish in progress. The check that follows matters as much: a refused call must not clear the
  // busy state that belongs to the first.
  EXPECT_EQ(publish(arguments(randomUuidString(), QStringLiteral("a.txt"))), invalid);
  EXPECT_TRUE(publisher->isBusy());
  EXPECT_EQ(outcome(std::move(running)), QStringLiteral("published"));
  EXPECT_FALSE(publisher->isBusy());
}

TEST_F(Publishing, RevocationCancelsAStalledUploadAndEveryLaterCall) {
  writeFile(workspace + "/a.txt", "a", 0600);
  const QString fileID = randomUuidString();
  // The service never answers this upload, so the task can end within the five seconds below only
  // if the revocation cancels it.
  setFaults(QJsonArray{rule("/api/chat-files/" + execution + "/" + fileID, QJsonObject{{"hang", true}})});
  QCoro::Task<QJsonObject> running = publisher->publish(arguments(fileID, QStringLiteral("a.txt")));
  ASSERT_TRUE(waitUntil([&] { return !requests("/api/chat-files/" + execution + "/" + fileID).isEmpty(); }));
  QElapsedTimer elapsed;
  elapsed.start();
  root->revoke();  // the execution's token, a parent of the publisher's
  // Checked before the event loop runs again: the revocation must reach the child admission at
  // once and not with some later event.
  EXPECT_FALSE(publisher->admission()->isActive());
  EXPECT_EQ(outcome(std::move(running)), QStringLiteral("Connect the signed-in Sylvarin account."));
  EXPECT_LT(elapsed.elapsed(), 5000);
  EXPECT_FALSE(publisher->isBusy());
  EXPECT_FALSE(QFileInfo::exists(receipts + "/published-" + fileID + ".json"));
  service->clearLog();
  EXPECT_EQ(publish(arguments(randomUuidString(), QStringLiteral("a.txt"))),
            QStringLiteral("Connect the signed-in Sylvarin account."));
  EXPECT_TRUE(rpcMethods().isEmpty());
}

TEST_F(Publishing, FilesUpToFiftyMebibytes) {
  QByteArray largest(NativeChatFilePublisher::maximumFileBytes, 'z');
  writeFile(workspace + "/largest.bin", largest, 0600);
  QJsonObject result;
  EXPECT_EQ(publish(arguments(randomUuidString(), QStringLiteral("largest.bin")), &result), QStringLiteral("published"));
  // JSON numbers compare as doubles, and a double holds 52,428,800 exactly.
  EXPECT_EQ(result.value("file").toObject().value("size"), QJsonValue(double(NativeChatFilePublisher::maximumFileBytes)));
  // One more byte crosses the limit. The refusal has its own sentence, which tells the reader how
  // to proceed, and comes before any request.
  largest.append('z');
  writeFile(workspace + "/over.bin", largest, 0600);
  service->clearLog();
  EXPECT_EQ(publish(arguments(randomUuidString(), QStringLiteral("over.bin"))), tooLarge);
  EXPECT_TRUE(rpcMethods().isEmpty());
}

TEST_F(Publishing, ReceiptsLiveOnlyInAnOwnerOnlyFolder) {
  writeFile(workspace + "/a.txt", "a", 0600);
  ASSERT_TRUE(QDir().mkpath(receipts));
  // Mode 0750 lets the group list and enter the folder. The explicit chmod makes the mode
  // independent of the umask that `mkpath` was subject to.
  ASSERT_EQ(::chmod(QFile::encodeName(receipts).constData(), 0750), 0);
  const QString fileID = randomUuidString();
  EXPECT_EQ(publish(arguments(fileID, QStringLiteral("a.txt"))), invalid);
  EXPECT_TRUE(rpcMethods().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(receipts + "/file-" + fileID + ".json"));

  // An intent receipt that is not the publisher's own (a second link) is no
  // match for a repeat, whatever it says.
  ASSERT_EQ(::chmod(QFile::encodeName(receipts).constData(), 0700), 0);
  // The same file id succeeds now because the refused call left no intent receipt behind.
  ASSERT_EQ(publish(arguments(fileID, QStringLiteral("a.txt"))), QStringLiteral("published"));
  // The receipt's bytes are untouched and would match the repeat; only its link count has changed,
  // from 1 to 2.
  ASSERT_EQ(::link(QFile::encodeName(receipts + "/file-" + fileID + ".json").constData(),
                   QFile::encodeName(receipts + "/copy.json").constData()),
            0);
  service->clearLog();
  EXPECT_EQ(publish(arguments(fileID, QStringLiteral("a.txt"))), invalid);
  EXPECT_TRUE(rpcMethods().isEmpty());
}

// The crash matrix: a second process publishes and is killed wherever the
// service holds it; the unchanged repeat then finishes the publication with
// the file uploaded exactly once and receipts that match.
TEST_F(Publishing, AProcessKilledAtAnyStepIsFinishedByTheRepeat) {
  // `faults` tells the service where to hold the child, and `reached` tells the test that the
  // child has arrived there and can be killed.
  struct Row {
    const char* name;
    std::function<QJsonArray(const QString& uploadPath)> faults;
    std::function<bool(const QString& uploadPath)> reached;
  };
  // Counts calls by tool name, so the requests of the child's own connect do not disturb it. It
  // depends on the log being cleared for each row.
  const auto toolCalls = [this](const QString& tool) {
    int n = 0;
    for (const QJsonObject& e : requests("/mcp")) {
      const QJsonObject body = bodyOf(e);
      if (body.value("params").toObject().value("name").toString() == tool) ++n;
    }
    return n;
  };
  // A hang holds the request without completing it, whereas the `hold` of the last row lets the
  // file be stored and keeps back only the answer. Between them they cover a kill before and after
  // the service has the file.
  const QJsonObject hang{{"hang", true}};
  const auto on = [](const QString& tool) { return QJsonObject{{"tool_name", tool}}; };
  const Row rows[] = {
      {"after the intent receipt",
       [&](const QString&) { return QJsonArray{rule("/mcp", hang, on("vezivud_task_status"))}; },
       [&](const QString&) { return toolCalls("vezivud_task_status") == 1; }},
      {"while the preparation is asked",
       [&](const QString&) { return QJsonArray{rule("/mcp", hang, on("vezivud_prepare_chat_file"))}; },
       [&](const QString&) { return toolCalls("vezivud_prepare_chat_file") == 1; }},
      {"after the preparation",
       [&](const QString&) {
         // The two rules are used in turn. The empty action spends the first on the status check
         // before the preparation and lets it pass, so the hang meets the check after it.
         return QJsonArray{rule("/mcp", QJsonObject(), on("vezivud_task_status")),
                           rule("/mcp", hang, on("vezivud_task_status"))};
       },
       [&](const QString&) { return toolCalls("vezivud_task_status") == 2; }},
      {"while the file uploads", [&](const QString& path) { return QJsonArray{rule(path, hang)}; },
       [&](const QString& path) { return !requests(path).isEmpty(); }},
      {"once the file is stored, before its answer",
       [&](const QString& path) { return QJsonArray{rule(path, QJsonObject{{"hold", true}})}; },
       [&](const QString& path) { return !requests(path).isEmpty(); }},
  };

  writeFile(workspace + "/a.txt", "a", 0600);
  const QString files = makePrivateDirectory(QStringLiteral("child"));
  QFile ca(files + "/ca.pem");
  ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
  for (const QSslCertificate& c : service->authority()) ca.write(c.toPem());
  // Closing flushes the buffered certificates, which the child reads from disk.
  ca.close();
  writeFile(files + "/grant", grant.encode(), 0600);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString fileID = randomUuidString();
    const QString path = "/api/chat-files/" + execution + "/" + fileID;
    // The account's client lock belongs to one process at a time.
    publisher.reset();
    dispose(client);
    service->clearLog();
    setFaults(row.faults(path));
    QProcess child;
    // The build must define this macro as a string literal holding the child program's path. The
    // child gets the same receipts folder, which is what links its work to the repeat below.
    child.start(QStringLiteral(SYLVARIN_PUBLISHER_CHILD),
                {service->origin().toString(), files + "/ca.pem", files + "/grant", ownerEmail, execution, lease,
                 workspace, receipts, fileID, QStringLiteral("a.txt")});
    ASSERT_TRUE(child.waitForStarted());
    // The wait also ends if the child exits by itself, so the next check can report its output at
    // once instead of after a time-out.
    EXPECT_TRUE(waitUntil([&] { return row.reached(path) || child.state() == QProcess::NotRunning; }));
    EXPECT_EQ(child.state(), QProcess::Running) << child.readAllStandardOutput().toStdString();
    // On Unix this is SIGKILL: no destructor or other cleanup runs in the child. Waiting for its
    // end matters because the new client needs the lock that the child holds while it lives.
    child.kill();
    child.waitForFinished();
    // The faults are withdrawn and held requests released before the repeat, which would otherwise
    // be held in its turn.
    setFaults(QJsonArray());
    service->control("POST", "/__control/release");

    client = makeClient();
    runSync(client->connect(grant, ownerEmail, true));
    publisher = makePublisher(execution, lease, QUrl::fromLocalFile(workspace));
    QJsonObject result;
    ASSERT_EQ(publish(arguments(fileID, QStringLiteral("a.txt")), &result), QStringLiteral("published"));
    int stored = 0;
    for (const QJsonValue& u : chatFiles().value("uploads").toArray()) {
      if (u.toObject().value("file_id").toString() == fileID) ++stored;
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(receipt("published-" + fileID + ".json"), QJsonDocument(result).toJson(QJsonDocument::Compact));
    const QJsonObject intent = QJsonDocument::fromJson(receipt("file-" + fileID + ".json")).object();
    EXPECT_EQ(intent.value("sha256").toString(), sha256Hex("a"));
    // Names with a leading dot are listed only with `QDir::Hidden`; without it the count would be
    // 0 whatever a killed write had left.
    EXPECT_EQ(QDir(receipts).entryList({".write-once-*"}, QDir::Files | QDir::Hidden).size(), 0);
  }
}

TEST_F(Publishing, ConstructionChecksTheExecutionAndItsFolders) {
  struct Row {
    const char* name;
    QString id;
    QString lease;
    QUrl workspace;
    bool made;
  };
  const QString id = randomUuidString();
  const QUrl folder = QUrl::fromLocalFile(workspace);
  // Either case is accepted for the id and lease here, unlike the file id of a publish, which must
  // be lowercase. The fullwidth digit counts as a digit to Unicode-aware tests such as
  // `QChar::isDigit`, so that row requires a check against ASCII; its length is the correct 64.
  const Row rows[] = {
      {"lowercase", id, lease, folder, true},
      {"uppercase id and lease", id.toUpper(), lease.toUpper(), folder, true},
      {"id without hyphens", QString(id).remove(u'-'), lease, folder, false},
      {"63 digits", id, lease.left(63), folder, false},
      {"65 digits", id, lease + u'0', folder, false},
      {"a g", id, lease.left(63) + u'g', folder, false},
      {"fullwidth digits", id, lease.left(63) + QChar(0xFF11), folder, false},
      {"a workspace that is no file URL", id, lease, QUrl("https://example.test/ws"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      EXPECT_TRUE(makePublisher(row.id, row.lease, row.workspace));
      // Reached only when construction succeeded, so a row marked false fails here, while a row
      // marked true that throws fails in the handler.
      EXPECT_TRUE(row.made);
    } catch (const VezivudMCPError& e) {
      EXPECT_FALSE(row.made);
      EXPECT_EQ(e.kind(), VezivudMCPError::Case::invalidResponse);
    }
  }
}

}  // namespace
}  // namespace sylvarin::testing
