#pragma once

#include <QCoroTask>

#include <coroutine>

#include <exception>
#include <functional>

namespace sylvarin {

// Starts a coroutine that nobody awaits (from a slot, a timer, a hook). The
// task runs to its end on its own; an exception it throws is caught here and
// handed to `onError` (or dropped), never lost inside an unawaited task.
//
// Callers pass a task made from a member function or a non-capturing lambda
// with by-value parameters: a capturing lambda's captures die with the lambda
// object while the coroutine still runs.
void spawn(QCoro::Task<> task, std::function<void(std::exception_ptr)> onError = {});

// Delivers what the event loop left queued once it stopped, rounds at a time
// (each may queue more): a cancelled wait resumes from a queued call, and
// objects let go with deleteLater() are deleted from the queue. Run once the
// owners are gone, after the last turn of the loop, so that work they
// cancelled unwinds instead of staying suspended when the process ends.
void deliverQueuedWork(int rounds = 8);

// Awaited, resumes the coroutine from a queued call on the application's
// event loop: its caller's stack has unwound by then. Unlike a zero timer, it
// is among the work deliverQueuedWork() delivers.
struct NextTurn {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const;
  void await_resume() const noexcept {}
};

}  // namespace sylvarin
