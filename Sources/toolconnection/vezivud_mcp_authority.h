#pragma once

#include "toolconnection/vezivud_admission.h"

#include <QString>
#include <QUuid>

#include <memory>

namespace sylvarin {

// The identity an operation on the cloud MCP client was started under. Equal
// only when all four fields are, the revocation root compared by identity.
struct VezivudMCPAuthority {
  QUuid generation;
  QString email;  // verified, lowercased
  QString connectionID;
  std::shared_ptr<VezivudAdmission> revocation;

  friend bool operator==(const VezivudMCPAuthority& a, const VezivudMCPAuthority& b) {
    return a.generation == b.generation && a.email == b.email && a.connectionID == b.connectionID &&
           a.revocation.get() == b.revocation.get();
  }
};

}  // namespace sylvarin
