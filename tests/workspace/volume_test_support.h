#pragma once

#include <QString>

#include <atomic>
#include <thread>
#include <vector>

namespace sylvarin::testing {

// Real workspace volumes need the FUSE device and the right to mount (root,
// or a normal user with a setuid fusermount3 and user namespaces).
bool canMountVolumes();
// The real command chain also runs python3 in the sandbox.
bool canRunCommands();
// Process descriptors of the fuse2fs daemons serving the volume mounted at
// `mountPoint`; the caller closes them.
std::vector<int> volumeDaemons(const QString& mountPoint);
// Signals a process descriptor (pidfd_send_signal).
bool signalProcess(int pidfd, int signal);
// Whether the process of `pidfd` has ended, waiting for it at most `limit`.
bool processEnded(int pidfd, int limitMilliseconds);
// Stops the one fuse2fs daemon serving `mountPoint` (SIGSTOP) once its
// cached attributes have expired, so that the next look into the volume asks
// it and waits. At the end it is continued and, should it still be there,
// killed; a watchdog continues it after a long bound, so that a wait on it
// cannot hang the suite.
class StoppedVolumeDaemon {
 public:
  explicit StoppedVolumeDaemon(const QString& mountPoint);
  ~StoppedVolumeDaemon();
  StoppedVolumeDaemon(const StoppedVolumeDaemon&) = delete;
  StoppedVolumeDaemon& operator=(const StoppedVolumeDaemon&) = delete;
  bool stopped() const { return stopped_; }
  // Whether the daemon has ended, waiting at most `limitMilliseconds`.
  bool ended(int limitMilliseconds) const;

 private:
  int daemon_ = -1;
  bool stopped_ = false;
  std::atomic<bool> done_ = false;
  std::thread watchdog_;
};

// Forgets every registered isolation and detaches every volume under the
// test's mount bases, so nothing outlives a test.
void detachTestVolumes();

}  // namespace sylvarin::testing
