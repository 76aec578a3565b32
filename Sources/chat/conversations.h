#pragma once

#include "chat/chat_types.h"
#include "cloud/cloud_client.h"

#include <QCoroTask>
#include <QJsonValue>
#include <QUuid>

#include <optional>

namespace sylvarin {

// Reads the account's conversations from the service. Keeps nothing between
// calls but its client: every result is rebuilt from the service, following
// its paging cursors to the end.
class Conversations {
 public:
  // Ever-new cursors would otherwise keep a reader paging (and growing) for
  // ever; no real conversation comes near this.
  static constexpr int maximumPages = 10000;

  explicit Conversations(Cloud* cloud) : cloud_(cloud) {}

  // Every conversation row of the account, in the service's order, each id once.
  QCoro::Task<QList<CloudRecord>> history(std::optional<QUuid> expectedSession);
  // One conversation, read completely.
  QCoro::Task<Conversation> read(QString id, std::optional<QUuid> expectedSession);

  Cloud* cloud() const { return cloud_; }

 private:
  Cloud* cloud_;
};

// A JSON value as text inside a key or a query: a string as it is, an integer
// number without a fraction, anything else as compact JSON.
QString textualForm(const QJsonValue& value);

}  // namespace sylvarin
