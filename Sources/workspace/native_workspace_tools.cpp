/*
 * Serves a model three workspace tools: reading a file in byte ranges, running one program, and
 * reading what that program wrote. call() is the way in: it takes one call at a time, holds the
 * arguments against the published definitions, waits for authorization and hands over to
 * readFile(), run() or output(). File ranges come from a snapshot written under root_ at the first
 * read. A run is tied to a folder named after its command_id, and that folder decides whether a
 * later call gets the old receipt or may start something. Both readers end in chunk(), which
 * shapes the bytes into a reply; snapshots_, commands_ and attemptedCommands_ carry state from one
 * call to the next.
 */
#include "workspace/native_workspace_tools.h"

#include "cloud/background_call.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/sha256.h"
#include "platform/strict_utf8.h"
#include "platform/strict_uuid.h"
#include "platform/unique_fd.h"
#include "toolconnection/vezivud_admission.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolconnection/vezivud_mcp_result.h"
#include "toolhost/native_chat_file_publisher.h"
#include "workspace/native_workspace_command.h"
#include "workspace/workspace_command_policy.h"
#include "workspace/workspace_isolation.h"
#include "workspace/workspace_locations.h"
#include "workspace/workspace_volume_store.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace sylvarin {

namespace {

// These names are both published by definitions() and compared in call(), so a tool added here
// also needs an entry in names(), a definition and a branch in call().
const QString readFileTool = QStringLiteral("sylvarin_read_workspace_file");
const QString runProgramTool = QStringLiteral("sylvarin_run_program");
const QString readOutputTool = QStringLiteral("sylvarin_read_command_output");

// The pass's files are read in full into snapshots, 32 and 128 MiB at most:
// nothing new was read, so the agent can go on with what it has.
NativeWorkspaceInputError readBudgetSpent() {
  return NativeWorkspaceInputError::sentence(QStringLiteral(
      "This pass has read as many files as it may (32 files or 128 MiB in all); read further ranges of the files "
      "already read with their snapshot_id, or a part of another file with a workspace command."));
}

// A "type" already among the keywords is replaced by the argument.
QJsonObject schemaProperty(const char* type, QJsonObject keywords = {}) {
  keywords.insert(QStringLiteral("type"), QLatin1String(type));
  return keywords;
}

// Adds id and lease to the properties of each tool, so checkCall() does not refuse them as
// unknown; the caller still has to list them in required. additionalProperties is false to match
// that check, which turns away keys the schema does not name.
QJsonObject tool(const QString& name, const char* description, QJsonObject properties, QStringList required,
                 bool readOnly) {
  properties.insert("id", schemaProperty("string", {{"format", "uuid"}}));
  properties.insert("lease", schemaProperty("string", {{"maxLength", 64}}));
  return QJsonObject{
      {"name", name},
      {"description", QString::fromUtf8(description)},
      {"inputSchema", QJsonObject{{"type", "object"},
                                  {"additionalProperties", false},
                                  {"properties", properties},
                                  {"required", QJsonArray::fromStringList(required)}}},
      {"annotations", QJsonObject{{"readOnlyHint", readOnly}, {"openWorldHint", false}, {"idempotentHint", true}}},
  };
}

// The model's own mistakes in a call, found against the tool's published
// schema before anything is read, asked or run, and answered in words it can
// act on: the run goes on. The host pins id and lease before a call gets
// here; offset and limit, path and snapshot_id have answers of their own,
// which know the file.
NativeWorkspaceInputError giveAs(const QString& key, const QString& form) {
  return NativeWorkspaceInputError::sentence(QStringLiteral("Give %1 as %2.").arg(key, form));
}

// A volume that did not answer, told to the model as a pause it can wait
// out: the run goes on.
NativeWorkspaceInputError notAnsweringNow(const QString& again) {
  return NativeWorkspaceInputError::sentence(
      QStringLiteral("The local workspace is not answering. Sylvarin is attaching it again; %1 once more in a moment.")
          .arg(again));
}

QString uuidForm() {
  return QStringLiteral("a lowercase UUID of your own choosing, for example 3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b");
}

// Puts a property's schema into words that complete "Give timeout_seconds as ...", so each phrase
// is a noun phrase without a full stop. Minimum 1 and maximum 900 give "a whole number from 1 to
// 900"; an enum of stdout and stderr gives "one of "stdout" or "stderr" (one per call)". The cases
// must stay in step with fits(), or the model is told a form that is then refused.
QString describe(const QJsonObject& property) {
  const QString type = property.value(u"type").toString();
  if (type == u"integer") {
    const QJsonValue minimum = property.value(u"minimum");
    const QJsonValue maximum = property.value(u"maximum");
    if (minimum.isDouble() && maximum.isDouble())
      return QStringLiteral("a whole number from %1 to %2").arg(minimum.toInteger()).arg(maximum.toInteger());
    if (minimum.isDouble()) return QStringLiteral("a whole number of at least %1").arg(minimum.toInteger());
    return QStringLiteral("a whole number");
  }
  if (type == u"array")
    return QStringLiteral("an array of at most %1 strings, one per argument (not one string of shell syntax)")
        .arg(property.value(u"maxItems").toInteger());
  if (property.value(u"format") == QJsonValue(QStringLiteral("uuid"))) return uuidForm();
  if (property.value(u"enum").isArray()) {
    QStringList choices;
    for (const QJsonValue& choice : property.value(u"enum").toArray()) choices.append(u'"' + choice.toString() + u'"');
    return QStringLiteral("one of %1 (one per call)").arg(choices.join(QStringLiteral(" or ")));
  }
  return QStringLiteral("a string");
}

// Tests a value against the schema keywords used in definitions(): integer bounds, maxItems, uuid
// and enum. A missing bound does not limit. String lengths are not compared here; run() measures
// the arguments itself, in UTF-8 bytes.
bool fits(const QJsonValue& value, const QJsonObject& property) {
  const QString type = property.value(u"type").toString();
  if (type == u"integer") {
    const std::optional<std::int64_t> number = vezivudInteger(value);
    if (!number) return false;
    const QJsonValue minimum = property.value(u"minimum");
    const QJsonValue maximum = property.value(u"maximum");
    return (!minimum.isDouble() || *number >= minimum.toInteger()) &&
           (!maximum.isDouble() || *number <= maximum.toInteger());
  }
  if (type == u"array") {
    if (!value.isArray()) return false;
    const QJsonArray items = value.toArray();
    // Without maxItems the default is the largest qint64, so the array may have any length.
    if (items.size() > property.value(u"maxItems").toInteger(std::numeric_limits<qint64>::max())) return false;
    return std::all_of(items.begin(), items.end(), [](const QJsonValue& item) { return item.isString(); });
  }
  if (!value.isString()) return false;
  if (property.value(u"format") == QJsonValue(QStringLiteral("uuid"))) return isStrictUuid(value.toString());
  if (property.value(u"enum").isArray()) return property.value(u"enum").toArray().contains(value);
  return true;
}

// Throws at the first problem it meets, in this order: a key the tool does not have, a required
// key left out, a value of the wrong form. A run with timeout_seconds 901 passes the first two
// loops and ends in "Give timeout_seconds as a whole number from 1 to 900."
void checkCall(const QJsonObject& definition, const QJsonObject& arguments) {
  // These keys skip the tests for presence and form, but not the one for unknown keys: a
  // snapshot_id given to the run tool is still refused, because that tool's properties do not have
  // it.
  static const QSet<QString> answeredElsewhere{"id", "lease", "offset", "limit", "path", "snapshot_id"};
  const QString name = definition.value(u"name").toString();
  const QJsonObject schema = definition.value(u"inputSchema").toObject();
  const QJsonObject properties = schema.value(u"properties").toObject();
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (properties.contains(it.key())) continue;
    QStringList known = properties.keys();
    std::sort(known.begin(), known.end());
    throw NativeWorkspaceInputError::sentence(QStringLiteral("%1 takes only %2; leave out %3.")
                                                  .arg(name, known.join(QStringLiteral(", ")), it.key()));
  }
  for (const QJsonValue& required : schema.value(u"required").toArray()) {
    const QString key = required.toString();
    // Presence is enough here. A required key given as null gets past this loop and is refused by
    // fits() in the next one.
    if (answeredElsewhere.contains(key) || arguments.contains(key)) continue;
    throw NativeWorkspaceInputError::sentence(QStringLiteral("%1 needs %2: give it as %3.")
                                                  .arg(name, key, describe(properties.value(key).toObject())));
  }
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (answeredElsewhere.contains(it.key())) continue;
    const QJsonObject property = properties.value(it.key()).toObject();
    if (!fits(it.value(), property)) throw giveAs(it.key(), describe(property));
  }
}

// Gives an empty object for an unknown name; call() has already refused such names before it asks.
QJsonObject definitionNamed(const QString& name) {
  for (const QJsonValue& definition : NativeWorkspaceTools::definitions())
    if (definition.toObject().value(u"name") == QJsonValue(name)) return definition.toObject();
  return {};
}

// Writes to text only when all of bytes decodes, so a failed attempt leaves the earlier value in
// place.
bool validUtf8(QByteArrayView bytes, QString* text) {
  std::optional<QString> decoded = strictUtf8(bytes);
  if (!decoded) return false;
  *text = std::move(*decoded);
  return true;
}

// Equal JSON values, numbers compared by value (120 equals 120.0).
bool sameJson(const QJsonValue& a, const QJsonValue& b) {
  if (a.isDouble() && b.isDouble()) return a.toDouble() == b.toDouble();
  if (a.type() != b.type()) return false;
  if (a.isArray()) {
    const QJsonArray x = a.toArray(), y = b.toArray();
    if (x.size() != y.size()) return false;
    for (qsizetype i = 0; i < x.size(); ++i) {
      if (!sameJson(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.isObject()) {
    const QJsonObject x = a.toObject(), y = b.toObject();
    // QJsonObject::keys() is sorted, so this compares the sets of keys whatever order they were
    // written in. Equal sets also mean that the lookup in y below finds each key.
    if (x.keys() != y.keys()) return false;
    for (auto it = x.begin(); it != x.end(); ++it) {
      if (!sameJson(it.value(), y.value(it.key()))) return false;
    }
    return true;
  }
  return a == b;
}

// Invalid JSON throws. Valid JSON that is not an object, such as an array, comes back as an empty
// object with isObject false, and the caller chooses the error for it.
QJsonObject parseObject(const QByteArray& bytes, bool* isObject) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError) {
    throw SylvarinError::message(QStringLiteral("A saved command receipt is not valid JSON."));
  }
  *isObject = document.isObject();
  return document.object();
}

// Compares to the nanosecond; readRange() uses it to notice that a snapshot file was touched.
bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// Workspace and root are resolved once, here. Paths in snapshots, receipt folders and intents are
// all built from the resolved forms, so they can be compared as plain strings later.
NativeWorkspaceTools::NativeWorkspaceTools(const QString& workspace, const QString& root, QString node,
                                           QString launcher, QStringList protectedLocations, QStringList readOnly,
                                           std::shared_ptr<VezivudAdmission> admission, Approve approve,
                                           Authorize authorize, std::shared_ptr<NativeWorkspaceActivity> activity,
                                           QObject* parent)
    : QObject(parent),
      workspace_(WorkspaceLocations::resolve(workspace)),
      root_(WorkspaceLocations::resolve(root)),
      node_(std::move(node)),
      launcher_(std::move(launcher)),
      protected_(std::move(protectedLocations)),
      readOnly_(std::move(readOnly)),
      admission_(std::move(admission)),
      approve_(std::move(approve)),
      authorize_(std::move(authorize)),
      activity_(std::move(activity)) {}

NativeWorkspaceTools::~NativeWorkspaceTools() = default;

QSet<QString> NativeWorkspaceTools::names() { return {readFileTool, runProgramTool, readOutputTool}; }

// Serves both as the published schema and as what checkCall() tests against. The limits stand here
// as literals, while range() and run() test offset, limit, argument count and timeout again with
// numbers of their own, so a changed limit has to be changed in both places.
QJsonArray NativeWorkspaceTools::definitions() {
  const QJsonObject range{{"offset", schemaProperty("integer", {{"minimum", 0}})},
                          {"limit", schemaProperty("integer", {{"minimum", 1}, {"maximum", 65536}})}};
  QJsonObject read = range;
  read.insert("path", schemaProperty("string", {{"maxLength", 4096}}));
  // Neither path nor snapshot_id is listed as required, because one of them is enough: readFile()
  // takes a known snapshot_id alone and otherwise needs a path.
  read.insert("snapshot_id", schemaProperty("string", {{"format", "uuid"}}));
  QJsonObject output = range;
  output.insert("command_id", schemaProperty("string", {{"format", "uuid"}}));
  output.insert("stream", schemaProperty("string", {{"enum", QJsonArray{"stdout", "stderr"}}}));
  const QJsonObject run{
      {"command_id", schemaProperty("string", {{"format", "uuid"}})},
      {"program", schemaProperty("string", {{"maxLength", 4096}})},
      {"arguments", schemaProperty("array", {{"items", schemaProperty("string", {{"maxLength", 65536}})}, {"maxItems", 256}})},
      {"timeout_seconds", schemaProperty("integer", {{"minimum", 1}, {"maximum", 900}})},
  };
  return QJsonArray{
      tool(readFileTool,
           "Read exact original bytes from one regular file inside the selected workspace. path is absolute or "
           "relative to the workspace. First call creates a private immutable snapshot; use its snapshot_id for "
           "subsequent ranges. offset/next_offset are byte positions, limit is at most 65536. encoding is utf-8 or "
           "base64. eof means this range reaches the end; covers_entire_file is true only for a single "
           "complete-file range. Never present a partial range as the complete original. SHA256 covers the full "
           "snapshot.",
           read, {"id", "lease"}, true),
      tool(runProgramTool,
           "Run one program locally in the selected workspace after native owner approval. Use one stable "
           "command_id; identical retries return the same receipt and NEVER execute again. program is node "
           "(bundled) or an approved absolute program path; arguments is an argv array, not shell syntax. No "
           "inherited provider/SSH credentials, network, IPC delegation or child processes. Writes are confined to "
           "the workspace. Full stdout/stderr are private artifacts; read them in exact ranges with "
           "sylvarin_read_command_output. review_required means Stop/overflow/uncertain effects: this pass ends "
           "and no command may be replayed.",
           run, {"id", "lease", "command_id", "program", "arguments"}, false),
      tool(readOutputTool,
           "Read exact retained stdout or stderr bytes for a completed command_id from this assignment. "
           "offset/next_offset are byte positions; limit is at most 65536. The receipt's complete flag describes "
           "capture; a range is only a range. Read all required ranges and verify total size/SHA256. Never retry "
           "a command to recover output.",
           output, {"id", "lease", "command_id", "stream"}, true),
  };
}

QString NativeWorkspaceTools::digest(QByteArrayView bytes) { return sha256Hex(bytes); }

// Reads offset and limit, with 0 and defaultLimit when they are absent. An offset equal to total
// is allowed: for 100 bytes, offset 100 gives an empty range with eof true, while 101 throws. The
// limit is not cut to the bytes that remain; readRange() does that with std::min and output()
// through mid().
std::pair<qint64, qint64> NativeWorkspaceTools::range(const QJsonObject& arguments, qint64 total) {
  qint64 offset = 0;
  if (arguments.contains(u"offset")) {
    const std::optional<std::int64_t> value = vezivudInteger(arguments.value(u"offset"));
    if (!value || *value < 0 || *value > total) throw NativeWorkspaceInputError::range();
    offset = *value;
  }
  qint64 limit = defaultLimit;
  if (arguments.contains(u"limit")) {
    const std::optional<std::int64_t> value = vezivudInteger(arguments.value(u"limit"));
    if (!value || *value < 1 || *value > maximumLimit) throw NativeWorkspaceInputError::range();
    limit = *value;
  }
  return {offset, limit};
}

// Builds the reply for bytes that start at offset in a whole of total bytes. They go out as UTF-8
// text if they decode and as base64 if not. next_offset counts the bytes really used, which may be
// fewer than were passed in, so a reader has to go on from next_offset and not from offset plus
// limit.
QJsonObject NativeWorkspaceTools::chunk(const QByteArray& bytes, qint64 offset, qint64 total,
                                        const QJsonObject& extra) {
  QString text;
  QString encoding = QStringLiteral("base64");
  QString content;
  qsizetype used = bytes.size();
  if (validUtf8(bytes, &text)) {
    encoding = QStringLiteral("utf-8");
    content = text;
  } else {
    bool decoded = false;
    // A range may end inside a character. A UTF-8 character has at most 4 bytes, so a cut one
    // leaves at most 3 to drop. For the bytes 61 E2 82, dropping one still fails and dropping two
    // leaves "a": used is 1, and the next range begins at E2 with the character whole.
    for (qsizetype drop = 1; drop <= 3 && drop <= bytes.size(); ++drop) {
      if (validUtf8(QByteArrayView(bytes).first(bytes.size() - drop), &text)) {
        // If nothing is left, the range held just a piece of a character. It then goes out as
        // base64 with all its bytes used; an empty text would put next_offset back at offset, and
        // the reader would ask for the same range for ever.
        if (!text.isEmpty()) {
          encoding = QStringLiteral("utf-8");
          content = text;
          used = bytes.size() - drop;
          decoded = true;
        }
        break;
      }
    }
    if (!decoded) content = QString::fromLatin1(bytes.toBase64());
  }
  QJsonObject result{
      {"offset", offset},
      {"next_offset", offset + used},
      {"total_bytes", total},
      {"eof", offset + used == total},
      {"covers_entire_file", offset == 0 && used == total},
      {"encoding", encoding},
      {"content", content},
  };
  // Inserted last, so an extra with the same key would replace a field set above.
  for (auto it = extra.begin(); it != extra.end(); ++it) result.insert(it.key(), it.value());
  // Zero or one byte cannot be halved any further, so the result is returned whatever its size;
  // this is also what ends the recursion.
  if (used < 2) return result;

  // The reply the tool host sends for this result must stay small enough.
  const QString resultText = QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact));
  // The envelope holds the result twice, as an object and as text that is escaped once more. A
  // single quotation mark in the file takes 2 characters in the first copy and 4 in the second, so
  // the size cannot be told from the number of bytes and has to be measured.
  const QJsonObject envelope{{"isError", false},
                             {"structuredContent", result},
                             {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", resultText}}}}};
  if (QJsonDocument(envelope).toJson(QJsonDocument::Compact).size() <= maximumEnvelope) return result;
  // Tries again with half of the bytes used, for example 65536, then 32768, then 16384, until the
  // envelope fits. Offset and total stay the same, so next_offset and eof come out right for the
  // shorter range, and a character split by the halving is handled by the loop above.
  return chunk(bytes.first(std::max<qsizetype>(1, used / 2)), offset, total, extra);
}

// After every wait: the tools may have been released meanwhile (their tool
// host went away), and then nothing of them may be touched.
static void ensureAlive(const QPointer<NativeWorkspaceTools>& tools) {
  if (!tools) throw VozaError::invalidConnection();
}

// Reads a member, so after a wait it has to come after ensureAlive().
void NativeWorkspaceTools::checkAdmission() const {
  if (!admission_->isActive()) throw VezivudMCPError::accountChanged();
}

// Name and arguments are taken by value: the coroutine is suspended during authorization and the
// caller's own objects may be gone when it resumes.
QCoro::Task<QJsonObject> NativeWorkspaceTools::call(QString name, QJsonObject arguments) {
  // A second call that arrives while one is suspended is refused, not queued. The snapshot budget
  // and the command maps are therefore worked on by one call at a time, even across waits.
  if (busy_ || !names().contains(name)) throw VozaError::invalidResponse();
  busy_ = true;
  // Clears busy_ on every way out, exceptions included. It goes through a QPointer because the
  // tools may be deleted while the call is suspended.
  struct BusyGuard {
    QPointer<NativeWorkspaceTools> tools;
    ~BusyGuard() {
      if (tools) tools->busy_ = false;
    }
  } busy{this};

  checkCall(definitionNamed(name), arguments);
  QUuid ticket;
  const bool running = name == runProgramTool;
  // The epoch is read before the first wait and handed through run() to activity_->begin(), which
  // so gets the value from the start of the call, however long authorization and approval took.
  if (running) {
    std::lock_guard guard(activity_->lock);
    activity_->pending = true;
    ticket = activity_->epoch;
  }
  // Takes back the pending mark however the call ends. It holds the activity by shared_ptr, so it
  // works after the tools are gone; for the two reading tools the pointer is null and nothing is
  // done.
  struct PendingGuard {
    std::shared_ptr<NativeWorkspaceActivity> activity;
    ~PendingGuard() {
      if (!activity) return;
      std::lock_guard guard(activity->lock);
      activity->pending = false;
    }
  } pending{running ? activity_ : nullptr};

  // Asked before authorization and again after it, because the admission may end during the wait.
  checkAdmission();
  const QPointer<NativeWorkspaceTools> self(this);
  QCoro::Task<> authorization = authorize_();
  co_await std::move(authorization);
  ensureAlive(self);
  checkAdmission();
  if (name == readFileTool) {
    QCoro::Task<QJsonObject> reading = readFile(arguments);
    co_return co_await std::move(reading);
  }
  if (name == runProgramTool) {
    QCoro::Task<QJsonObject> running = run(arguments, ticket);
    co_return co_await std::move(running);
  }
  // output() does not wait for anything, so the checks just made need no repeating after it.
  co_return output(arguments);
}

// Interrupts first, then waits until a running command has settled. The isRunning() test matters:
// a signal that was emitted earlier would not be seen by this wait. No member is touched after the
// wait.
QCoro::Task<> NativeWorkspaceTools::retire() {
  activity_->interrupt();
  if (activeCommand_ && activeCommand_->isRunning()) {
    co_await qCoro(activeCommand_.data(), &NativeWorkspaceCommand::settled);
  }
}

// ---- reading workspace files ----

QCoro::Task<QJsonObject> NativeWorkspaceTools::readFile(QJsonObject arguments) {
  // With a snapshot_id the range comes from the copy already taken, so ranges read one after
  // another belong to the same bytes even if the workspace file changes in between.
  const QJsonValue snapshotId = arguments.value(u"snapshot_id");
  if (snapshotId.isString()) {
    // The id is looked up in the map and not made into a file name, so just the ids handed out by
    // this object are found.
    const auto found = snapshots_.constFind(snapshotId.toString());
    if (found == snapshots_.constEnd()) throw NativeWorkspaceInputError::fileReference();
    // A path beside the snapshot_id is optional, but it must resolve to the file the snapshot was
    // taken from.
    if (arguments.contains(u"path")) {
      const QJsonValue path = arguments.value(u"path");
      const std::optional<QString> resolved =
          path.isString() ? NativeWorkspaceFileReference::resolve(path.toString(), workspace_) : std::nullopt;
      if (!resolved || *resolved != found->path) throw NativeWorkspaceInputError::fileReference();
    }
    co_return readRange(*found, arguments);
  }

  // Refuses before any file is touched when the count or the bytes are used up. The count is
  // needed as well, since empty files would not add to the bytes.
  if (snapshots_.size() >= maximumSnapshots || snapshotBytes_ >= maximumSnapshotBytes) throw readBudgetSpent();
  const QJsonValue path = arguments.value(u"path");
  if (!path.isString()) throw NativeWorkspaceInputError::fileReference();
  const std::optional<QString> resolved = NativeWorkspaceFileReference::resolve(path.toString(), workspace_);
  if (!resolved) throw NativeWorkspaceInputError::fileReference();
  Snapshot snapshot;
  snapshot.id = randomUuidString();
  snapshot.path = *resolved;
  snapshot.file = root_ + QStringLiteral("/snapshot-") + snapshot.id + QStringLiteral(".bin");

  // The file is read, its snapshot written and synced and its digest taken
  // off this thread (a snapshot may be 50 MiB: the window would stop for the
  // better part of a second); the budget is checked before anything is
  // written, against what this actor has admitted so far, and once more
  // here when the snapshot is kept.
  struct Taken {
    // What the worker hands back: the size and digest of the bytes it read, and the lstat of the
    // finished snapshot file, by which readRange() later knows that file again.
    qint64 size = 0;
    QString sha256;
    struct stat written {};
  };
  // The worker gets copies and no this: it may still be running after the time limit, when the
  // tools may already be released.
  const QString file = snapshot.path;
  const QString workspace = workspace_;
  const QString target = snapshot.file;
  // The bytes still free in the budget. With 100 of 128 MiB kept, room is 28 MiB, and a file of 30
  // MiB is refused before a snapshot is written.
  const qint64 room = maximumSnapshotBytes - snapshotBytes_;
  const QPointer<NativeWorkspaceTools> self(this);
  const std::shared_ptr<VezivudAdmission> admission = admission_;
  // The file's own check asks the volume too: off this thread with the rest,
  // within the volume's bound. A late end of a read given up on leaves only
  // a snapshot file no one refers to, which goes with the run's folders.
  QCoro::Task<std::optional<Taken>> taking = callInBackgroundWithin([file, workspace, target, room, admission]() -> Taken {
    // lstat() does not follow a symbolic link, so a link fails the test for a regular file. The
    // link count must be 1, which refuses a file that has a second name somewhere else.
    struct stat st {};
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      throw NativeWorkspaceInputError::fileReference();
    }
    const QByteArray bytes = NativeChatFilePublisher::read(file, workspace, true);
    // Asked once more between reading and writing, as the read may have taken a while.
    admission->check();
    if (bytes.size() > room) throw readBudgetSpent();
    NativeWorkspaceCommand::write(bytes, target);
    Taken taken;
    // Taken after the write is finished, so the times recorded are those the file keeps as long as
    // no one changes it.
    if (::lstat(QFile::encodeName(target).constData(), &taken.written) != 0) throw VozaError::invalidResponse();
    taken.size = bytes.size();
    taken.sha256 = digest(bytes);
    return taken;
  }, NativeWorkspaceCommand::volumeAnswerLimit);
  const std::optional<Taken> answered = co_await std::move(taking);
  // An empty optional means the time limit passed. Nothing has been added to the snapshots or the
  // budget, so the model can make the same call again.
  if (!answered) {
    ensureAlive(self);
    WorkspaceVolumeStore::reattachUnanswering(workspace);
    throw notAnsweringNow(QStringLiteral("read the file"));
  }
  const Taken taken = *answered;
  // These are the cases that throw just below, and the throw would leave the file behind, so it is
  // removed first. self is tested first because the budget is read through it; target is a local
  // copy and stays valid without the tools.
  if (!self || !admission->isActive() || self->snapshotBytes_ + taken.size > maximumSnapshotBytes) {
    // Released, revoked or over the budget meanwhile: the snapshot is no one's.
    ::unlink(QFile::encodeName(target).constData());
  }
  ensureAlive(self);
  checkAdmission();
  if (snapshotBytes_ + taken.size > maximumSnapshotBytes) throw readBudgetSpent();
  snapshot.size = taken.size;
  snapshot.sha256 = taken.sha256;
  // Device, inode and both times identify the snapshot file; readRange() requires all of them to
  // match.
  snapshot.device = quint64(taken.written.st_dev);
  snapshot.inode = quint64(taken.written.st_ino);
  snapshot.mtime = taken.written.st_mtim;
  snapshot.ctime = taken.written.st_ctim;
  // Kept and counted together, and only after the last check, so a read that failed costs nothing
  // of the budget.
  snapshots_.insert(snapshot.id, snapshot);
  snapshotBytes_ += snapshot.size;
  co_return readRange(snapshot, arguments);
}

// Reads one range from the snapshot file, not from the workspace. The digest is not computed again
// for each range; instead the file's identity, size and times must be those recorded when it was
// written, and any difference is an error.
QJsonObject NativeWorkspaceTools::readRange(const Snapshot& snapshot, const QJsonObject& arguments) const {
  const auto [offset, limit] = range(arguments, snapshot.size);
  // O_NOFOLLOW refuses a symbolic link put in the file's place, and O_NONBLOCK keeps the open from
  // hanging on a FIFO. What was opened is then examined through the descriptor, so the checks and
  // the read concern the same file.
  const int fd = ::open(QFile::encodeName(snapshot.file).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw VozaError::invalidResponse();
  const UniqueFd closer(fd);
  struct stat st {};
  // Needs a regular file of this user with one name and no permission bits for group or others.
  // Changing the mode of a snapshot or linking it elsewhere also changes its ctime, so such a file
  // is not served any more.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_nlink != 1 ||
      (st.st_mode & 077) != 0 || quint64(st.st_dev) != snapshot.device || quint64(st.st_ino) != snapshot.inode ||
      st.st_size != snapshot.size || !sameTime(st.st_mtim, snapshot.mtime) || !sameTime(st.st_ctim, snapshot.ctime)) {
    throw VozaError::invalidResponse();
  }
  // Cuts the limit to what is left: size 100, offset 90 and limit 65536 give 10 bytes. At offset
  // 100 it is 0, and the loop is not entered.
  const qint64 want = std::min(snapshot.size - offset, limit);
  QByteArray bytes(qsizetype(want), Qt::Uninitialized);
  qint64 got = 0;
  // pread() may return less than was asked for, so the loop goes on from got. EINTR is tried
  // again; an early end of file breaks out and is caught by the got != want test below.
  while (got < want) {
    const ssize_t n = ::pread(fd, bytes.data() + got, size_t(want - got), off_t(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) break;
    got += n;
  }
  // A second look after the read: a write during the loop would show in the size or the times. The
  // access time is left out, since reading may change it.
  struct stat after {};
  if (got != want || ::fstat(fd, &after) != 0 || after.st_size != st.st_size || !sameTime(after.st_mtim, st.st_mtim) ||
      !sameTime(after.st_ctim, st.st_ctim)) {
    throw VozaError::invalidResponse();
  }
  // The last check before the bytes leave, as the read itself may have taken time.
  checkAdmission();
  return chunk(bytes, offset, snapshot.size,
               {{"snapshot_id", snapshot.id}, {"path", snapshot.path}, {"sha256", snapshot.sha256}});
}

// ---- program runs ----

QCoro::Task<QJsonObject> NativeWorkspaceTools::run(QJsonObject arguments, QUuid ticket) {
  // The steps run from harmless to final: check the arguments, make the policy, look for an
  // earlier receipt, ask for approval, authorize again, mark the id as spent, start. Looking for
  // the receipt before asking means that a retry does not bring up a second approval.
  const QJsonValue idValue = arguments.value(u"command_id");
  const QJsonValue programValue = arguments.value(u"program");
  const QJsonValue argumentsValue = arguments.value(u"arguments");
  // The schema was checked by call(); these are the bounds it cannot say.
  if (!idValue.isString() || !isStrictUuid(idValue.toString())) throw giveAs(QStringLiteral("command_id"), uuidForm());
  if (!programValue.isString()) throw giveAs(QStringLiteral("program"), QStringLiteral("a string"));
  if (!argumentsValue.isArray())
    throw giveAs(QStringLiteral("arguments"), describe(QJsonObject{{"type", "array"}, {"maxItems", NativeWorkspaceCommand::maximumArguments}}));
  const QString commandId = idValue.toString();
  const QJsonArray argumentArray = argumentsValue.toArray();
  // The schema's maxItems was a literal; this is the bound the command itself works with.
  if (argumentArray.size() > NativeWorkspaceCommand::maximumArguments)
    throw giveAs(QStringLiteral("arguments"), describe(QJsonObject{{"type", "array"}, {"maxItems", NativeWorkspaceCommand::maximumArguments}}));
  QStringList argv;
  qint64 total = 0;
  for (const QJsonValue& value : argumentArray) {
    if (!value.isString()) throw giveAs(QStringLiteral("every item of arguments"), QStringLiteral("a string"));
    const QString argument = value.toString();
    // Counted in UTF-8 bytes and not in QChars: "é" is one QChar but two bytes. A NUL is refused
    // because program arguments are C strings and would end there.
    const qint64 bytes = argument.toUtf8().size();
    if (bytes > NativeWorkspaceCommand::maximumArgumentBytes || argument.contains(QChar(0))) {
      throw NativeWorkspaceInputError::sentence(
          QStringLiteral("Give each item of arguments in at most %1 bytes of UTF-8, without NUL characters.")
              .arg(NativeWorkspaceCommand::maximumArgumentBytes));
    }
    total += bytes;
    argv.append(argument);
  }
  if (total > NativeWorkspaceCommand::maximumArgumentsBytes)
    throw NativeWorkspaceInputError::sentence(
        QStringLiteral("Give arguments of at most %1 bytes of UTF-8 in all; pass larger input in a workspace file.")
            .arg(NativeWorkspaceCommand::maximumArgumentsBytes));
  // Used when timeout_seconds is absent. The value becomes part of the intent, so a call without
  // it and a call with 120 are the same command.
  qint64 timeout = 120;
  if (arguments.contains(u"timeout_seconds")) {
    const std::optional<std::int64_t> value = vezivudInteger(arguments.value(u"timeout_seconds"));
    if (!value || *value < 1 || *value > 900)
      throw giveAs(QStringLiteral("timeout_seconds"), QStringLiteral("a whole number from 1 to 900"));
    timeout = *value;
  }

  // The policy looks at the workspace, and the volume may not answer: made
  // on a worker, with the command's own bound.
  const QPointer<NativeWorkspaceTools> self(this);
  const QString workspace = workspace_;
  // Captures copies and no this, since the worker may outlast the tools. commandId was tested as a
  // strict UUID above, so it cannot bring a slash into the folder name built from it.
  auto making = [workspace, commandId, node = node_, protectedLocations = protected_, readOnly = readOnly_,
                 requested = programValue.toString()] {
    WorkspaceCommandPolicy made(workspace, workspace + QStringLiteral("/.sylvarin-command-") + commandId, node,
                                protectedLocations, readOnly);
    QString chosen = made.program(requested);
    return std::make_pair(std::move(made), std::move(chosen));
  };
  QCoro::Task<std::optional<std::pair<WorkspaceCommandPolicy, QString>>> policyMaking =
      callInBackgroundWithin(std::move(making), NativeWorkspaceCommand::volumeAnswerLimit);
  const std::optional<std::pair<WorkspaceCommandPolicy, QString>> made = co_await std::move(policyMaking);
  // Nothing was approved, marked or started yet, so the model is asked to make the same call again
  // and the same command_id still works.
  if (!made) {
    WorkspaceVolumeStore::reattachUnanswering(workspace);
    throw notAnsweringNow(QStringLiteral("run the command"));
  }
  ensureAlive(self);
  // Both refer into made, which stays in the coroutine's frame to the end and so outlasts the
  // later waits.
  const WorkspaceCommandPolicy& policy = made->first;
  const QString& program = made->second;
  // repeat() and output() depend on this name: output() builds it again from the command_id to
  // find the receipt after the result has left memory.
  const QString folder = root_ + u'/' + NativeCommandReceipt::folderName(commandId);
  // Everything that makes two calls the same command, the boot session included. A retry with the
  // same command_id but timeout 121 in place of 120 has a different intent, and repeat() refuses
  // it.
  const QJsonObject intent =
      NativeCommandReceipt::intent(argv, WorkspaceIsolation::bootSession(), commandId,
                                   NativeWorkspaceCommand::maximumCapture, program, double(timeout), workspace_);
  struct stat st {};
  // Only a clear ENOENT counts as "never run". If the folder exists, or lstat() fails in another
  // way, the call goes to repeat(), which starts nothing.
  if (::lstat(QFile::encodeName(folder).constData(), &st) == 0 || errno != ENOENT) {
    co_return repeat(folder, intent, commandId);
  }
  // Also catches an id that was spent without leaving a folder, which the lstat() above cannot
  // see, and limits how many commands one object starts.
  if (attemptedCommands_.size() >= maximumCommands || attemptedCommands_.contains(commandId)) {
    throw VozaError::invalidResponse();
  }
  // Calls whose arguments are temporaries are made in a statement of their
  // own, then awaited: g++ 12 mishandles temporaries that live across a
  // co_await inside one full-expression.
  QCoro::Task<bool> approval = approve_(NativeCommandApproval{commandId, program, argv, workspace_});
  // The owner is asked about the program the policy chose, not the text the model sent, and this
  // wait may last as long as the owner takes.
  const bool allowed = co_await std::move(approval);
  ensureAlive(self);
  checkAdmission();
  // Declining is an ordinary answer, not an error. The id was not marked as attempted and no
  // folder was made here, so the same command_id can be offered again.
  if (!allowed) co_return QJsonObject{{"command_id", commandId}, {"executed", false}, {"declined", true}};
  // The authorization made in call() dates from before the approval, so it is asked for again
  // right before the start.
  QCoro::Task<> authorization = authorize_();
  co_await std::move(authorization);
  ensureAlive(self);
  checkAdmission();
  // Marked before the start, so the id stays spent even if the run below throws.
  attemptedCommands_.insert(commandId);

  // Deleted later: its own run resumes from inside its settled signal.
  std::unique_ptr<NativeWorkspaceCommand, void (*)(NativeWorkspaceCommand*)> command(
      new NativeWorkspaceCommand(), [](NativeWorkspaceCommand* c) { c->deleteLater(); });
  {
    // Registers the command under the lock, together with the epoch call() noted at its start.
    std::lock_guard guard(activity_->lock);
    activity_->begin(command.get(), ticket);
  }
  // Lets retire() find the running command and wait for it.
  activeCommand_ = command.get();
  // Declared after command and so destroyed before it: the activity drops its pointer before the
  // command is handed to deleteLater(). The comparison leaves another command's registration
  // alone, and the guard uses only the shared activity, so it works without the tools.
  struct Unregister {
    std::shared_ptr<NativeWorkspaceActivity> activity;
    NativeWorkspaceCommand* command;
    ~Unregister() {
      std::lock_guard guard(activity->lock);
      if (activity->command == command) activity->command = nullptr;
    }
  } unregister{activity_, command.get()};
  QCoro::Task<NativeCommandResult> running = command->run(commandId, program, argv, policy, launcher_, folder,
                                                          admission_, double(timeout),
                                                          NativeWorkspaceCommand::maximumCapture);
  std::optional<NativeCommandResult> ran;
  bool unanswered = false;
  try {
    ran = co_await std::move(running);
  } catch (const SylvarinError& error) {
    // The volume did not answer while the command was being staged: nothing
    // was started, and the volume is being attached again. This command id
    // is spent, so the model is told to use a new one.
    if (error.description() != NativeWorkspaceCommand::notAnswering().description()) throw;
    // Reached only if the error's description equals that of notAnswering() word for word; any
    // other SylvarinError has been thrown on.
    unanswered = true;
  }
  // No member is touched before this throw, so it needs no ensureAlive().
  if (unanswered) throw notAnsweringNow(QStringLiteral("run the command with a new command_id"));
  const NativeCommandResult result = *ran;
  ensureAlive(self);
  activeCommand_.clear();
  // Keeps the captured bytes as well as the metadata, so output() and repeat() can answer from
  // memory in this object's lifetime.
  commands_.insert(commandId, result);
  // The reply has just the metadata; the model fetches the captured bytes in ranges through
  // output().
  co_return result.metadata();
}

// Answers a command_id whose folder already exists, without running anything. The stored intent is
// compared first, even when the result is in memory, so an id reused for a different command does
// not get the receipt of the old one.
QJsonObject NativeWorkspaceTools::repeat(const QString& folder, const QJsonObject& intent,
                                         const QString& commandId) const {
  bool isObject = false;
  const QJsonObject stored =
      parseObject(NativeWorkspaceCommand::read(folder + QStringLiteral("/intent.json"), NativeCommandReceipt::intentLimit),
                  &isObject);
  if (!isObject || !sameJson(stored, intent)) throw VozaError::invalidResponse();
  // A result of this object is answered from memory; result.json is read when this object did not
  // run the command to its end.
  if (const auto found = commands_.constFind(commandId); found != commands_.constEnd()) return found->metadata();
  const QJsonObject result =
      parseObject(NativeWorkspaceCommand::read(folder + QStringLiteral("/result.json"), NativeCommandReceipt::resultLimit),
                  &isObject);
  // A receipt that is no object or names another command does not tell how the run ended, so the
  // call stops with an error and does not start the command again.
  if (!isObject || result.value(u"command_id") != QJsonValue(commandId)) {
    throw SylvarinError::message(
        QStringLiteral("Review the retained command receipt before continuing. No command was replayed."));
  }
  return result;
}

// Takes the captured bytes from memory if this object ran the command, and from the receipt folder
// if not. Either way they must match the size and digest in the receipt before a range is cut from
// them.
QJsonObject NativeWorkspaceTools::output(const QJsonObject& arguments) const {
  const QJsonValue idValue = arguments.value(u"command_id");
  const QJsonValue streamValue = arguments.value(u"stream");
  if (!idValue.isString() || !isStrictUuid(idValue.toString())) throw giveAs(QStringLiteral("command_id"), uuidForm());
  // stream becomes part of a file name and of the receipt keys below, so nothing but these two
  // words may pass.
  if (!streamValue.isString() || (streamValue.toString() != u"stdout" && streamValue.toString() != u"stderr"))
    throw giveAs(QStringLiteral("stream"), QStringLiteral("one of \"stdout\" or \"stderr\" (one per call)"));
  const QString commandId = idValue.toString();
  const QString stream = streamValue.toString();
  QByteArray captured;
  QJsonObject result;
  if (const auto found = commands_.constFind(commandId); found != commands_.constEnd()) {
    captured = stream == u"stdout" ? found->stdoutBytes : found->stderrBytes;
    result = found->metadata();
  } else {
    const QString folder = root_ + u'/' + NativeCommandReceipt::folderName(commandId);
    // No command of this assignment ever had this id: nothing to read, and
    // nothing uncertain either.
    struct stat status {};
    // Only ENOENT gets this plain answer. After any other failure the code goes on to read the
    // receipt.
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0 && errno == ENOENT)
      throw NativeWorkspaceInputError::sentence(
          QStringLiteral("No command of this assignment has the command_id %1; give the command_id of a program "
                         "you ran with sylvarin_run_program.")
              .arg(commandId));
    bool isObject = false;
    result = parseObject(
        NativeWorkspaceCommand::read(folder + QStringLiteral("/result.json"), NativeCommandReceipt::resultLimit),
        &isObject);
    // The receipt must name the command asked for, as its folder name alone does not prove what is
    // inside.
    if (!isObject || result.value(u"command_id") != QJsonValue(commandId)) throw VozaError::invalidResponse();
    captured = NativeWorkspaceCommand::read(folder + u'/' + stream + QStringLiteral(".bin"),
                                            NativeCommandReceipt::outputLimit);
  }
  const QString sha = digest(captured);
  // A receipt without the byte count gives an empty optional, which equals no size, so it is
  // refused like a wrong count. For stdout the keys are stdout_bytes and stdout_sha256.
  if (vezivudInteger(result.value(stream + QStringLiteral("_bytes"))) != captured.size() ||
      result.value(stream + QStringLiteral("_sha256")) != QJsonValue(sha)) {
    throw VozaError::invalidResponse();
  }
  // Measured against the whole capture, so offsets keep their meaning from one call to the next;
  // the digest in the reply also covers the whole stream, not the range.
  const auto [offset, limit] = range(arguments, captured.size());
  // A complete flag that is missing or not a boolean is reported as false, so the capture is not
  // called complete without the receipt saying so.
  const QJsonValue complete = result.value(u"complete");
  // mid() stops at the end of the data, so a limit larger than the rest is harmless, and an offset
  // equal to the size gives an empty range with eof true.
  return chunk(captured.mid(qsizetype(offset), qsizetype(limit)), offset, captured.size(),
               {{"command_id", commandId},
                {"stream", stream},
                {"sha256", sha},
                {"capture_complete", complete.isBool() && complete.toBool()}});
}

}  // namespace sylvarin
