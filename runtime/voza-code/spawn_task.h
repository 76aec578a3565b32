#pragma once

#include <QCoroTask>

#include <utility>

namespace voza {

// Runs a task that nobody awaits to its end. The program's tasks catch what
// they can fail with; anything else is dropped here rather than lost inside
// an unawaited task.
inline void spawnTask(QCoro::Task<> task) {
  [](QCoro::Task<> t) -> QCoro::Task<> {
    try {
      co_await std::move(t);
    } catch (...) {
    }
  }(std::move(task));
}

}  // namespace voza
