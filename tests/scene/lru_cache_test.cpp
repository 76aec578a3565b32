/*
 * Exercises a cache bounded by both entry count and total cost, the two constructor arguments in
 * that order; the first two tests each set the other limit too high to matter, so only one can
 * evict.
 */
#include "scene/lru_cache.h"

#include <QString>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

TEST(LruCache, CountLimitEvictsTheLeastRecentlyUsed) {
  LruCache<QString, int> cache(3, 1000);
  cache.insert("a", 1, 1);
  cache.insert("b", 2, 1);
  cache.insert("c", 3, 1);
  ASSERT_EQ(cache.find("a"), 1);  // a is now the most recent
  // By insertion order a would go; the lookup leaves b as the oldest, so the fourth entry pushes
  // out b.
  cache.insert("d", 4, 1);
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_TRUE(cache.contains("c"));
  EXPECT_TRUE(cache.contains("d"));
  EXPECT_EQ(cache.count(), 3);
}

TEST(LruCache, CostLimitEvictsUntilTheTotalFits) {
  LruCache<QString, int> cache(100, 10);
  cache.insert("a", 1, 4);
  cache.insert("b", 2, 4);
  cache.insert("c", 3, 6);  // 14 > 10: a goes, 10 fits
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_TRUE(cache.contains("b"));
  EXPECT_EQ(cache.totalCost(), 10);
  cache.insert("huge", 9, 11);  // more than the whole budget: not kept, nothing else lost
  EXPECT_FALSE(cache.contains("huge"));
  EXPECT_EQ(cache.totalCost(), 10);
}

TEST(LruCache, ReplacingAKeyCountsItsCostOnce) {
  LruCache<QString, int> cache(10, 10);
  cache.insert("a", 1, 6);
  // Adding the new cost without dropping the old would give 12, over the limit of 10.
  cache.insert("a", 2, 6);
  EXPECT_EQ(cache.count(), 1);
  EXPECT_EQ(cache.totalCost(), 6);
  EXPECT_EQ(cache.find("a"), 2);
  cache.remove("a");
  EXPECT_EQ(cache.totalCost(), 0);
  EXPECT_EQ(cache.find("a"), std::nullopt);
}

}  // namespace
}  // namespace sylvarin
