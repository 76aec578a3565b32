#pragma once

#include "chat/chat_types.h"
#include "cloud/cloud_client.h"
#include "cloud/sylvarin_error.h"

#include <QCoroTask>
#include <QUuid>

#include <optional>

namespace sylvarin {

// Placeholder of the conversation reader until the chat subsystem lands: it
// reads nothing and says so.
class Conversations {
 public:
  explicit Conversations(Cloud* cloud) : cloud_(cloud) {}
  QCoro::Task<Conversation> read(QString id, std::optional<QUuid> expectedSession) {
    (void)id;
    (void)expectedSession;
    throw SylvarinError::message(QStringLiteral("Conversations are not available in this build."));
    co_return Conversation{};
  }
  Cloud* cloud() const { return cloud_; }

 private:
  Cloud* cloud_;
};

}  // namespace sylvarin
