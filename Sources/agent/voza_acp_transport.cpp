// The transport's front on the thread that made it: its making and ending
// with its queue's thread, the work it posts to the queue, and the answers
// and agent messages that come back from there.
#include "agent/voza_acp_transport.h"

#include "agent/voza_acp_transport_queue.h"

#include "cloud/delivery_fence.h"

#include <QMetaObject>
#include <QThread>

#include <signal.h>

#include <mutex>

namespace sylvarin {

namespace {

// Carries calls from the thread that made the transport to the ACPQueue on a second thread, and
// brings their outcomes back. submit files a promise in waiting_ under a fresh ticket and posts
// the work; the Done from doneFor posts the outcome to finish, which settles the promise on the
// front's thread. Messages from the agent arrive in deliverRequest and deliverNotification, which
// ask the shared fence, run the installed handler and hand the delivery's share of the bounds back
// through release. Destruction empties the shared handle, shuts the queue down and ends the
// thread, in that order.
void ignoreSigpipe() {
  static std::once_flag once;
  // The disposition holds for the whole process. With SIGPIPE ignored, a write to an agent that
  // has gone fails with EPIPE inside flush instead of ending the application.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

using detail::ACPQueue;
using detail::ACPQueueHandle;

VozaACPTransport::VozaACPTransport(Clock& clock)
    : clock_(clock),
      thread_(new QThread),
      handle_(std::make_shared<ACPQueueHandle>()),
      fence_(std::make_shared<DeliveryFence>()) {
  ignoreSigpipe();
  thread_->setObjectName(QStringLiteral("nuvrel.sylvarin.voza.acp"));
  queue_ = new ACPQueue(this, clock_, fence_, handle_);
  // Moved before the thread starts, and made without a parent, which moveToThread requires.
  queue_->moveToThread(thread_);
  handle_->queue = queue_;
  thread_->start();
}

VozaACPTransport::~VozaACPTransport() {
  {
    // Emptied first, so that a reply function still holding the handle finds null in post and
    // drops its work instead of posting to a deleted queue.
    std::lock_guard guard(handle_->lock);
    handle_->queue = nullptr;
  }
  ACPQueue* queue = queue_;
  // The socket notifiers must be deleted on the thread they live on, so shutdown runs there and is
  // waited for; the queue object itself goes once that thread has ended.
  QMetaObject::invokeMethod(queue, [queue] { queue->shutdown(); }, Qt::BlockingQueuedConnection);
  thread_->quit();
  thread_->wait();
  delete queue_;
  delete thread_;
}

void VozaACPTransport::runOnQueue(const std::function<void()>& work) const {
  QMetaObject::invokeMethod(queue_, work, Qt::BlockingQueuedConnection);
}

QUuid VozaACPTransport::generation() const {
  QUuid value;
  runOnQueue([&] { value = queue_->generation(); });
  return value;
}

qint64 VozaACPTransport::launcherPid() const {
  qint64 value = -1;
  runOnQueue([&] { value = queue_->launcherPid(); });
  return value;
}

qint64 VozaACPTransport::deliveryCount() const {
  qint64 value = 0;
  runOnQueue([&] { value = queue_->deliveries(); });
  return value;
}

VozaACPTransport::Done VozaACPTransport::doneFor(std::uint64_t ticket) {
  VozaACPTransport* front = this;
  return [front, ticket](Outcome outcome) {
    QMetaObject::invokeMethod(
        front, [front, ticket, outcome = std::move(outcome)]() mutable { front->finish(ticket, std::move(outcome)); },
        Qt::QueuedConnection);
  };
}

void VozaACPTransport::finish(std::uint64_t ticket, Outcome outcome) {
  auto found = waiting_.find(ticket);
  if (found == waiting_.end()) return;
  Promise<QJsonObject> promise = found->second;
  // Erased before the promise settles, so a continuation that submits again at once finds the map
  // without this ticket.
  waiting_.erase(found);
  if (outcome.error) {
    promise.reject(outcome.error);
  } else {
    promise.resolve(outcome.value);
  }
}

// Not a coroutine itself: the work is posted before the task is returned, so submissions reach the
// queue in the order they were made.
QCoro::Task<QJsonObject> VozaACPTransport::submit(std::function<void(ACPQueue&, Done)> work) {
  const std::uint64_t ticket = ++tickets_;
  QCoro::Task<QJsonObject> waiting = [&] {
    Promise<QJsonObject> promise;
    waiting_.emplace(ticket, promise);
    return promise.wait();
  }();
  Done done = doneFor(ticket);
  ACPQueue* queue = queue_;
  QMetaObject::invokeMethod(
      queue, [queue, work = std::move(work), done = std::move(done)] { work(*queue, done); }, Qt::QueuedConnection);
  return waiting;
}

QCoro::Task<QJsonObject> VozaACPTransport::call(QString method, QJsonObject params, double timeoutSeconds,
                                                std::optional<QUuid> expectedGeneration) {
  return submit([method, params, timeoutSeconds, expectedGeneration](ACPQueue& queue, Done done) {
    queue.call(method, params, timeoutSeconds, expectedGeneration, std::move(done));
  });
}

void VozaACPTransport::notify(const QString& method, const QJsonObject& params) {
  ACPQueue* queue = queue_;
  QMetaObject::invokeMethod(queue, [queue, method, params] { queue->notify(method, params); }, Qt::QueuedConnection);
}

QCoro::Task<> VozaACPTransport::close(std::optional<QUuid> ifGeneration) {
  QCoro::Task<QJsonObject> closing =
      submit([ifGeneration](ACPQueue& queue, Done done) { queue.close(ifGeneration, std::move(done)); });
  co_await std::move(closing);
}

void VozaACPTransport::deliverRequest(QUuid generation, qint64 length, QJsonValue id, QJsonObject message) {
  const std::shared_ptr<ACPQueueHandle> handle = handle_;
  if (fence_->matches(generation)) {
    if (approval) {
      // Holds the shared handle and not the transport, since the approval may be answered after
      // the transport is gone.
      Reply reply = [handle, generation, id](const QJsonObject& answer) {
        handle->post([generation, id, answer](ACPQueue& queue) { queue.reply(generation, id, answer); });
      };
      approval(message, std::move(reply));
    } else {
      handle->post([generation, id](ACPQueue& queue) { queue.refuse(generation, id); });
    }
  }
  // Posted whether or not the fence matched; release itself ignores an old generation.
  handle->post([generation, length](ACPQueue& queue) { queue.release(generation, length); });
}

void VozaACPTransport::deliverNotification(QUuid generation, qint64 length, EventHandler handler, QJsonObject message) {
  if (fence_->matches(generation) && handler) handler(message);
  handle_->post([generation, length](ACPQueue& queue) { queue.release(generation, length); });
}

}  // namespace sylvarin
