#pragma once

#include "toolconnection/vezivud_connection.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace sylvarin::testing {

// Runs the event loop until `done` holds; fails the test after 30 s. For
// waiting on work that another process does, never for a timer of ours.
inline bool waitUntil(const std::function<bool()>& done) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() > 30'000) {
      ADD_FAILURE() << "the awaited condition never held";
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Ends a connection for good: its client is closed and deleted before this
// returns. The client holds the account's lock, which the next test or a
// child process needs, and a network thread of its own; a reset left running
// keeps both past the test, into the process's exit, where a network thread
// still at work can crash it after every test passed.
inline void releaseConnection(std::unique_ptr<VezivudConnection>& connection) {
  if (!connection) return;
  const SharedTask<void> closing = connection->reset();
  connection.reset();
  if (closing.isValid()) waitUntil([&] { return closing.isFinished(); });
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace sylvarin::testing
