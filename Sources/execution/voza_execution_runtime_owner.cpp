// What the runtime asks and shows the owner while an assignment runs: the
// approval of each local command, and the preview of the reply being written.
#include "execution/voza_execution_runtime.h"

#include "execution/voza_execution_runtime_parts.h"
#include "platform/strict_uuid.h"

#include <QJsonArray>

#include <map>
#include <utility>

namespace sylvarin {

namespace {

// Empty text is how a preview is taken down, as `clearPreview` does.
QJsonObject previewUpdate(const QString& text) {
  return QJsonObject{{QStringLiteral("sessionUpdate"), QStringLiteral("sylvarin_reply_preview")},
                     {QStringLiteral("text"), text}};
}

}  // namespace

// Declines each approval still waiting. A late reply is then barred twice: its entry has left the
// map, and its snapshot no longer matches the new epoch. Requests made afterwards take the new
// epoch and work normally.
void VozaExecutionRuntime::Impl::cancelApprovals(Work& work) {
  work.approvalEpoch = randomUuid();
  std::map<QUuid, Promise<bool>> waiting = std::move(work.approvals);
  // A moved-from map is only guaranteed to be valid, not empty, hence the explicit clear.
  work.approvals.clear();
  // Answered from the event loop: the approvals' waiters resume there and
  // never inside the retirement or pause that cancelled them.
  for (auto& entry : waiting) {
    Promise<bool> promise = entry.second;
    onMainThread([promise]() mutable { promise.resolve(false); });
  }
}

void VozaExecutionRuntime::Impl::clearPreview(Runtime& self, Work& work) {
  // The new revision comes first, so that text already on its way to `deliverPreview` is dropped
  // and cannot reappear after the clearing update. It changes even when there is no session to
  // notify.
  work.previewRevision = randomUuid();
  if (work.session && self.update) self.update(work.session->id, previewUpdate(QString()));
}

// True only for {"outcome":{"outcome":"selected","optionId":"native-allow-once"}}. A decline, a
// cancellation, or a missing or malformed outcome all count as no.
bool VozaExecutionRuntime::Impl::allows(const QJsonObject& reply) {
  const QJsonValue outcome = reply.value(QStringLiteral("outcome"));
  if (!outcome.isObject()) return false;
  const QJsonObject body = outcome.toObject();
  return body.value(QStringLiteral("outcome")) == QJsonValue(QStringLiteral("selected")) &&
         body.value(QStringLiteral("optionId")) == QJsonValue(QStringLiteral("native-allow-once"));
}

// Asks the owner about one command and waits for the decision. `epoch` is the runtime's
// `generation_`, not the assignment's `approvalEpoch`, which is captured below as `snapshot`.
// Arguments are taken by value because the coroutine can outlast its caller's variables.
QCoro::Task<bool> VozaExecutionRuntime::Impl::approve(QPointer<Runtime> self, std::weak_ptr<Work> weak, QUuid epoch,
                                                      NativeCommandApproval command) {
  std::shared_ptr<Work> work = weak.lock();
  // A stale or cancelled assignment, or a runtime with no permission handler, is declined without
  // asking.
  if (!self || !work || self->generation_ != epoch || self->current_ != work || work->cancelled ||
      !self->permission) {
    co_return false;
  }
  const QUuid request = randomUuid();
  const QUuid snapshot = work->approvalEpoch;
  Promise<bool> answer;
  // Registered before the owner is asked, so that a reply given at once, inside the `permission`
  // call, finds its entry.
  work->approvals.emplace(request, answer);
  QJsonArray arguments;
  for (const QString& argument : command.arguments) arguments.append(argument);
  const QJsonObject toolCall{{QStringLiteral("toolCallId"), command.id},
                             {QStringLiteral("title"), QStringLiteral("Run local command?")},
                             {QStringLiteral("program"), command.program},
                             {QStringLiteral("arguments"), arguments},
                             {QStringLiteral("workspace"), command.workspace}};
  const QJsonArray options{
      QJsonObject{{QStringLiteral("optionId"), QStringLiteral("native-allow-once")},
                  {QStringLiteral("kind"), QStringLiteral("allow_once")}},
      QJsonObject{{QStringLiteral("optionId"), QStringLiteral("native-decline")},
                  {QStringLiteral("kind"), QStringLiteral("reject_once")}}};
  const QJsonObject params{{QStringLiteral("toolCall"), toolCall}, {QStringLiteral("options"), options}};
  PermissionReply reply = [self, weak, request, epoch, snapshot](const QJsonObject& value) {
    std::shared_ptr<Work> held = weak.lock();
    if (!self || !held) return;
    auto found = held->approvals.find(request);
    // No entry means the request was already answered or cancelled, so a second reply has no
    // effect.
    if (found == held->approvals.end()) return;
    Promise<bool> promise = found->second;
    held->approvals.erase(found);
    // Validity is checked again when the reply arrives: choosing "native-allow-once" after the
    // assignment was cancelled or replaced still yields false.
    const bool allowed = self->generation_ == epoch && self->current_ == held && !held->cancelled &&
                         held->approvalEpoch == snapshot && allows(value);
    // Queued so that the waiting coroutine does not resume inside the owner's own callback.
    onMainThread([promise, allowed]() mutable { promise.resolve(allowed); });
  };
  // Held across the wait: the map may be emptied while the sheet is open.
  self->permission(params, PermissionOrigin::runtime, reply);
  QCoro::Task<bool> waiting = answer.wait();
  const bool allowed = co_await std::move(waiting);
  co_return allowed;
}

// Shows reply text only if the assignment, generation and preview revision it was produced under
// are all still current. `revision` and `generation` are therefore values the caller took earlier,
// not fresh ones.
void VozaExecutionRuntime::Impl::deliverPreview(QPointer<Runtime> self, std::weak_ptr<Work> weak, QUuid revision,
                                                QUuid generation, QString sessionId, QString text) {
  std::shared_ptr<Work> work = weak.lock();
  if (!self || !work || self->current_ != work || self->generation_ != generation ||
      work->previewRevision != revision || work->cancelled) {
    return;
  }
  const std::shared_ptr<ModelContextGuard>& context = work->preparation->context;
  // After a refusal or an upstream failure no new text is shown, but an empty one still passes, so
  // the preview can be cleared.
  if (!text.isEmpty() && (context->refused() || context->upstreamFailed())) return;
  if (self->update) self->update(sessionId, previewUpdate(text));
}

}  // namespace sylvarin
