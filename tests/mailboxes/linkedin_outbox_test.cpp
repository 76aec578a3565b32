/*
 * Exercises the on-disk history of LinkedIn deliveries, a JSON array of receipts kept in one file
 * per account. The file is the only state passed between calls: begin appends a pending receipt,
 * unresolved finds it again by connection and conversation, and settle marks it as dealt with and
 * prunes old entries. Tests let begin create the file or plant exact bytes, then compare the error
 * text and what is left on disk. A second begin for the same connection and conversation needs a
 * settle in between.
 */
#include "mailboxes/linkedin_outbox.h"
#include "support/held_files.h"

#include "cloud/account_directory.h"
#include "cloud/sylvarin_error.h"
#include "support/temporary_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

using sylvarin::testing::onDisk;

using namespace sylvarin;
using LinkedInOutbox::Receipt;

namespace {

// Refusals are told apart by the exact text of the thrown error, so these strings must match the
// outbox's messages character for character.
const QString unreadable =
    QStringLiteral("Saved LinkedIn delivery receipts could not be read. Their file has been preserved.");
const QString full = QStringLiteral("The saved LinkedIn delivery history is full.");
const QString tooLong = QStringLiteral("Enter a message of up to 8,000 characters.");
const QString blocked = QStringLiteral("Check the previous message on LinkedIn before writing another.");
const QString changed = QStringLiteral("The saved LinkedIn message changed.");

// A new id gives a new file path, so a case starts with no receipts and cannot be blocked or
// filled up by those of an earlier one.
QString freshAccount() { return QStringLiteral("acct-") + QUuid::createUuid().toString(QUuid::WithoutBraces); }

// A file that cannot be opened also gives empty bytes, so an empty result alone does not show that
// the file exists.
QByteArray fileBytes(const QString& account) {
  QFile f(LinkedInOutbox::filePath(account));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// The default mode is one that load accepts; passing another mode gets otherwise valid bytes
// refused.
void plant(const QString& account, const QByteArray& bytes, unsigned mode = 0600) {
  sylvarin::testing::writeFile(LinkedInOutbox::filePath(account), bytes, mode);
}

// The defaults give a settled receipt with its text already emptied. A test that needs a pending
// one passes the state, and sets the text itself where that matters.
QJsonObject receiptObject(const QString& id, const QString& state = QStringLiteral("sent"),
                          const QString& conversation = QStringLiteral("c")) {
  return {{"id", id}, {"connection", "k"}, {"conversation", conversation}, {"text", ""}, {"state", state}};
}

// The number is padded to twelve decimal digits, so nthId(50) ends in 000000000050 and string
// order equals numeric order. The order check at the end of the pruning test depends on this.
QString nthId(int i) { return QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QChar(u'0')); }

QByteArray arrayOf(const QList<QJsonObject>& objects) {
  QJsonArray array;
  for (const auto& o : objects) array.append(o);
  return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// The error text of `call`, or "" when it did not throw SylvarinError.
template <typename F>
QString failure(F call) {
  // Only SylvarinError becomes text; any other exception leaves the helper and fails the test
  // instead of passing for a refusal.
  try {
    call();
  } catch (const SylvarinError& error) {
    return error.description();
  }
  return {};
}

TEST(LinkedInOutbox, BeginWithoutFileMakesOnePrivatePendingReceipt) {
  const QString account = freshAccount();
  // A missing file counts as an empty history, not as an unreadable one.
  EXPECT_TRUE(LinkedInOutbox::load(account).isEmpty());
  EXPECT_FALSE(LinkedInOutbox::unresolved(account, "k", "c"));
  const Receipt receipt = onDisk(LinkedInOutbox::begin(account, "k", "c", "hello")).receipt;
  EXPECT_EQ(receipt.id, receipt.id.toLower());
  EXPECT_TRUE(LinkedInOutbox::isReceiptId(receipt.id));
  EXPECT_EQ(receipt.state, "pending");
  EXPECT_EQ(LinkedInOutbox::load(account), QList<Receipt>{receipt});
  EXPECT_EQ(LinkedInOutbox::unresolved(account, "k", "c"), receipt);

  struct stat file {}, dir {};
  // lstat does not follow links, so the modes compared below belong to the entries themselves.
  ASSERT_EQ(::lstat(QFile::encodeName(LinkedInOutbox::filePath(account)).constData(), &file), 0);
  ASSERT_EQ(::lstat(QFile::encodeName(AgentRuntime::accountDirectory(account)).constData(), &dir), 0);
  // The mask removes the file type bits and keeps the permission, set-id and sticky bits, so a
  // stray special bit would fail the check too.
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  // Nothing but the file is left in the directory (no temporary).
  EXPECT_EQ(QDir(AgentRuntime::accountDirectory(account)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{LinkedInOutbox::fileName});
}

TEST(LinkedInOutbox, LoadAcceptsOrRefusesEachFile) {
  const QByteArray oneValid = arrayOf({receiptObject(nthId(1))});
  QByteArray exactlyTwoMiB = oneValid;
  // Spaces after the closing bracket are valid JSON, so the file reaches the limit to the byte
  // while still holding one good receipt. One more space then tests the size check alone.
  exactlyTwoMiB.append(QByteArray(LinkedInOutbox::maximumBytes - oneValid.size(), ' '));
  QList<QJsonObject> many;
  // One receipt more than the limit, with distinct ids from 0 to 1024; the accepted case takes the
  // first 1,024 of them.
  for (int i = 0; i < 1025; ++i) many.append(receiptObject(nthId(i)));
  QJsonObject extra = receiptObject(nthId(2));
  extra["note"] = 5;
  QJsonObject missingState = receiptObject(nthId(3));
  missingState.remove("state");
  QJsonObject numberText = receiptObject(nthId(4));
  numberText["text"] = 1;
  // This id contains the letters a to f, so its upper-case form is a different string. An id from
  // nthId has only digits and could not show that case matters.
  const QString lower = QStringLiteral("abcdefab-0000-4000-8000-00000000000a");

  const struct {
    const char* name;
    QByteArray bytes;
    int expected;  // receipts, or -1 for unreadable
  } cases[] = {
      {"empty array", "[]", 0},
      {"exactly 2 MiB", exactlyTwoMiB, 1},
      {"2 MiB and one byte", exactlyTwoMiB + ' ', -1},
      {"1,024 receipts", arrayOf(many.mid(0, 1024)), 1024},
      {"1,025 receipts", arrayOf(many), -1},
      {"ids differing in case are distinct", arrayOf({receiptObject(lower), receiptObject(lower.toUpper())}), 2},
      {"exact duplicate ids", arrayOf({receiptObject(lower), receiptObject(lower)}), -1},
      {"extra key ignored", arrayOf({extra}), 1},
      {"missing state", arrayOf({missingState}), -1},
      {"state Pending", arrayOf({receiptObject(nthId(5), "Pending")}), -1},
      {"text not a string", arrayOf({numberText}), -1},
      {"braced id", arrayOf({receiptObject("{" + nthId(6) + "}")}), -1},
      {"35-character id", arrayOf({receiptObject(nthId(7).left(35))}), -1},
      {"not JSON", "[{", -1},
      {"an object", "{}", -1},
      {"empty file", "", -1},
      {"array of strings", "[\"x\"]", -1},
  };
  // One bad receipt makes the whole file unreadable, not just that entry, and begin must then
  // refuse as well, since writing a new list would destroy the bytes it could not read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString account = freshAccount();
    plant(account, c.bytes);
    if (c.expected >= 0) {
      EXPECT_EQ(LinkedInOutbox::load(account).size(), c.expected);
    } else {
      EXPECT_EQ(failure([&] { LinkedInOutbox::load(account); }), unreadable);
      // Never written while unreadable.
      EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::begin(account, "k2", "c2", "x")); }), unreadable);
      EXPECT_EQ(fileBytes(account), c.bytes);
    }
  }
}

TEST(LinkedInOutbox, UntrustedFilesAreRefusedAndPreservedByteForByte) {
  // The content is valid and would load from a plain private file, so each refusal below can only
  // come from the kind of file or its mode.
  const QByteArray content = arrayOf({receiptObject(nthId(1), "pending")});
  {
    SCOPED_TRACE("group-readable file");
    const QString account = freshAccount();
    plant(account, content, 0644);
    EXPECT_EQ(failure([&] { LinkedInOutbox::unresolved(account, "k", "c"); }), unreadable);
    // The planted receipt is pending for conversation c. Using another conversation keeps the
    // refusal from being the one for an unresolved message.
    EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::begin(account, "k", "other", "x")); }), unreadable);
    EXPECT_EQ(fileBytes(account), content);
  }
  {
    SCOPED_TRACE("symbolic link");
    const QString account = freshAccount();
    // The target is itself a private file with good content, which leaves the link as the only
    // reason to refuse.
    const QString target = sylvarin::testing::makePrivateDirectory("target") + "/real.json";
    sylvarin::testing::writeFile(target, content, 0600);
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                        QFile::encodeName(LinkedInOutbox::filePath(account)).constData()),
              0);
    EXPECT_EQ(failure([&] { LinkedInOutbox::load(account); }), unreadable);
    EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::begin(account, "k", "other", "x")); }), unreadable);
    // Looking at the entry without following it shows that begin did not replace the link with a
    // regular file; the read of the target then shows it was not written through the link either.
    struct stat link {};
    ASSERT_EQ(::lstat(QFile::encodeName(LinkedInOutbox::filePath(account)).constData(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), content);
  }
  {
    SCOPED_TRACE("second hard link");
    const QString account = freshAccount();
    plant(account, content);
    const QString other = sylvarin::testing::makePrivateDirectory("hard") + "/alias.json";
    // The second name raises the link count to two while mode and bytes stay as they were.
    ASSERT_EQ(::link(QFile::encodeName(LinkedInOutbox::filePath(account)).constData(), QFile::encodeName(other).constData()), 0);
    EXPECT_EQ(failure([&] { LinkedInOutbox::load(account); }), unreadable);
  }
}

TEST(LinkedInOutbox, BeginChecksTextPendingAndCapacity) {
  // Together with the combining letter this fixes the unit of the limit: 8,000 flags are 32,000
  // code units and still pass, so begin counts characters as a reader sees them.
  const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");   // one flag, four code units
  const QString combining = QStringLiteral("e\u0301");           // one letter with a mark
  // An empty error means begin must succeed. An empty connection or conversation is refused with
  // the same text as a message of the wrong length.
  const struct {
    const char* name;
    QString connection, conversation, text;
    QString error;
  } cases[] = {
      {"8,000 letters", "k", "c", QString(8000, u'a'), {}},
      {"8,001 letters", "k", "c", QString(8001, u'a'), tooLong},
      {"8,000 flags", "k", "c", flag.repeated(8000), {}},
      {"8,000 combined letters", "k", "c", combining.repeated(8000), {}},
      {"8,001 combined letters", "k", "c", combining.repeated(8001), tooLong},
      {"spaces only are the caller's affair", "k", "c", "   ", {}},
      {"empty text", "k", "c", "", tooLong},
      {"empty connection", "", "c", "x", tooLong},
      {"empty conversation", "k", "", "x", tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString account = freshAccount();
    const QString error = failure([&] { onDisk(LinkedInOutbox::begin(account, c.connection, c.conversation, c.text)); });
    EXPECT_EQ(error, c.error);
    // A refused begin must leave no receipt behind, and an accepted one leaves exactly one.
    EXPECT_EQ(LinkedInOutbox::load(account).size(), c.error.isEmpty() ? 1 : 0);
  }

  const QString account = freshAccount();
  const Receipt first = onDisk(LinkedInOutbox::begin(account, "k", "c", "one")).receipt;
  const QByteArray before = fileBytes(account);
  EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::begin(account, "k", "c", "two")); }), blocked);
  EXPECT_EQ(fileBytes(account), before);
  // The block applies to the pair of connection and conversation: changing either one is enough to
  // begin another message.
  EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::begin(account, "other", "c", "two")); }), QString());
  EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::begin(account, "k", "d", "two")); }), QString());
  // Settling lifts the block, so the same pair can begin again.
  onDisk(LinkedInOutbox::settle(first, account, false));
  EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::begin(account, "k", "c", "three")); }), QString());

  // 1,024 stored: begin refuses, settle still works.
  const QString crowded = freshAccount();
  QList<QJsonObject> stored;
  for (int i = 0; i < 1023; ++i) stored.append(receiptObject(nthId(i)));
  // The number 5000 lies outside the 0 to 1022 used above, because a repeated id would make the
  // whole file unreadable.
  QJsonObject pending = receiptObject(nthId(5000), "pending", "p");
  pending["text"] = "wait";
  stored.append(pending);
  plant(crowded, arrayOf(stored));
  EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::begin(crowded, "k", "new", "x")); }), full);
  const auto found = LinkedInOutbox::unresolved(crowded, "k", "p");
  ASSERT_TRUE(found);
  EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::settle(*found, crowded, true)); }), QString());
  // After the settle all 1,024 receipts are settled and only the last 256 are kept, which also
  // makes room for begin again.
  EXPECT_EQ(LinkedInOutbox::load(crowded).size(), 256);
}

TEST(LinkedInOutbox, BeginRefusesAHistoryOverTwoMiB) {
  const QString account = freshAccount();
  // One long pending receipt just under 2 MiB; a further 8,000 three-byte
  // characters would carry the encoded list past the bound.
  QList<QJsonObject> stored;
  QJsonObject big = receiptObject(nthId(1), "pending", "big");
  // The list would need over 2,090,000 + 3 × 8,000 = 2,114,000 bytes, more than the 2,097,152
  // allowed. This planted text is far beyond 8,000 characters, yet it loads: that limit belongs to
  // begin, not to reading.
  big["text"] = QString(2090000, u'x');
  stored.append(big);
  plant(account, arrayOf(stored));
  // Were the planted file itself over the bound, begin would report it as unreadable and the
  // capacity check would not be reached.
  ASSERT_LT(fileBytes(account).size(), LinkedInOutbox::maximumBytes);
  const QByteArray before = fileBytes(account);
  EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::begin(account, "k", "more", QString(8000, QChar(0x4E2D)))); }), full);
  EXPECT_EQ(fileBytes(account), before);
}

TEST(LinkedInOutbox, SettleChecksTheStoredReceiptAndPrunesByPosition) {
  const QString account = freshAccount();
  const Receipt receipt = onDisk(LinkedInOutbox::begin(account, "k", "c", "hi")).receipt;
  // Settle compares the caller's copy with the stored receipt, so a matching id with another text
  // is refused just like an unknown id.
  Receipt altered = receipt;
  altered.text = "changed";
  EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::settle(altered, account, false)); }), changed);
  Receipt otherId = receipt;
  otherId.id = nthId(9);
  EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::settle(otherId, account, false)); }), changed);
  onDisk(LinkedInOutbox::settle(receipt, account, true));
  const QList<Receipt> after = LinkedInOutbox::load(account);
  ASSERT_EQ(after.size(), 1);
  EXPECT_EQ(after[0].state, "reviewed");
  EXPECT_EQ(after[0].text, "");
  const QByteArray once = fileBytes(account);
  // The stored receipt is now reviewed and has no text, so the old pending copy no longer matches.
  // A second settle therefore cannot turn a reviewed receipt into another state.
  EXPECT_EQ(failure([&] { onDisk(LinkedInOutbox::settle(receipt, account, false)); }), changed);
  EXPECT_EQ(fileBytes(account), once);

  // An early pending receipt with 256 settled after it: settling it removes
  // it at once; pending receipts between settled ones keep their places.
  const QString crowded = freshAccount();
  QList<QJsonObject> stored;
  QJsonObject early = receiptObject(nthId(0), "pending", "early");
  early["text"] = "early text";
  stored.append(early);
  stored.append(receiptObject(nthId(1)));
  // Multiples of 50 give five pending receipts, 50 to 250. The other 293, with number 1 and the
  // early one once settled, make 295 settled receipts.
  for (int i = 2; i < 300; ++i) {
    if (i % 50 == 0) {
      QJsonObject p = receiptObject(nthId(i), "pending", QStringLiteral("p%1").arg(i));
      p["text"] = "waiting";
      stored.append(p);
    } else {
      stored.append(receiptObject(nthId(i), i % 2 ? "sent" : "reviewed"));
    }
  }
  plant(crowded, arrayOf(stored));
  // All five fields must equal the planted receipt, or settle refuses it as changed.
  onDisk(LinkedInOutbox::settle(Receipt{nthId(0), "k", "early", "early text", "pending"}, crowded, false));
  const QList<Receipt> pruned = LinkedInOutbox::load(crowded);
  QStringList pendingIds, settledIds;
  for (const Receipt& r : pruned) (r.state == "pending" ? pendingIds : settledIds).append(r.id);
  EXPECT_EQ(settledIds.size(), 256);
  // Of 295 settled receipts the first 39 by position go, numbers 0 to 38. The one just settled is
  // among them, because its place in the file counts and not when it was settled.
  EXPECT_FALSE(settledIds.contains(nthId(0)));
  EXPECT_EQ(settledIds.last(), nthId(299));
  EXPECT_EQ(pendingIds, (QStringList{nthId(50), nthId(100), nthId(150), nthId(200), nthId(250)}));
  // Relative order kept: ids ascend through the file.
  for (qsizetype i = 1; i < pruned.size(); ++i) EXPECT_LT(pruned[i - 1].id, pruned[i].id);
}

}  // namespace
