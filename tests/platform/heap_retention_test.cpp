#include "platform/heap_retention.h"

#include <malloc.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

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

namespace {

long residentKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

}  // namespace

// Blocks freed between ones still held stay resident until the owner leaves
// the program alone; then they go back to the system, once per quiet spell,
// and never sooner than the quiet after the last input; each spell is told.
TEST(HeapRetention, FreedBlocksBetweenHeldOnesGoBackOncePerQuietSpell) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps heaps of its own, which the C library's trim does not "
                  "reach";
#endif
  returnLargeBlocksToTheSystem();
  constexpr auto quiet = std::chrono::milliseconds(300);
  // Started before the trimmer's own clock (and restarted before each
  // input reaches it), so what it reads is never less than the trimmer's.
  QElapsedTimer sinceInput;
  sinceInput.start();
  HeapTrimWhenQuiet trim(quiet);
  std::vector<qint64> quietBefore;
  QObject::connect(&trim, &HeapTrimWhenQuiet::trimmed, [&] { quietBefore.push_back(sinceInput.elapsed()); });
  QObject target;
  auto input = [&](QEvent::Type type) {
    QEvent event(type);
    sinceInput.restart();
    QCoreApplication::sendEvent(&target, &event);
  };
  // The start's own spell.
  QSignalSpy spy(&trim, &HeapTrimWhenQuiet::trimmed);
  // Each trim is told first, for the views to drop what they do not show.
  QSignalSpy told(&ProgramQuiet::instance(), &ProgramQuiet::cameQuiet);
  ASSERT_TRUE(spy.wait(30000));

  // 48 MiB of small blocks, all but every 32nd freed: the heap's end is
  // held, so nothing of it goes back by itself.
  input(QEvent::Wheel);
  std::vector<char*> blocks(24 * 1024);
  for (char*& block : blocks) {
    block = static_cast<char*>(std::malloc(2048));
    ASSERT_NE(block, nullptr);
    std::memset(block, 7, 2048);
  }
  for (std::size_t n = 0; n < blocks.size(); ++n)
    if (n % 32 != 31) std::free(std::exchange(blocks[n], nullptr));
  const long held = residentKiB();
  // Input keeps coming for a while: no trim meanwhile.
  for (int n = 0; n < 10; ++n) {
    input(n % 2 ? QEvent::MouseMove : QEvent::KeyPress);
    QTest::qWait(40);
  }
  ASSERT_TRUE(spy.wait(30000));
  EXPECT_LT(residentKiB(), held - 24 * 1024) << "of " << held << " KiB resident before";
  ASSERT_EQ(quietBefore.size(), 2u);
  for (const qint64 ms : quietBefore) EXPECT_GE(ms, quiet.count());
  // One trim a spell: none more without input.
  EXPECT_FALSE(spy.wait(int(quiet.count()) * 3));
  EXPECT_EQ(trim.trims(), 2);
  // Events other than input (a timer, a paint) start no spell.
  QEvent other(QEvent::UpdateRequest);
  QCoreApplication::sendEvent(&target, &other);
  EXPECT_FALSE(spy.wait(int(quiet.count()) * 3));
  input(QEvent::MouseButtonPress);
  ASSERT_TRUE(spy.wait(30000));
  EXPECT_EQ(trim.trims(), 3);
  EXPECT_EQ(told.count(), 3);
  for (char* block : blocks) std::free(block);
}
