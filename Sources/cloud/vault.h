#pragma once

#include "cloud/credential_store.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace sylvarin::Vault {

// The keyring service of every item: "nuvrel.sylvarin.native.v1", or
// "nuvrel.sylvarin.native.development.<namespace>" when the build sets
// SYLVARIN_DEVELOPMENT_CREDENTIAL_NAMESPACE. Decided once per process.
const QString& service();

// The service name for the value of the application property
// "SylvarinDevelopmentCredentialNamespace": a string selects the development
// namespace (an empty string included); anything else, or no value, ".v1".
QString serviceFor(const std::optional<QJsonValue>& developmentNamespace);

// Reads and writes under `service`:
//  - read: the item's data or nothing (absent, locked, unreachable keyring);
//  - save: update first; an absent item is added. Fails with "The keyring
//    is unavailable. Try opening Sylvarin again." (the keyring cannot be
//    reached now; the next call looks again), "Could not update the
//    keyring." or "Could not save the credential in the keyring." (the
//    callers that keep a secret then hold it in memory for the run);
//  - remove: ignores every failure.
std::optional<QByteArray> read(const QString& service, const QString& key);
void save(const QString& service, const QString& key, const QByteArray& data);
void remove(const QString& service, const QString& key);
// `remove`, telling whether the item is gone afterwards (also when there was
// none, or when the keyring cannot be reached at all): false when it stays
// because it is locked or its delete failed. With `mayUnlock`, a locked item
// first gets the keyring's own prompt, once (the owner's sign-out only).
bool removeConfirmed(const QString& service, const QString& key, bool mayUnlock);

// A CredentialStore over the keyring under `service`, with `open` and
// `unlock` over the default collection and `removeConfirmed` as above.
CredentialStore store(const QString& service);

}  // namespace sylvarin::Vault
