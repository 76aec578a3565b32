/*
 * Runs the preferences store against real files in private folders, then the helper that starts a
 * coroutine nobody awaits. A store reads its path when opened, and its changes are on disk after a
 * flush or once it is destroyed. The tests therefore end a block or flush first, and then open a
 * second store on the same path to see what was really written. Content that cannot be used is set
 * aside under a name derived from the path, and the store carries on as if empty.
 */
#include "platform/spawn.h"
#include "platform/run_sync.h"
#include "platform/user_defaults.h"
#include "support/temporary_home.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QUuid>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <unistd.h>

using namespace sylvarin;

TEST(UserDefaults, KeepsValueTypesAcrossReopening) {
  // Nothing here creates "sub", so the store has to make the missing parent folder before its
  // first save.
  const QString path = sylvarin::testing::makePrivateDirectory("defaults") + "/sub/preferences.json";
  {
    UserDefaults defaults(path);
    defaults.set("chat-sidebar-width", 300.5);
    defaults.set("forest", true);
    defaults.set("text-width", QStringLiteral("300"));
    defaults.set("model-provider:acct/with:odd=chars", QStringLiteral("Custom API"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  // The mask keeps the group and other bits: mode 0600 gives 0, while 0644 would give 044 and
  // fail.
  EXPECT_EQ(st.st_mode & 077, 0u);

  UserDefaults reopened(path);
  EXPECT_EQ(reopened.doubleValue("chat-sidebar-width"), 300.5);
  EXPECT_EQ(reopened.boolValue("forest"), true);
  EXPECT_FALSE(reopened.doubleValue("text-width").has_value());  // a text is not a number
  EXPECT_EQ(reopened.stringValue("text-width"), QStringLiteral("300"));
  // The readers do not convert between types: the stored number 300.5 is no boolean, so the answer
  // is empty rather than true.
  EXPECT_FALSE(reopened.boolValue("chat-sidebar-width").has_value());
  EXPECT_EQ(reopened.stringValue("model-provider:acct/with:odd=chars"), QStringLiteral("Custom API"));
  EXPECT_FALSE(reopened.contains("missing"));

  reopened.remove("forest");
  reopened.flush();
  // The temporary store reads the file afresh while the first one is still alive, so it shows that
  // the flush wrote the removal.
  EXPECT_FALSE(UserDefaults(path).contains("forest"));
}

TEST(UserDefaults, AnUnreadableFileCountsAsEmpty) {
  const QString path = sylvarin::testing::makePrivateDirectory("defaults") + "/preferences.json";
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("{not json");
  file.close();
  UserDefaults defaults(path);
  EXPECT_FALSE(defaults.contains("forest"));
  defaults.set("forest", false);
  defaults.flush();
  // An empty optional does not equal false, so this fails if the value was lost as well as if it
  // was stored wrongly.
  EXPECT_EQ(UserDefaults(path).boolValue("forest"), false);
}

// What lies at the path is outside content: nothing there may hang the start
// or fill the memory. Each row ends with defaults, the damaged entry moved
// aside, and a save that writes a fresh regular file.
TEST(UserDefaults, AHostileFileGivesDefaultsAndIsKeptAside) {
  struct Row {
    const char* name;
    // Returns void because the ASSERT macros leave the enclosing function with a bare return. A
    // failed one ends only the lambda, and the row goes on.
    std::function<void(const QString& path)> make;
  };
  const std::vector<Row> rows = {
      {"a FIFO", [](const QString& path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); }},
      {"a link to /dev/zero",
       [](const QString& path) { ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(path).constData()), 0); }},
      {"a link to a good file",
       [](const QString& path) {
         const QString target = path + QStringLiteral(".target");
         QFile file(target);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         // The content is valid on purpose of the row: a store that followed this link would find
         // "forest" and fail the check below.
         file.write(R"({"forest":true})");
         file.close();
         ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
       }},
      {"a file over the bound",
       [](const QString& path) {
         QFile file(path);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         // A valid object, padded with spaces past the bound.
         file.write(R"({"forest":true})");
         ASSERT_TRUE(file.resize(UserDefaults::maximumBytes + 1));
         // The object takes 15 bytes and resize fills the rest with zero bytes, which JSON does
         // not allow. Spaces from offset 15 on keep it valid, so size is the only ground for
         // refusal: 15 + (maximumBytes + 1 - 15) is one byte over.
         file.seek(15);
         file.write(QByteArray(int(UserDefaults::maximumBytes + 1 - 15), ' '));
       }},
      {"a sparse huge file",
       [](const QString& path) {
         QFile file(path);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         // The cast comes first so that the whole product, 8589934592, is computed in 64 bits; it
         // would overflow an int.
         ASSERT_TRUE(file.resize(qint64(8) * 1024 * 1024 * 1024));
       }},
      {"a folder", [](const QString& path) { ASSERT_TRUE(QDir().mkdir(path)); }},
      {"not JSON",
       [](const QString& path) {
         QFile file(path);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         file.write("{not json");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString path = sylvarin::testing::makePrivateDirectory("defaults") + "/preferences.json";
    row.make(path);
    {
      UserDefaults defaults(path);
      EXPECT_FALSE(defaults.contains("forest"));
      // QFileInfo::exists follows links and is false for a dangling one, so a link that was itself
      // moved aside is also looked for directly.
      EXPECT_TRUE(QFileInfo::exists(UserDefaults::damagedPath(path)) ||
                  QFileInfo(UserDefaults::damagedPath(path)).isSymLink());
      defaults.set("motion", false);
    }
    struct stat st {};
    // lstat does not follow links: a link still in place would show as a link here and fail the
    // regular file check, whatever it points to.
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(UserDefaults(path).boolValue("motion"), false);
  }
}

// Settings kept in a folder of the owner's own and linked into place: a
// link to a file within the home folder is followed, for reading and for
// writing, and stays a link; one whose target lies outside counts as damaged
// (the row above).
TEST(UserDefaults, ALinkToAFileWithinTheHomeIsFollowed) {
  const QString home = QDir::homePath();
  // The folder lies in the home itself, not in a private test folder, so a random name keeps runs
  // apart and the test removes it at the end.
  const QString kept = home + QStringLiteral("/dotfiles-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  ASSERT_TRUE(QDir().mkpath(kept));
  const QString target = kept + QStringLiteral("/preferences.json");
  {
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"forest":true})");
  }
  const QString path = sylvarin::testing::makePrivateDirectory("defaults") + "/preferences.json";
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
  {
    UserDefaults defaults(path);
    EXPECT_EQ(defaults.boolValue("forest"), true);
    EXPECT_FALSE(QFileInfo(UserDefaults::damagedPath(path)).isSymLink());
    defaults.set("motion", false);
  }
  EXPECT_TRUE(QFileInfo(path).isSymLink());
  // Reading the target directly shows that the save went through the link into the real file. The
  // next check shows that the value already there survived that save.
  EXPECT_EQ(UserDefaults(target).boolValue("motion"), false);
  EXPECT_EQ(UserDefaults(path).boolValue("forest"), true);
  QDir(kept).removeRecursively();
}

// The owner's link within the home whose target is missing (not made yet,
// or removed) or damaged: the link stays in place, and what is set aside is
// the target; the next save writes through the link, which then resolves.
TEST(UserDefaults, AnOwnersLinkStaysWhenItsTargetIsMissingOrDamaged) {
  const struct {
    const char* name;
    // Empty means that no target is written and the link dangles; otherwise these bytes become the
    // target's content.
    std::optional<QByteArray> target;
  } rows[] = {
      {"a dangling link", std::nullopt},
      {"a link to a damaged file", QByteArray("{damaged")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const QString kept =
        QDir::homePath() + QStringLiteral("/dotfiles-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_TRUE(QDir().mkpath(kept));
    const QString target = kept + QStringLiteral("/preferences.json");
    if (row.target) sylvarin::testing::writeFile(target, *row.target);
    const QString path = sylvarin::testing::makePrivateDirectory("defaults") + "/preferences.json";
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
    {
      UserDefaults defaults(path);
      EXPECT_FALSE(defaults.contains("forest"));
      EXPECT_TRUE(QFileInfo(path).isSymLink()) << "the owner's link was moved";
      // A link set aside by mistake would dangle, since its target is missing or has been moved.
      // The exists check alone would not see it, so both are needed.
      EXPECT_FALSE(QFileInfo(UserDefaults::damagedPath(path)).isSymLink());
      EXPECT_FALSE(QFileInfo::exists(UserDefaults::damagedPath(path)));
      if (row.target) {
        // The name is derived from the target and not from the link, so the damaged copy lies in
        // the owner's folder beside the file it came from.
        QFile aside(UserDefaults::damagedPath(target));
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly)) << "the damaged target was not set aside";
        EXPECT_EQ(aside.readAll(), *row.target);
      }
      // In both rows the link has no target by now, so this save has to create the file the link
      // names.
      defaults.set("motion", false);
    }
    ASSERT_TRUE(QFileInfo(path).isSymLink());
    EXPECT_EQ(QFileInfo(path).symLinkTarget(), target);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(UserDefaults(path).boolValue("motion"), false);
    QDir(kept).removeRecursively();
  }
}

// Each damaged file is kept aside: the newest three, newest first.
TEST(UserDefaults, TheLastThreeDamagedFilesAreKept) {
  const QString path = sylvarin::testing::makePrivateDirectory("defaults") + "/preferences.json";
  // One round more than the number of copies kept: each round shifts the older copies by one, so
  // after the fourth they hold 4, 3 and 2, and the first is gone.
  for (int round = 1; round <= 4; ++round) {
    {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write("{damaged " + QByteArray::number(round));
    }
    UserDefaults defaults(path);
    EXPECT_FALSE(defaults.contains("forest"));
    // Opening is enough to move the damaged file away; no save is needed. The next round therefore
    // starts by creating a new file.
    EXPECT_FALSE(QFileInfo::exists(path));
  }
  auto content = [](const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
  };
  const QString damaged = UserDefaults::damagedPath(path);
  EXPECT_EQ(content(damaged), QByteArray("{damaged 4"));
  EXPECT_EQ(content(damaged + QStringLiteral(".1")), QByteArray("{damaged 3"));
  EXPECT_EQ(content(damaged + QStringLiteral(".2")), QByteArray("{damaged 2"));
  EXPECT_FALSE(QFileInfo::exists(damaged + QStringLiteral(".3")));
}

TEST(UserDefaults, AFileAtTheBoundIsRead) {
  const QString path = sylvarin::testing::makePrivateDirectory("defaults") + "/preferences.json";
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"forest":true})");
  // Pads the 15 byte object to exactly maximumBytes. The bound is inclusive: this file is read,
  // while the row with one byte more is refused.
  file.write(QByteArray(int(UserDefaults::maximumBytes - 15), ' '));
  file.close();
  ASSERT_EQ(QFileInfo(path).size(), UserDefaults::maximumBytes);
  EXPECT_EQ(UserDefaults(path).boolValue("forest"), true);
  EXPECT_FALSE(QFileInfo::exists(UserDefaults::damagedPath(path)));
}

namespace {

// The pointer is taken by value, so the coroutine frame holds its own share of the counter and the
// unawaited task can write to it even after the caller has let go.
QCoro::Task<> throwsLater(std::shared_ptr<int> step) {
  co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  *step = 1;
  throw std::runtime_error("lost?");
}

}  // namespace

TEST(Spawn, RunsUnawaitedTasksToTheEndAndReportsTheirErrors) {
  auto step = std::make_shared<int>(0);
  auto caught = std::make_shared<QString>();
  spawn(throwsLater(step), [caught](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      *caught = QString::fromUtf8(e.what());
    }
  });
  // The task is suspended in its 5 ms sleep, and spawn has returned without waiting for it.
  EXPECT_EQ(*step, 0);
  // The sleeping task resumes only while an event loop runs. This wait runs one for 50 ms, well
  // past the 5 ms the task needs.
  runSync(QCoro::sleepFor(std::chrono::milliseconds(50)));
  EXPECT_EQ(*step, 1);
  EXPECT_EQ(*caught, "lost?");
  spawn(throwsLater(step));  // without a handler the error is dropped, not fatal
  runSync(QCoro::sleepFor(std::chrono::milliseconds(50)));
}
