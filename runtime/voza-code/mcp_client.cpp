/*
 * Runs one server process and talks to it through a coroutine. start wires the process signals,
 * launches it and spawns discover, which goes through request for the handshake and each tool
 * page. request parks a pending reply in waiting_ under a fresh id; onOutput, a timer or onEnded
 * takes the entry out and resolves it, whichever comes first. settle lets the first outcome become
 * the final state.
 */
#include "mcp_client.h"

#include "spawn_task.h"

#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QTimer>

namespace voza {

McpClient::McpClient(QString name, QString command, QStringList arguments, qint64 requestMs, QObject* parent)
    : QObject(parent),
      name_(std::move(name)),
      command_(std::move(command)),
      arguments_(std::move(arguments)),
      requestMs_(requestMs) {}

McpClient::~McpClient() {
  // Must come first: waitForFinished can emit finished, and onEnded would then call settled and
  // resume waiting requests in the middle of destruction.
  process_.disconnect(this);
  if (process_.state() != QProcess::NotRunning) {
    // Closing its input tells the server to leave; it gets 500 ms before the kill and another 500
    // ms to be reaped.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(500)) {
      process_.kill();
      process_.waitForFinished(500);
    }
  }
}

void McpClient::start() {
  QProcessEnvironment environment;
  const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "PATH"}) {
    const QString key = QString::fromLatin1(name);
    if (own.contains(key)) environment.insert(key, own.value(key));
  }
  process_.setProcessEnvironment(environment);
  process_.setProgram(command_);
  process_.setArguments(arguments_);
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  process_.setStandardErrorFile(QProcess::nullDevice());
  connect(&process_, &QProcess::readyReadStandardOutput, this, &McpClient::onOutput);
  connect(&process_, &QProcess::finished, this, &McpClient::onEnded);
  // A process that never started emits no finished signal, so this path has to fail the waiting
  // requests.
  connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) onEnded();
  });
  process_.start(QIODevice::ReadWrite);
  spawnTask(discover());
}

QCoro::Task<> McpClient::discover() {
  // Each awaited call in a statement of its own: g++ 12 mishandles
  // temporaries that live across a co_await in one full-expression.
  const QString initialize = QStringLiteral("initialize");
  const QJsonObject hello{{QStringLiteral("protocolVersion"), QStringLiteral("2025-11-25")},
                          {QStringLiteral("capabilities"), QJsonObject()},
                          {QStringLiteral("clientInfo"),
                           QJsonObject{{QStringLiteral("name"), QStringLiteral("voza-code")}, {QStringLiteral("version"), QStringLiteral("0.1.0")}}}};
  QCoro::Task<Reply> greeting = request(initialize, hello, requestMs_);
  const Reply initialized = co_await std::move(greeting);
  if (!initialized.ok) {
    settle(State::failed);
    co_return;
  }
  // Goes out after the initialize reply and before the first listing. It has no id, so nothing
  // waits for an answer.
  send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), QStringLiteral("notifications/initialized")}});
  QJsonValue cursor;
  QJsonArray tools;
  // The bound keeps a server that hands out cursors without end from holding discovery open; after
  // 1000 pages the state becomes failed.
  for (int page = 0; page < 1000; ++page) {
    QJsonObject params;
    if (cursor.isString()) params.insert(QStringLiteral("cursor"), cursor);
    const QString list = QStringLiteral("tools/list");
    QCoro::Task<Reply> listing = request(list, params, requestMs_);
    const Reply listed = co_await std::move(listing);
    if (!listed.ok) {
      settle(State::failed);
      co_return;
    }
    for (const QJsonValue& tool : listed.result.value(QStringLiteral("tools")).toArray()) tools.append(tool);
    cursor = listed.result.value(QStringLiteral("nextCursor"));
    // A missing, non-string or empty cursor marks the last page. tools_ is filled before settle,
    // so the settled callback sees the full list; a failed listing publishes none of its pages.
    if (!cursor.isString() || cursor.toString().isEmpty()) {
      tools_ = tools;
      settle(State::completed);
      co_return;
    }
  }
  settle(State::failed);
}

void McpClient::settle(State state) {
  // When the server dies during discovery, onEnded settles first and the resumed discover settles
  // again; the second call stops here.
  if (state_ != State::inProgress) return;
  state_ = state;
  if (std::function<void()> told = std::move(settled)) told();
}

QCoro::Task<McpClient::Reply> McpClient::request(QString method, QJsonObject params, qint64 limitMs) {
  if (ended_) co_return Reply{};
  const qint64 id = ++sequence_;
  Later<Reply> reply;
  // Registered before the message is sent, so the answer finds its entry.
  waiting_.emplace(id, reply);
  QTimer::singleShot(std::chrono::milliseconds(limitMs), this, [this, id] {
    const auto found = waiting_.find(id);
    if (found == waiting_.end()) return;
    Later<Reply> late = found->second;
    waiting_.erase(found);
    late.set(Reply{false, {}, true});
  });
  send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                   {QStringLiteral("id"), id},
                   {QStringLiteral("method"), method},
                   {QStringLiteral("params"), params}});
  co_return co_await reply;
}

void McpClient::send(const QJsonObject& message) {
  if (ended_) return;
  process_.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
}

void McpClient::onOutput() {
  buffer_ += process_.readAllStandardOutput();
  for (;;) {
    const qsizetype end = buffer_.indexOf('\n');
    if (end < 0) return;
    const QJsonObject message = QJsonDocument::fromJson(buffer_.left(end)).object();
    buffer_.remove(0, end + 1);
    const QJsonValue id = message.value(QStringLiteral("id"));
    // Skips notifications, the server's own requests and lines that are not JSON objects, which
    // parse to an object without an id.
    if (!id.isDouble() || message.contains(QStringLiteral("method"))) continue;
    const auto found = waiting_.find(id.toInteger());
    if (found == waiting_.end()) continue;
    Later<Reply> reply = found->second;
    waiting_.erase(found);
    const QJsonValue result = message.value(QStringLiteral("result"));
    reply.set(Reply{result.isObject() && !message.contains(QStringLiteral("error")), result.toObject()});
  }
}

void McpClient::onEnded() {
  if (ended_) return;
  // Set before the replies are resolved, so a request made by resumed code fails at once instead
  // of waiting on a dead process.
  ended_ = true;
  settle(State::failed);
  // The loop walks a local map, so resumed code cannot change it underneath.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [id, reply] : waiting) reply.set(Reply{});
}

}  // namespace voza
