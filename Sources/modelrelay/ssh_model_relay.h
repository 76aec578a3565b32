#pragma once

#include "modelrelay/model_relay_command.h"
#include "modelrelay/ssh_relay_frames.h"
#include "platform/cancellation_token.h"
#include "platform/clock.h"

#include <QCoroTask>
#include <QFuture>
#include <QPromise>

#include <memory>
#include <mutex>

namespace sylvarin {

class SSHRelayProcess;

// One model request over one relay process (the script without
// --persistent): launched under the runtime launcher, the request frame
// written, the reply frames handed to the consumer, and retired only once the
// process has ended. Used for exactly one request. The exchange blocks on a
// plain thread of its own; the deadline runs on the thread that called
// frames(), from its clock, and holds the relay weakly.
class SSHModelRelay : public std::enable_shared_from_this<SSHModelRelay> {
 public:
  SSHModelRelay();
  ~SSHModelRelay();

  // Checks and starts the exchange and answers its reply stream. Throws
  // VozaError::invalidConnection (a refused request, an executable or
  // launcher that is not an executable file, a relay already started).
  SSHRelayFrames& frames(const ModelRelayCommand& command, const QString& launcher, const QString& lease,
                         const QString& method, const QString& path, const QByteArray& body, double deadlineSeconds,
                         Clock* clock = &Clock::system());
  // Any thread, any number of times.
  void cancel(bool finishStream);
  // Returns once retired; at once when never started.
  QCoro::Task<> waitForRetirement();

  bool started() const;
  bool retired() const;

 private:
  static void exchange(std::shared_ptr<SSHModelRelay> relay, ModelRelayCommand command, QString launcher,
                       QString lease, QByteArray frame);
  static QCoro::Task<> expire(std::weak_ptr<SSHModelRelay> relay, Clock* clock, Clock::Duration after,
                              CancellationToken token);
  void checkCancelled();

  mutable std::mutex lock_;
  std::shared_ptr<SSHRelayProcess> process_;
  SSHRelayFrames channel_;
  bool cancelled_ = false;
  bool started_ = false;
  bool retired_ = false;
  QPromise<void> retirement_;
  CancellationSource deadline_;
};

}  // namespace sylvarin
