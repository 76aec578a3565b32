#pragma once

namespace sylvarin::GuiThreadDisk {

// The window never waits on the disk: a flush of ours belongs on a worker.
// Every writer of ours that syncs (private JSON files, private folders,
// write-once receipts, preferences, command receipts) calls noteSync with its
// own name just before it flushes. Nothing happens unless a reporter was
// installed (the test programs install one that fails the running case): then
// a flush on the thread that installed it, with no Allowance alive on that
// thread, is reported.
void noteSync(const char* writer);

// A write that has to be made on the GUI thread because what follows on it
// depends on the write having reached the disk first. Alive on the stack of
// the call that writes; `why` says what depends on it, for the reader of the
// code and of a report.
class Allowance {
 public:
  explicit Allowance(const char* why);
  ~Allowance();
  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;
};

// `writer` is the name passed to noteSync. Installed on the GUI thread, before
// any worker starts; nullptr turns reporting off.
using Reporter = void (*)(const char* writer);
void installReporter(Reporter reporter);

}  // namespace sylvarin::GuiThreadDisk
