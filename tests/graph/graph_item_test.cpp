#include "graph/graph_item.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace sylvarin;

namespace {

GraphItem header(GraphItem::Kind kind, Rect frame, std::optional<Size> caption) {
  return GraphItem{"h", "H", "", kind, frame, "", caption, "prospects"};
}

void expectRect(const Rect& actual, const Rect& expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_NEAR(actual.width, expected.width, 1e-9);
  EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

}  // namespace

TEST(GraphItem, EntityDisplayFrameIsItsFrameAtEveryZoom) {
  const GraphItem e{"e", "E", "v", GraphItem::Kind::entity, Rect(10, 20, 170, 140), "0", std::nullopt, "prospects"};
  for (double zoom : {0.0, 0.05, 0.5, 1.0, 100.0, std::nan("")}) EXPECT_EQ(e.displayFrame(zoom), e.frame);
}

TEST(GraphItem, HeaderDisplayFrameGrowsAsTheGraphZoomsOut) {
  const GraphItem root = header(GraphItem::Kind::root, Rect(0, 0, 480, 64), Size{174, 36});
  expectRect(root.displayFrame(1), Rect(153, 28, 174, 36));
  expectRect(root.displayFrame(2), Rect(153, 28, 174, 36));
  expectRect(root.displayFrame(0.5), Rect(66, 64 * (1.1 - 2) + 56, 348, 72));
  EXPECT_NEAR(root.displayFrame(0.5).y, -1.6, 1e-9);

  // Zoom 0, negative and NaN all take the zoom-0.12 values.
  const double s = 8.333333333333334, t = 4.583333333333334;
  const Rect atFloor(240 - s * 174 / 2, (t - s) * 64 + s * 28, s * 174, s * 36);
  for (double zoom : {0.0, -1.0, std::nan(""), 0.11}) {
    SCOPED_TRACE(zoom);
    expectRect(root.displayFrame(zoom), atFloor);
  }
}

TEST(GraphItem, HeaderWithoutCaptionUsesItsFrameAndTallCaptionsDoNotGoNegative) {
  const GraphItem bare = header(GraphItem::Kind::varrow, Rect(100, 50, 200, 64), std::nullopt);
  expectRect(bare.displayFrame(1), Rect(100, 50, 200, 64));
  expectRect(bare.displayFrame(0.5), Rect(0, 50 + (1.1 - 2) * 64, 400, 128));

  const GraphItem tall = header(GraphItem::Kind::varrow, Rect(0, 0, 100, 40), Size{60, 80});
  expectRect(tall.displayFrame(1), Rect(20, 0, 60, 80));
}

TEST(GraphItem, EqualityDistinguishesAbsentFromZeroCaption) {
  const GraphItem a = header(GraphItem::Kind::varrow, Rect(0, 0, 1, 1), std::nullopt);
  const GraphItem b = header(GraphItem::Kind::varrow, Rect(0, 0, 1, 1), Size{0, 0});
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a, a);
  EXPECT_EQ((Camera{1, 2, 0.5}), (Camera{1, 2, 0.5}));
  EXPECT_FALSE((Camera{1, 2, 0.5}) == (Camera{1, 2, 0.6}));
}
