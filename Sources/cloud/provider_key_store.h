#pragma once

#include "cloud/credential_store.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QString>

#include <chrono>
#include <optional>

namespace sylvarin {

// The custom model provider's keys. The keyring keeps them across runs; a
// keyring that is locked (its prompt declined), missing, refusing or silent
// must not make a custom provider impossible, so a key it did not take is
// held here, in memory, for the rest of the run, as the sign-in and the tool
// connection's grant are. Main thread only; the keyring calls run on the
// credential worker, each within a bound.
class ProviderKeyStore {
 public:
  // How long the keyring may take to save a key before it is held for this
  // run only: a keyring that does not answer must not hold the connection
  // for the D-Bus timeouts (tens of seconds).
  static constexpr std::chrono::milliseconds saveLimit{5000};
  // How long a read of a saved key may take.
  static constexpr double readLimitSeconds = 2.0;

  // Saves a newly typed key under `item` in the keyring: true when the
  // keyring holds it now; false when it is locked or missing, refused the key
  // or did not answer within saveLimit. Never prompts, never throws. Static:
  // the caller hands the outcome to took() once it knows it still owns the
  // key.
  static QCoro::Task<bool> saveInKeyring(CredentialStore store, QString item, QByteArray key);

  // The outcome of saveInKeyring(): a key the keyring did not take is held
  // for this run; one it took is read from it from now on.
  void took(const QString& item, const QByteArray& key, bool inKeyring);

  // The key of `item`: the one held for this run, else the keyring's within
  // readLimitSeconds; nothing when neither has one. Reads nothing of this
  // object after its first wait.
  QCoro::Task<std::optional<QByteArray>> read(CredentialStore store, QString item) const;

  // Whether `item`'s key lives only in memory.
  bool held(const QString& item) const { return held_.contains(item); }

  // Drops every key held for this run (the account is gone).
  void forget() { held_.clear(); }

 private:
  QHash<QString, QByteArray> held_;
};

}  // namespace sylvarin
