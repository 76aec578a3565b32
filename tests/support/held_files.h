#pragma once

#include "platform/held_file.h"
#include "platform/promise.h"
#include "platform/run_sync.h"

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

}  // namespace sylvarin::testing
