// The Files tab's model against the stand-in: uploads, paging, verified
// downloads (real files).
#include "records_fixture.h"

#include <QTest>

#include "platform/sha256.h"
#include "records/entity_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

namespace sylvarin::testing {
namespace {

class EntityFilesTest : public RecordsFixture {
 protected:
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    // WriteOnly truncates, so writing the same name again resets the file. The QFile closes as it
    // goes out of scope, which flushes the bytes before the caller uses the path.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
    file.write(bytes);
    return path;
  }
  // A sparse file of `size` bytes: one byte at the end.
  QString sparse(const QString& name, qint64 size) {
    const QString path = dir.filePath(name);
    const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // Only the length is set and no data is written, so a file of many MiB costs hardly any disk
    // space or time.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  QJsonArray uploads() { return service.control("GET", "/__control/records").value("uploads").toArray(); }
  QByteArray content(const QString& path) {
    QFile file(path);
    // The marker tells a file that can't be opened from an empty one, which gives no bytes.
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return file.readAll();
  }

  QTemporaryDir dir;
};

TEST_F(EntityFilesTest, ListsTheSeededFilesAndPagesWithoutRepeats) {
  // Three to a page splits the four seeded files into 3 and 1, so the second load is also the
  // last.
  service.control("PUT", "/__control/records/settings", {{"files_page", 3}});
  EntityFiles files(scoped, first);
  runSync(files.load(false));
  ASSERT_EQ(files.files().size(), 3);
  ASSERT_EQ(files.next(), 3);
  // A second "Load more" for the same offset before the first answers adds nothing twice.
  runSync(files.load(true));
  EXPECT_EQ(files.files().size(), 4);
  EXPECT_FALSE(files.next());
  QStringList kinds;
  for (const CloudRecord& f : files.files()) kinds.append(f["kind"]);
  // The order of the service holds across the page boundary.
  EXPECT_EQ(kinds, (QStringList{"image", "pdf", "office", "file"}));
  // A page that repeats an id lists it once.
  const QJsonArray repeated{files.files()[0].fields, QJsonObject{{"id", "new-one"}, {"name", "x"}}};
  // One known id and one new one: 4 + 1 gives 5 rows. The 9 shows that the next offset comes from
  // the answer and isn't counted from the rows held.
  const QJsonObject page{{"files", repeated}, {"next", 9}};
  fault("GET", "/api/clients/" + first + "/files", {{"status", 200}, {"body", page}});
  runSync(files.load(true));
  EXPECT_EQ(files.files().size(), 5);
  EXPECT_EQ(files.next(), 9);
  // No array: nothing changes, "next" included.
  const QJsonObject numbers{{"files", 1}, {"next", 1}};
  // The status is 200, so the shape of the body alone decides. Its "next" of 1 must not be taken
  // without its list.
  fault("GET", "/api/clients/" + first + "/files", {{"status", 200}, {"body", numbers}});
  runSync(files.load(false));
  EXPECT_EQ(files.files().size(), 5);
  EXPECT_EQ(files.next(), 9);
  EXPECT_EQ(files.error(), QString());
}

// Files reach the list from mail, chat and other clients: a row that is no
// object or has no id costs only itself.
TEST_F(EntityFilesTest, AHostileRowCostsOnlyItself) {
  // Four values that are no objects, three objects without a usable id, and one good row. Wrong
  // types in the name and size of the last don't cost it its place.
  const QJsonArray rows{1, "file", QJsonValue::Null, QJsonArray{}, QJsonObject{{"name", "no id"}},
                        QJsonObject{{"id", ""}, {"name", "empty id"}}, QJsonObject{{"id", 3}, {"name", "numeric id"}},
                        QJsonObject{{"id", "kept"}, {"name", 5}, {"size", "big"}}};
  fault("GET", "/api/clients/" + first + "/files", {{"status", 200}, {"body", QJsonObject{{"files", rows}, {"next", 4}}}});
  EntityFiles files(scoped, first);
  runSync(files.load(false));
  EXPECT_EQ(files.error(), QString());
  ASSERT_EQ(files.files().size(), 1);
  EXPECT_EQ(files.files()[0].id(), QStringLiteral("kept"));
  // The dropped rows don't disturb paging.
  EXPECT_EQ(files.next(), 4);
}

TEST_F(EntityFilesTest, UploadBodyBytesAndNames) {
  EntityFiles files(scoped, first);
  // Accented letters and the DEL character are accepted in a name, unlike the characters in the
  // refusal test below.
  const QString plain = write(QString::fromUtf8("Plan \u00e9t\u00e9\u007f.txt"), "spring plan");
  const QString empty = write("empty.bin", QByteArray());
  files.choose({plain, empty});
  ASSERT_EQ(files.pending().size(), 2);
  // The id exists from the choice on. It is taken now because a finished upload empties the
  // pending list.
  const QString id = files.pending()[0].id;
  runSync(files.upload());
  EXPECT_TRUE(files.pending().isEmpty());
  EXPECT_EQ(files.error(), QString());
  const QJsonArray sent = uploads();
  ASSERT_EQ(sent.size(), 2);
  const QJsonObject one = sent[0].toObject();
  EXPECT_EQ(one.value("upload_id").toString(), id);
  EXPECT_EQ(one.value("boundary").toString(), "Sylvarin" + id);
  EXPECT_EQ(one.value("content_type").toString(), "multipart/form-data; boundary=Sylvarin" + id);
  const QByteArray name = QString::fromUtf8("Plan \u00e9t\u00e9\u007f.txt").toUtf8();
  // The body is compared byte for byte, so the name must go out as raw UTF-8, with no escaping or
  // percent-encoding.
  const QByteArray expected = "--Sylvarin" + id.toUtf8() + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                              name + "\"\r\nContent-Type: application/octet-stream\r\n\r\nspring plan\r\n--Sylvarin" +
                              id.toUtf8() + "--\r\n";
  EXPECT_EQ(QByteArray::fromBase64(one.value("body_base64").toString().toLatin1()), expected);
  EXPECT_EQ(sent[1].toObject().value("size").toInt(), 0);
  // The list was read again and shows both.
  QStringList names;
  for (const CloudRecord& f : files.files()) names.append(f.name());
  EXPECT_TRUE(names.contains("empty.bin"));
  EXPECT_TRUE(names.contains(QString::fromUtf8("Plan \u00e9t\u00e9\u007f.txt")));
}

TEST_F(EntityFilesTest, RefusedNamesStayPending) {
  // Each name is legal on disk but holds a quote, a control character or a backslash, which could
  // break the quoted filename in the part header.
  for (const char* bad : {"quote\".txt", "tab\t.txt", "line\n.txt", "back\\"}) {
    EntityFiles files(scoped, first);
    files.choose({write(QString::fromUtf8(bad), "x")});
    runSync(files.upload());
    EXPECT_EQ(files.error(), EntityFiles::nameRefusal) << bad;
    EXPECT_EQ(files.pending().size(), 1) << bad;
    EXPECT_FALSE(files.busy());
    // Asking replaces the error text with the pending refusal, so the name refusal has to be
    // checked before this call.
    EXPECT_FALSE(files.mayChoose());
    EXPECT_EQ(files.error(), EntityFiles::pendingRefusal);
  }
  EXPECT_TRUE(uploads().isEmpty());
}

TEST_F(EntityFilesTest, TheSizeLimitIsFiftyMebibytes) {
  EntityFiles files(scoped, first);
  // The limit itself still passes; one byte more, below, is refused.
  files.choose({sparse("limit.bin", EntityFiles::maximumFileBytes)});
  runSync(files.upload(), std::chrono::seconds(60));
  EXPECT_EQ(files.error(), QString());
  ASSERT_EQ(uploads().size(), 1);
  EXPECT_EQ(uploads()[0].toObject().value("size").toInteger(), EntityFiles::maximumFileBytes);
  EntityFiles over(scoped, first);
  over.choose({sparse("over.bin", EntityFiles::maximumFileBytes + 1)});
  runSync(over.upload(), std::chrono::seconds(60));
  EXPECT_EQ(over.error(), EntityFiles::sizeRefusal);
  EXPECT_EQ(over.pending().size(), 1);
  // Still the one upload from before: the oversized file never reached the store.
  EXPECT_EQ(uploads().size(), 1);
}

TEST_F(EntityFilesTest, TheSecondOfThreeFailingKeepsItAndTheThirdPendingUnderTheirIds) {
  EntityFiles files(scoped, first);
  files.choose({write("a.txt", "a"), write("b.txt", "b"), write("c.txt", "c")});
  const QString second = files.pending()[1].id;
  // The fault is bound to the path of the second id, so the first file passes and the queue stops
  // at the second.
  service.setFaults(QJsonArray{QJsonObject{{"method", "PUT"}, {"path", "/api/clients/" + first + "/files/" + second},
                                           {"action", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Storage is busy."}}}}}}});
  service.clearLog();
  runSync(files.upload());
  EXPECT_EQ(files.error(), QStringLiteral("Storage is busy."));
  // Only "a" has left the queue; "b" failed and "c" waits behind it.
  ASSERT_EQ(files.pending().size(), 2);
  EXPECT_EQ(files.pending()[0].id, second);
  // A batch that stops early doesn't read the list again.
  EXPECT_TRUE(requests("GET", "/api/clients/" + first + "/files").isEmpty());
  // The retry sends the same id under the same boundary.
  runSync(files.upload());
  EXPECT_TRUE(files.pending().isEmpty());
  EXPECT_EQ(requests("PUT", "/api/clients/" + first + "/files/" + second).size(), 2);
  // The failed attempt never reached the store; the retry did, unchanged.
  const QJsonArray sent = uploads();
  ASSERT_EQ(sent.size(), 3);
  EXPECT_EQ(sent[1].toObject().value("upload_id").toString(), second);
  EXPECT_EQ(sent[1].toObject().value("boundary").toString(), "Sylvarin" + second);
  // The error text stays after the later success.
  EXPECT_EQ(files.error(), QStringLiteral("Storage is busy."));
}

TEST_F(EntityFilesTest, DownloadsAreWrittenOnlyWhenTheyMatch) {
  EntityFiles files(scoped, first);
  runSync(files.load(false));
  const CloudRecord listed = files.files()[3];  // Meeting notes.txt
  const QString destination = write("saved.txt", "keep me");
  runSync(files.download(listed, destination));
  EXPECT_EQ(files.error(), QString());
  const QByteArray saved = content(destination);
  EXPECT_EQ(sha256Hex(saved), listed["sha256"]);

  const QByteArray good = saved;
  QByteArray flipped = good;
  // Flipping the lowest bit changes the digest but keeps the length, so a size check alone would
  // miss it.
  flipped[0] = flipped[0] ^ 1;
  struct Row {
    const char* name;
    QJsonObject record;
  };
  QJsonObject base = listed.fields;
  // An undefined value removes the key; any other replaces it. Each call works on a copy, so a row
  // differs from the good record in one field.
  auto variant = [&base](const char* key, const QJsonValue& value) {
    QJsonObject r = base;
    if (value.isUndefined()) r.remove(key);
    else r.insert(key, value);
    return r;
  };
  const Row rows[] = {{"digest of other bytes", variant("sha256", sha256Hex(flipped))},
                      {"truncated size", variant("size", good.size() - 1)},
                      {"no sha256", variant("sha256", QJsonValue(QJsonValue::Undefined))},
                      {"upper-case sha256", variant("sha256", sha256Hex(good).toUpper())},
                      {"size not an integer", variant("size", QString::number(good.size()))}};
  for (const Row& row : rows) {
    EntityFiles fresh(scoped, first);
    // Written afresh for each row, so that a refused download is seen to leave an existing file
    // untouched.
    const QString target = write("existing.txt", "unchanged");
    runSync(fresh.download(CloudRecord(row.record), target));
    EXPECT_EQ(fresh.error(), QStringLiteral("File verification failed. Download it again.")) << row.name;
    EXPECT_EQ(content(target), QByteArray("unchanged")) << row.name;
  }
  // A flipped byte on the wire.
  fault("GET", "/api/clients/" + first + "/files/" + listed.id() + "/download", {{"status", 200}, {"body", QString::fromUtf8(flipped)}});
  EntityFiles wire(scoped, first);
  const QString target = dir.filePath("never.txt");
  runSync(wire.download(listed, target));
  EXPECT_EQ(wire.error(), QStringLiteral("File verification failed. Download it again."));
  EXPECT_FALSE(QFile::exists(target));
}

TEST_F(EntityFilesTest, LeavingTheTabMidDownloadWritesNothing) {
  EntityFiles files(scoped, first);
  runSync(files.load(false));
  const CloudRecord listed = files.files()[0];
  fault("GET", "/api/clients/" + first + "/files/" + listed.id() + "/download", {{"hold", true}});
  const QString target = dir.filePath("left.png");
  auto task = files.download(listed, target);
  // Waits until the request has arrived; otherwise leave() could come before the download was
  // under way.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(requests("GET", "/api/clients/" + first + "/files/" + listed.id() + "/download").isEmpty()); }, 10000));
  files.leave();
  service.control("POST", "/__control/release");
  // The task must run to its end before the checks, or a late write would go unnoticed.
  runSync(std::move(task));
  EXPECT_FALSE(QFile::exists(target));
  EXPECT_EQ(files.error(), QString());
}

TEST_F(EntityFilesTest, IdsThatWouldRetargetARequestStayOneSegment) {
  // Unescaped, the path would resolve to /api/session/files: the two ".." remove "x" and
  // "clients". Encoding the slashes keeps the id one segment.
  EntityFiles files(scoped, "x/../../session");
  runSync(files.load(false));
  const QJsonArray log = service.log();
  ASSERT_EQ(log.size(), 1);
  EXPECT_EQ(log[0].toObject().value("path").toString(), QStringLiteral("/api/clients/x%2F..%2F..%2Fsession/files?offset=0"));
  EXPECT_FALSE(files.error().isEmpty());
}

}  // namespace
}  // namespace sylvarin::testing
