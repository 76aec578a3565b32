/*
 * Forwards the tool host's metadata requests and tool calls to the shared cloud client, repacking
 * the client's metadata into the host's own type and letting results and exceptions pass through
 * unchanged.
 */
#include "toolhost/vezivud_mcp_tool_client.h"

namespace sylvarin {

VezivudToolClient::ModelMetadata VezivudMCPToolClient::modelMetadata(const VezivudMCPAuthority& authority) const {
  VezivudMCPClient::ModelMetadata metadata = client_->modelMetadata(authority);
  return ModelMetadata{std::move(metadata.initialization), std::move(metadata.tools)};
}

QCoro::Task<VezivudMCPResult> VezivudMCPToolClient::tool(QString name, QJsonObject arguments,
                                                         VezivudMCPAuthority authority,
                                                         std::shared_ptr<VezivudAdmission> admission) {
  // Held across the wait, so the client cannot go while its call runs.
  std::shared_ptr<VezivudMCPClient> client = client_;
  // The by-value parameters live in this coroutine's frame, so they can be moved on here without
  // depending on the caller's variables.
  QCoro::Task<VezivudMCPResult> call =
      client->tool(std::move(name), std::move(arguments), std::move(authority), std::move(admission));
  VezivudMCPResult result = co_await std::move(call);
  co_return result;
}

}  // namespace sylvarin
