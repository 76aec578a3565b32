// The preparation receipt file: its rules on load and save, its bounds, and
// that a file it refuses is left exactly as it was.
#include "tasks/preparation_receipts.h"

#include "cloud/account_directory.h"
#include "cloud/json_error.h"
#include "cloud/sylvarin_error.h"
#include "platform/strict_uuid.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include "support/held_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace sylvarin {
using sylvarin::testing::onDisk;

namespace {

using testing::writeFile;

// Validation reports a bad entry with this text and a bad review map with the next one. For a file
// that is too large, open to others or a link, load adds a sentence of its own to this text.
const QString needReview = QStringLiteral("The saved preparation requests need review.");
const QString needVerification = QStringLiteral("The saved preparation review needs verification.");
// Has the one length and case accepted for a review's revision. The validation table departs from
// it with 63 digits, 65 digits and a single uppercase digit.
const QString hex64 = QString(64, u'a');

// Builds an entry that passes validation, with new ids on each call, so several can share one map
// without colliding. A map must hold it under its own `task`, because validation refuses any other
// key.
PreparationIntent intent(QString task = randomUuidString()) {
  PreparationIntent i;
  i.task = task;
  i.id = randomUuidString();
  i.kind = QStringLiteral("email");
  i.revision = 3;
  i.worker = randomUuidString();
  i.connection = randomUuidString();
  return i;
}

// Each case takes its own account, so a file that one case leaves behind to be refused is not the
// file the next case loads.
QString freshAccount() { return randomUuidString(); }
QString filePath(const QString& account) {
  return QDir(AgentRuntime::accountDirectory(account)).filePath(PreparationReceipts::fileName);
}

// A file that load refuses stops every preparation and stays as it is: the
// error says so and names it, after `cause`.
QString keptAside(const QString& cause, const QString& account) {
  // `arg` applies to the literal alone, so a percent sign inside `cause` is left as it is. The
  // literal starts with a space, so `cause` has to bring its own full stop.
  return cause + QStringLiteral(" The file %1 was kept aside as it is: no task is prepared until it is repaired or "
                                "moved away.")
                     .arg(filePath(account));
}
QByteArray contents(const QString& path) {
  QFile file(path);
  // The marker keeps a file that cannot be opened distinct from an empty one, so a comparison with
  // expected bytes fails instead of matching by accident.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The error text of `work`: a SylvarinError's or a JsonError's description.
template <typename F>
QString failure(F&& work) {
  // Turning the outcome into text lets one comparison check both that the work failed and what it
  // said. The "json: " prefix shows a parser error that came out unwrapped; no expected text here
  // has it, so such an escape fails the test. Any other exception passes through.
  try {
    work();
  } catch (const SylvarinError& e) {
    return e.description();
  } catch (const JsonError& e) {
    return QStringLiteral("json: ") + e.description();
  }
  return QStringLiteral("<none>");
}

TEST(PreparationReceipts, NoFileIsAnEmptyMapAndNothingIsCreated) {
  const QString account = freshAccount();
  // A missing file is a normal state and not a refusal, so the result is empty and no error is
  // raised. Loading must not write the file either; only the account's directory is there
  // afterwards.
  EXPECT_TRUE(PreparationReceipts::load(account).isEmpty());
  EXPECT_FALSE(QFile::exists(filePath(account)));
  EXPECT_TRUE(QDir(AgentRuntime::accountDirectory(account)).exists());
}

TEST(PreparationReceipts, RoundTripWithAndWithoutReview) {
  const QString account = freshAccount();
  PreparationIntent plain = intent();
  PreparationIntent reviewed = intent();
  reviewed.kind = QStringLiteral("meeting");
  // Takes the largest allowed revision through the file, to show that it comes back exactly.
  reviewed.revision = PreparationReceipts::maximumRevision;
  reviewed.reviewed = QMap<QString, QString>{{"id", randomUuidString()}, {"revision", hex64}};
  onDisk(PreparationReceipts::save({{plain.task, plain}, {reviewed.task, reviewed}}, account));
  const PreparationIntents back = PreparationReceipts::load(account);
  ASSERT_EQ(back.size(), 2);
  EXPECT_EQ(back[plain.task], plain);
  EXPECT_EQ(back[reviewed.task], reviewed);
  // Looks at the stored JSON itself, because a successful round trip would not tell an omitted
  // "reviewed" from one written as null.
  const QJsonObject stored = QJsonDocument::fromJson(contents(filePath(account))).object();
  EXPECT_FALSE(stored[plain.task].toObject().contains("reviewed"));
  EXPECT_TRUE(stored[reviewed.task].toObject().contains("reviewed"));
  struct stat st {};
  // The mask drops the file type bits and leaves the permissions. Save has to produce 0600 itself,
  // since load refuses a file that others can read.
  ASSERT_EQ(::stat(QFile::encodeName(filePath(account)).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Settling the last one leaves the file, holding an empty object.
  onDisk(PreparationReceipts::save({}, account));
  EXPECT_EQ(contents(filePath(account)), "{}");
  EXPECT_TRUE(PreparationReceipts::load(account).isEmpty());
}

TEST(PreparationReceipts, ValidationTable) {
  struct Row {
    const char* name;
    // The key is passed apart from the entry, so that a row can make the two disagree or change
    // both alike.
    std::function<void(PreparationIntent&, QString& key)> change;
    QString expected;  // empty: valid
  };
  // The returned function holds its own copy of the map, so it stays valid after this call ends
  // and while the table is walked. It replaces the whole review, so a row lists exactly the keys
  // it wants present.
  const auto review = [](QMap<QString, QString> map) {
    return [map](PreparationIntent& i, QString&) { i.reviewed = map; };
  };
  const QString reviewID = randomUuidString();
  // Most rows spoil one thing in an otherwise valid entry, so the refusal can be traced to it. The
  // revision rows sit on both sides of each limit: 0 is refused and 1 accepted, 9007199254740991
  // accepted and 9007199254740992 refused. Faults in the entry's own fields give `needReview`,
  // faults inside the review give `needVerification`.
  const std::vector<Row> rows = {
      {"valid", [](PreparationIntent&, QString&) {}, {}},
      {"key is not the task", [](PreparationIntent&, QString& key) { key = randomUuidString(); }, needReview},
      {"uppercase key and task", [](PreparationIntent& i, QString& key) { key = i.task = i.task.toUpper(); }, needReview},
      {"uppercase worker", [](PreparationIntent& i, QString&) { i.worker = i.worker.toUpper(); }, needReview},
      {"braced request id", [](PreparationIntent& i, QString&) { i.id = u'{' + i.id + u'}'; }, needReview},
      {"connection without hyphens", [](PreparationIntent& i, QString&) { i.connection.remove(u'-'); }, needReview},
      {"kind Email", [](PreparationIntent& i, QString&) { i.kind = QStringLiteral("Email"); }, needReview},
      {"kind meeting", [](PreparationIntent& i, QString&) { i.kind = QStringLiteral("meeting"); }, {}},
      {"revision 0", [](PreparationIntent& i, QString&) { i.revision = 0; }, needReview},
      {"revision 1", [](PreparationIntent& i, QString&) { i.revision = 1; }, {}},
      {"revision 2^53 - 1", [](PreparationIntent& i, QString&) { i.revision = 9007199254740991; }, {}},
      {"revision 2^53", [](PreparationIntent& i, QString&) { i.revision = 9007199254740992; }, needReview},
      {"reviewed valid", review({{"id", reviewID}, {"revision", hex64}}), {}},
      {"reviewed extra key", review({{"id", reviewID}, {"revision", hex64}, {"kind", "email"}}), needVerification},
      {"reviewed missing revision", review({{"id", reviewID}}), needVerification},
      {"reviewed uppercase hex", review({{"id", reviewID}, {"revision", QString(63, u'a') + u'A'}}), needVerification},
      {"reviewed 63 hex", review({{"id", reviewID}, {"revision", QString(63, u'a')}}), needVerification},
      {"reviewed 65 hex", review({{"id", reviewID}, {"revision", QString(65, u'a')}}), needVerification},
      {"reviewed uppercase id", review({{"id", reviewID.toUpper()}, {"revision", hex64}}), needVerification},
      {"bad kind wins over a bad review",
       [&](PreparationIntent& i, QString&) {
         // Breaks the kind and also leaves the review without its revision. Only one text can be
         // reported, and expecting `needReview` fixes the order: the entry's own fields come
         // before its review.
         i.kind = QStringLiteral("Email");
         i.reviewed = QMap<QString, QString>{{"id", reviewID}};
       },
       needReview},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PreparationIntent i = intent();
    // The map is built only after `change` has run, so it uses the key the row chose. Rows that
    // leave the key alone keep it equal to the task.
    QString key = i.task;
    row.change(i, key);
    const PreparationIntents map{{key, i}};
    const QString account = freshAccount();
    EXPECT_EQ(failure([&] { PreparationReceipts::validate(map); }), row.expected.isEmpty() ? "<none>" : row.expected);
    // Save refuses what validation refuses, writing nothing; load refuses the
    // same content written by hand, and leaves it unchanged.
    EXPECT_EQ(failure([&] { onDisk(PreparationReceipts::save(map, account)); }), row.expected.isEmpty() ? "<none>" : row.expected);
    // A valid row has just been saved, so its file exists and the checks for a refused entry below
    // do not apply.
    if (row.expected.isEmpty()) continue;
    EXPECT_FALSE(QFile::exists(filePath(account)));
    // `encode` does not validate, which makes it the way to put content on disk that `save` would
    // refuse.
    const QByteArray written = PreparationReceipts::encode(map);
    writeFile(filePath(account), written);
    // The cause is the same one that validation gave, now followed by the sentence that names the
    // file.
    EXPECT_EQ(failure([&] { PreparationReceipts::load(account); }), keptAside(row.expected, account));
    EXPECT_EQ(contents(filePath(account)), written);
  }
}

TEST(PreparationReceipts, EntryBounds) {
  // The limit is 1000 entries: exactly 1000 can be saved and loaded, and 1001 are refused in both
  // directions.
  PreparationIntents thousand;
  for (int n = 0; n < 1000; ++n) {
    PreparationIntent i = intent();
    thousand.insert(i.task, i);
  }
  const QString account = freshAccount();
  onDisk(PreparationReceipts::save(thousand, account));
  EXPECT_EQ(PreparationReceipts::load(account).size(), 1000);
  // Kept to show that a refused save leaves the earlier file whole, neither emptied nor partly
  // replaced.
  const QByteArray before = contents(filePath(account));

  PreparationIntents more = thousand;
  PreparationIntent extra = intent();
  more.insert(extra.task, extra);
  EXPECT_EQ(failure([&] { onDisk(PreparationReceipts::save(more, account)); }), needReview);
  EXPECT_EQ(contents(filePath(account)), before);
  // Goes round `save` to put 1001 entries on disk. The expected error has no sentence about size,
  // so it is the count that load refuses here.
  writeFile(filePath(account), PreparationReceipts::encode(more));
  EXPECT_EQ(failure([&] { PreparationReceipts::load(account); }), keptAside(needReview, account));
}

TEST(PreparationReceipts, SizeBoundIsOneMebibyte) {
  // A valid file padded with trailing spaces to the exact size.
  PreparationIntent i = intent();
  const QByteArray valid = PreparationReceipts::encode({{i.task, i}});
  // 1048576 bytes are accepted and 1048577 refused, so the limit itself is still allowed.
  for (const qsizetype size : {qsizetype(1024 * 1024), qsizetype(1024 * 1024 + 1)}) {
    SCOPED_TRACE(size);
    const QString account = freshAccount();
    QByteArray padded = valid;
    // Spaces after the object are legal JSON, so the padded content stays valid and the length
    // alone decides.
    padded.append(QByteArray(size - valid.size(), ' '));
    writeFile(filePath(account), padded);
    if (size == 1024 * 1024) {
      EXPECT_EQ(PreparationReceipts::load(account).size(), 1);
    } else {
      EXPECT_EQ(failure([&] { PreparationReceipts::load(account); }),
                keptAside(needReview + " The file is larger than 1024 KiB.", account));
      EXPECT_EQ(contents(filePath(account)), padded);
    }
  }
}

TEST(PreparationReceipts, FilesNotToTrustAreRefusedAndKept) {
  PreparationIntent i = intent();
  // The content is valid in both cases below, so a refusal can only come from the state of the
  // file itself.
  const QByteArray valid = PreparationReceipts::encode({{i.task, i}});
  {
    SCOPED_TRACE("open to others");
    const QString account = freshAccount();
    // 0644 lets the group and others read the file, which is enough for a refusal even though they
    // cannot write to it.
    writeFile(filePath(account), valid, 0644);
    EXPECT_EQ(failure([&] { PreparationReceipts::load(account); }),
              keptAside(needReview + " The file can be read or changed by other users (make it private with chmod 600).",
                        account));
    EXPECT_EQ(contents(filePath(account)), valid);
  }
  {
    SCOPED_TRACE("a link");
    const QString account = freshAccount();
    const QString target = filePath(account) + QStringLiteral(".target");
    // The target is a private, valid file, so the link at the receipt's path is the only thing
    // left to object to.
    writeFile(target, valid);
    ASSERT_TRUE(QFile::link(target, filePath(account)));
    EXPECT_EQ(failure([&] { PreparationReceipts::load(account); }),
              keptAside(needReview + " The file is a link, not the file itself (put the file itself in its place).",
                        account));
    EXPECT_EQ(contents(target), valid);
  }
}

TEST(PreparationReceipts, ContentThatDoesNotDecode) {
  PreparationIntent i = intent();
  // Each variant starts from the same valid entry and changes one field, so the decoder's message
  // must name that field and this task.
  QJsonObject entry = i.json();
  entry.remove("connection");
  QJsonObject fractional = i.json();
  fractional["revision"] = 1.5;
  QJsonObject textual = i.json();
  textual["revision"] = "3";
  QJsonObject integral = i.json();
  // A number held as a double is fine when its value is whole: this one must load as revision 4,
  // while 1.5 above is refused.
  integral["revision"] = 4.0;
  const struct {
    const char* name;
    QByteArray content;
    bool decodes;
    QString why;  // the decoder's words
  } rows[] = {
      {"not JSON", "{\"a\":", false, "unterminated object"},
      {"an array", "[]", false, "the content is not an object"},
      {"missing connection", QJsonDocument(QJsonObject{{i.task, entry}}).toJson(), false,
       QStringLiteral("\"connection\" of \"%1\" is missing or not text").arg(i.task)},
      {"fractional revision", QJsonDocument(QJsonObject{{i.task, fractional}}).toJson(), false,
       QStringLiteral("\"revision\" of \"%1\" is missing or not an integer").arg(i.task)},
      {"revision as text", QJsonDocument(QJsonObject{{i.task, textual}}).toJson(), false,
       QStringLiteral("\"revision\" of \"%1\" is missing or not an integer").arg(i.task)},
      {"integral revision written as 4.0", QJsonDocument(QJsonObject{{i.task, integral}}).toJson(), true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const QString account = freshAccount();
    writeFile(filePath(account), row.content);
    // For content that is not JSON, the parser's words must arrive inside the error that names the
    // file. An unwrapped parser error would carry the "json: " prefix and not match.
    const QString outcome = failure([&] { PreparationReceipts::load(account); });
    if (row.decodes) {
      EXPECT_EQ(outcome, "<none>");
      EXPECT_EQ(PreparationReceipts::load(account)[i.task].revision, 4);
    } else {
      EXPECT_EQ(outcome, keptAside("The saved preparation requests could not be decoded: " + row.why + '.', account));
    }
    // Checked for accepted and refused rows alike: loading does not rewrite the file, even when it
    // could decode it.
    EXPECT_EQ(contents(filePath(account)), row.content);
  }
}

}  // namespace
}  // namespace sylvarin
