#pragma once

#include "chat/chat_types.h"
#include "cloud/cloud_client.h"
#include "cloud/passing_retry.h"

#include <QCoroTask>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QUuid>

#include <optional>

namespace sylvarin {

// The items a conversation read collected, by key, in the order first seen,
// and where a read of the newest page starts again.
struct ConversationPages {
  QString id;
  QMap<QString, QJsonObject> drafts;
  QMap<QString, QJsonObject> events;
  QList<QString> eventOrder;
  QMap<QString, QJsonObject> results;  // the service's, without the native receipts
  QList<QString> resultOrder;
  QMap<QString, QJsonObject> files;
  QJsonObject mailSending;
  QJsonObject job;
  QJsonObject projection;  // the last page, without the native record
  // The query of the page a later read starts from: the last page again
  // while it had room for more, else the page after it.
  QMap<QString, QString> restart;
  // The most events a page followed by another held: a page size the
  // service never names.
  qsizetype fullPage = 0;
  // Every page up to the end was read.
  bool complete = false;
};

// How a list read asks again for a page that met a passing fault: that page
// alone, the pages before it kept. Without a clock each page is asked once.
struct HistoryPageRetry {
  Clock* clock = nullptr;
  RetryBound bound = RetryBound::times(1);
  RetryRoad road;
};

// Reads the account's conversations from the service. Keeps nothing between
// calls but its client: every result is rebuilt from the service, following
// its paging cursors to the end, or from what the caller holds and the pages
// after it.
class Conversations {
 public:
  // Ever-new cursors would otherwise keep a reader paging (and growing) for
  // ever; no real conversation comes near this.
  static constexpr int maximumPages = 10000;

  explicit Conversations(Cloud* cloud) : cloud_(cloud) {}

  // One page of the list as the service sends it: its rows in order and its
  // cursor ("" at the end). A body that is no JSON object, or whose "jobs" is
  // no array, fails; within the page, a row that is no object or whose "id"
  // is not a UUID (the program could not open, draft or delete it) is left
  // out, so that one bad row costs only that row.
  struct HistoryPage {
    QList<QJsonObject> rows;
    qsizetype listed = 0;  // rows the page held, those left out included
    QString next;
  };
  static HistoryPage readHistoryPage(const QByteArray& body);
  static HistoryPage readHistoryPage(const QJsonDocument& document);

  // The newest rows only: the first page of the list, each id once, and
  // whether it is the whole list. What a message or a run changes is there
  // unless it touched an older conversation.
  struct Recent {
    QList<CloudRecord> rows;
    bool complete = false;
    QString next;  // the cursor of the page after it
  };
  using PageRetry = HistoryPageRetry;
  // A list page that sends nothing for this long has hung (a page is a
  // hundred short rows): it fails as a time-out, which passes.
  static constexpr double historyPageTimeout = 15;
  // Every conversation row of the account, in the service's order, each id
  // once; from the page after `start` when given, which is then the first.
  QCoro::Task<QList<CloudRecord>> history(std::optional<QUuid> expectedSession,
                                          std::optional<Recent> start = std::nullopt, PageRetry retry = {});
  QCoro::Task<Recent> recentHistory(std::optional<QUuid> expectedSession, PageRetry retry = {});
  // One conversation, read completely.
  // With `firstPageOnly`, the first page of the history and the native
  // record: the conversation's state, its question and its record, without
  // the pages of a long history (a follow-up needs no more to be sent).
  QCoro::Task<Conversation> read(QString id, std::optional<QUuid> expectedSession, bool firstPageOnly = false);
  // The conversation `held` (as a read of `id` returned it) with what came
  // since: from its last page on, and the native record again. The items
  // held stay; those read again replace them by key. A conversation read
  // only in part, or not by this reader, is read completely.
  QCoro::Task<Conversation> readNewest(QString id, Conversation held, std::optional<QUuid> expectedSession);

  Cloud* cloud() const { return cloud_; }

 private:
  Cloud* cloud_;
};

// A JSON value as text inside a key or a query: a string as it is, an integer
// number without a fraction, anything else as compact JSON.
QString textualForm(const QJsonValue& value);

}  // namespace sylvarin
