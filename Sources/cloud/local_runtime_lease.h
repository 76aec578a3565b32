#pragma once

#include <QString>

#include <memory>

namespace sylvarin {

// At most one local agent per account: holds an exclusive flock on
// <root>/runtime.lock for the lease's life, and is refused while the runtime
// launcher of a previous agent program still holds <root>/runtime-execution.lock.
//
// That launcher lets go by itself: it notices within 10 ms that its owner
// ended or closed the channel and ends its program's whole group within about
// 2.5 s (more on a loaded machine). A start right after a quit or a reconnect
// therefore waits for it (`closingPatience`, see tryTake), and a launcher that
// is gone holds nothing: flock ends with the last descriptor, which the
// launcher keeps from its children.
//
// flock excludes other open descriptions of the file, but on some file
// systems (NFS emulates it with per-process POSIX locks) not a second lease in
// this process; an in-process registry of held lock files closes that gap.
class LocalRuntimeLease {
 public:
  // Throws SylvarinError::message when the lease cannot be had.
  explicit LocalRuntimeLease(const QString& root);
  ~LocalRuntimeLease();
  LocalRuntimeLease(const LocalRuntimeLease&) = delete;
  LocalRuntimeLease& operator=(const LocalRuntimeLease&) = delete;

  int descriptor() const { return descriptor_; }

  // How long a start waits for the previous agent's launcher to let go.
  static constexpr int closingPatienceMilliseconds = 15000;
  // The lease, or nothing while the previous agent's launcher still holds
  // the execution lock (try again shortly); throws as the constructor does
  // for every other refusal. Never blocks.
  static std::shared_ptr<LocalRuntimeLease> tryTake(const QString& root);
  // The refusal of a launcher that did not let go within the patience.
  static const QString& stillClosingText();

 private:
  struct StillClosing {};
  LocalRuntimeLease(const QString& root, StillClosing*& closing);
  int descriptor_ = -1;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
};

}  // namespace sylvarin
