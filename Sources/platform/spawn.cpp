#include "platform/spawn.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>

namespace sylvarin {

namespace {

QCoro::Task<> guarded(QCoro::Task<> task, std::function<void(std::exception_ptr)> onError) {
  try {
    co_await std::move(task);
  } catch (...) {
    if (onError) onError(std::current_exception());
  }
}

}  // namespace

void spawn(QCoro::Task<> task, std::function<void(std::exception_ptr)> onError) {
  // A QCoro task whose handle is dropped before it finishes keeps running and
  // frees itself at its end, so the wrapper needs no keeper.
  guarded(std::move(task), std::move(onError));
}

void NextTurn::await_suspend(std::coroutine_handle<> handle) const {
  QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

void deliverQueuedWork(int rounds) {
  for (int round = 0; round < rounds; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace sylvarin
