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
// fail saves, and can hold reads (or saves) until the test opens its gate.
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
  };

  std::shared_ptr<State> state = std::make_shared<State>();

  CredentialStore store() const {
    CredentialStore s;
    s.read = [state = state](const QString& key) -> std::optional<QByteArray> {
      std::unique_lock lock(state->mutex);
      ++state->reads;
      state->opened.wait(lock, [&] { return !state->gated; });
      if (!state->items.contains(key)) return std::nullopt;
      return state->items.value(key);
    };
    s.save = [state = state](const QString& key, const QByteArray& data) {
      std::unique_lock lock(state->mutex);
      ++state->saves;
      state->opened.wait(lock, [&] { return !state->savesGated; });
      if (state->saveFailure) throw SylvarinError::message(*state->saveFailure);
      state->items.insert(key, data);
    };
    s.remove = [state = state](const QString& key) {
      std::lock_guard lock(state->mutex);
      ++state->removes;
      state->items.remove(key);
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
