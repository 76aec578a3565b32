#pragma once

namespace sylvarin {

// Sets the process's allocator to hand the blocks of large pictures (a tile,
// a card texture, a sway or cloud picture: 128 KiB and more) back to the
// system when they are freed, and to keep few per-thread heaps. By default
// the allocator raises its threshold for such blocks to the size of each one
// freed, after which the next ones come from its heaps, where the holes that
// released pictures leave stay resident: the program's memory then climbs
// far past what its caches hold. Called once, first thing in the program.
void returnLargeBlocksToTheSystem();

}  // namespace sylvarin
