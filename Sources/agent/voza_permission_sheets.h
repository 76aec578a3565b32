#pragma once

#include "execution/voza_execution.h"

#include <QJsonObject>

namespace sylvarin {

// Placeholder of the agent's permission sheets until the agent client lands:
// no request is ever shown, so each is answered "cancelled" at once, exactly
// once, which is the safe answer for a request nobody saw.
class VozaPermissionSheets {
 public:
  static QJsonObject cancelled() {
    return QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("cancelled")}}}};
  }
  void request(const QJsonObject& params, const PermissionReply& reply) {
    (void)params;
    if (reply) reply(cancelled());
  }
  void cancelAll() {}
};

}  // namespace sylvarin
