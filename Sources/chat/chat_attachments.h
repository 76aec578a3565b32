#pragma once

#include "chat/file_picker.h"
#include "platform/promise.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

namespace sylvarin {

class Cloud;

// One staged file of a composer.
struct ChatAttachment {
  QString id;      // lowercase UUID; names "<id>.bin" and the file at the service
  QString name;    // the chosen file's last path component
  qint64 size = 0;
  QString sha256;  // 64 lowercase hexadecimal digits
  bool uploaded = false;
  QMap<QString, QString> fields;  // the string members of the verified upload's record

  friend bool operator==(const ChatAttachment&, const ChatAttachment&) = default;
};

// The files of one composer.
struct ChatAttachmentDraft {
  QString workID;
  QList<ChatAttachment> files;

  friend bool operator==(const ChatAttachmentDraft&, const ChatAttachmentDraft&) = default;
};

// The attachment store of the chat composer: for the bound account, a private
// copy of every attached file under <account directory>/ChatAttachments/
// ("<id>.bin"), indexed by "drafts.json". Files are uploaded before a message
// is posted and each upload is verified against the local copy; removal
// deletes the uploaded file at the service; an accepted message and a
// confirmed chat deletion forget their files.
//
// Main thread only. Reading and hashing chosen and staged files runs on a
// worker thread whose result is awaited. A change of the index is the
// store's at once and written by the held files' worker; what relies on it
// being on the disk (a staged copy's removal, the end of an add, an upload's
// record before its message) waits for it, and a failed write is the
// operation's error, with the drafts read back from the disk. `busy` keeps add, remove and ready
// from overlapping; `generation` fences work begun before a reset(); every
// request carries `binding` as the expected session.
class ChatAttachments : public QObject {
  Q_OBJECT

 public:
  using Drafts = QHash<QString, ChatAttachmentDraft>;

  static constexpr int maximumDrafts = 256;
  static constexpr int maximumFilesPerDraft = 10;
  static constexpr qint64 maximumFileSize = 52428800;
  static constexpr qint64 maximumTotalSize = 104857600;
  static constexpr qsizetype maximumNameBytes = 240;
  static constexpr qint64 maximumIndexSize = 1048576;

  struct Prepared {
    QString workID;
    QStringList ids;
  };

  // A checked copy of a chosen file.
  struct Snapshot {
    QByteArray bytes;
    QString sha256;
  };

  explicit ChatAttachments(Cloud* cloud, QObject* parent = nullptr);
  ~ChatAttachments() override;

  // Resets, then binds the store to the account and loads "drafts.json".
  // Throws; after a failure the store stays unbound and empty.
  void configure(const QString& account, const QUuid& binding);
  // Unbinds and forgets everything in memory; files on disk stay.
  void reset();

  // The files of a composer; no chat is the new conversation's.
  QList<ChatAttachment> files(const std::optional<QString>& chat) const;
  // Opens the file chooser without blocking and adds what the owner chose.
  void choose(const std::optional<QString>& chat);
  // Stages the files in order; failures go to error().
  QCoro::Task<> add(QStringList paths, std::optional<QString> chat);
  // Deletes one staged file (at the service too when uploaded); failures go
  // to error().
  QCoro::Task<> remove(ChatAttachment file, std::optional<QString> chat);
  // Uploads what is not uploaded yet and returns the work id (a new
  // conversation's id) and the ids of all files of the composer. Throws.
  QCoro::Task<Prepared> ready(std::optional<QString> chat);
  // Forgets the files that went with an accepted message; done once the
  // index is on the disk and the staged copies are gone. Throws.
  QCoro::Task<> sent(QString workID, QStringList ids);
  // Forgets and deletes everything of a deleted chat, the same way. Throws.
  QCoro::Task<> retire(QString workID, QStringList ids);
  // Removes the composer's draft when it holds no file (once its send has
  // settled, whatever the outcome); nothing while an add, a removal or an
  // upload runs, or when the index cannot be written.
  void dropIfEmpty(const std::optional<QString>& chat);

  // The chooser choose() opens; the program installs a file dialog, tests
  // their own. Without one, choose() does nothing.
  void setFilePicker(std::shared_ptr<FilePicker> picker);

  const Drafts& drafts() const { return drafts_; }
  bool busy() const { return busy_; }
  const QString& error() const { return error_; }
  const QString& account() const { return account_; }
  const QUuid& binding() const { return binding_; }
  const QUuid& generation() const { return generation_; }
  bool isBound() const { return root_.has_value(); }
  const std::optional<QString>& root() const { return root_; }
  const QSet<QString>& retiredWorkIDs() const { return retiredWorkIDs_; }

  // Ids of chats whose deletion is under way; changed by chat deletion and
  // its replay at acceptance, and emptied by reset().
  QSet<QString> heldWorkIDs;

  // The rules every loaded or saved set of drafts keeps; throws
  // VozaError::invalidResponse at the first one broken.
  static void validate(const Drafts& drafts);
  // The index as written to disk (compact) and read back; decode throws.
  static QByteArray encode(const Drafts& drafts);
  static Drafts decode(const QByteArray& bytes);
  // Opens without following a final link and without blocking, reads at most
  // one byte over the limit, and checks the file did not change while read.
  // Throws SylvarinError with the owner-facing text. Any thread.
  static Snapshot snapshot(const QString& path);
  static QString digest(QByteArrayView bytes);
  // The upload body of one staged file: boundary "Sylvarin" + its id.
  static QByteArray uploadBody(const ChatAttachment& file, QByteArrayView content, QString* contentType);
  // "new" or a lowercase UUID.
  static bool isCanonicalLowercaseUuid(const QString& text);
  static bool isAcceptableName(const QString& name);

 signals:
  // drafts, busy or error changed.
  void changed();

 private:
  QString key(const std::optional<QString>& chat) const;
  // The composer's work id, its draft made when it has none. The new draft
  // is not waited for: the file records that follow it (an add's, an
  // upload's) are, and they hold it.
  QString workID(const std::optional<QString>& chat);
  // Makes `drafts` the index's at once and hands its write to the worker.
  // Throws when they break a rule.
  [[nodiscard]] Promise<void> persist(const Drafts& drafts);
  // persist() and publish(), done once the index is on the disk; a failed
  // write reads the drafts back from the disk and throws.
  QCoro::Task<> commit(Drafts drafts);
  void publish(Drafts drafts);
  void setBusy(bool busy);
  void setError(const QString& text);
  qint64 stagedTotal() const;
  QString stagedPath(const QString& id) const;

  QPointer<Cloud> cloud_;
  Drafts drafts_;
  bool busy_ = false;
  QString error_;
  QString account_;
  QUuid binding_;
  QUuid generation_;
  std::optional<QString> root_;
  QSet<QString> retiredWorkIDs_;
  std::shared_ptr<FilePicker> picker_;
};

}  // namespace sylvarin
