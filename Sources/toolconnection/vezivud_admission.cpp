/*
 * Links each token to its parents through observers: a live parent gets a callback that revokes
 * the child through a weak pointer, and the child keeps the parent and the key so that its
 * destructor can take the callback out again. Revoking flips the flag and takes the observers
 * under one lock, then calls them with no lock held.
 */
#include "toolconnection/vezivud_admission.h"

#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_mcp_error.h"

namespace sylvarin {

std::shared_ptr<VezivudAdmission> VezivudAdmission::make(
    const std::vector<std::shared_ptr<VezivudAdmission>>& parents) {
  std::shared_ptr<VezivudAdmission> token(new VezivudAdmission());
  const std::weak_ptr<VezivudAdmission> weak = token;
  for (const std::shared_ptr<VezivudAdmission>& parent : parents) {
    const QUuid key = randomUuid();
    bool registered = false;
    {
      // Check and registration share one lock: a revocation either came first and is seen here, or
      // comes later and finds the observer.
      std::lock_guard guard(parent->lock_);
      if (parent->active_) {
        parent->observers_.emplace(key, [weak] {
          if (const std::shared_ptr<VezivudAdmission> child = weak.lock()) child->revoke();
        });
        registered = true;
      }
    }
    if (!registered) {
      // Not shared yet, and it has no observers of its own.
      std::lock_guard guard(token->lock_);
      token->active_ = false;
    }
    // Kept for a revoked parent too; erasing a key that was never registered does nothing.
    token->parents_.emplace_back(parent, key);
  }
  return token;
}

VezivudAdmission::~VezivudAdmission() {
  for (const auto& [parent, key] : parents_) {
    std::lock_guard guard(parent->lock_);
    parent->observers_.erase(key);
  }
}

void VezivudAdmission::check() const {
  if (!isActive()) throw VezivudMCPError::accountChanged();
}

bool VezivudAdmission::isActive() const {
  std::lock_guard guard(lock_);
  return active_;
}

void VezivudAdmission::revoke() {
  std::map<QUuid, Observer> taken;
  {
    std::lock_guard guard(lock_);
    active_ = false;
    // Emptying the map means a second revoke finds nothing to call.
    taken.swap(observers_);
  }
  for (auto& [key, observer] : taken) observer();
}

std::optional<QUuid> VezivudAdmission::observe(Observer observer) {
  std::lock_guard guard(lock_);
  if (!active_) return std::nullopt;
  const QUuid key = randomUuid();
  observers_.emplace(key, std::move(observer));
  return key;
}

// An observer that a running revoke has already taken can still be called after this returns.
void VezivudAdmission::removeObserver(const QUuid& key) {
  std::lock_guard guard(lock_);
  observers_.erase(key);
}

std::size_t VezivudAdmission::observerCount() const {
  std::lock_guard guard(lock_);
  return observers_.size();
}

}  // namespace sylvarin
