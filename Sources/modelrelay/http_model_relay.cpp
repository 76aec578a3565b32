#include "modelrelay/http_model_relay.h"

#include "cloud/guarded_request.h"
#include "cloud/network_reply_steps.h"
#include "cloud/voza_error.h"
#include "modelrelay/strict_json.h"
#include "modelrelay/upstream_no_delay.h"
#include "platform/cancellation_token.h"
#include "platform/spawn.h"

#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include <algorithm>
#include <vector>

namespace sylvarin {

struct HTTPModelRelay::Transfer {
  QPointer<QNetworkReply> reply;
  QObject* context = nullptr;  // the network manager, which outlives the reply
  QByteArray secret;
  // secret's prefix function: for each prefix, the length of its longest
  // proper prefix that is also its suffix.
  std::vector<qsizetype> borders;
  QByteArray pending;
  QByteArray chunk;
  qint64 received = 0;
  quint16 port = 0;  // the service's
  Clock* clock = nullptr;
  Clock::TimePoint started;
  Clock::TimePoint lastActivity;
  CancellationSource watchdog;
  // The bound the watchdog ended the transfer on, as a sentence for the owner.
  QString overran;
  // Resolved when the watchdog has returned: the relay retires only after it,
  // so no sleeper outlives the relay on the clock.
  Promise<void> watchdogEnded;
  // True while the stream runs on the stack of one of the reply's signals:
  // the reply must then outlive the signal.
  std::shared_ptr<bool> insideReadyRead = std::make_shared<bool>(false);
};

namespace {

// Resumes once the reply has news: its head, body bytes, its end, or its
// destruction. The head and body bytes resume the waiter on the stack of the
// reply's signal, so they go on without another pass of the event loop
// (`inside` tells it is there, and the reply may then only be deleted
// later); the end and the destruction resume it from the event loop.
QCoro::Task<> replyActivity(QPointer<QNetworkReply> reply, QObject* context, std::shared_ptr<bool> inside) {
  if (!reply) co_return;
  Promise<void> news;
  QList<QMetaObject::Connection> connections;
  const auto wake = [news, context] {
    QMetaObject::invokeMethod(context, [news]() mutable { news.resolve(); }, Qt::QueuedConnection);
  };
  const auto now = [news, inside]() mutable {
    const bool outer = *inside;
    *inside = true;
    news.resolve();
    *inside = outer;
  };
  connections << QObject::connect(reply, &QNetworkReply::readyRead, context, now)
              << QObject::connect(reply, &QNetworkReply::metaDataChanged, context, now)
              << QObject::connect(reply, &QNetworkReply::finished, context, wake)
              << QObject::connect(reply, &QObject::destroyed, context, wake);
  co_await news.wait();
  for (const auto& connection : connections) QObject::disconnect(connection);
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

// Qt reports a refusal's status as the reply's error too (the content and
// server error ranges, and 400 as an invalid operation of the protocol);
// only a failure of the transfer itself fails it.
bool completed(QNetworkReply::NetworkError error, int status) {
  if (error == QNetworkReply::NoError) return true;
  if (status < 400) return false;
  if (status == 400 && error == QNetworkReply::ProtocolInvalidOperationError) return true;
  return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
         (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

bool hasHead(QNetworkReply* reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(); }

QString secondsText(Clock::Duration duration) {
  return QString::number(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) +
         QStringLiteral(" seconds");
}

QString mediaTypeOf(const QByteArray& contentType) {
  const qsizetype semicolon = contentType.indexOf(';');
  return QString::fromLatin1(semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed();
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

  QUrl url = upstream.base;
  QString base = url.path();
  if (!base.endsWith(QChar('/'))) base += QChar('/');
  url.setPath(base + (get ? QStringLiteral("models") : QStringLiteral("chat/completions")));
  QNetworkRequest request = guardedRequest(url, environment.trustedCertificates);
  request.setRawHeader("Authorization", QByteArray("Bearer ") + key);
  request.setRawHeader("Content-Type", "application/json");
  request.setRawHeader("Accept", get ? QByteArray("application/json") : QByteArray("text/event-stream, application/json"));

  if (started_ || cancelled_) throw VozaError::invalidConnection();
  started_ = true;
  auto transfer = std::make_shared<Transfer>();
  transfer->secret = key;
  transfer->port = quint16(url.port(url.scheme() == QLatin1String("http") ? 80 : 443));
  transfer->borders = bordersOf(key);
  transfer->clock = environment.clock;
  transfer->started = transfer->lastActivity = environment.clock->now();
  QNetworkReply* reply = nullptr;
  if (get) {
    reply = environment.network->get(request);
  } else {
    // A body Qt cannot read twice: when the connection closes after the
    // request went out and before any answer, Qt would send it again (and
    // the provider would run the turn twice); with it the transfer fails.
    // Its declared length lets Qt send it as it reads it, unbuffered.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto* upload = new OneShotBody(body);
    reply = environment.network->post(request, upload);
    upload->setParent(reply);
  }
  reply->setReadBufferSize(flushSize);
  transfer->reply = reply;
  transfer->context = environment.network;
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
      if (transfer->reply && !transfer->reply->isFinished() && transfer->reply->error() == QNetworkReply::NoError) {
        if (now >= transfer->started + overallTimeout)
          transfer->overran = QStringLiteral("The model service did not finish its answer within %1.")
                                  .arg(secondsText(overallTimeout));
        else if (!hasHead(transfer->reply))
          transfer->overran = QStringLiteral("The model service did not begin its answer within %1.")
                                  .arg(secondsText(idleTimeout));
        else
          transfer->overran =
              QStringLiteral("The model service sent nothing more for %1.").arg(secondsText(idleTimeout));
        transfer->reply->abort();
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
  try {
    if (relay->cancelled_) throw OperationCancelled();
    while (transfer->reply && !hasHead(transfer->reply) && !transfer->reply->isFinished())
      co_await replyActivity(transfer->reply, transfer->context, transfer->insideReadyRead);
    QNetworkReply* reply = transfer->reply;
    if (!reply || !hasHead(reply)) throw VozaError::invalidResponse();
    transfer->lastActivity = transfer->clock->now();
    int status = 0;
    {
      // The connection that carried this request is established now and is
      // the one the next request reuses: from then on its writes go out at
      // once. Done when this scope ends, whichever way, so that the head
      // is on its way to the client first (the scan of the process's
      // descriptors costs about a tenth of a millisecond).
      const struct NoDelayAfterwards {
        quint16 port;
        ~NoDelayAfterwards() { disableNagleOnConnectionsTo(port); }
      } noDelay{transfer->port};
      status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      const QString mediaType = mediaTypeOf(reply->rawHeader("Content-Type"));
      const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
      if (!reportedStatus(status) ||
          (mediaType != QLatin1String("application/json") && mediaType != QLatin1String("text/event-stream")) ||
          (declared.isValid() && declared.toLongLong() > replyLimit))
        throw VozaError::invalidResponse();
      if (relay->cancelled_) throw OperationCancelled();
      ModelRelayFrame head = ModelRelayFrame::headers(status, mediaType);
      co_await relay->channel_.send(std::move(head));
    }

    while (true) {
      if (relay->cancelled_ || !transfer->reply) throw OperationCancelled();
      if (transfer->reply->bytesAvailable() > 0) {
        const QByteArray data = transfer->reply->read(flushSize);
        transfer->lastActivity = transfer->clock->now();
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
      if (transfer->reply->isFinished()) {
        if (!completed(transfer->reply->error(), status)) throw VozaError::invalidResponse();
        break;
      }
      co_await replyActivity(transfer->reply, transfer->context, transfer->insideReadyRead);
    }
    co_await flush(relay, transfer, true);
    if (relay->cancelled_) throw OperationCancelled();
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
  transfer->watchdog.cancel();
  // Deleting a reply that still runs ends its transfer without reporting an
  // error a second time (an abort would, after an error status). Inside one
  // of its signals it goes once the signal has returned.
  if (transfer->reply && *transfer->insideReadyRead)
    transfer->reply->deleteLater();
  else
    delete transfer->reply.data();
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
  QObject* context = transfer && transfer->reply ? transfer->reply->manager() : nullptr;
  const auto end = [self = shared_from_this(), transfer] {
    self->channel_.finish(std::make_exception_ptr(OperationCancelled()));
    if (transfer && transfer->reply && !transfer->reply->isFinished() &&
        transfer->reply->error() == QNetworkReply::NoError)
      transfer->reply->abort();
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
