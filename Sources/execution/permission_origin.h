#pragma once

#include <QJsonObject>

#include <functional>

namespace sylvarin {

// Answers one permission request; called at most once, on the main thread.
using PermissionReply = std::function<void(const QJsonObject&)>;

// Who asks: the agent program (its ACP permission requests) or the runtime
// itself (its question before a local command). The sheets show the two
// differently, so an agent cannot pass its request off as the runtime's.
enum class PermissionOrigin { agent, runtime };

}  // namespace sylvarin
