#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace sylvarin::SecretService {

// The desktop's Secret Service (gnome-keyring and the like) through libsecret.
// Items use the schema "nuvrel.sylvarin.native" with two attributes, `service`
// and `account`, so `secret-tool lookup service <service> account <key>` finds
// them. Nothing here ever prompts: no call asks to unlock, a locked item reads
// as absent, and an add goes only into an unlocked default collection (asking
// the keyring to create or unlock one would show a dialog, or hang without a
// display). Every function blocks for a D-Bus round trip and may be called from
// any thread; keep them off the main thread. Each gives up on a service that
// does not answer within a few seconds, for getting the connection and again
// for its own calls, so that a stopped daemon holds no thread for the D-Bus
// timeouts; what was given up on reads as absent or failed. The exceptions
// are the prompts of unlock() and unlockAndRemove(), which wait for the
// owner's answer and are for the owner's own action only.
//
// Unlike the platform this stands in for, the Secret Service has no per-item
// "after first unlock, this device only" class: items live in the collection
// they were added to, which the user's login unlocks.

// Whether the service can be reached now. The connection is kept while it
// works; a service that is missing, refuses or does not answer within a few
// seconds counts as unavailable for that call, and the next call asks again
// (a keyring that starts later in the run is used from then on). A call that
// finds its connection lost (the daemon restarted, or its session unknown to
// the daemon now answering) drops it and runs once more on a new one. Every
// other function starts by getting this connection.
bool available();

// The secret of the item, or nothing when it is absent, locked or unreadable.
std::optional<QByteArray> read(const QString& service, const QString& account);

// Whether the default collection exists and is unlocked, so that a save goes
// through without a prompt. Never prompts.
bool open();

// Asks the owner, through the Secret Service's own prompt, to unlock the
// default collection; true when it is unlocked afterwards. Waits for the
// owner's answer. Never creates a collection.
bool unlock();

enum class UpdateResult { updated, notFound, failed };
// Replaces the secret of an existing item.
UpdateResult update(const QString& service, const QString& account, const QByteArray& data);

// Adds a new item to the default collection; false when that collection is
// missing or locked or the add fails.
bool add(const QString& service, const QString& account, const QByteArray& data);

enum class RemoveResult {
  gone,    // no matching item is left (also when there was none)
  locked,  // one is left because it is locked; deleting it would need a prompt
  failed,  // the service could not be reached or a delete failed
};
// Deletes every matching item that can go without a prompt: a locked one is
// left as it is (a delete of a locked item fails, or would prompt).
RemoveResult remove(const QString& service, const QString& account);

// The owner's own sign-out: the matching items that are locked are unlocked
// through the service's own prompt, once, and then every matching item is
// deleted. Waits for the owner's answer; a declined prompt leaves them.
RemoveResult unlockAndRemove(const QString& service, const QString& account);

}  // namespace sylvarin::SecretService
