#pragma once

#include "modelrelay/model_context_guard.h"
#include "modelrelay/vextrel_bridge.h"

#include <QByteArray>
#include <QJsonObject>

#include <functional>
#include <memory>

namespace sylvarin::testing {

class StandInModel;

// Starts `bridge` in front of the upstream under test with `guard`.
using BridgeStart =
    std::function<LocalModelEndpoint(VextrelBridge& bridge, std::shared_ptr<ModelContextGuard> guard)>;

// The forwarding's status rules, one named row per provider answer: a model
// list is relayed whatever its status, a chat completion answered outside
// 2xx gets the failure reply, every status is recorded as the latest
// upstream status, and the upstream serves the next request all the same.
// The bridges are made with `settings` and started by `start` in front of
// `model`: `guarded`, one per row with a guard of its own (a failed chat
// completion must be reported to it); otherwise one for the whole table,
// without a guard, so that one upstream serves every row in turn.
void runForwardingTable(StandInModel& model, const VextrelBridgeSettings& settings, const BridgeStart& start,
                        bool guarded);

// The request heads the agent program sends.
QByteArray modelsRequest(const LocalModelEndpoint& endpoint);
QByteArray chatRequest(const LocalModelEndpoint& endpoint, const QByteArray& body);

}  // namespace sylvarin::testing
