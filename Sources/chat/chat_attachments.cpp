/*
 * Keeps the files waiting to be sent with chat messages: a private copy of each on disk, and a
 * JSON index that groups them into drafts by chat. A picked file is read, hashed and staged by
 * add(), uploaded by ready() just before sending, and dropped by sent(), remove() or retire().
 * Changes to the index go through persist(), which validates the whole set first, and publish()
 * replaces the set in memory. configure() must succeed before any of this works, since it sets
 * root_. Waiting coroutines compare generation_ with the value they started with, so work begun
 * before a reset() stops touching the new state.
 */
#include "chat/chat_attachments.h"

#include "cloud/account_directory.h"
#include "cloud/background_call.h"
#include "cloud/cloud_client.h"
#include "cloud/error_description.h"
#include "cloud/json_integer.h"
#include "cloud/multipart_body.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/cancellation_token.h"
#include "platform/gui_thread_disk.h"
#include "platform/private_directory.h"
#include "platform/private_file.h"
#include "platform/sha256.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "workspace/native_workspace_command.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sylvarin {

namespace {

// Key of the draft whose chat has no id yet. It is not a UUID, so it cannot collide with a draft
// keyed by a chat id.
const QString newKey = QStringLiteral("new");
const QString indexName = QStringLiteral("drafts.json");

SylvarinError failure(const char* text) { return SylvarinError::message(QString::fromUtf8(text)); }

const char* const reconnectText = "Reconnect the local agent.";
const char* const deletingText = "Finish deleting this chat before adding files.";
const char* const tooManyText = "Attach up to 10 files at a time.";
const char* const tooLargeText = "Attach up to 100 MB at a time.";
const char* const nameText = "Choose a filename without control characters or quotes.";
const char* const regularText = "Choose a regular file.";
const char* const unchangedText = "Choose a nonempty, unchanged file smaller than 50 MB.";
const char* const waitText = "Wait for the selected files to finish loading.";
const char* const changedText = "The saved attachment changed. Review it before sending.";
const char* const unverifiedText = "The attachment upload could not be verified. Retry the same file.";
const char* const invalidCloudText = "Invalid cloud response.";
const char* const reviewText = "Review the saved attachments before completing this message.";
const char* const tooManyDraftsText =
    "Too many chats have files waiting to be sent. Send or remove the files of another chat first.";

// Accepts the 64 digits of a SHA-256 in lower case and refuses upper case, because digests are
// later compared as plain strings.
bool isLowercaseHexDigest(const QString& text) {
  if (text.size() != 64) return false;
  for (const QChar c : text)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  return true;
}

// Compares nanoseconds as well as seconds, so two writes within one second still count as
// different times.
bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The staged copy and its digest, read off the main thread.
struct StagedCopy {
  QByteArray bytes;
  QString sha256;
};

}  // namespace

// Starts with random ids and no root_, so the store refuses work until configure() has run.
ChatAttachments::ChatAttachments(Cloud* cloud, QObject* parent)
    : QObject(parent), cloud_(cloud), binding_(randomUuid()), generation_(randomUuid()) {}

ChatAttachments::~ChatAttachments() = default;

// Chat, work and file ids share this one test. They end up in staged file names and request paths,
// so loosening it affects both.
bool ChatAttachments::isCanonicalLowercaseUuid(const QString& text) { return isStrictUuid(text); }

// The name is sent inside the multipart body, so the rule comes from there together with a length
// limit in bytes.
bool ChatAttachments::isAcceptableName(const QString& name) {
  return isSafeMultipartFileName(name, maximumNameBytes);
}

QString ChatAttachments::digest(QByteArrayView bytes) { return sha256Hex(bytes); }

// Checks the rules that span the whole index and throws at the first one broken. It runs before a
// write and after a read, so a rule added here also applies to indexes already on disk.
void ChatAttachments::validate(const Drafts& drafts) {
  const auto invalid = [] { return VozaError::invalidResponse(); };
  if (drafts.size() > maximumDrafts) throw invalid();
  for (auto it = drafts.cbegin(); it != drafts.cend(); ++it) {
    const QString& key = it.key();
    if (key != newKey && !isCanonicalLowercaseUuid(key)) throw invalid();
    if (!isCanonicalLowercaseUuid(it->workID)) throw invalid();
    // A draft is filed under its own work id unless it is the "new" one, whose work id is free to
    // differ from its key.
    if (key != newKey && key != it->workID) throw invalid();
    if (it->files.size() > maximumFilesPerDraft) throw invalid();
  }
  // The key rule alone would let a "new" draft with work id W stand beside a draft keyed W. key()
  // looks drafts up by work id, so that pair would be ambiguous.
  QSet<QString> workIDs;
  for (const ChatAttachmentDraft& draft : drafts) {
    if (workIDs.contains(draft.workID)) throw invalid();
    workIDs.insert(draft.workID);
  }
  // File ids must differ across all drafts, not just within one: staged copies share a folder and
  // are named by id alone.
  QSet<QString> fileIDs;
  for (const ChatAttachmentDraft& draft : drafts)
    for (const ChatAttachment& file : draft.files) {
      if (fileIDs.contains(file.id)) throw invalid();
      fileIDs.insert(file.id);
    }
  qint64 total = 0;
  for (const ChatAttachmentDraft& draft : drafts)
    for (const ChatAttachment& file : draft.files) {
      // Each size is checked below; a negative one must not hide another.
      if (file.size < 0 || file.size > maximumFileSize) throw invalid();
      total += file.size;
      // Tested after every addition, so the sum goes at most one file past the limit before the
      // loop stops and cannot overflow.
      if (total > maximumTotalSize) throw invalid();
    }
  for (const ChatAttachmentDraft& draft : drafts)
    for (const ChatAttachment& file : draft.files) {
      if (!isCanonicalLowercaseUuid(file.id)) throw invalid();
      // The sum above lets a size of 0 through; here an empty file is refused.
      if (file.size < 1 || file.size > maximumFileSize) throw invalid();
      if (!isAcceptableName(file.name)) throw invalid();
      if (!isLowercaseHexDigest(file.sha256)) throw invalid();
    }
}

// Writes one object member per draft key. A fresh draft without files becomes
// {"new":{"files":[],"workID":"..."}}, with members in sorted order because QJsonObject keeps them
// so. Whatever is added here must also be read by decode().
QByteArray ChatAttachments::encode(const Drafts& drafts) {
  QJsonObject root;
  for (auto it = drafts.cbegin(); it != drafts.cend(); ++it) {
    QJsonArray files;
    for (const ChatAttachment& file : it->files) {
      QJsonObject fields;
      for (auto f = file.fields.cbegin(); f != file.fields.cend(); ++f) fields.insert(f.key(), f.value());
      files.append(QJsonObject{{QStringLiteral("id"), file.id},
                               {QStringLiteral("name"), file.name},
                               {QStringLiteral("size"), file.size},
                               {QStringLiteral("sha256"), file.sha256},
                               {QStringLiteral("uploaded"), file.uploaded},
                               {QStringLiteral("fields"), fields}});
    }
    root.insert(it.key(), QJsonObject{{QStringLiteral("workID"), it->workID}, {QStringLiteral("files"), files}});
  }
  return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Checks only the shape and the JSON types; ranges, ids and duplicates are left to validate(),
// which callers run on the result. One wrong member rejects the whole index, so no partly read set
// is returned.
ChatAttachments::Drafts ChatAttachments::decode(const QByteArray& bytes) {
  const auto invalid = [] { return VozaError::invalidResponse(); };
  QJsonParseError parsed;
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &parsed);
  if (parsed.error != QJsonParseError::NoError || !document.isObject()) throw invalid();
  Drafts drafts;
  const QJsonObject root = document.object();
  for (auto it = root.constBegin(); it != root.constEnd(); ++it) {
    if (!it->isObject()) throw invalid();
    const QJsonObject draft = it->toObject();
    const QJsonValue workID = draft.value(QStringLiteral("workID"));
    const QJsonValue files = draft.value(QStringLiteral("files"));
    if (!workID.isString() || !files.isArray()) throw invalid();
    ChatAttachmentDraft value;
    value.workID = workID.toString();
    for (const QJsonValue& element : files.toArray()) {
      if (!element.isObject()) throw invalid();
      const QJsonObject file = element.toObject();
      const QJsonValue id = file.value(QStringLiteral("id"));
      const QJsonValue name = file.value(QStringLiteral("name"));
      // Has no value when the member is not a whole number, which the test below treats like a
      // wrong type.
      const std::optional<qint64> size = jsonInteger(file.value(QStringLiteral("size")));
      const QJsonValue sha = file.value(QStringLiteral("sha256"));
      const QJsonValue uploaded = file.value(QStringLiteral("uploaded"));
      const QJsonValue fields = file.value(QStringLiteral("fields"));
      if (!id.isString() || !name.isString() || !size || !sha.isString() || !uploaded.isBool() || !fields.isObject())
        throw invalid();
      ChatAttachment attachment{id.toString(), name.toString(), *size, sha.toString(), uploaded.toBool(), {}};
      const QJsonObject members = fields.toObject();
      for (auto f = members.constBegin(); f != members.constEnd(); ++f) {
        // Fields are text on both sides: encode() writes strings, so anything else means that the
        // index did not come from it.
        if (!f->isString()) throw invalid();
        attachment.fields.insert(f.key(), f->toString());
      }
      value.files.append(attachment);
    }
    drafts.insert(it.key(), value);
  }
  return drafts;
}

// Reads a picked file into memory and proves that it stayed the same meanwhile. Both status checks
// and the read use one descriptor, so a file renamed or replaced at that path cannot mix two
// files. It blocks on the disk, hence add() calls it in the background.
ChatAttachments::Snapshot ChatAttachments::snapshot(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // keeps the open of a named pipe from waiting for a writer; the regular-file test below then
  // turns the pipe away.
  const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw failure(regularText);
  // Closed on every road; an error on closing changes nothing read.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 1 ||
      before.st_size > maximumFileSize)
    throw failure(unchangedText);

  QByteArray bytes;
  // One spare byte exposes growth. For a 10-byte file the buffer holds 11: the first read may
  // return 10 and the next, asking for 1, returns 0 at the end of the file. If the file grew, the
  // spare byte fills and the total no longer matches.
  bytes.resize(qsizetype(before.st_size) + 1);
  qsizetype total = 0;
  // One byte beyond the largest permitted size, so a file that keeps growing ends the loop instead
  // of filling memory.
  const qsizetype limit = qsizetype(maximumFileSize) + 1;
  while (total < limit) {
    if (total == bytes.size()) bytes.resize(qMin(limit, bytes.size() * 2));
    const ssize_t n = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    if (n == 0) break;
    total += n;
  }
  bytes.resize(total);
  // Catches a file that shrank or grew while it was read, before the times are compared.
  if (total == 0 || total != before.st_size) throw failure(unchangedText);

  // An edit that keeps the length shows in the times. The change time is compared too, because a
  // program can set the modification time back, while doing so moves the change time.
  struct stat after {};
  if (::fstat(fd, &after) != 0 || after.st_size != before.st_size || !sameTime(after.st_mtim, before.st_mtim) ||
      !sameTime(after.st_ctim, before.st_ctim))
    throw failure(unchangedText);

  Snapshot snapshot;
  snapshot.sha256 = digest(bytes);
  snapshot.bytes = std::move(bytes);
  return snapshot;
}

// The boundary is derived from the file id, so a retry of the same file uses the same one. The
// content type has to travel with the body because it names that boundary; pass null when it isn't
// needed.
QByteArray ChatAttachments::uploadBody(const ChatAttachment& file, QByteArrayView content, QString* contentType) {
  MultipartBody body = multipartFileBody(QStringLiteral("Sylvarin") + file.id, QStringLiteral("file"), file.name,
                                         content);
  if (contentType) *contentType = body.contentType;
  return std::move(body.bytes);
}

void ChatAttachments::setFilePicker(std::shared_ptr<FilePicker> picker) { picker_ = std::move(picker); }

// Signals only a real change, so repeated calls with the same value don't make listeners redraw.
void ChatAttachments::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  emit changed();
}

void ChatAttachments::setError(const QString& text) {
  if (error_ == text) return;
  error_ = text;
  emit changed();
}

// Replaces the set in memory and tells listeners; it writes nothing. Call persist() first, so that
// a set refused by validation is never shown.
void ChatAttachments::publish(Drafts drafts) {
  drafts_ = std::move(drafts);
  emit changed();
}

// Needs root_ to be set: without it the path would start at the root of the file system. The path
// depends on the id alone, so a file stays in place whichever draft names it.
QString ChatAttachments::stagedPath(const QString& id) const {
  return (root_ ? *root_ : QString()) + QLatin1Char('/') + id + QStringLiteral(".bin");
}

// Sums the files of all drafts, since the total limit is shared by every chat.
qint64 ChatAttachments::stagedTotal() const {
  qint64 total = 0;
  for (const ChatAttachmentDraft& draft : drafts_)
    for (const ChatAttachment& file : draft.files) total += file.size;
  return total;
}

// Forgets the account's state in memory and leaves its files on disk. The new generation is what
// makes suspended coroutines give up when they resume. busy_ is cleared directly rather than
// through setBusy(), so listeners get one signal after everything has changed.
void ChatAttachments::reset() {
  generation_ = randomUuid();
  account_.clear();
  error_.clear();
  root_.reset();
  drafts_.clear();
  retiredWorkIDs_.clear();
  heldWorkIDs.clear();
  busy_ = false;
  emit changed();
}

// Opens the store for an account. The reset comes first and root_ is set late, so if the folder or
// index is refused, the exception leaves no root_ and later work is turned down.
void ChatAttachments::configure(const QString& account, const QUuid& binding) {
  reset();
  account_ = account;
  binding_ = binding;
  const QString directory = AgentRuntime::accountDirectory(account) + QStringLiteral("/ChatAttachments");
  {
    const GuiThreadDisk::Allowance allowed("the attachments' folder exists before the composer can take a file, once "
                                           "per sign-in");
    makePrivateDirectories(directory);
  }

  // lstat does not follow a link, so a link in place of the folder fails the directory test. The
  // mask refuses any group or other permission: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and
  // does not.
  struct stat status {};
  if (::lstat(QFile::encodeName(directory).constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
    throw VozaError::invalidConnection();

  Drafts loaded;
  // A refused index stops the sign-in rather than counting as empty, because the next write would
  // replace it. Any other status without content starts with no drafts.
  const PrivateFile index = PrivateJSONFile::readHeld(directory, indexName, maximumIndexSize);
  if (index.status == PrivateFile::Status::Refused) throw VozaError::invalidResponse();
  if (index.status == PrivateFile::Status::Read) {
    loaded = decode(index.bytes);
    validate(loaded);
  }
  // Must come before the pruning below, since persist() refuses to work without a folder.
  root_ = directory;
  // A draft left without files (a first add that failed, files removed, a
  // send that never settled) holds a place among the limited drafts and
  // nothing else: it goes at start. Not awaited: when the index cannot be
  // rewritten, the file keeps them until the next change of the index.
  Drafts pruned = loaded;
  // Works on a copy, so that the loaded set is still whole if the write is refused.
  pruned.removeIf([](Drafts::iterator it) { return it->files.isEmpty(); });
  if (pruned.size() != loaded.size()) {
    try {
      (void)persist(pruned);
      loaded = std::move(pruned);
    } catch (...) {
    }
  }
  publish(std::move(loaded));
}

// Removes the place a chat holds when it has no files. It does nothing while busy: add() creates
// the draft empty and looks it up again after its waits, so dropping it in between would make the
// add fail.
void ChatAttachments::dropIfEmpty(const std::optional<QString>& chat) {
  if (!root_ || busy_) return;
  const QString draftKey = key(chat);
  const auto existing = drafts_.constFind(draftKey);
  if (existing == drafts_.cend() || !existing->files.isEmpty()) return;
  Drafts next = drafts_;
  next.remove(draftKey);
  try {
    // Not awaited: an empty draft the file keeps after a failed write only
    // takes a place until the next start.
    (void)persist(next);
  } catch (...) {
    return;
  }
  publish(std::move(next));
}

QList<ChatAttachment> ChatAttachments::files(const std::optional<QString>& chat) const {
  const auto it = drafts_.constFind(key(chat));
  return it == drafts_.cend() ? QList<ChatAttachment>() : it->files;
}

// Finds the key a chat's draft is stored under. A draft begun before the chat existed stays under
// "new" with work id W; once the chat is known as W, the search by work id still leads to "new".
// Without a match the chat id itself is the key.
QString ChatAttachments::key(const std::optional<QString>& chat) const {
  if (!chat) return newKey;
  for (auto it = drafts_.cbegin(); it != drafts_.cend(); ++it)
    if (it->workID == *chat) return it.key();
  return *chat;
}

// Returns the id under which a chat's files are stored and uploaded, creating an empty draft when
// there is none. Repeated calls give the same id as long as the draft exists, which lets a retry
// reach the same upload paths.
QString ChatAttachments::workID(const std::optional<QString>& chat) {
  if (!root_) throw VozaError::invalidConnection();
  // Refuses a chat that is being deleted before a draft can be created for it.
  if (chat && (retiredWorkIDs_.contains(*chat) || heldWorkIDs.contains(*chat))) throw failure(deletingText);
  const QString draftKey = key(chat);
  const auto existing = drafts_.constFind(draftKey);
  if (existing != drafts_.cend()) return existing->workID;
  // The limit's own sentence, where validation would only say the index is
  // invalid.
  if (drafts_.size() >= maximumDrafts) throw failure(tooManyDraftsText);
  // An existing chat uses its own id, as validate() demands that key and work id agree there; a
  // chat without an id gets a random one.
  const QString id = chat ? *chat : randomUuidString();
  Drafts next = drafts_;
  next.insert(draftKey, ChatAttachmentDraft{id, {}});
  (void)persist(next);
  publish(std::move(next));
  return id;
}

// Checks the whole set and hands the encoded index over for writing. Refusals are thrown at once;
// the returned promise is settled later and tells whether the write reached the disk, which
// callers may wait for as commit() does.
Promise<void> ChatAttachments::persist(const Drafts& drafts) {
  if (!root_) throw VozaError::invalidConnection();
  validate(drafts);
  const QByteArray bytes = encode(drafts);
  if (bytes.size() > maximumIndexSize) throw VozaError::invalidResponse();
  return PrivateJSONFile::hold(bytes, *root_, indexName);
}

// Shows a new set at once, then waits until it is durable. A caller that deletes a staged copy
// must wait for this first, or a crash could leave the index naming a file that is gone.
QCoro::Task<> ChatAttachments::commit(Drafts drafts) {
  const Promise<void> durable = persist(drafts);
  // The composer shows the change at once, and every later change starts
  // from it as the file's held content does.
  publish(std::move(drafts));
  // Copied before the wait, because the object may be destroyed or reset before the coroutine
  // resumes.
  const QUuid generation = generation_;
  const std::optional<QString> root = root_;
  QPointer<ChatAttachments> self(this);
  std::exception_ptr failed;
  try {
    QCoro::Task<> writing = durable.wait();
    co_await std::move(writing);
  } catch (...) {
    // Kept for later because co_await is not allowed inside a handler and the reload below should
    // run before the error goes on.
    failed = std::current_exception();
  }
  if (!failed) co_return;
  // The write and every change made on top of it were dropped: the store
  // shows again what the disk holds.
  if (self && generation_ == generation && root) {
    try {
      // After a failed write, memory is brought back to the held content. A missing index gives an
      // empty set; a refused one leaves the shown set as it is.
      const PrivateFile index = PrivateJSONFile::readHeld(*root, indexName, maximumIndexSize);
      Drafts kept;
      if (index.status == PrivateFile::Status::Read) kept = decode(index.bytes);
      if (index.status != PrivateFile::Status::Refused) {
        validate(kept);
        publish(std::move(kept));
      }
    } catch (...) {
    }
  }
  // Passed on whether or not the reload worked, so the caller learns that its change was not
  // saved.
  std::rethrow_exception(failed);
}

// Opens the file dialog and starts add() with the result. Nothing is marked busy while the dialog
// is open; add() tests that again when it starts.
void ChatAttachments::choose(const std::optional<QString>& chat) {
  if (busy_ || !root_ || !picker_) return;
  if (chat && (heldWorkIDs.contains(*chat) || retiredWorkIDs_.contains(*chat))) return;
  const QUuid generation = generation_;
  QPointer<ChatAttachments> self(this);
  picker_->openFiles(FilePicker::OpenRequest{QStringLiteral("Add files"), true},
                     [self, generation, chat](std::optional<QStringList> paths) {
                       // The answer may come long after the question: the user cancelled, the
                       // store is gone, or another account has signed in. In each case the paths
                       // are dropped.
                       if (!paths || !self || self->generation_ != generation) return;
                       spawn(self->add(*paths, chat));
                     });
}

// Stages the picked files one after another and commits each by itself. If the third of three
// paths fails, the first two stay attached and the error is shown. Errors end up in the store's
// error text, not with the caller.
QCoro::Task<> ChatAttachments::add(QStringList paths, std::optional<QString> chat) {
  if (busy_ || !root_) co_return;
  setBusy(true);
  const QUuid generation = generation_;
  const QString draftKey = key(chat);
  QPointer<ChatAttachments> self(this);
  std::exception_ptr failed;
  try {
    // Called inside the try, so that a refusal such as too many drafts is reported like a failure
    // on a file.
    const QString work = workID(chat);
    bool finished = true;
    for (const QString& path : paths) {
      if (generation_ != generation) {
        finished = false;
        break;
      }
      // Counts what the draft holds now, including files from earlier adds. With 8 attached and 3
      // picked, two are added and the third stops here.
      if (drafts_.value(draftKey).files.size() >= maximumFilesPerDraft) throw failure(tooManyText);
      const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
      const QString name = slash < 0 ? path : path.mid(slash + 1);
      // Checked before reading, so a name that can't be sent costs no disk work.
      if (!isAcceptableName(name)) throw failure(nameText);

      // Lambdas are named first: a temporary must not live across a wait.
      auto reading = [path] { return snapshot(path); };
      Snapshot copy = co_await callInBackground(std::move(reading));
      // While the file was being read the store may have been destroyed or reset, or the chat's
      // deletion begun. self has to be tested first, as the other tests read members.
      if (!self || generation_ != generation || retiredWorkIDs_.contains(work) || heldWorkIDs.contains(work)) {
        finished = false;
        break;
      }
      // Uses the length actually read and the total as it is after the wait.
      if (stagedTotal() + copy.bytes.size() > maximumTotalSize) throw failure(tooLargeText);

      // Size and digest describe the copy in memory; ready() compares the staged file with them
      // later. The record must be built before the bytes are moved into the lambda below.
      const ChatAttachment record{randomUuidString(), name, copy.bytes.size(), copy.sha256, false, {}};
      // A copy of up to 50 MB is written and synced off the main thread.
      const QString target = stagedPath(record.id);
      auto writing = [bytes = std::move(copy.bytes), target] { NativeWorkspaceCommand::write(bytes, target); };
      co_await callInBackground(std::move(writing));
      if (!self || generation_ != generation) {
        finished = false;
        break;
      }
      // Copied from the current set after the waits, so changes made in the meantime are not
      // overwritten.
      Drafts next = drafts_;
      auto draft = next.find(draftKey);
      // The draft went away (the message was accepted meanwhile): the copy
      // stays without a record rather than start a second composer.
      if (draft == next.end() || draft->workID != work) throw VozaError::invalidResponse();
      draft->files.append(record);
      QCoro::Task<> committing = commit(std::move(next));
      co_await std::move(committing);
      if (!self || generation_ != generation) {
        finished = false;
        break;
      }
    }
    // An add that was cut short leaves the error text alone, since the text may already belong to
    // another account.
    if (finished) setError(QString());
  } catch (...) {
    failed = std::current_exception();
  }
  // Has to come before any member is read. The busy mark is then cleared only for the same
  // generation, as reset() has already cleared the old one and a newer operation may have set it
  // again.
  if (!self) co_return;
  if (failed && generation_ == generation) setError(describeError(failed));
  if (generation_ == generation) setBusy(false);
}

// Takes a file out of a draft in three steps: the service's copy if it was uploaded, then the
// index, then the staged copy. If the service refuses, the later steps are skipped, so the file
// stays visible and can be removed again.
QCoro::Task<> ChatAttachments::remove(ChatAttachment file, std::optional<QString> chat) {
  if (busy_ || !root_) co_return;
  const QUuid generation = generation_;
  const QString draftKey = key(chat);
  const QUuid binding = binding_;
  setBusy(true);
  QPointer<ChatAttachments> self(this);
  // Captures locals by reference, so it may only be called while this coroutine's frame exists.
  const auto finish = [&] {
    if (self && generation_ == generation) setBusy(false);
  };

  const auto draft = drafts_.constFind(draftKey);
  if (draft == drafts_.cend() || heldWorkIDs.contains(draft->workID) || retiredWorkIDs_.contains(draft->workID)) {
    finish();
    co_return;
  }
  const QString work = draft->workID;
  std::optional<ChatAttachment> stored;
  // Trusts the store's record rather than the argument, whose uploaded flag may be out of date by
  // now.
  for (const ChatAttachment& f : draft->files)
    if (f.id == file.id) stored = f;
  if (!stored) {
    finish();
    co_return;
  }

  if (stored->uploaded) {
    std::exception_ptr failed;
    try {
      if (!cloud_) throw VozaError::invalidConnection();
      // The request is sent with the binding captured at the start, not with one set by a later
      // sign-in.
      Cloud* cloud = cloud_;
      const QString path = QStringLiteral("/api/chat-files/") + work + QLatin1Char('/') + stored->id;
      QCoro::Task<CloudReply> deleting = cloud->request(path, QStringLiteral("DELETE"), std::nullopt,
                                                        QStringLiteral("application/json"), {}, std::nullopt, {},
                                                        binding);
      CloudReply reply = co_await std::move(deleting);
      QJsonParseError parsed;
      const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parsed);
      // The content of the reply is not examined beyond this: any JSON object counts as a
      // completed deletion.
      if (parsed.error != QJsonParseError::NoError || !document.isObject()) throw failure(invalidCloudText);
    } catch (const SylvarinError& e) {
      // The service no longer has the file (a reply lost after it was
      // deleted): that is the outcome asked for, else the file could never
      // leave the composer.
      if (!e.isHttp(404)) failed = std::current_exception();
    } catch (...) {
      failed = std::current_exception();
    }
    if (!self) co_return;
    if (failed) {
      if (generation_ == generation) setError(describeError(failed));
      finish();
      co_return;
    }
  }

  if (generation_ == generation) {
    // Starts from the current set. If the draft vanished during the request, the commit changes
    // nothing and the staged copy is still deleted.
    Drafts next = drafts_;
    const auto it = next.find(draftKey);
    if (it != next.end()) it->files.removeIf([&](const ChatAttachment& f) { return f.id == stored->id; });
    const QString staged = stagedPath(stored->id);
    std::exception_ptr failed;
    try {
      // The copy goes only once the index no longer names it.
      QCoro::Task<> committing = commit(std::move(next));
      co_await std::move(committing);
      ::unlink(QFile::encodeName(staged).constData());
    } catch (...) {
      failed = std::current_exception();
    }
    if (!self) co_return;
    if (generation_ == generation) setError(failed ? describeError(failed) : QString());
  }
  finish();
}

// Uploads what a draft still lacks and returns the work id and file ids for the message. Each
// upload is committed before the next begins, so after a failure a retry skips the finished files.
// Unlike add(), it throws its errors to the caller.
QCoro::Task<ChatAttachments::Prepared> ChatAttachments::ready(std::optional<QString> chat) {
  if (busy_ || !root_) throw failure(waitText);
  setBusy(true);
  const QUuid generation = generation_;
  const QString draftKey = key(chat);
  const QUuid binding = binding_;
  QPointer<ChatAttachments> self(this);
  std::exception_ptr failed;
  Prepared prepared;
  try {
    const QString work = workID(chat);
    // A copy, so the loop is not disturbed when commits replace drafts_. Its uploaded flags are
    // those from the start of the call.
    const QList<ChatAttachment> list = drafts_.value(draftKey).files;
    for (const ChatAttachment& file : list) {
      if (file.uploaded) continue;
      const QString path = stagedPath(file.id);
      auto reading = [path] {
        // Reading and hashing happen together in the background, as both take time on a large
        // file.
        QByteArray bytes = NativeWorkspaceCommand::read(path, maximumFileSize);
        const QString sha = digest(bytes);
        return StagedCopy{std::move(bytes), sha};
      };
      StagedCopy copy = co_await callInBackground(std::move(reading));
      if (!self) throw OperationCancelled();
      // The staged copy must still match the record made when the file was added; otherwise the
      // message would carry different content from what was picked.
      if (generation_ != generation || copy.bytes.size() != file.size || copy.sha256 != file.sha256)
        throw failure(changedText);

      if (!cloud_) throw VozaError::invalidConnection();
      Cloud* cloud = cloud_;
      QString contentType;
      QByteArray body = uploadBody(file, copy.bytes, &contentType);
      // The body holds the content now, so this copy is released rather than kept in memory for
      // the whole upload.
      copy.bytes = QByteArray();
      const QString target = QStringLiteral("/api/chat-files/") + work + QLatin1Char('/') + file.id;
      QCoro::Task<CloudReply> uploading = cloud->request(target, QStringLiteral("PUT"), std::move(body), contentType,
                                                         {}, std::nullopt, {}, binding);
      CloudReply reply = co_await std::move(uploading);
      if (!self) throw OperationCancelled();
      if (generation_ != generation) throw failure(unverifiedText);

      QJsonParseError parsed;
      const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parsed);
      if (parsed.error != QJsonParseError::NoError) throw failure(unverifiedText);
      // A missing or mistyped member gives an empty value here instead of an exception, so all the
      // doubts about the reply can be settled in the one condition below.
      const QJsonValue echoed = document.object().value(QStringLiteral("file"));
      const QJsonObject record = echoed.toObject();
      const QJsonValue echoedID = record.value(QStringLiteral("id"));
      const QJsonValue echoedWork = record.value(QStringLiteral("work_id"));
      const QJsonValue echoedSha = record.value(QStringLiteral("sha256"));
      const std::optional<qint64> echoedSize = jsonInteger(record.value(QStringLiteral("size")));
      // Integers above 2^53 - 1 are not exact in a JSON number.
      const bool sizeMatches = echoedSize && *echoedSize == file.size && *echoedSize <= (qint64(1) << 53) - 1;
      // The file counts as uploaded only when the service repeats its id, work id, size and
      // digest. A reply with one differing value leaves it pending, and the next call uploads it
      // again under the same path.
      if (!document.isObject() || !echoed.isObject() || !echoedID.isString() || echoedID.toString() != file.id ||
          !echoedWork.isString() || echoedWork.toString() != work || !sizeMatches || !echoedSha.isString() ||
          echoedSha.toString() != file.sha256)
        throw failure(unverifiedText);

      // Looked up again by id, since the draft may have changed during the upload and iterators
      // into the old set would not be valid.
      Drafts next = drafts_;
      const auto draft = next.find(draftKey);
      if (draft == next.end()) throw VozaError::invalidResponse();
      const auto stored = std::find_if(draft->files.begin(), draft->files.end(),
                                       [&](const ChatAttachment& f) { return f.id == file.id; });
      if (stored == draft->files.end()) throw VozaError::invalidResponse();
      stored->uploaded = true;
      // Fields from an earlier reply are replaced. Only text members are kept, as decode() accepts
      // nothing else: from {"id":"a","size":12} the id is stored and the size is not.
      stored->fields.clear();
      for (auto it = record.constBegin(); it != record.constEnd(); ++it)
        if (it->isString()) stored->fields.insert(it.key(), it->toString());
      QCoro::Task<> committing = commit(std::move(next));
      co_await std::move(committing);
      if (!self) throw OperationCancelled();
    }
    // The last commit may have finished after a reset, and ids from the former state must not be
    // handed to a message.
    if (generation_ != generation) throw OperationCancelled();
    prepared.workID = work;
    // Includes files uploaded by earlier calls, in the order in which they were added.
    for (const ChatAttachment& file : list) prepared.ids.append(file.id);
  } catch (...) {
    failed = std::current_exception();
  }
  // Cleared before the error is passed on, so the caller can retry straight away.
  if (self && generation_ == generation) setBusy(false);
  if (failed) std::rethrow_exception(failed);
  co_return prepared;
}

// Settles an accepted message by dropping its files from the draft. Files that were not part of it
// stay: with A, B and C attached and A and B sent, C remains for the next message.
QCoro::Task<> ChatAttachments::sent(QString workID, QStringList ids) {
  if (!root_) throw failure(reviewText);
  QString draftKey;
  // Searched by work id because the draft may be stored under "new".
  for (auto it = drafts_.cbegin(); it != drafts_.cend(); ++it)
    if (it->workID == workID) draftKey = it.key();
  // No draft has this work id, so there is nothing left to settle; a repeated call for a message
  // whose draft is gone ends here quietly.
  if (draftKey.isNull()) co_return;
  const QSet<QString> given(ids.cbegin(), ids.cend());
  Drafts next = drafts_;
  auto draft = next.find(draftKey);
  QStringList noted;
  // Ids that this draft doesn't hold are ignored, so a staged copy belonging to another draft is
  // not deleted.
  for (const ChatAttachment& file : draft->files)
    if (given.contains(file.id)) noted.append(file.id);
  draft->files.removeIf([&](const ChatAttachment& f) { return given.contains(f.id); });
  // An emptied draft is removed whole, which frees its place and its key; the next message without
  // a chat then gets a new work id.
  if (draft->files.isEmpty()) next.erase(draft);
  QStringList staged;
  for (const QString& id : noted) staged.append(stagedPath(id));
  // The copies go only once the index no longer names them.
  QCoro::Task<> committing = commit(std::move(next));
  co_await std::move(committing);
  for (const QString& path : staged) ::unlink(QFile::encodeName(path).constData());
}

// Clears away the files of a chat that is being deleted: those in its draft and those the caller
// names. The named ids matter on a retry, when the index no longer lists files whose copies are
// still on disk.
QCoro::Task<> ChatAttachments::retire(QString workID, QStringList ids) {
  if (!root_ || !isCanonicalLowercaseUuid(workID)) throw VozaError::invalidResponse();
  // Checked before anything changes, because these ids are turned into paths that get unlinked.
  for (const QString& id : ids)
    if (!isCanonicalLowercaseUuid(id)) throw VozaError::invalidResponse();
  // Marked before the first wait, so workID() and choose() turn the chat away at once and an add()
  // in progress stops after its read. The mark lasts until reset().
  retiredWorkIDs_.insert(workID);
  // A set, so an id both named by the caller and found in the draft is handled once.
  QSet<QString> doomed(ids.cbegin(), ids.cend());
  Drafts remaining;
  for (auto it = drafts_.cbegin(); it != drafts_.cend(); ++it) {
    if (it->workID == workID)
      for (const ChatAttachment& file : it->files) doomed.insert(file.id);
    else
      remaining.insert(it.key(), it.value());
  }
  // A named id that another chat's draft still uses refuses the whole call before the index is
  // written, as its copy would otherwise be lost to that chat.
  for (const ChatAttachmentDraft& draft : remaining)
    for (const ChatAttachment& file : draft.files)
      if (doomed.contains(file.id)) throw VozaError::invalidResponse();
  // The paths are built before the wait, while root_ still belongs to this account.
  QStringList staged;
  for (const QString& id : doomed) staged.append(stagedPath(id));
  QCoro::Task<> committing = commit(std::move(remaining));
  co_await std::move(committing);
  // A copy that is already gone counts as done, so a retry gets past the files deleted before.
  // Other failures are thrown, unlike in sent(), so the caller knows that copies remain.
  for (const QString& name : staged) {
    const QByteArray path = QFile::encodeName(name);
    struct stat status {};
    if (::lstat(path.constData(), &status) != 0) {
      if (errno == ENOENT) continue;
      throw std::system_error(errno, std::generic_category());
    }
    // The file may also vanish between the check and this call, hence ENOENT is accepted here as
    // well.
    if (::unlink(path.constData()) != 0 && errno != ENOENT) throw std::system_error(errno, std::generic_category());
  }
}

}  // namespace sylvarin
