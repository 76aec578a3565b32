#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>

namespace sylvarin {

// Sets the process's allocator to hand the blocks of large pictures (a tile,
// a card texture, a sway or cloud picture: 128 KiB and more) back to the
// system when they are freed, and to keep few per-thread heaps. By default
// the allocator raises its threshold for such blocks to the size of each one
// freed, after which the next ones come from its heaps, where the holes that
// released pictures leave stay resident: the program's memory then climbs
// far past what its caches hold. Called once, first thing in the program.
void returnLargeBlocksToTheSystem();
// The size from which a block is mapped apart, and unmapped when freed.
inline constexpr qint64 largeBlockBytes = 128 * 1024;

// Told once the owner has left the program alone for a while (see below),
// before the heaps are trimmed: a view drops the pictures it keeps for
// what it does not show now, so that their memory goes back with the rest.
class ProgramQuiet : public QObject {
  Q_OBJECT
 public:
  static ProgramQuiet& instance();

 signals:
  void cameQuiet();
};

// Hands the free pages inside the heaps back to the system once the owner
// has left the program alone for a while. Zooms, pans and page changes
// free many small blocks (paths, glyph runs, layout) between ones still
// held, and the allocator only ever gives back the free end of a heap:
// after a few minutes of use some 60 MiB of freed blocks stayed resident
// for good. Giving them back walks every free block with the heap's lock
// held, which would stall a frame that allocates meanwhile, so it waits for
// `quiet` without input (a zoom's or a coast's last frames are over by
// then) and runs on a thread of its own, once per quiet spell.
class HeapTrimWhenQuiet : public QObject {
  Q_OBJECT
 public:
  // Watches the application's input from then on (an event filter on it).
  explicit HeapTrimWhenQuiet(std::chrono::milliseconds quiet = std::chrono::seconds(3), QObject* parent = nullptr);
  ~HeapTrimWhenQuiet() override;

  // Trims given back so far (for tests).
  int trims() const { return trims_->load(); }

 signals:
  // A trim has ended (on the object's thread).
  void trimmed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void inputCame();
  void quietEnough();

  const int quietMs_;
  QTimer timer_;
  QElapsedTimer sinceInput_;
  bool trimmedSinceInput_ = false;
  // Shared with a trim's thread, which may outlive this object at quit.
  std::shared_ptr<std::atomic<int>> trims_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace sylvarin
