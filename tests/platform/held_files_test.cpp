// The files the main thread reads, changes and saves in one step: each change
// is theirs at once, written by the held files' worker (never on the GUI
// thread), in order and without losing one to another, on the disk before
// the caller's promise settles, and a failed write is the caller's error.
#include "platform/held_file.h"

#include "calendar/native_meeting_requests.h"
#include "chat/chat_attachments.h"
#include "chat/chat_delete_receipts.h"
#include "chat/chat_drafts.h"
#include "chat/pending_message_file.h"
#include "cloud/account_directory.h"
#include "cloud/error_description.h"
#include "cloud/private_json_file.h"
#include "cloud/voza_error.h"
#include "mailboxes/linkedin_outbox.h"
#include "mailreview/draft_receipts.h"
#include "mailreview/native_mail_requests.h"
#include "platform/private_file.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"
#include "support/held_files.h"
#include "support/temporary_home.h"
#include "support/wait_until.h"
#include "tasks/preparation_receipts.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QJsonObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace sylvarin {
namespace {

// One change of a row's file: what it records (a marker found in the file's
// bytes once it is there) and the promise of its write.
struct Change {
  // Made from a fresh UUID for each change, so finding it in a file proves that this very change
  // arrived and not an earlier one.
  QString marker;
  // Settles once the write has ended, either way: a failed write comes out as an exception when it
  // is waited for.
  Promise<void> durable;
  // What the change needs alive until it is on the disk.
  std::shared_ptr<void> keep = {};
};

// One kind of held file, with what the tests need to treat it like the others. All four tests
// below loop over the rows, so a file added to the table goes through every case.
struct Row {
  const char* name;
  QString fileName;
  // Records a new entry in the account's file, read-modify-write.
  std::function<Change(const QString& account)> change;
  // Whether the account's file, as this process reads it, holds the marker.
  std::function<bool(const QString& account, const QString& marker)> holds;
  // The caller's error when the write fails.
  QString failure;
  // A file of one record: a later change replaces the earlier one.
  bool oneRecord = false;
  // The folder the file is written in, within the account's.
  QString folder = {};
};

// The text is made by the same describeError that failureOf uses, so an expected failure and a
// real one can be compared as plain strings.
QString invalidResponse() { return describeError(std::make_exception_ptr(VozaError::invalidResponse())); }

// Built anew for each test. The change functions keep nothing between calls; what links one change
// to the next is the account, whose file they load and save.
std::vector<Row> rows() {
  return {
      {"preparation receipts", PreparationReceipts::fileName,
       [](const QString& account) {
         // The whole map is loaded before the new entry goes in, because save is given the whole
         // map: starting from an empty one would lose the entries recorded earlier.
         PreparationIntents intents = PreparationReceipts::load(account);
         PreparationIntent intent{randomUuidString(), randomUuidString(), QStringLiteral("email"), 1,
                                  randomUuidString(), randomUuidString(), std::nullopt};
         intents.insert(intent.task, intent);
         return Change{intent.id, PreparationReceipts::save(intents, account)};
       },
       [](const QString& account, const QString& marker) {
         for (const PreparationIntent& intent : PreparationReceipts::load(account))
           if (intent.id == marker) return true;
         return false;
       },
       invalidResponse()},
      {"mail requests", NativeMailRequests::fileName,
       [](const QString& account) {
         NativeMailRequests::Requests requests = NativeMailRequests::load(account);
         NativeMailIntent stop{randomUuidString(), "stop", randomUuidString(), "", "", "", "", "", "", 0};
         requests.insert(stop.requestKey(), stop);
         return Change{stop.id, NativeMailRequests::save(requests, account)};
       },
       [](const QString& account, const QString& marker) {
         // The map is keyed by requestKey(), not by the id used as marker, so the values have to
         // be searched.
         for (const NativeMailIntent& intent : NativeMailRequests::load(account))
           if (intent.id == marker) return true;
         return false;
       },
       invalidResponse()},
      {"meeting requests", NativeMeetingRequests::fileName,
       [](const QString& account) {
         NativeMeetingIntents intents = NativeMeetingRequests::load(account);
         // The same id is the intent's entity, the entity_id inside the encoded details and the
         // key in the map, so the record agrees with itself.
         const QString entity = randomUuidString();
         const NativeMeetingIntent proposal{
             randomUuidString(), entity, "proposal", randomUuidString(), randomUuidString(),
             NativeMeetingRequests::encodeDetails(
                 {{"meeting_proposal", QJsonObject{{"entity_id", entity}, {"note", ""}}}})};
         intents.insert(entity, proposal);
         return Change{proposal.id, NativeMeetingRequests::save(intents, account)};
       },
       [](const QString& account, const QString& marker) {
         for (const NativeMeetingIntent& intent : NativeMeetingRequests::load(account))
           if (intent.id == marker) return true;
         return false;
       },
       invalidResponse()},
      {"mail approval receipts", DraftReceipts::fileName,
       [](const QString& account) {
         // No load or save here: request does the read-modify-write itself and returns the new id
         // together with the promise of its write.
         const DraftReceipts::Request recorded = DraftReceipts::request(account, randomUuidString());
         return Change{recorded.id, recorded.durable};
       },
       [](const QString& account, const QString& marker) {
         return DraftReceipts::read(account).values().contains(marker);
       },
       invalidResponse()},
      {"LinkedIn outbox", LinkedInOutbox::fileName,
       [](const QString& account) {
         // As with the approval receipts, begin records the entry itself. The receipt's id is the
         // marker, and the random id passed in keeps each call a separate delivery.
         const LinkedInOutbox::Begun begun =
             LinkedInOutbox::begin(account, QStringLiteral("k"), randomUuidString(), QStringLiteral("Hello"));
         return Change{begun.receipt.id, begun.durable};
       },
       [](const QString& account, const QString& marker) {
         for (const LinkedInOutbox::Receipt& receipt : LinkedInOutbox::load(account))
           if (receipt.id == marker) return true;
         return false;
       },
       QStringLiteral("Saved LinkedIn delivery receipts could not be written.")},
      {"chat drafts", QStringLiteral("chat-drafts.json"),
       [](const QString& account) {
         QHash<QString, QString> drafts = ChatDrafts::load(account);
         // The marker is the draft's text, not its key, so the check also shows that the content
         // survived.
         const QString text = randomUuidString();
         drafts.insert(randomUuidString(), text);
         return Change{text, ChatDrafts::save(drafts, account)};
       },
       [](const QString& account, const QString& marker) {
         return ChatDrafts::load(account).values().contains(marker);
       },
       invalidResponse()},
      {"pending message", PendingMessageFile::fileName,
       [](const QString& account) {
         // This file holds a single message, so nothing is loaded first and each write replaces
         // the one before it.
         const QString id = randomUuidString();
         const PendingMessageFile::Contents contents{id, QStringLiteral("/api/native/agents"),
                                                     QJsonObject{{"id", id}, {"task", "Hello"}}, QStringLiteral("Hello"),
                                                     QStringLiteral("pending"), QStringLiteral("new"),
                                                     QStringLiteral("Hello")};
         return Change{id, PendingMessageFile::write(contents, account)};
       },
       [](const QString& account, const QString& marker) {
         // Read through the held copy rather than from the disk, so a change counts as soon as it
         // is made, even while its write waits. Searching the raw bytes is enough, as the id
         // appears in them as text.
         const PrivateFile file = PrivateJSONFile::readHeld(AgentRuntime::accountDirectory(account),
                                                            PendingMessageFile::fileName, PrivateJSONFile::maximumSize);
         return file.bytes.contains(marker.toUtf8());
       },
       invalidResponse(), true},
      {"chat deletion receipts", QStringLiteral("pending-chat-deletes.json"),
       [](const QString& account) {
         QHash<QString, ChatDeleteReceipt> receipts = ChatDeleteReceipts::load(account);
         const QString id = randomUuidString();
         receipts.insert(id, ChatDeleteReceipt{id, QStringLiteral("Old chat"), QStringLiteral("completed"), 1, 0, {}, false});
         return Change{id, ChatDeleteReceipts::save(receipts, account)};
       },
       [](const QString& account, const QString& marker) { return ChatDeleteReceipts::load(account).contains(marker); },
       invalidResponse()},
      {"chat attachments", QStringLiteral("ChatAttachments/drafts.json"),
       [](const QString& account) {
         // A store of its own starts from the index as this process holds
         // it; a file added to a chat's composer is recorded there once its
         // staged copy is made (on a thread of its own).
         auto store = std::make_shared<ChatAttachments>(nullptr);
         store->configure(account, randomUuid());
         // The random file name is the marker: the index can hold it only through this add.
         const QString name = randomUuidString() + QStringLiteral(".txt");
         const QString source = sylvarin::testing::makePrivateDirectory(QStringLiteral("held-sources")) + u'/' + name;
         sylvarin::testing::writeFile(source, "figures", 0600);
         // The task is put in shared ownership so that it can outlive this function; it goes into
         // the change's keep, next to the store it works on.
         auto adding = std::make_shared<QCoro::Task<>>(store->add({source}, randomUuidString()));
         const QString root = *store->root();
         // Adding goes on after add returns, so the index does not hold the name yet. Asking for
         // the promise of the write before it does could give one that does not cover this change.
         EXPECT_TRUE(sylvarin::testing::waitUntil([&] {
           return PrivateJSONFile::readHeld(root, QStringLiteral("drafts.json"), ChatAttachments::maximumIndexSize)
               .bytes.contains(name.toUtf8());
         }));
         // The store and the running task travel with the change, so they live until the test is
         // done with it.
         return Change{name, PrivateJSONFile::heldWritten(root, QStringLiteral("drafts.json")),
                       std::make_shared<std::pair<decltype(store), decltype(adding)>>(store, adding)};
       },
       [](const QString& account, const QString& marker) {
         // A second store is set up for the same account, so the answer comes from the index and
         // not from what the adding store remembers.
         ChatAttachments store(nullptr);
         store.configure(account, randomUuid());
         for (const ChatAttachmentDraft& draft : store.drafts())
           for (const ChatAttachment& file : draft.files)
             if (file.name == marker) return true;
         return false;
       },
       invalidResponse(), false, QStringLiteral("ChatAttachments")},
  };
}

// Reads the file itself, past anything held in memory, up to 4 MiB (1 << 22 bytes). A missing or
// refused file gives empty bytes, so a search for a marker in it simply finds nothing.
QByteArray onDisk(const QString& account, const QString& fileName) {
  const PrivateFile file = PrivateFile::read(AgentRuntime::accountDirectory(account) + u'/' + fileName, 1 << 22);
  return file.bytes;
}

using Gate = sylvarin::testing::HeldFilesGate;

// Waits for a write and turns its outcome into text: empty when it succeeded, otherwise the
// description of whatever was thrown. Both outcomes can then be checked with one comparison.
QString failureOf(Promise<void> promise) {
  try {
    runSync(promise.wait());
  } catch (...) {
    return describeError(std::current_exception());
  }
  return QString();
}

TEST(HeldFiles, EachChangeIsWrittenOffTheGuiThread) {
  // Made where the window makes it, from an event it handles: a flush there
  // fails the case (the test program's reporter).
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const QString account = randomUuidString();
    std::optional<Change> made;
    // The closure refers to this loop's locals, so the loop below must not end before the event
    // has run and filled in the change.
    QTimer::singleShot(0, [&] { made = row.change(account); });
    while (!made) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // The wait is made here in the test's body, after the event has ended, so the event itself
    // only makes the change.
    EXPECT_EQ(failureOf(made->durable), QString());
    EXPECT_TRUE(onDisk(account, row.fileName).contains(made->marker.toUtf8()));
  }
}

// Two changes are made while the writer is held back, on top of one already on the disk. This
// shows that a change reads the one before it from memory and that no write loses an entry.
TEST(HeldFiles, ChangesMadeWhileAWriteWaitsAreReadAtOnceAndAllLand) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const QString account = randomUuidString();
    // Written out before the gate closes, so the later changes have an older entry on the disk
    // that they must carry along.
    const Change before = row.change(account);
    EXPECT_EQ(failureOf(before.durable), QString());
    // Held in an optional so that it can be let go in the middle of the test. It has to be in
    // place before the next change, or that change could reach the disk before the checks that it
    // has not.
    std::optional<Gate> gate(std::in_place);
    const Change first = row.change(account);
    // The second starts from the first, not from the disk, which lacks it.
    EXPECT_TRUE(row.holds(account, first.marker));
    EXPECT_FALSE(onDisk(account, row.fileName).contains(first.marker.toUtf8()));
    const Change second = row.change(account);
    // In a file of many entries both changes are there; in a file of one record the second has
    // already replaced the first.
    EXPECT_EQ(row.holds(account, first.marker), !row.oneRecord);
    EXPECT_TRUE(row.holds(account, second.marker));
    // Still pending although the change can already be read: being visible in memory must not pass
    // for being saved.
    EXPECT_FALSE(first.durable.isSettled());
    gate.reset();
    EXPECT_EQ(failureOf(first.durable), QString());
    EXPECT_EQ(failureOf(second.durable), QString());
    HeldFile::flushAll();
    const QByteArray bytes = onDisk(account, row.fileName);
    for (const Change* change : {&before, &first, &second}) {
      // With many entries all three markers must remain. With one record only the last may, even
      // though the earlier promises settled without an error.
      const bool kept = !row.oneRecord || change == &second;
      EXPECT_EQ(bytes.contains(change->marker.toUtf8()), kept);
      EXPECT_EQ(row.holds(account, change->marker), kept);
    }
  }
}

// Looks at the disk at the very moment a waiting coroutine resumes, since a caller may send its
// request right then and rely on the record being there.
TEST(HeldFiles, AChangeIsOnTheDiskWhenItsPromiseSettles) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const QString account = randomUuidString();
    std::optional<Gate> gate(std::in_place);
    const Change change = row.change(account);
    QByteArray seen;
    bool settled = false;
    // What a caller that awaits the write before its request sees then.
    auto awaiting = [&](Promise<void> durable) -> QCoro::Task<> {
      QCoro::Task<> writing = durable.wait();
      co_await std::move(writing);
      settled = true;
      // Read straight after the resumption and kept for later: a read made after runSync could not
      // tell a write that came too late.
      seen = onDisk(account, row.fileName);
    };
    QCoro::Task<> waiting = awaiting(change.durable);
    // Gives a promise that settles too early the chance to resume the coroutine; without this turn
    // of the event loop the next check could miss it.
    QCoreApplication::processEvents();
    EXPECT_FALSE(settled);
    gate.reset();
    runSync(std::move(waiting));
    EXPECT_TRUE(settled);
    EXPECT_TRUE(seen.contains(change.marker.toUtf8()));
  }
}

// Makes one good change, then two that cannot be written, and checks that the file and its copy in
// memory both go back to the good one.
TEST(HeldFiles, AFailedWriteIsTheCallersErrorAndItsChangesAreDropped) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const QString account = randomUuidString();
    // This write leaves the folder in place, which the chmod below needs, and gives the file a
    // known content to fall back to.
    const Change kept = row.change(account);
    EXPECT_EQ(failureOf(kept.durable), QString());
    const QByteArray before = onDisk(account, row.fileName);
    // The folder that the file is written in: the account's own, or for the attachments the
    // ChatAttachments folder inside it.
    const QByteArray folder =
        QFile::encodeName(AgentRuntime::accountDirectory(account) + (row.folder.isEmpty() ? QString() : u'/' + row.folder));
    std::optional<Gate> gate(std::in_place);
    const Change failing = row.change(account);
    // Made on top of the failing change, which it therefore contains. It has to fail and be
    // dropped as well, or saving it would bring the lost change back.
    const Change after = row.change(account);
    // A folder open to others is refused by the crash-safe writer, also to
    // the superuser.
    ASSERT_EQ(::chmod(folder.constData(), 0750), 0);
    // Only now may the writer go on. Had the gate opened before the chmod, the changes could have
    // been written successfully.
    gate.reset();
    EXPECT_EQ(failureOf(failing.durable), row.failure);
    EXPECT_EQ(failureOf(after.durable), row.failure);
    // The mode is put back before the last change of the loop, which must succeed in the same
    // folder.
    ASSERT_EQ(::chmod(folder.constData(), 0700), 0);
    EXPECT_EQ(onDisk(account, row.fileName), before);
    EXPECT_TRUE(row.holds(account, kept.marker));
    // A refused change must leave memory too, or this process would go on showing an entry that
    // its caller was told is not saved.
    EXPECT_FALSE(row.holds(account, failing.marker));
    EXPECT_FALSE(row.holds(account, after.marker));
    // The file takes changes again.
    const Change again = row.change(account);
    EXPECT_EQ(failureOf(again.durable), QString());
    EXPECT_TRUE(onDisk(account, row.fileName).contains(again.marker.toUtf8()));
  }
}

}  // namespace
}  // namespace sylvarin
