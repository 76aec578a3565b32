#pragma once

#include "cloud/agent_configuration.h"
#include "cloud/local_runtime_lease.h"
#include "platform/clock.h"
#include "platform/promise.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QThread;

namespace sylvarin {

class DeliveryFence;

namespace detail {
class ACPQueue;
struct ACPQueueHandle;
}  // namespace detail

// The JSON-RPC channel to one agent program running under the runtime
// launcher: requests and notifications to its standard input, one compact
// object per line; responses, requests and notifications from its standard
// output; its standard error drained and dropped.
//
// All channel state lives on the transport's own thread (its queue): the
// pipes are non-blocking under socket notifiers, the output has its own write
// queue, the call time-outs sleep there, and closing waits there for the
// launcher's exit, so that no wait ever holds up the main thread. The agent's
// requests and notifications reach the thread that made the transport (the
// main thread) by queued calls carrying the channel's generation; a delivery
// whose generation the fence no longer holds is dropped. Replies hop back.
//
// Every buffer is bounded: breaking an input bound closes the channel, an
// output bound refuses the one message. Every late callback of a closed epoch
// is a no-op. One object serves one agent process: started once, used, closed.
class VozaACPTransport : public QObject {
 public:
  static constexpr qint64 maximumBuffer = 16 * 1024 * 1024;
  static constexpr qint64 maximumLine = 3 * 1024 * 1024;
  static constexpr qint64 maximumQueued = 6 * 1024 * 1024;
  static constexpr qint64 maximumDeliveries = 64;
  static constexpr qint64 maximumDeliveryBytes = 8 * 1024 * 1024;
  static constexpr int maximumErrorCharacters = 2000;

  // Callable once, later, from any thread: answers one request of the agent.
  using Reply = std::function<void(const QJsonObject&)>;
  using EventHandler = std::function<void(const QJsonObject& message)>;
  using ApprovalHandler = std::function<void(const QJsonObject& message, Reply reply)>;

  struct StartOptions {
    QString executable;
    QString launcher;
    QString root;
    AgentConfiguration configuration;
    QString key;
    qint64 contextLimit = 0;
    std::optional<QString> instructions;
    bool hostTools = false;
    bool configureContextLimit = false;
    QStringList approvedMCPTools;
    // How long the start waits for a previous agent's launcher that still
    // holds the account's execution lock (it lets go by itself).
    std::chrono::milliseconds closingPatience{LocalRuntimeLease::closingPatienceMilliseconds};
  };

  explicit VozaACPTransport(Clock& clock = Clock::system());
  ~VozaACPTransport() override;

  // Installed on the main thread before start, not changed while open. The
  // messages are the whole JSON-RPC objects as received, with the key masked.
  EventHandler event;
  ApprovalHandler approval;

  // Validates, writes the agent's home folder, launches the agent program
  // under the runtime launcher and completes the initialize handshake.
  QCoro::Task<QJsonObject> start(StartOptions options);
  // Sends one request and completes with the response's result object.
  QCoro::Task<QJsonObject> call(QString method, QJsonObject params, double timeoutSeconds,
                                std::optional<QUuid> expectedGeneration = std::nullopt);
  // Sends one notification; write errors are dropped.
  void notify(const QString& method, const QJsonObject& params);
  // Closes the channel when `ifGeneration` is none or current; completes after.
  QCoro::Task<> close(std::optional<QUuid> ifGeneration = std::nullopt);

  // Runs `work` on the transport's queue and waits for it (tests move their
  // clock there, benchmarks read counters). Never call it from the queue.
  void runOnQueue(const std::function<void()>& work) const;
  QUuid generation() const;
  // The process id of the running launcher, or -1.
  qint64 launcherPid() const;
  // Agent messages handed to the main thread and not yet finished there.
  qint64 deliveryCount() const;

  // The argument list and environment the launch gives the launcher.
  static QStringList launchArguments(const StartOptions& options, qint64 ownerPid);
  static QStringList launchEnvironment(const StartOptions& options, const QStringList& ownEnvironment);
  static QByteArray settingsJson(const StartOptions& options);
  static QByteArray systemPrompt();

 private:
  friend class detail::ACPQueue;
  struct Outcome {
    QJsonObject value;
    std::exception_ptr error;
  };
  using Done = std::function<void(Outcome)>;

  QCoro::Task<QJsonObject> submit(std::function<void(detail::ACPQueue&, Done)> work);
  Done doneFor(std::uint64_t ticket);
  void finish(std::uint64_t ticket, Outcome outcome);
  void deliverRequest(QUuid generation, qint64 length, QJsonValue id, QJsonObject message);
  void deliverNotification(QUuid generation, qint64 length, EventHandler handler, QJsonObject message);

  Clock& clock_;
  QThread* thread_;
  detail::ACPQueue* queue_;
  std::shared_ptr<detail::ACPQueueHandle> handle_;
  std::shared_ptr<DeliveryFence> fence_;
  std::uint64_t tickets_ = 0;
  std::map<std::uint64_t, Promise<QJsonObject>> waiting_;
};

}  // namespace sylvarin
