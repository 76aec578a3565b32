#pragma once

#include <QString>

namespace sylvarin::AgentRuntime {

// The account's private state directory:
//   <XDG data home>/Sylvarin/Accounts/<sha256 hex of the account id>
// created (with every missing parent) with mode 0700. An existing directory is
// returned as it is. Throws std::system_error with the file-system error.
QString accountDirectory(const QString& account);

// <XDG data home>/Sylvarin: the application's own data root, which is also a
// protected location for workspaces. Throws std::system_error when there is no
// data location.
QString applicationDataRoot();

}  // namespace sylvarin::AgentRuntime
