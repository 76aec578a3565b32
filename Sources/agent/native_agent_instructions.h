#pragma once

#include <QString>

#include <optional>

namespace sylvarin::NativeAgentInstructions {

struct Prepared {
  QString directory;  // the folder whose AGENTS.md the agent reads
  QString text;       // that file's text
};

inline constexpr qint64 maximumText = 65536;

// Composes the agent's one instruction file from the shipped guide, the
// installed core skills and the owner's edits of the account copy
// (Instructions/AGENTS.md, seeded once with the guide), and writes it once
// into RuntimeInstructions/<digest of the text>/AGENTS.md. Without a core
// folder the account folder and its text are the result. Refusals throw
// VozaError::invalidConnection.
Prepared prepare(const QString& guide, const QString& root, const std::optional<QString>& core);

}  // namespace sylvarin::NativeAgentInstructions
