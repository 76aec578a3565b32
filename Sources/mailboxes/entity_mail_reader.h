#pragma once

#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"
#include "mailboxes/mail_thread_order.h"
#include "platform/cancellation_token.h"

#include <QCoroTask>
#include <QFuture>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace sylvarin {

// The model of an entity's mail history: pages the conversations and the
// open conversation's messages, refuses to mix pages of different versions
// of the history (the snapshot token), builds the reply trees off the main
// thread and publishes the rows on show. Reads only. Main thread.
class EntityMailReader : public QObject {
  Q_OBJECT

 public:
  // A mail's body as read out of its reply on a worker (reading it on the
  // window's thread copies it whole), with its size in UTF-8 bytes.
  struct Body {
    QString text;
    qint64 utf8Bytes = 0;
  };
  static Body body(const CloudRecord& mail);

  struct VisibleMessage {
    CloudRecord mail;
    int depth = 0;
    int replies = 0;
    // Shared by every row of the same mail; never null for a row of messages().
    std::shared_ptr<const Body> body;
    QString id() const { return mail.id(); }
    friend bool operator==(const VisibleMessage&, const VisibleMessage&) = default;
  };

  EntityMailReader(std::shared_ptr<Cloud> cloud, QString entity, QObject* parent = nullptr);
  ~EntityMailReader() override;

  const QString& entity() const { return entity_; }
  const QList<CloudRecord>& conversations() const { return conversations_; }
  const QList<VisibleMessage>& messages() const { return messages_; }
  const std::optional<QString>& selected() const { return selected_; }
  const std::optional<int>& listNext() const { return listNext_; }
  const std::optional<int>& messageNext() const { return messageNext_; }
  bool connected() const { return connected_; }
  bool complete() const { return complete_; }
  bool listLoading() const { return listLoading_; }
  bool threadLoading() const { return threadLoading_; }
  const QString& error() const { return error_; }
  const QString& threadError() const { return threadError_; }
  const QSet<QString>& expanded() const { return expanded_; }

  QCoro::Task<> load(bool more);
  QCoro::Task<> open(QString id, bool more);
  void toggle(const QString& id);
  // Voids every load in flight, cancels the tree build, clears both loading
  // flags; the loaded data stays.
  void close();

  // "From: <sender>\nTo: <to>" and, when there is one, "\nCc: <cc>".
  static QString addresses(const CloudRecord& mail);
  // The checks of a page, public for their tables.
  static QString snapshot(const QJsonValue& value);             // throws
  static std::optional<int> next(const QJsonValue& value, int after);  // throws
  static MailThreadHeader header(const CloudRecord& mail);

 signals:
  void conversationsChanged();
  void messagesChanged();
  void selectedChanged();
  void listNextChanged();
  void messageNextChanged();
  void connectedChanged();
  void completeChanged();
  void listLoadingChanged();
  void threadLoadingChanged();
  void errorChanged();
  void threadErrorChanged();
  void expandedChanged();

 private:
  // What the worker of a page makes: the reply tree, and the page's bodies.
  struct Built {
    std::optional<MailThreadOrder> tree;
    QList<std::shared_ptr<const Body>> bodies;
  };
  static QFuture<Built> buildInBackground(QList<MailThreadHeader> headers, QList<CloudRecord> page,
                                          CancellationToken cancel);
  void reveal();
  void cancelBuild();
  void setListLoading(bool value);
  void setThreadLoading(bool value);
  void setError(const QString& value);
  void setThreadError(const QString& value);
  QString requestPath(const QString& leaf, const QMap<QString, QString>& query) const;

  std::shared_ptr<Cloud> cloud_;
  QString entity_;
  QList<CloudRecord> conversations_;
  QList<VisibleMessage> messages_;
  std::optional<QString> selected_;
  std::optional<int> listNext_;
  std::optional<int> messageNext_;
  bool connected_ = true;
  bool complete_ = true;
  bool listLoading_ = false;
  bool threadLoading_ = false;
  QString error_;
  QString threadError_;
  QSet<QString> expanded_;
  QString listSnapshot_;
  QString messageSnapshot_;
  // The size of the open conversation's pages: the service's own (20) until
  // a page is refused for its size, then smaller, for the rest of it.
  int messageLimit_ = 20;
  QUuid listEpoch_ = QUuid::createUuid();
  QUuid threadEpoch_ = QUuid::createUuid();
  QList<CloudRecord> originals_;
  QList<std::shared_ptr<const Body>> bodies_;  // one per originals_
  QList<MailThreadHeader> headers_;
  std::optional<MailThreadOrder> tree_;
  std::shared_ptr<CancellationSource> treeTask_;
};

}  // namespace sylvarin
