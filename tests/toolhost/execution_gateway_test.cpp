// The tool host server's JSON-RPC layer, its life cycle, reply saving,
// workspace tool installation and construction.
#include "cloud/json_error.h"
#include "cloud/sylvarin_error.h"
#include "cloud/transport_error.h"
#include "cloud/voza_error.h"
#include "gateway_test_support.h"
#include "platform/private_file.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace sylvarin {
// Lets a test run the gateway's workspace authorization by itself, without starting a workspace
// program.
class VezivudExecutionGatewayProbe {
 public:
  static QCoro::Task<> authorize(VezivudExecutionGateway& gateway) { return gateway.authorizeWorkspaceAction(); }
};
}  // namespace sylvarin

namespace sylvarin::testing {
namespace {

// An undefined id leaves the member out, which makes the message a notification; a null id would
// still be written as null. Empty params are left out too.
QJsonObject request(const QJsonValue& id, const QString& method, const QJsonObject& params = {}) {
  QJsonObject r{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), method}};
  if (!id.isUndefined()) r.insert(QStringLiteral("id"), id);
  if (!params.isEmpty()) r.insert(QStringLiteral("params"), params);
  return r;
}

// The three ways receive() can end: with reply bytes, normally but without a reply, or by
// throwing.
enum class Outcome { reply, none, dropped };

// Any standard exception counts as a dropped connection, so the table checks that a message is
// refused and not which error refuses it.
Outcome receiveBytes(VezivudExecutionGateway& gateway, const QByteArray& bytes) {
  try {
    return runSync(gateway.receive(bytes)) ? Outcome::reply : Outcome::none;
  } catch (const std::exception&) {
    return Outcome::dropped;
  }
}

// Builds a valid ping of exactly `size` bytes by filling its x member. Head and tail take 45 + 2 =
// 47 bytes, so padded(3145728) holds 3145681 letters; `size` must be at least 47.
QByteArray padded(qsizetype size) {
  // {"jsonrpc":"2.0","id":1,"method":"ping","x":"…"}
  const QByteArray head = R"({"jsonrpc":"2.0","id":1,"method":"ping","x":")";
  const QByteArray tail = R"("})";
  return head + QByteArray(size - head.size() - tail.size(), 'a') + tail;
}

TEST(ExecutionGateway, MessageChecks) {
  const QByteArray id100(100, 'i');
  // A string id may have 1 to 100 bytes. A numeric id must be whole and may be negative; the
  // largest one tried, 9007199254740991, is 2^53 - 1, up to which a double holds whole numbers
  // exactly. A message without an id is a notification, and of those tried only initialized and
  // cancelled are taken quietly.
  const struct {
    const char* label;
    QByteArray bytes;
    Outcome outcome;
  } rows[] = {
      {"3 MiB is parsed", padded(3145728), Outcome::reply},
      {"one byte more drops", padded(3145729), Outcome::dropped},
      {"not JSON", "{", Outcome::dropped},
      {"not an object", "[1]", Outcome::dropped},
      {"jsonrpc as a number", R"({"jsonrpc":2,"id":1,"method":"ping"})", Outcome::dropped},
      {"jsonrpc with a space", R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})", Outcome::dropped},
      {"method missing", R"({"jsonrpc":"2.0","id":1})", Outcome::dropped},
      {"empty id", R"({"jsonrpc":"2.0","id":"","method":"ping"})", Outcome::dropped},
      {"101-byte id", R"({"jsonrpc":"2.0","id":")" + QByteArray(101, 'i') + R"(","method":"ping"})", Outcome::dropped},
      {"100-byte id", R"({"jsonrpc":"2.0","id":")" + id100 + R"(","method":"ping"})", Outcome::reply},
      {"negative id", R"({"jsonrpc":"2.0","id":-5,"method":"ping"})", Outcome::reply},
      {"largest id", R"({"jsonrpc":"2.0","id":9007199254740991,"method":"ping"})", Outcome::reply},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", Outcome::dropped},
      {"boolean id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", Outcome::dropped},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", Outcome::dropped},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Outcome::none},
      {"cancelled notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", Outcome::none},
      {"other notification", R"({"jsonrpc":"2.0","method":"notifications/progress"})", Outcome::dropped},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A new gateway for each row keeps a dropped message from affecting the next row.
    GatewayRig rig;
    EXPECT_EQ(receiveBytes(*rig.gateway, row.bytes), row.outcome);
  }
}

TEST(ExecutionGateway, RepliesEchoTheIdAndAnswerUnknownMethods) {
  GatewayRig rig;
  // With an id, even a notification's name is treated as a request. It is answered with a refusal
  // text inside result, not with a JSON-RPC error, which the check for the error member confirms.
  const QJsonObject reply = *rig.send(request(QStringLiteral("abc"), QStringLiteral("notifications/initialized")));
  EXPECT_EQ(reply.value(QLatin1String("id")).toString(), QStringLiteral("abc"));
  EXPECT_EQ(reply.value(QLatin1String("jsonrpc")).toString(), QStringLiteral("2.0"));
  EXPECT_EQ(firstText(reply.value(QLatin1String("result")).toObject()),
            QStringLiteral("This operation is unavailable to the current assignment."));
  EXPECT_EQ(rig.send(request(-5, QStringLiteral("ping")))->value(QLatin1String("result")).toObject(), QJsonObject());
  EXPECT_FALSE(reply.contains(QLatin1String("error")));
  // Ids come back exactly as they were sent.
  for (const QByteArray& id : {QByteArray("9007199254740991"), QByteArray("-9007199254740991"), QByteArray("0"),
                              QByteArray(R"("été")"), QByteArray(R"("a/b")")}) {
    SCOPED_TRACE(id.toStdString());
    // The message is joined from raw bytes instead of going through request(), so the id reaches
    // the gateway in exactly the spelling listed.
    const std::optional<QByteArray> bytes =
        runSync(rig.gateway->receive(R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}"));
    ASSERT_TRUE(bytes);
    // The id is wrapped in an array because QJsonDocument parses only an array or an object at the
    // top level.
    const QJsonValue sent = QJsonDocument::fromJson("[" + id + "]").array().first();
    EXPECT_EQ(parse(*bytes).value(QLatin1String("id")), sent);
    // Serializes the id inside an array and cuts off the two brackets, so [0] becomes 0. Searching
    // the reply's bytes for that text also catches a large number written in another notation,
    // which comparing parsed values would miss.
    EXPECT_TRUE(bytes->contains(QJsonDocument(QJsonArray{sent}).toJson(QJsonDocument::Compact).mid(1).chopped(1)));
  }
}

TEST(ExecutionGateway, InitializeSetsTheHostsMembers) {
  for (const bool skills : {false, true}) {
    SCOPED_TRACE(skills);
    // The second argument is the reply folder, and its presence turns on the skill instructions.
    // The explicit optional gives both branches of the conditional a common type with nullopt.
    GatewayRig rig(VezivudExecutionPolicy::standard(), skills ? std::optional<QString>(QStringLiteral("/r")) : std::nullopt);
    const QJsonObject result =
        rig.send(request(1, QStringLiteral("initialize")))->value(QLatin1String("result")).toObject();
    EXPECT_EQ(result.value(QLatin1String("protocolVersion")).toString(), QStringLiteral("2025-11-25"));
    EXPECT_EQ(result.value(QLatin1String("serverInfo")).toObject(),
              json(R"({"name": "sylvarin-native-varrow", "version": "0.2.0"})"));
    EXPECT_EQ(result.value(QLatin1String("capabilities")).toObject(), json(R"({"tools": {}})"));
    // A missing member reads as an empty string, so without a folder the prefix test is false
    // whether instructions is absent or merely different.
    EXPECT_EQ(result.value(QLatin1String("instructions")).toString().startsWith(QLatin1String("The native host owns")),
              skills);
  }
}

TEST(ExecutionGateway, AuthorityFailureAndRetirementDropTheConnection) {
  GatewayRig rig;
  // This failure lasts only as long as its cause: once the flag is cleared, the same gateway
  // answers the same ping.
  rig.client->authorityFails = true;
  EXPECT_THROW(rig.send(request(1, QStringLiteral("ping"))), VezivudMCPError);
  rig.client->authorityFails = false;
  EXPECT_TRUE(rig.send(request(1, QStringLiteral("ping"))));
  // Retiring is final. The ping that was just answered now throws, and the admission shared with
  // the rig is no longer active.
  runSync(rig.gateway->retire());
  EXPECT_THROW(rig.send(request(1, QStringLiteral("ping"))), VezivudMCPError);
  EXPECT_FALSE(rig.admission->isActive());
}

TEST(ExecutionGateway, OneRequestAtATime) {
  GatewayRig rig;
  // The fake client holds its answer until this promise is resolved, which keeps the first request
  // open while others arrive.
  Promise<void> release;
  rig.client->stall = release;
  QCoro::Task<std::optional<QByteArray>> first = rig.gateway->receive(QJsonDocument(
      request(1, QStringLiteral("tools/call"),
              QJsonObject{{QStringLiteral("name"), QStringLiteral("vezivud_profile")},
                          {QStringLiteral("arguments"), QJsonObject()}})).toJson(QJsonDocument::Compact));
  // Gives the first request a turn of the event loop, so that it is waiting on the held client
  // when the second one comes in.
  QCoreApplication::processEvents();
  // A second request is answered with a refusal rather than dropped, and this applies even to a
  // ping, which needs no service call.
  const QJsonObject busy = *rig.send(request(2, QStringLiteral("ping")));
  EXPECT_EQ(firstText(busy.value(QLatin1String("result")).toObject()),
            QStringLiteral("Finish the current operation before requesting another."));
  // The notification gets no reply even while the gateway is busy, and it does not end the held
  // call, which still completes below.
  EXPECT_FALSE(rig.send(request(QJsonValue::Undefined, QStringLiteral("notifications/cancelled"))));
  // Removed before the release, so that only the call already waiting depends on the promise.
  rig.client->stall.reset();
  release.resolve();
  const std::optional<QByteArray> done = runSync(std::move(first));
  ASSERT_TRUE(done);
  EXPECT_EQ(parse(*done).value(QLatin1String("id")).toInt(), 1);
  // The gateway takes requests again as soon as the held one has finished.
  EXPECT_EQ(rig.send(request(3, QStringLiteral("ping")))->value(QLatin1String("result")).toObject(), QJsonObject());
}

TEST(ExecutionGateway, AnEndedPassRefusesEveryActionButStillLists) {
  GatewayRig rig;
  // The service's own status ends the pass: the next tool call sees "completed", reports the end
  // once and closes the guard.
  rig.client->status = json(R"({"state": "completed"})");
  rig.call(QStringLiteral("vezivud_profile"), {});
  EXPECT_EQ(rig.passEnded, 1);
  EXPECT_TRUE(rig.guard->log.contains(QStringLiteral("close")));
  EXPECT_EQ(firstText(rig.call(QStringLiteral("vezivud_profile"), {})),
            QStringLiteral("This pass has ended. Do not start or replay another action."));
  // The refused call must not report the end a second time.
  EXPECT_EQ(rig.passEnded, 1);
  // Listing tools and ping still work after the end, but a new initialize and the model's tool
  // names are refused by throwing.
  EXPECT_TRUE(rig.send(request(1, QStringLiteral("tools/list"))));
  EXPECT_TRUE(rig.send(request(1, QStringLiteral("ping"))));
  EXPECT_THROW(rig.send(request(1, QStringLiteral("initialize"))), VezivudMCPError);
  EXPECT_THROW(rig.gateway->modelToolNames(), VezivudMCPError);
}

TEST(ExecutionGateway, SkillReadsAreProvedBeforeBusinessWork) {
  QTemporaryDir replies;
  GatewayRig rig(VezivudExecutionPolicy::standard(), replies.path());
  // The arguments of sylvarin_call_tool: the real tool's name and its own arguments are nested one
  // level down.
  const QJsonObject wrapped{{QStringLiteral("name"), QStringLiteral("vezivud_create_note")},
                            {QStringLiteral("arguments"), json(R"({"entity": "e", "text": "t"})")}};
  const QJsonObject read = rig.call(QStringLiteral("sylvarin_read_skill"), json(R"({"skill_id": "builtin:varrows-work"})"));
  const QJsonObject body = QJsonDocument::fromJson(firstText(read).toUtf8()).object();
  EXPECT_EQ(body.value(QLatin1String("instructions")).toString(), QStringLiteral("Use list_mail_messages first."));
  EXPECT_EQ(body.value(QLatin1String("referenced_tools")).toArray().first().toObject().value(QLatin1String("name")).toString(),
            QStringLiteral("vezivud_list_mail_messages"));
  rig.call(QStringLiteral("sylvarin_read_skill"), json(R"({"skill_id": "builtin:codex-work"})"));
  // A skill_id of the wrong type gives a tool error that the agent can correct, not an exception.
  EXPECT_EQ(firstText(rig.call(QStringLiteral("sylvarin_read_skill"), json(R"({"skill_id": 3})"))),
            QStringLiteral("Choose an actual skill_id from the supplied index."));
  // Read, but not yet seen by the model.
  EXPECT_TRUE(firstText(rig.call(QStringLiteral("sylvarin_call_tool"), wrapped)).startsWith(QLatin1String("Read and apply")));
  // Nothing else changes between the refused call and the accepted one, so the refusal came from
  // the missing proof and not from the arguments.
  rig.guard->verified = true;
  // Cleared so that the list below shows just the accepted call: first a status check, then the
  // wrapped tool under its real name.
  rig.client->calls.clear();
  EXPECT_FALSE(rig.call(QStringLiteral("sylvarin_call_tool"), wrapped).value(QLatin1String("isError")).toBool());
  EXPECT_EQ(rig.client->names(), QStringList({"vezivud_task_status", "vezivud_create_note"}));
  // The guard records the outer tool that the agent called, not the one wrapped inside it.
  EXPECT_TRUE(rig.guard->log.contains(QStringLiteral("tool:sylvarin_call_tool")));

  // The list is only an index. The instructions have to be fetched with sylvarin_read_skill, which
  // is the step the guard can prove.
  const QString list = firstText(rig.call(QStringLiteral("sylvarin_list_skills"), {}));
  EXPECT_FALSE(list.contains(QLatin1String("instructions")));
  // An unknown name is answered with the names that do exist, so the agent can choose again
  // without a separate listing.
  const QString unknown = firstText(rig.call(QStringLiteral("sylvarin_get_tool"), json(R"({"name": "vezivud_nothing"})")));
  EXPECT_TRUE(unknown.startsWith(QLatin1String("Use an available exact Vezivud tool name: vezivud_profile, vezivud_task_status,")));
  const QString contract = firstText(rig.call(QStringLiteral("sylvarin_get_tool"), json(R"({"name": "vezivud_create_note"})")));
  EXPECT_EQ(QJsonDocument::fromJson(contract.toUtf8()).object().value(QLatin1String("name")).toString(),
            QStringLiteral("vezivud_create_note"));
}

TEST(ExecutionGateway, APendingOwnerMessageIsHandedToTheAgentFirst) {
  GatewayRig rig;
  // A non-empty message in the task status holds back the requested tool, and the agent receives
  // the message in place of the note's result.
  rig.client->status = json(R"({"state": "running", "message": "Use the new figures.", "message_id": "m-2", "files": [{"id": "f"}]})");
  const QJsonObject held = rig.call(QStringLiteral("vezivud_create_note"), json(R"({"entity": "e", "text": "t"})"));
  EXPECT_TRUE(held.value(QLatin1String("isError")).toBool());
  const QJsonObject pending = QJsonDocument::fromJson(firstText(held).toUtf8()).object();
  // The whole status object is handed over, so message_id and files reach the agent along with the
  // text.
  EXPECT_EQ(pending.value(QLatin1String("pending_owner_instruction")).toObject(), rig.client->status);
  EXPECT_EQ(pending.value(QLatin1String("next_action")).toString(),
            QStringLiteral("Read this complete owner instruction and its files, then acknowledge its message_id before "
                           "continuing."));
  // The owner's message is recorded before the tool result that carries it. The pass stays open,
  // as the agent is expected to acknowledge and continue.
  EXPECT_EQ(rig.guard->log, QStringList({"owner:m-2", "tool:vezivud_create_note"}));
  EXPECT_FALSE(rig.gateway->isSealed());

  // A chat-file read passes and is recorded with its file range.
  rig.guard->log.clear();
  // Results are scripted by tool name, so this answer is used only for the chat-file read.
  rig.client->results[QStringLiteral("vezivud_read_chat_file")] =
      structuredResult(json(R"({"file": {"id": "f"}, "offset": 0, "base64": "eA=="})"));
  EXPECT_FALSE(rig.call(QStringLiteral("vezivud_read_chat_file"), pinned(json(R"({"file_id": "f"})")))
                   .value(QLatin1String("isError"))
                   .toBool());
  // The message is still waiting and is recorded again, yet this read goes through, because the
  // agent needs the files to follow the instruction.
  EXPECT_EQ(rig.guard->log, QStringList({"owner:m-2", "tool:vezivud_read_chat_file:range"}));
}

// A service result that cannot reach the agent whole (too large, or with an
// empty text the guard cannot check) seals the pass, since the tool has run;
// the owner reads why in the projection's own words rather than that the
// operation was unconfirmed or the agent lost its context.
TEST(ExecutionGateway, AResultThatCannotReachTheAgentSealsWithItsOwnReason) {
  const auto text = [](const QString& value) {
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), value}};
  };
  // One row fails for its length, 480001 characters, and the other for having no text at all. They
  // share the outcome but not the reason shown to the owner.
  const struct {
    const char* name;
    QJsonArray content;
    QString reason;
  } rows[] = {
      {"over the input limit", QJsonArray{text(QString(480001, u'x'))},
       QStringLiteral("The full tool result exceeds this agent's input limit. Review this conversation before "
                      "continuing.")},
      {"an empty text item", QJsonArray{text(QString())},
       QStringLiteral("The complete tool result cannot be passed to this agent.")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GatewayRig rig;
    rig.client->results[QStringLiteral("vezivud_create_note")] = QJsonObject{{QStringLiteral("content"), row.content}};
    // The failure is thrown and not returned as a tool error: the tool has already run, so letting
    // the agent try again could create the note twice.
    EXPECT_THROW(rig.call(QStringLiteral("vezivud_create_note"), json(R"({"entity": "e", "text": "t"})")),
                 SylvarinError);
    EXPECT_TRUE(rig.gateway->isSealed());
    // The guard must learn of the rejection and keep the reason, since the agent gets no result
    // that could carry it.
    EXPECT_TRUE(rig.guard->log.contains(QStringLiteral("reject")));
    EXPECT_EQ(rig.guard->sourceReason(), row.reason);
  }
}

// ---- reply saving ----

struct ReplyRow {
  const char* label;
  QJsonObject arguments;
  // Set when the task still needs a title; only then is the title member checked and sent.
  bool titlePending;
  bool saved;
  QString refusal = {};  // the tool error of a reply refused before its receipt
};

QJsonObject reply(std::initializer_list<std::pair<QString, QJsonValue>> members) {
  QJsonObject o;
  for (const auto& [k, v] : members) o.insert(k, v);
  return o;
}

TEST(ReplySaving, ArgumentRules) {
  const QString r = QStringLiteral("result");
  const QString t = QStringLiteral("title");
  const QString s = QStringLiteral("suggested_message");
  // A family emoji is one character of several code points.
  const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  const QString members = QStringLiteral("The reply takes only result, title and suggested_message.");
  const QString text = QStringLiteral("Give the reply's text in result.");
  // Without a chat-file publisher the one way to a whole answer is a shorter one.
  const QString tooLong = QStringLiteral(
      "The reply exceeds 12,000 characters and was not saved. Only one reply is saved, and it ends the pass: "
      "shorten it to at most 12,000 characters.");
  const QString suggestion =
      QStringLiteral("Give suggested_message as one line of at most 500 characters, without spaces at its ends.");
  const QString title = QStringLiteral("Give the reply a title of 1 to 64 characters.");
  // Length is counted in visible characters. One family emoji is 5 code points or 8 UTF-16 units,
  // so 12000 of them are 96000 units and still pass, while 12001 plain letters fail. A title is
  // judged only while one is pending: 65 characters are refused then, but 200 pass when none is
  // needed.
  const ReplyRow rows[] = {
      {"extra member", reply({{r, "ok"}, {QStringLiteral("extra"), 1}}), false, false, members},
      {"12000 characters", reply({{r, QString(12000, u'x')}}), false, true},
      {"12000 clusters of several code points", reply({{r, family.repeated(12000)}}), false, true},
      {"12001 characters", reply({{r, QString(12001, u'x')}}), false, false, tooLong},
      {"13000 characters", reply({{r, QString(13000, u'x')}}), false, false, tooLong},
      {"empty result", reply({{r, ""}}), false, false, text},
      {"numeric result", reply({{r, 1}}), false, false, text},
      {"500-character suggestion", reply({{r, "ok"}, {s, QString(500, u's')}}), false, true},
      {"501-character suggestion", reply({{r, "ok"}, {s, QString(501, u's')}}), false, false, suggestion},
      {"trailing space", reply({{r, "ok"}, {s, "Next "}}), false, false, suggestion},
      {"leading line break", reply({{r, "ok"}, {s, "\nNext"}}), false, false, suggestion},
      {"inner tab", reply({{r, "ok"}, {s, "a\tb"}}), false, false, suggestion},
      {"inner line feed", reply({{r, "ok"}, {s, "a\nb"}}), false, false, suggestion},
      {"inner space", reply({{r, "ok"}, {s, "a b"}}), false, true},
      {"pending title missing", reply({{r, "ok"}}), true, false, title},
      {"pending title of 65", reply({{r, "ok"}, {t, QString(65, u't')}}), true, false, title},
      {"pending title numeric", reply({{r, "ok"}, {t, 5}}), true, false, title},
      {"pending title of 64", reply({{r, "ok"}, {t, QString(64, u't')}}), true, true},
      {"long title while none is pending", reply({{r, "ok"}, {t, QString(200, u't')}}), false, true},
  };
  for (const ReplyRow& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row needs its own folder, because a receipt left by one reply blocks the next.
    QTemporaryDir replies;
    GatewayRig rig(VezivudExecutionPolicy::standard(), replies.path(),
                   row.titlePending ? json(R"({"title": {"title_pending": true}})") : QJsonObject());
    bool threw = false;
    QJsonObject result;
    try {
      result = rig.call(QStringLiteral("sylvarin_reply"), row.arguments);
    } catch (const VezivudMCPError&) {
      threw = true;
    }
    // Nothing was saved: the agent is told how to correct it, the call is
    // recorded like any other, and the pass goes on.
    EXPECT_FALSE(threw);
    // The receipt exists exactly when the reply was accepted, so a refusal leaves the folder free
    // for a corrected reply.
    EXPECT_EQ(QFile::exists(replies.filePath(QStringLiteral("reply-intent.json"))), row.saved);
    EXPECT_EQ(rig.gateway->hasAcceptedEnd(), row.saved);
    if (!row.saved) {
      EXPECT_TRUE(result.value(QLatin1String("isError")).toBool());
      EXPECT_EQ(firstText(result).toStdString(), row.refusal.toStdString());
      EXPECT_FALSE(rig.gateway->isSealed());
      EXPECT_EQ(rig.guard->log, QStringList({"tool:sylvarin_reply"}));
      // The status check comes before the argument check, and a refused reply sends no update to
      // the service.
      EXPECT_EQ(rig.client->names(), QStringList({"vezivud_task_status"}));
    }
    if (row.saved) {
      // A pending title takes an update of its own. Such a row therefore expects the status check
      // and two vezivud_update_task calls; the others expect one.
      QStringList expected{"vezivud_task_status"};
      if (row.titlePending) expected.append(QStringLiteral("vezivud_update_task"));
      expected.append(QStringLiteral("vezivud_update_task"));
      EXPECT_EQ(rig.client->names(), expected);
      EXPECT_FALSE(rig.gateway->titlePending());
    }
  }
}

TEST(ReplySaving, ReceiptIsWrittenOnceAndFirst) {
  QTemporaryDir replies;
  GatewayRig rig(VezivudExecutionPolicy::standard(), replies.path());
  // The service answers the save but reports it as neither saved nor completed, which the gateway
  // must not take for success.
  rig.client->results[QStringLiteral("vezivud_update_task")] =
      structuredResult(json(R"({"saved": false, "state": "running"})"));
  EXPECT_THROW(rig.call(QStringLiteral("sylvarin_reply"), json(R"({"result": "See a/b"})")), VezivudMCPError);
  const QString path = replies.filePath(QStringLiteral("reply-intent.json"));
  const PrivateFile receipt = PrivateFile::read(path, 65536);
  ASSERT_EQ(receipt.status, PrivateFile::Status::Read);
  // The receipt is compared byte for byte: members in alphabetical order, the slash written as \/,
  // an empty string for an unused error or suggestion, and null for a title that was not needed.
  // It is there although the save failed, so it was written before the service was asked.
  const QByteArray expected = R"({"execution_id":")" + executionId.toUtf8() +
                              R"(","result":{"error":"","lease":")" + executionLease.toUtf8() +
                              R"(","result":"See a\/b","state":"completed","suggested_message":""},"title":null})";
  EXPECT_EQ(receipt.bytes, expected);
  // Sealed but not ended: the outcome at the service is uncertain, so no further action may run,
  // yet no reply counts as accepted.
  EXPECT_TRUE(rig.gateway->isSealed());
  EXPECT_FALSE(rig.gateway->hasAcceptedEnd());

  // Another gateway sharing the folder cannot reply again.
  GatewayRig second(VezivudExecutionPolicy::standard(), replies.path());
  // The existing receipt stops the second gateway with a VozaError, whereas an unconfirmed save
  // gives a VezivudMCPError.
  EXPECT_THROW(second.call(QStringLiteral("sylvarin_reply"), json(R"({"result": "again"})")), VozaError);
  EXPECT_EQ(PrivateFile::read(path, 65536).bytes, expected);
  // Only the status check went out, so the refusal came before any save.
  EXPECT_EQ(second.client->names(), QStringList({"vezivud_task_status"}));

  // {"saved": false, "state": "completed"} is accepted.
  QTemporaryDir other;
  GatewayRig third(VezivudExecutionPolicy::standard(), other.path());
  // The state decides here: "completed" counts as accepted even though saved is false, unlike the
  // "running" answer above.
  third.client->results[QStringLiteral("vezivud_update_task")] =
      structuredResult(json(R"({"saved": false, "state": "completed"})"));
  third.call(QStringLiteral("sylvarin_reply"), json(R"({"result": "ok"})"));
  EXPECT_TRUE(third.gateway->hasAcceptedEnd());
  EXPECT_EQ(third.passEnded, 1);
  EXPECT_EQ(firstText(third.call(QStringLiteral("sylvarin_reply"), json(R"({"result": "ok"})"))),
            QStringLiteral("This pass has ended. Do not start or replay another action."));
}

TEST(ReplySaving, APassingFaultOnTheSaveIsSentAgainWithTheSameRequest) {
  // fault × what follows: the save is sent again, with the same request,
  // after 1, 2 and 4 s, at most four times; a refusal in words is not.
  const auto lost = [] {
    // Stands for a connection that closed before the reply came, when the client cannot tell
    // whether the service acted.
    return std::make_exception_ptr(TransportError(QNetworkReply::RemoteHostClosedError, QStringLiteral("closed")));
  };
  const auto status = [](int code) { return std::make_exception_ptr(VezivudMCPError::rejected(code)); };
  struct Row {
    const char* name;
    // Each save attempt uses up one entry, in order; when the list is empty the save succeeds.
    QList<std::exception_ptr> faults;
    bool saved;
    // The waits expected between attempts. There is one more attempt than there are waits: four
    // 500s give waits of 1, 2 and 4 s and four sends, after which the gateway gives up. An empty
    // list means a single send.
    QList<Clock::Duration> sleeps;
  };
  const Row rows[] = {
      {"one 500", {status(500)}, true, {1s}},
      {"one lost reply", {lost()}, true, {1s}},
      {"a 429 then a 503", {status(429), status(503)}, true, {1s, 2s}},
      {"a 408, a lost reply, a 502", {status(408), lost(), status(502)}, true, {1s, 2s, 4s}},
      {"four 500s", {status(500), status(500), status(500), status(500)}, false, {1s, 2s, 4s}},
      {"a 409", {status(409)}, false, {}},
      {"a refusal in words", {std::make_exception_ptr(VezivudMCPError::remote(QStringLiteral("No.")))}, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir replies;
    GatewayRig rig(VezivudExecutionPolicy::standard(), replies.path());
    rig.client->faults[QStringLiteral("vezivud_update_task")] = row.faults;
    std::optional<QJsonObject> result;
    bool failed = false;
    try {
      result = rig.call(QStringLiteral("sylvarin_reply"), json(R"({"result": "The owner's answer."})"));
    } catch (...) {
      failed = true;
    }
    EXPECT_EQ(failed, !row.saved);
    EXPECT_EQ(rig.gateway->hasAcceptedEnd(), row.saved);
    EXPECT_EQ(rig.passEnded, row.saved ? 1 : 0);
    // The waits are read from the rig's clock, so the exact delays can be checked.
    EXPECT_EQ(rig.clock.sleeps, row.sleeps);
    QList<QJsonObject> saves;
    for (const auto& [name, arguments] : rig.client->calls)
      if (name == QLatin1String("vezivud_update_task")) saves.append(arguments);
    // Must hold before the lines below, which take the first save and would be invalid on an empty
    // list.
    ASSERT_EQ(saves.size(), row.sleeps.size() + 1);
    // The requests have to be identical, so that a repeat after a lost reply asks for nothing new.
    for (const QJsonObject& save : saves) EXPECT_EQ(save, saves.first());
    EXPECT_EQ(saves.first().value("data").toObject().value("execution_result").toObject().value("lease").toString(),
              executionLease);
  }
}

TEST(ReplySaving, AStopWhileTheSaveWaitsToBeSentAgainSendsItNoMore) {
  QTemporaryDir replies;
  GatewayRig rig(VezivudExecutionPolicy::standard(), replies.path());
  rig.client->faults[QStringLiteral("vezivud_update_task")] = {
      std::make_exception_ptr(VezivudMCPError::rejected(500))};
  // The owner's stop revokes the execution's admission during the wait.
  struct RevokingClock : RecordingClock {
    std::shared_ptr<VezivudAdmission> admission;
    using Clock::sleepFor;
    // Revokes the admission at the start of the wait, after the first save has failed and before
    // the second could be sent. The gateway therefore has to check the admission again when the
    // wait is over.
    QCoro::Task<> sleepFor(Duration duration, CancellationToken token) override {
      admission->revoke();
      co_await RecordingClock::sleepFor(duration, token);
    }
  } clock;
  clock.admission = rig.admission;
  // Replaces the clock the gateway was using; the local clock has to outlive the call below.
  rig.gateway->setClock(clock);
  EXPECT_ANY_THROW(rig.call(QStringLiteral("sylvarin_reply"), json(R"({"result": "ok"})")));
  int saves = 0;
  for (const auto& [name, arguments] : rig.client->calls) saves += name == QLatin1String("vezivud_update_task");
  // The only save is the one that failed with 500. Without the revocation, such a fault would have
  // led to a second send after 1 s.
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(rig.gateway->hasAcceptedEnd());
}

TEST(ReplySaving, VerifiedOwnerMessageIsAcknowledgedFirst) {
  QTemporaryDir replies;
  GatewayRig rig(VezivudExecutionPolicy::standard(), replies.path());
  rig.client->status = json(R"({"state": "running", "message": "Add this.", "message_id": "m-9"})");
  // What the service reports once the message has been acknowledged; without a change of status
  // the message would still be waiting when the reply is saved.
  rig.client->laterStatus = json(R"({"state": "running", "message": ""})");
  // Marks the owner's message as seen by the agent. Without that proof a waiting message is handed
  // over instead, and the requested tool does not run.
  rig.guard->verified = true;
  rig.call(QStringLiteral("sylvarin_reply"), json(R"({"result": "ok"})"));
  // The three calls are the status check, the acknowledgement and the save, in that order. The
  // length is asserted first because the next lines index into the list.
  ASSERT_EQ(rig.client->calls.size(), 3);
  EXPECT_EQ(rig.client->calls[1].second.value(QLatin1String("ack_message_id")).toString(), QStringLiteral("m-9"));
  EXPECT_EQ(rig.client->calls[2].first, QStringLiteral("vezivud_update_task"));
  EXPECT_TRUE(rig.gateway->hasAcceptedEnd());
}

// The executor may retire the execution while a save waits for the service:
// whatever the service answers then, the pass does not end and the agent gets
// no success.
TEST(ReplySaving, RetiredWhileASaveWaitsNeitherEndsThePassNorAnswersSuccess) {
  struct Row {
    const char* name;
    bool titlePending;
    const char* held;  // the member of "data" whose update is held
  };
  const Row rows[] = {
      {"retired during the result's save", false, "execution_result"},
      {"retired during the title's save", true, "execution_title"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir replies;
    GatewayRig rig(VezivudExecutionPolicy::standard(), replies.path(),
                   row.titlePending ? json(R"({"title": {"title_pending": true}})") : QJsonObject());
    Promise<void> release;
    rig.client->stall = release;
    const QString held = QString::fromLatin1(row.held);
    // Holds only the update whose data contains the chosen member, so status checks and the other
    // update pass freely. The name is captured by value because the client keeps the function.
    rig.client->stallWhen = [held](const QString& name, const QJsonObject& arguments) {
      return name == QLatin1String("vezivud_update_task") &&
             arguments.value(QLatin1String("data")).toObject().contains(held);
    };
    QCoro::Task<std::optional<QByteArray>> replying = rig.gateway->receive(QJsonDocument(
        request(7, QStringLiteral("tools/call"),
                QJsonObject{{QStringLiteral("name"), QStringLiteral("sylvarin_reply")},
                            {QStringLiteral("arguments"), json(R"({"result": "ok", "title": "A title"})")}}))
                                                                                .toJson(QJsonDocument::Compact));
    // Waits until the chosen update has reached the client. Retiring earlier would stop the reply
    // before its save and test something else.
    ASSERT_TRUE(waitUntil([&] {
      return !rig.client->calls.isEmpty() &&
             rig.client->calls.last().second.value(QLatin1String("data")).toObject().contains(held);
    }));
    // Retiring completes while the save is still held, so it does not wait for the service to
    // answer.
    runSync(rig.gateway->retire());
    rig.client->stall.reset();
    // Only now can the service's answer arrive, and it must not turn into a success for a gateway
    // already retired.
    release.resolve();
    try {
      runSync(std::move(replying));
      ADD_FAILURE() << "the reply was answered";
    } catch (const VezivudMCPError& error) {
      EXPECT_EQ(error.kind(), VezivudMCPError::Case::accountChanged);
    }
    EXPECT_EQ(rig.passEnded, 0);
    EXPECT_FALSE(rig.gateway->hasAcceptedEnd());
    EXPECT_TRUE(rig.gateway->isSealed());
    EXPECT_FALSE(rig.guard->log.contains(QStringLiteral("close")));
    // The receipt stays, because the save may have reached the service; it keeps another gateway
    // on this folder from replying again.
    EXPECT_TRUE(QFile::exists(replies.filePath(QStringLiteral("reply-intent.json"))));
  }
}

// ---- workspace tools ----

TEST(WorkspaceInstallation, ReceiptRootPlacementAndMode) {
  QTemporaryDir base;
  const QString workspace = base.filePath(QStringLiteral("workspace"));
  const QString protectedRoot = base.filePath(QStringLiteral("protected"));
  ASSERT_TRUE(QDir().mkpath(workspace));
  ASSERT_TRUE(QDir().mkpath(protectedRoot));
  ::chmod(QFile::encodeName(protectedRoot).constData(), 0700);
  // Lies inside the protected location, but its mode 0750 lets the group read and enter it, so
  // placement alone must not be enough.
  const QString loose = base.filePath(QStringLiteral("protected/loose"));
  ASSERT_TRUE(QDir().mkpath(loose));
  ::chmod(QFile::encodeName(loose).constData(), 0750);
  // A root is compared by whole path parts: "protectedx" begins with the same letters as
  // "protected" but is not below it. A folder that does not exist yet, such as runs/a, is
  // acceptable; an existing one must be closed to the group.
  const struct {
    const char* label;
    QString root;
    bool installed;
  } rows[] = {
      {"the protected location itself", protectedRoot, true},
      {"a folder below it", protectedRoot + QStringLiteral("/runs/a"), true},
      {"a sibling sharing its prefix", protectedRoot + QStringLiteral("x"), false},
      {"an existing folder open to the group", loose, false},
      {"outside every protected location", base.filePath(QStringLiteral("elsewhere")), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    GatewayRig rig;
    bool threw = false;
    try {
      rig.gateway->installWorkspaceTools(workspace, row.root, QStringLiteral("/usr/bin/node"),
                                         QStringLiteral("/usr/bin/true"), {protectedRoot}, {},
                                         [](NativeCommandApproval) -> QCoro::Task<bool> { co_return false; });
    } catch (const VozaError& e) {
      threw = true;
      EXPECT_EQ(e.kind(), VozaError::Case::invalidConnection);
    }
    EXPECT_EQ(!threw, row.installed);
    EXPECT_EQ(rig.gateway->workspaceTools() != nullptr, row.installed);
    if (row.installed) {
      // Workspace tools can be installed once per gateway. A second attempt with the same valid
      // root throws a VezivudMCPError, not the VozaError of a bad root.
      EXPECT_THROW(rig.gateway->installWorkspaceTools(workspace, row.root, QStringLiteral("/usr/bin/node"),
                                                      QStringLiteral("/usr/bin/true"), {protectedRoot}, {}, {}),
                   VezivudMCPError);
      EXPECT_TRUE(rig.gateway->modelToolNames().contains(QStringLiteral("sylvarin_run_program")));
    }
  }
  // These policies allow no workspace. Installation with a valid root returns quietly and leaves
  // nothing installed, so a caller has to check workspaceTools() and not rely on an exception.
  for (const auto& policy : {VezivudExecutionPolicy::mailReview(QStringLiteral("gmail")),
                             VezivudExecutionPolicy::structuredWorkflow(), VezivudExecutionPolicy::meetingBooking()}) {
    GatewayRig rig(policy);
    rig.gateway->installWorkspaceTools(workspace, protectedRoot, QStringLiteral("/usr/bin/node"),
                                       QStringLiteral("/usr/bin/true"), {protectedRoot}, {}, {});
    EXPECT_EQ(rig.gateway->workspaceTools(), nullptr);
    EXPECT_FALSE(rig.gateway->permitsWorkspace());
  }
}

TEST(WorkspaceInstallation, EveryActionIsAuthorizedByTheService) {
  using Case = VezivudMCPError::Case;
  const struct {
    const char* label;
    const char* status;
    // Brings the gateway into the wanted state before the authorization; rows that need no
    // preparation leave it empty.
    std::function<void(GatewayRig&)> before;
    std::optional<Case> refusal;
    // The service calls expected during the authorization. Zero means that the gateway refuses
    // from its own state without asking the service.
    int calls;
  } rows[] = {
      {"running without a message", R"({"state": "running", "message": ""})", {}, std::nullopt, 1},
      {"running without any message member", R"({"state": "running"})", {}, std::nullopt, 1},
      {"an owner message waits", R"({"state": "running", "message": "Stop that."})", {}, Case::reconnect, 1},
      {"stopping", R"({"state": "stopping"})", {}, Case::reconnect, 1},
      {"an empty status", R"({})", {}, Case::reconnect, 1},
      {"a revoked admission", R"({"state": "running"})", [](GatewayRig& r) { r.admission->revoke(); },
       Case::accountChanged, 0},
      {"a sealed pass", R"({"state": "running"})",
       [](GatewayRig& r) {
         // A "paused" status met during a tool call seals the pass. The status is then set back to
         // running and the calls are cleared, so the refusal can come only from what the gateway
         // remembers.
         r.client->status = json(R"({"state": "paused"})");
         r.call(QStringLiteral("vezivud_profile"), {});
         r.client->status = json(R"({"state": "running"})");
         r.client->calls.clear();
       },
       Case::reconnect, 0},
      {"an ended pass", R"({"state": "running"})",
       [](GatewayRig& r) {
         // Works like the sealed row, but "completed" ends the pass, and the refusal is then
         // accountChanged instead of reconnect.
         r.client->status = json(R"({"state": "completed"})");
         r.call(QStringLiteral("vezivud_profile"), {});
         r.client->status = json(R"({"state": "running"})");
         r.client->calls.clear();
       },
       Case::accountChanged, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    GatewayRig rig;
    // Set before the row's preparation, which may change the status and has to put it back itself.
    rig.client->status = json(row.status);
    if (row.before) row.before(rig);
    std::optional<Case> refusal;
    try {
      runSync(VezivudExecutionGatewayProbe::authorize(*rig.gateway));
    } catch (const VezivudMCPError& e) {
      refusal = e.kind();
    }
    EXPECT_EQ(refusal, row.refusal);
    EXPECT_EQ(rig.client->calls.size(), row.calls);
  }
}

// ---- construction ----

TEST(ExecutionGateway, IdAndLeaseForms) {
  // U+FF11 is a digit to Unicode but not a hexadecimal digit in ASCII. With 63 letters before it
  // the length is the right 64, so only a check of the characters themselves can refuse it.
  const QString fullwidth = QString(63, u'a') + QChar(0xFF11);
  // A lease is 64 hexadecimal digits and an id a UUID with hyphens and no braces; either may be in
  // upper case. A bad form makes the constructor throw, so no gateway exists with an unusable id
  // or lease.
  const struct {
    const char* label;
    QString id;
    QString lease;
    bool made;
  } rows[] = {
      {"lower case", executionId, executionLease, true},
      {"upper case lease", executionId, executionLease.toUpper(), true},
      {"upper case id", executionId.toUpper(), executionLease, true},
      {"63 characters", executionId, executionLease.left(63), false},
      {"65 characters", executionId, executionLease + u'a', false},
      {"a g", executionId, executionLease.left(63) + u'g', false},
      {"fullwidth digit", executionId, fullwidth, false},
      {"id without hyphens", QString(executionId).remove(u'-'), executionLease, false},
      {"id in braces", u'{' + executionId + u'}', executionLease, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    bool made = true;
    try {
      VezivudExecutionGateway gateway(std::make_shared<FakeToolClient>(), {}, row.id, row.lease,
                                      VezivudAdmission::make(), nullptr, VezivudExecutionPolicy::standard());
    } catch (const VezivudMCPError& e) {
      made = false;
      EXPECT_EQ(e.kind(), VezivudMCPError::Case::invalidResponse);
    }
    EXPECT_EQ(made, row.made);
  }
}

TEST(ExecutionGateway, NamesForThePromptAndTheAgent) {
  GatewayRig rig(VezivudExecutionPolicy::standard(), QStringLiteral("/r"));
  const QStringList operations = rig.gateway->availableOperationNames();
  EXPECT_TRUE(std::is_sorted(operations.begin(), operations.end()));
  for (const QString& name : operations) EXPECT_TRUE(name.startsWith(QLatin1String("vezivud_")));
  // With a reply folder the model is offered only these five tools. The vezivud_ operations are
  // not listed directly; the agent looks them up with sylvarin_get_tool and runs them through
  // sylvarin_call_tool.
  EXPECT_EQ(rig.gateway->modelToolNames(),
            QStringList({"sylvarin_list_skills", "sylvarin_read_skill", "sylvarin_reply", "sylvarin_get_tool",
                         "sylvarin_call_tool"}));
  // The names are tied to the admission: once it is revoked, asking for them throws instead of
  // returning an empty list.
  rig.admission->revoke();
  EXPECT_THROW(rig.gateway->availableOperationNames(), VezivudMCPError);
}

}  // namespace
}  // namespace sylvarin::testing
