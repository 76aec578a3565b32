// Saving the agent's reply: checked, committed to a write-once receipt before
// anything reaches the service, then the owner message acknowledged, the
// title and the result saved.
#include "toolhost/vezivud_execution_gateway.h"
#include "cloud/background_call.h"

#include "cloud/voza_error.h"
#include "modelrelay/model_context_guard.h"
#include "platform/grapheme_count.h"
#include "cloud/passing_retry.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolhost/native_chat_file_publisher.h"
#include "platform/write_once.h"

#include <QFile>
#include <QSet>

#include <sys/stat.h>

#include <system_error>

namespace sylvarin {

namespace {

bool hasControl(const QString& text) {
  for (const char32_t c : text.toUcs4()) {
    if (c < 0x20) return true;
  }
  return false;
}

// Created once, whole or not at all: an existing receipt (from this or any
// other gateway sharing the folder) refuses the reply, and a crash mid-write
// leaves no partial file that would block the folder for good.
void writeReplyIntent(const QString& folder, const QByteArray& bytes) {
  struct stat status {};
  if (::lstat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode))
    throw VozaError::invalidResponse();
  WriteOnce::Outcome outcome;
  try {
    outcome = WriteOnce::publish(folder, VezivudExecutionGateway::replyIntentName, bytes);
  } catch (const std::system_error&) {
    throw VozaError::invalidResponse();
  }
  if (outcome != WriteOnce::Outcome::created) throw VozaError::invalidResponse();
}

// On a worker; the reply is acknowledged only once the intent is durable.
// Made outside any coroutine (GCC 12 miscompiles captures of lambdas made
// inside one).
QCoro::Task<> writeReplyIntentInBackground(QString folder, QByteArray bytes) {
  return callInBackground(
      [folder = std::move(folder), bytes = std::move(bytes)] { writeReplyIntent(folder, bytes); });
}

// The save's answer, once the gateway that asked is still there.
QCoro::Task<VezivudMCPResult> savedWhileHeld(QPointer<VezivudExecutionGateway> self,
                                             QCoro::Task<VezivudMCPResult> calling) {
  VezivudMCPResult result = co_await std::move(calling);
  if (!self) throw VezivudMCPError::accountChanged();
  co_return result;
}

}  // namespace

QCoro::Task<QJsonObject> VezivudExecutionGateway::saveReply(QJsonObject arguments, QJsonObject status) {
  static const QSet<QString> members{QStringLiteral("result"), QStringLiteral("title"),
                                     QStringLiteral("suggested_message")};
  // Until the receipt is written nothing is saved: a reply the agent can
  // correct is refused with how, and the pass goes on.
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!members.contains(it.key()))
      throw NativeWorkspaceInputError::sentence(
          QStringLiteral("The reply takes only result, title and suggested_message."));
  }
  const QJsonValue resultValue = arguments.value(QLatin1String("result"));
  if (!resultValue.isString())
    throw NativeWorkspaceInputError::sentence(QStringLiteral("Give the reply's text in result."));
  const QString resultText = resultValue.toString();
  const int resultLength = graphemeCount(resultText);
  if (resultLength < 1) throw NativeWorkspaceInputError::sentence(QStringLiteral("Give the reply's text in result."));
  // One reply ends the pass, so a reply in parts would end it after its
  // first part: the advice leads to one whole answer.
  if (resultLength > 12000)
    throw NativeWorkspaceInputError::sentence(
        publisher_ ? QStringLiteral("The reply exceeds 12,000 characters and was not saved. Only one reply is "
                                    "saved, and it ends the pass: shorten it to at most 12,000 characters, or write "
                                    "the full text to a workspace file, publish it with sylvarin_publish_chat_file "
                                    "and reply with a summary that names that file.")
                   : QStringLiteral("The reply exceeds 12,000 characters and was not saved. Only one reply is "
                                    "saved, and it ends the pass: shorten it to at most 12,000 characters."));
  if (!replyRoot_) throw VezivudMCPError::invalidResponse();
  const QJsonValue suggestedValue = arguments.value(QLatin1String("suggested_message"));
  const QString suggested = suggestedValue.isString() ? suggestedValue.toString() : QString();
  if (graphemeCount(suggested) > 500 || suggested.trimmed() != suggested || hasControl(suggested))
    throw NativeWorkspaceInputError::sentence(
        QStringLiteral("Give suggested_message as one line of at most 500 characters, without spaces at its ends."));
  const QJsonValue titleValue = arguments.value(QLatin1String("title"));
  if (titlePending_) {
    const int titleLength = titleValue.isString() ? graphemeCount(titleValue.toString()) : 0;
    if (titleLength < 1 || titleLength > 64)
      throw NativeWorkspaceInputError::sentence(QStringLiteral("Give the reply a title of 1 to 64 characters."));
  }

  const QJsonObject executionResult{{QStringLiteral("error"), QString()},
                                    {QStringLiteral("lease"), lease_},
                                    {QStringLiteral("result"), resultText},
                                    {QStringLiteral("state"), QStringLiteral("completed")},
                                    {QStringLiteral("suggested_message"), suggested}};
  const QJsonObject receipt{{QStringLiteral("execution_id"), executionID_},
                            {QStringLiteral("result"), executionResult},
                            {QStringLiteral("title"), titleValue.isString() ? titleValue : QJsonValue(QJsonValue::Null)}};
  QPointer<VezivudExecutionGateway> self(this);
  std::shared_ptr<VezivudAdmission> admission = admission_;
  {
    QCoro::Task<> writing = writeReplyIntentInBackground(*replyRoot_, escapedJsonText(receipt).toUtf8());
    co_await std::move(writing);
  }
  if (!admission->isActive()) throw VezivudMCPError::accountChanged();
  if (!self || self->retired_) throw VezivudMCPError::invalidResponse();
  const QJsonValue message = status.value(QLatin1String("message"));
  if (message.isString() && !message.toString().isEmpty()) {
    const QJsonValue messageId = status.value(QLatin1String("message_id"));
    if (!messageId.isString() || !context_ || !context_->ownerInstructionWasVerified(messageId.toString()))
      throw VezivudMCPError::invalidResponse();
    QCoro::Task<QJsonObject> acknowledging = structuredCall(
        QStringLiteral("vezivud_task_status"),
        QJsonObject{{QStringLiteral("id"), id_}, {QStringLiteral("lease"), lease_},
                    {QStringLiteral("ack_message_id"), messageId}});
    const QJsonObject acknowledged = co_await std::move(acknowledging);
    if (!admission->isActive()) throw VezivudMCPError::accountChanged();
    if (!self || self->retired_) throw VezivudMCPError::invalidResponse();
    const QJsonValue left = acknowledged.value(QLatin1String("message"));
    if (acknowledged.value(QLatin1String("state")) != QJsonValue(QStringLiteral("running")) ||
        (left.isString() && !left.toString().isEmpty()))
      throw VezivudMCPError::invalidResponse();
  }

  if (titlePending_) {
    QCoro::Task<VezivudMCPResult> titling = saveOnce(
        QJsonObject{{QStringLiteral("task_id"), executionID_},
                    {QStringLiteral("data"),
                     QJsonObject{{QStringLiteral("execution_title"),
                                  QJsonObject{{QStringLiteral("lease"), lease_}, {QStringLiteral("title"), titleValue}}}}}});
    const VezivudMCPResult titled = co_await std::move(titling);
    (void)titled.structured();
    if (!admission->isActive() || !self || self->retired_) throw VezivudMCPError::accountChanged();
    titlePending_ = false;
  }

  QCoro::Task<VezivudMCPResult> saving = self->saveOnce(
      QJsonObject{{QStringLiteral("task_id"), executionID_},
                  {QStringLiteral("data"), QJsonObject{{QStringLiteral("execution_result"), executionResult}}}});
  const VezivudMCPResult saved = co_await std::move(saving);
  if (!self || self->retired_) throw VezivudMCPError::accountChanged();
  const QJsonObject answer = saved.structured();
  if (answer.value(QLatin1String("saved")) != QJsonValue(true) &&
      answer.value(QLatin1String("state")) != QJsonValue(QStringLiteral("completed")))
    throw VezivudMCPError::invalidResponse();
  co_return saved.result;
}

QCoro::Task<VezivudMCPResult> VezivudExecutionGateway::saveOnce(QJsonObject arguments) {
  // The receipt was written before the first attempt, so sending the same
  // request again (same lease, same content) can at worst repeat a save the
  // service already holds, and keeps once; four times in all. Not a
  // coroutine: the attempt's captures are made outside one.
  QPointer<VezivudExecutionGateway> self(this);
  const std::shared_ptr<VezivudAdmission> admission = admission_;
  const std::shared_ptr<VezivudToolClient> client = client_;
  const VezivudMCPAuthority authority = authority_;
  auto attempt = [self, client, admission, authority, arguments]() -> QCoro::Task<VezivudMCPResult> {
    return savedWhileHeld(self, client->tool(QStringLiteral("vezivud_update_task"), arguments, authority, admission));
  };
  RetryRoad road;
  road.wanted = [self, admission] { return self && !self->retired_ && admission->isActive(); };
  road.abandoned = [] { throw VezivudMCPError::accountChanged(); };
  return retryPassingFaults(std::move(attempt), clock_, RetryBound::times(4), std::move(road));
}

}  // namespace sylvarin
