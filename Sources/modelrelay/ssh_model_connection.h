#pragma once

#include "modelrelay/model_relay_command.h"
#include "modelrelay/ssh_relay_frames.h"
#include "platform/cancellation_token.h"
#include "platform/clock.h"

#include <QCoroTask>
#include <QPromise>

#include <functional>
#include <memory>
#include <mutex>

namespace sylvarin {

class SSHRelayProcess;

// One relay process running the script with --persistent, kept across model
// requests and serving them one at a time: a request costs only its frame
// exchange. The start, every exchange and the clean-up run in order on the
// connection's own worker thread, which blocks in reads and writes on the
// relay's pipes. Once closed it stays closed; a fresh connection comes only
// from replacementAfterOwnerInterruption() once this one has retired.
class SSHModelConnection : public std::enable_shared_from_this<SSHModelConnection> {
 public:
  class Request {
   public:
    SSHRelayFrames& frames() { return channel_; }
    // Closes the owning connection unless the reply completed. Any thread.
    void cancel();
    QCoro::Task<> waitForRetirement();
    bool completed() const;
    bool retired() const;

    Request();
    ~Request();

   private:
    friend class SSHModelConnection;
    void finish();

    SSHRelayFrames channel_;
    mutable std::mutex lock_;
    bool completed_ = false;
    bool retired_ = false;
    QPromise<void> retirement_;
    std::weak_ptr<SSHModelConnection> owner_;
    CancellationSource deadline_;
  };

  static std::shared_ptr<SSHModelConnection> make(ModelRelayCommand command, QString launcher, QString lease);
  ~SSHModelConnection();

  // Starts the relay ahead of the first request, in the background; a failed
  // start closes the connection without another report.
  void prepare();
  // Throws VozaError::invalidConnection for a refused request, a closed
  // connection or another active request; everything after admission is
  // reported through the request's stream. The deadline runs on the calling
  // thread, from `clock`.
  std::shared_ptr<Request> request(const QString& method, const QString& path, const QByteArray& body,
                                   double deadlineSeconds, Clock* clock = &Clock::system());
  // Any thread; only the first call counts.
  void close();
  QCoro::Task<> waitForRetirement();
  // A fresh, unstarted connection with the same command, launcher and lease
  // once this one has retired; nothing before.
  std::shared_ptr<SSHModelConnection> replacementAfterOwnerInterruption();

  const ModelRelayCommand& command() const { return command_; }
  const QString& launcher() const { return launcher_; }
  const QString& lease() const { return lease_; }
  bool closed() const;
  bool retired() const;
  // The relay launcher's process id while one runs; -1 otherwise.
  pid_t relayPid() const;

 private:
  struct Worker;

  SSHModelConnection(ModelRelayCommand command, QString launcher, QString lease);
  void open();  // lock held, on the worker
  void exchange(const std::shared_ptr<Request>& request, const QByteArray& frame);
  // On the worker: ends a relay that can no longer serve and starts anew.
  std::shared_ptr<SSHRelayProcess> replaceEndedRelay(const std::shared_ptr<SSHRelayProcess>& ended);
  void cleanUp();
  static QCoro::Task<> expire(std::weak_ptr<Request> request, Clock* clock, Clock::Duration after,
                              CancellationToken token);

  const ModelRelayCommand command_;
  const QString launcher_;
  const QString lease_;
  mutable std::mutex lock_;
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<SSHRelayProcess> process_;
  std::shared_ptr<Request> active_;
  bool closed_ = false;
  bool retired_ = false;
  QPromise<void> retirement_;
};

}  // namespace sylvarin
