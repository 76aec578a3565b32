// The reply side of the bridge: one accepted request waits at the gate, passes
// the guard, goes unchanged to the upstream, and comes back as a chunked
// reply, with its diagnostics written at the end.
#include "modelrelay/model_bridge_core.h"

#include "cloud/private_json_file.h"
#include "cloud/voza_error.h"
#include "modelrelay/model_json.h"
#include "modelrelay/model_reply_observers.h"
#include "platform/spawn.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUrl>

namespace sylvarin {

namespace {

const QByteArray failureReply = "HTTP/1.1 502 Model unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The tool definitions of a JSON-object body: their count, the size of their
// compact form, and each one's name and size. No message text.
void describeTools(const QJsonObject& body, QJsonObject& record) {
  const QJsonValue toolsValue = body.value(QLatin1String("tools"));
  const QJsonArray tools = ModelJSON::isArrayOfObjects(toolsValue) ? toolsValue.toArray() : QJsonArray();
  QJsonArray described;
  for (const QJsonValue& tool : tools) {
    const QJsonValue name = tool.toObject().value(QLatin1String("function")).toObject().value(QLatin1String("name"));
    described.append(QJsonObject{{QStringLiteral("name"), name.isString() ? name.toString() : QString()},
                                 {QStringLiteral("bytes"), ModelJSON::canonical(tool.toObject()).size()}});
  }
  record.insert(QStringLiteral("tool_count"), tools.size());
  record.insert(QStringLiteral("tool_schema_bytes"), ModelJSON::canonical(tools).size());
  record.insert(QStringLiteral("tools"), described);
}

// The most of a refusal's body read for its message.
constexpr qsizetype refusalReadLimit = 64 * 1024;

QString refusalSentence(int status, const QString& message) {
  if (message.isEmpty()) return QStringLiteral("The model service refused the request (HTTP %1).").arg(status);
  return QStringLiteral("The model service refused the request (HTTP %1): %2").arg(status).arg(message);
}

QString streamErrorSentence(const QString& message) {
  if (message.isEmpty()) return QStringLiteral("The model service ended its answer with an error.");
  return QStringLiteral("The model service ended its answer with an error: %1").arg(message);
}

// A provider that never answered at all: no connection, a refused
// certificate or name, or a connection closed before any reply. The owner
// is told where the program looked, without any credentials in the address.
QString unreachableSentence(const QUrl& base) {
  return QStringLiteral("The model server could not be reached at %1. Check the service URL in Settings.")
      .arg(base.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
}

QString mediaTypeOf(const QString& contentType) {
  const qsizetype semicolon = contentType.indexOf(QChar(';'));
  return (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toLower();
}

}  // namespace

QCoro::Task<> ModelBridgeCore::drainLimit(std::shared_ptr<NativeModelRelay> relay, Clock* clock,
                                          CancellationToken token) {
  co_await clock->sleepFor(drainDeadline, token);
  if (token.isCancelled()) co_return;
  const std::shared_ptr<SSHModelConnection::Request> request = relay->request();
  if (request && !request->retired()) relay->cancel(true);
}

QCoro::Task<> ModelBridgeCore::relayIdleWatch(std::shared_ptr<NativeModelRelay> relay, Clock* clock,
                                              std::shared_ptr<RelayActivity> activity, CancellationToken token) {
  while (!token.isCancelled()) {
    const Clock::TimePoint deadline = activity->last + relayIdleLimit;
    const Clock::TimePoint now = clock->now();
    if (now >= deadline) {
      const QString limit = QStringLiteral("%1 seconds").arg(std::chrono::duration_cast<std::chrono::seconds>(relayIdleLimit).count());
      activity->overran = activity->headers
                              ? QStringLiteral("The model service sent nothing more for %1.").arg(limit)
                              : QStringLiteral("The model service did not begin its answer within %1.").arg(limit);
      relay->cancel(true);
      co_return;
    }
    co_await clock->sleepFor(std::chrono::duration_cast<Clock::Duration>(deadline - now), token);
  }
}

double ModelBridgeCore::secondsSince(Clock::TimePoint start) const {
  return std::chrono::duration<double>(settings_.clock->now() - start).count();
}

void ModelBridgeCore::forward(const SessionRef& session, const PeerRef& peer, const ModelBridgeRequest& request) {
  peer->forwarded = true;
  peer->deadline.cancel();
  auto relay = std::make_shared<NativeModelRelay>();
  relays_.insert(peer->id, relay);
  auto job = std::make_shared<Forward>();
  job->session = session;
  job->peer = peer;
  job->request = request;
  job->body = peer->bytes.mid(request.headerSize);
  peer->bytes = QByteArray();
  job->relay = relay;
  job->start = settings_.clock->now();
  job->diagnostics.insert(QStringLiteral("method"), request.method);
  job->diagnostics.insert(QStringLiteral("started_at"), double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
  job->diagnostics.insert(QStringLiteral("input_bytes"), job->body.size());
  if (request.method == QLatin1String("POST")) {
    try {
      job->strict.emplace(job->body);
    } catch (...) {
      // Refused where it is checked, with the error it always had.
    }
  }
  const QJsonDocument parsed = job->strict ? job->strict->document() : QJsonDocument::fromJson(job->body);
  if (parsed.isObject()) {
    describeTools(parsed.object(), job->diagnostics);
    if (request.method == QLatin1String("POST")) {
      const QJsonObject object = parsed.object();
      const QJsonValue budget = object.contains(QLatin1String("max_completion_tokens"))
                                    ? object.value(QLatin1String("max_completion_tokens"))
                                    : object.value(QLatin1String("max_tokens"));
      const std::optional<std::int64_t> n = vezivudInteger(budget);
      if (n && *n >= 1 && *n <= 1'000'000) lastRequestedOutputBudget_ = *n;
    }
  }
  // The disconnect watch: from here on any byte or the client's end cuts it.
  watchDisconnect(session, peer);
  session->forwards.insert(peer->id, SharedTask<void>::start(&ModelBridgeCore::forwarding, this, job));
}

QCoro::Task<> ModelBridgeCore::send(ModelBridgeCore* core, SessionRef session, PeerRef peer, QByteArray data) {
  if (!core->isCurrent(session, peer) || !peer->connection) throw OperationCancelled();
  QPointer<QTcpSocket> socket = peer->connection;
  if (socket->write(data) != data.size()) throw VozaError::invalidConnection();
  // Handed to the system now rather than on the event loop's next pass: an
  // event reaches the agent program as soon as it came, and the wait below
  // is only for a client that does not keep up.
  socket->flush();
  // Processed once the socket has handed every byte to the system: only then
  // is the next frame read (back-pressure to the upstream).
  while (socket && socket->bytesToWrite() > 0) {
    Promise<void> progress;
    QList<QMetaObject::Connection> connections;
    const auto wake = [progress]() mutable { progress.resolve(); };
    connections << QObject::connect(socket, &QTcpSocket::bytesWritten, socket, wake)
                << QObject::connect(socket, &QTcpSocket::disconnected, socket, wake)
                << QObject::connect(socket, &QTcpSocket::errorOccurred, socket, wake)
                << QObject::connect(socket, &QObject::destroyed, wake);
    co_await progress.wait();
    for (const auto& connection : connections) QObject::disconnect(connection);
    if (!socket || !core->isCurrent(session, peer) || socket->state() != QAbstractSocket::ConnectedState)
      throw OperationCancelled();
  }
  if (!socket || !core->isCurrent(session, peer)) throw OperationCancelled();
}

void ModelBridgeCore::writeDiagnostics(const QString& folder, const QUuid& id, const QJsonObject& record) {
  const QString name = QStringLiteral("model-request-%1.json").arg(id.toString(QUuid::WithoutBraces).toLower());
  try {
    PrivateJSONFile::write(ModelJSON::canonical(record), folder, name);
  } catch (...) {
    // A diagnostics file that cannot be written is skipped.
  }
}

QCoro::Task<> ModelBridgeCore::forwarding(CancellationToken, ModelBridgeCore* core, std::shared_ptr<Forward> job) {
  const SessionRef session = job->session;
  const PeerRef peer = job->peer;
  const bool post = job->request.method == QLatin1String("POST");
  const std::function<void(QString)> preview = session->preview;
  // The owner's key for the provider, where this bridge holds it: a message
  // of the provider is never passed on with it.
  const auto* direct = std::get_if<HTTPModelUpstream>(&session->upstream);
  const QByteArray secret = direct ? direct->key.toUtf8() : QByteArray();
  ModelSSETermination termination(secret);
  ModelReplyPreview replyPreview;
  // A provider's refusal: its status and the start of its body, read for
  // the message the provider wrote for the owner.
  int refusedStatus = 0;
  QByteArray refusal;
  bool errorReported = false;
  bool gateHeld = false;
  bool statusWritten = false;
  bool statusSent = false;
  bool finished = false;
  bool streamEnded = false;
  bool succeeded = false;
  bool statusRefused = false;
  bool headed = false;
  QString mediaType;
  QJsonObject& record = job->diagnostics;
  std::shared_ptr<RelayActivity> relayActivity;
  CancellationSource relayIdle;
  try {
    co_await session->gate.acquire(peer->id);
    gateHeld = true;
    if (post && session->context) {
      if (job->strict)
        session->context->verify(*job->strict);
      else
        session->context->verify(job->body);
    }
    // The upstream as the session holds it now (a resume may have replaced
    // the persistent connection).
    const ModelUpstream upstream = session->upstream;
    std::function<QCoro::Task<std::optional<ModelRelayFrame>>()> nextFrame;
    const bool relayed = !std::holds_alternative<HTTPModelUpstream>(upstream);
    if (relayed) {
      relayActivity = std::make_shared<RelayActivity>();
      relayActivity->last = core->settings_.clock->now();
      spawn(relayIdleWatch(job->relay, core->settings_.clock, relayActivity, relayIdle.token()));
    }
    if (const auto* http = std::get_if<HTTPModelUpstream>(&upstream)) {
      const HTTPModelRelay::Environment environment{core->network(), core->trusted_, core->settings_.clock};
      ModelHTTPFrames* frames =
          job->strict ? &job->relay->http->frames(*http, job->request.method, job->request.path, *job->strict,
                                                  environment)
                      : &job->relay->http->frames(*http, job->request.method, job->request.path, job->body,
                                                  environment);
      nextFrame = [frames] { return frames->next(); };
    } else if (const auto* ssh = std::get_if<SSHModelUpstream>(&upstream)) {
      SSHRelayFrames* frames =
          &job->relay->ssh->frames(ssh->command, ssh->launcher, ssh->lease, job->request.method, job->request.path,
                                   job->body, relayDeadlineSeconds, core->settings_.clock);
      nextFrame = [frames] { return frames->next(); };
    } else {
      const std::shared_ptr<SSHModelConnection> connection = std::get<ConnectionModelUpstream>(upstream).connection;
      const std::shared_ptr<SSHModelConnection::Request> request =
          job->relay->startRequest(*connection, job->request.method, job->request.path, job->body,
                                   relayDeadlineSeconds, core->settings_.clock);
      nextFrame = [request] { return request->frames().next(); };
    }
    while (true) {
      QCoro::Task<std::optional<ModelRelayFrame>> step = nextFrame();
      std::optional<ModelRelayFrame> frame;
      bool cutAfterEnd = false;
      try {
        frame = co_await std::move(step);
      } catch (...) {
        // After its terminal event the agent program holds the whole answer:
        // an upstream that breaks off before the end of its transfer costs
        // nothing more.
        if (!streamEnded || statusRefused) throw;
        cutAfterEnd = true;
      }
      if (cutAfterEnd || !frame) break;
      if (relayActivity) {
        relayActivity->last = core->settings_.clock->now();
        relayActivity->headers = relayActivity->headers || frame->kind == ModelRelayFrame::Kind::headers;
      }
      switch (frame->kind) {
        case ModelRelayFrame::Kind::headers: {
          headed = true;
          record.insert(QStringLiteral("headers_seconds"), core->secondsSince(job->start));
          core->lastUpstreamStatus_ = frame->status;
          if (statusWritten) throw VozaError::invalidResponse();
          if (post && (frame->status < 200 || frame->status > 299)) {
            // The provider answered, and its reply is whole as far as the
            // relay goes: on the persistent connection it may run to its
            // end, so one refusal of the provider does not cost the
            // connection every later request.
            statusRefused = true;
            refusedStatus = frame->status;
            job->relay->setDrainTerminal();
            // Its body is read to its end (bounded by the relay's limits)
            // for the provider's message; the agent program gets the
            // failure reply all the same.
            break;
          }
          mediaType = mediaTypeOf(frame->contentType);
          const QByteArray statusLine = "HTTP/1.1 " + QByteArray::number(frame->status) +
                                        " Model response\r\nContent-Type: " + frame->contentType.toUtf8() +
                                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nCache-Control: "
                                        "no-store\r\n\r\n";
          statusWritten = true;
          co_await send(core, session, peer, statusLine);
          statusSent = true;
          break;
        }
        case ModelRelayFrame::Kind::bytes: {
          if (!record.contains(QLatin1String("first_chunk_seconds")))
            record.insert(QStringLiteral("first_chunk_seconds"), core->secondsSince(job->start));
          if (statusRefused) {
            if (refusal.size() < refusalReadLimit) refusal += frame->data.left(refusalReadLimit - refusal.size());
            break;
          }
          if (!statusSent) throw VozaError::invalidResponse();
          const QByteArray chunk = QByteArray::number(frame->data.size(), 16) + "\r\n" + frame->data + "\r\n";
          const bool events = mediaType == QLatin1String("text/event-stream");
          if (events) {
            termination.feed(frame->data);
            if (termination.terminated()) job->relay->setDrainTerminal();
            // The provider ended its answer with an error after a head that
            // said 200: the turn has failed with the provider's words, and
            // the guard hears them before the agent program can report the
            // cut.
            if (termination.error() && !errorReported && post && !peer->interrupted && session->context) {
              errorReported = true;
              session->context->failUpstream(streamErrorSentence(*termination.error()));
            }
          }
          co_await send(core, session, peer, chunk);
          if (termination.terminated()) streamEnded = true;
          if (events) {
            if (const std::optional<QString> text = replyPreview.feed(frame->data)) {
              if (!text->isEmpty() && !record.contains(QLatin1String("first_reply_preview_seconds")))
                record.insert(QStringLiteral("first_reply_preview_seconds"), core->secondsSince(job->start));
              if (preview) preview(*text);
            }
          }
          break;
        }
        case ModelRelayFrame::Kind::finished:
          finished = true;
          break;
      }
    }
    if ((!finished && !streamEnded) || statusRefused) throw VozaError::invalidResponse();
    const QByteArray lastChunk = "0\r\n\r\n";
    co_await send(core, session, peer, lastChunk);
    succeeded = true;
  } catch (...) {
    // Handled below: a coroutine cannot wait inside a handler.
  }
  if (!succeeded) {
    if (post && !peer->interrupted && session->context) {
      if (statusRefused) {
        session->context->failUpstream(refusalSentence(refusedStatus, modelProviderMessage(refusal, secret)));
      } else if (!finished && !streamEnded) {
        const QString overran = relayActivity && !relayActivity->overran.isEmpty() ? relayActivity->overran
                                                                                    : job->relay->http->overran();
        if (overran.isEmpty() && !headed && direct)
          session->context->failUpstream(unreachableSentence(direct->base));
        else
          session->context->failUpstream(overran);
      }
    }
    if (!streamEnded && preview) preview(QString());
    job->relay->cancel(!streamEnded && !statusRefused);
    if (!statusWritten) {
      try {
        co_await send(core, session, peer, failureReply);
      } catch (...) {
      }
    }
  }
  // A persistent request left to drain after its terminal event is read out
  // here (its frames go nowhere): a reader that stopped taking them would
  // leave the relay blocked and the gate held until the request's deadline.
  if (const std::shared_ptr<SSHModelConnection::Request> request = job->relay->request();
      request && !request->retired()) {
    CancellationSource limit;
    spawn(drainLimit(job->relay, core->settings_.clock, limit.token()));
    try {
      while (true) {
        QCoro::Task<std::optional<ModelRelayFrame>> step = request->frames().next();
        const std::optional<ModelRelayFrame> frame = co_await std::move(step);
        if (!frame) break;
      }
    } catch (...) {
    }
    limit.cancel();
  }
  relayIdle.cancel();
  co_await job->relay->waitForRetirement();
  record.insert(QStringLiteral("elapsed_seconds"), core->secondsSince(job->start));
  record.insert(QStringLiteral("http_complete"), finished);
  if (!session->diagnostics.isEmpty()) writeDiagnostics(session->diagnostics, peer->id, record);
  if (gateHeld) session->gate.release(peer->id);
  QMetaObject::invokeMethod(
      core,
      [core, session, peer] {
        core->cancel(peer, session);
        session->forwards.remove(peer->id);
      },
      Qt::QueuedConnection);
}

}  // namespace sylvarin
