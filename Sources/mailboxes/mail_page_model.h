#pragma once

#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

namespace sylvarin {

// The state of the Mail page: the mailboxes, the chosen mailbox and folder,
// the search, the message list and the open thread. Its setters react only
// to real changes: a new mailbox or folder starts a new list context, a new
// selection opens its thread. Main thread.
class MailPageModel : public QObject {
  Q_OBJECT

 public:
  explicit MailPageModel(std::shared_ptr<Cloud> cloud, QObject* parent = nullptr);

  const std::shared_ptr<Cloud>& cloud() const { return cloud_; }
  const QList<CloudRecord>& accounts() const { return accounts_; }
  const QString& mailbox() const { return mailbox_; }
  const QString& folder() const { return folder_; }
  const QString& search() const { return search_; }
  const QList<CloudRecord>& messages() const { return messages_; }
  const QList<CloudRecord>& thread() const { return thread_; }
  // bodyText() of each message of thread(), in its order.
  const QStringList& threadBodies() const { return threadBodies_; }
  // LongText::utf8Size() of each of threadBodies(), counted where they were read.
  const QList<qint64>& threadBodySizes() const { return threadBodySizes_; }
  const std::optional<QString>& selected() const { return selected_; }
  const QString& cursor() const { return cursor_; }
  const QString& threadCursor() const { return threadCursor_; }
  const QString& error() const { return error_; }
  const QUuid& generation() const { return generation_; }
  const QUuid& draftRefresh() const { return draftRefresh_; }

  bool gmail() const { return isGmail(accounts_, mailbox_); }
  QStringList folders() const { return foldersOf(accounts_, mailbox_); }

  void setMailbox(const QString& mailbox);
  void setFolder(const QString& folder);
  void setSelected(const std::optional<QString>& selected);
  // Typing alone sends nothing; submitSearch() loads.
  void setSearch(const QString& search);
  void submitSearch();
  void refresh();
  // The page went away: replies still under way are dropped.
  void hidden();

  QCoro::Task<> discover();
  QCoro::Task<> load(bool more);
  QCoro::Task<> open(bool more);

  static bool isGmail(const QList<CloudRecord>& accounts, const QString& mailbox);
  static QStringList foldersOf(const QList<CloudRecord>& accounts, const QString& mailbox);
  static QString folderTitle(const QString& folder);
  // The reader's lines of one thread message.
  static QString recipients(const CloudRecord& message);  // "to": text, or texts joined
  static QString copies(const CloudRecord& message);      // "cc": text only
  static QString bodyText(const CloudRecord& message);    // "body" when not empty, else "text"
  // "Open original": https (as written) to one of the web-mail hosts.
  static bool opensOriginal(const QString& webUrl);

 signals:
  void changed();

 private:
  // One page of a list or a thread; none when the model went away or the read
  // failed (the failure is shown while its generation is current).
  QCoro::Task<std::optional<QJsonObject>> fetch(QString path, QUuid generation);
  std::shared_ptr<Cloud> cloud_;
  QList<CloudRecord> accounts_;
  QString mailbox_;
  QString folder_ = QStringLiteral("inbox");
  QString search_;
  QList<CloudRecord> messages_;
  QList<CloudRecord> thread_;
  QStringList threadBodies_;
  QList<qint64> threadBodySizes_;
  std::optional<QString> selected_;
  QString cursor_;
  QString threadCursor_;
  QString error_;
  QUuid generation_ = QUuid::createUuid();
  QUuid draftRefresh_ = QUuid::createUuid();
};

}  // namespace sylvarin
