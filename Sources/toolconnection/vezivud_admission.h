#pragma once

#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace sylvarin {

// A revocation token. Tokens form a directed acyclic graph: a token made from
// parents is revoked when any of them is, at once and transitively. A child
// holds its parents; a parent holds its children only weakly, so dropping the
// last holder of a child destroys it (and unregisters it) while the parents
// live on. Safe from any thread; no operation ever holds two tokens' mutexes.
class VezivudAdmission : public std::enable_shared_from_this<VezivudAdmission> {
 public:
  using Observer = std::function<void()>;

  // A new token, active unless some parent is already revoked. An empty list
  // makes a root.
  static std::shared_ptr<VezivudAdmission> make(const std::vector<std::shared_ptr<VezivudAdmission>>& parents = {});

  VezivudAdmission(const VezivudAdmission&) = delete;
  VezivudAdmission& operator=(const VezivudAdmission&) = delete;
  ~VezivudAdmission();

  // Throws VezivudMCPError::accountChanged once the token is revoked.
  void check() const;
  bool isActive() const;

  // Revokes this token and everything below it, depth first, before it
  // returns. Observers run on the calling thread after the mutex is released.
  void revoke();

  // Registers a callback to run once when the token is revoked and returns its
  // key; returns nothing (and registers nothing) when the token is already
  // revoked, so a caller can act on that under the same decision.
  std::optional<QUuid> observe(Observer observer);
  void removeObserver(const QUuid& key);

  // Runs `body(active)` under the token's mutex, so that a check and what
  // depends on it (registering, launching) cannot race a revocation.
  template <typename Body>
  auto withLock(Body&& body) {
    std::lock_guard guard(lock_);
    return body(active_);
  }

  // How many observers are registered; for tests of the weak ownership.
  std::size_t observerCount() const;

 private:
  VezivudAdmission() = default;

  mutable std::mutex lock_;
  bool active_ = true;
  std::map<QUuid, Observer> observers_;
  std::vector<std::pair<std::shared_ptr<VezivudAdmission>, QUuid>> parents_;
};

}  // namespace sylvarin
