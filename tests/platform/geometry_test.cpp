/*
 * Checks rectangle arithmetic against fixed tables and hand-worked values, then against random
 * rectangles whose union and intersection are compared with simpler facts. The rules under test
 * are that edges are closed, that a negative size covers the same area as its standardised form,
 * and that null is not the same as an empty rectangle. Each test builds its own values, so the
 * tests share no state and can run in any order.
 */
#include "platform/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace sylvarin;

TEST(Rect, NullIsTheIdentityOfUnionAndMeetsNothing) {
  const Rect null = Rect::null();
  const Rect r(10, 20, 30, 40);
  EXPECT_TRUE(null.isNull());
  EXPECT_FALSE(r.isNull());
  EXPECT_EQ(null.united(r), r);
  EXPECT_EQ(r.united(null), r);
  EXPECT_TRUE(null.united(null).isNull());
  EXPECT_FALSE(null.intersects(r));
  EXPECT_FALSE(r.intersects(null));
  EXPECT_FALSE(null.intersects(null));
  EXPECT_FALSE(null.intersects(Rect::infinite()));
  EXPECT_FALSE(null.contains(Point{0, 0}));
  EXPECT_TRUE(null.insetBy(1, 1).isNull());
  // An empty rectangle at a point is not null: it still counts in a union.
  EXPECT_EQ(Rect(5, 5, 0, 0).united(r), Rect(5, 5, 35, 55));
}

TEST(Rect, InfiniteHoldsEveryFinitePoint) {
  const Rect inf = Rect::infinite();
  EXPECT_TRUE(inf.isInfinite());
  EXPECT_FALSE(Rect(0, 0, 1, 1).isInfinite());
  EXPECT_TRUE(inf.contains(Point{1e300, -1e300}));
  EXPECT_TRUE(inf.intersects(Rect(-1e200, 3, 1, 1)));
}

TEST(Rect, RulesOverTheStandardisedRectangle) {
  struct Row {
    const char* name;
    Rect a, b;
    bool meet;
    Rect uni;
  };
  const Row rows[] = {
      {"overlap", Rect(0, 0, 10, 10), Rect(5, 5, 10, 10), true, Rect(0, 0, 15, 15)},
      {"touching edges meet", Rect(0, 0, 10, 10), Rect(10, 0, 5, 5), true, Rect(0, 0, 15, 10)},
      {"touching corners meet", Rect(0, 0, 10, 10), Rect(10, 10, 5, 5), true, Rect(0, 0, 15, 15)},
      {"apart", Rect(0, 0, 10, 10), Rect(10.001, 0, 5, 5), false, Rect(0, 0, 15.001, 10)},
      {"negative size is standardised", Rect(10, 10, -10, -10), Rect(-5, -5, 6, 6), true, Rect(-5, -5, 15, 15)},
      {"empty inside meets", Rect(0, 0, 10, 10), Rect(3, 3, 0, 0), true, Rect(0, 0, 10, 10)},
      {"nested", Rect(0, 0, 100, 100), Rect(10, 10, 1, 1), true, Rect(0, 0, 100, 100)},
  };
  // Both orders are tried, because neither meeting nor joining may depend on which rectangle is
  // asked.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.a.intersects(row.b), row.meet);
    EXPECT_EQ(row.b.intersects(row.a), row.meet);
    EXPECT_EQ(row.a.united(row.b), row.uni);
    EXPECT_EQ(row.b.united(row.a), row.uni);
  }
  // Each negative size moves its origin: x becomes 10 - 10 = 0 and y becomes 10 - 20 = -10.
  EXPECT_EQ(Rect(10, 10, -10, -20).standardized(), Rect(0, -10, 10, 20));
  EXPECT_TRUE(Rect(0, 0, 10, 10).contains(Point{10, 10}));
  EXPECT_FALSE(Rect(0, 0, 10, 10).contains(Point{10.0001, 10}));
  EXPECT_TRUE(Rect(10, 10, -10, -10).contains(Point{0, 0}));
  EXPECT_TRUE(Rect(0, 0, 10, 10).contains(Rect(0, 0, 10, 10)));
  // The inner one starts inside but ends at x = 1 + 10 = 11, past the edge at 10.
  EXPECT_FALSE(Rect(0, 0, 10, 10).contains(Rect(1, 1, 10, 1)));
}

TEST(Rect, InsetMovesEdgesAndVanishesWhenTurnedInsideOut) {
  EXPECT_EQ(Rect(0, 0, 10, 20).insetBy(2, 3), Rect(2, 3, 6, 14));
  EXPECT_EQ(Rect(0, 0, 10, 20).insetBy(-2, -3), Rect(-2, -3, 14, 26));
  // The rectangle counts as (0, 0, 10, 20) before its edges move, so the result is the same as for
  // positive sizes.
  EXPECT_EQ(Rect(10, 20, -10, -20).insetBy(1, 1), Rect(1, 1, 8, 18));
  EXPECT_EQ(Rect(0, 0, 10, 10).insetBy(5, 5), Rect(5, 5, 0, 0));
  // The width would be 10 - 2 * 5.5 = -1, which gives null, whereas the inset by 5 above leaves 0
  // and stays an empty rectangle at (5, 5).
  EXPECT_TRUE(Rect(0, 0, 10, 10).insetBy(5.5, 0).isNull());
}

TEST(Rect, UnionHoldsBothAndIntersectionMatchesAPointWitness) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> coordinate(-50, 50);
  for (int i = 0; i < 2000; ++i) {
    // Sizes come from the same range as origins, so about half are negative and standardising is
    // exercised too.
    const Rect a(coordinate(random), coordinate(random), coordinate(random), coordinate(random));
    const Rect b(coordinate(random), coordinate(random), coordinate(random), coordinate(random));
    // The union's far edges are origin + size, so allow for rounding there.
    const Rect u = a.united(b).insetBy(-1e-9, -1e-9);
    EXPECT_TRUE(u.contains(a) && u.contains(b));
    // Two closed intervals meet exactly when the larger start is at most the smaller end.
    const Point witness{std::max(a.minX(), b.minX()), std::max(a.minY(), b.minY())};
    EXPECT_EQ(a.intersects(b), a.contains(witness) && b.contains(witness));
  }
}
