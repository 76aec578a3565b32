#pragma once

#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"
#include "mailboxes/linkedin_outbox.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

// The model of the LinkedIn page: the connection, the conversations, the
// selected conversation's messages and a reply sent behind an outbox
// receipt, so that a message of uncertain delivery is never sent twice.
//
// Main thread only; held by a std::shared_ptr. A running send() keeps its
// reader until it has settled, so a confirmed delivery is recorded as sent
// even after the page went away. Loads and reads hold it only weakly.
class LinkedInReader : public QObject, public std::enable_shared_from_this<LinkedInReader> {
  Q_OBJECT

 public:
  // Called between the steps of a send: "begin" (before the receipt is
  // written), "begun" (written, before the post), "replied" (the post's
  // outcome known, before settling), "settled". The page passes none.
  using StepObserver = std::function<void(const QString& step)>;

  static std::shared_ptr<LinkedInReader> make(std::shared_ptr<Cloud> cloud, std::function<QString()> currentAccount,
                                              StepObserver observer = {});
  LinkedInReader(std::shared_ptr<Cloud> cloud, std::function<QString()> currentAccount, StepObserver observer = {});

  const QList<CloudRecord>& chats() const { return chats_; }
  const QList<CloudRecord>& messages() const { return messages_; }
  const std::optional<QString>& selected() const { return selected_; }
  const QString& connection() const { return connection_; }
  const QString& account() const { return account_; }
  const QString& reply() const { return reply_; }
  const QString& error() const { return error_; }
  const QString& cursor() const { return cursor_; }
  const QString& messageCursor() const { return messageCursor_; }
  const std::optional<LinkedInOutbox::Receipt>& pending() const { return pending_; }
  bool sending() const { return sending_; }
  const QHash<QString, QString>& drafts() const { return drafts_; }

  // A different value runs the selection change (draft kept, receipt
  // restored, newest messages read); the same value does nothing.
  void setSelected(std::optional<QString> selected);
  void setReply(QString reply);

  QCoro::Task<> load(bool more);
  QCoro::Task<> open(bool more);
  QCoro::Task<> send();
  QCoro::Task<> reviewed();

  // What the page does when it goes away: every reply still under way is
  // dropped (a send keeps settling its receipt).
  void renewTokens();

  // The order of the merged messages: "at" as a number (0 when missing),
  // then "id".
  static QList<CloudRecord> merged(const QList<CloudRecord>& current, const QJsonArray& items);

 signals:
  // After every change of a published field.
  void changed();

 private:
  void selectionChanged(const std::optional<QString>& previous);
  void restoreReceipt();
  void resetReader();
  void observe(const QString& step) const;
  QMap<QString, QString> connectionHeader(const QString& connection) const;

  std::shared_ptr<Cloud> cloud_;
  std::function<QString()> currentAccount_;
  StepObserver observer_;

  QList<CloudRecord> chats_;
  QList<CloudRecord> messages_;
  std::optional<QString> selected_;
  QString connection_;
  QString account_;
  QString reply_;
  QString error_;
  QString cursor_;
  QString messageCursor_;
  std::optional<LinkedInOutbox::Receipt> pending_;
  bool sending_ = false;
  bool reviewing_ = false;  // a "checked on LinkedIn" settling is being written

  QHash<QString, QString> drafts_;
  QUuid generation_ = QUuid::createUuid();
  QUuid fetching_ = QUuid::createUuid();
  std::optional<QUuid> reading_;
};

// The enabling rule of "Send": a connection, no send running, no pending
// receipt, a reply with something besides white space and at most 8,000
// user-perceived characters as typed.
bool linkedInCanSend(const QString& connection, bool sending, bool pending, const QString& reply);

}  // namespace sylvarin
