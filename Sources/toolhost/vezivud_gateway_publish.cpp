#include "toolhost/vezivud_execution_gateway.h"

#include "toolhost/native_chat_file_publisher.h"

namespace sylvarin {

QCoro::Task<QJsonObject> VezivudExecutionGateway::publish(std::shared_ptr<NativeChatFilePublisher> publisher,
                                                          QJsonObject arguments) {
  // The publisher is held for the whole call, so a gateway retired meanwhile
  // cannot take it away under a running upload.
  QCoro::Task<QJsonObject> publishing = publisher->publish(std::move(arguments));
  QJsonObject result = co_await std::move(publishing);
  co_return result;
}

}  // namespace sylvarin
