#pragma once

#include "platform/clock.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace sylvarin {

// The three operations the rest of the system is given instead of the keyring
// itself. `read` must be callable from any thread.
struct CredentialStore {
  // The item's data, or nothing when it is absent or unreadable; never throws.
  std::function<std::optional<QByteArray>(const QString& key)> read;
  // Creates or replaces the item; throws SylvarinError.
  std::function<void(const QString& key, const QByteArray& data)> save;
  // Deletes the item; never throws. (The keyring's "delete".)
  std::function<void(const QString& key)> remove;
  // Optional. Whether a save can go through now without a prompt (false: the
  // store is locked, or there is none). Never prompts; may block.
  std::function<bool()> open;
  // Optional. Asks the owner, through the store's own prompt, to open a
  // locked store; true when it is open afterwards. Only for the owner's own
  // action (a sign-in), never in the background.
  std::function<bool()> unlock;
  // Optional. `remove`, telling whether the item is gone afterwards (also
  // when there was none): false when it stays because the store is locked.
  // With `mayUnlock`, a locked item first gets the store's own prompt, once,
  // and waits for the owner: only for the owner's own action (a sign-out).
  std::function<bool(const QString& key, bool mayUnlock)> removeConfirmed;

  // The program's store, over the desktop keyring (see Vault).
  static CredentialStore keychain();

  // `read`, but nothing if it has not finished within `timeout` seconds of
  // `clock`. The read runs on a thread of its own and is not stopped when the
  // timer wins; its late result is dropped. Never throws.
  QCoro::Task<std::optional<QByteArray>> readWithoutBlocking(QString key, double timeout,
                                                             Clock& clock = Clock::system()) const;
};

}  // namespace sylvarin
