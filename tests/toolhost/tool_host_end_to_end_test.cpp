// The tool host as the agent program meets it: the real MCP proxy as a child,
// the real broker, the gateway assembled from a connection minted against the
// stand-in service, the real workspace tools with the real launcher and
// sandbox in a real volume, and a scripted context guard.
#include "../cloud/memory_credential_store.h"
#include "../cloud/stand_in_service.h"
#include "../toolconnection/connection_teardown.h"
#include "cloud/account_directory.h"
#include "cloud/cloud_client.h"
#include "gateway_test_support.h"
#include "platform/private_directory.h"
#include "platform/strict_uuid.h"
#include "proxy_peer.h"
#include "support/setup_writes.h"
#include "support/temporary_home.h"
#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_mcp_client.h"
#include "toolhost/native_chat_file_publisher.h"
#include "toolhost/vezivud_execution_assembly.h"
#include "toolhost/vezivud_mcp_broker.h"
#include "workspace/native_workspace_command.h"
#include "workspace/volume_test_support.h"
#include "workspace/workspace_isolation.h"
#include "workspace/workspace_volume_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace sylvarin::testing {
namespace {

// The login and the later connect call use this same address, so the connection belongs to the
// account that is signed in to the service.
const QString owner = QStringLiteral("owner@sylvarin.test");
const QString installation = QStringLiteral("0f0f0f0f-1111-4222-8333-444444444444");

// An empty params object is left out altogether, so rpc(15, "ping") sends only jsonrpc, id and
// method.
QJsonObject rpc(int id, const QString& method, const QJsonObject& params = {}) {
  QJsonObject r{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                {QStringLiteral("id"), id},
                {QStringLiteral("method"), method}};
  if (!params.isEmpty()) r.insert(QStringLiteral("params"), params);
  return r;
}

// The arguments key is sent even when it is empty: a call without arguments carries "arguments":
// {}, and since params then holds a name, rpc never drops it.
QJsonObject toolCall(int id, const QString& name, const QJsonObject& arguments) {
  return rpc(id, QStringLiteral("tools/call"),
             QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}});
}

// Reaches a service tool through the host's own sylvarin_call_tool, so name and arguments appear
// twice, one inside the other. For vezivud_create_note the outer name is sylvarin_call_tool, and
// its arguments hold the name vezivud_create_note and the note itself.
QJsonObject wrapped(int id, const QString& name, const QJsonObject& arguments) {
  return toolCall(id, QStringLiteral("sylvarin_call_tool"),
                  QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}});
}

// Builds the chain from the service upwards: login, connection, a running execution, a volume, the
// gateway, the broker and last the proxy. A test talks to the proxy and then compares three views
// of the outcome: the answer the model gets, the gateway's state with its receipts on disk, and
// the service's own record. Only the service is shared between the tests; the rest is made anew
// for each.
class ToolHostEndToEnd : public ::testing::Test {
 public:
  static inline StandInService* service = nullptr;
  static void SetUpTestSuite() { service = new StandInService(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

 protected:
  void SetUp() override {
    // The skip returns from SetUp before anything is built, but GoogleTest still runs TearDown, so
    // TearDown has to cope with a null broker and a null gateway.
    if (!canRunCommands()) GTEST_SKIP() << "the real workspace chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
    ASSERT_TRUE(service->started());
    // The service lives as long as the suite. Without the reset, uploads and results of an earlier
    // test would count in the exact sizes that the tests expect.
    service->control("POST", QStringLiteral("/__control/reset"));
    cloud = service->makeCloud(cloudKeyring.store());
    runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                        QJsonObject{{QStringLiteral("email"), owner},
                                    {QStringLiteral("password"), StandInService::demoPassword}}));
    // The connection calls this factory for its client, so whatever it reads through this must
    // live as long as the connection. The keyring and the clock are declared before the connection
    // and are therefore destroyed after it.
    connection = std::make_unique<VezivudConnection>([this] {
      VezivudMCPClient::Connection c;
      c.origin = service->origin();
      c.trustedCertificates = service->authority();
      return VezivudMCPClient::make(keyring.store(), c, QStringLiteral("e2e-namespace"),
                                    [] { return QDateTime::currentDateTimeUtc(); }, clock);
    });
    runSync(connection->connect(owner, cloud.get(), installation, false, {}));
    ASSERT_TRUE(connection->isConnected());

    // The service must know the execution under the same id and lease that the gateway is given
    // below, since the calls of the tests are made in its name.
    service->control("PUT", QStringLiteral("/__control/executions/") + executionId,
                     QJsonObject{{QStringLiteral("lease"), executionLease}, {QStringLiteral("state"), QStringLiteral("running")}});

    // The number gives each test an account directory of its own: the first to get here uses
    // tool-host-e2e-1, the next tool-host-e2e-2. No test then finds receipts or a volume of
    // another.
    account = AgentRuntime::accountDirectory(QStringLiteral("tool-host-e2e-%1").arg(++counter));
    const QString project = makePrivateDirectory(QStringLiteral("project"));
    // The report is in the project before the volume is prepared from it. Tests later read and
    // publish it through the workspace, by the relative path report.txt.
    writeFile(project + QStringLiteral("/report.txt"), "The figures of the quarter.\n");
    isolation = SetupWrites::around([&] { return WorkspaceVolumeStore(account).prepare(project); });
    artifact = account + QStringLiteral("/WorkspaceRuns/") + executionId + QStringLiteral("/artifact");
    SetupWrites::around([&] { makePrivateDirectories(artifact); });
    // Only the path is composed here; the directory made above is its parent, the artifact
    // directory.
    receipts = artifact + QStringLiteral("/chat-files");

    // Both folders are passed because the standard policy gives the gateway a publisher only when
    // it has a workspace and a receipts folder; with either one missing,
    // sylvarin_publish_chat_file would not be offered.
    gateway = executionGateway(*connection, executionId, executionLease, QUrl::fromLocalFile(isolation->workspace()),
                               QUrl::fromLocalFile(receipts), VezivudExecutionPolicy::standard());
    const QJsonObject catalog = runSync(connection->tool(QStringLiteral("vezivud_get_skills"), {}));
    // The context brings an empty skills object, so it adds no skills of its own to those of the
    // catalog and the built-in ones.
    gateway->configureSkills(catalog, QJsonObject{{QStringLiteral("context"), QJsonObject{{QStringLiteral("skills"), QJsonObject()}}}},
                             artifact);
    gateway->installWorkspaceTools(
        isolation->workspace(), artifact, QStringLiteral("/usr/bin/python3"), QStringLiteral(SYLVARIN_COMMAND_LAUNCHER_PATH),
        {account}, {}, [this](NativeCommandApproval approval) -> QCoro::Task<bool> {
          // Recorded before the answer is given, so the list shows whether the owner was asked at
          // all, whatever the answer is. The callback holds this, and TearDown destroys the
          // gateway while the fixture is still alive.
          approvals.append(approval.program);
          co_return allow;
        });
    // The callback counts rather than sets a flag, so a test can tell a pass that ended once from
    // one that ended twice.
    gateway->enforceContext(guard, [this] { ++passEnded; });

    broker = std::make_unique<VezivudMCPBroker>();
    // The broker's handler keeps a plain pointer that does not own the gateway. The broker must
    // therefore be stopped before the gateway is destroyed, which is the order TearDown follows.
    VezivudExecutionGateway* host = gateway.get();
    socket = broker->start([host](QByteArray frame) { return host->receive(std::move(frame)); });
    // The proxy comes last because it is started with the socket path that only a started broker
    // can give.
    proxy = std::make_unique<ProxyPeer>(QStringLiteral(SYLVARIN_MCP_PROXY_PATH), socket);
  }

  // Takes the chain down from the outside in. The proxy goes first so that no new line arrives,
  // then the broker stops calling into the gateway, and only then is the gateway retired and
  // freed. The volumes are detached after their users are gone, and the connection, on which the
  // gateway was built, is released last.
  void TearDown() override {
    proxy.reset();
    if (broker) broker->stop();
    if (gateway) runSync(gateway->retire());
    gateway.reset();
    broker.reset();
    isolation.reset();
    detachTestVolumes();
    releaseConnection(connection);
  }

  // Asks the service anew on each call, so a test checks what really arrived there and not what
  // the gateway says it sent.
  QJsonObject execution() { return service->control("GET", QStringLiteral("/__control/executions/") + executionId); }
  // Gives the result of the response without its id, which is why the answers to two calls with
  // different ids can be compared as equal.
  QJsonObject ask(const QJsonObject& message) { return proxy->ask(message); }

  MemoryCredentialStore cloudKeyring;
  MemoryCredentialStore keyring;
  ManualClock clock;
  std::shared_ptr<Cloud> cloud;
  std::unique_ptr<VezivudConnection> connection;
  QString account;
  std::shared_ptr<WorkspaceIsolation> isolation;
  QString artifact;
  QString receipts;
  std::unique_ptr<VezivudExecutionGateway> gateway;
  // Shared with the gateway: a test changes verified during a pass and the gateway sees it at its
  // next check, and the log shows what the gateway told the guard.
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
  std::unique_ptr<VezivudMCPBroker> broker;
  // Kept after the start so that a test can attach a second proxy to the same broker or check that
  // the socket file is gone.
  QString socket;
  std::unique_ptr<ProxyPeer> proxy;
  QStringList approvals;
  bool allow = true;
  int passEnded = 0;
  // Static because GoogleTest makes a new fixture object for each test; an ordinary member would
  // start at 0 every time and give all tests the same account directory.
  static inline int counter = 0;
};

// One pass from the first message to the end, in which each step rests on the state the earlier
// ones left: the skills read, the uploads counted, the approvals collected. The request ids only
// need to differ, so they do not run in order.
TEST_F(ToolHostEndToEnd, AWholePass) {
  // Initialize and the progressive listing; a notification gives no line.
  const QJsonObject initialized = ask(rpc(1, QStringLiteral("initialize"), QJsonObject{{QStringLiteral("protocolVersion"), QStringLiteral("2025-11-25")}}));
  EXPECT_EQ(initialized.value(QLatin1String("protocolVersion")).toString(), VezivudMCPClient::protocolVersion);
  EXPECT_EQ(initialized.value(QLatin1String("serverInfo")).toObject(), json(R"({"name": "sylvarin-native-varrow", "version": "0.2.0"})"));
  EXPECT_TRUE(initialized.value(QLatin1String("instructions")).toString().endsWith(
      QLatin1String("Do not run legacy Codex setup, automatic Tesh selection or polling loops.")));
  // A JSON-RPC message without an id gets no response, so this goes out with send; ask would wait
  // for an answer that never comes.
  proxy->send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), QStringLiteral("notifications/initialized")}});
  QStringList listed;
  for (const QJsonValue& d : ask(rpc(2, QStringLiteral("tools/list"))).value(QLatin1String("tools")).toArray())
    listed.append(d.toObject().value(QLatin1String("name")).toString());
  // The comparison includes the order. No vezivud_ tool is in the list: the model reaches those
  // through sylvarin_call_tool.
  EXPECT_EQ(listed, QStringList({"sylvarin_list_skills", "sylvarin_read_skill", "sylvarin_reply",
                                 "sylvarin_publish_chat_file", "sylvarin_read_workspace_file", "sylvarin_run_program",
                                 "sylvarin_read_command_output", "sylvarin_get_tool", "sylvarin_call_tool"}));
  EXPECT_EQ(gateway->modelToolNames(), listed);

  // Skills gate business work until both required skills are read and seen.
  const QJsonObject index = QJsonDocument::fromJson(
      firstText(ask(toolCall(3, QStringLiteral("sylvarin_list_skills"), {}))).toUtf8()).object();
  EXPECT_EQ(index.value(QLatin1String("read_before_business")).toArray(),
            QJsonArray({QStringLiteral("builtin:codex-work"), QStringLiteral("builtin:varrows-work")}));
  const QJsonObject note = json(R"({"entity": "e-1", "text": "Call back on Monday."})");
  EXPECT_EQ(firstText(ask(wrapped(4, QStringLiteral("vezivud_create_note"), note))),
            QStringLiteral("Read and apply these full instruction bodies before business work: builtin:codex-work, "
                           "builtin:varrows-work. Read further applicable skills from the index as needed."));
  ask(toolCall(5, QStringLiteral("sylvarin_read_skill"), json(R"({"skill_id": "builtin:codex-work"})")));
  ask(toolCall(6, QStringLiteral("sylvarin_read_skill"), json(R"({"skill_id": "builtin:varrows-work"})")));
  // The scripted guard does not work this out from the two reads, so the test sets it by hand, and
  // only after both bodies have been delivered.
  guard->verified = true;
  EXPECT_FALSE(ask(wrapped(7, QStringLiteral("vezivud_create_note"), note)).value(QLatin1String("isError")).toBool());
  // The same note was sent twice, as request 4 and as request 7. One entry shows that the refused
  // attempt never reached the service.
  EXPECT_EQ(execution().value(QLatin1String("business")).toArray().size(), 1);

  // A wrapped title update gets the lease added by the host.
  const QJsonObject title{{QStringLiteral("task_id"), executionId},
                          {QStringLiteral("data"), json(R"({"execution_title": {"title": "Quarterly figures"}})")}};
  EXPECT_FALSE(ask(wrapped(8, QStringLiteral("vezivud_update_task"), title)).value(QLatin1String("isError")).toBool());
  EXPECT_EQ(execution().value(QLatin1String("titles")).toArray(), QJsonArray({QStringLiteral("Quarterly figures")}));

  // Publishing a workspace file: one PUT, both receipts, byte-identical on a repeat.
  const QString fileId = randomUuidString();
  const QJsonObject publish{{QStringLiteral("id"), executionId}, {QStringLiteral("lease"), executionLease},
                            {QStringLiteral("file_id"), fileId}, {QStringLiteral("local_path"), QStringLiteral("report.txt")}};
  const QJsonObject published = ask(toolCall(9, QStringLiteral("sylvarin_publish_chat_file"), publish));
  EXPECT_FALSE(published.value(QLatin1String("isError")).toBool()) << firstText(published).toStdString();
  const QString intentPath = receipts + QStringLiteral("/file-") + fileId + QStringLiteral(".json");
  const QString publicationPath = receipts + QStringLiteral("/published-") + fileId + QStringLiteral(".json");
  QFile intentFile(intentPath);
  QFile publicationFile(publicationPath);
  ASSERT_TRUE(intentFile.open(QIODevice::ReadOnly));
  ASSERT_TRUE(publicationFile.open(QIODevice::ReadOnly));
  const QByteArray intent = intentFile.readAll();
  const QByteArray publication = publicationFile.readAll();
  // Closed so that the same QFile objects can be opened again after the repeat; open fails on a
  // file that is already open.
  intentFile.close();
  publicationFile.close();
  EXPECT_EQ(execution().value(QLatin1String("uploads")).toArray().size(), 1);
  // Another request id but the same arguments. The answer must equal the first one, and the upload
  // count below stays at 1, so the repeat is answered without sending the file again.
  EXPECT_EQ(ask(toolCall(10, QStringLiteral("sylvarin_publish_chat_file"), publish)), published);
  EXPECT_EQ(execution().value(QLatin1String("uploads")).toArray().size(), 1);
  ASSERT_TRUE(intentFile.open(QIODevice::ReadOnly));
  ASSERT_TRUE(publicationFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(intentFile.readAll(), intent);
  EXPECT_EQ(publicationFile.readAll(), publication);

  // A path outside the workspace is the agent's to repair: a tool error, the pass goes on.
  QJsonObject outside = publish;
  // A fresh id, so that the refusal comes from the path and not from the receipts already kept
  // under the first id.
  outside.insert(QStringLiteral("file_id"), randomUuidString());
  outside.insert(QStringLiteral("local_path"), QStringLiteral("../../etc/passwd"));
  const QJsonObject refused = ask(toolCall(20, QStringLiteral("sylvarin_publish_chat_file"), outside));
  EXPECT_TRUE(refused.value(QLatin1String("isError")).toBool());
  EXPECT_EQ(firstText(refused), NativeWorkspaceInputError::fileReference().message());
  // A sealed gateway would take no further work. Mistakes the model can correct must leave it
  // open, unlike the failed save in a later test.
  EXPECT_FALSE(gateway->isSealed());

  // The workspace: a file read and an approved program run in the volume.
  const QJsonObject read = ask(toolCall(11, QStringLiteral("sylvarin_read_workspace_file"),
                                        pinned(json(R"({"path": "report.txt"})"))));
  EXPECT_TRUE(firstText(read).contains(QLatin1String("The figures of the quarter.")));
  // A program by name is the agent's to repair, before the owner is asked.
  QJsonObject byName = pinned(json(R"j({"program": "python3", "arguments": ["-c", "print(6 * 7)"]})j"));
  byName.insert(QStringLiteral("command_id"), randomUuidString());
  const QJsonObject named = ask(toolCall(21, QStringLiteral("sylvarin_run_program"), byName));
  EXPECT_TRUE(named.value(QLatin1String("isError")).toBool());
  EXPECT_EQ(firstText(named),
            QStringLiteral("\"python3\" is not a full path; give the program's full path, for example /usr/bin/python3."));
  EXPECT_FALSE(gateway->isSealed());
  // Still empty, so the owner was not bothered with a program that could not have been started
  // anyway.
  EXPECT_TRUE(approvals.isEmpty());
  QJsonObject run = pinned(json(R"j({"program": "/usr/bin/python3", "arguments": ["-c", "print(6 * 7)"]})j"));
  run.insert(QStringLiteral("command_id"), randomUuidString());
  const QJsonObject ran = ask(toolCall(12, QStringLiteral("sylvarin_run_program"), run));
  // The projection folds the structured outcome into the text.
  const QJsonObject outcome = QJsonDocument::fromJson(firstText(ran).toUtf8()).object();
  EXPECT_EQ(outcome.value(QLatin1String("reason")).toString(), QStringLiteral("exited")) << firstText(ran).toStdString();
  // Must stop the test on failure, since first() may not be called on an empty list. Exactly one
  // entry also confirms that the call by bare name added none.
  ASSERT_EQ(approvals.size(), 1);
  EXPECT_TRUE(approvals.first().startsWith(QLatin1String("/usr/bin/python3")));

  // A reply over its limit is refused before anything is saved, with advice
  // that leads to one whole answer: a reply in parts would end the pass
  // after its first part.
  QString answer;
  // The loop overshoots and the cut below brings the text to exactly 30000 characters, two and a
  // half times the limit of 12,000. The running number makes every line different, so a lost or
  // swapped part would change the hash compared at the end.
  for (int part = 1; answer.size() < 30000; ++part)
    answer += QStringLiteral("Section %1: the figures of the quarter, line by line.\n").arg(part);
  answer.truncate(30000);
  const QJsonObject tooLong = ask(toolCall(22, QStringLiteral("sylvarin_reply"), QJsonObject{{QStringLiteral("result"), answer}}));
  EXPECT_TRUE(tooLong.value(QLatin1String("isError")).toBool());
  EXPECT_EQ(firstText(tooLong).toStdString(),
            "The reply exceeds 12,000 characters and was not saved. Only one reply is saved, and it ends the pass: "
            "shorten it to at most 12,000 characters, or write the full text to a workspace file, publish it with "
            "sylvarin_publish_chat_file and reply with a summary that names that file.");
  EXPECT_FALSE(gateway->isSealed());
  // The intent is the first trace a reply leaves on disk; a later test shows that it stays even
  // when the save fails. Its absence here means that the refusal came before any of that.
  EXPECT_FALSE(QFile::exists(artifact + QStringLiteral("/reply-intent.json")));

  // The model does as it is told: the full text into a workspace file, the
  // file published, a summary that names it as the reply.
  QJsonObject write = pinned(json(R"j({"program": "/usr/bin/python3"})j"));
  // The answer travels as an argument of its own and not inside the Python code, so its line
  // breaks need no escaping. At 30000 bytes it stays below the 131,072 bytes Linux allows for a
  // single argument. The relative name answer.md is the one published from the workspace below.
  write.insert(QStringLiteral("arguments"),
               QJsonArray{QStringLiteral("-c"), QStringLiteral("import sys; open('answer.md', 'w').write(sys.argv[1])"), answer});
  write.insert(QStringLiteral("command_id"), randomUuidString());
  const QJsonObject written = ask(toolCall(23, QStringLiteral("sylvarin_run_program"), write));
  EXPECT_EQ(QJsonDocument::fromJson(firstText(written).toUtf8()).object().value(QLatin1String("reason")).toString(),
            QStringLiteral("exited"))
      << firstText(written).toStdString();
  QJsonObject publishAnswer = publish;
  publishAnswer.insert(QStringLiteral("file_id"), randomUuidString());
  publishAnswer.insert(QStringLiteral("local_path"), QStringLiteral("answer.md"));
  const QJsonObject answerPublished = ask(toolCall(24, QStringLiteral("sylvarin_publish_chat_file"), publishAnswer));
  EXPECT_FALSE(answerPublished.value(QLatin1String("isError")).toBool()) << firstText(answerPublished).toStdString();
  const QString summary = QStringLiteral("The quarter in brief: the full figures are in the chat file answer.md.");
  const QJsonObject replied = ask(toolCall(13, QStringLiteral("sylvarin_reply"), QJsonObject{{QStringLiteral("result"), summary}}));
  EXPECT_FALSE(replied.value(QLatin1String("isError")).toBool());
  EXPECT_TRUE(QFile::exists(artifact + QStringLiteral("/reply-intent.json")));
  // The owner has the whole text: the reply names the file, and the file
  // the service holds is every byte of the answer.
  const QJsonArray results = execution().value(QLatin1String("results")).toArray();
  // A single result: the reply that was too long left nothing at the service.
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(results.first().toObject().value(QLatin1String("result")).toString(), summary);
  // The text is plain ASCII, so its 30000 characters become 30000 bytes in UTF-8, and the size and
  // the SHA-256 below are taken over these same bytes.
  const QByteArray whole = answer.toUtf8();
  const QJsonArray uploads = execution().value(QLatin1String("uploads")).toArray();
  // The report and the answer. Neither the repeated publication nor the path outside the workspace
  // added an upload, and the answer is the last because it was published last.
  ASSERT_EQ(uploads.size(), 2);
  EXPECT_EQ(uploads.last().toObject().value(QLatin1String("file_id")).toString(),
            publishAnswer.value(QLatin1String("file_id")).toString());
  EXPECT_EQ(uploads.last().toObject().value(QLatin1String("size")).toInteger(), whole.size());
  EXPECT_EQ(uploads.last().toObject().value(QLatin1String("sha256")).toString(),
            QString::fromLatin1(QCryptographicHash::hash(whole, QCryptographicHash::Sha256).toHex()));
  EXPECT_EQ(passEnded, 1);
  EXPECT_TRUE(gateway->hasAcceptedEnd());
  // After the accepted reply even a call that only reads is turned away, but with an ordinary
  // answer over a connection that still works.
  EXPECT_EQ(firstText(ask(toolCall(14, QStringLiteral("sylvarin_list_skills"), {}))),
            QStringLiteral("This pass has ended. Do not start or replay another action."));

  // Stopping removes the socket; the proxy then sees its server end.
  broker->stop();
  EXPECT_FALSE(QFile::exists(socket));
  // Gives the proxy a line to relay, although nothing serves the socket any more; it then ends
  // with code 71.
  proxy->send(rpc(15, QStringLiteral("ping")));
  EXPECT_EQ(proxy->exitCode(), 71);
}

TEST_F(ToolHostEndToEnd, APublishThroughAVolumeThatDoesNotAnswerIsToldToTheModelAndTheVolumeAttachedAgain) {
  // The daemon of the volume stops answering: within the volume's bound the
  // model is told to publish again in a moment (no receipt, no upload, the
  // pass goes on), the volume is attached again, and the repeat publishes.
  ask(toolCall(1, QStringLiteral("sylvarin_read_skill"), json(R"({"skill_id": "builtin:codex-work"})")));
  ask(toolCall(2, QStringLiteral("sylvarin_read_skill"), json(R"({"skill_id": "builtin:varrows-work"})")));
  guard->verified = true;
  const QString workspace = isolation->workspace();
  // Holding the old object does more than allow the comparison: while it is alive, no new one can
  // take its address, so a different pointer really means a volume that was attached again.
  const std::shared_ptr<WorkspaceIsolation> before = WorkspaceIsolation::registered(workspace);
  const QString fileId = randomUuidString();
  const QJsonObject publish{{QStringLiteral("id"), executionId}, {QStringLiteral("lease"), executionLease},
                            {QStringLiteral("file_id"), fileId}, {QStringLiteral("local_path"), QStringLiteral("report.txt")}};
  const auto limit = NativeWorkspaceCommand::volumeAnswerLimit;
  // The limit is shared by the whole process. It is cut to 500 ms only for the call that must run
  // into it and put back right after, so the new attachment and the repeat have the usual time.
  NativeWorkspaceCommand::volumeAnswerLimit = std::chrono::milliseconds(500);
  QJsonObject told;
  {
    const StoppedVolumeDaemon daemon(workspace);
    ASSERT_TRUE(daemon.stopped());
    told = ask(toolCall(3, QStringLiteral("sylvarin_publish_chat_file"), publish));
    NativeWorkspaceCommand::volumeAnswerLimit = limit;
    EXPECT_TRUE(daemon.ended(30000));
  }
  EXPECT_TRUE(told.value(QLatin1String("isError")).toBool());
  EXPECT_EQ(firstText(told), QStringLiteral("The local workspace is not answering. Sylvarin is attaching it again; "
                                            "publish the file once more in a moment."));
  EXPECT_FALSE(gateway->isSealed());
  // No intent was written under this id, so the same arguments can be sent again below and count
  // as a first publication.
  EXPECT_FALSE(QFile::exists(receipts + QStringLiteral("/file-") + fileId + QStringLiteral(".json")));
  EXPECT_TRUE(execution().value(QLatin1String("uploads")).toArray().isEmpty());

  // Waits at least 30 seconds in total, 3000 rounds of 10 ms. A null pointer means that no volume
  // is registered at the moment, so only a volume that is present and differs from the old one
  // ends the wait.
  for (int i = 0; i < 3000; ++i) {
    const std::shared_ptr<WorkspaceIsolation> now = WorkspaceIsolation::registered(workspace);
    if (now && now != before) break;
    QThread::msleep(10);
  }
  const QJsonObject published = ask(toolCall(4, QStringLiteral("sylvarin_publish_chat_file"), publish));
  EXPECT_FALSE(published.value(QLatin1String("isError")).toBool()) << firstText(published).toStdString();
  EXPECT_EQ(execution().value(QLatin1String("uploads")).toArray().size(), 1);
}

TEST_F(ToolHostEndToEnd, AFailedSaveKeepsItsReceiptAndDropsTheConnection) {
  // The service answers the call that saves the reply with a tool error. The skills were not read
  // before, yet the reply gets as far as its intent, so the skills gate does not hold it back.
  service->setFaults(QJsonArray{QJsonObject{
      {QStringLiteral("path"), QStringLiteral("/mcp")},
      {QStringLiteral("tool_name"), QStringLiteral("vezivud_update_task")},
      {QStringLiteral("action"), QJsonObject{{QStringLiteral("rpc_result"),
                                               json(R"({"isError": true, "content": [{"type": "text", "text": "Refused."}]})")}}}}});
  proxy->send(toolCall(1, QStringLiteral("sylvarin_reply"), json(R"({"result": "ok"})")));
  // The model gets no error text here, as it does for mistakes it can repair: the connection
  // closes without a line and the proxy exits with 71.
  EXPECT_FALSE(proxy->readLine());
  EXPECT_EQ(proxy->exitCode(), 71);
  EXPECT_TRUE(QFile::exists(artifact + QStringLiteral("/reply-intent.json")));
  // Sealed, yet without an accepted end: nothing more may be done in this pass, but it does not
  // count as finished, and the intent on disk records what was to be saved.
  EXPECT_TRUE(gateway->isSealed());
  EXPECT_FALSE(gateway->hasAcceptedEnd());
  EXPECT_TRUE(guard->log.contains(QStringLiteral("reject")));
}

TEST_F(ToolHostEndToEnd, ASecondProxyIsToldToWaitWhileACallIsStalled) {
  service->setFaults(QJsonArray{QJsonObject{
      {QStringLiteral("path"), QStringLiteral("/mcp")},
      {QStringLiteral("tool_name"), QStringLiteral("vezivud_task_status")},
      {QStringLiteral("action"), QJsonObject{{QStringLiteral("hold"), true}}}}});
  // Drops earlier requests from the log, so a status read made before this point cannot satisfy
  // the wait below.
  service->clearLog();
  proxy->send(toolCall(1, QStringLiteral("sylvarin_list_skills"), {}));
  // The first proxy relays its line on its own schedule: only once the
  // status read stands at the service is the host surely busy with it, and a
  // second proxy started earlier could have its ping served first. The read
  // is then held until released, however slowly the second proxy starts.
  ASSERT_TRUE(waitUntil([this] {
    for (const QJsonValue& entry : service->log()) {
      const QJsonObject e = entry.toObject();
      // The path is parsed so that a query string would not spoil the match, and the tool name is
      // searched with its quotes so that a longer name containing it does not count.
      if (QUrl(e.value(QLatin1String("path")).toString()).path() == QLatin1String("/mcp") &&
          e.value(QLatin1String("body")).toString().contains(QLatin1String("\"vezivud_task_status\"")))
        return true;
    }
    return false;
  }));
  ProxyPeer second(QStringLiteral(SYLVARIN_MCP_PROXY_PATH), socket);
  // The host does not queue the second request: even a ping is answered at once with this text
  // while the first call is held.
  EXPECT_EQ(firstText(second.ask(rpc(2, QStringLiteral("ping")))),
            QStringLiteral("Finish the current operation before requesting another."));
  service->control("POST", QStringLiteral("/__control/release"));
  // Reads the answer that request 1 has been waiting for since before the second proxy started.
  // Its id shows that the refused ping did not take its place.
  const std::optional<QJsonObject> first = proxy->receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value(QLatin1String("id")).toInt(), 1);
  // The same ping now gets the empty result of a normal answer, so the refusal lasted only as long
  // as the stalled call.
  EXPECT_EQ(second.ask(rpc(3, QStringLiteral("ping"))), QJsonObject());

  // A line that is not JSON drops the connection.
  proxy->writeLine("{not json");
  EXPECT_EQ(proxy->exitCode(), 71);
  second.closeInput();
  // The bad line cost only the proxy that sent it. The second one is still running and ends with 0
  // when its input is closed, against 71 for a dropped connection.
  EXPECT_EQ(second.exitCode(), 0);
}

// Assembly from a connection minted against the stand-in.
class Assembly : public ::testing::Test {
 public:
  static inline StandInService* service = nullptr;
  static void SetUpTestSuite() { service = new StandInService(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(service->started());
    service->control("POST", QStringLiteral("/__control/reset"));
    cloud = service->makeCloud(cloudKeyring.store());
    runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                        QJsonObject{{QStringLiteral("email"), owner},
                                    {QStringLiteral("password"), StandInService::demoPassword}}));
    connection = std::make_unique<VezivudConnection>([this] {
      VezivudMCPClient::Connection c;
      c.origin = service->origin();
      c.trustedCertificates = service->authority();
      return VezivudMCPClient::make(keyring.store(), c, QStringLiteral("assembly-namespace"),
                                    [] { return QDateTime::currentDateTimeUtc(); }, clock);
    });
    folder = makePrivateDirectory(QStringLiteral("assembly"));
  }
  void TearDown() override {
    releaseConnection(connection);
  }
  void connect() { runSync(connection->connect(owner, cloud.get(), installation, false, {})); }

  MemoryCredentialStore cloudKeyring;
  MemoryCredentialStore keyring;
  ManualClock clock;
  std::shared_ptr<Cloud> cloud;
  std::unique_ptr<VezivudConnection> connection;
  QString folder;
};

// Returns the kind of a VezivudMCPError, or nothing when the work succeeds. Any other exception
// passes through and fails the test, so it cannot be taken for an expected refusal.
std::optional<VezivudMCPError::Case> assemblyFailure(const std::function<void()>& work) {
  try {
    work();
  } catch (const VezivudMCPError& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST_F(Assembly, NeedsAConnectedOwner) {
  // The id and lease are valid and the folders may be absent under the standard policy, so the
  // missing connection is the only reason left for the refusal.
  EXPECT_EQ(assemblyFailure([&] {
              executionGateway(*connection, executionId, executionLease, {}, {}, VezivudExecutionPolicy::standard());
            }),
            VezivudMCPError::Case::reconnect);
}

TEST_F(Assembly, IdLeaseAndPublisherPerPolicy) {
  connect();
  const QUrl workspace = QUrl::fromLocalFile(folder);
  const QUrl receipts = QUrl::fromLocalFile(folder + QStringLiteral("/receipts"));
  // A missing folder only costs the publisher, while a malformed id, lease or workspace address
  // prevents the gateway. The workspace address is checked only where it matters: the same https
  // address fails under the standard policy and passes under mail review. The last two rows give
  // no folders, so only the lease or the id can be at fault. The publisher column has no effect
  // where made is false.
  const struct {
    const char* label;
    QString id;
    QString lease;
    VezivudExecutionPolicy policy;
    std::optional<QUrl> workspace;
    std::optional<QUrl> receipts;
    bool made;
    bool publisher;
  } rows[] = {
      {"standard with both folders", executionId, executionLease, VezivudExecutionPolicy::standard(), workspace, receipts, true, true},
      {"upper case id and lease", executionId.toUpper(), executionLease.toUpper(), VezivudExecutionPolicy::standard(),
       workspace, receipts, true, true},
      {"standard without receipts", executionId, executionLease, VezivudExecutionPolicy::standard(), workspace, {}, true, false},
      {"standard without workspace", executionId, executionLease, VezivudExecutionPolicy::standard(), {}, receipts, true, false},
      {"booking never publishes", executionId, executionLease, VezivudExecutionPolicy::meetingBooking(), workspace, receipts,
       true, false},
      {"review leaves odd folders unchecked", executionId, executionLease,
       VezivudExecutionPolicy::mailReview(QStringLiteral("gmail")), QUrl(QStringLiteral("https://example.invalid/x")),
       receipts, true, false},
      {"standard with a workspace that is no file", executionId, executionLease, VezivudExecutionPolicy::standard(),
       QUrl(QStringLiteral("https://example.invalid/x")), receipts, false, false},
      {"63-character lease", executionId, executionLease.left(63), VezivudExecutionPolicy::structuredWorkflow(), {}, {}, false,
       false},
      {"id without hyphens", QString(executionId).remove(u'-'), executionLease, VezivudExecutionPolicy::structuredWorkflow(),
       {}, {}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::unique_ptr<VezivudExecutionGateway> made;
    const std::optional<VezivudMCPError::Case> failure = assemblyFailure(
        [&] { made = executionGateway(*connection, row.id, row.lease, row.workspace, row.receipts, row.policy); });
    EXPECT_EQ(!failure, row.made);
    if (failure) {
      EXPECT_EQ(*failure, VezivudMCPError::Case::invalidResponse);
    }
    // When assembly throws, the assignment never takes place and made stays null, so there is
    // nothing further to check in that row.
    if (!made) continue;
    EXPECT_EQ(made->publisher() != nullptr, row.publisher);
    // The tool must be offered exactly when a publisher exists; otherwise the model would be shown
    // a tool that nothing can carry out, or not be told of one that works.
    EXPECT_EQ(made->modelToolNames().contains(QStringLiteral("sylvarin_publish_chat_file")), row.publisher);
  }
}

TEST_F(Assembly, RevokingTheAccountReachesTheExecutionAndItsPublisher) {
  connect();
  const std::unique_ptr<VezivudExecutionGateway> gateway =
      executionGateway(*connection, executionId, executionLease, QUrl::fromLocalFile(folder),
                       QUrl::fromLocalFile(folder + QStringLiteral("/receipts")), VezivudExecutionPolicy::standard());
  // Must stop the test on failure, because the publisher is dereferenced below.
  ASSERT_TRUE(gateway->publisher());
  EXPECT_TRUE(gateway->admission()->isActive());
  // Revoked on the account only. The execution and its publisher have admissions of their own, and
  // both must turn inactive with it, without the gateway being told separately.
  connection->accountAdmission()->revoke();
  EXPECT_FALSE(gateway->admission()->isActive());
  EXPECT_FALSE(gateway->publisher()->admission()->isActive());
  // The gateway object still exists but refuses even to list its operations, and the kind differs
  // from the reconnect of a connection that was never made.
  EXPECT_EQ(assemblyFailure([&] { gateway->availableOperationNames(); }), VezivudMCPError::Case::accountChanged);
}

}  // namespace
}  // namespace sylvarin::testing
