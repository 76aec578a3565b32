// Which run folders of final executions are pruned, and that pruning takes
// exactly their files: the claim and reply intent, the command receipts
// (read-only folders among them) and the completion intents.
#include "execution/run_folder_pruning.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

using namespace sylvarin;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::system_clock;

QString uuid(int n) { return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')); }

void write(const QString& path, const QByteArray& bytes = "x") {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

void touch(const QString& path, Clock::time_point at) {
  const auto since = at.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds.count();
  times[0].tv_nsec = times[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

TEST(RunFolderPruning, ChoosesTheOldAndThosePastTheNewest200) {
  const Clock::time_point now = Clock::time_point(std::chrono::hours(24 * 365 * 56));
  struct Row {
    const char* name;
    int count;
    Clock::duration age;  // of the newest; each further one a minute older
    int pruned;
  };
  const Row rows[] = {
      {"none", 0, 0s, 0},
      {"a few recent", 3, 0s, 0},
      {"exactly 200 recent", 200, 0s, 0},
      {"201 recent: the oldest goes", 201, 0s, 1},
      {"just under a week", 1, std::chrono::hours(24 * 7) - 1min, 0},
      {"just over a week", 1, std::chrono::hours(24 * 7) + 1s, 1},
      // Ages a week minus 10 min to a week are kept: eleven of them.
      {"250, the newest nearly a week old", 250, std::chrono::hours(24 * 7) - 10min, 250 - 11},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<RunFolderPruning::Entry> entries;
    for (int i = 0; i < row.count; ++i) entries.push_back({uuid(i), now - row.age - i * 1min});
    std::reverse(entries.begin(), entries.end());  // the order found on disk means nothing
    const QStringList pruned = RunFolderPruning::chosen(entries, now);
    EXPECT_EQ(pruned.size(), row.pruned);
    // Always the oldest ones.
    for (const QString& id : pruned) EXPECT_GE(id.right(12).toInt(), row.count - row.pruned);
  }
}

TEST(RunFolderPruning, PrunesOnlyMarkedFinalExecutionsAndAllTheirFiles) {
  QTemporaryDir home;
  const QString root = home.path() + QStringLiteral("/account");
  const Clock::time_point now = Clock::now();
  const QString old = uuid(1), recent = uuid(2), open = uuid(3);
  for (const QString& id : {old, recent, open}) {
    write(root + "/WorkspaceRuns/" + id + "/artifact/claim.json");
    write(root + "/WorkspaceRuns/" + id + "/artifact/reply-intent.json");
    write(root + "/execution-files/" + id + "/artifact/command-x/result.json");
    write(root + "/completion-intent-" + id + "-artifact.json");
  }
  // A command's receipts may hold a folder without write permission.
  const QString locked = root + "/execution-files/" + old + "/artifact/command-x";
  ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0500), 0);
  // A link inside is removed, never followed.
  const QString outside = home.path() + QStringLiteral("/outside.txt");
  write(outside);
  ASSERT_TRUE(QFile::link(outside, root + "/WorkspaceRuns/" + old + "/artifact/link"));

  RunFolderPruning::markFinal(root, old);
  RunFolderPruning::markFinal(root, recent);
  touch(root + "/WorkspaceRuns/" + old + "/final", now - std::chrono::hours(24 * 8));
  // An execution still open (no mark) is kept however old its folder is.
  touch(root + "/WorkspaceRuns/" + open, now - std::chrono::hours(24 * 30));

  RunFolderPruning::prune(root, now);
  EXPECT_FALSE(QFileInfo::exists(root + "/WorkspaceRuns/" + old));
  EXPECT_FALSE(QFileInfo::exists(root + "/execution-files/" + old));
  EXPECT_FALSE(QFileInfo::exists(root + "/completion-intent-" + old + "-artifact.json"));
  EXPECT_TRUE(QFileInfo::exists(outside));
  for (const QString& id : {recent, open}) {
    EXPECT_TRUE(QFileInfo::exists(root + "/WorkspaceRuns/" + id + "/artifact/claim.json")) << id.toStdString();
    EXPECT_TRUE(QFileInfo::exists(root + "/execution-files/" + id + "/artifact/command-x/result.json"));
    EXPECT_TRUE(QFileInfo::exists(root + "/completion-intent-" + id + "-artifact.json"));
  }
  // A name that is no execution id is never touched, nor marked.
  RunFolderPruning::markFinal(root, QStringLiteral("../x"));
  EXPECT_FALSE(QFileInfo::exists(root + "/x/final"));
}
