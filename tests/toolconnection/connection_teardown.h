#pragma once

#include "support/wait_until.h"
#include "toolconnection/vezivud_connection.h"

#include <QCoreApplication>

#include <memory>

namespace sylvarin::testing {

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
