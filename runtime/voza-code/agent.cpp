/*
 * Runs a coding agent's sessions between a client on standard input and output, a streaming chat
 * model and the sessions' tool servers. Input lines pass through onInput and handle to request,
 * where a prompt starts a coroutine that alternates model requests and tool calls until the model
 * stops asking for tools. Session state is shared between those coroutines, the timers and the
 * cancel notification, which all run on one event loop. Code that resumes after a wait therefore
 * looks its session up again by id, and streamed text is flushed before any message that must
 * follow it.
 */
#include "agent.h"
#include "context_guard.h"

#include "spawn_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkProxyFactory>
#include <QTimer>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace voza {

namespace {

// How long a resources status waits for a discovery still running.
constexpr qint64 statusHoldMs = 3000;

QString freshUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

// A turn that cannot go on: its sentence becomes the prompt's error.
struct TurnFailure {
  QString message;
};

// Proxies as the environment names them (http_proxy, no_proxy, …), never
// for a service on this machine such as the model bridge.
class ProxiesBesideLoopback : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    const QString host = query.peerHostName();
    const QHostAddress address(host);
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 || (!address.isNull() && address.isLoopback())) {
      return {QNetworkProxy(QNetworkProxy::NoProxy)};
    }
    return systemProxyForQuery(query);
  }
};

// Has the shape of a client's result for a permission request, so runTool reads a cancellation and
// a real answer through the same path. Its inner value is not "selected", which makes it neither
// an approval nor a rejection.
QJsonObject cancelledOutcome() {
  return QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("cancelled")}}}};
}

}  // namespace

Agent::Agent(Options options) : options_(std::move(options)) {
  // The manager takes ownership of the factory, so it is not deleted here.
  network_.setProxyFactory(new ProxiesBesideLoopback);
  // At most twenty updates a second: far from the client's bound on
  // undelivered messages, also while its main thread is busy.
  flush_.setSingleShot(true);
  flush_.setInterval(50);
  connect(&flush_, &QTimer::timeout, this, &Agent::flushText);
}

// Standard input must be non-blocking because onInput reads until EAGAIN; with a blocking
// descriptor the read after the last available byte would stall the event loop, and with it the
// timers and the model streams.
void Agent::start() {
  ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
  input_ = new QSocketNotifier(0, QSocketNotifier::Read, this);
  connect(input_, &QSocketNotifier::activated, this, &Agent::onInput);
}

void Agent::onInput() {
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(0, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN means the input is drained for now, so the lines gathered so far can be handled. A
    // read of zero bytes, or another error, is taken below as the end of input.
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) {
      // End of input ends the program; the servers end with their sessions.
      input_->setEnabled(false);
      sessions_.clear();
      QCoreApplication::exit(0);
      return;
    }
    buffer_.append(chunk, got);
  }
  for (;;) {
    // A chunk may end inside a line. With {"a":1}, a newline and {"b in the buffer, the first
    // object is handled and {"b stays until a later read completes it. The line is copied out and
    // removed before handle runs, so the buffer already starts at the next message.
    const qsizetype end = buffer_.indexOf('\n');
    if (end < 0) return;
    const QByteArray line = buffer_.left(end);
    buffer_.remove(0, end + 1);
    if (!line.trimmed().isEmpty()) handle(line);
  }
}

void Agent::write(const QJsonObject& message) {
  // Compact JSON has no raw line breaks, since those inside strings are escaped; the appended
  // newline is therefore the one that ends the message.
  const QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
  qsizetype done = 0;
  while (done < line.size()) {
    // A pipe may accept part of a line, so the loop goes on from the bytes already written.
    // Leaving after a short write would join the next message to half of this one.
    const ssize_t wrote = ::write(1, line.constData() + done, static_cast<size_t>(line.size() - done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += wrote;
  }
}

// The id is passed back as the JSON value that came in, so a client that numbers its requests gets
// a number and one that uses strings gets a string.
void Agent::answer(const QJsonValue& id, const QJsonObject& result) {
  write(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id}, {QStringLiteral("result"), result}});
}

void Agent::refuse(const QJsonValue& id, int code, const QString& message) {
  write(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                    {QStringLiteral("id"), id},
                    {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}});
}

// Sorts a message by its shape: a method with an id is a request, a method without one is a
// notification, and an id alone is a response. Text that does not parse gives an empty object,
// which matches none of these and is dropped.
void Agent::handle(const QByteArray& line) {
  const QJsonObject message = QJsonDocument::fromJson(line).object();
  const QJsonValue method = message.value(QStringLiteral("method"));
  const QJsonValue id = message.value(QStringLiteral("id"));
  if (method.isString()) {
    const QJsonObject params = message.value(QStringLiteral("params")).toObject();
    // The key's presence decides, not its value, so a request whose id is null is still answered.
    if (message.contains(QStringLiteral("id"))) {
      request(id, method.toString(), params);
    } else if (method.toString() == QStringLiteral("session/cancel")) {
      if (Session* session = find(params.value(QStringLiteral("sessionId")).toString())) {
        if (session->prompting) {
          // The flag is set before the waits are released, because the turn reads it when it
          // resumes to tell a cancellation from a failure. Up to three waits can be pending: the
          // model stream, the owner's permission and the grace period after a failed stream. A
          // cancel for a session with no running prompt changes nothing.
          session->cancelled = true;
          if (session->request) session->request->abort();
          if (session->permission) session->permission->set(cancelledOutcome());
          if (session->cancelGrace) session->cancelGrace->set(true);
        }
      }
    }
    return;
  }
  // A response to one of this program's own requests.
  if (id.isString()) {
    // Own requests carry string ids such as "permission-1". An id that is no longer in the map,
    // for example a reply that comes after its turn was cancelled, is ignored.
    const auto found = ownRequests_.find(id.toString());
    if (found == ownRequests_.end()) return;
    // The entry is copied and erased before the result is set, so the map no longer holds it when
    // the waiting coroutine goes on. An error response has no "result" and arrives there as an
    // empty object.
    Later<QJsonObject> waiting = found->second;
    ownRequests_.erase(found);
    waiting.set(message.value(QStringLiteral("result")).toObject());
  }
}

// The pointer is good while the session stays in the map. Coroutines and callbacks keep the id and
// call this again after a wait, since the end of input clears the map.
Agent::Session* Agent::find(const QString& id) {
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second.get();
}

void Agent::request(const QJsonValue& id, const QString& method, const QJsonObject& params) {
  if (method == QStringLiteral("initialize")) {
    answer(id, QJsonObject{{QStringLiteral("protocolVersion"), 1},
                           {QStringLiteral("agentCapabilities"),
                            QJsonObject{{QStringLiteral("loadSession"), false}, {QStringLiteral("promptCapabilities"), QJsonObject()}}},
                           {QStringLiteral("authMethods"), QJsonArray()}});
    return;
  }
  if (method == QStringLiteral("session/new")) {
    bool ok = false;
    const QJsonObject result = newSession(params, &ok);
    if (ok) {
      answer(id, result);
    } else {
      refuse(id, -32602, QStringLiteral("Invalid params."));
    }
    return;
  }
  if (method == QStringLiteral("voza/status/session/resources")) {
    Session* session = find(params.value(QStringLiteral("sessionId")).toString());
    if (!session) {
      refuse(id, -32602, QStringLiteral("Unknown session."));
      return;
    }
    bool discovering = false;
    // A session without servers counts as not discovering and is answered at once.
    for (const auto& server : session->servers) discovering = discovering || server->state() == McpClient::State::inProgress;
    if (!discovering) {
      answer(id, resources(*session));
      return;
    }
    // Answered when the discovery ends, so that the client learns it then
    // rather than at its next look; a discovery still running at the hold's
    // bound is answered "in progress" as it stands, well within the
    // client's own time-out for the request.
    session->heldStatus.append(id);
    // The timer holds the id rather than the session pointer, so it finds nothing, instead of a
    // dangling pointer, if the session has gone by then.
    const QString sessionId = session->id;
    QTimer::singleShot(std::chrono::milliseconds(statusHoldMs), this,
                       [this, sessionId] { answerHeldStatus(sessionId, true); });
    return;
  }
  if (method == QStringLiteral("session/prompt")) {
    const QString sessionId = params.value(QStringLiteral("sessionId")).toString();
    Session* session = find(sessionId);
    QString text;
    // Text blocks are joined without a separator, so "Fix " and "it" become "Fix it"; blocks of
    // other types add nothing to the prompt.
    for (const QJsonValue& block : params.value(QStringLiteral("prompt")).toArray()) {
      if (block.toObject().value(QStringLiteral("type")) == QJsonValue(QStringLiteral("text"))) {
        text += block.toObject().value(QStringLiteral("text")).toString();
      }
    }
    if (!session) {
      refuse(id, -32602, QStringLiteral("Unknown session."));
    } else if (session->prompting) {
      refuse(id, -32602, QStringLiteral("A prompt is already running."));
    } else {
      // No answer is sent here: prompt answers this id itself when the turn ends. It sets the
      // prompting flag before its first wait, so a second prompt for the same session is refused
      // above until then.
      spawnTask(prompt(id, sessionId, text));
    }
    return;
  }
  refuse(id, -32601, QStringLiteral("Method not found."));
}

// Leaves ok untouched on the early returns, so the caller must pass it in as false. All server
// entries are checked before the first one is started, and a bad entry drops the whole session
// without having launched anything.
QJsonObject Agent::newSession(const QJsonObject& params, bool* ok) {
  const QString cwd = params.value(QStringLiteral("cwd")).toString();
  const QFileInfo info(cwd);
  // A relative path is refused because it would depend on this program's own working directory. An
  // empty string is not absolute and fails here too.
  if (!QDir::isAbsolutePath(cwd) || !info.isDir()) return {};
  auto session = std::make_unique<Session>();
  session->id = freshUuid();
  session->cwd = cwd;
  session->realCwd = info.canonicalFilePath();
  for (const QJsonValue& value : params.value(QStringLiteral("mcpServers")).toArray()) {
    const QJsonObject server = value.toObject();
    QStringList arguments;
    for (const QJsonValue& argument : server.value(QStringLiteral("args")).toArray()) arguments.append(argument.toString());
    if (!server.value(QStringLiteral("name")).isString() || !server.value(QStringLiteral("command")).isString()) return {};
    session->servers.push_back(std::make_unique<McpClient>(server.value(QStringLiteral("name")).toString(),
                                                           server.value(QStringLiteral("command")).toString(), arguments,
                                                           options_.limits.mcpRequestMs));
  }
  // The two texts become one system message with a blank line between them when both are present.
  // If both are empty, the conversation starts with the user's first message.
  QString system = options_.systemPrompt;
  if (!options_.instructions.isEmpty()) system = system.isEmpty() ? options_.instructions : system + QStringLiteral("\n\n") + options_.instructions;
  if (!system.isEmpty()) {
    session->messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("system")}, {QStringLiteral("content"), system}});
  }
  const QString id = session->id;
  for (auto& server : session->servers) {
    // The callback is set before start so that an early end of discovery is not missed. Should it
    // run before the session is in the map, answerHeldStatus finds no session and returns; no
    // status can be held yet, as the client has not received the id.
    server->settled = [this, id] { answerHeldStatus(id, false); };
    server->start();
  }
  sessions_.emplace(id, std::move(session));
  *ok = true;
  const QJsonObject meta{{QStringLiteral("baseModelId"), options_.model},
                         {QStringLiteral("authType"), QStringLiteral("openai")},
                         {QStringLiteral("baseUrl"), options_.baseUrl},
                         {QStringLiteral("contextLimit"), options_.contextLimit}};
  return QJsonObject{
      {QStringLiteral("sessionId"), id},
      {QStringLiteral("models"),
       QJsonObject{{QStringLiteral("currentModelId"), options_.model},
                   {QStringLiteral("availableModels"),
                    QJsonArray{QJsonObject{{QStringLiteral("modelId"), options_.model},
                                           {QStringLiteral("name"), options_.model},
                                           {QStringLiteral("_meta"), meta}}}}}},
      {QStringLiteral("modes"),
       QJsonObject{{QStringLiteral("currentModeId"), QStringLiteral("default")},
                   {QStringLiteral("availableModes"),
                    QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("default")}, {QStringLiteral("name"), QStringLiteral("Default")}}}}}}};
}

// Called when a server settles and when a hold runs out. With always false it waits until no
// server is still discovering; with true it answers with the state as it is.
void Agent::answerHeldStatus(const QString& sessionId, bool always) {
  Session* session = find(sessionId);
  if (!session || session->heldStatus.isEmpty()) return;
  bool discovering = false;
  for (const auto& server : session->servers) discovering = discovering || server->state() == McpClient::State::inProgress;
  if (discovering && !always) return;
  // The list is emptied before answering, so each id is answered once. With requests at 0 and 2000
  // ms and discovery still running, the first timer answers both at 3000 ms, and the second finds
  // an empty list at 5000 ms and returns.
  const QJsonArray held = std::exchange(session->heldStatus, QJsonArray());
  const QJsonObject status = resources(*session);
  for (const QJsonValue& id : held) answer(id, status);
}

QJsonObject Agent::resources(Session& session) const {
  QJsonArray servers;
  for (const auto& server : session.servers) {
    // The three states map to three fields: a running discovery gives in_progress, connected and
    // ok; a completed one gives completed, connected and ok; a failed one gives completed,
    // disconnected and error. A failed discovery thus counts as ended, not as pending.
    const bool failed = server->state() == McpClient::State::failed;
    servers.append(QJsonObject{
        {QStringLiteral("name"), server->name()},
        {QStringLiteral("transport"), QStringLiteral("stdio")},
        {QStringLiteral("disabled"), false},
        {QStringLiteral("config"),
         QJsonObject{{QStringLiteral("command"), server->command()}, {QStringLiteral("args"), QJsonArray::fromStringList(server->arguments())}}},
        {QStringLiteral("discoveryState"),
         server->state() == McpClient::State::inProgress ? QStringLiteral("in_progress") : QStringLiteral("completed")},
        {QStringLiteral("mcpStatus"), failed ? QStringLiteral("disconnected") : QStringLiteral("connected")},
        {QStringLiteral("status"), failed ? QStringLiteral("error") : QStringLiteral("ok")}});
  }
  return QJsonObject{{QStringLiteral("v"), 1},
                     {QStringLiteral("sessionId"), session.id},
                     {QStringLiteral("workspaceCwd"), session.realCwd},
                     {QStringLiteral("mcp"), QJsonObject{{QStringLiteral("v"), 1},
                                                         {QStringLiteral("initialized"), true},
                                                         {QStringLiteral("servers"), servers}}}};
}

// Built anew for each model request, so a server that completes its discovery in the middle of a
// turn is offered from the next request on.
QJsonArray Agent::toolList(const Session& session) const {
  QJsonArray tools;
  for (const auto& server : session.servers) {
    if (server->state() != McpClient::State::completed) continue;
    for (const QJsonValue& value : server->tools()) {
      const QJsonObject tool = value.toObject();
      // Tool "read" of server "files" is offered as "mcp__files__read". runTool takes the name
      // apart by the same prefix and allowedTools is matched against the full form, so the format
      // must change in all of these together.
      QJsonObject function{{QStringLiteral("name"), QStringLiteral("mcp__%1__%2").arg(server->name(), tool.value(QStringLiteral("name")).toString())},
                           {QStringLiteral("parameters"), tool.value(QStringLiteral("inputSchema")).toObject()}};
      if (tool.value(QStringLiteral("description")).isString()) {
        function.insert(QStringLiteral("description"), tool.value(QStringLiteral("description")));
      }
      tools.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("function")}, {QStringLiteral("function"), function}});
    }
  }
  return tools;
}

QString Agent::notOffered(const Session& session, const QString& made) const {
  // The name as the model wrote it, but never more than a name's worth of it
  // into every later request of the conversation.
  constexpr qsizetype shown = 200;
  QString name = made;
  // Lengths are in UTF-16 units. A name of 250 units is cut to 200 plus the ellipsis, or to 199
  // when the unit at index 199 is the first half of a surrogate pair, which would otherwise be
  // left without its second half.
  if (name.size() > shown) name = name.left(name.at(shown - 1).isHighSurrogate() ? shown - 1 : shown) + QStringLiteral("…");
  QStringList names;
  for (const QJsonValue& tool : toolList(session)) {
    names.append(tool.toObject().value(QStringLiteral("function")).toObject().value(QStringLiteral("name")).toString());
  }
  if (names.isEmpty()) return QStringLiteral("There is no tool named %1, and no tool is offered in this session.").arg(name);
  return QStringLiteral("There is no tool named %1. The tools offered are: %2.").arg(name, names.join(QStringLiteral(", ")));
}

void Agent::queueText(Session& session, const QString& text) {
  session.pendingText += text;
  // A running timer is left alone. Restarting it for each delta would put the flush off for as
  // long as the model streams faster than the interval.
  if (!flush_.isActive()) flush_.start();
}

// One timer serves all sessions, hence the loop. Stopping it first matters for the direct calls
// from turn and prompt, which send the text early and leave nothing for the pending tick.
void Agent::flushText() {
  flush_.stop();
  for (auto& [id, session] : sessions_) {
    if (session->pendingText.isEmpty()) continue;
    const QString text = std::exchange(session->pendingText, QString());
    write(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                      {QStringLiteral("method"), QStringLiteral("session/update")},
                      {QStringLiteral("params"),
                       QJsonObject{{QStringLiteral("sessionId"), id},
                                   {QStringLiteral("update"),
                                    QJsonObject{{QStringLiteral("sessionUpdate"), QStringLiteral("agent_message_chunk")},
                                                {QStringLiteral("content"),
                                                 QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}}}}}}}});
  }
}

// The parameters are taken by value because the coroutine outlives the call that started it;
// references would dangle after the first wait. The caller must have checked that the session
// exists and has no prompt running.
QCoro::Task<> Agent::prompt(QJsonValue id, QString sessionId, QString text) {
  Session* session = find(sessionId);
  session->prompting = true;
  session->cancelled = false;
  session->messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), text}});
  QString reason;
  std::optional<QString> failure;
  try {
    // Each awaited call in a statement of its own: g++ 12 mishandles
    // temporaries that live across a co_await in one full-expression.
    QCoro::Task<QString> running = turn(sessionId);
    reason = co_await std::move(running);
  } catch (const TurnFailure& error) {
    failure = error.message;
  }
  // The last text must reach the client before the answer that closes the prompt, rather than up
  // to one timer interval after it.
  flushText();
  if (Session* still = find(sessionId)) {
    still->prompting = false;
    still->cancelled = false;
  }
  // A cancelled turn is an ordinary result with the stop reason "cancelled"; the error reply is
  // kept for a TurnFailure. The session accepts prompts again by this point, so the client may
  // send the next one as soon as it reads the answer.
  if (failure) {
    refuse(id, -32603, *failure);
  } else {
    answer(id, QJsonObject{{QStringLiteral("stopReason"), reason}});
  }
}

// Each pass sends the whole conversation, appends the assistant's message and then one tool
// message per call. It returns a stop reason, or throws TurnFailure when the turn cannot go on.
QCoro::Task<QString> Agent::turn(QString sessionId) {
  for (int requests = 0;; ++requests) {
    Session* session = find(sessionId);
    if (!session || session->cancelled) co_return QStringLiteral("cancelled");
    // Passes 0 to 255 send a request; the one numbered 256 ends the turn here, after the tool
    // results of the last request have been stored. Cancellation is tested first and so takes
    // precedence over the bound.
    if (requests == maximumModelRequests) co_return QStringLiteral("max_turn_requests");
    QJsonObject body{{QStringLiteral("model"), options_.model},
                     {QStringLiteral("stream"), true},
                     {QStringLiteral("messages"), session->messages}};
    const QJsonArray tools = toolList(*session);
    if (!tools.isEmpty()) body.insert(QStringLiteral("tools"), tools);
    QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // The guard gets the size of the serialized body in bytes, tools included, so it must run
    // after the body is complete. A refusal ends the turn before any request is created.
    if (const std::optional<QString> refused = ContextGuard::refusal(payload.size(), options_.contextLimit))
      throw TurnFailure{*refused};
    auto* request = new ChatRequest(&network_, QUrl(options_.baseUrl), options_.key, std::move(payload),
                                    options_.limits, this);
    session->request = request;
    // The signal handler below keeps a copy of this object while the coroutine awaits the
    // original, which relies on copies sharing one result. It is connected before start so that an
    // early finish is not lost.
    Later<bool> ended;
    connect(request, &ChatRequest::text, this, [this, sessionId](const QString& delta) {
      if (Session* s = find(sessionId)) queueText(*s, delta);
    });
    connect(request, &ChatRequest::finished, this, [ended] { ended.set(true); });
    request->start();
    co_await ended;
    // Gone at the next pass of the event loop: what a wait below still needs
    // is read now.
    request->deleteLater();
    const QString failure = request->failed() ? request->error() : QString();
    session = find(sessionId);
    if (!session || session->cancelled) co_return QStringLiteral("cancelled");
    // Cleared so that a cancel arriving during the tool calls does not abort a finished request.
    // On the returns above, the QPointer becomes null by itself when the request is deleted.
    session->request = nullptr;
    if (request->failed()) {
      // A client that cancels a turn may first cut the model stream in front
      // of this program and only then send session/cancel: the two arrive in
      // either order. A failure followed closely by the cancellation is the
      // cancellation.
      Later<bool> grace;
      session->cancelGrace = grace;
      QTimer::singleShot(cancelGraceMs, this, [grace] { grace.set(false); });
      // The wait ends with true from the cancel notification or with false from the timer after
      // 200 ms. The failure text was copied beforehand because the request is deleted during this
      // wait.
      const bool cancelling = co_await grace;
      session = find(sessionId);
      if (!session || cancelling || session->cancelled) co_return QStringLiteral("cancelled");
      session->cancelGrace.reset();
      throw TurnFailure{failure};
    }

    // From here to the stored assistant message there is no wait, so the request still exists
    // although its deletion is scheduled. A wait added in between would need these values copied
    // first.
    const QString finish = request->finishReason();
    QJsonObject assistant{{QStringLiteral("role"), QStringLiteral("assistant")}};
    struct Call {
      QString id;
      QString name;
      QString arguments;
    };
    std::vector<Call> calls;
    // A reply cut off by the length limit may end in the middle of a call's arguments, so its
    // calls are neither stored nor run. The text is kept and the turn ends below with
    // "max_tokens".
    if (finish != QStringLiteral("length")) {
      QJsonArray toolCalls;
      for (const ChatRequest::ToolCall& call : request->toolCalls()) {
        QString callId = call.id;
        // Ids stay unique across the conversation: a repeated or missing one
        // is replaced, in the call and in its result alike.
        if (callId.isEmpty() || session->toolCallIds.contains(callId)) {
          callId = QStringLiteral("call_") + QUuid::createUuid().toString(QUuid::Id128);
        }
        session->toolCallIds.insert(callId);
        calls.push_back(Call{callId, call.name, call.arguments});
        toolCalls.append(QJsonObject{{QStringLiteral("id"), callId},
                                     {QStringLiteral("type"), QStringLiteral("function")},
                                     {QStringLiteral("function"),
                                      QJsonObject{{QStringLiteral("name"), call.name}, {QStringLiteral("arguments"), call.arguments}}}});
      }
      if (!toolCalls.isEmpty()) assistant.insert(QStringLiteral("tool_calls"), toolCalls);
    }
    // A null content only beside tool calls: several providers refuse an
    // assistant message that has neither.
    const bool withCalls = assistant.contains(QStringLiteral("tool_calls"));
    assistant.insert(QStringLiteral("content"), request->hasContent() || !withCalls ? QJsonValue(request->content()) : QJsonValue());
    session->messages.append(assistant);
    // The finish reason chooses the stop reason when there are no calls to run; one that is not
    // named here counts as "end_turn". When calls are present they are run whatever the finish
    // reason says.
    if (calls.empty()) {
      if (finish == QStringLiteral("length")) co_return QStringLiteral("max_tokens");
      if (finish == QStringLiteral("content_filter")) co_return QStringLiteral("refusal");
      co_return QStringLiteral("end_turn");
    }
    // Sends what the model said before its calls, so the client shows it ahead of a permission
    // request for them.
    flushText();
    // Calls run one after another in the model's order, and each result is stored under the id of
    // its call. After a cancellation the remaining calls still get a short text as their result
    // without reaching a server, and the next pass ends the turn.
    for (const Call& call : calls) {
      QCoro::Task<QString> tool = runTool(sessionId, call.name, call.arguments, call.id);
      const QString content = co_await std::move(tool);
      session = find(sessionId);
      if (!session) co_return QStringLiteral("cancelled");
      session->messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("tool")},
                                           {QStringLiteral("tool_call_id"), call.id},
                                           {QStringLiteral("content"), content}});
    }
  }
}

// The returned text becomes the tool's message to the model. Bad names, bad arguments, a refusal
// and a failed call are reported this way, so the model can react to them and the turn goes on.
QCoro::Task<QString> Agent::runTool(QString sessionId, QString name, QString arguments, QString callId) {
  Session* session = find(sessionId);
  McpClient* server = nullptr;
  QString tool;
  for (const auto& candidate : session->servers) {
    const QString prefix = QStringLiteral("mcp__%1__").arg(candidate->name());
    // For "mcp__files__read" and a server named "files", the prefix is "mcp__files__" and the tool
    // name passed to the server is "read".
    if (name.startsWith(prefix)) {
      server = candidate.get();
      tool = name.mid(prefix.size());
    }
  }
  // A name the model made up is answered at once: asking the owner about a
  // tool that is not there would hold the turn on a sheet for nothing.
  bool offered = false;
  if (server && server->state() == McpClient::State::completed) {
    for (const QJsonValue& value : server->tools()) {
      offered = offered || value.toObject().value(QStringLiteral("name")) == QJsonValue(tool);
    }
  }
  if (!offered) co_return notOffered(*session, name);
  QJsonParseError parseError{};
  // A model may send no text for a tool without parameters, which is read as an empty object.
  // Valid JSON of another kind, such as an array, is refused below.
  const QJsonDocument parsed = QJsonDocument::fromJson(arguments.isEmpty() ? QByteArray("{}") : arguments.toUtf8(), &parseError);
  if (parseError.error != QJsonParseError::NoError || !parsed.isObject()) {
    co_return QStringLiteral("The tool arguments are not a JSON object.");
  }
  if (session->cancelled) co_return QStringLiteral("The turn was cancelled before the tool ran.");
  if (!options_.allowedTools.contains(name)) {
    // Measures the compact form, which is what the permission request carries, not the model's own
    // spacing: { "a" : 1 } counts as 7 bytes, not 11. Exactly 1048576 bytes still pass.
    const qsizetype size = QJsonDocument(parsed.object()).toJson(QJsonDocument::Compact).size();
    if (size > maximumAskedArguments) {
      co_return QStringLiteral(
                    "The call was not made: its arguments are %1 bytes, and a call of %2 that needs the owner's "
                    "permission may carry at most %3 bytes of arguments. Send it again with smaller arguments.")
          .arg(size)
          .arg(name)
          .arg(maximumAskedArguments);
    }
    const QString id = QStringLiteral("permission-%1").arg(++ownSequence_);
    Later<QJsonObject> answer;
    // The wait is registered in two places before the request is written: under its id for the
    // client's response, and in the session for a cancel notification. Either one can end it.
    ownRequests_.emplace(id, answer);
    session->permission = answer;
    write(QJsonObject{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("id"), id},
        {QStringLiteral("method"), QStringLiteral("session/request_permission")},
        {QStringLiteral("params"),
         QJsonObject{{QStringLiteral("sessionId"), sessionId},
                     {QStringLiteral("toolCall"),
                      QJsonObject{{QStringLiteral("toolCallId"), callId},
                                  {QStringLiteral("title"), QStringLiteral("Use %1?").arg(tool)},
                                  {QStringLiteral("kind"), QStringLiteral("other")},
                                  {QStringLiteral("rawInput"), parsed.object()}}},
                     {QStringLiteral("options"),
                      QJsonArray{QJsonObject{{QStringLiteral("optionId"), QStringLiteral("allow")},
                                             {QStringLiteral("name"), QStringLiteral("Allow once")},
                                             {QStringLiteral("kind"), QStringLiteral("allow_once")}},
                                 QJsonObject{{QStringLiteral("optionId"), QStringLiteral("reject")},
                                             {QStringLiteral("name"), QStringLiteral("Reject")},
                                             {QStringLiteral("kind"), QStringLiteral("reject_once")}}}}}}});
    const QJsonObject answered = co_await answer;
    const QJsonObject outcome = answered.value(QStringLiteral("outcome")).toObject();
    session = find(sessionId);
    // The empty text is not used, because turn finds no session either and ends as cancelled.
    if (!session) co_return QString();
    session->permission.reset();
    // After a response, handle has already removed the entry and this does nothing. After a
    // cancellation it removes the entry, so a late response finds no match.
    ownRequests_.erase(id);
    // An approval covers this one call. Nothing is added to allowedTools, so the next call of the
    // same tool asks again.
    const bool allowed = outcome.value(QStringLiteral("outcome")) == QJsonValue(QStringLiteral("selected")) &&
                         outcome.value(QStringLiteral("optionId")) == QJsonValue(QStringLiteral("allow"));
    // Only the owner's own "Reject" is a decline; a request that ended in any
    // other way (no window, a full queue, a request too large to show, the
    // sheet closed) was never answered.
    const bool rejected = outcome.value(QStringLiteral("outcome")) == QJsonValue(QStringLiteral("selected")) &&
                          outcome.value(QStringLiteral("optionId")) == QJsonValue(QStringLiteral("reject"));
    if (rejected) co_return QStringLiteral("The owner declined this tool call.");
    if (!allowed) co_return QStringLiteral("The call was not made: its permission request ended without the owner's answer.");
    // The flag is read once more because a cancellation can arrive while the approval is pending,
    // and it outranks the approval.
    if (session->cancelled) co_return QStringLiteral("The turn was cancelled before the tool ran.");
  }
  const QString method = QStringLiteral("tools/call");
  const QJsonObject params{{QStringLiteral("name"), tool}, {QStringLiteral("arguments"), parsed.object()}};
  const qint64 limit = options_.limits.toolCallMs;
  QCoro::Task<McpClient::Reply> calling = server->request(method, params, limit);
  const McpClient::Reply reply = co_await std::move(calling);
  // A time-out throws and ends the whole turn, while another failed reply becomes a text the model
  // can answer.
  if (reply.timedOut) {
    // The call may still be running at the server; the turn cannot wait on.
    throw TurnFailure{QStringLiteral("The tool %1 did not answer within %2.").arg(name, seconds(limit))};
  }
  if (!reply.ok) co_return QStringLiteral("The tool server did not answer.");
  co_return toolResultText(reply.result);
}

// Parts keep their order and are joined by line breaks. A result without content gives an empty
// text, or just the error line when isError is the JSON value true.
QString Agent::toolResultText(const QJsonObject& result) {
  // The model reads text only: every other part is named and measured, and
  // a result the server marked as an error says so.
  QStringList parts;
  for (const QJsonValue& value : result.value(QStringLiteral("content")).toArray()) {
    const QJsonObject item = value.toObject();
    const QString type = item.value(QStringLiteral("type")).toString();
    // Gives the size of the decoded data, not of its base64 form: "aGVsbG8=" has 8 characters and
    // counts as 5 bytes. A missing value counts as 0.
    auto size = [](const QJsonValue& base64) {
      return QByteArray::fromBase64(base64.toString().toLatin1()).size();
    };
    if (type == QStringLiteral("text")) {
      parts.append(item.value(QStringLiteral("text")).toString());
    } else if (type == QStringLiteral("image") || type == QStringLiteral("audio")) {
      parts.append(QStringLiteral("[%1 content: %2, %3 bytes]")
                       .arg(type, item.value(QStringLiteral("mimeType")).toString(QStringLiteral("unknown type")))
                       .arg(size(item.value(QStringLiteral("data")))));
    } else if (type == QStringLiteral("resource")) {
      const QJsonObject resource = item.value(QStringLiteral("resource")).toObject();
      const QString uri = resource.value(QStringLiteral("uri")).toString();
      const QString mime = resource.value(QStringLiteral("mimeType")).toString(QStringLiteral("unknown type"));
      if (resource.value(QStringLiteral("text")).isString()) {
        // All three values go into one arg call, which fills the places in a single pass, so a
        // "%1" inside the resource's own text stays as it is.
        parts.append(QStringLiteral("[resource %1: %2]\n%3").arg(uri, mime, resource.value(QStringLiteral("text")).toString()));
      } else {
        parts.append(QStringLiteral("[resource %1: %2, %3 bytes]").arg(uri, mime).arg(size(resource.value(QStringLiteral("blob")))));
      }
    } else if (type == QStringLiteral("resource_link")) {
      QString link = QStringLiteral("[resource link %1: %2").arg(item.value(QStringLiteral("name")).toString(),
                                                                item.value(QStringLiteral("uri")).toString());
      // Type and size are optional for a link and are added when present with the expected JSON
      // type; the closing bracket therefore comes last.
      if (item.value(QStringLiteral("mimeType")).isString()) link += QStringLiteral(", ") + item.value(QStringLiteral("mimeType")).toString();
      if (item.value(QStringLiteral("size")).isDouble()) link += QStringLiteral(", %1 bytes").arg(item.value(QStringLiteral("size")).toInteger());
      parts.append(link + QLatin1Char(']'));
    } else {
      parts.append(QStringLiteral("[%1 content]").arg(type.isEmpty() ? QStringLiteral("unknown") : type));
    }
  }
  const QString text = parts.join(QLatin1Char('\n'));
  if (result.value(QStringLiteral("isError")) == QJsonValue(true)) {
    return QStringLiteral("The tool reported an error:\n") + text;
  }
  return text;
}

}  // namespace voza
