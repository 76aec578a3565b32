#pragma once

#include "cloud/cloud_client.h"
#include "platform/clock.h"
#include "platform/shared_task.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>

namespace sylvarin {

// This machine as the account's local worker at the service: it switches the
// worker record on for the verified tool connection, keeps it alive with a
// heartbeat every 30 s, notices when the record changed elsewhere, and
// switches it off again. The registration {worker_id, worker_revision,
// connection_id} it returns is copied verbatim into other requests.
//
// Main thread only. The generation token, renewed by every reset, and the
// pair (requested connection, requested session) are its only coordination.
class DesktopWorker : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds heartbeatInterval{30};

  // `cloud` is the signed-in root client; the heartbeat sleeps on `clock`.
  DesktopWorker(Cloud* cloud, Clock& clock, QObject* parent = nullptr);
  ~DesktopWorker() override;

  // The registration; concurrent calls for one connection and session share
  // one request, a held healthy registration is returned without one.
  QCoro::Task<QJsonObject> enable(QString account, QString connection, std::optional<QUuid> expectedSession);
  // Switches the record off when it still belongs to `connection`; never
  // fails (a failure is reported through `unavailable`).
  virtual QCoro::Task<> disable(QString account, QString connection);
  virtual void reset();

  // Set by the application state; called on the main thread. `unavailable`:
  // the worker is off at the service, or refused (until the next enable).
  // `unanswered`: the heartbeat met passing faults for two intervals; the
  // registration is not held, and the heartbeat goes on asking every
  // interval. `answeredAgain`: the service answered again and still lists the
  // worker enabled; the registration is held again.
  std::function<void(const QString& text)> unavailable;
  std::function<void(const QString& text)> unanswered;
  std::function<void()> answeredAgain;
  // What `unanswered` tells.
  static QString unansweredText();

  const std::optional<QJsonObject>& current() const { return current_; }

 private:
  static QCoro::Task<QJsonObject> registration(CancellationToken token, QPointer<DesktopWorker> self, QString account,
                                               QString connection, QUuid generation, Cloud::SessionBinding binding);
  static QCoro::Task<void> heartbeatLoop(CancellationToken token, QPointer<DesktopWorker> self,
                                         QJsonObject registration, QUuid generation, Cloud::SessionBinding binding,
                                         Clock* clock);
  QCoro::Task<> beat(QJsonObject registration, QUuid generation, Cloud::SessionBinding binding);
  static std::function<QCoro::Task<>()> beatAttempt(QPointer<DesktopWorker> self, QJsonObject registration,
                                                    QUuid generation, Cloud::SessionBinding binding);
  static std::function<bool()> stillRegistered(QPointer<DesktopWorker> self, QUuid generation);
  static QCoro::Task<> switchOff(CancellationToken token, QPointer<DesktopWorker> self, QString account,
                                 QString connection);

  QPointer<Cloud> cloud_;
  Clock& clock_;
  QUuid generation_;
  SharedTask<void> heartbeat_;
  SharedTask<QJsonObject> operation_;
  std::optional<QString> requestedConnection_;
  std::optional<QUuid> requestedBinding_;
  std::optional<QJsonObject> current_;
  std::int64_t sequence_ = 0;
  // The switch-off under way, and which one it is: a registration waits for
  // it, or the switch-off's write, still in flight, would land after the
  // registration's and turn the new record off (a reset does not stop a
  // request already sent).
  SharedTask<void> disabling_;
  std::uint64_t disableSerial_ = 0;
};

}  // namespace sylvarin
