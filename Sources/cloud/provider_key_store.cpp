#include "cloud/provider_key_store.h"

#include "cloud/background_call.h"

#include <atomic>
#include <memory>

namespace sylvarin {

namespace {

enum KeySaveState : int { keySaveQueued, keySaveUnderWay, keySaveGivenUp };

// Made outside any coroutine: GCC 12 miscompiles captures of lambdas created
// inside a coroutine body. True when saved; false when the keyring is locked
// or missing, or refused the key. A save given up on at the limit before it
// began saves nothing: the owner has been told the key is not remembered.
QCoro::Task<std::optional<bool>> saveKeyIfOpen(CredentialStore store, QString item, QByteArray key,
                                               std::shared_ptr<std::atomic<int>> state) {
  return SerialWorker::credentials().callWithin(
      [store = std::move(store), item = std::move(item), key = std::move(key), state = std::move(state)] {
        if (!store.save) return false;
        if (store.open && !store.open()) return false;
        int queued = keySaveQueued;
        if (!state->compare_exchange_strong(queued, keySaveUnderWay)) return false;
        try {
          store.save(item, key);
        } catch (...) {
          return false;
        }
        return true;
      },
      ProviderKeyStore::saveLimit);
}

}  // namespace

QCoro::Task<bool> ProviderKeyStore::saveInKeyring(CredentialStore store, QString item, QByteArray key) {
  const auto state = std::make_shared<std::atomic<int>>(keySaveQueued);
  std::optional<bool> saved;
  try {
    QCoro::Task<std::optional<bool>> saving = saveKeyIfOpen(std::move(store), std::move(item), std::move(key), state);
    saved = co_await std::move(saving);
  } catch (...) {
  }
  if (!saved) {
    int queued = keySaveQueued;
    state->compare_exchange_strong(queued, keySaveGivenUp);
  }
  co_return saved.value_or(false);
}

void ProviderKeyStore::took(const QString& item, const QByteArray& key, bool inKeyring) {
  if (inKeyring)
    held_.remove(item);
  else
    held_.insert(item, key);
}

QCoro::Task<std::optional<QByteArray>> ProviderKeyStore::read(CredentialStore store, QString item) const {
  const auto kept = held_.constFind(item);
  if (kept != held_.constEnd()) co_return *kept;
  QCoro::Task<std::optional<QByteArray>> reading = store.readWithoutBlocking(item, readLimitSeconds);
  co_return co_await std::move(reading);
}

}  // namespace sylvarin
