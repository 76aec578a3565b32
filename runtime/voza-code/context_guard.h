#pragma once

#include <QString>

#include <optional>

namespace voza {

// The program's look at a model request before it goes: a conversation that
// has outgrown the model's context, or the largest body the client's model
// bridge takes, ends the turn here in words, instead of at the provider or
// at the bridge as a bare refusal.
struct ContextGuard {
  // The largest request body the client's model bridge accepts (3 MiB).
  static constexpr qint64 bodyLimit = 3'145'728;
  // Tokens are estimated as one per this many bytes of the request body, a
  // rule that counts high for English prose and JSON; what it lets through
  // fits the context with room for the answer.
  static constexpr qint64 bytesPerToken = 4;

  static qint64 estimatedTokens(qint64 bodyBytes) { return (bodyBytes + bytesPerToken - 1) / bytesPerToken; }
  // The turn's failure for a request body of `bodyBytes` against a context of
  // `contextLimit` tokens, or nothing when it may be sent.
  static std::optional<QString> refusal(qint64 bodyBytes, qint64 contextLimit);
};

}  // namespace voza
