#pragma once
// The allocations of this process that failed, counted as they fail.
//
// The PDF library meets an allocation that fails (an image, a font or a
// stream larger than the helper's address space allows) by leaving out what
// it was drawing and going on: the page comes back blank, exactly as a page
// with nothing on it does, and nothing in its interface tells them apart.
// The helper answers malloc and its kin itself for every library it links,
// passing each call on to the C library's own allocator, and counts those
// that come back empty; a page drawn while the count grew is not shown as
// drawn. Nothing else changes: the memory is the C library's, freed by its
// own free.
#include <cstdint>

namespace sylvarin::pdf {

std::uint64_t failedAllocations();

}  // namespace sylvarin::pdf
