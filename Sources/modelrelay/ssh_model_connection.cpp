#include "modelrelay/ssh_model_connection.h"

#include "cloud/voza_error.h"
#include "modelrelay/ssh_relay_process.h"
#include "platform/spawn.h"

#include <QCoroFuture>
#include <QFuture>

#include <poll.h>

#include <condition_variable>
#include <cerrno>
#include <system_error>
#include <deque>
#include <thread>

namespace sylvarin {

// A serial job queue on one plain thread. The thread ends once the queue is
// stopped and empty; jobs hold the connection, so it cannot go away under
// one of them.
struct SSHModelConnection::Worker {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;

  static std::shared_ptr<Worker> start() {
    auto worker = std::make_shared<Worker>();
    std::thread([worker] { worker->run(); }).detach();
    return worker;
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard guard(lock);
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
  }
  void stop() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    wake.notify_one();
  }
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

SSHModelConnection::Request::Request() { retirement_.start(); }

SSHModelConnection::Request::~Request() {
  deadline_.cancel();
  retirement_.finish();
}

bool SSHModelConnection::Request::completed() const {
  std::lock_guard guard(lock_);
  return completed_;
}

bool SSHModelConnection::Request::retired() const {
  std::lock_guard guard(lock_);
  return retired_;
}

void SSHModelConnection::Request::cancel() {
  {
    std::lock_guard guard(lock_);
    if (completed_) return;
  }
  if (const std::shared_ptr<SSHModelConnection> owner = owner_.lock()) owner->close();
}

QCoro::Task<> SSHModelConnection::Request::waitForRetirement() {
  {
    std::lock_guard guard(lock_);
    if (retired_) co_return;
  }
  QFuture<void> retired = retirement_.future();
  co_await retired;
}

void SSHModelConnection::Request::finish() {
  {
    std::lock_guard guard(lock_);
    retired_ = true;
  }
  retirement_.finish();
}

std::shared_ptr<SSHModelConnection> SSHModelConnection::make(ModelRelayCommand command, QString launcher,
                                                             QString lease) {
  return std::shared_ptr<SSHModelConnection>(
      new SSHModelConnection(std::move(command), std::move(launcher), std::move(lease)));
}

SSHModelConnection::SSHModelConnection(ModelRelayCommand command, QString launcher, QString lease)
    : command_(std::move(command)), launcher_(std::move(launcher)), lease_(std::move(lease)), worker_(Worker::start()) {
  retirement_.start();
}

SSHModelConnection::~SSHModelConnection() {
  // Never closed: the relay process (if any) ends with the connection.
  worker_->stop();
  retirement_.finish();
}

bool SSHModelConnection::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

bool SSHModelConnection::retired() const {
  std::lock_guard guard(lock_);
  return retired_;
}

pid_t SSHModelConnection::relayPid() const {
  std::lock_guard guard(lock_);
  return process_ ? process_->pid() : -1;
}

void SSHModelConnection::open() {
  if (closed_) throw OperationCancelled();
  if (process_) return;
  if (!SSHRelay::isExecutableFile(command_.executable) || !SSHRelay::isExecutableFile(launcher_))
    throw VozaError::invalidConnection();
  process_ = std::make_shared<SSHRelayProcess>(command_, launcher_, lease_);
}

void SSHModelConnection::prepare() {
  worker_->submit([self = shared_from_this()] {
    try {
      std::lock_guard guard(self->lock_);
      self->open();
    } catch (...) {
      self->close();
    }
  });
}

std::shared_ptr<SSHModelConnection::Request> SSHModelConnection::request(const QString& method, const QString& path,
                                                                         const QByteArray& body,
                                                                         double deadlineSeconds, Clock* clock) {
  SSHRelay::checkRequest(method, path, body, deadlineSeconds);
  QByteArray frame = SSHRelay::encodeRequest(method, path, body);
  auto request = std::make_shared<Request>();
  request->owner_ = weak_from_this();
  {
    std::lock_guard guard(lock_);
    if (closed_ || active_) throw VozaError::invalidConnection();
    active_ = request;
  }
  // The deadline covers a start still needed, the request and the whole reply.
  const auto after = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(deadlineSeconds));
  spawn(expire(request, clock, after, request->deadline_.token()));
  worker_->submit([self = shared_from_this(), request, frame = std::move(frame)] { self->exchange(request, frame); });
  return request;
}

QCoro::Task<> SSHModelConnection::expire(std::weak_ptr<Request> request, Clock* clock, Clock::Duration after,
                                         CancellationToken token) {
  co_await clock->sleepFor(after, token);
  if (token.isCancelled()) co_return;
  if (const std::shared_ptr<Request> alive = request.lock()) alive->cancel();
}

namespace {

// Whether a relay that waits between two requests can take the next one: it
// still runs and has written nothing since its last reply (end of file or
// stray bytes on its output mean it has gone or is out of step).
bool waitsForARequest(const SSHRelayProcess& process) {
  if (!process.running() || process.input() < 0 || process.output() < 0) return false;
  pollfd output{process.output(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&output, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

}  // namespace

// A relay that ended between two requests (a dropped SSH hop, a restarted
// host) has seen nothing of the next request yet: it is replaced, once per
// request, rather than failing a request that was never sent.
std::shared_ptr<SSHRelayProcess> SSHModelConnection::replaceEndedRelay(const std::shared_ptr<SSHRelayProcess>& ended) {
  ended->terminate();
  ended->closeInput();
  ended->waitForExit();
  ended->closeAll();
  std::lock_guard guard(lock_);
  if (process_ == ended) process_.reset();
  open();
  return process_;
}

void SSHModelConnection::exchange(const std::shared_ptr<Request>& request, const QByteArray& frame) {
  const auto checkClosed = [this] {
    std::lock_guard guard(lock_);
    if (closed_) throw OperationCancelled();
  };
  try {
    std::shared_ptr<SSHRelayProcess> process;
    bool fresh = false;
    {
      std::lock_guard guard(lock_);
      fresh = !process_;
      open();
      process = process_;
    }
    if (!process) throw VozaError::invalidConnection();
    if (!fresh && !waitsForARequest(*process)) {
      process = replaceEndedRelay(process);
      fresh = true;
    }
    if (!process || process->input() < 0 || process->output() < 0) throw VozaError::invalidConnection();
    try {
      SSHRelay::writeAll(process->input(), frame);
    } catch (const std::system_error& error) {
      // No reader at all: the relay went before it took a byte of this request.
      if (fresh || error.code().value() != EPIPE) throw;
      process = replaceEndedRelay(process);
      if (!process || process->input() < 0 || process->output() < 0) throw VozaError::invalidConnection();
      SSHRelay::writeAll(process->input(), frame);
    }
    checkClosed();
    SSHRelay::readReply(process->output(), [&](ModelRelayFrame handed) {
      request->channel_.send(std::move(handed));
      checkClosed();
    });
    {
      std::lock_guard guard(request->lock_);
      request->completed_ = true;
    }
    {
      std::lock_guard guard(lock_);
      if (active_ == request) active_.reset();
    }
    // The relay keeps running for the next request.
    request->channel_.send(ModelRelayFrame::finished());
    request->channel_.finish();
  } catch (...) {
    request->channel_.finish(std::current_exception());
    close();
  }
  request->deadline_.cancel();
  request->finish();
}

void SSHModelConnection::close() {
  std::shared_ptr<SSHRelayProcess> process;
  std::shared_ptr<Request> active;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    process = process_;
    active = std::move(active_);
    active_.reset();
  }
  if (active) active->channel_.finish(std::make_exception_ptr(OperationCancelled()));
  // A blocked exchange then returns from its read or write.
  if (process) process->terminate();
  worker_->submit([self = shared_from_this()] { self->cleanUp(); });
}

void SSHModelConnection::cleanUp() {
  std::shared_ptr<SSHRelayProcess> process;
  {
    std::lock_guard guard(lock_);
    process = process_;
  }
  if (process) {
    process->closeInput();
    process->waitForExit();
    process->closeAll();
  }
  {
    std::lock_guard guard(lock_);
    process_.reset();
    retired_ = true;
  }
  retirement_.finish();
  worker_->stop();
}

QCoro::Task<> SSHModelConnection::waitForRetirement() {
  {
    std::lock_guard guard(lock_);
    if (retired_) co_return;
  }
  QFuture<void> retired = retirement_.future();
  co_await retired;
}

std::shared_ptr<SSHModelConnection> SSHModelConnection::replacementAfterOwnerInterruption() {
  {
    std::lock_guard guard(lock_);
    if (!retired_) return nullptr;
  }
  return make(command_, launcher_, lease_);
}

}  // namespace sylvarin
