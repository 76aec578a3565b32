/*
 * Keeps credentials in the desktop keyring, each found by a service name and a key. The free
 * functions take the service name as an argument, while the store built here binds one name into
 * its callbacks, so its users pass only keys. Whether the keyring can be reached is asked again
 * for each read, save and removal, and the answer is handled differently: a save throws, a read
 * gives nothing, and a removal has nothing to do.
 */
#include "cloud/vault.h"

#include "cloud/build_settings.h"
#include "cloud/sylvarin_error.h"
#include "platform/secret_service.h"

namespace sylvarin::Vault {

namespace {

// The base query's first step: the keyring must be reachable now. Not
// remembered: a keyring that comes up later in the run is used from then on.
void requireAccess() {
  if (!SecretService::available()) {
    throw SylvarinError::message(QStringLiteral("The keyring is unavailable. Try opening Sylvarin again."));
  }
}

}  // namespace

QString serviceFor(const std::optional<QJsonValue>& developmentNamespace) {
  const QString base = QStringLiteral("nuvrel.sylvarin.native");
  // A JSON value that is not a string, such as true or 7, takes the same way out as no value. The
  // string "qa" gives "nuvrel.sylvarin.native.development.qa".
  if (developmentNamespace && developmentNamespace->isString()) {
    return base + QStringLiteral(".development.") + developmentNamespace->toString();
  }
  return base + QStringLiteral(".v1");
}

const QString& service() {
  // Initialised on the first call only, so the setting is read once and the returned reference
  // stays valid for later callers.
  static const QString value = serviceFor(BuildSettings::developmentCredentialNamespace());
  return value;
}

std::optional<QByteArray> read(const QString& service, const QString& key) {
  try {
    requireAccess();
  } catch (const SylvarinError&) {
    // Only the failed access check becomes nothing here; the keyring read itself stands outside
    // the try.
    return std::nullopt;
  }
  return SecretService::read(service, key);
}

void save(const QString& service, const QString& key, const QByteArray& data) {
  requireAccess();
  switch (SecretService::update(service, key, data)) {
    case SecretService::UpdateResult::updated:
      return;
    // Only an item reported as not found leads to an add. A failed update throws instead, since
    // the item may well exist.
    case SecretService::UpdateResult::notFound:
      if (!SecretService::add(service, key, data)) {
        throw SylvarinError::message(QStringLiteral("Could not save the credential in the keyring."));
      }
      return;
    case SecretService::UpdateResult::failed:
      throw SylvarinError::message(QStringLiteral("Could not update the keyring."));
  }
}

void remove(const QString& service, const QString& key) {
  if (!SecretService::available()) return;
  SecretService::remove(service, key);
}

bool removeConfirmed(const QString& service, const QString& key, bool mayUnlock) {
  if (!SecretService::available()) return true;
  const SecretService::RemoveResult result =
      mayUnlock ? SecretService::unlockAndRemove(service, key) : SecretService::remove(service, key);
  return result == SecretService::RemoveResult::gone;
}

CredentialStore store(const QString& service) {
  CredentialStore store;
  // The callbacks hold their own copy of the service name, so the store may outlive the argument.
  // Those for open and unlock capture nothing, as they concern no single service.
  store.read = [service](const QString& key) { return Vault::read(service, key); };
  store.save = [service](const QString& key, const QByteArray& data) { Vault::save(service, key, data); };
  store.remove = [service](const QString& key) { Vault::remove(service, key); };
  store.open = [] { return SecretService::open(); };
  store.unlock = [] { return SecretService::unlock(); };
  store.removeConfirmed = [service](const QString& key, bool mayUnlock) {
    return Vault::removeConfirmed(service, key, mayUnlock);
  };
  return store;
}

}  // namespace sylvarin::Vault
