#pragma once

#include "platform/unique_fd.h"

#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace sylvarin {

// One child program with its three standard streams on new pipes, started with
// posix_spawn: the program is given by path (no search), the environment is
// exactly the list given (nothing of ours leaks into it), the working
// directory is set before exec, every other descriptor is closed in the child
// and its signal dispositions and mask are the defaults. A pidfd stands for
// the child: it becomes readable once the child has ended, so a notifier on it
// is the termination handler, and signals sent through it can never reach a
// recycled process id.
//
// The parent's pipe ends are non-blocking and close-on-exec. Not thread-safe;
// one owner at a time (the owner may move it between threads).
class ChildProcess {
 public:
  struct Command {
    QString program;
    QStringList arguments;    // after argument zero, which is the program's path
    QStringList environment;  // "NAME=value" entries, the child's whole environment
    QString workingDirectory;
  };

  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // A child still running is killed (SIGKILL) and reaped: nothing outlives its owner.
  ~ChildProcess();

  // Where the child's standard streams go: new pipes; standard input and
  // output on one Unix stream socket, so that descriptors can pass with the
  // bytes both ways (standard error is still a pipe; input() and output()
  // are then two descriptors of the parent's one end, so closing input()
  // alone does not end the child's input); or /dev/null for a child that
  // may start programs outliving its owner (which would otherwise write into
  // pipes nobody reads, or closed ones).
  enum class Streams { Pipes, Socket, Discarded };

  // Throws std::system_error when the pipes cannot be made or the program
  // cannot be started.
  static ChildProcess start(const Command& command, Streams streams = Streams::Pipes);

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  UniqueFd& input() { return input_; }
  UniqueFd& output() { return output_; }
  UniqueFd& diagnostics() { return diagnostics_; }

  // The child has not ended yet (it is not reaped by this look).
  bool running() const;
  // Sends `signal` to the child unless it was already reaped.
  void signal(int signal) const;
  // Waits until the child has ended and reaps it; its raw wait status, or -1
  // when it was reaped before. With a timeout (milliseconds, >= 0), answers
  // false when the child still runs by then.
  bool wait(int timeoutMs = -1);
  int status() const { return status_; }

 private:
  void reset();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd diagnostics_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace sylvarin
