/*
 * Runs a listener on the loopback address for one session and passes what its clients send towards
 * a model service, reached directly or through an SSHModelConnection. startSession() builds the
 * session with its key, upstream and port, and accept() turns each admitted socket into a Peer
 * with two deadlines. The socket's signals lead to readable(), which feeds receive() until the
 * request is forwarded and from then on watches for the client leaving. cancel() ends one peer,
 * interruptGeneration() ends the current ones but keeps the listener, and stop() ends the bridge
 * for good. Handlers and timers check isCurrent() before they act, because a peer or session may
 * have gone in the meantime.
 */
#include "modelrelay/model_bridge_core.h"

#include "cloud/build_settings.h"
#include "cloud/voza_error.h"
#include "modelrelay/upstream_connections.h"
#include "platform/private_directory.h"
#include "platform/tls_library.h"
#include "platform/secure_random.h"
#include "platform/socket_peer.h"
#include "platform/spawn.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace sylvarin {

namespace {

// No configured path means no extra authorities. The path is taken literally, so a * or ? in it is
// not a pattern.
QList<QSslCertificate> buildCertificates() {
  const QString path = BuildSettings::cloudCaFile();
  if (path.isEmpty()) return {};
  return QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
}

// lstat() looks at the path itself, so a symbolic link to a directory is refused. The directory
// must belong to the effective user and give group and others nothing: mode 0700 passes, while
// 0750 fails because 0750 & 077 is 050.
bool isPrivateDirectory(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

// trusted_ reads the member settings_, as the parameter has been moved from by then, so settings_
// must be declared before trusted_.
ModelBridgeCore::ModelBridgeCore(VextrelBridgeSettings settings)
    : settings_(std::move(settings)), trusted_(buildCertificates() + settings_.extraCertificates) {}

ModelBridgeCore::~ModelBridgeCore() = default;

// Made on first use and then shared by later calls. A manager from the factory gets the same
// parent, proxy, redirect and cache settings as a default one.
QNetworkAccessManager* ModelBridgeCore::network() {
  if (!network_) {
    keepTlsLibraryThroughExit();  // done before main already; the call keeps the guard linked in
    network_ = settings_.networkFactory ? settings_.networkFactory() : new QNetworkAccessManager();
    network_->setParent(this);
    // Straight to the service: no proxy, redirects come back as replies, and
    // nothing is kept on disk.
    network_->setProxy(QNetworkProxy::NoProxy);
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    network_->setCache(nullptr);
  }
  return network_;
}

LocalModelEndpoint ModelBridgeCore::startSession(const std::function<ModelUpstream(const QString&)>& makeUpstream,
                                                 const std::function<void()>& dropUpstream, const QString& root,
                                                 std::shared_ptr<ModelContextGuard> context) {
  if (started_ || closed_ || session_) throw VozaError::invalidConnection();
  // Set before anything below can throw, so a start that failed can't be tried again on this
  // bridge.
  started_ = true;
  makePrivateDirectories(root);
  // Checked after the directories are made, since the root may have existed before with another
  // owner or mode.
  if (!isPrivateDirectory(root)) throw VozaError::invalidConnection();
  QByteArray random;
  try {
    random = secureRandomBytes(32);
  } catch (const std::exception&) {
    throw VozaError::invalidConnection();
  }
  auto session = std::make_shared<Session>();
  // 32 random bytes become 44 Base64 characters, the key the endpoint hands to the client.
  session->key = QString::fromLatin1(random.toBase64());
  // Made before the listener, so a failure to listen has to undo it through dropUpstream().
  session->upstream = makeUpstream(root);
  session->context = std::move(context);

  // Qt's listener is ready (or not) when listen() returns.
  auto* listener = new QTcpServer(this);
  // Port 0 lets the system pick a free port, which is read back below for the endpoint's URL.
  if (!listener->listen(QHostAddress(QHostAddress::LocalHost), 0) || listener->serverPort() == 0) {
    delete listener;
    dropUpstream();
    throw VozaError::invalidConnection();
  }
  session->port = listener->serverPort();
  session_ = session;
  listener_ = listener;
  // Connected before control returns to the event loop, which is what reports new connections, so
  // the first client isn't missed.
  connect(listener, &QTcpServer::newConnection, this, [this, session] { accept(session); });
  connect(listener, &QTcpServer::acceptError, this, [this, session] {
    if (isCurrent(session)) failStartup();
  });
  return LocalModelEndpoint{QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(session->port)), session->key};
}

QCoro::Task<LocalModelEndpoint> ModelBridgeCore::start(HTTPModelUpstream upstream, QString root,
                                                        std::shared_ptr<ModelContextGuard> context) {
  // A direct upstream holds nothing yet, so there is nothing to drop when listening fails.
  co_return startSession([upstream](const QString&) { return ModelUpstream(upstream); }, [] {}, root,
                         std::move(context));
}

QCoro::Task<LocalModelEndpoint> ModelBridgeCore::startConnection(ModelRelayCommand command, QString launcher,
                                                                  QString root,
                                                                  std::shared_ptr<ModelContextGuard> context,
                                                                  QString diagnostics,
                                                                  std::shared_ptr<SSHModelConnection> prepared) {
  std::shared_ptr<SSHModelConnection> made;
  const auto makeUpstream = [&](const QString& folder) {
    // A prepared connection is used as it is, and then made stays null; otherwise one is made with
    // its lock file inside the session's folder.
    std::shared_ptr<SSHModelConnection> connection = prepared;
    if (!connection) {
      connection = SSHModelConnection::make(command, launcher, folder + QStringLiteral("/model-relay.lock"));
      made = connection;
    }
    connection->prepare();
    return ModelUpstream(ConnectionModelUpstream{connection});
  };
  // A new connection that no session holds would keep its relay, and with
  // it the lease, so every later start would fail. A prepared one stays the
  // caller's.
  const auto dropUpstream = [&] {
    if (made) made->close();
  };
  const LocalModelEndpoint endpoint = startSession(makeUpstream, dropUpstream, root, std::move(context));
  if (session_) session_->diagnostics = diagnostics;
  co_return endpoint;
}

// Null both without a session and for a direct upstream, so callers must test the result.
std::shared_ptr<SSHModelConnection> ModelBridgeCore::connectionOf(const SessionRef& session) {
  if (!session) return nullptr;
  if (const auto* upstream = std::get_if<ConnectionModelUpstream>(&session->upstream)) return upstream->connection;
  return nullptr;
}

// stop() is a coroutine and the caller is a signal handler that can't wait, so it runs as a task
// of its own.
void ModelBridgeCore::failStartup() { spawn(stop()); }

void ModelBridgeCore::setDiagnostics(const QString& folder) {
  if (session_) session_->diagnostics = folder;
}

void ModelBridgeCore::setReplyPreview(std::function<void(QString)> preview) {
  if (session_) session_->preview = std::move(preview);
}

QMap<QString, qint64> ModelBridgeCore::failureMetadata() const {
  return {{QStringLiteral("upstream_status"), lastUpstreamStatus_},
          {QStringLiteral("requested_output_budget"), lastRequestedOutputBudget_}};
}

void ModelBridgeCore::accept(const SessionRef& session) {
  while (listener_ && listener_->hasPendingConnections()) {
    QTcpSocket* socket = listener_->nextPendingConnection();
    // The loopback port is open to every account on the machine: another
    // user's connection is refused before it is read, so it can neither
    // learn anything nor take one of the slots.
    const auto unadmitted =
        std::count_if(peers_.cbegin(), peers_.cend(), [](const PeerRef& p) { return !p->admitted; });
    // The count is taken anew for each socket, because the pass before may have added a peer. A
    // refused socket leaves no Peer, deadline or handler behind.
    if (!isCurrent(session) || session->steeringPaused || unadmitted >= unadmittedLimit ||
        !socketPeerIsThisUser(int(socket->socketDescriptor()))) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto peer = std::make_shared<Peer>();
    peer->id = QUuid::createUuid();
    peer->connection = socket;
    // The socket comes as a child of the listener; under the bridge it no longer depends on the
    // listener's life.
    socket->setParent(this);
    // Bounds what Qt buffers for a client that sends faster than it is read; the rest waits in the
    // system's socket buffer.
    socket->setReadBufferSize(ModelBridgeIntake::receiveLimit);
    // Each chunk of a streamed reply goes out at once, not held for the
    // acknowledgement of the one before.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    peers_.insert(peer->id, peer);
    connect(socket, &QTcpSocket::readyRead, this, [this, session, peer] { readable(session, peer); });
    // The client's end is noted first, so that readable() can pass it on together with the last
    // bytes.
    connect(socket, &QTcpSocket::readChannelFinished, this, [this, session, peer] {
      peer->readFinished = true;
      readable(session, peer);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, session, peer] {
      peer->readFinished = true;
      readable(session, peer);
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, session, peer](QAbstractSocket::SocketError error) {
      if (!isCurrent(session, peer)) return;
      // The client closing is an ordinary end of input. Another error is reported through
      // receive() while the request is neither forwarded nor rejected, and ends the peer after
      // that.
      if (error == QAbstractSocket::RemoteHostClosedError) {
        peer->readFinished = true;
        readable(session, peer);
      } else if (!peer->forwarded && !peer->rejected) {
        receive(session, peer, {}, false, true);
      } else {
        cancel(peer, session);
      }
    });
    spawn(expire(this, session, peer));
    spawn(expireHead(this, session, peer));
    // Bytes may have come before readyRead was connected, and no further signal is certain for
    // them.
    readable(session, peer);
  }
}

// Ends a peer whose request has not been forwarded by acceptanceDeadline. The session and peer are
// held by value, so they outlive the sleep.
QCoro::Task<> ModelBridgeCore::expire(ModelBridgeCore* core, SessionRef session, PeerRef peer) {
  const CancellationToken token = peer->deadline.token();
  co_await core->settings_.clock->sleepFor(acceptanceDeadline, token);
  // Tested before core is used again: core is a plain pointer, and closing the peer cancels this
  // deadline.
  if (peer->deadline.isCancelled()) co_return;
  if (core->isCurrent(session, peer) && !peer->forwarded) core->cancel(peer, session);
}

// The same wait for headDeadline, but it spares a peer that was admitted or rejected by then; an
// admitted one still has expire() running.
QCoro::Task<> ModelBridgeCore::expireHead(ModelBridgeCore* core, SessionRef session, PeerRef peer) {
  const CancellationToken token = peer->deadline.token();
  co_await core->settings_.clock->sleepFor(headDeadline, token);
  if (peer->deadline.isCancelled()) co_return;
  if (core->isCurrent(session, peer) && !peer->admitted && !peer->forwarded && !peer->rejected)
    core->cancel(peer, session);
}

// Gives the peer one of peerLimit slots, and may be called again for a peer that has one. No step
// releases a slot: it is free once the peer leaves peers_. Peers still waiting are bounded apart
// from this, in accept().
bool ModelBridgeCore::admit(const PeerRef& peer) {
  if (peer->admitted) return true;
  const auto held = std::count_if(peers_.cbegin(), peers_.cend(), [](const PeerRef& p) { return p->admitted; });
  if (held >= peerLimit) return false;
  peer->admitted = true;
  return true;
}

void ModelBridgeCore::readable(const SessionRef& session, const PeerRef& peer) {
  if (!isCurrent(session, peer)) return;
  if (peer->rejected) {
    if (peer->lingering) dropLingering(session, peer);
    return;
  }
  if (peer->forwarded) {
    watchDisconnect(session, peer);
    return;
  }
  QTcpSocket* socket = peer->connection;
  // receive() may forward the request or end the peer, so both are checked again before each read.
  while (socket && isCurrent(session, peer) && !peer->forwarded && socket->bytesAvailable() > 0) {
    const QByteArray data = socket->read(ModelBridgeIntake::receiveLimit);
    // The end is passed with a piece only when nothing is left behind it, so earlier pieces aren't
    // taken for the last.
    const bool last = socket->bytesAvailable() == 0;
    receive(session, peer, data, last && peer->readFinished, false);
  }
  // Covers an end that comes with no bytes of its own, which the loop above would not report.
  if (isCurrent(session, peer) && !peer->forwarded && peer->readFinished && (!socket || socket->bytesAvailable() == 0))
    receive(session, peer, {}, true, false);
}

void ModelBridgeCore::watchDisconnect(const SessionRef& session, const PeerRef& peer) {
  if (!isCurrent(session, peer)) return;
  // One request per connection: a further byte, the client's end or an error
  // ends it and its upstream.
  QTcpSocket* socket = peer->connection;
  if (!socket || peer->readFinished || socket->bytesAvailable() > 0 ||
      socket->state() != QAbstractSocket::ConnectedState)
    cancel(peer, session);
}

// The handlers are disconnected before abort(), which emits disconnected at once and would call
// back into readable(). deleteLater() keeps the socket valid for a caller further up that still
// holds its pointer, such as the loop in readable(). With the connection null, a second call does
// no harm.
void ModelBridgeCore::closeConnection(const PeerRef& peer) {
  peer->deadline.cancel();
  peer->linger.cancel();
  if (QTcpSocket* socket = peer->connection) {
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
  }
  peer->connection = nullptr;
}

void ModelBridgeCore::cancel(const PeerRef& peer, const SessionRef& session) {
  if (!isCurrent(session, peer)) return;
  peers_.remove(peer->id);
  // take() removes the entry, so the relay is cancelled here once; a peer that was not forwarded
  // has none.
  if (const std::shared_ptr<NativeModelRelay> relay = relays_.take(peer->id)) {
    relay->cancel(false);
    // The client left after the terminal event: its persistent request may
    // drain, but not for longer than the drain limit, or a relay that never
    // ends its reply would hold the gate until the request's deadline.
    const std::shared_ptr<SSHModelConnection::Request> request = relay->request();
    // The wait carries the lifetime's token, which stop() cancels.
    if (relay->drainTerminal() && request && !request->retired())
      spawn(drainLimit(relay, settings_.clock, lifetime_.token()));
  }
  closeConnection(peer);
  const QUuid id = peer->id;
  // Queued, so the gate acts in a later pass of the event loop and not inside this call. The
  // captured session keeps the gate alive even if stop() drops session_ before then.
  QMetaObject::invokeMethod(this, [session, id] { session->gate.cancel(id); }, Qt::QueuedConnection);
}

// The first call takes the bridge down; a call made meanwhile waits for the same end, and a later
// one returns at once.
QCoro::Task<> ModelBridgeCore::stop() {
  if (retired_) co_return;
  if (retiring_) {
    co_await retirement_.wait();
    co_return;
  }
  // Set before the first wait, so a second call can't start the teardown again.
  retiring_ = true;
  lifetime_.cancel();
  const SessionRef session = session_;
  // The relays and forwards are copied first, because the members are emptied below and retire()
  // still has to wait for them.
  const QList<std::shared_ptr<NativeModelRelay>> relays = relays_.values();
  const QList<SharedTask<void>> forwards = session ? session->forwards.values() : QList<SharedTask<void>>();
  if (session && session->context) session->context->close();
  closed_ = true;
  session_.reset();
  if (listener_) {
    listener_->disconnect(this);
    listener_->close();
    listener_->deleteLater();
    listener_ = nullptr;
  }
  // Closed directly and not through cancel(), which would remove entries from peers_ during this
  // loop.
  for (const PeerRef& peer : peers_) closeConnection(peer);
  peers_.clear();
  relays_.clear();
  for (const auto& relay : relays) relay->cancel(false);
  const std::shared_ptr<SSHModelConnection> connection = connectionOf(session);
  if (connection) connection->close();
  spawn(retire(this, session, relays, forwards, connection));
  co_await retirement_.wait();
}

QCoro::Task<> ModelBridgeCore::retire(ModelBridgeCore* core, SessionRef session,
                                      QList<std::shared_ptr<NativeModelRelay>> relays,
                                      QList<SharedTask<void>> forwards,
                                      std::shared_ptr<SSHModelConnection> connection) {
  // The gate closes before the waits, then come the relays, the forwards and the connection. The
  // network manager's connections are parked after that, once the work that could use them has
  // ended.
  if (session) session->gate.close();
  for (const auto& relay : relays) co_await relay->waitForRetirement();
  for (const SharedTask<void>& forward : forwards) {
    // A forward that failed still counts as ended; letting its exception out would skip resolve()
    // and leave the callers of stop() waiting.
    try {
      co_await forward.wait();
    } catch (...) {
    }
  }
  if (connection) co_await connection->waitForRetirement();
  // The service's idle connections serve the next bridge to it.
  UpstreamConnections::park(core->network_);
  // Both flags are set before resolve(), so a caller it wakes finds the bridge retired.
  core->retired_ = true;
  core->retiring_ = false;
  core->retirement_.resolve();
}

// Ends the requests in progress but keeps the session, its port and its key. While steeringPaused
// is set accept() refuses new connections, until resumeGeneration() clears it.
QCoro::Task<> ModelBridgeCore::interruptGeneration() {
  const SessionRef session = session_;
  if (!session) co_return;
  session->steeringPaused = true;
  const QList<SharedTask<void>> forwards = session->forwards.values();
  // A copy, because cancel() removes each peer from peers_ during the loop.
  const QList<PeerRef> peers = peers_.values();
  for (const PeerRef& peer : peers) {
    // Marked before the close, so a forwarding that fails because of it
    // never reports the cut to the guard.
    peer->interrupted = true;
    cancel(peer, session);
  }
  // Ends the relay process and with it the remote exchange.
  const std::shared_ptr<SSHModelConnection> connection = connectionOf(session);
  if (connection) connection->close();
  // Returns after the forwards have ended, whether they failed or not, and the connection has
  // retired.
  for (const SharedTask<void>& forward : forwards) {
    try {
      co_await forward.wait();
    } catch (...) {
    }
  }
  if (connection) co_await connection->waitForRetirement();
}

// Does nothing unless the session is paused. interruptGeneration() closed the SSH connection, so a
// replacement takes its place when there is one; a direct upstream stays as it is.
void ModelBridgeCore::resumeGeneration() {
  if (!session_ || !session_->steeringPaused) return;
  if (const std::shared_ptr<SSHModelConnection> connection = connectionOf(session_)) {
    if (std::shared_ptr<SSHModelConnection> replacement = connection->replacementAfterOwnerInterruption())
      session_->upstream = ConnectionModelUpstream{std::move(replacement)};
  }
  session_->steeringPaused = false;
}

}  // namespace sylvarin
