#include "modelrelay/upstream_connections.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace sylvarin {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::atomic<Clock*> idleTimeSource{nullptr};

// The idle limit's time source: the system's, or the one a test set.
SteadyClock::time_point idleNow() {
  Clock* clock = idleTimeSource.load();
  return clock ? clock->now() : Clock::system().now();
}

bool usable(QAbstractSocket* socket) {
  // A connection with bytes still to read, or a request still going out (a
  // service may answer before the whole body arrived), carries no other one.
  if (!socket || socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0 ||
      socket->bytesToWrite() > 0)
    return false;
  auto* tls = qobject_cast<QSslSocket*>(socket);
  return !tls || (tls->isEncrypted() && tls->encryptedBytesAvailable() == 0 && tls->encryptedBytesToWrite() == 0);
}

// Nothing arrived on the connection since it went idle: no byte (a service
// sends nothing unasked, and a TLS close alert is bytes too), no end of its
// side, no error. Asked of the socket itself, so a connection no event loop
// watched is judged the same.
bool quiet(QAbstractSocket* socket) {
  const qintptr descriptor = socket ? socket->socketDescriptor() : -1;
  if (descriptor < 0) return false;
  pollfd look{int(descriptor), POLLIN | POLLRDHUP, 0};
  return ::poll(&look, 1, 0) == 0;
}

bool fresh(SteadyClock::time_point since, SteadyClock::time_point now) {
  return now - since < UpstreamConnections::idleLimit;
}

// Ends a connection no other object holds, on the calling thread.
void closeNow(QAbstractSocket* socket) {
  if (socket->thread() != QThread::currentThread()) socket->moveToThread(QThread::currentThread());
  socket->abort();
  delete socket;
}

// The process's parked connections: without a parent and without a thread
// (no event loop watches them, so they outlive the bridge thread that kept
// them), pulled onto the thread of the owner that takes one. Guarded by one
// mutex, held only to move entries in or out.
class ParkingLot {
 public:
  static ParkingLot& instance() {
    static ParkingLot* lot = new ParkingLot;  // never destroyed: emptied with the application
    return *lot;
  }

  // Takes `socket` (already without a thread); false when the process has
  // no application to outlive it, and the caller keeps it.
  bool park(const QByteArray& key, QAbstractSocket* socket, SteadyClock::time_point since) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return false;
    std::vector<QAbstractSocket*> ending;
    bool sweep = false;
    {
      std::lock_guard hold(lock_);
      if (!routine_) {
        qAddPostRoutine(&ParkingLot::empty);
        routine_ = true;
      }
      const SteadyClock::time_point now = idleNow();
      entries_.push_back({key, socket, since});
      // The newest ones of this address within the bound stay.
      int same = 0;
      for (std::size_t i = entries_.size(); i-- > 0;) {
        const bool mine = entries_[i].key == key;
        if (!fresh(entries_[i].since, now) || (mine && ++same > UpstreamConnections::keptLimit)) {
          ending.push_back(entries_[i].socket);
          entries_.erase(entries_.begin() + std::ptrdiff_t(i));
        }
      }
      if (!sweeping_ && !entries_.empty()) sweep = sweeping_ = true;
    }
    // Parked ones are closed on this thread, which holds no other of them.
    for (QAbstractSocket* end : ending) closeNow(end);
    if (sweep) schedule(application);
    return true;
  }

  // The newest fresh, quiet one parked for `key`, pulled onto this thread;
  // the others of the key that are not are ended.
  QAbstractSocket* take(const QByteArray& key) {
    std::vector<QAbstractSocket*> ending;
    QAbstractSocket* found = nullptr;
    {
      std::lock_guard hold(lock_);
      const SteadyClock::time_point now = idleNow();
      for (auto at = entries_.end(); at != entries_.begin() && !found;) {
        --at;
        if (at->key != key) continue;
        QAbstractSocket* socket = at->socket;
        const bool usableNow = fresh(at->since, now);
        at = entries_.erase(at);
        socket->moveToThread(QThread::currentThread());
        if (usableNow && usable(socket) && quiet(socket))
          found = socket;
        else
          ending.push_back(socket);
      }
    }
    for (QAbstractSocket* end : ending) closeNow(end);
    return found;
  }

  int count() {
    std::lock_guard hold(lock_);
    return int(entries_.size());
  }

 private:
  struct Entry {
    QByteArray key;
    QAbstractSocket* socket;
    SteadyClock::time_point since;
  };

  // Ends the parked connections that aged or that the service closed, on
  // the application's thread, which never waits for the lot's lock: a busy
  // lot is looked at again shortly.
  void schedule(QObject* application, std::chrono::milliseconds after = UpstreamConnections::idleLimit) {
    QMetaObject::invokeMethod(
        application, [this, application, after] { QTimer::singleShot(after, application, [this] { sweep(); }); },
        Qt::QueuedConnection);
  }

  void sweep() {
    QCoreApplication* application = QCoreApplication::instance();
    std::unique_lock hold(lock_, std::try_to_lock);
    if (!hold.owns_lock()) {
      if (application) schedule(application, std::chrono::milliseconds(100));
      return;
    }
    std::vector<QAbstractSocket*> ending;
    const SteadyClock::time_point now = idleNow();
    SteadyClock::time_point oldest = now;
    for (auto at = entries_.begin(); at != entries_.end();) {
      if (!fresh(at->since, now) || !quiet(at->socket)) {
        ending.push_back(at->socket);
        at = entries_.erase(at);
      } else {
        oldest = std::min(oldest, at->since);
        ++at;
      }
    }
    sweeping_ = !entries_.empty() && application;
    hold.unlock();
    for (QAbstractSocket* end : ending) closeNow(end);
    if (sweeping_)
      schedule(application, std::chrono::duration_cast<std::chrono::milliseconds>(UpstreamConnections::idleLimit -
                                                                                   (now - oldest)) +
                                std::chrono::milliseconds(1));
  }

  // When the application ends: every parked connection with it.
  static void empty() {
    ParkingLot& lot = instance();
    std::vector<Entry> entries;
    {
      std::lock_guard hold(lot.lock_);
      entries.swap(lot.entries_);
      lot.routine_ = false;
      lot.sweeping_ = false;
    }
    for (const Entry& entry : entries) closeNow(entry.socket);
  }

  std::mutex lock_;
  std::vector<Entry> entries_;
  bool routine_ = false;
  bool sweeping_ = false;
};

}  // namespace

QByteArray UpstreamAddress::key() const {
  QByteArray key = (tls ? "https " : "http ") + host.toUtf8() + ' ' + QByteArray::number(port) + ' ' +
                   credential.toLatin1();
  for (const QSslCertificate& authority : authorities)
    key += ' ' + authority.digest(QCryptographicHash::Sha256).toHex();
  return key;
}

UpstreamConnections::UpstreamConnections(QObject* owner) : QObject(owner) {}

UpstreamConnections::~UpstreamConnections() { parkAll(); }

UpstreamConnections* UpstreamConnections::of(QObject* owner) {
  if (auto* kept = owner->findChild<UpstreamConnections*>(QString(), Qt::FindDirectChildrenOnly)) return kept;
  return new UpstreamConnections(owner);
}

void UpstreamConnections::park(QObject* owner) {
  if (!owner) return;
  if (auto* kept = owner->findChild<UpstreamConnections*>(QString(), Qt::FindDirectChildrenOnly)) kept->parkAll();
}

void UpstreamConnections::setIdleClock(Clock* clock) { idleTimeSource.store(clock); }

int UpstreamConnections::parkedCount() { return ParkingLot::instance().count(); }

void UpstreamConnections::parkAll() {
  const QMultiHash<QByteArray, Kept> idle = std::exchange(idle_, {});
  const SteadyClock::time_point now = idleNow();
  for (auto at = idle.begin(); at != idle.end(); ++at) {
    QAbstractSocket* socket = at.value().socket;
    if (!socket) continue;
    QObject::disconnect(socket, nullptr, this, nullptr);
    if (!fresh(at.value().since, now) || !usable(socket) || !quiet(socket)) {
      closeNow(socket);
      continue;
    }
    socket->setParent(nullptr);
    socket->moveToThread(nullptr);
    if (!ParkingLot::instance().park(at.key(), socket, at.value().since)) closeNow(socket);
  }
}

QAbstractSocket* UpstreamConnections::take(const UpstreamAddress& address) {
  const QByteArray key = address.key();
  const SteadyClock::time_point now = idleNow();
  while (true) {
    const auto at = idle_.find(key);
    if (at == idle_.end()) break;
    const Kept kept = at.value();
    idle_.erase(at);
    if (!kept.socket) continue;
    QObject::disconnect(kept.socket, nullptr, this, nullptr);
    if (fresh(kept.since, now) && usable(kept.socket) && quiet(kept.socket)) return kept.socket;
    close(kept.socket);
  }
  QAbstractSocket* parked = ParkingLot::instance().take(key);
  if (parked) parked->setParent(this);
  return parked;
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
  idle_.insert(key, Kept{kept, idleNow()});
}

void UpstreamConnections::drop(QAbstractSocket* socket) {
  for (auto at = idle_.begin(); at != idle_.end();) {
    if (!at.value().socket || at.value().socket == socket)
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
