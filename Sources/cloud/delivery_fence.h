#pragma once

#include "platform/strict_uuid.h"

#include <QUuid>

#include <mutex>

namespace sylvarin {

// The epoch with which the agent transport drops messages of an agent program
// it has already closed. Every read and write holds the lock; nothing else
// runs under it (callers deliver after the comparison returned).
class DeliveryFence {
 public:
  DeliveryFence() : value_(randomUuid()) {}
  DeliveryFence(const DeliveryFence&) = delete;
  DeliveryFence& operator=(const DeliveryFence&) = delete;

  QUuid value() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void store(const QUuid& value) {
    std::lock_guard guard(lock_);
    value_ = value;
  }
  bool matches(const QUuid& captured) const {
    std::lock_guard guard(lock_);
    return value_ == captured;
  }

 private:
  mutable std::mutex lock_;
  QUuid value_;
};

}  // namespace sylvarin
