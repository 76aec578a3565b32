// The receipts' line: the executor's receipt steps, on one worker thread in
// the order asked.
#include "execution/execution_receipts.h"

#include "cloud/background_call.h"
#include "cloud/private_json_file.h"

#include <atomic>

namespace sylvarin::ExecutionReceipts {

namespace {

// Atomic because it may be set on one thread while the receipts' worker reads it.
std::atomic<StepWatcher> watcher{nullptr};

// The pointer is loaded once and that copy is both tested and called, so clearing the watcher in
// between cannot lead to a call through null.
void told(const char* step, const QString& path) {
  if (const StepWatcher watching = watcher.load(std::memory_order_acquire)) watching(step, path);
}

}  // namespace

void watchSteps(StepWatcher watching) { watcher.store(watching, std::memory_order_release); }

namespace Line {

// Each lambda is made here, outside any coroutine (GCC 12 miscompiles
// captures of lambdas made inside one).

QCoro::Task<> save(QJsonObject object, QString path) {
  // The closure owns the object and path, so neither depends on the caller's arguments while the
  // job waits. If the save throws, the watcher is not told.
  return SerialWorker::receipts().call([object = std::move(object), path = std::move(path)] {
    ExecutionReceipts::save(object, path);
    told("save", path);
  });
}

QCoro::Task<> remove(QString path) {
  return SerialWorker::receipts().call([path = std::move(path)] {
    ExecutionReceipts::remove(path);
    told("remove", path);
  });
}

QCoro::Task<std::optional<QJsonObject>> read(QString path, QString refused) {
  return SerialWorker::receipts().call(
      [path = std::move(path), refused = std::move(refused)] { return ExecutionReceipts::read(path, refused); });
}

QCoro::Task<bool> exists(QString path) {
  return SerialWorker::receipts().call([path = std::move(path)] { return ExecutionReceipts::exists(path); });
}

QCoro::Task<> removeTemporaries(QString root) {
  // Uses the same prefix that a save hands to the file writer.
  return SerialWorker::receipts().call(
      [root = std::move(root)] { PrivateJSONFile::removeTemporaries(root, temporaryPrefix); });
}

void post(QJsonObject object, QString path) {
  // Goes to the same worker as the awaited steps, which keeps its place in their order.
  SerialWorker::receipts().post([object = std::move(object), path = std::move(path)] {
    ExecutionReceipts::save(object, path);
    told("save", path);
  });
}

QCoro::Task<> drained() {
  // The empty job does nothing itself; its turn comes only after the jobs queued before it.
  return SerialWorker::receipts().call([] {});
}

}  // namespace Line

}  // namespace sylvarin::ExecutionReceipts
