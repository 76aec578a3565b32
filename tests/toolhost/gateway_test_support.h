/*
 * Builds the scripted surroundings in which tests run a VezivudExecutionGateway without a service
 * or a model. GatewayRig wires the gateway to a fake client, a fake guard and a clock that does
 * not wait, then passes it JSON-RPC messages and unpacks the replies. Tool calls that reach the
 * client are logged and answered from maps the test fills in, while the guard logs what it is told
 * about the model's context. The rig shares the client, admission and guard with the gateway
 * through shared pointers, so a test can change the script between calls.
 */
#pragma once

#include "modelrelay/model_context_guard.h"
#include "platform/clock.h"
#include "platform/promise.h"
#include "platform/run_sync.h"
#include "toolconnection/vezivud_admission.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolhost/vezivud_execution_gateway.h"
#include "toolhost/vezivud_tool_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <ostream>

#include <functional>
#include <map>
#include <memory>
#include <optional>

// GoogleTest finds PrintTo by argument-dependent lookup, so the overload has to live in the
// namespace of QStringList, which is Qt's own when Qt is built with one. Elsewhere a failed
// comparison would not print the list in this joined form.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QStringList& list, std::ostream* out) { *out << list.join(QStringLiteral(", ")).toStdString(); }
QT_END_NAMESPACE

namespace sylvarin::testing {

// The rig gives this id and lease to the gateway and pinned() puts the same pair into arguments,
// so a test of a foreign execution has to replace one of them.
inline const QString executionId = QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
inline const QString executionLease =
    QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Malformed bytes and JSON that is not an object both come back as an empty object, so a test that
// expects {} cannot tell these cases apart.
inline QJsonObject parse(const QByteArray& bytes) { return QJsonDocument::fromJson(bytes).object(); }
inline QJsonObject json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

// Carries the value twice, as compact text in the first content item and as an object in
// structuredContent. For {"saved": true} the text is {"saved":true}, which is what firstText()
// returns.
inline QJsonObject structuredResult(const QJsonObject& value) {
  return QJsonObject{{QStringLiteral("content"),
                      QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                             {QStringLiteral("text"),
                                              QString::fromUtf8(QJsonDocument(value).toJson(QJsonDocument::Compact))}}}},
                     {QStringLiteral("structuredContent"), value}};
}

// The execution tools of the service, plus one read-only and one writing
// business tool.
inline QList<QJsonObject> serviceCatalog() {
  // A tool built here requires both id and lease and names the vezivud:execute scope, but has no
  // readOnlyHint. pinned() supplies the two required arguments.
  auto scoped = [](const char* name, QJsonObject extra = {}) {
    QJsonObject properties = extra;
    properties.insert(QStringLiteral("id"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}});
    properties.insert(QStringLiteral("lease"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}});
    return QJsonObject{{QStringLiteral("name"), QString::fromLatin1(name)},
                       {QStringLiteral("description"), QStringLiteral("Acts on an execution.")},
                       {QStringLiteral("inputSchema"),
                        QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                    {QStringLiteral("properties"), properties},
                                    {QStringLiteral("required"), QJsonArray{QStringLiteral("id"), QStringLiteral("lease")}}}},
                       {QStringLiteral("securitySchemes"),
                        QJsonArray{QJsonObject{{QStringLiteral("scopes"), QJsonArray{QStringLiteral("vezivud:execute")}}}}}};
  };
  // The reverse of scoped: no required arguments and no scope, only a readOnlyHint that tells
  // reading tools from writing ones.
  auto plain = [](const char* name, bool readOnly) {
    return QJsonObject{{QStringLiteral("name"), QString::fromLatin1(name)},
                       {QStringLiteral("description"), QStringLiteral("A service tool.")},
                       {QStringLiteral("inputSchema"), QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}}},
                       {QStringLiteral("annotations"), QJsonObject{{QStringLiteral("readOnlyHint"), readOnly}}}};
  };
  // Built separately because it is the one tool in this catalog that also declares an
  // outputSchema.
  QJsonObject status = scoped("vezivud_task_status");
  status.insert(QStringLiteral("outputSchema"), QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}});
  return {plain("vezivud_profile", true),
          plain("vezivud_get_skills", true),
          status,
          plain("vezivud_update_task", false),
          scoped("vezivud_complete_task"),
          scoped("vezivud_report_progress"),
          scoped("vezivud_prepare_skills"),
          scoped("vezivud_read_chat_file"),
          plain("vezivud_list_mail_messages", true),
          plain("vezivud_create_note", false),
          plain("vezivud_prepare_chat_file", true)};
}

// A cloud client whose answers the test scripts: the status object, and one
// result per tool name (default: {"saved": true}). Every call is logged.
class FakeToolClient : public VezivudToolClient {
 public:
  QJsonObject initialization{{QStringLiteral("protocolVersion"), QStringLiteral("2025-11-25")},
                             {QStringLiteral("instructions"), QStringLiteral("The service's own instructions.")}};
  QList<QJsonObject> tools = serviceCatalog();
  QJsonObject status{{QStringLiteral("state"), QStringLiteral("running")}, {QStringLiteral("message"), QString()}};
  // Answers after the first status call (the acknowledgement and later).
  std::optional<QJsonObject> laterStatus;
  // Returned as they stand, so an entry has to be a whole tool result, for example one made by
  // structuredResult(). An entry for vezivud_task_status has no effect, since that tool is
  // answered from the status fields first.
  std::map<QString, QJsonObject> results;
  // An entry stays in force until the test removes it, unlike those in faults, which are used up
  // one per call.
  std::map<QString, QString> failures;  // tool name -> error text thrown
  // tool name -> the errors its next calls throw, one per call, first first
  std::map<QString, QList<std::exception_ptr>> faults;
  // In order of arrival, including calls that later stall or throw, but not those refused because
  // the admission was inactive.
  QList<std::pair<QString, QJsonObject>> calls;
  // Affects modelMetadata() alone; tool() goes by the admission it is handed.
  bool authorityFails = false;
  // While set, every call waits for it (only those `stallWhen` picks, when
  // that is set).
  std::optional<Promise<void>> stall;
  std::function<bool(const QString&, const QJsonObject&)> stallWhen;

  ModelMetadata modelMetadata(const VezivudMCPAuthority&) const override {
    if (authorityFails) throw VezivudMCPError::accountChanged();
    return ModelMetadata{initialization, tools};
  }

  QStringList names() const {
    QStringList out;
    for (const auto& [name, arguments] : calls) out.append(name);
    return out;
  }

  QCoro::Task<VezivudMCPResult> tool(QString name, QJsonObject arguments, VezivudMCPAuthority,
                                     std::shared_ptr<VezivudAdmission> admission) override {
    // Checked before logging, so a refused call leaves no trace in calls. It is not checked again
    // after a stall: a call already waiting when the admission ends still gets its scripted
    // answer.
    if (admission && !admission->isActive()) throw VezivudMCPError::accountChanged();
    calls.append({name, arguments});
    if (stall && (!stallWhen || stallWhen(name, arguments))) {
      QCoro::Task<> waiting = stall->wait();
      co_await std::move(waiting);
    }
    // Looked up after the stall, so a test can choose the outcome while the call is waiting. A
    // failures entry wins over faults, and the queued fault is then left for a later call.
    if (const auto f = failures.find(name); f != failures.end()) throw VezivudMCPError::remote(f->second);
    if (auto f = faults.find(name); f != faults.end() && !f->second.isEmpty())
      std::rethrow_exception(f->second.takeFirst());
    if (name == QLatin1String("vezivud_task_status")) {
      int seen = 0;
      // The current call is already in the log, so the first status call counts 1 and gets status,
      // and the second counts 2 and gets laterStatus if that is set. The count is taken after the
      // stall, so two status calls that wait together both count 2.
      for (const auto& [n, a] : calls) seen += n == name;
      const QJsonObject answer = (seen > 1 && laterStatus) ? *laterStatus : status;
      co_return VezivudMCPResult{structuredResult(answer)};
    }
    if (const auto r = results.find(name); r != results.end()) co_return VezivudMCPResult{r->second};
    co_return VezivudMCPResult{structuredResult(QJsonObject{{QStringLiteral("saved"), true}})};
  }
};

// The model's side of the context guard, scripted: whether what the host
// recorded has reached the model, and a log of what it was told.
class FakeGuard : public ModelContextGuard {
 public:
  FakeGuard() : ModelContextGuard(QStringLiteral("test-model")) {}
  // One switch answers both verification questions, whatever id or tool is asked about. Noting
  // something does not set it; the test does.
  bool verified = false;
  QStringList log;
  // Text of the first content item by tool name, overwritten by each later result of that tool and
  // empty when the result has no such text.
  QMap<QString, QString> lastText;

  void noteOwnerInstruction(const QString& id, const QString&, const QJsonArray&) override {
    log.append(QStringLiteral("owner:") + id);
  }
  // A result noted with a range is logged with a suffix, as in
  // "tool:vezivud_read_chat_file:range", so tests can tell partial from whole reads.
  void noteTool(const QString& tool, const QJsonObject& result, const std::optional<QJsonObject>& range) override {
    log.append(QStringLiteral("tool:") + tool + (range ? QStringLiteral(":range") : QString()));
    lastText[tool] = result.value(QLatin1String("content")).toArray().first().toObject().value(QLatin1String("text")).toString();
  }
  bool ownerInstructionWasVerified(const QString&) const override { return verified; }
  bool toolSourceWasVerified(const QString&, const QString&) const override { return verified; }
  void rejectToolSource() override { log.append(QStringLiteral("reject")); }
  void close() override { log.append(QStringLiteral("close")); }
};

// The id doubles as the name and the revision is fixed at 1, so rows differ only in id and
// instructions.
inline QJsonObject skillRow(const QString& id, const QString& instructions) {
  return QJsonObject{{QStringLiteral("id"), id},
                     {QStringLiteral("revision"), 1},
                     {QStringLiteral("name"), id},
                     {QStringLiteral("description"), QStringLiteral("When it applies.")},
                     {QStringLiteral("instructions"), instructions}};
}

inline QJsonObject skillCatalog() {
  return QJsonObject{{QStringLiteral("skills"),
                      QJsonArray{skillRow(QStringLiteral("builtin:varrows-work"), QStringLiteral("Use list_mail_messages first.")),
                                 skillRow(QStringLiteral("builtin:codex-work"), QStringLiteral("Ask before running."))}}};
}

// A clock whose sleeps end at once; it keeps what each one asked for.
class RecordingClock : public Clock {
 public:
  // In the order requested, so a test can check a series of delays without spending the time.
  QList<Duration> sleeps;
  TimePoint now() const override { return now_; }
  // Stays at its default value; sleeping moves only now().
  WallTimePoint wallNow() const override { return WallTimePoint{}; }
  using Clock::sleepFor;
  // Moves now() on by the full duration, so code that measures elapsed time sees it pass: after
  // sleeps of 2 s and 3 s, now() is 5 s later. The cancellation token is ignored, so a cancelled
  // sleep is recorded and completes like any other.
  QCoro::Task<> sleepFor(Duration duration, CancellationToken) override {
    sleeps.append(duration);
    now_ += duration;
    co_return;
  }

 private:
  TimePoint now_{};
};

// A gateway over a fake client with a fake guard; `skills` configures the
// standard skill library with a reply folder.
struct GatewayRig {
  std::shared_ptr<FakeToolClient> client = std::make_shared<FakeToolClient>();
  std::shared_ptr<VezivudAdmission> admission = VezivudAdmission::make();
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
  std::unique_ptr<VezivudExecutionGateway> gateway;
  RecordingClock clock;
  // Counts how often the callback given to enforceContext has run.
  int passEnded = 0;

  explicit GatewayRig(VezivudExecutionPolicy policy = VezivudExecutionPolicy::standard(),
                      std::optional<QString> skillsRoot = std::nullopt, QJsonObject claim = {}) {
    gateway = std::make_unique<VezivudExecutionGateway>(client, VezivudMCPAuthority{}, executionId, executionLease,
                                                        admission, nullptr, policy);
    gateway->setClock(clock);
    // Without a skillsRoot no skills are configured at all, and claim is then ignored.
    if (skillsRoot) gateway->configureSkills(skillCatalog(), claim, *skillsRoot);
    // The callback holds this rig's address, so the rig must not be moved while the gateway can
    // still call it.
    gateway->enforceContext(guard, [this] { ++passEnded; });
  }

  // Returns nullopt when the gateway gives no reply, which differs from a reply that parses to an
  // empty object.
  std::optional<QJsonObject> send(const QJsonObject& message) {
    const std::optional<QByteArray> bytes =
        runSync(gateway->receive(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    if (!bytes) return std::nullopt;
    return parse(*bytes);
  }

  // The result of one tools/call.
  QJsonObject call(const QString& name, const QJsonObject& arguments) {
    const std::optional<QJsonObject> reply =
        send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                         {QStringLiteral("id"), 7},
                         {QStringLiteral("method"), QStringLiteral("tools/call")},
                         {QStringLiteral("params"), QJsonObject{{QStringLiteral("name"), name},
                                                                {QStringLiteral("arguments"), arguments}}}});
    return reply ? reply->value(QLatin1String("result")).toObject() : QJsonObject();
  }
};

// Gives an empty string when the content array, its first item or the text is missing, so it can
// be used on any result.
inline QString firstText(const QJsonObject& result) {
  return result.value(QLatin1String("content")).toArray().first().toObject().value(QLatin1String("text")).toString();
}

// Overwrites an id or lease already in the arguments. To test a wrong one, change it in the
// returned object, not in what is passed in.
inline QJsonObject pinned(QJsonObject arguments = {}) {
  arguments.insert(QStringLiteral("id"), executionId);
  arguments.insert(QStringLiteral("lease"), executionLease);
  return arguments;
}

}  // namespace sylvarin::testing
