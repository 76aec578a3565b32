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

namespace caption_rows {

// Lanes 570 apart as a first sign-in places them, with captions from the
// narrowest to the widest a name makes (frames: the text width + 396).
QList<GraphItem> lanes() {
  QList<GraphItem> items;
  items.append(GraphItem{"wendrel", "Root", "", GraphItem::Kind::root, Rect(440, 70, 480, 64), "", Size{174, 36},
                         "prospects"});
  const double widths[] = {324, 74, 200, 324, 64};
  for (int i = 0; i < 5; ++i) {
    const double w = widths[i];
    items.append(GraphItem{QStringLiteral("v%1").arg(i), "V", "wendrel", GraphItem::Kind::varrow,
                           Rect(570.0 * i, 400, w - 24 + 396, 64), "", Size{w, 36}, "prospects"});
  }
  items.append(GraphItem{"e", "E", "v0", GraphItem::Kind::entity, Rect(0, 500, 170, 140), "", std::nullopt,
                         "prospects"});
  return items;
}

}  // namespace caption_rows

// Below about 30 % a wide caption growing as 1/zoom reached into the next
// lane's ("Northern Europe Wholesa|Retail"): now every caption keeps within
// the room its neighbours leave it, at every zoom, and is drawn as before
// where it has room.
TEST(GraphItem, HeaderCaptionsOfNeighbouringLanesNeverMeet) {
  const QList<GraphItem> before = caption_rows::lanes();
  QList<GraphItem> items = before;
  keepCaptionsApart(items);
  for (const double zoom : {1.0, 0.6, 0.4, 0.3, 0.2, 0.12}) {
    SCOPED_TRACE(zoom);
    for (int a = 1; a < items.size(); ++a)
      for (int b = a + 1; b < items.size(); ++b) {
        if (items[a].kind != GraphItem::Kind::varrow || items[b].kind != GraphItem::Kind::varrow) continue;
        EXPECT_FALSE(items[a].displayFrame(zoom).intersects(items[b].displayFrame(zoom)))
            << items[a].id.toStdString() << " and " << items[b].id.toStdString();
      }
    // A caption is never drawn smaller than its own size, and its lower edge
    // stays where it was.
    for (int i = 0; i < items.size(); ++i) {
      const Rect now = items[i].displayFrame(zoom), was = before[i].displayFrame(zoom);
      EXPECT_GE(now.width, items[i].captionSize.value_or(items[i].frame.size()).width - 1e-9);
      EXPECT_NEAR(now.maxY(), was.maxY(), 1e-9);
      EXPECT_NEAR(now.midX(), was.midX(), 1e-9);
    }
  }
  // Where it has room, as before: every caption at 100 %, the narrow ones
  // down to 40 %, the root alone in its row and the entity at every zoom.
  for (int i = 0; i < items.size(); ++i) expectRect(items[i].displayFrame(1), before[i].displayFrame(1));
  expectRect(items[2].displayFrame(0.4), before[2].displayFrame(0.4));
  for (const double zoom : {0.3, 0.12}) {
    expectRect(items[0].displayFrame(zoom), before[0].displayFrame(zoom));
    expectRect(items[6].displayFrame(zoom), before[6].displayFrame(zoom));
  }
  // The widest caption was bounded at 30 %; a header with no neighbour in
  // reach is not.
  EXPECT_LT(items[1].displayFrame(0.3).width, before[1].displayFrame(0.3).width);
  QList<GraphItem> apart = {before[1], before[4]};
  apart[1].frame.y = 4000;
  keepCaptionsApart(apart);
  EXPECT_EQ(apart[0].captionRoom, 0);
  expectRect(apart[0].displayFrame(0.12), before[1].displayFrame(0.12));
}
