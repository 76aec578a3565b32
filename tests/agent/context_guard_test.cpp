// The agent program's look at each model request before it goes: the
// model's context by an estimate, and the model bridge's body limit exactly.
// What it lets through always fits the bridge, whatever the context.
#include "context_guard.h"

#include "modelrelay/model_bridge_core.h"

#include <gtest/gtest.h>

namespace sylvarin::testing {
namespace {

using voza::ContextGuard;

// Both refusals end in the same advice; the opening and the figure tell them apart, tokens for the
// context and bytes for the bridge.
const QString tooLong = QStringLiteral("The conversation is too long for the model");
const QString tooLarge = QStringLiteral("The conversation is too large to send to the model");

TEST(AgentContextGuard, StopsATurnBeforeTheModelOrTheBridgeMust) {
  struct Row {
    const char* name;
    qint64 bytes;
    qint64 context;
    QString refusal;  // empty: sent
  };
  // The expected token figures are the bytes divided by four, rounded up: 524,288 bytes make
  // exactly 131,072 tokens and pass, while 524,289 make 131,073 and do not. At the bridge's limit
  // of 3,145,728 bytes the estimate is 786,432 tokens, well inside a context of 1,000,000, so
  // there the byte limit alone decides. The last row breaks both limits, and its text shows that
  // the byte limit is told first.
  const Row rows[] = {
      {"a short request", 2'000, 131'072, {}},
      {"the default context's last byte", 524'288, 131'072, {}},
      {"one byte more",
       524'289,
       131'072,
       tooLong + QStringLiteral(": its next request holds about 131,073 tokens, more than the model's context of "
                                "131,072 tokens. Start a new conversation for the rest of the work, or split the "
                                "task into smaller ones.")},
      {"a 2.8 MB conversation under the default context",
       2'800'000,
       131'072,
       tooLong + QStringLiteral(": its next request holds about 700,000 tokens, more than the model's context of "
                                "131,072 tokens. Start a new conversation for the rest of the work, or split the "
                                "task into smaller ones.")},
      {"a 2.8 MB conversation under a context of a million tokens", 2'800'000, 1'000'000, {}},
      {"the bridge's largest body under a large context", 3'145'728, 1'000'000, {}},
      {"one byte over the bridge's limit",
       3'145'729,
       1'000'000,
       tooLarge + QStringLiteral(": its next request holds 3,145,729 bytes, and a model request may carry at most "
                                 "3 MiB (3,145,728 bytes). Start a new conversation for the rest of the work, or "
                                 "split the task into smaller ones.")},
      {"over the bridge's limit under the largest context",
       3'145'729,
       2'097'152,
       tooLarge + QStringLiteral(": its next request holds 3,145,729 bytes, and a model request may carry at most "
                                 "3 MiB (3,145,728 bytes). Start a new conversation for the rest of the work, or "
                                 "split the task into smaller ones.")},
      {"over both: the exact figure is told",
       4'000'000,
       8'192,
       tooLarge + QStringLiteral(": its next request holds 4,000,000 bytes, and a model request may carry at most "
                                 "3 MiB (3,145,728 bytes). Start a new conversation for the rest of the work, or "
                                 "split the task into smaller ones.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No refusal becomes the empty string that the rows for a sent request hold. As std::string,
    // gtest prints both texts readably when they differ.
    EXPECT_EQ(ContextGuard::refusal(row.bytes, row.context).value_or(QString()).toStdString(),
              row.refusal.toStdString());
  }
  // The program and the bridge agree on the limit.
  EXPECT_EQ(ContextGuard::bodyLimit, ModelBridgeIntake::bodyLimit);
}

}  // namespace
}  // namespace sylvarin::testing
