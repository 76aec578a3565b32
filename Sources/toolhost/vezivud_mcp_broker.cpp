/*
 * Carries length-prefixed messages between local socket clients and one asynchronous handler, as a
 * small state machine per connection. start() binds the socket and arms a notifier,
 * acceptPending() admits connections, and readable() gathers a request and hands it to serve(),
 * which awaits the handler and passes the answer to beginReply() and writable(). When the last
 * byte is out the connection returns to reading. Each step carries the epoch it was started in;
 * stop() renews generation_, which turns every step still under way into a no-op. Connections live
 * in clients_, and a peer absent from that map is no longer served.
 */
#include "toolhost/vezivud_mcp_broker.h"

#include "platform/secure_random.h"
#include "platform/socket_peer.h"
#include "platform/spawn.h"
#include "platform/user_runtime_directory.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace sylvarin {

namespace {

// The path field's size on the platforms this socket's clients were first
// written for; keeping it here keeps every path usable by each of them.
constexpr std::size_t portablePathBytes = 104;

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

// State of one connection, shared between clients_ and whichever step or running handler holds it.
// The descriptor closes only with the last reference, so its number cannot be reused by another
// socket while a handler still works.
struct VezivudMCPBroker::Peer {
  enum class Stage { header, body, handling, writing };

  QUuid id = QUuid::createUuid();
  int fd = -1;
  QSocketNotifier* reader = nullptr;
  QSocketNotifier* writer = nullptr;
  Stage stage = Stage::header;
  unsigned char header[4] = {};
  // Bytes received of the current section only, header or body; it returns to 0 at each change
  // between them.
  std::size_t got = 0;
  QByteArray body;
  unsigned char replyHeader[4] = {};
  QByteArray reply;
  std::size_t sent = 0;  // of header and reply together

  explicit Peer(int descriptor) : fd(descriptor) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    // A notifier may be the one whose signal is running now.
    for (QSocketNotifier* n : {reader, writer}) {
      if (!n) continue;
      n->setEnabled(false);
      QObject::disconnect(n, nullptr, nullptr, nullptr);
      n->deleteLater();
    }
    // The notifiers are disabled first, so none of them watches a closed descriptor or a new one
    // that gets the same number.
    closeQuietly(fd);
  }

  // Ends the traffic but leaves the descriptor open, since a running handler may still hold this
  // peer; the destructor closes it.
  void shutDown() {
    if (reader) reader->setEnabled(false);
    if (writer) writer->setEnabled(false);
    ::shutdown(fd, SHUT_RDWR);
  }
};

VezivudMCPBroker::VezivudMCPBroker(QString parent, QObject* owner)
    : QObject(owner), parent_(std::move(parent)), generation_(QUuid::createUuid()) {}

VezivudMCPBroker::~VezivudMCPBroker() { stop(); }

QString VezivudMCPBroker::directory(const QString& parent) {
  return parent + QStringLiteral("/mcp");
}

QString VezivudMCPBroker::start(Handler handler) {
  stop();
  // Taken after stop(), which has just renewed it; the callbacks of this listener stay valid until
  // the next stop() or start().
  const QUuid epoch = generation_;
  const uid_t uid = ::getuid();

  QString parent = parent_;
  if (parent.isEmpty()) {
    try {
      parent = userRuntimeDirectory();
    } catch (const std::exception&) {
      throw VezivudMCPError::reconnect();
    }
  }
  const QString folder = directory(parent);
  const QByteArray folderBytes = folder.toUtf8();
  // Only the last path component is created, so a missing parent fails here. A folder that already
  // exists is accepted for now and judged by the lstat below, which does not follow a symbolic
  // link.
  if (::mkdir(folderBytes.constData(), 0700) != 0 && errno != EEXIST) throw VezivudMCPError::reconnect();
  struct stat info {};
  // An existing folder that fails these checks is someone else's business:
  // neither repaired nor removed.
  if (::lstat(folderBytes.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid ||
      (info.st_mode & 077) != 0) {
    throw VezivudMCPError::reconnect();
  }

  // 64 random bits name it apart from the folder's other sockets; short, so
  // that a folder under a long home still fits an address.
  const QString path = folder + QLatin1Char('/') + QString::fromLatin1(secureRandomBytes(8).toHex()) +
                       QStringLiteral(".sock");
  const QByteArray pathBytes = path.toUtf8();
  sockaddr_un address {};
  // The file name adds 22 bytes (a slash, 16 hex digits, ".sock") and the terminator one more, so
  // the folder may take at most 81 bytes: 81 + 22 + 1 = 104. An embedded null byte would silently
  // cut the path short in the C calls.
  if (std::size_t(pathBytes.size()) + 1 > portablePathBytes || pathBytes.contains('\0')) {
    throw VezivudMCPError::reconnect();
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, pathBytes.constData(), std::size_t(pathBytes.size()) + 1);
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(pathBytes.size()) + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw VezivudMCPError::reconnect();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    closeQuietly(fd);
    throw VezivudMCPError::reconnect();
  }
  struct stat made {};
  const int flags = ::fcntl(fd, F_GETFL);
  // The mode is narrowed before listen(), because a bound socket refuses connections until it
  // listens. The lstat records the inode by which stop() later recognises the file.
  if (::chmod(pathBytes.constData(), 0600) != 0 || ::listen(fd, int(maximumPeers)) != 0 || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::lstat(pathBytes.constData(), &made) != 0) {
    closeQuietly(fd);
    ::unlink(pathBytes.constData());
    throw VezivudMCPError::reconnect();
  }

  // Members are set only once every step that can fail has passed, so a throw above leaves the
  // broker as stop() left it.
  descriptor_ = fd;
  path_ = path;
  socketInode_ = made.st_ino;
  handler_ = std::move(handler);
  listener_ = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
  connect(listener_, &QSocketNotifier::activated, this, [this, epoch] { acceptPending(epoch); });
  return path;
}

void VezivudMCPBroker::stop() {
  // Renewed before anything is torn down, so that callbacks and handlers of the old epoch find
  // themselves outdated.
  generation_ = QUuid::createUuid();
  if (listener_) {
    listener_->setEnabled(false);
    disconnect(listener_, nullptr, this, nullptr);
    listener_->deleteLater();
    listener_ = nullptr;
  }
  closeQuietly(descriptor_);
  descriptor_ = -1;
  // Each peer is shut down now; its descriptor closes when the last step
  // that holds it (a running handler) lets go.
  for (auto& [id, peer] : clients_) peer->shutDown();
  clients_.clear();
  if (path_ && socketInode_) {
    const QByteArray bytes = path_->toUtf8();
    struct stat info {};
    // Inode, owner and file type must all match; a file that has since taken this path is left
    // alone.
    if (::lstat(bytes.constData(), &info) == 0 && info.st_ino == *socketInode_ && info.st_uid == ::getuid() &&
        S_ISSOCK(info.st_mode)) {
      ::unlink(bytes.constData());
    }
  }
  path_.reset();
  socketInode_.reset();
  handler_ = nullptr;
}

// The epoch alone is not enough: a single peer may have been retired while its broker kept
// running.
bool VezivudMCPBroker::current(QUuid epoch, const std::shared_ptr<Peer>& peer) const {
  if (epoch != generation_) return false;
  const auto found = clients_.find(peer->id);
  return found != clients_.end() && found->second == peer;
}

// Harmless when repeated or late: a peer already gone from the map is ignored. Callers pass their
// own shared pointer, not the map's, so `peer` stays valid after the erase.
void VezivudMCPBroker::retire(const std::shared_ptr<Peer>& peer, QUuid epoch) {
  if (epoch != generation_) return;
  const auto found = clients_.find(peer->id);
  if (found == clients_.end() || found->second != peer) return;
  clients_.erase(found);
  peer->shutDown();
}

void VezivudMCPBroker::acceptPending(QUuid epoch) {
  if (epoch != generation_ || descriptor_ < 0) return;
  for (;;) {
    const int fd = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Surplus connections are accepted and closed at once; left in the queue, they would keep the
    // listener readable and its notifier firing.
    if (clients_.size() >= maximumPeers) {
      closeQuietly(fd);
      continue;
    }
    if (!socketPeerIsThisUser(fd)) {
      closeQuietly(fd);
      continue;
    }
    auto peer = std::make_shared<Peer>(fd);
    clients_.emplace(peer->id, peer);
    // The peer owns these notifiers, so a shared pointer in their callbacks would keep it alive in
    // a cycle. Locking it holds the peer for the length of one call.
    std::weak_ptr<Peer> weak = peer;
    peer->reader = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read);
    peer->writer = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write);
    // An idle socket is nearly always writable, so this notifier is enabled only while a reply is
    // blocked.
    peer->writer->setEnabled(false);
    connect(peer->reader, &QSocketNotifier::activated, this, [this, epoch, weak] {
      if (std::shared_ptr<Peer> p = weak.lock()) readable(epoch, p);
    });
    connect(peer->writer, &QSocketNotifier::activated, this, [this, epoch, weak] {
      if (std::shared_ptr<Peer> p = weak.lock()) writable(epoch, p);
    });
    // Bytes may already wait; the notifier reports them on its own.
  }
}

void VezivudMCPBroker::readable(QUuid epoch, const std::shared_ptr<Peer>& peer) {
  if (!current(epoch, peer)) return;
  for (;;) {
    char* into;
    std::size_t wanted;
    if (peer->stage == Peer::Stage::header) {
      into = reinterpret_cast<char*>(peer->header) + peer->got;
      wanted = 4 - peer->got;
    } else if (peer->stage == Peer::Stage::body) {
      into = peer->body.data() + peer->got;
      wanted = std::size_t(peer->body.size()) - peer->got;
    } else {
      peer->reader->setEnabled(false);
      return;
    }
    const ssize_t n = ::recv(peer->fd, into, wanted, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // What has arrived so far stays in the peer, and the next activation continues at `got`.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      retire(peer, epoch);
      return;
    }
    // `wanted` is never 0 here, so 0 means that the client closed its sending side. The connection
    // ends even in the middle of a frame.
    if (n == 0) {
      retire(peer, epoch);
      return;
    }
    peer->got += std::size_t(n);
    if (peer->stage == Peer::Stage::header) {
      if (peer->got < 4) continue;
      // Big-endian: bytes 00 00 01 2C announce 300. Widening before the shift keeps a high first
      // byte out of the sign bit of an int.
      const quint32 announced = (quint32(peer->header[0]) << 24) | (quint32(peer->header[1]) << 16) |
                                (quint32(peer->header[2]) << 8) | quint32(peer->header[3]);
      // Checked before the buffer is allocated, so a header alone cannot demand more than the
      // limit: 3145728 passes, 3145729 drops the connection.
      if (announced == 0 || announced > maximumRequestBytes) {
        retire(peer, epoch);
        return;
      }
      peer->body = QByteArray(qsizetype(announced), Qt::Uninitialized);
      peer->got = 0;
      peer->stage = Peer::Stage::body;
      continue;
    }
    if (peer->got < std::size_t(peer->body.size())) continue;
    // One request at a time: nothing more is read until its reply is out.
    peer->stage = Peer::Stage::handling;
    peer->reader->setEnabled(false);
    QByteArray request = std::move(peer->body);
    peer->body = QByteArray();
    peer->got = 0;
    spawn(serve(QPointer<VezivudMCPBroker>(this), epoch, peer, handler_, std::move(request)));
    return;
  }
}

// Static and with every argument by value, because the broker may be destroyed or restarted while
// the handler is awaited. The frame keeps its own handler copy, so clearing handler_ in stop()
// does not disturb it.
QCoro::Task<> VezivudMCPBroker::serve(QPointer<VezivudMCPBroker> self, QUuid epoch, std::shared_ptr<Peer> peer,
                                      Handler handler, QByteArray request) {
  std::optional<QByteArray> reply;
  bool failed = false;
  try {
    // Called inside the try block, so a handler that throws before returning its task is treated
    // like one that fails later.
    QCoro::Task<std::optional<QByteArray>> handling = handler(std::move(request));
    reply = co_await std::move(handling);
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  if (failed || (reply && quint64(reply->size()) > maximumReplyBytes)) {
    self->retire(peer, epoch);
    co_return;
  }
  if (!self->current(epoch, peer)) co_return;
  // No answer and an empty answer look the same to the client: a header of four zero bytes.
  self->beginReply(epoch, peer, reply ? std::move(*reply) : QByteArray());
}

// The size limit checked in serve() makes the narrowing to 32 bits lossless; the largest reply,
// 16777216 bytes, gives the header 01 00 00 00.
void VezivudMCPBroker::beginReply(QUuid epoch, const std::shared_ptr<Peer>& peer, QByteArray reply) {
  const quint32 n = quint32(reply.size());
  peer->replyHeader[0] = static_cast<unsigned char>(n >> 24);
  peer->replyHeader[1] = static_cast<unsigned char>(n >> 16);
  peer->replyHeader[2] = static_cast<unsigned char>(n >> 8);
  peer->replyHeader[3] = static_cast<unsigned char>(n);
  peer->reply = std::move(reply);
  peer->sent = 0;
  peer->stage = Peer::Stage::writing;
  // Tried at once, without waiting for the notifier; a reply that fits the socket buffer never
  // needs it.
  writable(epoch, peer);
}

void VezivudMCPBroker::writable(QUuid epoch, const std::shared_ptr<Peer>& peer) {
  if (!current(epoch, peer) || peer->stage != Peer::Stage::writing) return;
  const std::size_t total = 4 + std::size_t(peer->reply.size());
  while (peer->sent < total) {
    // Header and payload leave together, straight from the handler's buffer.
    // The bytes are only read: a reply shared with its handler is sent
    // without being copied (data() would detach it).
    char* payload = const_cast<char*>(peer->reply.constData());
    iovec parts[2];
    int count = 0;
    // `sent` counts across both parts. At 2, the last two header bytes go out with the whole
    // payload; at 10, sending resumes at payload offset 6.
    if (peer->sent < 4) {
      parts[count++] = iovec{peer->replyHeader + peer->sent, 4 - peer->sent};
      if (!peer->reply.isEmpty()) parts[count++] = iovec{payload, std::size_t(peer->reply.size())};
    } else {
      const std::size_t offset = peer->sent - 4;
      parts[count++] = iovec{payload + offset, std::size_t(peer->reply.size()) - offset};
    }
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = std::size_t(count);
    // Without MSG_NOSIGNAL a client that has hung up would raise SIGPIPE, which by default ends
    // the process; this way it is an ordinary error that retires the peer.
    const ssize_t n = ::sendmsg(peer->fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        peer->writer->setEnabled(true);
        return;
      }
      retire(peer, epoch);
      return;
    }
    if (n == 0) {
      retire(peer, epoch);
      return;
    }
    peer->sent += std::size_t(n);
  }
  peer->writer->setEnabled(false);
  peer->reply = QByteArray();
  peer->sent = 0;
  peer->got = 0;
  peer->stage = Peer::Stage::header;
  // Enabled last, once the stage is back to header; readable() had switched it off when the
  // request was complete.
  peer->reader->setEnabled(true);
  // The next request may already be buffered; the notifier reports it.
}

}  // namespace sylvarin
