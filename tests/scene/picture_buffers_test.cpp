#include "scene/picture_buffers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace sylvarin {

// A dropped picture's memory serves the next of about its size (its rows
// padded to the buffer, so the picture counts what it holds), never one
// much smaller; the waiting memory stays within its budget and goes on
// clear.
TEST(PictureBuffers, ADroppedPicturesMemoryServesTheNextOfAboutItsSize) {
  struct Case {
    QSize next;
    bool reused;
    qsizetype bytes;
  };
  const Case cases[] = {
      {QSize(100, 100), true, 40'000},  // the same size
      {QSize(90, 100), true, 40'000},   // a tenth smaller: rows padded to 400 bytes
      {QSize(100, 81), true, 39'852},   // the buffer a fifth larger: 492-byte rows, within a row of it
      {QSize(100, 70), false, 28'000},  // too small for it
      {QSize(101, 100), false, 40'400}, // larger than it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.next.width() << "x" << c.next.height());
    PictureBuffers buffers(1 << 20, std::chrono::seconds(10), 0);
    const uchar* first = nullptr;
    {
      QImage dropped = buffers.image(QSize(100, 100));
      ASSERT_FALSE(dropped.isNull());
      first = dropped.constBits();
    }
    EXPECT_EQ(buffers.spareBytes(), 40'000);
    QImage next = buffers.image(c.next);
    ASSERT_FALSE(next.isNull());
    EXPECT_EQ(next.size(), c.next);
    EXPECT_EQ(next.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(next.constBits() == first, c.reused);
    EXPECT_EQ(next.sizeInBytes(), c.bytes);
    EXPECT_EQ(buffers.reused(), c.reused ? 1u : 0u);
    EXPECT_EQ(buffers.spareBytes(), c.reused ? 0 : 40'000);
    // Painted whole, to its last row, within what it holds.
    next.fill(Qt::red);
    EXPECT_EQ(next.pixel(c.next.width() - 1, c.next.height() - 1), qRgb(255, 0, 0));
  }

  PictureBuffers buffers(100'000, std::chrono::seconds(10), 0);
  {
    QImage a = buffers.image(QSize(100, 100)), b = buffers.image(QSize(100, 100)), c = buffers.image(QSize(100, 100));
    QImage shared = a;  // a copy keeps the buffer lent
    a = QImage();
    EXPECT_EQ(buffers.spareBytes(), 0);
  }
  EXPECT_EQ(buffers.spareBytes(), 80'000) << "the third is beyond the budget and freed";
  buffers.clear();
  EXPECT_EQ(buffers.spareBytes(), 0);
  EXPECT_EQ(buffers.made(), 3u);

  // Below the size the heap maps apart, a picture is the heap's own.
  PictureBuffers large(1 << 20);
  large.image(QSize(100, 100));
  EXPECT_EQ(large.spareBytes(), 0);
  large.image(QSize(200, 200));
  EXPECT_EQ(large.spareBytes(), 200 * 200 * 4);
  EXPECT_EQ(large.made(), 1u);
}

// Memory waits only so long for a picture of its size: what stops going
// round (a view left at rest, whose steps' sizes settled) is given back.
TEST(PictureBuffers, MemoryNotTakenAgainSoonIsFreed) {
  using namespace std::chrono_literals;
  PictureBuffers lasting(1 << 20, 10s, 0);
  lasting.image(QSize(40, 40));
  EXPECT_TRUE(lasting.image(QSize(10, 10)).size() == QSize(10, 10));
  EXPECT_EQ(lasting.spareBytes(), 40 * 40 * 4 + 10 * 10 * 4) << "both still wait";

  PictureBuffers brief(1 << 20, 1ms, 0);
  brief.image(QSize(40, 40));
  ASSERT_EQ(brief.spareBytes(), 40 * 40 * 4);
  std::this_thread::sleep_for(20ms);
  // The next picture, of another size, finds the old memory gone.
  QImage other = brief.image(QSize(10, 10));
  EXPECT_EQ(brief.spareBytes(), 0);
  EXPECT_EQ(brief.reused(), 0u);
}

// Pictures go back from any thread and may outlive the buffers' owner;
// sizes no picture can have get none.
TEST(PictureBuffers, PicturesComeBackFromAnyThreadAndMayOutliveTheirOwner) {
  PictureBuffers buffers(1 << 20, std::chrono::seconds(10), 0);
  QImage elsewhere = buffers.image(QSize(64, 64));
  std::thread([moved = std::move(elsewhere)]() mutable { moved = QImage(); }).join();
  EXPECT_EQ(buffers.spareBytes(), 64 * 64 * 4);

  QImage outliving;
  {
    PictureBuffers gone(1 << 20, std::chrono::seconds(10), 0);
    outliving = gone.image(QSize(32, 32));
    outliving.fill(Qt::blue);
  }
  EXPECT_EQ(outliving.pixel(31, 31), qRgb(0, 0, 255));
  outliving = QImage();  // its memory goes with the last of what it was lent from

  for (const QSize size : {QSize(0, 10), QSize(10, 0), QSize(-1, 5), QSize(1 << 16, 1 << 16)})
    EXPECT_TRUE(buffers.image(size).isNull()) << size.width() << "x" << size.height();
}

}  // namespace sylvarin
