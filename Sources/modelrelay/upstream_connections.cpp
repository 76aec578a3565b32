#include "modelrelay/upstream_connections.h"

#include <QCryptographicHash>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace sylvarin {

namespace {

bool usable(QAbstractSocket* socket) {
  // A connection with bytes still to read, or a request still going out (a
  // service may answer before the whole body arrived), carries no other one.
  if (!socket || socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0 ||
      socket->bytesToWrite() > 0)
    return false;
  auto* tls = qobject_cast<QSslSocket*>(socket);
  return !tls || tls->isEncrypted();
}

}  // namespace

QByteArray UpstreamAddress::key() const {
  QByteArray key = (tls ? "https " : "http ") + host.toUtf8() + ' ' + QByteArray::number(port);
  for (const QSslCertificate& authority : authorities)
    key += ' ' + authority.digest(QCryptographicHash::Sha256).toHex();
  return key;
}

UpstreamConnections::UpstreamConnections(QObject* owner) : QObject(owner) {}

UpstreamConnections* UpstreamConnections::of(QObject* owner) {
  if (auto* kept = owner->findChild<UpstreamConnections*>(QString(), Qt::FindDirectChildrenOnly)) return kept;
  return new UpstreamConnections(owner);
}

QAbstractSocket* UpstreamConnections::take(const UpstreamAddress& address) {
  const QByteArray key = address.key();
  while (true) {
    const auto at = idle_.find(key);
    if (at == idle_.end()) return nullptr;
    QPointer<QAbstractSocket> socket = at.value();
    idle_.erase(at);
    if (!socket) continue;
    QObject::disconnect(socket, nullptr, this, nullptr);
    if (usable(socket)) return socket;
    close(socket);
  }
}

QAbstractSocket* UpstreamConnections::open(const UpstreamAddress& address) {
  QAbstractSocket* socket = nullptr;
  QSslSocket* tls = nullptr;
  if (address.tls) {
    tls = new QSslSocket(this);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!address.authorities.isEmpty()) configuration.addCaCertificates(address.authorities);
    configuration.setAllowedNextProtocols({QByteArray(QSslConfiguration::NextProtocolHttp1_1)});
    tls->setSslConfiguration(configuration);
    socket = tls;
  } else {
    socket = new QTcpSocket(this);
  }
  socket->setProxy(QNetworkProxy::NoProxy);
  // Nothing of a request or of the handshake waits for the peer's
  // acknowledgement of the segment before.
  const auto noDelay = [socket] {
    const int on = 1;
    if (socket->socketDescriptor() >= 0)
      ::setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  };
  QObject::connect(socket, &QAbstractSocket::connected, socket, noDelay);
  if (tls) QObject::connect(tls, &QSslSocket::encrypted, socket, noDelay);
  // The peer's name is the host's: connectToHostEncrypted checks the
  // certificate against it, and a handshake with any error fails.
  if (tls)
    tls->connectToHostEncrypted(address.host, address.port);
  else
    socket->connectToHost(address.host, address.port);
  return socket;
}

void UpstreamConnections::keep(const UpstreamAddress& address, QAbstractSocket* socket) {
  const QByteArray key = address.key();
  if (!usable(socket) || idle_.count(key) >= keptLimit) {
    close(socket);
    return;
  }
  QPointer<QAbstractSocket> kept(socket);
  // An idle connection the service closes, or on which it sends anything
  // nobody asked for, is let go.
  const auto drop = [this, kept] {
    if (kept) this->drop(kept);
  };
  QObject::connect(socket, &QAbstractSocket::readyRead, this, drop);
  QObject::connect(socket, &QAbstractSocket::disconnected, this, drop);
  QObject::connect(socket, &QAbstractSocket::errorOccurred, this, drop);
  idle_.insert(key, kept);
}

void UpstreamConnections::drop(QAbstractSocket* socket) {
  for (auto at = idle_.begin(); at != idle_.end();) {
    if (!at.value() || at.value() == socket)
      at = idle_.erase(at);
    else
      ++at;
  }
  QObject::disconnect(socket, nullptr, this, nullptr);
  close(socket);
}

void UpstreamConnections::drain(const UpstreamAddress& address, QAbstractSocket* socket, HTTPResponseReader reader) {
  if (!socket) return;
  struct Drain : QObject {
    HTTPResponseReader reader;
    qsizetype discarded = 0;
  };
  auto* state = new Drain;
  state->setParent(socket);
  state->reader = std::move(reader);
  QPointer<QAbstractSocket> guarded(socket);
  const auto settle = [this, address, guarded, state](bool keepIt) {
    if (!guarded) return;
    delete state;
    if (keepIt)
      keep(address, guarded);
    else
      close(guarded);
  };
  const auto readMore = [guarded, state, settle] {
    if (!guarded) return;
    QByteArray discarded;
    while (guarded->bytesAvailable() > 0 && state->reader.step() == HTTPResponseReader::Step::more) {
      discarded.clear();
      state->reader.read(guarded->read(64 * 1024), discarded);
      state->discarded += discarded.size();
      if (state->discarded > drainLimit) return settle(false);
    }
    if (state->reader.step() == HTTPResponseReader::Step::complete)
      settle(state->reader.reusable() && guarded->bytesAvailable() == 0);
    else if (state->reader.step() == HTTPResponseReader::Step::failed)
      settle(false);
  };
  const auto ended = [settle] { settle(false); };
  if (state->reader.step() != HTTPResponseReader::Step::more) {
    readMore();
    return;
  }
  QObject::connect(socket, &QAbstractSocket::readyRead, state, readMore);
  QObject::connect(socket, &QAbstractSocket::disconnected, state, ended);
  QObject::connect(socket, &QAbstractSocket::errorOccurred, state, ended);
  QTimer::singleShot(drainTime, state, ended);
  readMore();
}

void UpstreamConnections::close(QAbstractSocket* socket) {
  if (!socket) return;
  socket->abort();
  socket->deleteLater();
}

}  // namespace sylvarin
