/*
 * Exercises saving and loading of an account's pending chat deletion receipts, which live in one
 * JSON file as a map keyed by chat id. One test changes a valid receipt in memory, saves it, and
 * checks that an accepted map reads back equal while a refused one leaves no file. The other
 * writes raw bytes to the same path, so loading is checked without help from saving. Both tests
 * turn exceptions into an outcome value, which lets each table row name the layer expected to
 * object.
 */
#include "chat/chat_delete_receipts.h"

#include "cloud/account_directory.h"
#include "cloud/json_error.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "support/held_files.h"
#include "support/temporary_home.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

namespace sylvarin {
namespace {

// Pads n to twelve lower-case hex digits, so uuid(256) ends in 000000000100 and distinct small
// numbers give distinct ids.
QString uuid(int n) { return QStringLiteral("abcdef00-0000-4000-8000-%1").arg(n, 12, 16, QLatin1Char('0')); }

// Separates a receipt rule being broken (review) from JSON that cannot be decoded (decoder) and a
// file the reader refuses (reader).
enum class Outcome { ok, review, decoder, reader };

// Exception types not caught here escape and fail the test. A wrong message is also recorded as a
// failure, though review is still returned.
Outcome outcome(const std::function<void()>& work) {
  try {
    work();
  } catch (const SylvarinError& error) {
    EXPECT_EQ(error.description(), QStringLiteral("Review the saved chat deletion receipts before continuing."));
    return Outcome::review;
  } catch (const JsonError&) {
    return Outcome::decoder;
  } catch (const VozaError&) {
    return Outcome::reader;
  }
  return Outcome::ok;
}

ChatDeleteReceipt receipt(const QString& id) {
  return {id, QStringLiteral("Plan"), QStringLiteral("completed"), 3, 4, {uuid(100), uuid(101)}, false};
}

QString path(const QString& account) { return AgentRuntime::accountDirectory(account) + "/pending-chat-deletes.json"; }

TEST(ChatDeleteReceipts, ValidationOnSave) {
  const QString id = uuid(1);
  using Change = std::function<void(QHash<QString, ChatDeleteReceipt>&)>;
  // Builds a fresh map for each case, so one row's change cannot leak into the next.
  const auto one = [&](const Change& change) {
    QHash<QString, ChatDeleteReceipt> map{{id, receipt(id)}};
    change(map);
    return map;
  };
  const auto tenFiles = [&](int count, bool repeat) {
    // Captures by value because the returned closure outlives count and repeat, which are
    // parameters of this call.
    return [=](QHash<QString, ChatDeleteReceipt>& m) {
      m[id].fileIDs.clear();
      for (int i = 0; i < count; ++i) m[id].fileIDs.append(uuid(200 + i));
      // With a count of 3 the list becomes 200, 201, 200: well under the ten that are accepted, so
      // only the duplicate can cause refusal.
      if (repeat) m[id].fileIDs.last() = m[id].fileIDs.first();
    };
  };
  struct Case {
    const char* name;
    Change change;
    Outcome expected;
  };
  // Rows come in pairs around each limit. The accented title holds 4,000 UTF-16 units yet passes,
  // while 2,001 plain letters do not, so length is not counted in QChars.
  const Case cases[] = {
      {"a sound receipt", [](auto&) {}, Outcome::ok},
      {"256 receipts",
       [&](auto& m) {
         // Starts at 2 because the map already holds uuid(1); 255 additions make 256.
         for (int i = 2; i <= 256; ++i) m.insert(uuid(i), receipt(uuid(i)));
       },
       Outcome::ok},
      {"257 receipts",
       [&](auto& m) {
         for (int i = 2; i <= 257; ++i) m.insert(uuid(i), receipt(uuid(i)));
       },
       Outcome::review},
      {"key differs from id", [&](auto& m) { m[id].id = uuid(9); }, Outcome::review},
      {"upper-case id", [&](auto& m) { m = {{id.toUpper(), receipt(id.toUpper())}}; }, Outcome::review},
      {"unhyphenated id",
       [&](auto& m) {
         const QString bare = QString(id).remove('-');
         // Key and id change together, so the refusal comes from the id's form and not from a
         // mismatch.
         m = {{bare, receipt(bare)}};
       },
       Outcome::review},
      {"negative revision", [&](auto& m) { m[id].revision = -1; }, Outcome::review},
      {"negative title revision", [&](auto& m) { m[id].titleRevision = -1; }, Outcome::review},
      {"2,000 accented characters", [&](auto& m) { m[id].title = QString(2000, 'e').replace("e", "e\u0301"); },
       Outcome::ok},
      {"2,001 characters", [&](auto& m) { m[id].title = QString(2001, 'x'); }, Outcome::review},
      {"state running", [&](auto& m) { m[id].state = "running"; }, Outcome::review},
      {"state failed", [&](auto& m) { m[id].state = "failed"; }, Outcome::ok},
      {"ten files", tenFiles(10, false), Outcome::ok},
      {"eleven files", tenFiles(11, false), Outcome::review},
      {"a repeated file", tenFiles(3, true), Outcome::review},
      {"an upper-case file id", [&](auto& m) { m[id].fileIDs = {QStringLiteral("ABCDEF00-0000-4000-8000-000000000001")}; },
       Outcome::review},
  };
  const QString account = QStringLiteral("acct-receipts");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file left by an earlier accepted case, otherwise the existence check below would
    // see it.
    QFile::remove(path(account));
    const auto map = one(c.change);
    EXPECT_EQ(outcome([&] { testing::onDisk(ChatDeleteReceipts::save(map, account)); }), c.expected);
    EXPECT_EQ(QFile::exists(path(account)), c.expected == Outcome::ok);  // a refused map writes nothing
    if (c.expected == Outcome::ok) {
      EXPECT_EQ(ChatDeleteReceipts::load(account), map);
    }
  }
}

TEST(ChatDeleteReceipts, LoadChecksTheFileAndEveryKey) {
  const QString id = uuid(1);
  const QJsonObject sound{{"id", id},        {"title", "Plan"},       {"state", "terminated"}, {"revision", 1},
                          {"titleRevision", 0}, {"fileIDs", QJsonArray{}}, {"accepted", true}};
  // The key stays the lower-case id whatever the value holds, which is how the upper-case row
  // produces a mismatch.
  const auto file = [&](const QJsonObject& value) {
    return QJsonDocument(QJsonObject{{id, value}}).toJson(QJsonDocument::Compact);
  };
  // Each variant copies the sound object and spoils one thing, so the outcome has a single cause.
  QJsonObject withoutAccepted = sound;
  withoutAccepted.remove("accepted");
  QJsonObject stringRevision = sound;
  stringRevision.insert("revision", "1");
  QJsonObject upper = sound;
  upper.insert("id", id.toUpper());
  struct Case {
    const char* name;
    QByteArray bytes;
    unsigned mode;
    Outcome expected;
  };
  // The last row has sound content, so only its 0644 mode can account for the reader outcome.
  const Case cases[] = {
      {"sound", file(sound), 0600, Outcome::ok},
      {"empty map", "{}", 0600, Outcome::ok},
      {"no accepted key", file(withoutAccepted), 0600, Outcome::decoder},
      {"revision as text", file(stringRevision), 0600, Outcome::decoder},
      {"not JSON", "{", 0600, Outcome::decoder},
      {"id differs from key", file(upper), 0600, Outcome::review},
      {"readable by others", file(sound), 0644, Outcome::reader},
  };
  const QString account = QStringLiteral("acct-receipts-load");
  // Must run before the loop writes to this path; a missing file counts as no receipts, not as an
  // error.
  EXPECT_TRUE(ChatDeleteReceipts::load(account).isEmpty());  // no file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(path(account), c.bytes, c.mode);
    EXPECT_EQ(outcome([&] { ChatDeleteReceipts::load(account); }), c.expected);
  }
  // The loop ended with a file the reader refuses, so a loadable one is written again.
  testing::writeFile(path(account), file(sound));
  const auto loaded = ChatDeleteReceipts::load(account);
  // Stops here if the key is missing, since indexing a const QHash would quietly give a default
  // receipt.
  ASSERT_TRUE(loaded.contains(id));
  EXPECT_TRUE(loaded[id].accepted);
  // The row renames both revisions and leaves out the file ids and the accepted flag; exact
  // equality also catches extra fields.
  EXPECT_EQ(loaded[id].row().fields,
            (QJsonObject{{"id", id}, {"title", "Plan"}, {"state", "terminated"}, {"navigation_revision", 1},
                         {"title_revision", 0}}));
}

}  // namespace
}  // namespace sylvarin
