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

}  // namespace sylvarin::testing
