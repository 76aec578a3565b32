#pragma once

#include <QHash>

#include <cstdint>
#include <list>
#include <optional>
#include <utility>

namespace sylvarin {

// A cache bounded by entry count and by total cost: a hit makes the entry the
// most recent; an insertion that goes over either bound evicts the least
// recent entries until both hold again (an entry costlier than the whole
// budget is not kept). Main thread only.
template <typename Key, typename Value>
class LruCache {
 public:
  LruCache(int countLimit, std::int64_t costLimit) : countLimit_(countLimit), costLimit_(costLimit) {}

  std::optional<Value> find(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it.value());
    return it.value()->value;
  }
  bool contains(const Key& key) const { return index_.contains(key); }

  void insert(const Key& key, Value value, std::int64_t cost) {
    remove(key);
    if (cost > costLimit_ || countLimit_ <= 0) return;
    order_.push_front(Entry{key, std::move(value), cost});
    index_.insert(key, order_.begin());
    total_ += cost;
    while (int(order_.size()) > countLimit_ || total_ > costLimit_) {
      const Entry& last = order_.back();
      total_ -= last.cost;
      index_.remove(last.key);
      order_.pop_back();
    }
  }

  void remove(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    total_ -= it.value()->cost;
    order_.erase(it.value());
    index_.erase(it);
  }

  void clear() {
    order_.clear();
    index_.clear();
    total_ = 0;
  }

  int count() const { return int(order_.size()); }
  std::int64_t totalCost() const { return total_; }
  int countLimit() const { return countLimit_; }
  std::int64_t costLimit() const { return costLimit_; }

 private:
  struct Entry {
    Key key;
    Value value;
    std::int64_t cost;
  };
  int countLimit_;
  std::int64_t costLimit_;
  std::list<Entry> order_;
  QHash<Key, typename std::list<Entry>::iterator> index_;
  std::int64_t total_ = 0;
};

}  // namespace sylvarin
