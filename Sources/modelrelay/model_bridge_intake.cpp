// The intake: one connection's bytes become one checked request, or a fixed
// rejection and the close of the connection.
#include "modelrelay/model_bridge_core.h"

#include "modelrelay/model_json.h"
#include "platform/constant_time.h"
#include "platform/spawn.h"
#include "platform/strict_utf8.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSet>
#include <QTcpSocket>

#include <sys/socket.h>

namespace sylvarin {

// Turns the bytes a client sends into one forwarded request or a refusal. Each read enters
// receive, which appends to the peer's buffer and asks step for a decision over the whole buffer;
// step has parse check the head once and then only compares lengths. The pure functions in
// ModelBridgeIntake touch no socket, while receive, reject and dropLingering act on the peer and
// recheck that it is still current, because a suspended coroutine can resume after the session or
// peer has gone.
std::optional<ModelBridgeRequest> ModelBridgeIntake::parse(const QByteArray& head, quint16 port, const QString& key,
                                                           qint64* oversized) {
  const std::optional<QString> text = strictUtf8(head);
  if (!text) return std::nullopt;
  const QStringList lines = text->split(QStringLiteral("\r\n"));
  const QStringList requestLine = lines.first().split(QChar(' '));
  // The split keeps empty parts, so a doubled space gives four parts and is refused.
  if (requestLine.size() != 3 || requestLine[2] != QLatin1String("HTTP/1.1")) return std::nullopt;
  const QString& method = requestLine[0];
  const QString& path = requestLine[1];
  const bool get = method == QLatin1String("GET") && path == QLatin1String("/v1/models");
  const bool post = method == QLatin1String("POST") && path == QLatin1String("/v1/chat/completions");
  if (!get && !post) return std::nullopt;

  QMap<QString, QString> headers;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QString& line = lines[i];
    if (line.isEmpty()) continue;
    const qsizetype colon = line.indexOf(QChar(':'));
    if (colon < 0) return std::nullopt;
    const QString name = line.left(colon).toLower();
    // Names are lower-cased first, so "Host" followed by "host" counts as a duplicate and refuses
    // the head; no later test has to choose between two values.
    if (name.isEmpty() || headers.contains(name)) return std::nullopt;
    headers.insert(name, ModelJSON::trimSpacesAndTabs(line.mid(colon + 1)));
  }
  // A missing host reads as a newline, which can never equal the expected address.
  if (headers.value(QStringLiteral("host"), QStringLiteral("\n")) != QStringLiteral("127.0.0.1:%1").arg(port))
    return std::nullopt;
  const auto authorization = headers.constFind(QStringLiteral("authorization"));
  if (authorization == headers.constEnd() ||
      !constantTimeEquals(authorization->toUtf8(), (QStringLiteral("Bearer ") + key).toUtf8()))
    return std::nullopt;
  // step finds the body's end from content-length alone, so a body framed by transfer-encoding
  // could not be measured.
  for (const char* refused : {"transfer-encoding", "origin", "cookie"})
    if (headers.contains(QLatin1String(refused))) return std::nullopt;
  const QString length = headers.value(QStringLiteral("content-length"), QStringLiteral("0"));
  // Eight digits at most keep the conversion below from overflowing. A nine-digit length therefore
  // fails here and gets the plain rejection, without the size message.
  if (length.isEmpty() || length.size() > 8) return std::nullopt;
  for (const QChar c : length)
    if (c < QChar('0') || c > QChar('9')) return std::nullopt;
  const qint64 size = length.toLongLong();
  // Tested only after the key, so a client without it never gets the explanatory reply.
  if (size > bodyLimit) {
    if (oversized) *oversized = size;
    return std::nullopt;
  }
  if (get && size != 0) return std::nullopt;
  if (post && (size < 1 || !headers.value(QStringLiteral("content-type")).startsWith(QLatin1String("application/json"))))
    return std::nullopt;
  return ModelBridgeRequest{method, path, size, head.size()};
}

QByteArray ModelBridgeIntake::rejection(int status) {
  return "HTTP/1.1 " + QByteArray::number(status) + " Request rejected\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The "3 MiB" is literal text while the byte count comes from bodyLimit (3,145,728); change both
// together.
QString ModelBridgeIntake::tooLargeSentence(qint64 declared) {
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  return QStringLiteral("The conversation is too large to send to the model: this request holds %1 bytes, and a "
                        "model request may carry at most 3 MiB (%2 bytes). Start a new conversation for the rest "
                        "of the work, or split the task into smaller ones.")
      .arg(english.toString(declared), english.toString(bodyLimit));
}

QByteArray ModelBridgeIntake::tooLarge(qint64 declared) {
  const QJsonObject error{{QStringLiteral("message"), tooLargeSentence(declared)},
                          {QStringLiteral("type"), QStringLiteral("request_too_large")}};
  const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("error"), error}}).toJson(QJsonDocument::Compact);
  return "HTTP/1.1 401 Request rejected\r\nContent-Type: application/json\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

ModelBridgeIntake::Step ModelBridgeIntake::step(const QByteArray& bytes, std::optional<ModelBridgeRequest>& request,
                                                bool ended, bool failed, quint16 port, const QString& key) {
  const auto rejectWith = [](int status) { return Step{Step::Action::reject, status}; };
  if (failed) return rejectWith(400);
  // bufferLimit equals headLimit plus bodyLimit (16,384 + 3,145,728), so the largest allowed
  // request still fits.
  if (bytes.size() > bufferLimit) return rejectWith(400);
  if (!request) {
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0) {
      if (bytes.size() > headLimit) return rejectWith(400);
    } else {
      const qsizetype headSize = end + 4;
      if (headSize > headLimit) return rejectWith(401);
      qint64 oversized = 0;
      // On failure `request` stays empty, so receive takes no slot for this peer; `oversized`
      // stays 0 unless the declared size was the reason.
      request = parse(bytes.left(headSize), port, key, &oversized);
      if (!request) return Step{Step::Action::reject, 401, oversized};
    }
  }
  if (request) {
    const qint64 expected = request->headerSize + request->size;
    // With a 200-byte head declaring 50 bytes, 249 bytes wait, 250 forward and 251 are rejected.
    // This comes before the test of `ended`, so a client that closes its write side right after a
    // complete request is still served.
    if (bytes.size() == expected) return Step{Step::Action::forward};
    if (bytes.size() > expected) return rejectWith(400);
  }
  if (ended) return Step{Step::Action::cancel};
  return Step{};
}

void ModelBridgeCore::receive(const SessionRef& session, const PeerRef& peer, const QByteArray& data, bool ended,
                              bool failed) {
  using namespace ModelBridgeIntake;
  // forward empties the buffer but leaves the parsed request in place, so bytes arriving later
  // must not reach step again.
  if (!isCurrent(session, peer) || peer->forwarded || peer->rejected) return;
  peer->bytes.append(data);
  const Step next = step(peer->bytes, peer->request, ended, failed, session->port, session->key);
  // A head that passed the key check takes a slot; with every slot taken the
  // connection is closed without a reply.
  if (peer->request && !admit(peer)) {
    cancel(peer, session);
    return;
  }
  switch (next.action) {
    case Step::Action::wait:
      return;
    case Step::Action::forward:
      return forward(session, peer, *peer->request);
    case Step::Action::reject:
      // No further receive: the connection only sends its rejection and closes.
      peer->rejected = true;
      peer->deadline.cancel();
      spawn(reject(this, session, peer, next.status, next.oversized));
      return;
    case Step::Action::cancel:
      cancel(peer, session);
      return;
  }
}

// Closing a socket whose received bytes were never read makes the kernel
// answer with a reset, which can destroy the rejection before the client has
// read it (a body refused for its size, a pipelined request). So the write side
// is shut after the rejection, the rest is read and dropped until the client
// closes, and only a client that keeps sending past the limits is cut.
QCoro::Task<> ModelBridgeCore::reject(ModelBridgeCore* core, SessionRef session, PeerRef peer, int status,
                                      qint64 oversized) {
  bool sent = false;
  try {
    const QByteArray reply = oversized > 0 ? ModelBridgeIntake::tooLarge(oversized) : ModelBridgeIntake::rejection(status);
    // send returns only once the socket has handed over every byte, so the shutdown below cannot
    // cut the reply short. If it throws, `sent` stays false and the connection is closed at once.
    co_await send(core, session, peer, reply);
    sent = true;
  } catch (...) {
  }
  QTcpSocket* socket = peer->connection;
  if (!sent || !socket || !core->isCurrent(session, peer) || socket->socketDescriptor() < 0 ||
      ::shutdown(int(socket->socketDescriptor()), SHUT_WR) != 0) {
    core->cancel(peer, session);
    co_return;
  }
  peer->lingering = true;
  // Bytes that arrived while the reply was being sent are dropped now instead of waiting for
  // another read. This call may already close the peer, hence the check after it.
  core->dropLingering(session, peer);
  if (!core->isCurrent(session, peer)) co_return;
  const CancellationToken token = peer->linger.token();
  co_await core->settings_.clock->sleepFor(rejectionLinger, token);
  // A cancelled token means the linger was ended elsewhere; only a wait that ran its full time
  // closes the peer here.
  if (token.isCancelled()) co_return;
  core->cancel(peer, session);
}

// The count in `dropped` carries over between calls, so the limit covers the whole linger and not
// one read.
void ModelBridgeCore::dropLingering(const SessionRef& session, const PeerRef& peer) {
  QTcpSocket* socket = peer->connection;
  while (socket && isCurrent(session, peer) && socket->bytesAvailable() > 0) {
    const qint64 skipped = socket->skip(socket->bytesAvailable());
    // skip returns -1 on an error; without this exit the loop could spin on bytes it cannot
    // remove.
    if (skipped <= 0) break;
    peer->dropped += skipped;
    if (peer->dropped > rejectionDrainLimit) return cancel(peer, session);
  }
  if (!socket || peer->readFinished || socket->state() != QAbstractSocket::ConnectedState) cancel(peer, session);
}

}  // namespace sylvarin
