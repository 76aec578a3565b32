// The composer's attachment store: the staging files, the limits of what may
// be attached, and the uploads against the stand-in service over real TLS.
#include "chat/chat_attachments.h"

#include "cloud/account_directory.h"
#include "cloud/cloud_client.h"
#include "cloud/error_description.h"
#include "cloud/multipart_body.h"
#include "memory_credential_store.h"
#include "platform/held_file.h"
#include "platform/run_sync.h"
#include "platform/sha256.h"
#include "platform/strict_uuid.h"
#include "stand_in_service.h"
#include "support/temporary_home.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

// The printer has to be in the namespace of QString, because the test library finds it by
// argument-dependent lookup. The macros open that namespace when Qt was built with one.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace sylvarin {
namespace {

using testing::makePrivateDirectory;
using testing::MemoryCredentialStore;
using testing::StandInService;
using testing::writeFile;

// An empty optional means the composer of a chat that has no conversation id yet. Its draft is
// stored under the key "new" and not under its work id.
const std::optional<QString> newChat;

const QString invalidText = QStringLiteral("The local agent returned an invalid response.");
const QString unchangedText = QStringLiteral("Choose a nonempty, unchanged file smaller than 50 MB.");
// Two texts cover unusable files. This one is for a path that is a link or leads nowhere; the one
// above is for what was found there but is empty, too large, changing or not a plain file.
const QString regularText = QStringLiteral("Choose a regular file.");
const QString nameText = QStringLiteral("Choose a filename without control characters or quotes.");
const QString unverifiedText = QStringLiteral("The attachment upload could not be verified. Retry the same file.");
const QString deletingText = QStringLiteral("Finish deleting this chat before adding files.");
const QString waitText = QStringLiteral("Wait for the selected files to finish loading.");

// Suits the calls that throw, such as ready, sent, retire and configure. Adding and removing files
// report through store.error() instead, so tests of those read that text.
template <typename F>
QString failureText(F&& work) {
  try {
    work();
  } catch (...) {
    return describeError(std::current_exception());
  }
  return QString();
}

// This folder holds the index drafts.json and one copy per attached file, named by the file's id
// with the ending .bin.
QString stagingDirectory(const QString& account) {
  return AgentRuntime::accountDirectory(account) + QStringLiteral("/ChatAttachments");
}

// A random name gives each test its own staging folder, so counts of staged copies are not
// disturbed by other tests.
QString uniqueAccount() { return QStringLiteral("acct-") + randomUuidString(); }

// A file of `size` bytes of a repeating pattern.
QString makeFile(const QString& folder, const QString& name, qint64 size, char fill = 'x') {
  const QString path = folder + QLatin1Char('/') + name;
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  const QByteArray block(1 << 20, fill);
  qint64 left = size;
  while (left > 0) {
    // The block is 1 MiB and the last piece may be shorter: 50 MiB and one byte takes 50 full
    // blocks and then a single byte. A size of 0 skips the loop and leaves an empty file.
    const qint64 n = qMin<qint64>(left, block.size());
    file.write(block.constData(), n);
    left -= n;
  }
  // Closing flushes what the file object still buffers, so the store sees the full size when it
  // opens the path.
  file.close();
  return path;
}

// Answers each openFiles with the next queued choice.
class ScriptedPicker : public FilePicker {
 public:
  // Choices are taken from the front in the order they were queued. An entry without a value
  // stands for a cancelled dialog.
  std::deque<std::optional<QStringList>> answers;
  int opened = 0;
  void openFiles(const OpenRequest& request, Done done) override {
    ++opened;
    EXPECT_TRUE(request.multiple);
    // With nothing queued the answer stays empty, so an unexpected opening looks like a cancel.
    // The counter still records it, and tests can check that count.
    std::optional<QStringList> answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    // The answer is given before openFiles returns, so the store must be able to take it while its
    // own call to the picker is still running.
    done(answer);
  }
  void saveFile(const SaveRequest&, Done done) override { done(std::nullopt); }
};

// Waits on the event loop until the store is no longer busy.
void settle(ChatAttachments& store) {
  // The 20 seconds only keep a stuck store from hanging the run. When they pass, the function
  // returns as usual and the checks that follow have to show the failure.
  QDeadlineTimer deadline(20000);
  // Choosing files gives the test nothing to wait on, so it polls the busy flag while the event
  // loop carries the work forward.
  while (store.busy() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  // One more round delivers events that the last step may have posted while it cleared the busy
  // flag.
  QCoreApplication::processEvents();
}

TEST(ChatAttachmentBody, IsTheExactMultipartLayout) {
  // The upload uses the file's id as part of its boundary, so a fixed id makes every byte of the
  // body predictable.
  ChatAttachment file{QStringLiteral("0b7e2a4c-4c1b-4b8a-9f00-3a7d1c2e5f60"), QStringLiteral("Notes é.txt"), 3,
                      QString(), false, {}};
  QString type;
  // The content itself ends in a line break. It must stay in the body next to the line break that
  // belongs to the closing boundary, or the service would store a shorter file.
  const QByteArray body = ChatAttachments::uploadBody(file, "a\r\n", &type);
  EXPECT_EQ(type, QStringLiteral("multipart/form-data; boundary=Sylvarin0b7e2a4c-4c1b-4b8a-9f00-3a7d1c2e5f60"));
  // The name goes into the header as raw UTF-8, with é as the bytes c3 a9, and neither escapes nor
  // a second encoded name are added.
  EXPECT_EQ(body, QByteArray("--Sylvarin0b7e2a4c-4c1b-4b8a-9f00-3a7d1c2e5f60\r\n"
                             "Content-Disposition: form-data; name=\"file\"; filename=\"Notes \xc3\xa9.txt\"\r\n"
                             "Content-Type: application/octet-stream\r\n"
                             "\r\n"
                             "a\r\n"
                             "\r\n--Sylvarin0b7e2a4c-4c1b-4b8a-9f00-3a7d1c2e5f60--\r\n"));
}

TEST(ChatAttachmentBody, NamesThatCannotStandInTheHeaderAreRefused) {
  struct Row {
    const char* name;
    QString value;
    bool accepted;
  };
  // The limit counts UTF-8 bytes, not characters. 120 letters of two bytes reach 240 and pass,
  // while 239 plain letters and one é are only 240 characters but 241 bytes, and are refused.
  // Quotes, backslashes and control characters are refused because they would break the quoted
  // header value.
  const Row rows[] = {
      {"240 bytes", QString(240, QLatin1Char('a')), true},
      {"240 bytes of two-byte letters", QString(120, QChar(0xe9)), true},
      {"241 bytes", QString(241, QLatin1Char('a')), false},
      {"241 bytes ending in a two-byte letter", QString(239, QLatin1Char('a')) + QChar(0xe9), false},
      {"empty", QString(), false},
      {"a double quote", QStringLiteral("a\"b"), false},
      {"a tab", QStringLiteral("a\tb"), false},
      {"a line feed", QStringLiteral("a\nb"), false},
      {"DEL", QStringLiteral("a\x7f"), false},
      {"a trailing backslash", QStringLiteral("name\\"), false},
      {"a backslash inside", QStringLiteral("a\\b"), false},
      {"a lone surrogate", QString(QChar(0xd800)), false},
      {"spaces and punctuation", QStringLiteral("Q3 report (final) - v2.pdf"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ChatAttachments::isAcceptableName(row.value), row.accepted);
  }
}

// The store here has no cloud, so these tests cover only what happens on the local disk. Files
// count as never uploaded unless a planted index says otherwise.
class ChatAttachmentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    account = uniqueAccount();
    // Binding the store to an account comes first, because an unbound store stages nothing.
    store.configure(account, randomUuid());
    folder = makePrivateDirectory(QStringLiteral("chosen"));
  }
  // Counts the copies alone; the index in the same folder has another ending.
  QStringList staged() const {
    return QDir(stagingDirectory(account)).entryList({QStringLiteral("*.bin")}, QDir::Files);
  }
  ChatAttachments store{nullptr};
  QString account;
  QString folder;
};

TEST_F(ChatAttachmentFiles, AcceptsOnlyNonemptyRegularFilesUpTo50MiBUnderSafeNames) {
  // The pair sits on both sides of the limit: exactly the maximum is accepted and one byte more is
  // refused.
  const QString big = makeFile(folder, QStringLiteral("exact.bin"), ChatAttachments::maximumFileSize);
  const QString over = makeFile(folder, QStringLiteral("over.bin"), ChatAttachments::maximumFileSize + 1);
  const QString empty = makeFile(folder, QStringLiteral("empty.txt"), 0);
  const QString small = makeFile(folder, QStringLiteral("small.txt"), 5);
  // The link leads to a file that would be accepted, so its refusal can only be due to the link.
  ASSERT_EQ(::symlink(small.toUtf8().constData(), (folder + "/link.txt").toUtf8().constData()), 0);
  ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("directory")));
  // No one writes to this pipe, so a plain blocking open for reading would never return. The row
  // passes only if the store looks at the file type without waiting.
  ASSERT_EQ(::mkfifo((folder + "/fifo").toUtf8().constData(), 0600), 0);
  const QString longName = makeFile(folder, QString(240, QLatin1Char('n')), 5);
  struct Row {
    const char* name;
    QString path;
    QString error;  // empty: staged
  };
  // The last four names belong to files that were never made. They still get the name's text and
  // not the one for a missing file, which shows that the name is judged before the disk is
  // touched.
  const Row rows[] = {
      {"exactly 50 MiB", big, QString()},
      {"50 MiB and one byte", over, unchangedText},
      {"an empty file", empty, unchangedText},
      {"a directory", folder + "/directory", unchangedText},
      {"a FIFO (never blocks)", folder + "/fifo", unchangedText},
      {"a symbolic link", folder + "/link.txt", regularText},
      {"a missing file", folder + "/missing.txt", regularText},
      {"a name of 240 bytes", longName, QString()},
      {"a name of 241 bytes", folder + "/" + QString(241, QLatin1Char('n')), nameText},
      {"a double quote", folder + "/a\"b.txt", nameText},
      {"a tab", folder + "/a\tb.txt", nameText},
      {"a backslash", folder + "/a\\.txt", nameText},
  };
  // Counts the accepted rows so far. Comparing it with the draft and with the folder after each
  // row shows that a refused file leaves neither an entry nor a stray copy.
  int expected = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runSync(store.add({row.path}, newChat));
    EXPECT_FALSE(store.busy());
    // The row with 240 bytes follows several failures and expects no text, so a successful add
    // must also clear the error left by an earlier one.
    EXPECT_EQ(store.error(), row.error);
    if (row.error.isEmpty()) ++expected;
    EXPECT_EQ(store.files(newChat).size(), expected);
    EXPECT_EQ(staged().size(), expected);
  }
  const QList<ChatAttachment> files = store.files(newChat);
  ASSERT_EQ(files.size(), 2);
  EXPECT_EQ(files[0].name, QStringLiteral("exact.bin"));
  EXPECT_EQ(files[0].size, ChatAttachments::maximumFileSize);
  QFile copy(stagingDirectory(account) + "/" + files[1].id + ".bin");
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.readAll(), QByteArray(5, 'x'));
  // The copy may hold private content, so neither the group nor others may read it, whatever the
  // mode of the original was.
  EXPECT_EQ(copy.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
  EXPECT_EQ(files[1].sha256, sha256Hex(QByteArray(5, 'x')));
  EXPECT_TRUE(isStrictUuid(files[1].id));

  // The 100 MiB total counts every draft: a second 50 MiB file elsewhere
  // reaches it exactly, and one more byte anywhere is refused.
  runSync(store.remove(files[1], newChat));
  ASSERT_EQ(store.files(newChat).size(), 1);
  const QString conversation = randomUuidString();
  runSync(store.add({big}, conversation));
  EXPECT_EQ(store.error(), QString());
  runSync(store.add({makeFile(folder, QStringLiteral("one.txt"), 1)}, conversation));
  EXPECT_EQ(store.error(), QStringLiteral("Attach up to 100 MB at a time."));
  EXPECT_EQ(store.files(conversation).size(), 1);
  // Marking the first 50 MiB as sent releases them from the total. The one-byte file that was
  // refused a moment ago now fits.
  runSync(store.sent(store.drafts().value(QStringLiteral("new")).workID, {files[0].id}));
  runSync(store.add({makeFile(folder, QStringLiteral("one.txt"), 1)}, conversation));
  EXPECT_EQ(store.error(), QString());
  EXPECT_EQ(store.files(conversation).size(), 2);
}

TEST_F(ChatAttachmentFiles, AFileChangedWhileReadIsRefused) {
  const QString path = makeFile(folder, QStringLiteral("moving.bin"), 32 << 20);
  // Another process keeps changing the file's times while it is read; any
  // change between the two looks at it must refuse the copy.
  std::atomic<bool> stop{false};
  std::thread toucher([&] {
    const QByteArray native = path.toUtf8();
    long n = 0;
    while (!stop) {
      // The access time is left alone and the modification time gets a new nanosecond value on
      // each pass, so two looks at the file at different moments are meant to differ although its
      // bytes never change.
      const timespec times[2] = {{0, UTIME_OMIT}, {1000000, (n++ % 999999999)}};
      ::utimensat(AT_FDCWD, native.constData(), times, 0);
    }
  });
  QStringList failures;
  // The change has to fall between the two looks, which depends on timing, so up to five tries are
  // made and the first refusal ends them.
  for (int attempt = 0; attempt < 5 && failures.isEmpty(); ++attempt) {
    const QString text = failureText([&] { ChatAttachments::snapshot(path); });
    if (!text.isEmpty()) failures.append(text);
  }
  // The flag must be set before the join, or the thread would never end. Both come before the
  // assertion, because leaving the test with a running thread would terminate the program.
  stop = true;
  toucher.join();
  ASSERT_FALSE(failures.isEmpty());
  EXPECT_EQ(failures.first(), unchangedText);
  // Left alone, the same file is taken.
  EXPECT_EQ(ChatAttachments::snapshot(path).bytes.size(), 32 << 20);
}

TEST_F(ChatAttachmentFiles, ChoosingTwelveFilesStagesTenAndSaysWhy) {
  auto picker = std::make_shared<ScriptedPicker>();
  store.setFilePicker(picker);
  QStringList paths;
  // The sizes run from 1 to 12 bytes, since a file of 0 bytes would be refused for being empty and
  // spoil the count.
  for (int i = 0; i < 12; ++i) paths.append(makeFile(folder, QStringLiteral("f%1.txt").arg(i), i + 1));
  picker->answers.push_back(std::nullopt);  // the owner cancels first
  store.choose(newChat);
  settle(store);
  EXPECT_TRUE(store.files(newChat).isEmpty());
  picker->answers.push_back(paths);
  store.choose(newChat);
  settle(store);
  EXPECT_EQ(store.error(), QStringLiteral("Attach up to 10 files at a time."));
  const QList<ChatAttachment> files = store.files(newChat);
  // The surplus does not undo the rest. The first ten are staged in the order chosen, and the
  // error speaks for the two left out.
  ASSERT_EQ(files.size(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(files[i].name, QStringLiteral("f%1.txt").arg(i));
  EXPECT_EQ(staged().size(), 10);
  // One opening for the cancelled dialog and one for the real choice, so neither a cancel nor the
  // limit opens the dialog again by itself.
  EXPECT_EQ(picker->opened, 2);

  // The index on disk reloads to the same drafts.
  ChatAttachments again(nullptr);
  // A second store bound to the same account has only the disk to read from, so equal drafts prove
  // that the index holds everything a draft needs.
  again.configure(account, randomUuid());
  EXPECT_EQ(again.drafts(), store.drafts());
}

TEST_F(ChatAttachmentFiles, KeysFollowTheNewDraftAndSentOrRetireForgetFiles) {
  // ready() of a new composer makes its work id once.
  const ChatAttachments::Prepared first = runSync(store.ready(newChat));
  EXPECT_TRUE(isStrictUuid(first.workID));
  EXPECT_TRUE(first.ids.isEmpty());
  // The work id is made once and kept in the draft. If it changed between calls, files uploaded
  // under the first id would not belong to the message sent later.
  EXPECT_EQ(runSync(store.ready(newChat)).workID, first.workID);

  runSync(store.add({makeFile(folder, QStringLiteral("a.txt"), 3)}, newChat));
  // The conversation created from the "new" composer keeps its files.
  EXPECT_EQ(store.files(first.workID), store.files(newChat));
  EXPECT_EQ(store.files(first.workID).size(), 1);

  // Removing the last file leaves an empty draft; sent() drops a draft it
  // empties, with its staged copies.
  const ChatAttachment a = store.files(newChat).first();
  runSync(store.remove(a, newChat));
  // An empty draft stays because it still holds the work id of the composer. Only the copy on disk
  // goes with the file.
  EXPECT_TRUE(store.drafts().contains(QStringLiteral("new")));
  EXPECT_TRUE(staged().isEmpty());
  runSync(store.add({makeFile(folder, QStringLiteral("b.txt"), 3)}, newChat));
  const ChatAttachment b = store.files(newChat).first();
  // The draft is named by its work id here although it is stored under "new", so sent has to find
  // it by that id.
  runSync(store.sent(first.workID, {b.id}));
  EXPECT_FALSE(store.drafts().contains(QStringLiteral("new")));
  EXPECT_TRUE(staged().isEmpty());

  // retire() refuses when another draft holds one of the ids, and still
  // retires the work id: nothing more can be added to that chat.
  const QString doomed = randomUuidString();
  const QString other = randomUuidString();
  runSync(store.add({makeFile(folder, QStringLiteral("c.txt"), 3)}, doomed));
  runSync(store.add({makeFile(folder, QStringLiteral("d.txt"), 3)}, other));
  const QString foreign = store.files(other).first().id;
  // The id belongs to the other chat, so deleting by it would take away a file that is still
  // waiting to be sent there.
  EXPECT_EQ(failureText([&] { runSync(store.retire(doomed, {foreign})); }), invalidText);
  EXPECT_EQ(store.files(doomed).size(), 1);
  EXPECT_EQ(staged().size(), 2);
  // The chat is marked as retired even though the call failed. Files cannot be added while its
  // deletion is unfinished, and the deletion can be tried again.
  EXPECT_TRUE(store.retiredWorkIDs().contains(doomed));
  auto picker = std::make_shared<ScriptedPicker>();
  store.setFilePicker(picker);
  store.choose(doomed);
  // For a retired chat choose does nothing and throws nothing, so the dialog must not appear. The
  // next line shows that ready does report the reason.
  EXPECT_EQ(picker->opened, 0);
  EXPECT_EQ(failureText([&] { runSync(store.ready(doomed)); }), deletingText);
  EXPECT_FALSE(store.busy());

  // With its own ids it deletes the chat's draft and copies.
  runSync(store.retire(doomed, {}));
  EXPECT_TRUE(store.files(doomed).isEmpty());
  EXPECT_EQ(staged().size(), 1);
  EXPECT_EQ(failureText([&] { runSync(store.retire(QStringLiteral("NOT-A-UUID"), {})); }), invalidText);

  // A staged copy changed on disk is caught before it is sent.
  const ChatAttachment d = store.files(other).first();
  const QString copy = stagingDirectory(account) + "/" + d.id + ".bin";
  // The owner is given write access first, so that the change below works whatever mode the store
  // gave its copy.
  ASSERT_EQ(::chmod(copy.toUtf8().constData(), 0600), 0);
  // The new content has three bytes like the old one, so the size cannot betray the change and the
  // digest has to be compared.
  writeFile(copy, "zzz", 0600);
  EXPECT_EQ(failureText([&] { runSync(store.ready(other)); }),
            QStringLiteral("The saved attachment changed. Review it before sending."));
  EXPECT_FALSE(store.busy());
}

// A draft without files only holds one of the limited places: it goes when
// found at start, and when the composer's send has settled. At the limit the
// owner reads the limit's own sentence.
TEST_F(ChatAttachmentFiles, EmptyDraftsGoAndTheLimitOfDraftsSaysSo) {
  const QString digest = QString(64, QLatin1Char('a'));
  // The planted files are marked as uploaded. That lets ready accept them although this store has
  // no cloud and no copies of them were staged.
  const auto draft = [&](const QString& work, int files) {
    QJsonArray list;
    for (int i = 0; i < files; ++i)
      list.append(QJsonObject{{"id", randomUuidString()}, {"name", "a"}, {"size", 1}, {"sha256", digest},
                              {"uploaded", true}, {"fields", QJsonObject{}}});
    return QJsonObject{{"workID", work}, {"files", list}};
  };
  const QString full = randomUuidString();
  const QString empty = randomUuidString();
  // The index is valid in every respect and two of its three drafts have no files, so any draft
  // that goes missing was dropped for being empty.
  QJsonObject index{{"new", draft(randomUuidString(), 0)}, {empty, draft(empty, 0)}, {full, draft(full, 1)}};
  const QString indexPath = stagingDirectory(account) + "/drafts.json";
  writeFile(indexPath, QJsonDocument(index).toJson(QJsonDocument::Compact), 0600);
  store.configure(account, randomUuid());
  EXPECT_EQ(QStringList(store.drafts().keys()), QStringList{full});
  store.reset();
  store.configure(account, randomUuid());
  EXPECT_EQ(QStringList(store.drafts().keys()), QStringList{full}) << "the pruned index was saved";

  // The composer's empty draft goes once its send has settled; one with
  // files stays.
  EXPECT_TRUE(runSync(store.ready(empty)).ids.isEmpty());
  // Asking for a chat without a draft creates one, which is how an empty draft comes about during
  // normal use.
  EXPECT_TRUE(store.drafts().contains(empty));
  // Both calls are made after the send has settled. The one for the chat with a file must change
  // nothing, or its attachment would be lost.
  store.dropIfEmpty(empty);
  store.dropIfEmpty(full);
  EXPECT_EQ(QStringList(store.drafts().keys()), QStringList{full});

  // 256 drafts with files: a chat without one cannot make a draft, and says
  // why.
  QJsonObject limit;
  for (int i = 0; i < ChatAttachments::maximumDrafts; ++i) {
    const QString id = randomUuidString();
    // The key and the work id are the same, as the index requires for every draft not stored under
    // "new". Each draft has a file so that it is not pruned on loading.
    limit.insert(id, draft(id, 1));
  }
  // The store's own changes are on the disk before the test writes the file
  // behind its back.
  HeldFile::flushAll();
  writeFile(indexPath, QJsonDocument(limit).toJson(QJsonDocument::Compact), 0600);
  store.configure(account, randomUuid());
  ASSERT_EQ(store.drafts().size(), ChatAttachments::maximumDrafts);
  const QString limitText =
      QStringLiteral("Too many chats have files waiting to be sent. Send or remove the files of another chat first.");
  // The limit is reported in two ways: ready throws it, while add records it in the store. In
  // neither case may a draft be added.
  EXPECT_EQ(failureText([&] { runSync(store.ready(randomUuidString())); }), limitText);
  runSync(store.add({makeFile(folder, QStringLiteral("a.txt"), 3)}, randomUuidString()));
  EXPECT_EQ(store.error(), limitText);
  EXPECT_EQ(store.drafts().size(), ChatAttachments::maximumDrafts);
  // A chat that has its draft still gets on.
  EXPECT_EQ(runSync(store.ready(limit.keys().first())).ids.size(), 1);
}

// One broken entry rejects the whole index. The store stays unbound with no drafts instead of
// keeping the readable part, and an unbound store refuses to prepare a message.
TEST(ChatAttachmentIndex, ADamagedIndexLeavesTheStoreUnbound) {
  const QString good = QStringLiteral("0b7e2a4c-4c1b-4b8a-9f00-3a7d1c2e5f60");
  const QString goodFile = QStringLiteral("1c7e2a4c-4c1b-4b8a-9f00-3a7d1c2e5f61");
  const QString digest = QString(64, QLatin1Char('a'));
  const auto file = [&](const QString& id, qint64 size, const QString& sha, const QString& name) {
    return QJsonObject{{"id", id}, {"name", name}, {"size", size}, {"sha256", sha}, {"uploaded", false},
                       {"fields", QJsonObject{}}};
  };
  const auto draft = [](const QString& work, const QJsonArray& files) {
    return QJsonObject{{"workID", work}, {"files", files}};
  };
  QJsonObject many;
  // The random keys are inserted first and then given drafts that repeat them as work ids. The
  // entries are thus valid, and only their number, 257 against a limit of 256, is wrong.
  for (int i = 0; i < 257; ++i) many.insert(randomUuidString(), QJsonValue());
  for (auto it = many.begin(); it != many.end(); ++it) it.value() = draft(it.key(), {});
  QJsonArray eleven;
  // Each of the eleven files is valid and has its own id, so only the limit of ten per draft can
  // refuse them.
  for (int i = 0; i < 11; ++i) eleven.append(file(randomUuidString(), 1, digest, "a"));
  QJsonObject missingMember = file(goodFile, 1, digest, "a");
  missingMember.remove("fields");
  struct Row {
    const char* name;
    QByteArray bytes;
    QString error;
  };
  const auto json = [](const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };
  // The last row is the control: it has the same shape as the damaged ones and loads. It also
  // shows that the key "new" is excused from the rule that a key equals its work id.
  const Row rows[] = {
      {"257 drafts", json(many), invalidText},
      {"a key in capitals", json({{good.toUpper(), draft(good.toUpper(), {})}}), invalidText},
      {"a key that is not its work id", json({{good, draft(randomUuidString(), {})}}), invalidText},
      {"an uppercase digest digit",
       json({{"new", draft(good, {file(goodFile, 1, QString(63, 'a') + "A", "a")})}}), invalidText},
      {"eleven files", json({{"new", draft(good, eleven)}}), invalidText},
      {"a file of no bytes", json({{"new", draft(good, {file(goodFile, 0, digest, "a")})}}), invalidText},
      {"a name with a quote", json({{"new", draft(good, {file(goodFile, 1, digest, "a\"")})}}), invalidText},
      {"one file id in two drafts",
       json({{"new", draft(good, {file(goodFile, 1, digest, "a")})},
             {goodFile, draft(goodFile, {file(goodFile, 1, digest, "b")})}}),
       invalidText},
      {"a member missing", json({{"new", draft(good, {missingMember})}}), invalidText},
      {"not JSON", "{\"new\":", invalidText},
      {"a valid index", json({{"new", draft(good, {file(goodFile, 1, digest, "a")})}}), QString()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString account = uniqueAccount();
    // The folder is made before the store exists, so that the index is in place at the first
    // configure. It is then closed to others, because an open folder would be refused before the
    // index is read.
    QDir().mkpath(stagingDirectory(account));
    ::chmod(stagingDirectory(account).toUtf8().constData(), 0700);
    writeFile(stagingDirectory(account) + "/drafts.json", row.bytes, 0600);
    ChatAttachments store(nullptr);
    EXPECT_EQ(failureText([&] { store.configure(account, randomUuid()); }), row.error);
    EXPECT_EQ(store.isBound(), row.error.isEmpty());
    // The valid index holds one draft, so having no drafts must go together with having failed to
    // load.
    EXPECT_EQ(store.drafts().isEmpty(), !row.error.isEmpty());
    if (!row.error.isEmpty()) {
      // The text asks to wait, since a store without a loaded index cannot know which files belong
      // to the message.
      EXPECT_EQ(failureText([&] { runSync(store.ready(newChat)); }), waitText);
    }
  }

  // A readable index for others, or a staging folder others can enter, is
  // not trusted.
  const QString account = uniqueAccount();
  ChatAttachments store(nullptr);
  store.configure(account, randomUuid());
  ::chmod((stagingDirectory(account) + "/drafts.json").toUtf8().constData(), 0644);
  // An empty object is a valid index, so the mode alone must cause the refusal.
  writeFile(stagingDirectory(account) + "/drafts.json", "{}", 0644);
  EXPECT_EQ(failureText([&] { store.configure(account, randomUuid()); }), invalidText);
  ::unlink((stagingDirectory(account) + "/drafts.json").toUtf8().constData());
  ::chmod(stagingDirectory(account).toUtf8().constData(), 0750);
  // The index was removed just before, which leaves the folder's group access as the only reason.
  // The text differs from the one for a bad index.
  EXPECT_EQ(failureText([&] { store.configure(account, randomUuid()); }), QStringLiteral("Reconnect the local agent."));
  EXPECT_FALSE(store.isBound());
  // Unbound, nothing is staged, sent or retired.
  runSync(store.add({QStringLiteral("/etc/hostname")}, newChat));
  // Without a binding add is ignored in silence and sets no error. The two calls below throw
  // instead, because their callers must not go on as if the files had been dealt with.
  EXPECT_TRUE(store.drafts().isEmpty());
  EXPECT_EQ(store.error(), QString());
  EXPECT_EQ(failureText([&] { runSync(store.sent(randomUuidString(), {})); }),
            QStringLiteral("Review the saved attachments before completing this message."));
  EXPECT_EQ(failureText([&] { runSync(store.retire(randomUuidString(), {})); }), invalidText);
}

// Uploads against the stand-in over TLS.
class ChatAttachmentUploads : public ::testing::Test {
 protected:
  // One service serves the whole group of tests, so its stored files and its log outlive a single
  // test. Tests therefore clear the log before counting and use random chat ids.
  static void SetUpTestSuite() { service = new StandInService(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(service->started());
    // Fault rules stay with the service until they are used or replaced, so those of an earlier
    // test must not meet the login below.
    service->setFaults({});
    cloud = service->makeCloud(keyring.store());
    const QJsonObject reply = runSync(cloud->json(
        QStringLiteral("/api/login"), QStringLiteral("POST"),
        QJsonObject{{"email", StandInService::demoEmail}, {"password", StandInService::demoPassword}}));
    ASSERT_TRUE(reply.value("authenticated").toBool());
    store = std::make_unique<ChatAttachments>(cloud.get());
    // The store takes the account and the id of the session that the login has just set up, so the
    // login must come first.
    store->configure(cloud->sessionBinding().account, cloud->sessionBinding().id);
    folder = makePrivateDirectory(QStringLiteral("chosen"));
  }
  QJsonArray composer() {
    return service->control("GET", QStringLiteral("/__control/chatfiles")).value("composer").toArray();
  }
  QJsonArray composerUploads() {
    return service->control("GET", QStringLiteral("/__control/chatfiles")).value("composer_uploads").toArray();
  }
  // Counts what the service has logged since the last clearing, which makes it a measure of real
  // requests and not of calls made to the store.
  int requests(const QString& method, const QString& prefix) {
    int n = 0;
    for (const QJsonValue& entry : service->log()) {
      const QJsonObject e = entry.toObject();
      if (e.value("method").toString() == method && e.value("path").toString().startsWith(prefix)) ++n;
    }
    return n;
  }
  // A rule applies to one request unless told otherwise. The lost-reply case below passes 0 to
  // have it apply to every attempt.
  static QJsonObject rule(const QString& method, const QString& path, const QJsonObject& action, int times = 1) {
    return {{"method", method}, {"path", path}, {"action", action}, {"times", times}};
  }

  static inline StandInService* service = nullptr;
  MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> cloud;
  // Members are destroyed in reverse order, so the store goes before the cloud whose plain pointer
  // it holds, and the cloud goes before the credential store.
  std::unique_ptr<ChatAttachments> store;
  QString folder;
};

TEST_F(ChatAttachmentUploads, ReadyUploadsEachFileOnceAndKeepsTheVerifiedRecord) {
  runSync(store->add({makeFile(folder, QStringLiteral("plan.txt"), 10, 'p'),
                      makeFile(folder, QStringLiteral("budget é.csv"), 20, 'b')},
                     newChat));
  ASSERT_EQ(store->error(), QString());
  const QList<ChatAttachment> files = store->files(newChat);
  ASSERT_EQ(files.size(), 2);
  // Cleared after staging and before the first ready, so the count of uploads at the end covers
  // both calls to ready.
  service->clearLog();

  const ChatAttachments::Prepared prepared = runSync(store->ready(newChat));
  EXPECT_EQ(prepared.workID, store->drafts().value("new").workID);
  EXPECT_EQ(prepared.ids, (QStringList{files[0].id, files[1].id}));
  const QJsonArray uploads = composerUploads();
  // The list may hold more than this test's uploads, so only a lower bound is checked and the last
  // entry is the one examined.
  ASSERT_GE(uploads.size(), 2);
  const QJsonObject last = uploads.last().toObject();
  EXPECT_EQ(last.value("name").toString(), QStringLiteral("budget é.csv"));
  EXPECT_EQ(last.value("boundary").toString(), QStringLiteral("Sylvarin") + files[1].id);
  EXPECT_EQ(last.value("sha256").toString(), files[1].sha256);
  EXPECT_EQ(last.value("work_id").toString(), prepared.workID);
  // After a confirmed upload the record keeps the text members of the service's reply, to be used
  // with the message later.
  for (const ChatAttachment& file : store->files(newChat)) {
    EXPECT_TRUE(file.uploaded);
    EXPECT_EQ(file.fields.value("id"), file.id);
    EXPECT_EQ(file.fields.value("kind"), QStringLiteral("file"));
    EXPECT_FALSE(file.fields.contains("size"));  // a number, not a string
  }
  // The uploaded state is on disk.
  ChatAttachments reloaded(cloud.get());
  // A second store reads the index from disk, so a restart after the upload does not have to send
  // the file again.
  reloaded.configure(cloud->sessionBinding().account, cloud->sessionBinding().id);
  EXPECT_TRUE(reloaded.files(newChat).first().uploaded);
  // Nothing is read or sent again.
  EXPECT_EQ(runSync(store->ready(newChat)).ids, prepared.ids);
  // Two files and two calls to ready make two uploads in all, so the second call must have relied
  // on the saved state.
  EXPECT_EQ(requests("PUT", "/api/chat-files/"), 2);
}

TEST_F(ChatAttachmentUploads, OnlyAnEchoOfIdWorkIdSizeAndDigestSettlesAnUpload) {
  runSync(store->add({makeFile(folder, QStringLiteral("a.txt"), 7)}, newChat));
  const ChatAttachment file = store->files(newChat).first();
  const QString work = store->drafts().value("new").workID;
  const QString path = "/api/chat-files/" + work + "/" + file.id;
  // This is the reply that would be accepted. Each row below changes one member of it or replaces
  // its form, so a loose comparison of any member would show up.
  const QJsonObject echo{{"id", file.id}, {"work_id", work}, {"size", 7}, {"sha256", file.sha256}};
  const auto with = [&](const char* key, const QJsonValue& value) {
    QJsonObject o = echo;
    o.insert(key, value);
    return QJsonObject{{"file", o}};
  };
  struct Row {
    const char* name;
    QJsonObject action;
    QString error;
  };
  // Type matters as much as value: 7 as text, true and 7.5 must not pass for the number 7. The
  // refusal with status 500 is the exception in the table, since it keeps the service's own words.
  const Row rows[] = {
      {"no file", {{"status", 200}, {"body", QJsonObject{{"id", file.id}}}}, unverifiedText},
      {"file is not an object", {{"status", 200}, {"body", QJsonObject{{"file", "x"}}}}, unverifiedText},
      {"a size that is a string", {{"status", 200}, {"body", with("size", "7")}}, unverifiedText},
      {"a size that is a Boolean", {{"status", 200}, {"body", with("size", true)}}, unverifiedText},
      {"a size of 7.5", {{"status", 200}, {"body", with("size", 7.5)}}, unverifiedText},
      {"another size", {{"status", 200}, {"body", with("size", 8)}}, unverifiedText},
      {"another id", {{"status", 200}, {"body", with("id", randomUuidString())}}, unverifiedText},
      {"another work id", {{"status", 200}, {"body", with("work_id", randomUuidString())}}, unverifiedText},
      {"an uppercase digest", {{"status", 200}, {"body", with("sha256", file.sha256.toUpper())}}, unverifiedText},
      {"an array", {{"status", 200}, {"body", "[]"}}, unverifiedText},
      {"not JSON", {{"malformed", true}}, unverifiedText},
      {"a refusal", {{"status", 500}, {"body", QJsonObject{{"error", "The service failed."}}}},
       QStringLiteral("The service failed.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rule is used up by one upload. Because the file stays marked as not uploaded, the next
    // row makes ready send it again and meets its own rule.
    service->setFaults({rule("PUT", path, row.action)});
    EXPECT_EQ(failureText([&] { runSync(store->ready(newChat)); }), row.error);
    EXPECT_FALSE(store->busy());
    EXPECT_FALSE(store->files(newChat).first().uploaded);
  }
  // The reply lost after the service stored the file: the retry puts the
  // same id and bytes again and the service confirms it.
  // (The network layer may repeat a PUT whose connection closed: every
  // attempt loses its reply.)
  service->setFaults({rule("PUT", path, {{"drop", true}}, 0)});
  // Only the presence of a text is checked, as the wording depends on how the network layer
  // reports the closed connection.
  EXPECT_FALSE(failureText([&] { runSync(store->ready(newChat)); }).isEmpty());
  EXPECT_EQ(composer().size() >= 1, true);
  service->setFaults({});
  // The retry uses the saved id and the same bytes, so repeating an upload the service already
  // holds ends in a confirmation and not in a second file.
  EXPECT_EQ(runSync(store->ready(newChat)).ids, QStringList{file.id});
  EXPECT_TRUE(store->files(newChat).first().uploaded);
}

TEST_F(ChatAttachmentUploads, RemovingDeletesAtTheServiceAndAMissingFileCountsAsRemoved) {
  const QString chat = randomUuidString();
  runSync(store->add({makeFile(folder, QStringLiteral("a.txt"), 3), makeFile(folder, QStringLiteral("b.txt"), 4),
                      makeFile(folder, QStringLiteral("c.txt"), 5)},
                     chat));
  // The files are uploaded first because only those have to be deleted at the service when they
  // are removed here.
  runSync(store->ready(chat));
  QList<ChatAttachment> files = store->files(chat);
  ASSERT_EQ(files.size(), 3);
  const auto atService = [&](const QString& id) {
    for (const QJsonValue& v : composer())
      if (v.toObject().value("id").toString() == id) return true;
    return false;
  };
  ASSERT_TRUE(atService(files[0].id));

  // A refusal keeps the file, with the refusal's text.
  const QString first = "/api/chat-files/" + chat + "/" + files[0].id;
  service->setFaults({rule("DELETE", first, {{"status", 503}, {"body", QJsonObject{{"error", "Try later."}}}})});
  // Removing does not throw. The refusal is put in the store's error, and the file must stay, or a
  // copy at the service would be left that no draft knows of.
  runSync(store->remove(files[0], chat));
  EXPECT_EQ(store->error(), QStringLiteral("Try later."));
  EXPECT_EQ(store->files(chat).size(), 3);
  // A reply that is not an object keeps it too.
  service->setFaults({rule("DELETE", first, {{"status", 200}, {"body", "[]"}})});
  runSync(store->remove(files[0], chat));
  EXPECT_EQ(store->error(), QStringLiteral("Invalid cloud response."));
  EXPECT_EQ(store->files(chat).size(), 3);

  service->setFaults({});
  runSync(store->remove(files[0], chat));
  EXPECT_EQ(store->error(), QString());
  EXPECT_FALSE(atService(files[0].id));
  EXPECT_EQ(store->files(chat).size(), 2);

  // The service no longer has it (an earlier reply was lost): removed here too.
  service->setFaults({rule("DELETE", "/api/chat-files/" + chat + "/" + files[1].id,
                           {{"status", 404}, {"body", QJsonObject{{"error", "Not found."}}}})});
  // Status 404 means that the aim of the deletion is already reached. Treating it as an error
  // would leave an entry that could never be removed.
  runSync(store->remove(files[1], chat));
  EXPECT_EQ(store->error(), QString());
  EXPECT_EQ(store->files(chat).size(), 1);

  // A file never uploaded leaves without a request.
  runSync(store->add({makeFile(folder, QStringLiteral("d.txt"), 6)}, chat));
  const ChatAttachment local = store->files(chat).last();
  service->clearLog();
  runSync(store->remove(local, chat));
  // The service never saw this file, so asking it to delete the file would be pointless; only the
  // local entry and copy go.
  EXPECT_EQ(requests("DELETE", "/api/chat-files/"), 0);
  EXPECT_EQ(store->files(chat).size(), 1);
}

TEST_F(ChatAttachmentUploads, AResetDuringAnUploadChangesNoPublishedState) {
  runSync(store->add({makeFile(folder, QStringLiteral("a.txt"), 3)}, newChat));
  const ChatAttachment file = store->files(newChat).first();
  const QString work = store->drafts().value("new").workID;
  // The service keeps the reply back until it is released, which holds the upload open for as long
  // as the test needs.
  service->setFaults({rule("PUT", "/api/chat-files/" + work + "/" + file.id, {{"hold", true}})});
  // No value means that the coroutine has not ended, an empty text means success and other text is
  // the failure, so an early end cannot be mistaken for any of them.
  std::optional<QString> outcome;
  // The store and the result are passed as arguments because the coroutine keeps its parameters,
  // while the closure itself is gone at the end of this statement. Captured variables would then
  // no longer exist when it resumes.
  QCoro::Task<> run = [](ChatAttachments* s, std::optional<QString>* out) -> QCoro::Task<> {
    try {
      co_await s->ready(std::nullopt);
      *out = QString();
    } catch (...) {
      *out = describeError(std::current_exception());
    }
  }(store.get(), &outcome);
  QDeadlineTimer deadline(20000);
  // The request must have reached the service before the reset, or the test would only show a
  // cancelled start. The events have to be processed here for the upload to move at all.
  while (requests("PUT", "/api/chat-files/") == 0 && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(5);
  }
  ASSERT_TRUE(store->busy());
  store->reset();
  EXPECT_FALSE(store->busy());
  // The same account is bound again, so the late reply finds a draft and a file with matching ids.
  // Only the knowledge that it belongs to the earlier binding can keep it out.
  store->configure(cloud->sessionBinding().account, cloud->sessionBinding().id);
  const ChatAttachments::Drafts before = store->drafts();
  service->control("POST", QStringLiteral("/__control/release"));
  // Runs the old coroutine to its end after the release, so the checks below see everything it
  // might still have changed.
  runSync(std::move(run));
  // Its caller must learn that the upload was not confirmed, although the service did store the
  // file; a later ready will send it again.
  EXPECT_EQ(outcome, unverifiedText);
  EXPECT_EQ(store->drafts(), before);
  EXPECT_FALSE(store->drafts().value("new").files.first().uploaded);
  EXPECT_FALSE(store->busy());
}

}  // namespace
}  // namespace sylvarin
