/*
 * Checks how a pending chat message is stored as one JSON file per account and later removed. The
 * first test covers only the choice of receipt ID from a payload. The second follows one file
 * through its life: write, read back, refused removal, matching removal, then files that must be
 * left alone. Its steps share the same path, so their order matters.
 */
#include "chat/pending_message_file.h"

#include "cloud/account_directory.h"
#include "support/held_files.h"
#include "support/temporary_home.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

const QString kChat = QStringLiteral("3e2d1c0b-9a8f-4e7d-8c6b-5a4f3e2d1c0b");

QString path(const QString& account) { return AgentRuntime::accountDirectory(account) + "/pending-message.json"; }

TEST(PendingMessageFile, ReceiptIDPrefersRequestThenMessageThenConversation) {
  struct Case {
    const char* name;
    QJsonObject payload;
    QString expected;
  };
  // The numeric request_id 7 is passed over because it isn't a string, so "m" wins; with neither
  // key present, the conversation ID is the fallback.
  const Case cases[] = {
      {"request id", {{"request_id", "r"}, {"message_id", "m"}}, "r"},
      {"message id", {{"request_id", 7}, {"message_id", "m"}}, "m"},
      {"new conversation", {{"text", "hi"}}, kChat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PendingMessageFile::receiptID(c.payload, kChat), c.expected);
  }
}

TEST(PendingMessageFile, WritesAllKeysAndRemovesOnlyItsOwnReceipt) {
  const QString account = QStringLiteral("acct-pending");
  const PendingMessageFile::Contents contents{kChat, "/api/agents/" + kChat + "/control",
                                              QJsonObject{{"message_id", "m-1"}, {"text", "Hi"}}, "Hi", "pending",
                                              kChat, " Hi "};
  testing::onDisk(PendingMessageFile::write(contents, account));
  QFile file(path(account));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonObject written = QJsonDocument::fromJson(file.readAll()).object();
  file.close();
  // receipt_id is not a field of contents: it is derived from the payload, which has no
  // request_id, hence "m-1". draft_text keeps the spaces that text lacks.
  EXPECT_EQ(written, (QJsonObject{{"id", kChat},
                                  {"path", contents.path},
                                  {"payload", contents.payload},
                                  {"text", "Hi"},
                                  {"receipt_id", "m-1"},
                                  {"phase", "pending"},
                                  {"draft_key", kChat},
                                  {"draft_text", " Hi "}}));

  EXPECT_FALSE(PendingMessageFile::removeIfReceipt("m-2", account));  // another message's receipt stays
  EXPECT_TRUE(QFile::exists(path(account)));
  const std::optional<Promise<void>> removal = PendingMessageFile::removeIfReceipt("m-1", account);
  // Stops the test here on an empty optional, which must not be dereferenced below.
  ASSERT_TRUE(removal);
  testing::onDisk(*removal);
  EXPECT_FALSE(QFile::exists(path(account)));
  EXPECT_FALSE(PendingMessageFile::removeIfReceipt("m-1", account));  // nothing left

  // The second row carries the matching receipt, so its refusal hinges on mode 0644, not on
  // content.
  for (const auto& [bytes, mode] : {std::pair<QByteArray, unsigned>{"not json", 0600},
                                    {R"({"receipt_id":"m-1"})", 0644}}) {
    SCOPED_TRACE(bytes.toStdString());
    testing::writeFile(path(account), bytes, mode);
    EXPECT_FALSE(PendingMessageFile::removeIfReceipt("m-1", account));
    EXPECT_TRUE(QFile::exists(path(account)));
  }
}

}  // namespace
}  // namespace sylvarin
