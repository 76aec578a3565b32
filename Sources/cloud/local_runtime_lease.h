#pragma once

#include <QString>

namespace sylvarin {

// At most one local agent per account: holds an exclusive flock on
// <root>/runtime.lock for the lease's life, and is refused while the runtime
// launcher of a previous agent program still holds <root>/runtime-execution.lock.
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

 private:
  int descriptor_ = -1;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
};

}  // namespace sylvarin
