#include "toolhost/vezivud_execution_gateway.h"

#include "toolconnection/vezivud_mcp_error.h"
#include "toolhost/native_chat_file_publisher.h"

namespace sylvarin {

QCoro::Task<QJsonObject> VezivudExecutionGateway::publish(std::shared_ptr<NativeChatFilePublisher> publisher,
                                                          QJsonObject arguments) {
  Q_UNUSED(publisher);
  Q_UNUSED(arguments);
  throw VezivudMCPError::invalidResponse();
  co_return QJsonObject();
}

}  // namespace sylvarin
