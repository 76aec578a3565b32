#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

#include <mutex>

namespace sylvarin {

class NativeWorkspaceCommand;

// One command the owner is asked to allow before it runs.
struct NativeCommandApproval {
  QString id;
  QString program;
  QStringList arguments;
  QString workspace;
  friend bool operator==(const NativeCommandApproval&, const NativeCommandApproval&) = default;
};

// An execution's running-command slot, shared by the workspace tools, the tool
// host and the execution runtime. `epoch` changes on every interrupt, so a
// program-run call that began before one can never start its command. Every
// field is read and written with `lock` held, and the lock is never held while
// waiting for anything.
class NativeWorkspaceActivity {
 public:
  NativeWorkspaceActivity();

  std::mutex lock;
  QUuid epoch;
  NativeWorkspaceCommand* command = nullptr;
  bool pending = false;

  // Caller holds `lock`. Registers `command` when the epoch is still `ticket`
  // and no command is registered; otherwise throws OperationCancelled.
  void begin(NativeWorkspaceCommand* command, const QUuid& ticket);
  // New epoch; stops a registered command with "stopped". True when a command
  // was registered or a program-run call was in progress.
  bool interrupt();
};

}  // namespace sylvarin
