#pragma once

#include "modelrelay/model_relay_command.h"
#include "platform/child_process.h"

#include <QString>

namespace sylvarin::testing {

// A real sshd on 127.0.0.1 and a free port, as the current user, with
// throw-away ed25519 host and user keys in a private folder: both relay hops
// land on it. The wrapper <folder>/bin/ssh runs /usr/bin/ssh with the
// folder's own configuration (both aliases, the user key, the host key under
// an alias, nothing global); it is the relay command's executable and,
// through the sessions' PATH, the jump hop's ssh. The sessions get
// VEXTREL_MODEL_URL = `modelUrl`. Stopped by its pid when this goes away.
class LoopbackSSHD {
 public:
  explicit LoopbackSSHD(const QString& modelUrl);
  ~LoopbackSSHD();
  LoopbackSSHD(const LoopbackSSHD&) = delete;
  LoopbackSSHD& operator=(const LoopbackSSHD&) = delete;

  // Empty when everything is in place, else what went wrong.
  const QString& problem() const { return problem_; }
  QString sshWrapper() const { return folder_ + QStringLiteral("/bin/ssh"); }
  ModelRelayCommand command(const QString& script, bool persistent) const;

 private:
  QString setUp(const QString& modelUrl);

  QString folder_;
  QString problem_;
  ChildProcess server_;
};

}  // namespace sylvarin::testing
