#pragma once

// The bridge's state and work on its own thread; VextrelBridge is the facade
// that other threads call.

#include "modelrelay/model_context_guard.h"
#include "modelrelay/model_relay_frame.h"
#include "modelrelay/model_relay_gate.h"
#include "modelrelay/native_model_relay.h"
#include "modelrelay/vextrel_bridge.h"
#include "platform/cancellation_token.h"
#include "platform/promise.h"
#include "platform/shared_task.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <memory>
#include <optional>

class QNetworkAccessManager;
class QTcpServer;
class QTcpSocket;

namespace sylvarin {

// The parsed head of one request.
struct ModelBridgeRequest {
  QString method;
  QString path;
  qint64 size = 0;
  qint64 headerSize = 0;
};

namespace ModelBridgeIntake {

inline constexpr qsizetype receiveLimit = 65'536;
inline constexpr qsizetype headLimit = 16'384;
inline constexpr qsizetype bufferLimit = 3'162'112;
inline constexpr qint64 bodyLimit = 3'145'728;

// The head's bytes up to and including its empty line, checked against the
// session's port and key; nothing when any test fails.
// A head that passed the port and key checks but declares a body above the
// limit also gives that declared size in `oversized`.
std::optional<ModelBridgeRequest> parse(const QByteArray& head, quint16 port, const QString& key,
                                        qint64* oversized = nullptr);

QByteArray rejection(int status);
// The rejection of the agent's own request (its key was right) whose body is
// above the limit: the same status, with a provider-style JSON error that
// names the limit and what the owner can do, which an agent program passes on
// as the model service's words.
QByteArray tooLarge(qint64 declared);
QString tooLargeSentence(qint64 declared);

// What a connection's bytes so far call for.
struct Step {
  enum class Action { wait, forward, reject, cancel };
  Action action = Action::wait;
  int status = 0;        // of a rejection
  qint64 oversized = 0;  // the declared body of a rejection for its size
};

// The decision over everything a connection has sent so far (`bytes`), after
// the read that `ended` the stream or `failed`. `request` keeps the parsed
// head between calls; a forward means the bytes are exactly that head and its
// declared body.
Step step(const QByteArray& bytes, std::optional<ModelBridgeRequest>& request, bool ended, bool failed,
          quint16 port, const QString& key);

}  // namespace ModelBridgeIntake

class ModelBridgeCore : public QObject {
 public:
  // Connections whose request head passed the key check; one that has not
  // yet shown the key holds no slot and is closed after `headDeadline`.
  static constexpr int peerLimit = 8;
  // Connections still before their head's check: enough for the agent
  // program's bursts, bounded so an idle crowd costs only memory it is given.
  static constexpr int unadmittedLimit = 64;
  static constexpr Clock::Duration acceptanceDeadline = std::chrono::seconds(30);
  static constexpr Clock::Duration headDeadline = std::chrono::seconds(5);
  static constexpr double relayDeadlineSeconds = 900;
  // How long the finishing steps read out a persistent request that drains
  // after its terminal event before they cut it.
  static constexpr Clock::Duration drainDeadline = std::chrono::seconds(10);
  // The longest an SSH relay may leave a reply under way without a frame, as
  // long as the HTTPS upstream waits for a byte: a relay that stalls ends its
  // request instead of holding the turn until the request's deadline.
  static constexpr Clock::Duration relayIdleLimit = std::chrono::seconds(60);
  // How long a refused client's further bytes are read and dropped after its
  // rejection, and how many at most, before the connection is closed anyway.
  static constexpr Clock::Duration rejectionLinger = std::chrono::seconds(2);
  static constexpr qint64 rejectionDrainLimit = ModelBridgeIntake::bufferLimit;

  explicit ModelBridgeCore(VextrelBridgeSettings settings);
  ~ModelBridgeCore() override;

  QCoro::Task<LocalModelEndpoint> start(HTTPModelUpstream upstream, QString root,
                                        std::shared_ptr<ModelContextGuard> context);
  QCoro::Task<LocalModelEndpoint> startConnection(ModelRelayCommand command, QString launcher, QString root,
                                                  std::shared_ptr<ModelContextGuard> context, QString diagnostics,
                                                  std::shared_ptr<SSHModelConnection> prepared);
  void setDiagnostics(const QString& folder);
  void setReplyPreview(std::function<void(QString)> preview);
  QMap<QString, qint64> failureMetadata() const;
  QCoro::Task<> stop();
  QCoro::Task<> interruptGeneration();
  void resumeGeneration();

 private:
  struct Session {
    ModelRelayGate gate;
    QString key;
    ModelUpstream upstream;
    std::shared_ptr<ModelContextGuard> context;
    quint16 port = 0;
    QString diagnostics;
    std::function<void(QString)> preview;
    bool steeringPaused = false;
    QMap<QUuid, SharedTask<void>> forwards;
  };
  struct Peer {
    QUuid id;
    QPointer<QTcpSocket> connection;
    QByteArray bytes;
    std::optional<ModelBridgeRequest> request;
    bool admitted = false;  // the head passed the key check: it holds a slot
    bool forwarded = false;
    bool rejected = false;  // only its rejection is sent; what follows is dropped
    bool lingering = false;  // the rejection is out and the write side shut
    qint64 dropped = 0;      // bytes read and dropped while lingering
    bool interrupted = false;
    bool readFinished = false;
    CancellationSource deadline;
    CancellationSource linger;
  };
  using SessionRef = std::shared_ptr<Session>;
  using PeerRef = std::shared_ptr<Peer>;

  // One forwarded request, as the forwarding task holds it.
  struct Forward {
    SessionRef session;
    PeerRef peer;
    ModelBridgeRequest request;
    QByteArray body;
    // A chat completion's body as the strict reader read it, when it could:
    // the guard and the relay check this one reading.
    std::optional<StrictJSONBody> strict;
    std::shared_ptr<NativeModelRelay> relay;
    Clock::TimePoint start;
    QJsonObject diagnostics;
  };

  // The common start; `makeUpstream` runs once `root` passed its checks, and
  // `dropUpstream` undoes it when the listener cannot be made.
  LocalModelEndpoint startSession(const std::function<ModelUpstream(const QString&)>& makeUpstream,
                                  const std::function<void()>& dropUpstream, const QString& root,
                                  std::shared_ptr<ModelContextGuard> context);
  static std::shared_ptr<SSHModelConnection> connectionOf(const SessionRef& session);
  static QCoro::Task<> drainLimit(std::shared_ptr<NativeModelRelay> relay, Clock* clock, CancellationToken token);
  struct RelayActivity {
    Clock::TimePoint last;
    bool headers = false;
    QString overran;  // set once the idle limit cut the request
  };
  static QCoro::Task<> relayIdleWatch(std::shared_ptr<NativeModelRelay> relay, Clock* clock,
                                      std::shared_ptr<RelayActivity> activity, CancellationToken token);

  bool isCurrent(const SessionRef& session) const { return session && session_ == session; }
  bool isCurrent(const SessionRef& session, const PeerRef& peer) const {
    return isCurrent(session) && peers_.value(peer->id) == peer;
  }
  QNetworkAccessManager* network();

  // Connections.
  void accept(const SessionRef& session);
  void cancel(const PeerRef& peer, const SessionRef& session);
  void closeConnection(const PeerRef& peer);
  static QCoro::Task<> expire(ModelBridgeCore* core, SessionRef session, PeerRef peer);
  static QCoro::Task<> expireHead(ModelBridgeCore* core, SessionRef session, PeerRef peer);
  // Gives the peer a slot once its head passed; false when none is free.
  bool admit(const PeerRef& peer);
  void readable(const SessionRef& session, const PeerRef& peer);
  void watchDisconnect(const SessionRef& session, const PeerRef& peer);
  void failStartup();

  // Intake.
  void receive(const SessionRef& session, const PeerRef& peer, const QByteArray& data, bool ended, bool failed);
  static QCoro::Task<> reject(ModelBridgeCore* core, SessionRef session, PeerRef peer, int status,
                              qint64 oversized = 0);
  void dropLingering(const SessionRef& session, const PeerRef& peer);

  // Forwarding.
  void forward(const SessionRef& session, const PeerRef& peer, const ModelBridgeRequest& request);
  static QCoro::Task<> forwarding(CancellationToken token, ModelBridgeCore* core, std::shared_ptr<Forward> forward);
  static QCoro::Task<> send(ModelBridgeCore* core, SessionRef session, PeerRef peer, QByteArray data);
  double secondsSince(Clock::TimePoint start) const;
  static void writeDiagnostics(const QString& folder, const QUuid& id, const QJsonObject& record);

  static QCoro::Task<> retire(ModelBridgeCore* core, SessionRef session, QList<std::shared_ptr<NativeModelRelay>> relays,
                              QList<SharedTask<void>> forwards, std::shared_ptr<SSHModelConnection> connection);

  VextrelBridgeSettings settings_;
  QList<QSslCertificate> trusted_;
  QNetworkAccessManager* network_ = nullptr;
  QTcpServer* listener_ = nullptr;
  SessionRef session_;
  QMap<QUuid, PeerRef> peers_;
  QMap<QUuid, std::shared_ptr<NativeModelRelay>> relays_;
  bool started_ = false;
  bool closed_ = false;
  bool retiring_ = false;
  bool retired_ = false;
  Promise<void> retirement_;
  // Cancelled by stop(): the bridge's own timers end with it.
  CancellationSource lifetime_;
  qint64 lastUpstreamStatus_ = 0;
  qint64 lastRequestedOutputBudget_ = 0;
};

}  // namespace sylvarin
