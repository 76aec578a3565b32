/*
 * Checks the small JSON receipts that let a claim or an execution survive a crash, against real
 * files in private folders. Saving must replace the file whole and keep it private, reading must
 * refuse doubtful files without changing them, and removing must flush the folder. The tests look
 * at bytes, modes, links and recorded flushes, not only at return values.
 */
#include "execution/execution_receipts.h"
#include "cloud/sylvarin_error.h"
#include "support/fsync_recorder.h"
#include "support/temporary_home.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

// The names begin with a dot, so without QDir::Hidden the list would be empty even when temporary
// files were left behind.
QStringList leftovers(const QString& dir) {
  return QDir(dir).entryList({QStringLiteral(".execution-receipt-*")}, QDir::Files | QDir::Hidden | QDir::System);
}

// The marker keeps a file that cannot be opened apart from one that is empty.
QByteArray contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

}  // namespace

TEST(ExecutionReceipts, SaveWritesSortedCompactPrivateFile) {
  const QString dir = makePrivateDirectory(QStringLiteral("receipts"));
  const QString path = dir + QStringLiteral("/claim-intent.json");
  ExecutionReceipts::save({{"worker_id", "w"}, {"claim_id", "c/1"}}, path);
  // The second save goes over an existing receipt and must replace it whole. The keys are passed
  // with worker_id first but are written in sorted order, claim_id first.
  ExecutionReceipts::save({{"worker_id", "w"}, {"claim_id", "c/2"}}, path);
  EXPECT_EQ(contents(path), QByteArray(R"({"claim_id":"c/2","worker_id":"w"})"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  // The mask drops the file type bits, so only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(dir).isEmpty());
}

TEST(ExecutionReceipts, SaveRefusesUntrustedDirectories) {
  const QString base = makePrivateDirectory(QStringLiteral("receipts-bad"));
  const QString open = base + QStringLiteral("/open");
  ASSERT_TRUE(QDir().mkpath(open));
  ::chmod(QFile::encodeName(open).constData(), 0750);
  const QString real = base + QStringLiteral("/real");
  ASSERT_TRUE(QDir().mkpath(real));
  ::chmod(QFile::encodeName(real).constData(), 0700);
  const QString link = base + QStringLiteral("/link");
  ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(link).constData()), 0);
  struct Row {
    const char* name;
    QString dir;
    QString checked;
  };
  // `checked` is the folder where a wrongly accepted save would leave its file: the link's target
  // for the linked directory, and the parent for the missing one. The listing takes files only, so
  // the subfolders in `base` do not count.
  const Row rows[] = {{"group bits", open, open}, {"linked directory", link, real},
                      {"missing directory", base + QStringLiteral("/none"), base}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      ExecutionReceipts::save({{"a", 1}}, row.dir + QStringLiteral("/unfinished-execution.json"));
      ADD_FAILURE() << "saved";
    } catch (const VezivudMCPError& error) {
      EXPECT_EQ(error.description(), QStringLiteral("Could not verify the Sylvarin response."));
    }
    EXPECT_TRUE(QDir(row.checked).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
  }
}

TEST(ExecutionReceipts, ReadLeavesUntrustedLeftoversUntouched) {
  const QString dir = makePrivateDirectory(QStringLiteral("receipts-read"));
  const QString good = dir + QStringLiteral("/good.json");
  writeFile(good, R"({"id":"x"})");
  EXPECT_EQ(ExecutionReceipts::read(good, QStringLiteral("refused"))->value("id").toString(), QStringLiteral("x"));
  // A missing receipt is an ordinary empty result; the refusal is kept for a file that exists but
  // cannot be accepted.
  EXPECT_FALSE(ExecutionReceipts::read(dir + QStringLiteral("/none.json"), QStringLiteral("refused")));

  const QString notJson = dir + QStringLiteral("/garbage.json");
  writeFile(notJson, "\xff{not json");
  const QString array = dir + QStringLiteral("/array.json");
  writeFile(array, "[1]");
  const QString shared = dir + QStringLiteral("/shared.json");
  writeFile(shared, R"({"id":"x"})", 0640);
  const QString linked = dir + QStringLiteral("/linked.json");
  ASSERT_EQ(::symlink(QFile::encodeName(good).constData(), QFile::encodeName(linked).constData()), 0);
  // The second name makes the link count 2, so the file can also be reached and changed from
  // outside its receipt name. The content is valid JSON, as it is for the shared and the linked
  // file, so only the way the file is stored can cause the refusal.
  const QString hard = dir + QStringLiteral("/hard.json");
  const QString hardTwin = dir + QStringLiteral("/hard-twin");
  writeFile(hard, R"({"id":"x"})");
  ASSERT_EQ(::link(QFile::encodeName(hard).constData(), QFile::encodeName(hardTwin).constData()), 0);
  for (const QString& path : {notJson, array, shared, linked, hard}) {
    SCOPED_TRACE(path.toStdString());
    const QByteArray before = contents(path);
    try {
      ExecutionReceipts::read(path, QStringLiteral("Review the saved execution before continuing."));
      ADD_FAILURE() << "read";
    } catch (const SylvarinError& error) {
      // The error carries the text the caller passed in, so each caller decides what the owner
      // reads.
      EXPECT_EQ(error.description(), QStringLiteral("Review the saved execution before continuing."));
    }
    EXPECT_EQ(contents(path), before);
  }
}

TEST(ExecutionReceipts, ARemovalReachesTheDiskBeforeItReturns) {
  // A removal the folder never flushed can come back after a power loss, and
  // a claim intent that comes back would have its claim sent again.
  struct Row {
    const char* name;
    bool present;
  };
  // The receipt already gone still needs the flush, since an earlier removal may not have reached
  // the disk.
  for (const Row& row : {Row{"a receipt there", true}, Row{"a receipt already gone", false}}) {
    SCOPED_TRACE(row.name);
    const QString dir = makePrivateDirectory(QStringLiteral("removal"));
    const QString path = dir + QStringLiteral("/claim-intent.json");
    if (row.present) ExecutionReceipts::save({{"claim_id", "c"}}, path);
    // The save above runs outside the recording, so its own flushes are not counted. Exactly one
    // flush is expected, of the folder, because removing a name changes the folder and not the
    // file.
    const QStringList flushed = syncedDuring([&] { ExecutionReceipts::remove(path); });
    EXPECT_FALSE(ExecutionReceipts::exists(path));
    EXPECT_EQ(flushed, QStringList{QFileInfo(dir).canonicalFilePath()});
  }
  // A folder that is not there is an error, not a removal.
  EXPECT_THROW(ExecutionReceipts::remove(QStringLiteral("/nonexistent-folder-of-receipts/claim-intent.json")),
               std::system_error);
}
