#pragma once

#include "toolhost/vezivud_execution_gateway.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace sylvarin {

class VezivudConnection;

// Builds the tool host of one claimed execution on the connection's current
// cloud MCP client: bound to the identity that client verified, with a
// revocation token of its own below both the client's and the account's,
// and a chat-file publisher when the policy is standard and both folders are
// given. Main thread. Throws VezivudMCPError::reconnect when the connection
// is not connected to its owner, the client's identity error unchanged,
// accountChanged when the connection was reset or its client replaced
// meanwhile, and invalidResponse for a malformed id, lease or folder.
std::unique_ptr<VezivudExecutionGateway> executionGateway(VezivudConnection& connection, const QString& id,
                                                          const QString& lease, const std::optional<QUrl>& workspace,
                                                          const std::optional<QUrl>& receipts,
                                                          VezivudExecutionPolicy policy);

}  // namespace sylvarin
