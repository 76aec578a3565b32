#include "cloud/credential_store.h"

#include "cloud/vault.h"
#include "platform/cancellation_token.h"
#include "platform/detached_thread.h"
#include "platform/spawn.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTimer>

#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

namespace sylvarin {

namespace {

// The one-shot result slot shared by the reading thread and the timer: the
// first finish() decides, every later one finds the slot taken.
class CredentialRead {
 public:
  CredentialRead() { promise_.start(); }
  QFuture<std::optional<QByteArray>> future() { return promise_.future(); }

  void finish(std::optional<QByteArray> value) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    promise_.addResult(std::move(value));
    promise_.finish();
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  QPromise<std::optional<QByteArray>> promise_;
};

}  // namespace

CredentialStore CredentialStore::keychain() {
  return Vault::store(Vault::service());
}

namespace {

QCoro::Task<std::optional<QByteArray>> awaitRead(QFuture<std::optional<QByteArray>> future) {
  co_return co_await future;
}

// The time limit on the caller's clock; a read that finishes first cancels it.
QCoro::Task<> expire(std::shared_ptr<CredentialRead> slot, Clock* clock, Clock::Duration limit,
                     CancellationToken token) {
  QCoro::Task<> sleeping = clock->sleepFor(limit, token);
  co_await std::move(sleeping);
  slot->finish(std::nullopt);
}

}  // namespace

// Not a coroutine itself: GCC 12 miscompiles captures of lambdas made inside
// one.
QCoro::Task<std::optional<QByteArray>> CredentialStore::readWithoutBlocking(QString key, double timeout,
                                                                            Clock& clock) const {
  auto slot = std::make_shared<CredentialRead>();
  QFuture<std::optional<QByteArray>> future = slot->future();
  auto done = std::make_shared<CancellationSource>();
  startDetachedThread([slot, done, read = read, key] {
    std::optional<QByteArray> value;
    try {
      if (read) value = read(key);
    } catch (...) {
    }
    slot->finish(std::move(value));
    done->cancel();
  });
  const double seconds = std::isfinite(timeout) ? std::max(0.0, timeout) : 0.0;
  spawn(expire(slot, &clock, Clock::Duration(qint64(std::ceil(seconds * 1000.0))), done->token()));
  return awaitRead(std::move(future));
}

}  // namespace sylvarin
