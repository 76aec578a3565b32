#include "platform/heap_retention.h"

#include <malloc.h>

namespace sylvarin {

void returnLargeBlocksToTheSystem() {
  // A fixed threshold also ends its raising.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The painting and network threads each got a heap of their own, kept
  // resident with whatever they once held.
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace sylvarin
