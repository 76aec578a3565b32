/*
 * Checks how the arrangement is loaded from and saved to graph-layout.json in a given directory. A
 * caller loads a layout with its revision and saves at that revision; a save succeeds only if the
 * stored revision is still the same, and returns the next one. The tests cover the first save,
 * stale revisions, documents that must be refused and left untouched, the size limit, and refusals
 * by the file system. The last test lets two processes save at once and counts that no change is
 * lost.
 */
#include "graph/local_graph_layout.h"

#include "cloud/json_error.h"
#include "cloud/sylvarin_error.h"
#include "support/setup_writes.h"
#include "support/temporary_home.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace sylvarin {
namespace {

using testing::makePrivateDirectory;
using testing::SetupWrites;

// Given for a document that could be opened but whose content is not accepted; text that is not
// JSON raises JsonError instead.
const QString unreadable = QStringLiteral("The saved arrangement could not be read. Its file has been preserved.");

QString documentPath(const QString& root) { return root + QStringLiteral("/graph-layout.json"); }

// Replaces the whole file and then sets mode 0600, so the result does not depend on the umask of
// the test run. A failed ASSERT here leaves only this helper, and the calling test goes on.
void writeFile(const QString& path, const QByteArray& data) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(data);
  file.close();
  ::chmod(QFile::encodeName(path).constData(), 0600);
}

// A file that cannot be opened reads as empty, so a test that must tell missing from empty asks
// QFile::exists.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Turns the outcome of a call into one comparable string: empty if nothing was thrown, the
// description of a SylvarinError, or "json" for a JsonError, whose own text is not compared.
// Exceptions of other types pass through and fail the test.
QString errorOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const SylvarinError& error) {
    return error.description();
  } catch (const JsonError&) {
    return QStringLiteral("json");
  }
  return QString();
}

TEST(LocalGraphLayout, MissingDocumentThenFirstSave) {
  const SetupWrites writerUnderTest;
  const QString root = makePrivateDirectory();
  const QJsonObject empty = LocalGraphLayout::load(root);
  EXPECT_EQ(empty, (QJsonObject{{"layout", QJsonObject()}, {"revision", 0}}));
  // Loading a missing document answers with revision 0 but must not create the file.
  EXPECT_FALSE(QFile::exists(documentPath(root)));

  EXPECT_EQ(LocalGraphLayout::save(QJsonObject{{"group_by", "stage"}}, 0, root), 1);
  // The bytes are compared, which fixes the compact form and the sorted keys as well as the
  // content.
  EXPECT_EQ(readFile(documentPath(root)), R"({"layout":{"group_by":"stage"},"revision":1,"schema":1})");
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(root + "/.graph-layout.lock").constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LocalGraphLayout, RevisionsAreChecked) {
  const SetupWrites writerUnderTest;
  const QString root = makePrivateDirectory();
  writeFile(documentPath(root), R"({"schema":1,"revision":3,"layout":{}})");
  const QByteArray before = readFile(documentPath(root));
  // The stored revision is 3, and both the older 2 and the newer 4 are refused: the revisions have
  // to be equal, not merely recent enough.
  for (const qint64 stale : {qint64(2), qint64(4)}) {
    try {
      LocalGraphLayout::save(QJsonObject{{"x", 1}}, stale, root);
      // Without this a save that wrongly succeeds would throw nothing and skip the checks in the
      // handler.
      ADD_FAILURE() << "saved at " << stale;
    } catch (const SylvarinError& error) {
      EXPECT_EQ(error.status(), 409);
      EXPECT_EQ(error.description(), QStringLiteral("The arrangement changed. Reload it."));
    }
    EXPECT_EQ(readFile(documentPath(root)), before);
  }
  EXPECT_EQ(LocalGraphLayout::save(QJsonObject{}, 3, root), 4);

  // At the largest qint64 the revision matches, so the save gets past that check, but there is no
  // next revision to write. It must fail rather than overflow, and with another message than a
  // 409.
  writeFile(documentPath(root),
            QByteArray(R"({"schema":1,"revision":)") + QByteArray::number(std::numeric_limits<qint64>::max()) +
                R"(,"layout":{}})");
  EXPECT_EQ(errorOf([&] { LocalGraphLayout::save(QJsonObject{}, std::numeric_limits<qint64>::max(), root); }),
            QStringLiteral("Could not save the arrangement."));
}

TEST(LocalGraphLayout, UnreadableDocumentsArePreserved) {
  struct Row {
    const char* name;
    QByteArray content;
    QString error;
  };
  const Row rows[] = {
      {"schema 2", R"({"schema":2,"revision":0,"layout":{}})", unreadable},
      {"no schema", R"({"revision":0,"layout":{}})", unreadable},
      {"negative revision", R"({"schema":1,"revision":-1,"layout":{}})", unreadable},
      {"fractional revision", R"({"schema":1,"revision":1.5,"layout":{}})", unreadable},
      {"revision a string", R"({"schema":1,"revision":"1","layout":{}})", unreadable},
      {"layout an array", R"({"schema":1,"revision":0,"layout":[]})", unreadable},
      {"top-level array", R"([1])", unreadable},
      {"not JSON", "{", "json"},
  };
  for (const Row& row : rows) {
    const QString root = makePrivateDirectory();
    writeFile(documentPath(root), row.content);
    EXPECT_EQ(errorOf([&] { LocalGraphLayout::load(root); }), row.error) << row.name;
    // A save reads the stored document first and fails just as a load does. Otherwise saving would
    // overwrite a file that a person might still repair.
    EXPECT_EQ(errorOf([&] { LocalGraphLayout::save(QJsonObject{}, 0, root); }), row.error) << row.name;
    EXPECT_EQ(readFile(documentPath(root)), row.content) << row.name;
  }
}

TEST(LocalGraphLayout, SizeLimit) {
  const QString root = makePrivateDirectory();
  const QByteArray head = R"({"schema":1,"revision":0,"layout":{"pad":")";
  const QByteArray tail = R"("}})";
  // The padding fills what head and tail leave of 1 MiB, so the file has exactly 1048576 bytes.
  // That size is still accepted; one byte more is not.
  QByteArray exact = head + QByteArray(1024 * 1024 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 1024 * 1024);
  writeFile(documentPath(root), exact);
  EXPECT_EQ(errorOf([&] { LocalGraphLayout::load(root); }), QString());
  writeFile(documentPath(root), head + QByteArray(1024 * 1024 - head.size() - tail.size() + 1, 'a') + tail);
  EXPECT_EQ(errorOf([&] { LocalGraphLayout::load(root); }), unreadable);
}

TEST(LocalGraphLayout, FileSystemRefusals) {
  const QString linked = makePrivateDirectory();
  writeFile(linked + "/real.json", R"({"schema":1,"revision":0,"layout":{}})");
  // The link leads to a valid document in the same directory, so the refusal is due to the link
  // itself and not to what it points to.
  ASSERT_EQ(::symlink("real.json", QFile::encodeName(documentPath(linked)).constData()), 0);
  EXPECT_EQ(errorOf([&] { LocalGraphLayout::load(linked); }), QStringLiteral("Could not read the saved arrangement."));

  // Mode 0750 lets the group into the directory, which is enough to refuse both loading and
  // saving.
  const QString open = makePrivateDirectory();
  ::chmod(QFile::encodeName(open).constData(), 0750);
  EXPECT_EQ(errorOf([&] { LocalGraphLayout::load(open); }), QStringLiteral("Could not open the saved arrangement."));
  EXPECT_EQ(errorOf([&] { LocalGraphLayout::save(QJsonObject{}, 0, open); }),
            QStringLiteral("Could not open the saved arrangement."));

  const QString directory = makePrivateDirectory();
  ASSERT_EQ(::mkdir(QFile::encodeName(documentPath(directory)).constData(), 0700), 0);
  EXPECT_EQ(errorOf([&] { LocalGraphLayout::load(directory); }), unreadable);

  // A directory stands where the lock file belongs. That a load fails on it shows that reading
  // takes the lock too, not only saving.
  const QString lock = makePrivateDirectory();
  ASSERT_EQ(::mkdir(QFile::encodeName(lock + "/.graph-layout.lock").constData(), 0700), 0);
  EXPECT_EQ(errorOf([&] { LocalGraphLayout::load(lock); }), QStringLiteral("Could not lock the arrangement."));
}

TEST(LocalGraphLayout, UnknownKeysSurviveAndExtraTopLevelKeysAreDropped) {
  const SetupWrites writerUnderTest;
  const QString root = makePrivateDirectory();
  writeFile(documentPath(root),
            R"({"schema":1,"revision":0,"extra":true,"layout":{"future":{"a":[1,2]},"positions":{"e1":{"x":1.5,"y":2,"note":"n"}}}})");
  const QJsonObject loaded = LocalGraphLayout::load(root);
  EXPECT_TRUE(loaded.value("extra").toBool());
  // Only the layout object is passed on, so the top-level "extra" is lost here, while unknown keys
  // inside the layout travel with it.
  EXPECT_EQ(LocalGraphLayout::save(loaded.value("layout").toObject(), 0, root), 1);
  const QJsonObject stored = QJsonDocument::fromJson(readFile(documentPath(root))).object();
  EXPECT_FALSE(stored.contains("extra"));
  EXPECT_EQ(stored.value("layout").toObject(), loaded.value("layout").toObject());
  EXPECT_EQ(stored.value("layout").toObject().value("positions").toObject().value("e1").toObject().value("note").toString(),
            QStringLiteral("n"));
}

}  // namespace
}  // namespace sylvarin

namespace sylvarin {
namespace {

// Another process saves in a loop while this one does too, each reloading
// after a refusal: the lock and the revision check lose no update.
TEST(LocalGraphLayout, TwoProcessesSavingLoseNoUpdate) {
  const SetupWrites writerUnderTest;
  const QString root = testing::makePrivateDirectory(QStringLiteral("layout-race"));
  constexpr int rounds = 150;
  QProcess other;
  // The other process runs the same loop with the prefix b, so the two never write the same key
  // and each successful save leaves its own trace in the document.
  other.start(QStringLiteral(SYLVARIN_LAYOUT_WRITER_PATH), {root, QStringLiteral("b"), QString::number(rounds)});
  ASSERT_TRUE(other.waitForStarted());
  int saves = 0, refusals = 0;
  for (int round = 0; round < rounds; ++round) {
    while (true) {
      // The load belongs inside the loop: after a refusal the revision held here is stale, and
      // saving with it again would be refused forever.
      const QJsonObject document = LocalGraphLayout::load(root);
      QJsonObject layout = document.value("layout").toObject();
      layout.insert(QStringLiteral("a-%1").arg(round), round);
      try {
        LocalGraphLayout::save(layout, document.value("revision").toInteger(), root);
        ++saves;
        break;
      } catch (const SylvarinError& e) {
        // Only a 409 is an expected outcome of the race; any other error ends the test instead of
        // being retried.
        ASSERT_TRUE(e.isHttp(409)) << e.what();
        ++refusals;
      }
    }
  }
  ASSERT_TRUE(other.waitForFinished(120000));
  // The writer exits with 0 only after all its rounds, and prints its count of saves, which is
  // read next.
  ASSERT_EQ(other.exitCode(), 0);
  const int otherSaves = other.readAllStandardOutput().trimmed().toInt();
  EXPECT_EQ(saves, rounds);
  EXPECT_EQ(otherSaves, rounds);
  const QJsonObject document = LocalGraphLayout::load(root);
  // Each success raises the revision by one, so 150 + 150 saves must end at 300. A save that
  // overwrote another would leave the revision or the number of keys short.
  EXPECT_EQ(document.value("revision").toInteger(), saves + otherSaves);
  const QJsonObject layout = document.value("layout").toObject();
  EXPECT_EQ(layout.size(), 2 * rounds);
  for (int round = 0; round < rounds; ++round) {
    EXPECT_TRUE(layout.contains(QStringLiteral("a-%1").arg(round))) << round;
    EXPECT_TRUE(layout.contains(QStringLiteral("b-%1").arg(round))) << round;
  }
}

}  // namespace
}  // namespace sylvarin
