#pragma once

#include "toolconnection/vezivud_mcp_client.h"
#include "toolhost/vezivud_tool_client.h"

#include <memory>

namespace sylvarin {

// The tool host's view of the real cloud MCP client. It shares ownership of
// the client, so a borrowed client outlives a reset of the connection until
// its last borrower lets go; the reset itself makes every borrowed authority
// fail.
class VezivudMCPToolClient final : public VezivudToolClient {
 public:
  explicit VezivudMCPToolClient(std::shared_ptr<VezivudMCPClient> client) : client_(std::move(client)) {}

  ModelMetadata modelMetadata(const VezivudMCPAuthority& authority) const override;
  QCoro::Task<VezivudMCPResult> tool(QString name, QJsonObject arguments, VezivudMCPAuthority authority,
                                     std::shared_ptr<VezivudAdmission> admission) override;

  const std::shared_ptr<VezivudMCPClient>& client() const { return client_; }

 private:
  std::shared_ptr<VezivudMCPClient> client_;
};

}  // namespace sylvarin
