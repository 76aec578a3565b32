#pragma once

#include "cloud/credential_store.h"
#include "cloud/sylvarin_error.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace sylvarin::testing {

// An in-memory credential store for tests only: counts reads and saves, can
// fail saves, can hold reads (or saves) until the test opens its gate, and can
// stand for a locked keyring whose prompt the owner answers or declines.
class MemoryCredentialStore {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable opened;
    QMap<QString, QByteArray> items;
    int reads = 0;
    int saves = 0;
    int removes = 0;
    bool gated = false;
    bool savesGated = false;
    std::optional<QString> saveFailure;
    // A locked store: saves fail until a prompt (unlock) is answered.
    bool locked = false;
    bool promptAnswered = false;
    int prompts = 0;
    // Whether the store offers a prompt at all.
    bool canPrompt = true;
    // Holds the open check (a store that does not answer) until opened.
    bool openGated = false;
  };

  std::shared_ptr<State> state = std::make_shared<State>();

  CredentialStore store() const {
    CredentialStore s;
    s.read = [state = state](const QString& key) -> std::optional<QByteArray> {
      std::unique_lock lock(state->mutex);
      ++state->reads;
      state->opened.wait(lock, [&] { return !state->gated; });
      if (state->locked || !state->items.contains(key)) return std::nullopt;
      return state->items.value(key);
    };
    s.save = [state = state](const QString& key, const QByteArray& data) {
      std::unique_lock lock(state->mutex);
      ++state->saves;
      state->opened.wait(lock, [&] { return !state->savesGated; });
      if (state->saveFailure) throw SylvarinError::message(*state->saveFailure);
      if (state->locked) throw SylvarinError::message(QStringLiteral("Could not update the keyring."));
      state->items.insert(key, data);
    };
    s.open = [state = state] {
      std::unique_lock lock(state->mutex);
      state->opened.wait(lock, [&] { return !state->openGated; });
      return !state->locked;
    };
    if (state->canPrompt) {
      s.unlock = [state = state] {
        std::lock_guard lock(state->mutex);
        ++state->prompts;
        if (state->promptAnswered) state->locked = false;
        return !state->locked;
      };
    }
    // Like the keyring: a locked item cannot be deleted, silently.
    s.remove = [state = state](const QString& key) {
      std::lock_guard lock(state->mutex);
      ++state->removes;
      if (!state->locked) state->items.remove(key);
    };
    // Like the keyring: a locked item stays; with `mayUnlock` the prompt
    // comes first, once.
    s.removeConfirmed = [state = state](const QString& key, bool mayUnlock) {
      std::lock_guard lock(state->mutex);
      ++state->removes;
      if (state->locked && mayUnlock && state->canPrompt) {
        ++state->prompts;
        if (state->promptAnswered) state->locked = false;
      }
      if (state->locked && state->items.contains(key)) return false;
      state->items.remove(key);
      return true;
    };
    return s;
  }

  void gate(bool closed) {
    {
      std::lock_guard lock(state->mutex);
      state->gated = closed;
    }
    state->opened.notify_all();
  }
  void gateOpen(bool closed) {
    {
      std::lock_guard lock(state->mutex);
      state->openGated = closed;
    }
    state->opened.notify_all();
  }
  void lock(bool answered) {
    std::lock_guard guard(state->mutex);
    state->locked = true;
    state->promptAnswered = answered;
  }
  int prompts() const {
    std::lock_guard lock(state->mutex);
    return state->prompts;
  }
  void gateSaves(bool closed) {
    {
      std::lock_guard lock(state->mutex);
      state->savesGated = closed;
    }
    state->opened.notify_all();
  }
  std::optional<QByteArray> item(const QString& key) const {
    std::lock_guard lock(state->mutex);
    if (!state->items.contains(key)) return std::nullopt;
    return state->items.value(key);
  }
  void put(const QString& key, const QByteArray& data) {
    std::lock_guard lock(state->mutex);
    state->items.insert(key, data);
  }
  int reads() const {
    std::lock_guard lock(state->mutex);
    return state->reads;
  }
  int saves() const {
    std::lock_guard lock(state->mutex);
    return state->saves;
  }
};

}  // namespace sylvarin::testing
