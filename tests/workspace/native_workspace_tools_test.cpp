/*
 * Tests the three workspace tools a model can call: reading files through frozen snapshots,
 * running programs, and reading the output they left. Tools wires a NativeWorkspaceTools to
 * callbacks whose replies and counters live in a shared Answers, so a test can steer the owner's
 * and the service's decisions and count how often they were asked. The first tests need only
 * ordinary directories; those on ToolRunTest mount a volume and start programs in it, and are
 * skipped where that is impossible. Many tests build a second instance on the same root folder,
 * because receipts on disk must answer for a command after the instance that ran it is gone.
 */
#include "workspace/native_workspace_tools.h"
#include "support/setup_writes.h"

#include "cloud/account_directory.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/cancellation_token.h"
#include "platform/private_directory.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"
#include "support/fsync_recorder.h"
#include "support/temporary_home.h"
#include "workspace/volume_test_support.h"
#include "toolconnection/vezivud_admission.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolhost/native_chat_file_publisher.h"
#include "workspace/native_workspace_command.h"
#include "workspace/workspace_volume_store.h"
#include "workspace/workspace_volume_tool.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace sylvarin;
namespace support = sylvarin::testing;
using sylvarin::testing::writeFile;
using namespace std::chrono_literals;

namespace {

// What the owner and the service answer, shared with the callbacks.
struct Answers {
  bool allow = true;
  int approvals = 0;
  // Raised before a refusal is thrown, so refused requests count too.
  int authorizations = 0;
  bool refuseAuthorization = false;
  std::chrono::milliseconds approvalDelay{0};
  // Runs in the middle of an approval, after it was counted and before the delay, which lets a
  // test act while the owner is still deciding.
  std::function<void()> whileApproving;
};

// The value of allow is read last, after the delay, so a test can still change the owner's
// decision while the call is waiting. CommonCallRules relies on this to decline a run that is
// already under way.
QCoro::Task<bool> answerApproval(std::shared_ptr<Answers> answers, NativeCommandApproval approval) {
  // Named on purpose: g++ 12 destroys an unnamed by-value coroutine parameter twice.
  (void)approval;
  ++answers->approvals;
  if (answers->whileApproving) answers->whileApproving();
  if (answers->approvalDelay.count() > 0) co_await QCoro::sleepFor(answers->approvalDelay);
  co_return answers->allow;
}

QCoro::Task<> answerAuthorization(std::shared_ptr<Answers> answers) {
  ++answers->authorizations;
  if (answers->refuseAuthorization) throw SylvarinError::message("The execution has ended.");
  co_return;
}

// The tools are declared last and so destroyed first, while the answers, admission and activity
// they were given are still held here. Without a launcher the object serves tests that start no
// program; a declined run works with it too.
struct Tools {
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  std::shared_ptr<VezivudAdmission> admission = VezivudAdmission::make();
  std::shared_ptr<NativeWorkspaceActivity> activity = std::make_shared<NativeWorkspaceActivity>();
  std::unique_ptr<NativeWorkspaceTools> tools;

  Tools(const QString& workspace, const QString& root, const QString& launcher = {}) {
    // The callbacks capture this copy of the pointer. Capturing the member would capture this
    // instead, and a callback that outlived the struct would then reach into freed memory.
    auto a = answers;
    tools = std::make_unique<NativeWorkspaceTools>(
        workspace, root, "/usr/bin/python3", launcher, QStringList{}, QStringList{}, admission,
        [a](NativeCommandApproval approval) { return answerApproval(a, std::move(approval)); },
        [a] { return answerAuthorization(a); }, activity);
  }
  // Turns the asynchronous call into a plain one, so that a refusal reaches the test as an
  // exception for throws or inputRefusal to catch. Tests that need a call still in flight use
  // tools->call directly.
  QJsonObject call(const QString& name, const QJsonObject& arguments) {
    return runSync(tools->call(name, arguments), 60s);
  }
};

// An exception of another type gives false instead of escaping, so the failure is reported at the
// EXPECT with its trace. Types derived from Error count as Error.
template <typename Error>
bool throws(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

// The sentence a call is refused with, as the model reads it; empty when it
// is refused otherwise or not at all.
std::string inputRefusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const NativeWorkspaceInputError& error) {
    return error.message().toStdString();
  } catch (...) {
  }
  return {};
}

}  // namespace

TEST(NativeWorkspaceTools, Definitions) {
  const QJsonArray definitions = NativeWorkspaceTools::definitions();
  ASSERT_EQ(definitions.size(), 3);
  const QStringList names{"sylvarin_read_workspace_file", "sylvarin_run_program", "sylvarin_read_command_output"};
  // Compared as arrays, so the order matters here. Neither path nor snapshot_id is required of a
  // file read, since either one can name the file.
  const QList<QStringList> required{{"id", "lease"},
                                    {"id", "lease", "command_id", "program", "arguments"},
                                    {"id", "lease", "command_id", "stream"}};
  for (qsizetype i = 0; i < 3; ++i) {
    const QJsonObject tool = definitions[i].toObject();
    SCOPED_TRACE(names[i].toStdString());
    // QJsonObject returns its keys sorted, which is why the expected names are alphabetical and
    // not in the order of the definition.
    EXPECT_EQ(tool.keys(), (QStringList{"annotations", "description", "inputSchema", "name"}));
    EXPECT_EQ(tool.value("name"), names[i]);
    const QJsonObject schema = tool.value("inputSchema").toObject();
    EXPECT_EQ(schema.keys(), (QStringList{"additionalProperties", "properties", "required", "type"}));
    EXPECT_EQ(schema.value("additionalProperties"), false);
    EXPECT_EQ(schema.value("required").toArray(), QJsonArray::fromStringList(required[i]));
    const QJsonObject properties = schema.value("properties").toObject();
    EXPECT_EQ(properties.value("lease").toObject().value("maxLength"), 64);
    EXPECT_EQ(properties.value("id").toObject().value("format"), "uuid");
    // Catches a missing space where the number is joined to the sentence; the correct wording is
    // checked for the file tool after the loop.
    EXPECT_FALSE(tool.value("description").toString().contains("most65536"));
    // This holds even for running a program: a repeated call with the same command_id and
    // parameters is answered from the receipt and starts nothing.
    EXPECT_EQ(tool.value("annotations").toObject().value("idempotentHint"), true);
  }
  EXPECT_TRUE(definitions[0].toObject().value("description").toString().contains("limit is at most 65536."));
  // A missing key yields an empty object at each step, so a renamed property fails the comparison
  // and does not crash the test.
  const auto propertyOf = [&](int tool, const char* name) {
    return definitions[tool].toObject().value("inputSchema").toObject().value("properties").toObject().value(
        QLatin1String(name)).toObject();
  };
  EXPECT_EQ(propertyOf(1, "arguments").value("maxItems"), 256);
  EXPECT_EQ(propertyOf(2, "stream").value("enum"), (QJsonArray{"stdout", "stderr"}));
  EXPECT_EQ(NativeWorkspaceTools::names().size(), 3);
}

TEST(NativeWorkspaceTools, Range) {
  struct Row {
    const char* arguments;
    qint64 total;
    qint64 offset;
    qint64 limit;  // 0: refused
  };
  // The offset may equal the total, which reads nothing at the end: 100 of 100 passes and 101 does
  // not. The limit defaults to 32768 and is returned unclipped, even when fewer bytes remain.
  // Fractions, strings and booleans are refused, not converted.
  const Row rows[] = {
      {"{}", 100, 0, 32768},
      {R"({"offset":100,"limit":65536})", 100, 100, 65536},
      {R"({"offset":5,"limit":1})", 100, 5, 1},
      {R"({"offset":101})", 100, 0, 0},
      {R"({"offset":-1})", 100, 0, 0},
      {R"({"limit":0})", 100, 0, 0},
      {R"({"limit":65537})", 100, 0, 0},
      {R"({"limit":1.5})", 100, 0, 0},
      {R"({"offset":"1"})", 100, 0, 0},
      {R"({"offset":true})", 100, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments);
    const QJsonObject arguments = QJsonDocument::fromJson(row.arguments).object();
    if (row.limit == 0) {
      EXPECT_TRUE(throws<NativeWorkspaceInputError>([&] { NativeWorkspaceTools::range(arguments, row.total); }));
    } else {
      EXPECT_EQ(NativeWorkspaceTools::range(arguments, row.total), std::make_pair(row.offset, row.limit));
    }
  }
  EXPECT_STREQ(NativeWorkspaceInputError::range().what(),
               "Use a byte offset within the file and a limit from 1 to 65536.");
}

TEST(NativeWorkspaceTools, ChunksCarryExactlyTheirBytes) {
  struct Row {
    const char* name;
    QByteArray bytes;
    const char* encoding;
    qint64 used;  // bytes the chunk covers
  };
  // A byte-order mark must survive as content, because a decoder that swallowed it would lose
  // three bytes while the offsets still counted them. For text with a cut character, the four
  // bytes "ab", e2, 82 give a chunk covering two, so next_offset is 10 + 2 = 12 and the remainder
  // is left for the next read. A lone partial mark has no text before it and goes out whole as
  // base64.
  const Row rows[] = {
      {"plain text", "hello", "utf-8", 5},
      {"a byte-order mark first", "\xef\xbb\xbfhello", "utf-8", 8},
      {"a byte-order mark alone", "\xef\xbb\xbf", "utf-8", 3},
      {"two byte-order marks", "\xef\xbb\xbf\xef\xbb\xbf", "utf-8", 6},
      {"a byte-order mark cut short", "\xef\xbb", "base64", 2},
      {"text then a cut character", "ab\xe2\x82", "utf-8", 2},
      {"not UTF-8", "\xff\xfe", "base64", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starting at 10 shows that next_offset counts from the start of the file and not from the
    // start of the chunk.
    const QJsonObject chunk = NativeWorkspaceTools::chunk(row.bytes, 10, 10 + row.bytes.size(), {});
    EXPECT_EQ(chunk.value("encoding"), row.encoding);
    EXPECT_EQ(chunk.value("next_offset"), 10 + row.used);
    const QString content = chunk.value("content").toString();
    const QByteArray carried =
        chunk.value("encoding") == "utf-8" ? content.toUtf8() : QByteArray::fromBase64(content.toLatin1());
    // Decoding the content again and comparing it with the source proves that the bytes claimed by
    // next_offset are the bytes carried.
    EXPECT_EQ(carried, row.bytes.first(row.used));
  }
}

TEST(NativeWorkspaceTools, Chunk) {
  // An empty file is complete in its first chunk: the end is reached at offset 0, and that chunk
  // covers the entire file.
  const QJsonObject empty = NativeWorkspaceTools::chunk({}, 0, 0, {});
  EXPECT_EQ(empty.value("content"), "");
  EXPECT_EQ(empty.value("encoding"), "utf-8");
  EXPECT_EQ(empty.value("next_offset"), 0);
  EXPECT_EQ(empty.value("eof"), true);
  EXPECT_EQ(empty.value("covers_entire_file"), true);

  // One byte at offset 7 of 20 moves next_offset to 8. Since it is not valid UTF-8 it travels as
  // base64, and the extra fields passed in are merged into the reply.
  const QJsonObject ff = NativeWorkspaceTools::chunk("\xff", 7, 20, {{"extra", 1}});
  EXPECT_EQ(ff.value("encoding"), "base64");
  EXPECT_EQ(ff.value("content"), "/w==");
  EXPECT_EQ(ff.value("next_offset"), 8);
  EXPECT_EQ(ff.value("extra"), 1);
  EXPECT_EQ(ff.value("covers_entire_file"), false);

  // A three-byte character cut at the end of the object.
  const QByteArray object = QByteArray("ab") + QByteArray("\xe2\x82", 2);
  const QJsonObject first = NativeWorkspaceTools::chunk(object, 0, object.size(), {});
  EXPECT_EQ(first.value("encoding"), "utf-8");
  EXPECT_EQ(first.value("content"), "ab");
  EXPECT_EQ(first.value("next_offset"), 2);
  EXPECT_EQ(first.value("eof"), false);
  // The two leftover bytes open this range, so there is no text to send before them. Sending them
  // as base64 moves the offset to 4; sending nothing would leave a reader asking for offset 2
  // forever.
  const QJsonObject rest = NativeWorkspaceTools::chunk(object.mid(2), 2, object.size(), {});
  EXPECT_EQ(rest.value("encoding"), "base64");
  EXPECT_EQ(rest.value("next_offset"), 4);
  EXPECT_EQ(rest.value("eof"), true);

  // Text that JSON must escape is cut until the reply envelope fits.
  const QByteArray quotes(65536, '\x01');
  // JSON writes this control byte as six characters, and seven in the text copy, where the
  // backslash is escaped again. At 13 bytes for each source byte, a 200000-byte envelope has room
  // for fewer than 15385 of the 65536.
  const QJsonObject cut = NativeWorkspaceTools::chunk(quotes, 0, quotes.size(), {});
  const qint64 used = cut.value("next_offset").toInteger();
  EXPECT_LT(used, 65536);
  // A chunk of no bytes would fit as well, but the reader would never get further.
  EXPECT_GT(used, 0);
  EXPECT_EQ(cut.value("eof"), false);
  const QString text = QString::fromUtf8(QJsonDocument(cut).toJson(QJsonDocument::Compact));
  // The reply carries the chunk twice, once as structured content and once serialized as text, so
  // the size has to be measured on the whole envelope.
  const QJsonObject envelope{{"isError", false},
                             {"structuredContent", cut},
                             {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}};
  EXPECT_LE(QJsonDocument(envelope).toJson(QJsonDocument::Compact).size(), 200000);
  EXPECT_EQ(NativeWorkspaceTools::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(NativeWorkspaceTools, CommonCallRules) {
  const QString workspace = support::makePrivateDirectory("tools-ws");
  const QString root = support::makePrivateDirectory("tools-root");
  Tools t(workspace, root);
  // An unknown tool name is reported as a VozaError, not as an input error with advice for the
  // model.
  EXPECT_TRUE(throws<VozaError>([&] { t.call("sylvarin_unknown", {}); }));
  // A key the tool does not publish is the model's mistake: it is told
  // which keys there are, and nothing was asked of the service.
  EXPECT_EQ(inputRefusal([&] { t.call("sylvarin_read_workspace_file", {{"path", "x"}, {"encoding", "utf-8"}}); }),
            "sylvarin_read_workspace_file takes only id, lease, limit, offset, path, snapshot_id; leave out encoding.");
  EXPECT_EQ(t.answers->authorizations, 0);

  // The service's refusal must reach the caller with its own type and sentence, not wrapped in
  // another error.
  t.answers->refuseAuthorization = true;
  try {
    t.call("sylvarin_read_workspace_file", {{"path", "x"}});
    ADD_FAILURE() << "expected the authorization's refusal";
  } catch (const SylvarinError& error) {
    EXPECT_EQ(error.description(), "The execution has ended.");
  }
  t.answers->refuseAuthorization = false;

  // An overlapping call is refused while the first waits; the same call
  // answers once nothing else runs.
  writeFile(workspace + "/f.txt", "hello");
  const QString done = randomUuidString();
  {
    const support::SetupWrites setup;
    sylvarin::makePrivateDirectories(root + "/command-" + done);
    // The receipt is written by hand, so output can be read back without a program having run. A
    // result.json and the captured stdout are enough for that; there is no intent.json here.
    NativeWorkspaceCommand::write(
        NativeCommandReceipt::encode(NativeCommandResult{done, 0, 0, "exited", "out", "", false}.metadata()),
        root + "/command-" + done + "/result.json");
    NativeWorkspaceCommand::write("out", root + "/command-" + done + "/stdout.bin");
  }
  const QJsonObject read{{"command_id", done}, {"stream", "stdout"}};
  // This read succeeds while nothing else is running, so when the same read is refused below, the
  // overlap must be the cause.
  EXPECT_EQ(t.call("sylvarin_read_command_output", read).value("content"), "out");
  // Keeps the first call waiting in its approval long enough for the second to arrive.
  t.answers->approvalDelay = 200ms;
  // A QCoro task begins running as soon as it is called, so this one is already waiting for the
  // owner when the next line makes its call.
  auto first = t.tools->call("sylvarin_run_program",
                             {{"command_id", randomUuidString()}, {"program", "/usr/bin/python3"}, {"arguments", QJsonArray{}}});
  EXPECT_TRUE(throws<VozaError>([&] { t.call("sylvarin_read_command_output", read); }));
  // Set while the first call is still in its delay, so that run is declined and needs no launcher.
  t.answers->allow = false;
  EXPECT_EQ(runSync(std::move(first)).value("declined"), true);

  // A revoked admission refuses every call without asking the service.
  const int asked = t.answers->authorizations;
  t.admission->revoke();
  // The path names a file that exists, so only the revoked admission can be the reason for the
  // refusal.
  EXPECT_TRUE(throws<VezivudMCPError>([&] { t.call("sylvarin_read_workspace_file", {{"path", "f.txt"}}); }));
  EXPECT_EQ(t.answers->authorizations, asked);
  // The lock guards pending. After declined, overlapping and refused calls alike, no command may
  // be left marked as pending.
  std::lock_guard guard(t.activity->lock);
  EXPECT_FALSE(t.activity->pending);
}

TEST(NativeWorkspaceTools, ReadsFilesThroughSnapshots) {
  const QString workspace = support::makePrivateDirectory("tools-ws");
  const QString root = support::makePrivateDirectory("tools-root");
  writeFile(workspace + "/ten.txt", "0123456789");
  Tools t(workspace, root);

  const QJsonObject first = t.call("sylvarin_read_workspace_file", {{"path", "ten.txt"}});
  EXPECT_EQ(first.value("content"), "0123456789");
  EXPECT_EQ(first.value("next_offset"), 10);
  EXPECT_EQ(first.value("total_bytes"), 10);
  EXPECT_EQ(first.value("eof"), true);
  EXPECT_EQ(first.value("covers_entire_file"), true);
  // The request gave a relative path; the reply names the file in full.
  EXPECT_EQ(first.value("path"), workspace + "/ten.txt");
  const QString id = first.value("snapshot_id").toString();
  ASSERT_TRUE(isStrictUuid(id));
  EXPECT_EQ(first.value("sha256"), NativeWorkspaceTools::digest("0123456789"));

  // The snapshot is frozen: later edits of the file are not seen.
  QFile::remove(workspace + "/ten.txt");
  // The new text is also ten bytes long, so the size cannot give the change away.
  writeFile(workspace + "/ten.txt", "changed!!!");
  const QJsonObject second = t.call("sylvarin_read_workspace_file", {{"snapshot_id", id}, {"offset", 5}});
  EXPECT_EQ(second.value("content"), "56789");
  // The range reaches the end of the file but does not start at 0, so it does not cover the whole.
  // The digest still describes the complete snapshot, not the five bytes returned.
  EXPECT_EQ(second.value("covers_entire_file"), false);
  EXPECT_EQ(second.value("sha256"), first.value("sha256"));
  // The path may accompany the id of its own snapshot, and the bytes then come from the snapshot,
  // although the file at that path now says something else.
  EXPECT_EQ(t.call("sylvarin_read_workspace_file", {{"snapshot_id", id}, {"path", "ten.txt"}}).value("content"),
            "0123456789");

  // Empty files have snapshots too.
  writeFile(workspace + "/empty", "");
  const QJsonObject empty = t.call("sylvarin_read_workspace_file", {{"path", workspace + "/empty"}});
  EXPECT_EQ(empty.value("content"), "");
  EXPECT_EQ(empty.value("covers_entire_file"), true);

  // Refusals of the file reference.
  writeFile(workspace + "/other.txt", "x");
  QDir().mkpath(workspace + "/dir");
  QFile::link(workspace + "/ten.txt", workspace + "/link");
  ::link(QFile::encodeName(workspace + "/other.txt").constData(), QFile::encodeName(workspace + "/hard").constData());
  const QString outside = support::makePrivateDirectory("tools-outside");
  writeFile(outside + "/b.txt", "b");
  // A directory link inside the workspace that leads out of it. A check of the path's text alone
  // would accept "through/b.txt", so both its relative and its absolute form are tried below.
  QFile::link(outside, workspace + "/through");
  // The plain link is refused although its target lies inside the workspace. The pair of id and
  // "other.txt" is refused because that snapshot was taken of ten.txt. An empty path and a number
  // are input errors as well, so the model is told about them in words.
  const QJsonObject refused[] = {
      {{"path", "through/b.txt"}},
      {{"path", workspace + "/through/b.txt"}},
      {{"snapshot_id", id}, {"path", "other.txt"}},
      {{"snapshot_id", randomUuidString()}},
      {{"path", "link"}},
      {{"path", "hard"}},
      {{"path", "dir"}},
      {{"path", "../outside"}},
      {{"path", "/etc/hostname"}},
      {{"path", ""}},
      {{"path", 5}},
  };
  for (const QJsonObject& arguments : refused) {
    SCOPED_TRACE(QJsonDocument(arguments).toJson().toStdString());
    EXPECT_TRUE(throws<NativeWorkspaceInputError>([&] { t.call("sylvarin_read_workspace_file", arguments); }));
  }

  // A snapshot file replaced behind the tools' back is refused.
  const QString file = root + "/snapshot-" + id + ".bin";
  // The replacement has the same bytes, size and mode as the snapshot had, so comparing content
  // would not notice it. The error is a VozaError because the model did nothing wrong.
  QFile::remove(file);
  writeFile(file, "0123456789");
  ::chmod(QFile::encodeName(file).constData(), 0600);
  EXPECT_TRUE(throws<VozaError>([&] { t.call("sylvarin_read_workspace_file", {{"snapshot_id", id}}); }));
}

// A snapshot may be 50 MiB: it is written, synced and hashed while the
// window goes on, not on the thread that asked.
TEST(NativeWorkspaceTools, ASnapshotIsWrittenAndSyncedOffTheCallingThread) {
  const QString workspace = support::makePrivateDirectory("tools-ws");
  const QString root = support::makePrivateDirectory("tools-root");
  const QByteArray big(4 << 20, 'x');
  writeFile(workspace + "/big.bin", big);
  writeFile(workspace + "/other.bin", big);
  Tools t(workspace, root);
  QJsonObject read;
  // Lists what was synced on this very thread during the call, which must be nothing.
  const QStringList here =
      support::syncedHereDuring([&] { read = t.call("sylvarin_read_workspace_file", {{"path", "big.bin"}}); });
  EXPECT_TRUE(here.isEmpty()) << here.join(u' ').toStdString();
  EXPECT_EQ(read.value("total_bytes"), big.size());
  EXPECT_EQ(read.value("sha256"), NativeWorkspaceTools::digest(big));
  // And synced it is, before the answer.
  QString id;
  // Without this half, the empty list above would also pass if nothing were synced at all. A
  // second file is used so that a fresh snapshot has to be written.
  const QStringList synced = support::syncedDuring(
      [&] { id = t.call("sylvarin_read_workspace_file", {{"path", "other.bin"}}).value("snapshot_id").toString(); });
  EXPECT_TRUE(synced.contains(root + "/snapshot-" + id + ".bin")) << synced.join(u' ').toStdString();
}

TEST(NativeWorkspaceTools, AtMostThirtyTwoSnapshots) {
  const QString workspace = support::makePrivateDirectory("tools-ws");
  writeFile(workspace + "/a", "a");
  Tools t(workspace, support::makePrivateDirectory("tools-root"));
  // A refused range still leaves its snapshot counted.
  EXPECT_TRUE(throws<NativeWorkspaceInputError>([&] { t.call("sylvarin_read_workspace_file", {{"path", "a"}, {"limit", 0}}); }));
  // The refused call above was the first snapshot and these are 31 more, which makes 32. The same
  // small file is read each time, so reads are counted, not distinct files.
  for (int i = 1; i < 32; ++i) t.call("sylvarin_read_workspace_file", {{"path", "a"}});
  // The 33rd is refused in words the agent can act on; nothing new was read.
  QString refusal;
  try {
    t.call("sylvarin_read_workspace_file", {{"path", "a"}});
  } catch (const NativeWorkspaceInputError& error) {
    refusal = error.message();
  }
  EXPECT_EQ(refusal.toStdString(),
            "This pass has read as many files as it may (32 files or 128 MiB in all); read further ranges of the files "
            "already read with their snapshot_id, or a part of another file with a workspace command.");
}

// A file over 50 MiB is refused before anything is kept, and the agent is
// told to read a part of it; a smaller file is read as ever.
TEST(NativeWorkspaceTools, AFileOverFiftyMebibytesIsRefusedInWords) {
  const QString workspace = support::makePrivateDirectory("tools-ws");
  const QString root = support::makePrivateDirectory("tools-root");
  // 60 MiB is over the 50 MiB bound for one file but well under the 128 MiB total, so the refusal
  // can only concern the single file.
  writeFile(workspace + "/huge.bin", QByteArray(60 << 20, 'h'));
  writeFile(workspace + "/part.bin", QByteArray(1000, 'p'));
  Tools t(workspace, root);
  QString refusal;
  try {
    t.call("sylvarin_read_workspace_file", {{"path", "huge.bin"}});
  } catch (const NativeWorkspaceInputError& error) {
    refusal = error.message();
  }
  EXPECT_EQ(refusal.toStdString(),
            "The file is over 50 MiB; read a part of it with a workspace command such as /usr/bin/head or "
            "/usr/bin/tail, or use a smaller file.");
  // The refusal leaves neither a snapshot nor a partial copy in the root folder.
  EXPECT_TRUE(QDir(root).entryList(QDir::Files).isEmpty());
  EXPECT_EQ(t.call("sylvarin_read_workspace_file", {{"path", "part.bin"}}).value("total_bytes"), 1000);
}

// ---- program runs, through the real launcher and sandbox in a real volume ----

namespace {

// Gives each test a mounted workspace of its own and a separate root folder for receipts. The
// tools are built last, because they need the path of the prepared workspace.
class ToolRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skipped SetUp is still followed by TearDown, where resetting the unset pointers does
    // nothing.
    if (!support::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
    // The counter gives each test another account directory, so no receipt or volume carries over
    // from one test to the next.
    account_ = AgentRuntime::accountDirectory(QStringLiteral("tool-runs-%1").arg(++counter_));
    const QString project = support::makePrivateDirectory("project");
    // Fifteen bytes with the newline; the last test compares sizes with this number.
    writeFile(project + "/data.txt", "workspace data\n");
    isolation_ = support::SetupWrites::around([&] { return WorkspaceVolumeStore(account_).prepare(project); });
    root_ = account_ + "/WorkspaceRuns/exec/artifact";
    support::SetupWrites::around([&] { sylvarin::makePrivateDirectories(root_); });
    tools_ = std::make_unique<Tools>(isolation_->workspace(), root_, QStringLiteral(SYLVARIN_COMMAND_LAUNCHER_PATH));
  }
  void TearDown() override {
    // Goes first because the tools work inside the mounted workspace; the isolation is released
    // next, and only then are the volumes detached.
    tools_.reset();
    isolation_.reset();
    support::detachTestVolumes();
  }
  QJsonObject runProgram(const QString& id, const QStringList& arguments, std::optional<int> timeout = std::nullopt) {
    QJsonObject call{{"command_id", id}, {"program", "/usr/bin/python3"}, {"arguments", QJsonArray::fromStringList(arguments)}};
    // Left out entirely when not given, so that a test can see which default the tool records.
    if (timeout) call.insert("timeout_seconds", *timeout);
    return tools_->call("sylvarin_run_program", call);
  }

  QString account_;
  QString root_;
  std::shared_ptr<WorkspaceIsolation> isolation_;
  std::unique_ptr<Tools> tools_;
  static inline int counter_ = 0;
};

}  // namespace

TEST_F(ToolRunTest, RunsOnceAndAnswersRepeatsFromTheReceipt) {
  const QString id = randomUuidString();
  // The empty end keeps Python from adding a newline, so stdout is exactly ten bytes.
  const QStringList argv{"-c", "print('0123456789', end='')"};
  const QJsonObject result = runProgram(id, argv);
  EXPECT_EQ(result.value("command_id"), id);
  EXPECT_EQ(result.value("reason"), "exited");
  EXPECT_EQ(result.value("complete"), true);
  EXPECT_EQ(result.value("stdout_bytes"), 10);
  EXPECT_EQ(tools_->answers->approvals, 1);
  // A single run asks the service twice but the owner only once.
  EXPECT_EQ(tools_->answers->authorizations, 2);
  // No timeout given: 120 seconds went into the intent.
  const QJsonObject intent =
      QJsonDocument::fromJson(NativeWorkspaceCommand::read(root_ + "/command-" + id + "/intent.json", 1 << 20)).object();
  EXPECT_EQ(intent.value("timeout_seconds").toDouble(), 120);

  // The same id and parameters: the same result, nothing asked or started.
  EXPECT_EQ(runProgram(id, argv), result);
  EXPECT_EQ(tools_->answers->approvals, 1);
  // Another instance (as after a restart of the application) answers from result.json.
  Tools fresh(isolation_->workspace(), root_, QStringLiteral(SYLVARIN_COMMAND_LAUNCHER_PATH));
  QJsonObject call{{"command_id", id}, {"program", "/usr/bin/python3"}, {"arguments", QJsonArray::fromStringList(argv)}};
  EXPECT_EQ(fresh.call("sylvarin_run_program", call), result);
  // The new instance has its own Answers, so this zero shows that the owner was not asked again on
  // its behalf.
  EXPECT_EQ(fresh.answers->approvals, 0);
  // The same id with another argument, or another timeout, is refused.
  EXPECT_TRUE(throws<VozaError>([&] { runProgram(id, {"-c", "print(1)"}); }));
  // The intent recorded 120 seconds, so 30 makes this a different command under a used id.
  EXPECT_TRUE(throws<VozaError>([&] { runProgram(id, argv, 30); }));

  // The retained output, in ranges.
  const QJsonObject all = tools_->call("sylvarin_read_command_output", {{"command_id", id}, {"stream", "stdout"}});
  EXPECT_EQ(all.value("content"), "0123456789");
  EXPECT_EQ(all.value("eof"), true);
  EXPECT_EQ(all.value("total_bytes"), 10);
  EXPECT_EQ(all.value("capture_complete"), true);
  EXPECT_EQ(all.value("sha256"), NativeWorkspaceTools::digest("0123456789"));
  const QJsonObject part =
      fresh.call("sylvarin_read_command_output", {{"command_id", id}, {"stream", "stdout"}, {"offset", 4}, {"limit", 3}});
  EXPECT_EQ(part.value("content"), "456");
  // A capture file that changed on disk is refused.
  const QString capture = root_ + "/command-" + id + "/stdout.bin";
  ::chmod(QFile::encodeName(capture).constData(), 0600);
  QFile::remove(capture);
  // Only the last digit differs and the length stays ten, so a check of the size alone would let
  // it pass.
  writeFile(capture, "0123456780");
  ::chmod(QFile::encodeName(capture).constData(), 0600);
  Tools third(isolation_->workspace(), root_, QStringLiteral(SYLVARIN_COMMAND_LAUNCHER_PATH));
  EXPECT_TRUE(throws<VozaError>([&] { third.call("sylvarin_read_command_output", {{"command_id", id}, {"stream", "stdout"}}); }));
  // A command id no command of this assignment had: the model is told so.
  const QString unknown = randomUuidString();
  // Unlike a damaged capture, an unknown id is an input error, since the model can correct it.
  EXPECT_EQ(inputRefusal([&] {
              tools_->call("sylvarin_read_command_output", {{"command_id", unknown}, {"stream", "stderr"}});
            }),
            "No command of this assignment has the command_id " + unknown.toStdString() +
                "; give the command_id of a program you ran with sylvarin_run_program.");
}

// A command that writes past its file-size bound is ended by it, and its
// result names that bound.
TEST_F(ToolRunTest, ACommandEndedByItsFileSizeBoundSaysSo) {
  // Python ignores SIGXFSZ by default and would only see a failed write, so the script restores
  // the signal's default action, which ends the process. Writing one byte at an offset of 3 GiB
  // passes the bound without filling the disk.
  const QJsonObject result = runProgram(
      randomUuidString(), {"-c", "import os, signal\nsignal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                                 "fd = os.open('past.bin', os.O_WRONLY | os.O_CREAT)\nos.pwrite(fd, b'x', 3 << 30)\n"});
  EXPECT_EQ(result.value("reason"), "file_size_limit");
  EXPECT_EQ(result.value("signal"), SIGXFSZ);
  EXPECT_EQ(result.value("review_required"), true);
}

// The receipt's folder, its intent and the captured output are made
// durable while the window goes on, not on the thread that asked.
TEST_F(ToolRunTest, TheReceiptIsWrittenAndSyncedOffTheCallingThread) {
  const QString id = randomUuidString();
  QJsonObject result;
  const QStringList here =
      support::syncedHereDuring([&] { result = runProgram(id, {"-c", "print('x' * 200000)"}); });
  EXPECT_TRUE(here.isEmpty()) << here.join(u' ').toStdString();
  EXPECT_EQ(result.value("reason"), "exited");
  // The 200000 characters and the newline that print adds.
  EXPECT_EQ(result.value("stdout_bytes"), 200001);
  const QString folder = root_ + u'/' + NativeCommandReceipt::folderName(id);
  EXPECT_EQ(QFileInfo(folder + "/stdout.bin").size(), 200001);
  EXPECT_TRUE(QFileInfo::exists(folder + "/result.json"));
}

TEST_F(ToolRunTest, DeclinedCommandsLeaveNothingAndMayBeAskedAgain) {
  tools_->answers->allow = false;
  const QString id = randomUuidString();
  const QJsonObject declined = runProgram(id, {"-c", "pass"});
  // The whole object is compared, so a declined run may not carry a reason, a byte count or other
  // fields of a real result.
  EXPECT_EQ(declined, (QJsonObject{{"command_id", id}, {"executed", false}, {"declined", true}}));
  // With no folder left behind, the id is not spent, and the same command can be put to the owner
  // again below.
  EXPECT_FALSE(QFileInfo::exists(root_ + "/command-" + id));
  tools_->answers->allow = true;
  EXPECT_EQ(runProgram(id, {"-c", "pass"}).value("reason"), "exited");
  EXPECT_EQ(tools_->answers->approvals, 2);
}

TEST_F(ToolRunTest, ArgumentRules) {
  // The model's mistakes, each answered in words it can act on before the
  // owner is asked or anything runs; the pass goes on.
  const QString id = randomUuidString();
  const std::string uuid =
      "a lowercase UUID of your own choosing, for example 3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b.";
  const std::string argv =
      "Give arguments as an array of at most 256 strings, one per argument (not one string of shell syntax).";
  // An empty argument list is valid, so each row that uses it is refused for its one named
  // mistake.
  const QJsonArray none;
  struct Row {
    const char* name;
    const char* tool;
    QJsonObject call;
    std::string refusal;
  };
  // A missing key and a wrong value get different sentences: "needs arguments" against "Give
  // arguments as". Upper case and braces are spellings a lenient UUID parser would take, but here
  // only the plain lowercase form counts.
  const Row rows[] = {
      {"a command id that is no UUID", "sylvarin_run_program",
       {{"command_id", "run-1"}, {"program", "/usr/bin/python3"}, {"arguments", none}}, "Give command_id as " + uuid},
      {"upper-case id", "sylvarin_run_program",
       {{"command_id", id.toUpper()}, {"program", "/usr/bin/python3"}, {"arguments", none}}, "Give command_id as " + uuid},
      {"braces", "sylvarin_run_program",
       {{"command_id", "{" + id + "}"}, {"program", "/usr/bin/python3"}, {"arguments", none}}, "Give command_id as " + uuid},
      {"arguments as a string", "sylvarin_run_program",
       {{"command_id", id}, {"program", "/usr/bin/python3"}, {"arguments", "-c print(1)"}}, argv},
      {"an argument that is a number", "sylvarin_run_program",
       {{"command_id", id}, {"program", "/usr/bin/python3"}, {"arguments", QJsonArray{"-c", 1}}}, argv},
      {"no arguments", "sylvarin_run_program", {{"command_id", id}, {"program", "/usr/bin/python3"}},
       "sylvarin_run_program needs arguments: give it as an array of at most 256 strings, one per argument (not one "
       "string of shell syntax)."},
      {"timeout 0", "sylvarin_run_program",
       {{"command_id", id}, {"program", "/usr/bin/python3"}, {"arguments", none}, {"timeout_seconds", 0}},
       "Give timeout_seconds as a whole number from 1 to 900."},
      {"timeout 1000", "sylvarin_run_program",
       {{"command_id", id}, {"program", "/usr/bin/python3"}, {"arguments", none}, {"timeout_seconds", 1000}},
       "Give timeout_seconds as a whole number from 1 to 900."},
      {"timeout as text", "sylvarin_run_program",
       {{"command_id", id}, {"program", "/usr/bin/python3"}, {"arguments", none}, {"timeout_seconds", "60"}},
       "Give timeout_seconds as a whole number from 1 to 900."},
      {"an extra key", "sylvarin_run_program",
       {{"command_id", id}, {"program", "/usr/bin/python3"}, {"arguments", none}, {"cwd", "/"}},
       "sylvarin_run_program takes only arguments, command_id, id, lease, program, timeout_seconds; leave out cwd."},
      {"one byte too many", "sylvarin_run_program",
       {{"command_id", id}, {"program", "/usr/bin/python3"},
        {"arguments", [] {
           // 255 × 4096 + 4097 = 1048577, one byte over the bound of 1048576. There are exactly
           // 256 arguments, the most allowed, so the count is not what gets refused.
           QJsonArray a;
           for (int i = 0; i < 255; ++i) a.append(QString(4096, u'x'));
           a.append(QString(4097, u'x'));
           return a;
         }()}},
       "Give arguments of at most 1048576 bytes of UTF-8 in all; pass larger input in a workspace file."},
      {"an unknown key of a file read", "sylvarin_read_workspace_file", {{"path", "a.txt"}, {"encoding", "utf-8"}},
       "sylvarin_read_workspace_file takes only id, lease, limit, offset, path, snapshot_id; leave out encoding."},
      {"an output read of a malformed command id", "sylvarin_read_command_output",
       {{"command_id", "last"}, {"stream", "stdout"}}, "Give command_id as " + uuid},
      {"an output read of both streams", "sylvarin_read_command_output", {{"command_id", id}, {"stream", "both"}},
       "Give stream as one of \"stdout\" or \"stderr\" (one per call)."},
      {"an output read without a stream", "sylvarin_read_command_output", {{"command_id", id}},
       "sylvarin_read_command_output needs stream: give it as one of \"stdout\" or \"stderr\" (one per call)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A call that succeeds or fails with another error yields an empty string, which matches no
    // row.
    EXPECT_EQ(inputRefusal([&] { tools_->call(row.tool, row.call); }), row.refusal);
  }
  EXPECT_EQ(tools_->answers->approvals, 0);
  // Most rows share this id, so a folder created by one of them would show here.
  EXPECT_FALSE(QFileInfo::exists(root_ + "/command-" + id));
  // Nothing was spent: the same command id runs once the call is right.
  EXPECT_EQ(runProgram(id, {"-c", "print('ok', end='')"}).value("reason"), "exited");
}

// A program by name, or one not installed, is refused before the owner is
// asked, with the full path to give instead.
TEST_F(ToolRunTest, AProgramByNameIsRefusedWithItsFullPathBeforeApproval) {
  // A bare name and a full path that leads nowhere get different sentences, each quoting what the
  // model gave.
  const struct {
    const char* program;
    std::string refusal;
  } rows[] = {
      {"python3", "\"python3\" is not a full path; give the program's full path, for example /usr/bin/python3."},
      {"/usr/bin/no-such-python", "\"/usr/bin/no-such-python\" is not an installed program; give the full path of "
                                  "an executable file, for example /usr/bin/python3."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    QString refusal;
    try {
      tools_->call("sylvarin_run_program",
                   {{"command_id", randomUuidString()}, {"program", row.program}, {"arguments", QJsonArray{}}});
    } catch (const NativeWorkspaceInputError& error) {
      refusal = error.message();
    }
    EXPECT_EQ(refusal.toStdString(), row.refusal);
  }
  EXPECT_EQ(tools_->answers->approvals, 0);
}

TEST_F(ToolRunTest, AnInterruptWhileTheOwnerDecidesKeepsTheCommandFromStarting) {
  // A separate copy of the shared pointer, so that the hook needs nothing from the fixture.
  const auto activity = tools_->activity;
  // The result must be true: while the owner decides, the run is already something that can be
  // interrupted. The owner's answer remains yes, so the cancellation comes from the interrupt
  // alone.
  tools_->answers->whileApproving = [activity] { EXPECT_TRUE(activity->interrupt()); };
  const QString id = randomUuidString();
  EXPECT_TRUE(throws<OperationCancelled>([&] { runProgram(id, {"-c", "pass"}); }));
  EXPECT_FALSE(QFileInfo::exists(root_ + "/command-" + id));
  // The id is spent in this instance.
  tools_->answers->whileApproving = nullptr;
  // In contrast to a declined command, an interrupted one cannot be asked again under its id. The
  // hook was cleared first, so this refusal cannot stem from a second interrupt.
  EXPECT_TRUE(throws<VozaError>([&] { runProgram(id, {"-c", "pass"}); }));
}

TEST_F(ToolRunTest, AReceiptFromAnotherBootIsNeverReplayed) {
  // A complete receipt of a command that ran: each run appends to "runs".
  const QString id = randomUuidString();
  // Each execution adds one byte to the file, so its size is the number of runs, and a replay that
  // really started the program would make it 2.
  const QStringList argv{"-c", "open('runs', 'a').write('x'); print('ran', end='')"};
  const QJsonObject result = runProgram(id, argv);
  ASSERT_EQ(result.value("reason"), "exited");
  const QString folder = root_ + "/command-" + id;
  const QString runs = isolation_->workspace() + "/runs";
  // Gives -1 when the file cannot be opened, which keeps a missing file apart from an empty one.
  const auto runCount = [&] {
    QFile file(runs);
    return file.open(QIODevice::ReadOnly) ? file.readAll().size() : -1;
  };
  ASSERT_EQ(runCount(), 1);
  const QJsonObject call{{"command_id", id}, {"program", "/usr/bin/python3"}, {"arguments", QJsonArray::fromStringList(argv)}};

  // As it is, another instance answers from it.
  Tools same(isolation_->workspace(), root_, QStringLiteral(SYLVARIN_COMMAND_LAUNCHER_PATH));
  EXPECT_EQ(same.call("sylvarin_run_program", call), result);

  // The same receipt, its boot session the only difference: never answered,
  // never run again, nothing asked.
  QJsonObject intent = QJsonDocument::fromJson(NativeWorkspaceCommand::read(folder + "/intent.json", 1 << 22)).object();
  // Makes sure that the key exists and holds the current session, so the insert below changes the
  // very value that is compared.
  ASSERT_EQ(intent.value("boot_session"), WorkspaceIsolation::bootSession());
  intent.insert("boot_session", "00000000-0000-4000-8000-000000000000");
  // The old intent must go first, because write refuses to replace an existing file.
  ASSERT_TRUE(QFile::remove(folder + "/intent.json"));
  support::SetupWrites::around(
      [&] { NativeWorkspaceCommand::write(NativeCommandReceipt::encode(intent), folder + "/intent.json"); });
  // A new instance has only the folder on disk to go by, so the changed intent is what it judges.
  Tools later(isolation_->workspace(), root_, QStringLiteral(SYLVARIN_COMMAND_LAUNCHER_PATH));
  EXPECT_TRUE(throws<VozaError>([&] { later.call("sylvarin_run_program", call); }));
  EXPECT_EQ(later.answers->approvals, 0);
  // Still one: the refusal did not start the program a second time.
  EXPECT_EQ(runCount(), 1);
}

TEST_F(ToolRunTest, RetireStopsTheRunningCommandAndWaitsForIt) {
  const QString id = randomUuidString();
  // Called directly, since the helper would block until the program had ended.
  auto running = tools_->tools->call(
      "sylvarin_run_program",
      {{"command_id", id}, {"program", "/usr/bin/python3"}, {"arguments", QJsonArray{"-c", "import time; time.sleep(30)"}}});
  // Waiting through runSync lets the event loop go on, so that the program is started before it is
  // stopped.
  runSync(QCoro::sleepFor(500ms));
  // The program sleeps for 30 seconds and the bound here is 20, so retiring has to stop it and
  // cannot simply wait it out.
  runSync(tools_->tools->retire(), 20s);
  // The original caller still receives a proper result, not an exception, and it marks the work
  // for review.
  const QJsonObject result = runSync(std::move(running), 20s);
  EXPECT_EQ(result.value("reason"), "stopped");
  EXPECT_EQ(result.value("review_required"), true);
}

TEST_F(ToolRunTest, AVolumeThatDoesNotAnswerIsToldToTheModelAndAttachedAgain) {
  // A run or a file read through a volume whose daemon stopped answering:
  // within the volume's bound the model is told to wait a moment (the run
  // goes on), the volume is attached again, and the next call works.
  struct Row {
    const char* name;
    std::function<QJsonObject()> call;
    std::string told;
  };
  const std::vector<Row> rows = {
      {"a run", [&] { return runProgram(randomUuidString(), {"-c", "pass"}); },
       "The local workspace is not answering. Sylvarin is attaching it again; run the command once more in a moment."},
      {"a file read", [&] { return tools_->call("sylvarin_read_workspace_file", {{"path", "data.txt"}}); },
       "The local workspace is not answering. Sylvarin is attaching it again; read the file once more in a moment."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Holding the old object keeps its address in use, so the comparison of pointers below cannot
    // mistake a new attachment for this one.
    const std::shared_ptr<WorkspaceIsolation> before = WorkspaceIsolation::registered(isolation_->workspace());
    const auto limit = NativeWorkspaceCommand::volumeAnswerLimit;
    // Shortened so that the test need not sit through the usual bound. The value is shared by the
    // whole process, so it is restored right after the refusal.
    NativeWorkspaceCommand::volumeAnswerLimit = 500ms;
    std::string told;
    {
      const support::StoppedVolumeDaemon daemon(isolation_->workspace());
      ASSERT_TRUE(daemon.stopped());
      told = inputRefusal([&] { row.call(); });
      NativeWorkspaceCommand::volumeAnswerLimit = limit;
      // Attaching again has to get rid of the stopped daemon, so the test waits for its end before
      // looking for a new registration.
      EXPECT_TRUE(daemon.ended(30000));
    }
    EXPECT_EQ(told, row.told);
    // Attached again, the workspace takes the next call.
    for (int i = 0; i < 3000; ++i) {
      // Empty while no volume is registered for the path, so the loop goes on until a different
      // object appears, for at most 3000 × 10 ms = 30 seconds of sleeping.
      const std::shared_ptr<WorkspaceIsolation> now = WorkspaceIsolation::registered(isolation_->workspace());
      if (now && now != before) break;
      std::this_thread::sleep_for(10ms);
    }
    // Both ways into the workspace are tried after each row, and each must find the 15 bytes of
    // data.txt that SetUp put in the project.
    EXPECT_EQ(runProgram(randomUuidString(), {"-c", "print(open('data.txt').read(), end='')"}).value("stdout_bytes"), 15);
    EXPECT_EQ(tools_->call("sylvarin_read_workspace_file", {{"path", "data.txt"}}).value("total_bytes"), 15);
  }
}
