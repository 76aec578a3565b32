/*
 * Sets up three process-wide queues, each created on first use with its own single thread, so slow
 * work in one does not delay the others.
 */
#include "cloud/background_call.h"

namespace sylvarin {

SerialWorker::SerialWorker() {
  pool_.setMaxThreadCount(1);
  pool_.setExpiryTimeout(-1);
}

SerialWorker& SerialWorker::credentials() {
  static SerialWorker worker;
  return worker;
}

SerialWorker& SerialWorker::files() {
  static SerialWorker worker;
  return worker;
}

SerialWorker& SerialWorker::receipts() {
  static SerialWorker worker;
  return worker;
}

void SerialWorker::post(std::function<void()> work) {
  start([work = std::move(work)] {
    // An exception that left the job would also skip the count kept for detached threads.
    try {
      work();
    } catch (...) {
    }
  });
}

}  // namespace sylvarin
