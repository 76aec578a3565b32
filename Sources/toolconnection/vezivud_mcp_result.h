#pragma once

#include <QJsonObject>
#include <QJsonValue>

#include <cstdint>
#include <optional>

namespace sylvarin {

// The program-wide rule for an integer in parsed JSON: a number (never a
// Boolean or a numeric string) with an integral value of magnitude at most
// 2^53 - 1.
std::optional<std::int64_t> vezivudInteger(const std::optional<QJsonValue>& value);
std::optional<std::int64_t> vezivudInteger(const QJsonValue& value);

// The `result` member of one JSON-RPC reply of the cloud MCP endpoint.
struct VezivudMCPResult {
  QJsonObject result;

  // The tool's structured answer: `structuredContent` when it is an object,
  // else the first text item of `content` whose text parses as a JSON object.
  // Throws VezivudMCPError::remote("Sylvarin could not complete this
  // operation.") for a tool error and VezivudMCPError::invalidResponse when no
  // object is found.
  QJsonObject structured() const;
};

}  // namespace sylvarin
