#pragma once
// A keyring that keeps nothing, for a bench's cloud client over an
// in-process network: the session lives in the client's cookies alone.
#include "cloud/cloud_client.h"

#include <optional>

namespace sylvarin::bench {

inline CredentialStore nullCredentialStore() {
  CredentialStore store;
  store.read = [](const QString&) { return std::optional<QByteArray>(); };
  store.save = [](const QString&, const QByteArray&) {};
  store.remove = [](const QString&) {};
  return store;
}

}  // namespace sylvarin::bench
