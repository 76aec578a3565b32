/*
 * Gives callers on other threads an awaitable front to a ModelBridgeCore that lives on a thread of
 * its own. Each call is wrapped in a function that onBridge queues to the core's event loop;
 * fulfil awaits the task it returns there and passes the outcome through a promise to the future
 * the caller awaits. Calls from one thread start in the order they were made, but one that
 * suspends does not hold back the next.
 */
#include "modelrelay/vextrel_bridge.h"

#include "modelrelay/model_bridge_core.h"
#include "platform/spawn.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QThread>

namespace sylvarin {

namespace {

// An exception is stored in the promise instead of leaving the coroutine, and finish follows in
// both cases, so the waiting caller is always resumed once the work ends.
template <typename T>
QCoro::Task<> fulfil(QCoro::Task<T> work, std::shared_ptr<QPromise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
    } else {
      promise->addResult(co_await std::move(work));
    }
  } catch (...) {
    promise->setException(std::current_exception());
  }
  promise->finish();
}

// Runs `make` on the bridge's thread (it starts a coroutine there) and
// completes on the caller's thread with its value or exception.
template <typename T>
QCoro::Task<T> onBridge(ModelBridgeCore* core, std::function<QCoro::Task<T>(ModelBridgeCore*)> make) {
  // QPromise cannot be copied, so the queued lambda and fulfil share one, which lives as long as
  // either needs it.
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  QMetaObject::invokeMethod(
      core, [core, make, promise] { spawn(fulfil<T>(make(core), promise)); }, Qt::QueuedConnection);
  if constexpr (std::is_void_v<T>) {
    co_await future;
    // The future has already finished here, so this does not block.
    future.waitForFinished();  // rethrows
  } else {
    co_return co_await future;
  }
}

// Lets a core call that returns a plain value fit onBridge, which expects a task.
template <typename T>
QCoro::Task<T> ready(T value) {
  co_return value;
}

QCoro::Task<> done() { co_return; }

}  // namespace

VextrelBridge::VextrelBridge(VextrelBridgeSettings settings)
    : thread_(new QThread()), core_(new ModelBridgeCore(std::move(settings))) {
  thread_->setObjectName(QStringLiteral("model-relay"));
  // Has to happen on the constructing thread, since an object can only be moved away by the thread
  // it lives on. Calls queued before the event loop runs wait for it.
  core_->moveToThread(thread_);
  thread_->start();
}

VextrelBridge::~VextrelBridge() {
  ModelBridgeCore* core = core_;
  // The core is deleted on its own thread while the event loop still runs; after quit nothing
  // would execute this call. It blocks, so destroying the bridge from its own thread would
  // deadlock.
  QMetaObject::invokeMethod(core, [core] { delete core; }, Qt::BlockingQueuedConnection);
  thread_->quit();
  // A QThread must not be deleted while it is still running.
  thread_->wait();
  delete thread_;
}

QObject* VextrelBridge::threadContext() const { return core_; }

QCoro::Task<LocalModelEndpoint> VextrelBridge::start(QUrl base, QString key, QString model, QString root,
                                                     std::shared_ptr<ModelContextGuard> context) {
  HTTPModelUpstream upstream{base, key, model};
  // Captures by value, because this runs later on the bridge's thread. It returns the core's task
  // and is no coroutine itself: one would lose its captures once the queued call is destroyed.
  std::function<QCoro::Task<LocalModelEndpoint>(ModelBridgeCore*)> make = [upstream, root,
                                                                          context](ModelBridgeCore* core) {
    return core->start(upstream, root, context);
  };
  QCoro::Task<LocalModelEndpoint> task = onBridge<LocalModelEndpoint>(core_, make);
  co_return co_await std::move(task);
}

QCoro::Task<LocalModelEndpoint> VextrelBridge::startConnection(ModelRelayCommand command, QString launcher,
                                                               QString root,
                                                               std::shared_ptr<ModelContextGuard> context,
                                                               QString diagnostics,
                                                               std::shared_ptr<SSHModelConnection> prepared) {
  std::function<QCoro::Task<LocalModelEndpoint>(ModelBridgeCore*)> make =
      [command, launcher, root, context, diagnostics, prepared](ModelBridgeCore* core) {
        return core->startConnection(command, launcher, root, context, diagnostics, prepared);
      };
  QCoro::Task<LocalModelEndpoint> task = onBridge<LocalModelEndpoint>(core_, make);
  co_return co_await std::move(task);
}

QCoro::Task<> VextrelBridge::setDiagnostics(QString folder) {
  std::function<QCoro::Task<>(ModelBridgeCore*)> make = [folder](ModelBridgeCore* core) {
    core->setDiagnostics(folder);
    return done();
  };
  QCoro::Task<> task = onBridge<void>(core_, make);
  co_await std::move(task);
}

QCoro::Task<> VextrelBridge::setReplyPreview(std::function<void(QString)> preview) {
  std::function<QCoro::Task<>(ModelBridgeCore*)> make = [preview](ModelBridgeCore* core) {
    core->setReplyPreview(preview);
    return done();
  };
  QCoro::Task<> task = onBridge<void>(core_, make);
  co_await std::move(task);
}

// The map is read on the bridge's thread and handed over by value, so the caller never touches the
// core's state.
QCoro::Task<QMap<QString, qint64>> VextrelBridge::failureMetadata() {
  std::function<QCoro::Task<QMap<QString, qint64>>(ModelBridgeCore*)> make = [](ModelBridgeCore* core) {
    return ready(core->failureMetadata());
  };
  QCoro::Task<QMap<QString, qint64>> task = onBridge<QMap<QString, qint64>>(core_, make);
  co_return co_await std::move(task);
}

// Ends neither the thread nor the core; both stay until the destructor.
QCoro::Task<> VextrelBridge::stop() {
  std::function<QCoro::Task<>(ModelBridgeCore*)> make = [](ModelBridgeCore* core) { return core->stop(); };
  QCoro::Task<> task = onBridge<void>(core_, make);
  co_await std::move(task);
}

// Can run while an earlier start is suspended, as it only needs a turn of the event loop.
QCoro::Task<> VextrelBridge::interruptGeneration() {
  std::function<QCoro::Task<>(ModelBridgeCore*)> make = [](ModelBridgeCore* core) { return core->interruptGeneration(); };
  QCoro::Task<> task = onBridge<void>(core_, make);
  co_await std::move(task);
}

// Does not wait for an interruptGeneration still in progress; a caller that needs that order
// awaits it first.
QCoro::Task<> VextrelBridge::resumeGeneration() {
  std::function<QCoro::Task<>(ModelBridgeCore*)> make = [](ModelBridgeCore* core) {
    core->resumeGeneration();
    return done();
  };
  QCoro::Task<> task = onBridge<void>(core_, make);
  co_await std::move(task);
}

}  // namespace sylvarin
