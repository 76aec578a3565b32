#include "platform/gui_thread_disk.h"

#include <atomic>
#include <thread>

namespace sylvarin::GuiThreadDisk {

namespace {

std::atomic<Reporter> installed{nullptr};
// Written before the reporter is published and read only after it is seen.
std::thread::id guiThread;
thread_local int allowed = 0;

}  // namespace

void noteSync(const char* writer) {
  const Reporter reporter = installed.load(std::memory_order_acquire);
  if (reporter == nullptr || allowed > 0 || std::this_thread::get_id() != guiThread) return;
  reporter(writer);
}

Allowance::Allowance(const char*) { ++allowed; }

Allowance::~Allowance() { --allowed; }

void installReporter(Reporter reporter) {
  guiThread = std::this_thread::get_id();
  installed.store(reporter, std::memory_order_release);
}

}  // namespace sylvarin::GuiThreadDisk
