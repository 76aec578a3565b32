#pragma once

#include "toolconnection/vezivud_admission.h"
#include "toolconnection/vezivud_mcp_authority.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

namespace sylvarin {

// What the tool host needs of the account's cloud MCP client: the cloud
// server's initialize result and tool catalog as the client verified them,
// and one tools/call. Every operation first checks that the authority still
// matches the client (VezivudMCPError::accountChanged otherwise). Tests give
// the gateway and the publisher a scripted client through this seam.
class VezivudToolClient {
 public:
  struct ModelMetadata {
    QJsonObject initialization;
    QList<QJsonObject> tools;
  };

  virtual ~VezivudToolClient() = default;

  virtual ModelMetadata modelMetadata(const VezivudMCPAuthority& authority) const = 0;

  // The tool catalog alone, checked the same way.
  QList<QJsonObject> catalog(const VezivudMCPAuthority& authority) const { return modelMetadata(authority).tools; }

  // One tools/call of a tool in the catalog; `admission`, when given, must
  // still be active when the call leaves and when its answer arrives.
  virtual QCoro::Task<VezivudMCPResult> tool(QString name, QJsonObject arguments, VezivudMCPAuthority authority,
                                             std::shared_ptr<VezivudAdmission> admission) = 0;
};

}  // namespace sylvarin
