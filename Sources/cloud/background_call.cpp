#include "cloud/background_call.h"

#include "platform/detached_thread.h"

namespace sylvarin {

SerialWorker::SerialWorker() {
  pool_.setMaxThreadCount(1);
  pool_.setExpiryTimeout(-1);
  keepThreadPoolUntilTheEnd(pool_);
}

// Never destroyed (see keepThreadPoolUntilTheEnd): the end of main waits for
// their work.
SerialWorker& SerialWorker::credentials() {
  static SerialWorker* const worker = new SerialWorker;
  return *worker;
}

SerialWorker& SerialWorker::files() {
  static SerialWorker* const worker = new SerialWorker;
  return *worker;
}

void SerialWorker::post(std::function<void()> work) {
  pool_.start([work = std::move(work)] {
    try {
      work();
    } catch (...) {
    }
  });
}

}  // namespace sylvarin
