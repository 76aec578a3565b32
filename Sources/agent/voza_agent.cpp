/*
 * Drives one conversation with an agent program over a transport: connect() starts the transport,
 * createSession() opens a session and polls until its one MCP server is ready, and prompt() runs
 * one turn and returns its stop reason. These three are coroutines sharing the transport, session,
 * configuration and flags, all of which can change while they wait. So each keeps the generation,
 * the transport pointer and a weak pointer to alive_, and compares them after waiting. They must
 * be called in that order. Meanwhile updates pass through onEvent(), and permission requests
 * through onApproval() and answer(). A failed session or turn closes the transport, so connect()
 * is needed again.
 */
#include "agent/voza_agent.h"

#include "cloud/voza_error.h"
#include "platform/cancellation_token.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QFileInfo>
#include <QJsonArray>

#include <unistd.h>

#include <algorithm>

namespace sylvarin {

namespace {

constexpr auto kResourcesPoll = std::chrono::milliseconds(25);
// Tested at the start of each polling round, so a poll begun just before the deadline may still
// finish and succeed. With 25 ms pauses, at most 600 of them fit into the 15 seconds.
constexpr auto kResourcesDeadline = std::chrono::seconds(15);

// The refusal sent for a permission request. The outer "outcome" is an object and the inner one
// its kind, the same nesting that answer() reads when it looks for "selected".
QJsonObject cancelledAnswer() {
  return QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("cancelled")}}}};
}

// A stop reason outside this list makes prompt() fail and close the connection.
const QStringList& stopReasons() {
  static const QStringList reasons{QStringLiteral("end_turn"), QStringLiteral("max_tokens"),
                                   QStringLiteral("max_turn_requests"), QStringLiteral("cancelled"),
                                   QStringLiteral("refusal")};
  return reasons;
}

// fromString() gives a null QUuid for text it can't parse, and the all-zero UUID is null as well,
// so both are refused.
bool isSessionId(const QJsonValue& value) {
  // The agent's own spelling is kept; any form a UUID reader takes is a UUID.
  return value.isString() && !QUuid::fromString(value.toString()).isNull();
}

// Which of the session's checks failed, if one did: unverified, or the
// resources are not ready yet, or the server is not healthy.
enum class Readiness { ready, unverified, notReady, unhealthy };

// The order of the checks matters, because the caller polls again only on notReady. Identity and
// configuration come first, so a wrong workspace or command ends the session at once instead of
// using up the deadline. The server's state is looked at last.
Readiness resourcesReadiness(const QJsonObject& status, const QString& sessionId, const QString& workspace,
                             const VozaMCPCommand& command) {
  // If vezivudInteger() yields no value, the empty optional is unequal to 1, so that case is
  // refused here too.
  if (vezivudInteger(status.value(QStringLiteral("v"))) != 1) return Readiness::unverified;
  // Comparing whole QJsonValues checks type and content together. A missing key reads as
  // undefined, which equals no string, so absence needs no test of its own here or below.
  if (status.value(QStringLiteral("sessionId")) != QJsonValue(sessionId)) return Readiness::unverified;
  if (status.value(QStringLiteral("workspaceCwd")) != QJsonValue(workspace)) return Readiness::unverified;
  const QJsonValue mcpValue = status.value(QStringLiteral("mcp"));
  if (!mcpValue.isObject()) return Readiness::unverified;
  const QJsonObject mcp = mcpValue.toObject();
  if (vezivudInteger(mcp.value(QStringLiteral("v"))) != 1) return Readiness::unverified;
  if (mcp.value(QStringLiteral("initialized")) != QJsonValue(true)) return Readiness::unverified;
  // The mere presence of the key fails the check, even if its value is an empty array.
  if (mcp.contains(QStringLiteral("errors"))) return Readiness::unverified;
  const QJsonValue servers = mcp.value(QStringLiteral("servers"));
  if (!servers.isArray() || servers.toArray().size() != 1 || !servers.toArray().at(0).isObject()) {
    return Readiness::unverified;
  }
  const QJsonObject server = servers.toArray().at(0).toObject();
  if (server.value(QStringLiteral("name")) != QJsonValue(command.name)) return Readiness::unverified;
  if (server.value(QStringLiteral("transport")) != QJsonValue(QStringLiteral("stdio"))) return Readiness::unverified;
  if (server.value(QStringLiteral("disabled")) != QJsonValue(false)) return Readiness::unverified;
  const QJsonValue config = server.value(QStringLiteral("config"));
  if (!config.isObject()) return Readiness::unverified;
  if (config.toObject().value(QStringLiteral("command")) != QJsonValue(command.executable)) return Readiness::unverified;
  // A missing or non-array "args" leaves this list empty, so it matches only a command that has no
  // arguments. Otherwise number, order and text must agree: "-a", "-b" does not match "-b", "-a".
  QStringList arguments;
  const QJsonValue args = config.toObject().value(QStringLiteral("args"));
  if (args.isArray()) {
    for (const QJsonValue& argument : args.toArray()) {
      if (!argument.isString()) return Readiness::unverified;
      arguments.append(argument.toString());
    }
  }
  if (arguments != command.arguments) return Readiness::unverified;
  // The one result that leads to another poll. Once discovery is completed, a status other than
  // connected and ok counts as final and is not waited out.
  if (server.value(QStringLiteral("discoveryState")) != QJsonValue(QStringLiteral("completed"))) return Readiness::notReady;
  if (server.value(QStringLiteral("mcpStatus")) != QJsonValue(QStringLiteral("connected"))) return Readiness::unhealthy;
  if (server.value(QStringLiteral("status")) != QJsonValue(QStringLiteral("ok"))) return Readiness::unhealthy;
  return Readiness::ready;
}

}  // namespace

QJsonObject VozaMCPCommand::wire() const {
  // Length and characters are checked on the UTF-8 bytes. Each byte of a non-ASCII letter falls
  // outside the allowed ranges, so such a name is refused whatever its length.
  const QByteArray bytes = name.toUtf8();
  const bool nameOk = !bytes.isEmpty() && bytes.size() <= 100 && std::all_of(bytes.begin(), bytes.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!nameOk) throw VozaError::invalidConnection();
  // isFile() is needed beside the X_OK test because a directory can pass the latter. isFile()
  // follows links, so a link to an executable file is accepted.
  const QFileInfo file(executable);
  if (executable.isEmpty() || !file.isFile() || ::access(QFile::encodeName(executable).constData(), X_OK) != 0) {
    throw VozaError::invalidConnection();
  }
  if (arguments.size() > 16) throw VozaError::invalidConnection();
  QJsonArray args;
  for (const QString& argument : arguments) {
    // The limit counts UTF-8 bytes, not characters: 4096 times "a" passes, while 2049 times "é"
    // makes 4098 bytes and is refused. A NUL is refused because it would end a C argument string
    // early.
    if (argument.toUtf8().size() > 4096 || argument.contains(QChar(0))) throw VozaError::invalidConnection();
    args.append(argument);
  }
  return QJsonObject{{QStringLiteral("name"), name},
                     {QStringLiteral("command"), executable},
                     {QStringLiteral("args"), args},
                     {QStringLiteral("env"), QJsonArray()}};
}

VozaAgent::VozaAgent(Clock& clock, Clock& transportClock)
    : clock_(clock),
      transportClock_(transportClock), alive_(std::make_shared<bool>(true)), generation_(randomUuid()), promptEpoch_(randomUuid()) {}

// Releases alive_, whose only owner is this object. The weak pointers held by waiting coroutines
// and stored callbacks then expire, which tells them not to touch the agent's members.
VozaAgent::~VozaAgent() = default;

// Answers all open requests with a refusal and starts a new epoch. permissionsEnded is called even
// when nothing was pending, so its handler must cope with repeated calls.
void VozaAgent::cancelPermissions() {
  promptEpoch_ = randomUuid();
  // The map is emptied before a reply runs. If a reply leads back into this class, it finds no
  // entry left to answer a second time. The clear() is there because a moved-from map has no
  // guaranteed content.
  std::map<QUuid, VozaACPTransport::Reply> taken = std::move(pendingPermissions_);
  pendingPermissions_.clear();
  for (auto& [id, reply] : taken) reply(cancelledAnswer());
  if (permissionsEnded) permissionsEnded();
}

// Replaces whatever connection exists: old permissions are refused, the old transport is closed,
// then the new one is started. A second call while one is under way throws. If close() or another
// connection takes over during a wait, this call ends with OperationCancelled.
QCoro::Task<> VozaAgent::connect(ConnectOptions options) {
  if (connecting_) throw VozaError::invalidConnection();
  const std::weak_ptr<bool> alive = alive_;
  cancelPermissions();
  std::shared_ptr<VozaACPTransport> old = transport_;
  const QUuid generation = randomUuid();
  // Set before the first wait, so a createSession() or prompt() still waiting on the old
  // connection sees the mismatch when it resumes and leaves the new state alone.
  generation_ = generation;
  connecting_ = true;
  creating_ = false;
  session_.reset();
  prompting_ = false;
  configuration_.reset();
  // Released later, never inside the transport's own delivery that resumed
  // this coroutine.
  std::shared_ptr<VozaACPTransport> fresh(new VozaACPTransport(transportClock_),
                                          [](VozaACPTransport* transport) { transport->deleteLater(); });
  transport_ = fresh;
  if (old) {
    // Each awaited call in a statement of its own: g++ 12 mishandles
    // temporaries that live across a co_await in one full-expression.
    QCoro::Task<> closing = old->close();
    co_await std::move(closing);
    old.reset();
    // Must come before the next test, which reads members that no longer exist if the agent was
    // destroyed during the wait.
    if (alive.expired()) throw OperationCancelled();
  }
  if (generation_ != generation || transport_ != fresh) {
    // The flag is cleared only while the generation is still this call's. Otherwise it was already
    // reset by close() or belongs to a newer connect().
    if (generation_ == generation) connecting_ = false;
    throw OperationCancelled();
  }

  VozaAgent* self = this;
  // The callbacks are stored in the transport itself, so capturing a shared pointer to it would
  // make it own itself and never be released.
  const std::weak_ptr<VozaACPTransport> weak = fresh;
  fresh->event = [self, alive, generation, weak](const QJsonObject& message) {
    if (!alive.expired()) self->onEvent(generation, weak, message);
  };
  fresh->approval = [self, alive, generation, weak](const QJsonObject& message, VozaACPTransport::Reply reply) {
    // The request still gets its reply when the agent is gone, since the other side is waiting for
    // one.
    if (alive.expired()) {
      reply(cancelledAnswer());
      return;
    }
    self->onApproval(generation, weak, message, std::move(reply));
  };

  VozaACPTransport::StartOptions start{options.executable,  options.launcher,
                                       options.root,        options.configuration,
                                       options.key,         options.contextLimit,
                                       options.instructions, options.hostTools,
                                       options.verifyContextLimit, options.approvedMCPTools};
  // The exception is kept rather than handled in the catch block because C++ does not allow
  // co_await inside a handler, and the transport must be closed before rethrowing. createSession()
  // and prompt() do the same.
  std::exception_ptr failure;
  try {
    QCoro::Task<QJsonObject> starting = fresh->start(start);
    co_await std::move(starting);
  } catch (...) {
    failure = std::current_exception();
  }
  // With the agent destroyed, only locals of this coroutine may be used, so the transport is
  // closed through fresh and not through transport_.
  if (alive.expired()) {
    QCoro::Task<> closing = fresh->close();
    co_await std::move(closing);
    throw OperationCancelled();
  }
  if (!failure) {
    if (generation_ == generation && transport_ == fresh) {
      // Stored only after a successful start. createSession() demands a configuration, so it can't
      // run on a transport that is still starting.
      configuration_ = options.configuration;
      contextLimit_ = options.contextLimit;
      requiresExactContextLimit_ = options.verifyContextLimit;
      connecting_ = false;
      co_return;
    }
    // The start worked, but the connection was replaced meanwhile, so the fresh transport is
    // closed below like a failed one.
    failure = std::make_exception_ptr(OperationCancelled());
  }
  QCoro::Task<> closing = fresh->close();
  co_await std::move(closing);
  // Checked again because the agent may have been destroyed while the close was awaited.
  if (alive.expired()) std::rethrow_exception(failure);
  if (generation_ == generation) {
    if (transport_ == fresh) transport_.reset();
    configuration_.reset();
    connecting_ = false;
  }
  std::rethrow_exception(failure);
}

void VozaAgent::onEvent(QUuid generation, const std::weak_ptr<VozaACPTransport>& weak, const QJsonObject& message) {
  const std::shared_ptr<VozaACPTransport> transport = weak.lock();
  if (!transport || generation != generation_ || transport != transport_) return;
  if (message.value(QStringLiteral("method")) != QJsonValue(QStringLiteral("session/update"))) return;
  const QJsonValue params = message.value(QStringLiteral("params"));
  if (!params.isObject()) return;
  const QJsonValue sessionId = params.toObject().value(QStringLiteral("sessionId"));
  // session_ is set at the very end of createSession(), so updates that arrive while the resources
  // are still being polled are dropped.
  if (!sessionId.isString() || !session_ || sessionId.toString() != session_->id) return;
  const QJsonValue body = params.toObject().value(QStringLiteral("update"));
  if (!body.isObject()) return;
  if (update) update(sessionId.toString(), body.toObject());
}

// Refuses at once unless the request belongs to the current session, a turn is running without a
// cancel, a handler is set and fewer than 16 requests are open; a 17th is refused. An accepted
// reply waits in pendingPermissions_ until answer() or cancelPermissions() takes it.
void VozaAgent::onApproval(QUuid generation, const std::weak_ptr<VozaACPTransport>& weak, const QJsonObject& message,
                           VozaACPTransport::Reply reply) {
  const std::shared_ptr<VozaACPTransport> transport = weak.lock();
  const QJsonValue paramsValue = message.value(QStringLiteral("params"));
  const QJsonObject params = paramsValue.toObject();
  const bool accepted =
      transport && generation == generation_ && transport == transport_ &&
      message.value(QStringLiteral("method")) == QJsonValue(QStringLiteral("session/request_permission")) &&
      paramsValue.isObject() && params.value(QStringLiteral("sessionId")).isString() && session_ &&
      params.value(QStringLiteral("sessionId")).toString() == session_->id && prompting_ && !cancellationRequested_ &&
      pendingPermissions_.size() < maximumPendingPermissions && permission;
  if (!accepted) {
    reply(cancelledAnswer());
    return;
  }
  const QUuid local = randomUuid();
  // Stored before the handler is called, so a handler that answers immediately finds its entry.
  pendingPermissions_.emplace(local, std::move(reply));
  const QUuid epoch = promptEpoch_;
  VozaAgent* self = this;
  const std::weak_ptr<bool> alive = alive_;
  permission(params, [self, alive, local, generation, weak, epoch, params](const QJsonObject& answer) {
    if (!alive.expired()) self->answer(local, generation, weak, epoch, params, answer);
  });
}

void VozaAgent::answer(QUuid local, QUuid generation, const std::weak_ptr<VozaACPTransport>& weak, QUuid epoch,
                       const QJsonObject& params, const QJsonObject& answer) {
  const auto found = pendingPermissions_.find(local);
  // The entry is what makes a reply one-time: a second answer, or one after cancelPermissions(),
  // finds nothing and is ignored.
  if (found == pendingPermissions_.end()) return;
  VozaACPTransport::Reply reply = std::move(found->second);
  pendingPermissions_.erase(found);
  const std::shared_ptr<VozaACPTransport> transport = weak.lock();
  if (!transport || generation != generation_ || transport != transport_ || !prompting_ || epoch != promptEpoch_) {
    reply(cancelledAnswer());
    return;
  }
  // A selection passes only if its optionId is among those offered. With "once" and "reject"
  // offered, choosing "reject" is forwarded as given, while choosing "forever" becomes a refusal,
  // as does an outcome other than "selected".
  bool valid = false;
  const QJsonValue outcome = answer.value(QStringLiteral("outcome"));
  if (outcome.isObject() && outcome.toObject().value(QStringLiteral("outcome")) == QJsonValue(QStringLiteral("selected"))) {
    const QJsonValue chosen = outcome.toObject().value(QStringLiteral("optionId"));
    if (chosen.isString()) {
      for (const QJsonValue& option : params.value(QStringLiteral("options")).toArray()) {
        const QJsonValue offered = option.toObject().value(QStringLiteral("optionId"));
        if (offered.isString() && offered.toString() == chosen.toString()) valid = true;
      }
    }
  }
  reply(valid ? answer : cancelledAnswer());
}

// Allows one session per connection. A call refused by the first check changes nothing, but a
// later failure closes the transport and reports disconnected. That includes bad fields in mcp,
// because wire() runs inside the try block.
QCoro::Task<VozaAgentSession> VozaAgent::createSession(VozaMCPCommand mcp) {
  if (creating_ || prompting_ || session_ || !transport_ || !configuration_) throw VozaError::invalidConnection();
  const std::weak_ptr<bool> alive = alive_;
  const QUuid generation = generation_;
  // This copy keeps the transport alive across the waits even if transport_ is reset or replaced.
  const std::shared_ptr<VozaACPTransport> transport = transport_;
  const AgentConfiguration configuration = *configuration_;
  creating_ = true;
  std::exception_ptr failure;
  // alive is tested first, and the short circuit keeps the members from being read after the agent
  // is destroyed.
  auto current = [&] { return !alive.expired() && generation_ == generation && transport_ == transport; };
  try {
    const QJsonObject params{{QStringLiteral("cwd"), configuration.workspace},
                             {QStringLiteral("mcpServers"), QJsonArray{mcp.wire()}}};
    const QString method = QStringLiteral("session/new");
    QCoro::Task<QJsonObject> creating = transport->call(method, params, 60);
    const QJsonObject result = co_await std::move(creating);
    if (!current()) throw VozaError::unverifiedSession();
    const QJsonValue sessionId = result.value(QStringLiteral("sessionId"));
    if (!isSessionId(sessionId)) throw VozaError::unverifiedSession();
    const QJsonObject models = result.value(QStringLiteral("models")).toObject();
    const QJsonValue currentModel = models.value(QStringLiteral("currentModelId"));
    const QJsonValue available = models.value(QStringLiteral("availableModels"));
    if (!result.value(QStringLiteral("models")).isObject() || !currentModel.isString() || !available.isArray()) {
      throw VozaError::unverifiedSession();
    }
    // The first entry with the current model's id is used and later ones are not looked at. A
    // non-object entry before it fails the session.
    std::optional<QJsonObject> model;
    for (const QJsonValue& entry : available.toArray()) {
      if (!entry.isObject()) throw VozaError::unverifiedSession();
      const QJsonValue id = entry.toObject().value(QStringLiteral("modelId"));
      if (id.isString() && id.toString() == currentModel.toString()) {
        model = entry.toObject();
        break;
      }
    }
    if (!model) throw VozaError::unverifiedSession();
    const QJsonValue metaValue = model->value(QStringLiteral("_meta"));
    const QJsonObject meta = metaValue.toObject();
    const std::optional<std::int64_t> limit = vezivudInteger(meta.value(QStringLiteral("contextLimit")));
    // The limit must lie between 8192 and 2097152, both included. If 32768 was configured and
    // 65536 is reported, the session fails when an exact limit is required; otherwise it goes on
    // and carries 65536.
    if (!metaValue.isObject() || meta.value(QStringLiteral("baseModelId")) != QJsonValue(configuration.model) ||
        meta.value(QStringLiteral("authType")) != QJsonValue(QStringLiteral("openai")) ||
        meta.value(QStringLiteral("baseUrl")) != QJsonValue(configuration.serviceURL) || !limit || *limit < 8192 ||
        *limit > 2097152 || (requiresExactContextLimit_ && *limit != contextLimit_)) {
      throw VozaError::unverifiedSession();
    }
    const QJsonValue modes = result.value(QStringLiteral("modes"));
    if (!modes.isObject() || modes.toObject().value(QStringLiteral("currentModeId")) != QJsonValue(QStringLiteral("default"))) {
      throw VozaError::unverifiedSession();
    }

    // The agent must report the path with links resolved. If /tmp/w links to /data/w, the request
    // above names /tmp/w, but the status must say /data/w.
    const QString workspace = QFileInfo(configuration.workspace).canonicalFilePath();
    const auto deadline = clock_.now() + kResourcesDeadline;
    for (;;) {
      if (clock_.now() >= deadline) throw VozaError::invalidConnection();
      const QString poll = QStringLiteral("voza/status/session/resources");
      const QJsonObject pollParams{{QStringLiteral("sessionId"), sessionId}};
      QCoro::Task<QJsonObject> polling = transport->call(poll, pollParams, 5);
      const QJsonObject status = co_await std::move(polling);
      if (!current()) throw VozaError::unverifiedSession();
      const Readiness readiness = resourcesReadiness(status, sessionId.toString(), workspace, mcp);
      if (readiness == Readiness::unverified) throw VozaError::unverifiedSession();
      if (readiness == Readiness::unhealthy) throw VozaError::invalidConnection();
      if (readiness == Readiness::ready) break;
      QCoro::Task<> pause = clock_.sleepFor(kResourcesPoll);
      co_await std::move(pause);
      // The next round reads clock_, a member, so the agent must still exist. A changed generation
      // is noticed after the next poll.
      if (alive.expired()) throw OperationCancelled();
    }
    VozaAgentSession session{sessionId.toString(), workspace, currentModel.toString(), *limit};
    session_ = session;
    if (generation_ == generation) creating_ = false;
    co_return session;
  } catch (...) {
    failure = std::current_exception();
  }
  QCoro::Task<> closing = transport->close();
  co_await std::move(closing);
  // If a newer connection has taken over, its state is left untouched and disconnected is not
  // called.
  if (!alive.expired() && generation_ == generation) {
    transport_.reset();
    configuration_.reset();
    session_.reset();
    if (disconnected) disconnected();
    creating_ = false;
  }
  std::rethrow_exception(failure);
}

// Runs one turn and returns only the stop reason; the content arrives through update while this
// waits. The session passed in must equal the current one in all its fields.
QCoro::Task<QString> VozaAgent::prompt(VozaAgentSession session, QString text) {
  if (prompting_ || !session_ || !(*session_ == session) || !transport_) throw VozaError::invalidConnection();
  const std::weak_ptr<bool> alive = alive_;
  const QUuid generation = generation_;
  const std::shared_ptr<VozaACPTransport> transport = transport_;
  prompting_ = true;
  cancellationRequested_ = false;
  // Ties permission answers to this turn, so an answer given under an earlier epoch is refused.
  promptEpoch_ = randomUuid();
  std::exception_ptr failure;
  try {
    const QJsonObject params{
        {QStringLiteral("sessionId"), session.id},
        {QStringLiteral("prompt"),
         QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}}}}};
    const QString method = QStringLiteral("session/prompt");
    QCoro::Task<QJsonObject> turn = transport->call(method, params, 86400);
    const QJsonObject result = co_await std::move(turn);
    const QJsonValue reason = result.value(QStringLiteral("stopReason"));
    // A "cancelled" stop reason is an ordinary result and keeps the connection, while an unlisted
    // or missing one ends it.
    if (alive.expired() || generation_ != generation || transport_ != transport || !session_ || !(*session_ == session) ||
        !reason.isString() || !stopReasons().contains(reason.toString())) {
      throw VozaError::invalidResponse();
    }
    if (generation_ == generation) {
      // Cleared before cancelPermissions(), so the permissionsEnded handler already sees
      // isPrompting() as false.
      prompting_ = false;
      cancelPermissions();
    }
    co_return reason.toString();
  } catch (...) {
    failure = std::current_exception();
  }
  QCoro::Task<> closing = transport->close();
  co_await std::move(closing);
  if (!alive.expired()) {
    if (generation_ == generation) {
      transport_.reset();
      configuration_.reset();
      session_.reset();
      if (disconnected) disconnected();
    }
    // Tested a second time because the disconnected handler may have called close() or connect(),
    // which change the generation and reset these fields themselves.
    if (generation_ == generation) {
      prompting_ = false;
      cancelPermissions();
    }
  }
  std::rethrow_exception(failure);
}

// Open requests are refused before the agent is told to cancel, and new ones are refused until the
// next prompt() clears the flag. The turn itself ends only when the waiting prompt() gets its
// result, so prompting_ stays true here.
void VozaAgent::cancel() {
  cancellationRequested_ = true;
  cancelPermissions();
  if (session_ && prompting_ && transport_) {
    transport_->notify(QStringLiteral("session/cancel"), QJsonObject{{QStringLiteral("sessionId"), session_->id}});
  }
}

// All state is reset before the wait and no member is touched after it, so connect() may be called
// while the old transport is still closing. Coroutines still waiting see the new generation and
// give up. disconnected is not called.
QCoro::Task<> VozaAgent::close() {
  cancelPermissions();
  generation_ = randomUuid();
  std::shared_ptr<VozaACPTransport> transport = std::move(transport_);
  transport_.reset();
  connecting_ = false;
  creating_ = false;
  prompting_ = false;
  configuration_.reset();
  session_.reset();
  if (transport) {
    QCoro::Task<> closing = transport->close();
    co_await std::move(closing);
  }
}

}  // namespace sylvarin
