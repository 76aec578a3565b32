#include "modelrelay/http_model_relay.h"

#include "cloud/voza_error.h"
#include "modelrelay/http_response_reader.h"
#include "modelrelay/strict_json.h"
#include "modelrelay/upstream_connections.h"
#include "platform/cancellation_token.h"
#include "platform/sha256.h"
#include "platform/spawn.h"

#include <QAbstractSocket>
#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QSslSocket>

#include <algorithm>
#include <vector>

namespace sylvarin {

struct HTTPModelRelay::Transfer {
  UpstreamAddress address;
  QPointer<UpstreamConnections> connections;
  QPointer<QAbstractSocket> socket;
  QObject* context = nullptr;  // the network manager, which outlives the transfer
  bool get = false;
  // The request's head and body, written once.
  QByteArray request;
  HTTPResponseReader reader;
  // Body bytes read from the connection and not yet passed on.
  QByteArray incoming;
  bool closed = false;   // the connection ended (closed by either side, or failed)
  bool aborted = false;  // by the watchdog or a cancellation
  bool ended = false;    // the stream has stopped reading
  // Resolved at the connection's next news.
  std::optional<Promise<void>> news;
  QByteArray secret;
  // secret's prefix function: for each prefix, the length of its longest
  // proper prefix that is also its suffix.
  std::vector<qsizetype> borders;
  QByteArray pending;
  QByteArray chunk;
  qint64 received = 0;
  Clock* clock = nullptr;
  Clock::TimePoint started;
  Clock::TimePoint lastActivity;
  CancellationSource watchdog;
  // The bound the watchdog ended the transfer on, as a sentence for the owner.
  QString overran;
  // Resolved when the watchdog has returned: the relay retires only after it,
  // so no sleeper outlives the relay on the clock.
  Promise<void> watchdogEnded;
  // The receiver of the connection's signals while this transfer holds it;
  // last, so it goes first.
  std::unique_ptr<QObject> links;
};

namespace {

using Transfer = HTTPModelRelay::Transfer;

// Resumes the stream waiting for the connection's news, if it waits.
void wake(Transfer& transfer) {
  if (!transfer.news) return;
  Promise<void> news = *transfer.news;
  transfer.news.reset();
  news.resolve();
}

QCoro::Task<> connectionNews(std::shared_ptr<Transfer> transfer) {
  Promise<void> news;
  transfer->news = news;
  co_await news.wait();
}

// The transfer holds `socket` from now on. Bytes and the connection's
// readiness resume the stream on the stack of the socket's signal, so each
// event goes on without another pass of the event loop; the connection's end
// resumes it from the event loop.
void attach(Transfer& transfer, QAbstractSocket* socket) {
  transfer.socket = socket;
  transfer.closed = false;
  transfer.links = std::make_unique<QObject>();
  QObject* links = transfer.links.get();
  Transfer* held = &transfer;
  const auto now = [held] { wake(*held); };
  const auto later = [held, links] {
    held->closed = true;
    QMetaObject::invokeMethod(links, [held] { wake(*held); }, Qt::QueuedConnection);
  };
  QObject::connect(socket, &QAbstractSocket::readyRead, links, now);
  if (auto* tls = qobject_cast<QSslSocket*>(socket))
    QObject::connect(tls, &QSslSocket::encrypted, links, now);
  else
    QObject::connect(socket, &QAbstractSocket::connected, links, now);
  QObject::connect(socket, &QAbstractSocket::disconnected, links, later);
  QObject::connect(socket, &QAbstractSocket::errorOccurred, links, later);
  QObject::connect(socket, &QObject::destroyed, links, later);
}

// Lets go of the connection, returning it.
QAbstractSocket* detach(Transfer& transfer) {
  QAbstractSocket* socket = transfer.socket;
  transfer.links.reset();
  transfer.socket = nullptr;
  return socket;
}

bool ready(QAbstractSocket* socket) {
  if (!socket || socket->state() != QAbstractSocket::ConnectedState) return false;
  auto* tls = qobject_cast<QSslSocket*>(socket);
  return !tls || tls->isEncrypted();
}

// Reads what the connection holds into the response; whether it held anything.
bool readAvailable(Transfer& transfer) {
  if (!transfer.socket || transfer.socket->bytesAvailable() <= 0) return false;
  const QByteArray data = transfer.socket->readAll();
  transfer.reader.read(data, transfer.incoming);
  transfer.lastActivity = transfer.clock->now();
  return true;
}

// Ends the connection, and with it the stream's wait, from the event loop.
void abortTransfer(const std::shared_ptr<Transfer>& transfer) {
  transfer->aborted = true;
  if (transfer->socket) transfer->socket->abort();
  QMetaObject::invokeMethod(transfer->context, [transfer] { wake(*transfer); }, Qt::QueuedConnection);
}

// A success is 200 alone; a refusal of the service (4xx, 5xx) is reported
// with its status like the relay over SSH does, so that the forwarding's
// rules decide (a model list's error is relayed, a chat completion's is
// refused) and the failure's status reaches the execution's diagnostics.
// Redirects and other successes are never passed on.
bool reportedStatus(int status) { return status == 200 || (status >= 400 && status <= 599); }

std::vector<qsizetype> bordersOf(const QByteArray& secret) {
  std::vector<qsizetype> borders(size_t(secret.size()), 0);
  for (qsizetype i = 1, k = 0; i < secret.size(); ++i) {
    while (k > 0 && secret[i] != secret[k]) k = borders[size_t(k - 1)];
    if (secret[i] == secret[k]) ++k;
    borders[size_t(i)] = k;
  }
  return borders;
}

// The longest tail of `pending` that begins the key: only those bytes may
// still turn into the key with what follows, so only they wait. `pending`
// holds no whole key, so the tail is shorter than it.
qsizetype keyPrefixAtEnd(const QByteArray& pending, const QByteArray& secret, const std::vector<qsizetype>& borders) {
  const qsizetype from = std::max<qsizetype>(0, pending.size() - (secret.size() - 1));
  qsizetype matched = 0;
  for (qsizetype i = from; i < pending.size(); ++i) {
    while (matched > 0 && pending[i] != secret[matched]) matched = borders[size_t(matched - 1)];
    if (pending[i] == secret[matched]) ++matched;
    if (matched == secret.size()) matched = borders[size_t(matched - 1)];
  }
  return matched;
}

QString secondsText(Clock::Duration duration) {
  return QString::number(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) +
         QStringLiteral(" seconds");
}

QString mediaTypeOf(const QByteArray& contentType) {
  const qsizetype semicolon = contentType.indexOf(';');
  return QString::fromLatin1(semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed();
}

// The request line's target and the Host field of `url`.
QByteArray targetOf(const QUrl& url) {
  QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) target = "/";
  if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
  return target;
}

QByteArray hostFieldOf(const QUrl& url, bool tls) {
  QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
  if (host.contains(':')) host = '[' + host + ']';
  const int port = url.port();
  if (port >= 0 && port != (tls ? 443 : 80)) host += ':' + QByteArray::number(port);
  return host;
}

}  // namespace

ModelHTTPFrames& HTTPModelRelay::frames(const HTTPModelUpstream& upstream, const QString& method, const QString& path,
                                        const QByteArray& body, const Environment& environment) {
  return start(upstream, method, path, body, nullptr, environment);
}

ModelHTTPFrames& HTTPModelRelay::frames(const HTTPModelUpstream& upstream, const QString& method, const QString& path,
                                        const StrictJSONBody& body, const Environment& environment) {
  return start(upstream, method, path, body.bytes(), &body.document(), environment);
}

ModelHTTPFrames& HTTPModelRelay::start(const HTTPModelUpstream& upstream, const QString& method, const QString& path,
                                       const QByteArray& body, const QJsonDocument* read,
                                       const Environment& environment) {
  const QByteArray key = upstream.key.toUtf8();
  if (key.isEmpty() || key.size() > keyLimit || key.contains('\r') || key.contains('\n'))
    throw VozaError::invalidConnection();
  if (body.size() > bodyLimit) throw VozaError::invalidConnection();
  const bool get = method == QLatin1String("GET") && path == QLatin1String("/v1/models");
  const bool post = method == QLatin1String("POST") && path == QLatin1String("/v1/chat/completions");
  if (!get && !post) throw VozaError::invalidConnection();
  if (post) {
    // The strict reader: the model checked here is the model the service reads.
    const QJsonDocument document = read ? *read : readStrictJSONDocument(body);
    const QJsonValue model = document.object().value(QLatin1String("model"));
    if (!document.isObject() || !model.isString() || model.toString() != upstream.model)
      throw VozaError::invalidConnection();
  }
  if (!environment.network || !environment.clock) throw VozaError::invalidConnection();

  QUrl url = upstream.base;
  QString base = url.path();
  if (!base.endsWith(QChar('/'))) base += QChar('/');
  url.setPath(base + (get ? QStringLiteral("models") : QStringLiteral("chat/completions")));

  if (started_ || cancelled_) throw VozaError::invalidConnection();
  started_ = true;
  auto transfer = std::make_shared<Transfer>();
  const bool tls = url.scheme() == QLatin1String("https");
  transfer->address = {tls, url.host(), quint16(url.port(tls ? 443 : 80)), environment.trustedCertificates,
                       sha256Hex(key)};
  // Another scheme, or no host: the stream fails as a transfer that could
  // not start.
  if (!tls && url.scheme() != QLatin1String("http")) transfer->address.host.clear();
  transfer->connections = UpstreamConnections::of(environment.network);
  transfer->context = environment.network;
  transfer->get = get;
  // Only what the service needs: no cookie, no cached credentials, no
  // compression to undo; a redirect is a reply like any other.
  QByteArray& request = transfer->request;
  request = (get ? "GET " : "POST ") + targetOf(url) + " HTTP/1.1\r\nHost: " + hostFieldOf(url, tls) +
            "\r\nAuthorization: Bearer " + key + "\r\nContent-Type: application/json\r\nAccept: " +
            (get ? QByteArray("application/json") : QByteArray("text/event-stream, application/json")) +
            "\r\nUser-Agent: Mozilla/5.0\r\n";
  if (post) request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  request += "\r\n";
  if (post) request += body;
  transfer->secret = key;
  transfer->borders = bordersOf(key);
  transfer->clock = environment.clock;
  transfer->started = transfer->lastActivity = environment.clock->now();
  transfer_ = transfer;
  spawn(watch(transfer));
  spawn(stream(shared_from_this(), transfer));
  return channel_;
}

QCoro::Task<> HTTPModelRelay::watch(std::shared_ptr<Transfer> transfer) {
  const CancellationToken token = transfer->watchdog.token();
  while (!token.isCancelled()) {
    const Clock::TimePoint now = transfer->clock->now();
    const Clock::TimePoint deadline =
        std::min(transfer->lastActivity + idleTimeout, transfer->started + overallTimeout);
    if (now >= deadline) {
      transfer->watchdogEnded.resolve();
      if (!transfer->ended && !transfer->aborted) {
        if (now >= transfer->started + overallTimeout)
          transfer->overran = QStringLiteral("The model service did not finish its answer within %1.")
                                  .arg(secondsText(overallTimeout));
        else if (!transfer->reader.hasHead())
          transfer->overran = QStringLiteral("The model service did not begin its answer within %1.")
                                  .arg(secondsText(idleTimeout));
        else
          transfer->overran =
              QStringLiteral("The model service sent nothing more for %1.").arg(secondsText(idleTimeout));
        abortTransfer(transfer);
      }
      co_return;
    }
    const auto left = std::chrono::duration_cast<Clock::Duration>(deadline - now);
    co_await transfer->clock->sleepFor(left, token);
  }
  transfer->watchdogEnded.resolve();
}

QCoro::Task<> HTTPModelRelay::flush(std::shared_ptr<HTTPModelRelay> relay, std::shared_ptr<Transfer> transfer,
                                    bool final) {
  transfer->pending += transfer->chunk;
  transfer->chunk.clear();
  if (transfer->pending.indexOf(transfer->secret) >= 0) throw VozaError::invalidResponse();
  // Everything before a possible beginning of the key goes now: an event
  // is never held back for the next one unless its last bytes could start
  // the key.
  const qsizetype n = final ? transfer->pending.size()
                            : transfer->pending.size() -
                                  keyPrefixAtEnd(transfer->pending, transfer->secret, transfer->borders);
  if (n < 1) co_return;
  if (relay->cancelled_) throw OperationCancelled();
  ModelRelayFrame frame = ModelRelayFrame::bytes(transfer->pending.left(n));
  co_await relay->channel_.send(std::move(frame));
  transfer->pending.remove(0, n);
}

QCoro::Task<> HTTPModelRelay::stream(std::shared_ptr<HTTPModelRelay> relay, std::shared_ptr<Transfer> transfer) {
  using Step = HTTPResponseReader::Step;
  try {
    if (relay->cancelled_) throw OperationCancelled();
    if (transfer->address.host.isEmpty() || !transfer->connections) throw VozaError::invalidResponse();
    // A kept connection that failed before any byte of the request went out
    // is replaced by a new one. One the service closed just before the
    // request reached it: a request without a body goes once more on a new
    // connection. A body is never sent twice (the service would run the
    // turn twice).
    for (int attempt = 0;; ++attempt) {
      QAbstractSocket* socket = attempt == 0 ? transfer->connections->take(transfer->address) : nullptr;
      const bool reused = socket != nullptr;
      if (!socket) socket = transfer->connections->open(transfer->address);
      // Qt reads no further ahead than one piece while the relay waits.
      socket->setReadBufferSize(flushSize);
      attach(*transfer, socket);
      while (!ready(transfer->socket) && !transfer->closed && !transfer->aborted && !relay->cancelled_)
        co_await connectionNews(transfer);
      if (relay->cancelled_) throw OperationCancelled();
      if (transfer->aborted) throw VozaError::invalidResponse();
      const bool unwritten = !ready(transfer->socket) || transfer->socket->write(transfer->request) < 0;
      if (unwritten && reused && attempt == 0) {
        UpstreamConnections::close(detach(*transfer));
        continue;
      }
      // A refused certificate or name ends here too.
      if (unwritten) throw VozaError::invalidResponse();
      // A body goes once: nothing is left to send it again.
      if (!transfer->get) transfer->request = QByteArray();
      bool answered = false;
      while (!transfer->reader.hasHead() && transfer->reader.step() == Step::more) {
        if (relay->cancelled_) throw OperationCancelled();
        if (transfer->aborted) throw VozaError::invalidResponse();
        if (readAvailable(*transfer)) {
          answered = true;
          continue;
        }
        if (transfer->closed || !transfer->socket) break;
        co_await connectionNews(transfer);
      }
      if (transfer->reader.hasHead() || transfer->reader.step() == Step::failed) break;
      if (attempt == 0 && reused && transfer->get && !answered) {
        UpstreamConnections::close(detach(*transfer));
        continue;
      }
      throw VozaError::invalidResponse();
    }
    if (!transfer->reader.hasHead()) throw VozaError::invalidResponse();
    HTTPResponseReader& reader = transfer->reader;
    transfer->lastActivity = transfer->clock->now();
    const int status = reader.status();
    const QString mediaType = mediaTypeOf(reader.field("content-type"));
    const std::optional<qint64> declared = reader.contentLength();
    const QByteArray coding = reader.field("content-encoding");
    // A refusal is reported whatever its body is (a gateway's HTML page, a
    // plain-text rate limit): its status is what the owner is told; only a
    // success must be JSON or an event stream.
    const bool refusal = status >= 400 && status <= 599;
    if (!reportedStatus(status) || reader.fieldCount("content-type") > 1 ||
        (!refusal && mediaType != QLatin1String("application/json") && mediaType != QLatin1String("text/event-stream")) ||
        (declared && *declared > replyLimit) ||
        (!coding.isNull() && coding.compare("identity", Qt::CaseInsensitive) != 0)) {
      // Nothing of it is relayed; the connection may still serve the next
      // request once the rest of this response has gone by.
      if (reader.step() != Step::failed) {
        transfer->incoming.clear();
        transfer->connections->drain(transfer->address, detach(*transfer), reader);
      }
      throw VozaError::invalidResponse();
    }
    if (relay->cancelled_) throw OperationCancelled();
    ModelRelayFrame head = ModelRelayFrame::headers(status, mediaType);
    co_await relay->channel_.send(std::move(head));

    while (true) {
      if (relay->cancelled_) throw OperationCancelled();
      if (transfer->aborted) throw VozaError::invalidResponse();
      if (!transfer->incoming.isEmpty()) {
        const QByteArray data = std::exchange(transfer->incoming, QByteArray());
        qsizetype at = 0;
        while (at < data.size()) {
          const qsizetype room = flushSize - transfer->chunk.size();
          const qsizetype lineFeed = data.indexOf('\n', at);
          const bool line = lineFeed >= 0 && lineFeed - at < room;
          const qsizetype end = line ? lineFeed + 1 : at + std::min(room, data.size() - at);
          if (transfer->received + (end - at) > replyLimit) throw VozaError::invalidResponse();
          transfer->received += end - at;
          transfer->chunk.append(data.constData() + at, end - at);
          at = end;
          if (line || transfer->chunk.size() == flushSize) co_await flush(relay, transfer, false);
        }
        continue;
      }
      if (reader.step() == Step::failed) throw VozaError::invalidResponse();
      if (reader.step() == Step::complete) break;
      if (readAvailable(*transfer)) continue;
      if (transfer->closed || !transfer->socket) {
        // A body that runs to the connection's end is whole then; any other
        // ends too early.
        if (reader.closed() != Step::complete) throw VozaError::invalidResponse();
        continue;
      }
      co_await connectionNews(transfer);
    }
    co_await flush(relay, transfer, true);
    if (relay->cancelled_) throw OperationCancelled();
    // The connection carries the next request only when this response
    // allowed it and nothing followed it.
    if (reader.reusable() && transfer->socket && transfer->socket->bytesAvailable() == 0 && !transfer->closed)
      transfer->connections->keep(transfer->address, detach(*transfer));
    ModelRelayFrame end = ModelRelayFrame::finished();
    co_await relay->channel_.send(std::move(end));
    relay->channel_.finish();
  } catch (...) {
    relay->overran_ = transfer->overran;
    // A cancelled relay's stream ends as cancelled, whichever side noticed
    // first.
    if (relay->cancelled_)
      relay->channel_.finish(std::make_exception_ptr(OperationCancelled()));
    else
      relay->channel_.finish(std::make_exception_ptr(VozaError::invalidResponse()));
  }
  transfer->ended = true;
  transfer->watchdog.cancel();
  // A connection still held ends with the transfer: what is left of its
  // response is never read as the next one's.
  if (transfer->socket) UpstreamConnections::close(detach(*transfer));
  co_await transfer->watchdogEnded.wait();
  relay->transfer_.reset();
  relay->retired_ = true;
  relay->retirement_.resolve();
}

void HTTPModelRelay::cancel() {
  cancelled_ = true;
  // The reader and the streaming task resume from the event loop, never on
  // the stack of whoever cancels.
  const std::shared_ptr<Transfer> transfer = transfer_;
  QObject* context = transfer ? transfer->context : nullptr;
  const auto end = [self = shared_from_this(), transfer] {
    self->channel_.finish(std::make_exception_ptr(OperationCancelled()));
    if (transfer && !transfer->ended && !transfer->aborted) abortTransfer(transfer);
  };
  if (context)
    QMetaObject::invokeMethod(context, end, Qt::QueuedConnection);
  else
    channel_.finish(std::make_exception_ptr(OperationCancelled()));
}

QCoro::Task<> HTTPModelRelay::waitForRetirement() {
  if (!started_ || retired_) co_return;
  co_await retirement_.wait();
}

}  // namespace sylvarin
