#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <sys/types.h>

class QSocketNotifier;

namespace sylvarin {

// The local end of the line between the agent's MCP proxy and the tool host:
// one owner-only Unix socket per assignment, in "mcp" under a parent folder
// (by default the user's runtime folder, userRuntimeDirectory(), found at each
// start; never the shared temporary folder, where another user could make the
// folder first). Each connection carries frames of
// a 4-byte big-endian length and a payload: requests of 1 to 3 MiB, replies
// of 0 to 16 MiB (0: the handler had nothing to say), strictly alternating.
// The payloads are opaque; every request goes to the handler and its answer
// back as one frame.
//
// Main thread only, and never blocking it: the listening socket and every
// connection are non-blocking, each watched by its own socket notifiers. A
// connection reads one request into a buffer of the announced size, stops
// reading while the handler works, writes the reply as the socket drains and
// reads on only after the last byte is out. At most four connections are
// served, each from a process of this user. Every step re-checks the epoch
// that the current listener was started in and the very connection it
// belongs to, so a stopped or restarted broker drops late replies silently.
class VezivudMCPBroker : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<QCoro::Task<std::optional<QByteArray>>(QByteArray)>;

  static constexpr quint32 maximumRequestBytes = 3145728;
  static constexpr quint32 maximumReplyBytes = 16777216;
  static constexpr std::size_t maximumPeers = 4;

  explicit VezivudMCPBroker(QString parent = QString(), QObject* owner = nullptr);
  ~VezivudMCPBroker() override;

  // Stops any earlier listener, then creates the socket and listens; returns
  // its path. Every failure throws VezivudMCPError::reconnect and leaves the
  // broker stopped, with no socket file of its own left behind.
  QString start(Handler handler);

  // Closes every connection and removes the socket file, but only when it is
  // still the one this broker made. Never fails; the folder stays.
  void stop();

  // The socket folder for the current user under `parent`.
  static QString directory(const QString& parent);

  bool isListening() const { return descriptor_ >= 0; }
  std::size_t peerCount() const { return clients_.size(); }

 private:
  struct Peer;

  void acceptPending(QUuid epoch);
  void readable(QUuid epoch, const std::shared_ptr<Peer>& peer);
  void writable(QUuid epoch, const std::shared_ptr<Peer>& peer);
  void retire(const std::shared_ptr<Peer>& peer, QUuid epoch);
  bool current(QUuid epoch, const std::shared_ptr<Peer>& peer) const;
  void beginReply(QUuid epoch, const std::shared_ptr<Peer>& peer, QByteArray reply);
  static QCoro::Task<> serve(QPointer<VezivudMCPBroker> self, QUuid epoch, std::shared_ptr<Peer> peer,
                             Handler handler, QByteArray request);

  QString parent_;
  Handler handler_;
  int descriptor_ = -1;
  QSocketNotifier* listener_ = nullptr;
  std::map<QUuid, std::shared_ptr<Peer>> clients_;
  std::optional<QString> path_;
  std::optional<ino_t> socketInode_;
  QUuid generation_;
};

}  // namespace sylvarin
