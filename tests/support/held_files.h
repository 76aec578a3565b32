#pragma once

#include "platform/held_file.h"
#include "platform/promise.h"
#include "platform/run_sync.h"

#include <condition_variable>
#include <mutex>

namespace sylvarin::testing {

// Waits until a held file's change is on the disk, as a caller that awaits it
// would, and rethrows the failure of its write.
inline void onDisk(Promise<void> durable) {
  HeldFile::flushAll();
  runSync(durable.wait());
}

// The same for what records an entry and returns it with its promise.
template <typename Recorded>
  requires requires(Recorded r) { r.durable; }
Recorded onDisk(Recorded recorded) {
  onDisk(recorded.durable);
  return recorded;
}

// Holds the held files' one worker at a write of its own until opened (or
// destroyed): the changes made meanwhile queue behind it, as they do behind a
// slow disk, and nothing of theirs is on the disk yet.
class HeldFilesGate {
 public:
  HeldFilesGate() {
    held_ = HeldFile::at(path()).change(QByteArray(), [this](const HeldFile::Content&) {
      std::unique_lock guard(lock_);
      opened_.wait(guard, [&] { return open_; });
    });
  }
  // Past the held write, so that it no longer uses this gate.
  ~HeldFilesGate() {
    open();
    HeldFile::at(path()).flush();
  }
  HeldFilesGate(const HeldFilesGate&) = delete;
  HeldFilesGate& operator=(const HeldFilesGate&) = delete;

  void open() {
    {
      std::lock_guard guard(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  // Never touched on the disk: the gate's writer writes nothing.
  static QString path() { return QStringLiteral("/held files gate"); }

  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
  Promise<void> held_;
};

}  // namespace sylvarin::testing
