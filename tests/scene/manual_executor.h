#pragma once

#include "scene/painting_pool.h"

#include <QCoreApplication>

#include <deque>
#include <functional>

namespace sylvarin::testing {

// Holds started jobs until the test runs them, one at a time, on its own
// thread; results then come back through the event loop as from real workers.
class ManualExecutor final : public JobExecutor {
 public:
  void start(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  int pending() const { return int(jobs.size()); }
  // Runs the oldest job and delivers what it posted.
  bool runNext() {
    if (jobs.empty()) return false;
    auto job = std::move(jobs.front());
    jobs.pop_front();
    job();
    QCoreApplication::sendPostedEvents();
    return true;
  }
  void runAll() {
    while (runNext()) {
    }
  }
  std::deque<std::function<void()>> jobs;
};

}  // namespace sylvarin::testing
