/*
 * Checks how ChatDrafts saves, loads and clears an account's drafts, both through its calls and by
 * reading or planting the JSON file beneath them. Saves and clears go through onDisk before a test
 * looks at the file. Thrown errors are turned into their words, so a table row states success as
 * an empty string. The tests use separate account names because the file belongs to the account.
 */
#include "chat/chat_drafts.h"

#include "cloud/account_directory.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "support/held_files.h"
#include "support/temporary_home.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace sylvarin {
namespace {

using testing::onDisk;

const QString kChat = QStringLiteral("0d7a52c4-8f3e-4b6a-9c21-5e4f3a2b1c0d");

// Pads n to twelve decimal digits, so uuid(7) ends in 000000000007 and different numbers give
// different well-formed ids.
QString uuid(int n) { return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')); }

// Returns the words of the error that work throws, or an empty string when it throws nothing. An
// exception of another type passes through to GoogleTest.
QString text(const std::function<void()>& work) {
  try {
    work();
  } catch (const SylvarinError& error) {
    return error.description();
  } catch (const VozaError& error) {
    return QString::fromUtf8(error.what());
  }
  return QString();
}

// One accented letter written as a base letter and a combining accent: two
// UTF-16 units, one character.
QString accented(int characters) { return QString(characters, QChar(u'e')).replace(QChar(u'e'), QStringLiteral("e\u0301")); }

QString draftsPath(const QString& account) { return AgentRuntime::accountDirectory(account) + "/chat-drafts.json"; }

TEST(ChatDrafts, SaveLimitsCountCharactersAsTheOwnerSeesThem) {
  QHash<QString, QString> many;
  for (int i = 0; i < 256; ++i) many.insert(uuid(i), QStringLiteral("d"));
  QHash<QString, QString> tooMany = many;
  tooMany.insert(QStringLiteral("new"), QStringLiteral("one more"));
  // 257 entries but 256 texts: the bound has to count the drafts that would be written, not the
  // size of the map.
  QHash<QString, QString> manyWithEmpty = many;
  manyWithEmpty.insert(QStringLiteral("new"), QString());
  // 22 drafts of 16,000 three-byte characters encode to just over 1 MiB.
  QHash<QString, QString> wide;
  // 22 x 16,000 x 3 is 1,056,000 bytes against 1,048,576. The texts are at the character limit and
  // 22 is far below 256, so the total size is what refuses this save.
  for (int i = 0; i < 22; ++i) wide.insert(uuid(i), QString(16000, QChar(0x4e2d)));
  const QString reduce = QStringLiteral("Reduce the draft to 16,000 characters before saving it.");
  struct Case {
    const char* name;
    QHash<QString, QString> drafts;
    QString error;
  };
  // accented(16000) is 32,000 UTF-16 units but 16,000 characters, so a limit taken from
  // QString::size() would wrongly refuse the first row.
  const Case cases[] = {
      {"16,000 accented characters", {{kChat, accented(16000)}}, {}},
      {"16,001 accented characters", {{kChat, accented(16001)}}, reduce},
      {"256 drafts", many, {}},
      {"256 drafts and an empty one", manyWithEmpty, {}},
      {"257 drafts", tooMany,
       QStringLiteral("This draft is not saved: 256 drafts are saved already, the most there may be. Send or clear "
                      "an older draft to keep this one.")},
      {"an upper-case conversation id", {{kChat.toUpper(), QStringLiteral("x")}}, {}},
      {"over a mebibyte encoded", wide, QStringLiteral("Too many saved drafts. Finish or clear an older draft.")},
  };
  const QString account = QStringLiteral("acct-save");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise a file left by the previous row would still exist when a refused save is checked.
    onDisk(ChatDrafts::clear(account));
    // Without a map for refusals, a draft past the bound throws and no file is written.
    EXPECT_EQ(text([&] { onDisk(ChatDrafts::save(c.drafts, account)); }), c.error);
    EXPECT_EQ(QFile::exists(draftsPath(account)), c.error.isEmpty());
  }
}

// With the most drafts there may be, a new one is refused alone, with the
// bound's words: the drafts already kept stay and their edits save, and once
// an older draft is cleared the new one saves.
TEST(ChatDrafts, ANewDraftPastTheMostIsRefusedAloneWithTheBoundsWords) {
  const QString account = QStringLiteral("acct-too-many");
  onDisk(ChatDrafts::clear(account));
  QHash<QString, QString> drafts;
  for (int i = 0; i < ChatDrafts::maximumDrafts; ++i) drafts.insert(uuid(i), QStringLiteral("draft %1").arg(i));
  // Given this map, save reports a refused draft under its key and still writes the others.
  QHash<QString, QString> refused;
  onDisk(ChatDrafts::save(drafts, account, &refused));
  EXPECT_TRUE(refused.isEmpty());

  drafts.insert(QStringLiteral("new"), QStringLiteral("A new 22-character one"));
  drafts.insert(uuid(7), QStringLiteral("edited"));
  onDisk(ChatDrafts::save(drafts, account, &refused));
  EXPECT_EQ(refused, (QHash<QString, QString>{{QStringLiteral("new"), ChatDrafts::tooManyText()}}));
  EXPECT_TRUE(ChatDrafts::tooManyText().contains(QStringLiteral("256 drafts")));
  QHash<QString, QString> loaded = ChatDrafts::load(account);
  EXPECT_EQ(loaded.size(), ChatDrafts::maximumDrafts);
  EXPECT_FALSE(loaded.contains(QStringLiteral("new")));
  EXPECT_EQ(loaded.value(uuid(7)), QStringLiteral("edited"));

  // The emptied entry stays in the map but no longer counts: 255 older texts and the new one make
  // 256 again.
  drafts.insert(uuid(0), QString());  // sent or cleared
  onDisk(ChatDrafts::save(drafts, account, &refused));
  // The map still held the refusal of "new" from the save before, so save has to clear it.
  EXPECT_TRUE(refused.isEmpty());
  loaded = ChatDrafts::load(account);
  EXPECT_EQ(loaded.size(), ChatDrafts::maximumDrafts);
  EXPECT_EQ(loaded.value(QStringLiteral("new")), QStringLiteral("A new 22-character one"));
  onDisk(ChatDrafts::clear(account));
}

// A conversation listed under an id that is no UUID must not stop every
// other draft from being saved: its key is left out of the file.
TEST(ChatDrafts, AKeyThatIsNoConversationIsLeftOutAndTheOthersAreSaved) {
  const QString account = QStringLiteral("acct-bad-key");
  onDisk(ChatDrafts::clear(account));
  // None of these is a UUID or exactly "new"; the case matters for that word, so "NEW" is left out
  // as well.
  for (const QString& key : {QStringLiteral("legacy-7"), QStringLiteral("c-1"), QString(), QStringLiteral("NEW")}) {
    SCOPED_TRACE(key.toStdString());
    EXPECT_EQ(text([&] {
                onDisk(ChatDrafts::save({{key, QStringLiteral("lost")}, {kChat, QStringLiteral("kept")},
                                         {QStringLiteral("new"), QStringLiteral("also kept")}},
                                        account));
              }),
              QString());
    const auto loaded = ChatDrafts::load(account);
    EXPECT_EQ(loaded, (QHash<QString, QString>{{kChat, QStringLiteral("kept")}, {QStringLiteral("new"), QStringLiteral("also kept")}}));
  }
  onDisk(ChatDrafts::clear(account));
}

TEST(ChatDrafts, SavesNonEmptyDraftsSortedAndLoadsThemBack) {
  const QString account = QStringLiteral("acct-round");
  onDisk(ChatDrafts::save({{QStringLiteral("new"), QStringLiteral("hello")}, {kChat, accented(3)}, {uuid(9), QString()}},
                          account));
  QFile file(draftsPath(account));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The exact bytes: kChat begins with 0 and so sorts before "new", the empty draft is absent, and
  // the accents are written as UTF-8, not as escapes.
  EXPECT_EQ(file.readAll(), (QStringLiteral(R"({"%1":"%2","new":"hello"})").arg(kChat, accented(3))).toUtf8());
  struct stat status {};
  ASSERT_EQ(::stat(QFile::encodeName(draftsPath(account)).constData(), &status), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: the owner may read
  // and write, others nothing.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const auto loaded = ChatDrafts::load(account);
  EXPECT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded.value(kChat), accented(3));
  onDisk(ChatDrafts::clear(account));
  EXPECT_TRUE(ChatDrafts::load(account).isEmpty());  // no file: no drafts
  onDisk(ChatDrafts::clear(account));                          // clearing twice is fine
}

TEST(ChatDrafts, DamagedFilesFailToLoadAndAreKept) {
  const QString damaged = QStringLiteral("Saved drafts could not be read. Their file has been preserved.");
  QJsonObject many;
  for (int i = 0; i < 257; ++i) many.insert(uuid(i), QStringLiteral("d"));
  QByteArray big = R"({"new":")";
  // The opening takes 8 bytes and the closing 2, so 1,048,567 letters bring the file to 1,048,577,
  // one byte over 1 MiB.
  big += QByteArray(1048577 - big.size() - 2, 'a');
  big += R"("})";
  ASSERT_EQ(big.size(), 1048577);
  struct Case {
    const char* name;
    QByteArray bytes;
    unsigned mode;
    QString error;
  };
  // Loading is stricter than saving: save leaves out a key such as c-1, while load rejects the
  // whole file for it. The 0644 row holds valid JSON, so its different words come from the
  // permissions.
  const Case cases[] = {
      {"a number among the texts", R"({"new":"a","x":1})", 0600, damaged},
      {"not JSON", "{", 0600, damaged},
      {"an array", "[]", 0600, damaged},
      {"257 entries", QJsonDocument(many).toJson(QJsonDocument::Compact), 0600, damaged},
      {"a key that is not a conversation", R"({"c-1":"a"})", 0600, damaged},
      {"16,001 characters", QJsonDocument(QJsonObject{{"new", accented(16001)}}).toJson(), 0600, damaged},
      {"1,048,577 bytes", big, 0600, damaged},
      {"readable by others", R"({"new":"a"})", 0644, QStringLiteral("The local agent returned an invalid response.")},
      {"empty texts load", R"({"new":""})", 0600, {}},
  };
  const QString account = QStringLiteral("acct-load");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(draftsPath(account), c.bytes, c.mode);
    EXPECT_EQ(text([&] { ChatDrafts::load(account); }), c.error);
    QFile file(draftsPath(account));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), c.bytes);
  }
  // A symbolic link in the file's place is not followed.
  ::unlink(QFile::encodeName(draftsPath(account)).constData());
  const QString target = testing::makePrivateDirectory() + "/elsewhere.json";
  testing::writeFile(target, R"({"new":"a"})");
  // symlink() fails when its path already exists, which is why the last row's file is unlinked
  // first.
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(draftsPath(account)).constData()), 0);
  EXPECT_FALSE(text([&] { ChatDrafts::load(account); }).isEmpty());
}

}  // namespace
}  // namespace sylvarin
