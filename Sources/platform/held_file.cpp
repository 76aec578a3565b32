#include "platform/held_file.h"

#include <QCoreApplication>
#include <QHash>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace sylvarin {

// What the main thread hands to the worker and the worker reports back. One
// lock for all files: it guards only the hand-over, never a write, so the
// main thread never waits on the disk through it.
struct HeldFile::Shared {
  std::optional<Content> queued;  // the latest content not yet taken by the worker
  Writer writer;
  quint64 queuedUpTo = 0;         // the change that content is
  bool jobQueued = false;
  bool running = false;
  quint64 writtenUpTo = 0;
  // A failure the main thread has not seen yet; until it has, nothing of
  // this file is written, for every change queued after the failed one was
  // made on top of it.
  std::exception_ptr failure;
};

namespace {

// The one worker of all held files: each file's pending write in the order
// the file was first changed since its last write.
class Worker {
 public:
  std::mutex lock;
  std::condition_variable settled;

  void post(std::function<void()> job) {
    {
      std::lock_guard guard(lock);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
  }

  // Runs what is queued, then ends the thread.
  void stop() {
    {
      std::lock_guard guard(lock);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool stopped() {
    std::lock_guard guard(lock);
    return stopping_;
  }

 private:
  void run() {
    std::unique_lock guard(lock);
    while (true) {
      wake_.wait(guard, [&] { return !jobs_.empty() || stopping_; });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      job();
      guard.lock();
    }
  }

  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

Worker& worker() {
  static Worker* const instance = new Worker;  // never destroyed: stopped before the application ends
  return *instance;
}

// Never destroyed, like the files it holds: they live as long as the process,
// and stay reachable to its very end.
QHash<QString, HeldFile*>& files() {
  static auto* const registry = new QHash<QString, HeldFile*>;
  return *registry;
}

void stopAtTheEnd() {
  // Every way the application quits leaves its event loop through
  // aboutToQuit; the worker must not outlive the application object, so its
  // end writes what is left and stops the thread.
  static const bool registered = [] {
    if (auto* app = QCoreApplication::instance()) {
      QObject::connect(app, &QCoreApplication::aboutToQuit, [] { HeldFile::flushAll(); });
      qAddPostRoutine([] {
        HeldFile::flushAll();
        worker().stop();
      });
    }
    return true;
  }();
  (void)registered;
}

}  // namespace

HeldFile::HeldFile(QString path) : path_(std::move(path)), shared_(new Shared) {}

HeldFile::~HeldFile() = default;  // never: held files live as long as the process

HeldFile& HeldFile::at(const QString& path) {
  HeldFile*& file = files()[path];
  if (file == nullptr) file = new HeldFile(path);
  return *file;
}

std::optional<HeldFile::Content> HeldFile::held() const { return held_; }

Promise<void> HeldFile::written() const {
  if (!waiters_.empty()) return waiters_.back().promise;
  Promise<void> done;
  done.resolve();
  return done;
}

Promise<void> HeldFile::change(Content content, Writer writer) {
  Promise<void> durable;
  if (worker().stopped()) {
    // Past the application's end: no worker and no event loop any more.
    try {
      writer(content);
      durable.resolve();
    } catch (...) {
      durable.reject(std::current_exception());
    }
    return durable;
  }
  stopAtTheEnd();
  const quint64 ticket = ++handed_;
  held_ = content;
  waiters_.push_back(Waiter{ticket, durable});
  bool post = false;
  {
    std::lock_guard guard(worker().lock);
    shared_->queued = std::move(content);
    shared_->writer = std::move(writer);
    shared_->queuedUpTo = ticket;
    post = !shared_->jobQueued;
    shared_->jobQueued = true;
  }
  if (post) worker().post([this] { runWrite(); });
  return durable;
}

void HeldFile::runWrite() {
  Worker& w = worker();
  std::unique_lock guard(w.lock);
  shared_->jobQueued = false;
  if (shared_->failure || !shared_->queued) return;
  const Content content = std::move(*shared_->queued);
  shared_->queued.reset();
  const Writer writer = std::move(shared_->writer);
  const quint64 upTo = shared_->queuedUpTo;
  shared_->running = true;
  guard.unlock();
  std::exception_ptr failure;
  try {
    writer(content);
  } catch (...) {
    failure = std::current_exception();
  }
  guard.lock();
  shared_->running = false;
  if (failure) {
    shared_->failure = failure;
    shared_->queued.reset();
  } else {
    shared_->writtenUpTo = upTo;
  }
  guard.unlock();
  w.settled.notify_all();
  if (auto* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [this] { acknowledge(); }, Qt::QueuedConnection);
}

void HeldFile::acknowledge() {
  quint64 upTo = 0;
  std::exception_ptr failure;
  {
    std::lock_guard guard(worker().lock);
    upTo = shared_->writtenUpTo;
    failure = std::exchange(shared_->failure, nullptr);
    // Made on top of the failed change: dropped with it.
    if (failure) shared_->queued.reset();
  }
  std::vector<Waiter> written, dropped;
  for (Waiter& waiter : waiters_) (waiter.ticket <= upTo ? written : dropped).push_back(std::move(waiter));
  waiters_.clear();
  if (failure) {
    held_.reset();
  } else {
    waiters_ = std::move(dropped);
    dropped.clear();
    if (upTo >= handed_) held_.reset();
  }
  // Last: a resumed caller may change the file again.
  for (Waiter& waiter : written) waiter.promise.resolve();
  for (Waiter& waiter : dropped) waiter.promise.reject(failure);
}

void HeldFile::flush() {
  {
    Worker& w = worker();
    std::unique_lock guard(w.lock);
    w.settled.wait(guard, [&] { return shared_->failure || (!shared_->queued && !shared_->running); });
  }
  acknowledge();
}

void HeldFile::flushAll() {
  const QList<HeldFile*> all = files().values();
  for (HeldFile* file : all) file->flush();
}

}  // namespace sylvarin
