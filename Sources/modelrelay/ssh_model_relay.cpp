/*
 * Runs a single model request over a relay process started for it. frames() checks the request,
 * claims the object, arms the deadline and hands the blocking work to a detached thread, then
 * returns the channel the consumer reads. That thread writes the request, passes reply frames on,
 * waits for the process to end and then announces retirement. The flags and process_ are shared
 * between threads under lock_, while the channel has a lock of its own.
 */
#include "modelrelay/ssh_model_relay.h"

#include "cloud/voza_error.h"
#include "modelrelay/ssh_relay_process.h"
#include "platform/spawn.h"

#include <QCoroFuture>

#include <thread>

namespace sylvarin {

SSHModelRelay::SSHModelRelay() { retirement_.start(); }

SSHModelRelay::~SSHModelRelay() {
  deadline_.cancel();
  retirement_.finish();
}

bool SSHModelRelay::started() const {
  std::lock_guard guard(lock_);
  return started_;
}

bool SSHModelRelay::retired() const {
  std::lock_guard guard(lock_);
  return retired_;
}

SSHRelayFrames& SSHModelRelay::frames(const ModelRelayCommand& command, const QString& launcher,
                                      const QString& lease, const QString& method, const QString& path,
                                      const QByteArray& body, double deadlineSeconds, Clock* clock) {
  SSHRelay::checkRequest(method, path, body, deadlineSeconds);
  if (!SSHRelay::isExecutableFile(command.executable) || !SSHRelay::isExecutableFile(launcher))
    throw VozaError::invalidConnection();
  {
    // Test and set happen under one lock, so of two concurrent callers only one gets past. The
    // checks above come first, so a refused request leaves the relay unused.
    std::lock_guard guard(lock_);
    if (started_) throw VozaError::invalidConnection();
    started_ = true;
  }
  QByteArray frame = SSHRelay::encodeRequest(method, path, body);
  // The deadline covers the launch, the request, the reply and the wait for
  // the process's end.
  const auto after = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(deadlineSeconds));
  spawn(expire(weak_from_this(), clock, after, deadline_.token()));
  std::thread(exchange, shared_from_this(), command, launcher, lease, std::move(frame)).detach();
  return channel_;
}

QCoro::Task<> SSHModelRelay::expire(std::weak_ptr<SSHModelRelay> relay, Clock* clock, Clock::Duration after,
                                    CancellationToken token) {
  co_await clock->sleepFor(after, token);
  // The end of the exchange cancels this token, and a request that is already over must not be
  // cancelled again.
  if (token.isCancelled()) co_return;
  if (const std::shared_ptr<SSHModelRelay> alive = relay.lock()) alive->cancel(true);
}

void SSHModelRelay::checkCancelled() {
  std::lock_guard guard(lock_);
  if (cancelled_) throw OperationCancelled();
}

void SSHModelRelay::exchange(std::shared_ptr<SSHModelRelay> relay, ModelRelayCommand command, QString launcher,
                             QString lease, QByteArray frame) {
  bool succeeded = false;
  bool launched = false;
  std::shared_ptr<SSHRelayProcess> process;
  try {
    {
      // The cancellation test and the storing of process_ share one hold of the lock: cancel()
      // either comes first and nothing is launched, or it finds the process and can signal it.
      std::lock_guard guard(relay->lock_);
      if (relay->cancelled_) throw OperationCancelled();
      process = std::make_shared<SSHRelayProcess>(command, launcher, lease);
      relay->process_ = process;
      launched = true;
    }
    SSHRelay::writeAll(process->input(), frame);
    relay->checkCancelled();
    SSHRelay::readReply(process->output(), [&relay](ModelRelayFrame handed) {
      relay->checkCancelled();
      relay->channel_.send(std::move(handed));
      // send() can block while the queue is full, so a cancel(false) that arrived meanwhile is
      // noticed here.
      relay->checkCancelled();
    });
    // Complete only once the relay (and with it the launcher's group) has
    // ended.
    process->waitForExit();
    relay->checkCancelled();
    relay->channel_.send(ModelRelayFrame::finished());
    relay->channel_.finish();
    succeeded = true;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    {
      std::lock_guard guard(relay->lock_);
      relay->cancelled_ = true;
      relay->process_.reset();
    }
    if (process) {
      // The signal comes before the wait, which could otherwise last as long as the relay chooses
      // to run.
      process->terminate();
      if (launched) process->waitForExit();
    }
    relay->channel_.finish(failure);
  }
  if (process) process->closeAll();
  process.reset();
  {
    std::lock_guard guard(relay->lock_);
    relay->process_.reset();
    // Set before the promise finishes, so a waiter that wakes already sees retired() as true.
    relay->retired_ = true;
  }
  relay->retirement_.finish();
  if (!succeeded) relay->cancel(true);
  relay->deadline_.cancel();
}

void SSHModelRelay::cancel(bool finishStream) {
  std::shared_ptr<SSHRelayProcess> process;
  {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    process = process_;
  }
  // The stream is ended before the process is signalled: the first finish() wins, so the consumer
  // gets the cancellation and not the pipe error that the dying relay causes. The local copy keeps
  // the process object alive outside the lock.
  if (finishStream) channel_.finish(std::make_exception_ptr(OperationCancelled()));
  if (process) process->terminate();
}

QCoro::Task<> SSHModelRelay::waitForRetirement() {
  {
    std::lock_guard guard(lock_);
    if (retired_ || !started_) co_return;
  }
  QFuture<void> retired = retirement_.future();
  co_await retired;
}

}  // namespace sylvarin
