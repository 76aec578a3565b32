#include "toolhost/vezivud_execution_assembly.h"

#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolhost/native_chat_file_publisher.h"
#include "toolhost/vezivud_mcp_tool_client.h"
#include "workspace/native_workspace_command.h"
#include "workspace/workspace_volume_store.h"

namespace sylvarin {

std::unique_ptr<VezivudExecutionGateway> executionGateway(VezivudConnection& connection, const QString& id,
                                                          const QString& lease, const std::optional<QUrl>& workspace,
                                                          const std::optional<QUrl>& receipts,
                                                          VezivudExecutionPolicy policy) {
  if (!connection.isConnected()) throw VezivudMCPError::reconnect();
  const QUuid generation = connection.generation();
  const std::shared_ptr<VezivudMCPClient> client = connection.client();
  if (!client) throw VezivudMCPError::reconnect();

  // The identity the client verified; its error passes unchanged.
  const VezivudMCPAuthority authority = client->authority();
  // The client answers at once here, but the rule stays: a gateway is never
  // built on a client the connection has since replaced.
  if (connection.generation() != generation || connection.client() != client) throw VezivudMCPError::accountChanged();

  const std::shared_ptr<VezivudAdmission> admission =
      VezivudAdmission::make({authority.revocation, connection.accountAdmission()});
  const auto tools = std::make_shared<VezivudMCPToolClient>(client);

  std::shared_ptr<NativeChatFilePublisher> publisher;
  if (policy.isStandard() && workspace && receipts) {
    publisher = NativeChatFilePublisher::make(
        tools, authority, admission, *workspace, *receipts, id, lease,
        NativeChatFilePublisher::Network{client->origin(), client->trustedCertificates(), {}});
    // The same bound and recovery as the workspace tools' reads: a volume
    // that does not answer is attached again and the model waits a moment.
    publisher->watchVolume(NativeChatFilePublisher::VolumeWatch{
        [] { return NativeWorkspaceCommand::volumeAnswerLimit; },
        [](const QString& folder) { WorkspaceVolumeStore::reattachUnanswering(folder); }});
  }
  return std::make_unique<VezivudExecutionGateway>(tools, authority, id, lease, admission, std::move(publisher),
                                                   std::move(policy));
}

}  // namespace sylvarin
