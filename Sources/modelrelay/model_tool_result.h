#pragma once

#include <QJsonObject>

namespace sylvarin::ModelToolResult {

inline constexpr qsizetype inputLimit = 480'000;

// The tool result as the local agent receives it: every part as text within
// the agent's input limit, structured content folded into the text where the
// text does not already carry it. Throws SylvarinError::message when the
// result cannot be passed on whole.
QJsonObject project(const QJsonObject& result, const QJsonObject& definition);

}  // namespace sylvarin::ModelToolResult
