#pragma once
// A cloud side of the tool host that answers at once, for the benches whose
// line under test is the local one (as an execution's session meets it).
#include "toolhost/vezivud_tool_client.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace sylvarin::bench {

class QuietClient : public VezivudToolClient {
 public:
  ModelMetadata modelMetadata(const VezivudMCPAuthority&) const override {
    return {QJsonObject{{QStringLiteral("protocolVersion"), QStringLiteral("2025-11-25")}}, {}};
  }
  QCoro::Task<VezivudMCPResult> tool(QString, QJsonObject, VezivudMCPAuthority,
                                     std::shared_ptr<VezivudAdmission>) override {
    co_return VezivudMCPResult{};
  }
};

}  // namespace sylvarin::bench
