#include "platform/heap_retention.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace sylvarin;

// A freed picture-sized block goes back to the system, and so does every one
// after it: each is a mapping of its own, not a piece of a heap that stays.
TEST(HeapRetention, PictureSizedBlocksAreMappedEachTimeAndReturned) {
  returnLargeBlocksToTheSystem();
  for (const std::size_t bytes : {std::size_t(256) << 10, std::size_t(1) << 20, std::size_t(256) << 10}) {
    const std::size_t before = mallinfo2().hblkhd;
    void* block = std::malloc(bytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, bytes);
    EXPECT_GE(mallinfo2().hblkhd, before + bytes) << bytes << " bytes mapped";
    std::free(block);
    EXPECT_EQ(mallinfo2().hblkhd, before) << bytes << " bytes returned";
  }
}
