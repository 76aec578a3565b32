#pragma once

#include <QHash>
#include <QImage>
#include <QString>

#include <cstdint>

namespace sylvarin {

// The decoded card logos by item id and the bytes they hold, bounded by
// count and by bytes. Which logos may go is the caller's to say (those of
// cards in view stay). Main thread only.
class CardLogoStore {
 public:
  const QHash<QString, QImage>& images() const { return images_; }
  std::int64_t bytes() const { return bytes_; }
  bool contains(const QString& id) const { return images_.contains(id); }
  QImage value(const QString& id) const { return images_.value(id); }

  // Keeps `image` for `id` in place of any logo it had.
  void insert(const QString& id, QImage image);
  void remove(const QString& id);
  void clear();

  // Drops logos until at most `countLimit` are held in at most `byteLimit`
  // bytes, skipping those `stays` keeps, and tells `evicted` each id dropped.
  template <typename Stays, typename Evicted>
  void trim(int countLimit, std::int64_t byteLimit, Stays stays, Evicted evicted) {
    for (auto it = images_.begin(); it != images_.end() && (images_.size() > countLimit || bytes_ > byteLimit);) {
      if (stays(it.key())) {
        ++it;
        continue;
      }
      const QString id = it.key();
      bytes_ -= it->sizeInBytes();
      it = images_.erase(it);
      evicted(id);
    }
  }

 private:
  QHash<QString, QImage> images_;
  std::int64_t bytes_ = 0;
};

}  // namespace sylvarin
