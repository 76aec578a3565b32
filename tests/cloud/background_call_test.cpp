// Work done on a worker comes back to the awaiting thread moved, never
// copied: a copy left behind in the future would be freed on the window's
// thread, which is what the worker was there to spare it.
#include "cloud/background_call.h"
#include "platform/run_sync.h"

#include <gtest/gtest.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <stdexcept>

using namespace sylvarin;

namespace background_call_test {

std::atomic<int> copies{0};

// A result that counts its copies; moves are free.
struct Counted {
  QString text;
  Counted() = default;
  explicit Counted(QString t) : text(std::move(t)) {}
  Counted(const Counted& other) : text(other.text) { ++copies; }
  Counted& operator=(const Counted& other) {
    text = other.text;
    ++copies;
    return *this;
  }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(Counted&&) noexcept = default;
};

TEST(BackgroundCall, TheResultIsMovedToTheAwaitingThreadNotCopied) {
  copies = 0;
  const Counted got = runSync(callInBackground([] { return Counted(QStringLiteral("rows")); }));
  EXPECT_EQ(got.text, QStringLiteral("rows"));
  EXPECT_EQ(copies.load(), 0);

  copies = 0;
  const std::optional<Counted> within = runSync(
      callInBackgroundWithin([] { return Counted(QStringLiteral("within")); }, std::chrono::milliseconds(60000)));
  ASSERT_TRUE(within);
  EXPECT_EQ(within->text, QStringLiteral("within"));
  EXPECT_EQ(copies.load(), 0);
}

TEST(BackgroundCall, AnExceptionOfTheWorkReachesTheAwaiter) {
  EXPECT_THROW(runSync(callInBackground([]() -> Counted { throw std::runtime_error("no disk"); })),
               std::runtime_error);
}

}  // namespace background_call_test
