// The approval receipts file: recording, reusing and settling ids, its
// limits, and the files it refuses and never overwrites.
#include "cloud/account_directory.h"
#include "support/held_files.h"
#include "mailreview/draft_receipts.h"
#include "platform/strict_uuid.h"
#include "support/temporary_home.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using sylvarin::testing::onDisk;

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

const QString unreadable =
    QStringLiteral("Saved mail approval receipts could not be read. Their file has been preserved.");
const QString full = QStringLiteral("Review pending mail actions before submitting another.");

class DraftReceiptsFile : public ::testing::Test {
 protected:
  // A fresh random account per test gives each one its own directory, so no receipts carry over
  // from another test.
  void SetUp() override {
    account = randomUuidString();
    path = AgentRuntime::accountDirectory(account) + QStringLiteral("/mail-action-receipts.json");
  }
  // The marker text keeps a missing file apart from an empty one, which would otherwise both read
  // as no bytes.
  QByteArray bytes() {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
  }
  // Returns the text of the exception that work throws. A null string means it finished, which is
  // why the tests compare with QString() for success.
  QString failure(const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
    return QString();
  }
  // Builds n distinct keys by numbering them from 0. The ids are random on each call, so a test
  // that compares bytes later must keep the returned value instead of calling this again.
  QByteArray receipts(int n) {
    QJsonObject o;
    for (int i = 0; i < n; ++i) o.insert(QStringLiteral("approve:%1:1:h:").arg(i), randomUuidString());
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
  }
  QString account, path;
};

TEST_F(DraftReceiptsFile, RequestRecordsOnceAndSettleRemoves) {
  const QString key = QStringLiteral("approve:d7:4:9f2c:");
  const QString id = onDisk(DraftReceipts::request(account, key)).id;
  EXPECT_EQ(id.size(), 36);
  EXPECT_TRUE(isStrictUuid(id)) << id.toStdString();  // lowercase 8-4-4-4-12
  struct stat info {};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const QByteArray recorded = bytes();
  // A repeated request for an unsettled key must give back the same id and leave the file's bytes
  // as they were.
  EXPECT_EQ(onDisk(DraftReceipts::request(account, key)).id, id);
  EXPECT_EQ(bytes(), recorded);
  onDisk(DraftReceipts::settle(account, key));
  // Settling the last key leaves an empty object and not a deleted file. With the receipt gone,
  // the next request for the same key gets a new id.
  EXPECT_EQ(bytes(), QByteArray("{}"));
  EXPECT_NE(onDisk(DraftReceipts::request(account, key)).id, id);
}

TEST_F(DraftReceiptsFile, SettlingWithoutAFileOrAKey) {
  // With no file yet, settling still succeeds and writes an empty object.
  onDisk(DraftReceipts::settle(account, QStringLiteral("approve:x:1:h:")));
  EXPECT_EQ(bytes(), QByteArray("{}"));
  const QString id = onDisk(DraftReceipts::request(account, QStringLiteral("a"))).id;
  // Settling a key that was not recorded must leave the other receipts alone.
  onDisk(DraftReceipts::settle(account, QStringLiteral("b")));
  EXPECT_EQ(DraftReceipts::read(account), (QMap<QString, QString>{{QStringLiteral("a"), id}}));
}

TEST_F(DraftReceiptsFile, CountLimit) {
  // One below the limit: "new" makes 1024 and is accepted, "another" would make 1025 and is
  // refused with the file unchanged. Asking for "new" again still works when full, because it
  // reuses a receipt and adds none.
  writeFile(path, receipts(1023));
  EXPECT_EQ(failure([&] { onDisk(DraftReceipts::request(account, QStringLiteral("new"))); }), QString());
  EXPECT_EQ(DraftReceipts::read(account).size(), 1024);
  const QByteArray atLimit = bytes();
  EXPECT_EQ(failure([&] { onDisk(DraftReceipts::request(account, QStringLiteral("another"))); }), full);
  EXPECT_EQ(bytes(), atLimit);
  EXPECT_EQ(failure([&] { onDisk(DraftReceipts::request(account, QStringLiteral("new"))); }), QString());
  EXPECT_EQ(bytes(), atLimit);
}

// Reuse hands back the stored spelling. Lowercasing it here would return an id that differs from
// the recorded one.
TEST_F(DraftReceiptsFile, AnUpperCaseIdIsReturnedAsStored) {
  const QString upper = randomUuidString().toUpper();
  writeFile(path, QJsonDocument(QJsonObject{{"approve:d:1:h:", upper}}).toJson());
  EXPECT_EQ(onDisk(DraftReceipts::request(account, QStringLiteral("approve:d:1:h:"))).id, upper);
}

TEST_F(DraftReceiptsFile, RefusedFilesStayByteForByte) {
  QByteArray exact = receipts(3);
  // Pads the file to exactly 1048576 bytes. Spaces after the object are legal JSON, so it still
  // reads as 3 receipts, and one more space in the first case below breaks the size limit alone.
  exact.append(QByteArray(1048576 - exact.size(), ' '));
  writeFile(path, exact);
  EXPECT_EQ(DraftReceipts::read(account).size(), 3);

  // Each entry is meant to break one rule. The 1025 members, for instance, take roughly 60 KB, so
  // it is their count and not their size that is refused.
  const QList<std::pair<const char*, QByteArray>> cases = {
      {"1 MiB + 1", exact + ' '},
      {"1025 members", receipts(1025)},
      {"an array", "[]"},
      {"a number value", R"({"k": 1})"},
      {"a nested object", R"({"k": {"id": "x"}})"},
      {"none", R"({"k": "none"})"},
      {"braces", R"({"k": "{0a0a0a0a-1111-4222-8333-444444444444}"})"},
      {"not JSON", "{"},
  };
  // Both writing operations must refuse, and the content is compared after the two of them, so
  // neither may replace a file it could not accept.
  for (const auto& [name, content] : cases) {
    writeFile(path, content);
    EXPECT_EQ(failure([&] { onDisk(DraftReceipts::request(account, QStringLiteral("k2"))); }), unreadable) << name;
    EXPECT_EQ(failure([&] { onDisk(DraftReceipts::settle(account, QStringLiteral("k"))); }), unreadable) << name;
    EXPECT_EQ(bytes(), content) << name;
  }
  const QByteArray valid = receipts(1);
  // The content is a valid receipt, so the 0644 mode alone causes the refusal.
  writeFile(path, valid, 0644);
  EXPECT_EQ(failure([&] { onDisk(DraftReceipts::settle(account, QStringLiteral("k"))); }), unreadable) << "0644";
  EXPECT_EQ(bytes(), valid);
  // symlink fails if the path already exists, so the file goes first. The link then points at
  // valid receipts, which leaves the link itself as the reason for refusal.
  QFile::remove(path);
  const QString target = makePrivateDirectory("receipts") + "/real.json";
  writeFile(target, valid);
  ASSERT_EQ(::symlink(target.toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
  EXPECT_EQ(failure([&] { onDisk(DraftReceipts::request(account, QStringLiteral("k"))); }), unreadable) << "link";
}

}  // namespace
