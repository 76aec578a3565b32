#include "scene/picture_buffers.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdlib>
#include <map>
#include <vector>

namespace sylvarin {

struct PictureBuffers::Shared {
  Shared(qint64 b, std::chrono::milliseconds k, qint64 f) : budget(b), keepFor(k), fromBytes(f) {}
  ~Shared() {
    for (const auto& [capacity, spare] : spares) std::free(spare.buffer);
  }

  struct Spare {
    void* buffer;
    Clock::time_point since;
  };

  // Takes out those that waited past `keepFor`, for the caller to free
  // outside the lock; looked over at most four times a `keepFor`.
  std::vector<void*> expired(Clock::time_point now) {
    std::vector<void*> out;
    if (now - lastSweep < keepFor / 4) return out;
    lastSweep = now;
    for (auto it = spares.begin(); it != spares.end();) {
      if (now - it->second.since < keepFor) {
        ++it;
        continue;
      }
      out.push_back(it->second.buffer);
      spareBytes -= it->first;
      it = spares.erase(it);
    }
    return out;
  }

  const qint64 budget;
  const std::chrono::milliseconds keepFor;
  const qint64 fromBytes;
  mutable QMutex lock;
  // By capacity, the smallest that fits found first.
  std::multimap<qint64, Spare> spares;
  qint64 spareBytes = 0;
  std::uint64_t reused = 0, made = 0;
  Clock::time_point lastSweep{};
};

static void freeAll(const std::vector<void*>& buffers) {
  for (void* buffer : buffers) std::free(buffer);
}

namespace {

struct Lent {
  std::shared_ptr<PictureBuffers::Shared> owner;
  void* buffer;
  qint64 capacity;
};

}  // namespace

// The picture's last copy is gone: its buffer waits for the next, or goes
// once the waiting ones fill the budget.
static void giveBack(void* info) {
  std::unique_ptr<Lent> lent(static_cast<Lent*>(info));
  PictureBuffers::Shared& d = *lent->owner;
  const auto now = PictureBuffers::Clock::now();
  std::vector<void*> gone;
  {
    QMutexLocker locked(&d.lock);
    gone = d.expired(now);
    if (d.spareBytes + lent->capacity <= d.budget) {
      d.spares.emplace(lent->capacity, PictureBuffers::Shared::Spare{lent->buffer, now});
      d.spareBytes += lent->capacity;
      lent->buffer = nullptr;
    }
  }
  freeAll(gone);
  std::free(lent->buffer);
}

PictureBuffers::PictureBuffers(qint64 budget, std::chrono::milliseconds keepFor, qint64 fromBytes)
    : d_(std::make_shared<Shared>(budget, keepFor, fromBytes)) {}

PictureBuffers::~PictureBuffers() { clear(); }

QImage PictureBuffers::image(QSize size) {
  if (size.isEmpty() || size.width() > (1 << 15) || size.height() > (1 << 15)) return {};
  const qint64 row = qint64(size.width()) * 4;
  const qint64 bytes = row * size.height();
  if (bytes < d_->fromBytes) return QImage(size, QImage::Format_ARGB32_Premultiplied);
  void* buffer = nullptr;
  qint64 capacity = bytes;
  std::vector<void*> gone;
  {
    QMutexLocker locked(&d_->lock);
    gone = d_->expired(Clock::now());
    const auto it = d_->spares.lower_bound(bytes);
    if (it != d_->spares.end() && it->first <= bytes + bytes * slackEighths / 8) {
      capacity = it->first;
      buffer = it->second.buffer;
      d_->spareBytes -= capacity;
      d_->spares.erase(it);
      ++d_->reused;
    } else {
      ++d_->made;
    }
  }
  freeAll(gone);
  if (!buffer) buffer = std::malloc(std::size_t(bytes));
  if (!buffer) return {};
  // Rows padded to the buffer, so the picture counts what it holds.
  const qint64 stride = std::max(row, capacity / size.height() / 4 * 4);
  auto* lent = new Lent{d_, buffer, capacity};
  QImage out(static_cast<uchar*>(buffer), size.width(), size.height(), qsizetype(stride),
             QImage::Format_ARGB32_Premultiplied, giveBack, lent);
  if (out.isNull()) {
    // Qt refused it and will not call back: the buffer goes with `lent`.
    giveBack(lent);
    return {};
  }
  return out;
}

void PictureBuffers::clear() {
  std::multimap<qint64, Shared::Spare> spares;
  {
    QMutexLocker locked(&d_->lock);
    spares.swap(d_->spares);
    d_->spareBytes = 0;
  }
  for (const auto& [capacity, spare] : spares) std::free(spare.buffer);
}

qint64 PictureBuffers::spareBytes() const {
  QMutexLocker locked(&d_->lock);
  return d_->spareBytes;
}

std::uint64_t PictureBuffers::reused() const {
  QMutexLocker locked(&d_->lock);
  return d_->reused;
}

std::uint64_t PictureBuffers::made() const {
  QMutexLocker locked(&d_->lock);
  return d_->made;
}

}  // namespace sylvarin
