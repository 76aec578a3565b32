#pragma once
// What the benchmarks that start the application shell against the stand-in
// share: a keyring in memory that every launch of one run sees, as the
// desktop's would be, a cloud client of the stand-in over it, and a wait that
// keeps the event loop turning.
#include "cloud/cloud_client.h"
#include "cloud/credential_store.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "stand_in_process.h"

namespace sylvarin::bench {

struct SharedKeyring {
  std::mutex mutex;
  std::map<QString, QByteArray> items;
};

inline CredentialStore memoryStore(const std::shared_ptr<SharedKeyring>& keyring) {
  CredentialStore store;
  store.read = [k = keyring](const QString& key) -> std::optional<QByteArray> {
    std::lock_guard lock(k->mutex);
    auto it = k->items.find(key);
    if (it == k->items.end()) return std::nullopt;
    return it->second;
  };
  store.save = [k = keyring](const QString& key, const QByteArray& data) {
    std::lock_guard lock(k->mutex);
    k->items[key] = data;
  };
  store.remove = [k = keyring](const QString& key) {
    std::lock_guard lock(k->mutex);
    k->items.erase(key);
  };
  return store;
}

inline std::unique_ptr<Cloud> makeCloud(const StandInProcess& service, const std::shared_ptr<SharedKeyring>& keyring) {
  CloudConnection connection;
  connection.origin = service.origin;
  connection.trustedCertificates = service.authority;
  return std::make_unique<Cloud>(memoryStore(keyring), connection);
}

inline bool waitUntil(const std::function<bool()>& done, int milliseconds = 60'000) {
  QDeadlineTimer deadline(milliseconds);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace sylvarin::bench
