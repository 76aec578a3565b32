#include "workspace/native_workspace_activity.h"

#include "platform/cancellation_token.h"
#include "platform/strict_uuid.h"
#include "workspace/native_workspace_command.h"

namespace sylvarin {

NativeWorkspaceActivity::NativeWorkspaceActivity() : epoch(randomUuid()) {}

void NativeWorkspaceActivity::begin(NativeWorkspaceCommand* candidate, const QUuid& ticket) {
  if (epoch != ticket || command) throw OperationCancelled();
  command = candidate;
}

bool NativeWorkspaceActivity::interrupt() {
  std::lock_guard guard(lock);
  epoch = randomUuid();
  const bool busy = command || pending;
  // cancel() only posts to the command's thread, so holding the lock is safe.
  if (command) command->cancel(QStringLiteral("stopped"));
  return busy;
}

}  // namespace sylvarin
