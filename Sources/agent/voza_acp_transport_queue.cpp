// The channel on the transport's thread: the launch of the agent program in
// its own process group, the calls and their time-outs, the bounded write
// queue and line reader, the hand-off of the agent's messages to the main
// thread, and the close.
#include "agent/voza_acp_transport_queue.h"

#include "agent/voza_acp_lines.h"

#include "cloud/delivery_fence.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QMetaObject>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace sylvarin {

namespace {

// Generous: the launcher does nothing that blocks before it leads its group,
// so only a machine too busy to run it in time is waited for, and on a
// loaded laptop that may take longer than a blink.
constexpr auto kGroupLeaderWait = std::chrono::seconds(5);
// At this pace the five seconds above allow at most about 2500 looks at the group, with the
// queue's thread free for other events between them.
constexpr auto kGroupLeaderPoll = std::chrono::milliseconds(2);

std::exception_ptr invalidConnection() { return std::make_exception_ptr(VozaError::invalidConnection()); }

}  // namespace

namespace detail {

ACPQueue::ACPQueue(VozaACPTransport* front, Clock& clock, std::shared_ptr<DeliveryFence> fence,
                   std::shared_ptr<ACPQueueHandle> handle)
    : front_(front), clock_(clock), fence_(std::move(fence)), handle_(std::move(handle)) {
  // Runs on the front's thread, before the queue is moved. The queue's own generation and the
  // fence's copy are set as a pair here and in closeOnQueue, so that a delivery is judged by the
  // same value on both threads.
  generation_ = randomUuid();
  fence_->store(generation_);
}

// Start step 3: the first start opens a fresh epoch.
void ACPQueue::begin(VozaACPTransport::EventHandler event, Done done) {
  // started_ is not reset by a close, so a second start on the same object is refused even after
  // the first channel has ended.
  if (started_) {
    done({{}, invalidConnection()});
    return;
  }
  started_ = true;
  event_ = std::move(event);
  closeOnQueue();
  // An Outcome carries a JSON object, so the generation travels as text and start parses it back.
  done({QJsonObject{{QStringLiteral("generation"), formatUuid(generation_)}}, nullptr});
}

// Start step 9.
QCoro::Task<> ACPQueue::launch(QUuid generation, ChildProcess::Command command,
                               std::shared_ptr<LocalRuntimeLease> lease, QString key, Done done) {
  try {
    // A close posted between begin and this step has already replaced the generation; nothing is
    // spawned then.
    if (generation != generation_) throw OperationCancelled();
    // Held in a local until the checks below pass. A close during the wait cannot see this child,
    // so the branches below signal it and wait for it themselves.
    ChildProcess child = ChildProcess::start(command);
    const pid_t pid = child.pid();
    const auto deadline = clock_.now() + kGroupLeaderWait;
    // The child leads its group once getpgid returns its own pid, for example 4321 for pid 4321.
    // The close relies on the launcher being in charge of that group.
    while (child.running() && ::getpgid(pid) != pid && clock_.now() < deadline) {
      // Each awaited call in a statement of its own: g++ 12 mishandles
      // temporaries that live across a co_await in one full-expression.
      QCoro::Task<> poll = clock_.sleepFor(kGroupLeaderPoll, lifetime_.token());
      co_await std::move(poll);
      if (lifetime_.token().isCancelled()) throw OperationCancelled();
    }
    if (!child.running() || ::getpgid(pid) != pid) {
      child.signal(SIGTERM);
      child.wait();
      throw VozaError::invalidConnection();
    }
    // The sleeps above let other events run, so the channel may have been closed since the first
    // check.
    if (generation != generation_) {
      child.signal(SIGTERM);
      child.wait();
      throw OperationCancelled();
    }
    // From here on closeOnQueue ends the process and lets the lease go.
    process_ = std::move(child);
    lease_ = std::move(lease);
    providerSecret_ = key;
    installNotifiers(generation);
    // The writer gets a descriptor of its own, closed on exec so that programs started later do
    // not inherit it. The agent sees the end of its input only when both this one and the
    // process's input are closed, as closeOnQueue does.
    const int duplicate = ::fcntl(process_.input().get(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
      closeOnQueue();
      throw VozaError::invalidConnection();
    }
    writer_.reset(duplicate);
    writable_ = new QSocketNotifier(writer_.get(), QSocketNotifier::Write, this);
    // A pipe with room is writable all the time, so an enabled notifier with nothing queued would
    // fire without pause. flush turns it on when the pipe is full.
    writable_->setEnabled(false);
    QObject::connect(writable_, &QSocketNotifier::activated, this, [this, generation] {
      if (generation == generation_) flush();
    });
    done({{}, nullptr});
  } catch (...) {
    done({{}, std::current_exception()});
  }
}

// Start step 12.
void ACPQueue::confirm(QUuid generation, Done done) {
  if (generation != generation_ || !process_.valid() || !process_.running()) {
    closeOnQueue();
    done({{}, std::make_exception_ptr(OperationCancelled())});
    return;
  }
  done({{}, nullptr});
}

void ACPQueue::call(QString method, QJsonObject params, double timeoutSeconds, std::optional<QUuid> expected,
                    Done done) {
  if (!process_.valid() || !process_.running() || (expected && *expected != generation_)) {
    done({{}, invalidConnection()});
    return;
  }
  const qint64 id = ++sequence_;
  // Filed before the write, because flush may fail inside it and then fail() must find this call
  // to answer it. write returns null in that case, and the timer below finds nothing pending.
  pending_.emplace(id, std::move(done));
  pendingMethods_.emplace(id, method);
  const QJsonObject message{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                            {QStringLiteral("id"), id},
                            {QStringLiteral("method"), method},
                            {QStringLiteral("params"), params}};
  // An error here means that the message was refused before it was queued: only this call fails
  // and the channel stays open.
  if (std::exception_ptr error = write(message)) {
    Done taken = std::move(pending_.at(id));
    pending_.erase(id);
    pendingMethods_.erase(id);
    taken({{}, error});
    return;
  }
  // Fractions of a millisecond are cut off and negative values count as zero: 1.5 gives 1500 ms,
  // -2 gives 0.
  const auto timeout = std::chrono::milliseconds(static_cast<qint64>(std::max(0.0, timeoutSeconds) * 1000.0));
  spawn(expire(generation_, id, timeout));
}

void ACPQueue::notify(QString method, QJsonObject params) {
  (void)write(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                          {QStringLiteral("method"), method},
                          {QStringLiteral("params"), params}});
}

void ACPQueue::close(std::optional<QUuid> ifGeneration, Done done) {
  // A generation that is no longer current leaves the channel alone, and the caller still gets a
  // plain completion.
  if (!ifGeneration || *ifGeneration == generation_) closeOnQueue();
  done({{}, nullptr});
}

void ACPQueue::reply(QUuid generation, QJsonValue id, QJsonObject answer) {
  if (generation != generation_) return;
  QJsonObject message{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id}};
  // The key _rpcError marks a refusal: its value becomes the error member. Otherwise the whole
  // answer becomes the result, as JSON-RPC allows just one of the two in a response.
  if (answer.contains(QStringLiteral("_rpcError"))) {
    message.insert(QStringLiteral("error"), answer.value(QStringLiteral("_rpcError")));
  } else {
    message.insert(QStringLiteral("result"), answer);
  }
  (void)write(message);
}

// Answers a request for which no approval handler is installed, so the agent is not left waiting;
// -32601 is JSON-RPC's code for a method that is not found.
void ACPQueue::refuse(QUuid generation, QJsonValue id) {
  if (generation != generation_) return;
  (void)write(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("error"),
                           QJsonObject{{QStringLiteral("code"), -32601},
                                       {QStringLiteral("message"), QStringLiteral("This client capability is unavailable.")}}}});
}

void ACPQueue::release(QUuid generation, qint64 length) {
  // The close has already zeroed both counts, so a late release from an earlier generation would
  // otherwise free room that the present channel's deliveries still use.
  if (generation != generation_) return;
  deliveries_ = std::max<qint64>(0, deliveries_ - 1);
  deliveryBytes_ = std::max<qint64>(0, deliveryBytes_ - length);
}

// The queue's last step before its thread ends: the channel closed, every
// sleeping timer woken so its coroutine ends here, not never.
void ACPQueue::shutdown() {
  closeOnQueue();
  lifetime_.cancel();
  // Runs what is already posted to this thread now, since the destructor ends the event loop right
  // after.
  QCoreApplication::sendPostedEvents();
}

QCoro::Task<> ACPQueue::expire(QUuid generation, qint64 id, Clock::Duration timeout) {
  const CancellationToken token = lifetime_.token();
  QCoro::Task<> sleep = clock_.sleepFor(timeout, token);
  co_await std::move(sleep);
  if (token.isCancelled()) co_return;
  // The timer is not cancelled by an answer; it wakes and finds its id gone. If the call is still
  // pending, the whole channel closes, which fails the other waiting calls too.
  if (generation == generation_ && pending_.count(id)) closeOnQueue();
}

void ACPQueue::installNotifiers(QUuid generation) {
  readable_ = new QSocketNotifier(process_.output().get(), QSocketNotifier::Read, this);
  QObject::connect(readable_, &QSocketNotifier::activated, this, [this, generation] { readOutput(generation); });
  drain_ = new QSocketNotifier(process_.diagnostics().get(), QSocketNotifier::Read, this);
  // The agent's standard error has to be read even though it is dropped: a full pipe would block
  // the agent in its next write. At end of file the notifier is turned off, since the descriptor
  // would stay readable.
  QObject::connect(drain_, &QSocketNotifier::activated, this, [this, generation] {
    if (generation != generation_) return;
    char scratch[65536];
    for (;;) {
      const ssize_t got = ::read(process_.diagnostics().get(), scratch, sizeof scratch);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 || errno != EAGAIN) drain_->setEnabled(false);
      return;
    }
  });
  // A pidfd becomes readable when its process exits. The waiting calls then fail at once rather
  // than at their time-outs.
  ended_ = new QSocketNotifier(process_.pidfd(), QSocketNotifier::Read, this);
  QObject::connect(ended_, &QSocketNotifier::activated, this, [this, generation] {
    ended_->setEnabled(false);
    if (generation == generation_) fail(invalidConnection());
  });
}

void ACPQueue::readOutput(QUuid generation) {
  char chunk[65536];
  for (;;) {
    // Asked again on each round, because consume may have closed the channel, which deletes the
    // notifier and replaces the process.
    if (generation != generation_ || !readable_) return;
    const ssize_t got = ::read(process_.output().get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      readable_->setEnabled(false);
      // The empty array stands for the end of the output; a real chunk has at least one byte, so
      // the two cannot be confused.
      consume(QByteArray());
      return;
    }
    consume(QByteArray(chunk, got));
  }
}

std::exception_ptr ACPQueue::write(const QJsonObject& message) {
  // Compact JSON escapes line breaks inside strings, so the one appended below is the only one and
  // marks the end of the message.
  QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
  line.append('\n');
  // Both bounds count the line break. With 5 MiB queued, a 2 MiB line would make 7 MiB, over the 6
  // MiB bound, and is refused whole. A null return means accepted, not yet written.
  if (!writer_.valid() || line.size() > VozaACPTransport::maximumLine ||
      queuedBytes_ + line.size() > VozaACPTransport::maximumQueued) {
    return invalidResponse();
  }
  queuedBytes_ += line.size();
  outgoing_.push_back(std::move(line));
  flush();
  return nullptr;
}

// Writes what the pipe takes now; the rest waits for writability.
void ACPQueue::flush() {
  while (!outgoing_.empty()) {
    QByteArray& head = outgoing_.front();
    // The pipe may take part of a line. If it takes 60 of 100 bytes, written_ becomes 60 and the
    // next write sends the remaining 40; the line leaves the queue, and its bytes the count, when
    // written_ reaches 100.
    const ssize_t wrote = ::write(writer_.get(), head.constData() + written_, head.size() - written_);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno == EAGAIN) {
      writable_->setEnabled(true);
      return;
    }
    if (wrote < 0) {
      outgoing_.clear();
      written_ = 0;
      writable_->setEnabled(false);
      fail(invalidConnection());
      return;
    }
    written_ += wrote;
    if (written_ == head.size()) {
      queuedBytes_ = std::max<qint64>(0, queuedBytes_ - head.size());
      outgoing_.pop_front();
      written_ = 0;
    }
  }
  if (writable_) writable_->setEnabled(false);
}

void ACPQueue::consume(const QByteArray& chunk) {
  if (chunk.isEmpty()) {
    fail(invalidConnection());
    return;
  }
  QList<QByteArray> lines;
  if (!VozaACPLines::take(buffer_, chunk, VozaACPTransport::maximumBuffer, lines)) {
    closeOnQueue();
    return;
  }
  const QUuid generation = generation_;
  for (const QByteArray& line : lines) {
    // Once a line has closed the channel, the rest of the same batch belongs to an ended
    // generation and is dropped.
    if (!handle(line) || generation != generation_) return;
  }
}

// One line; false when it closed the channel.
bool ACPQueue::handle(const QByteArray& line) {
  using VozaACPLines::Message;
  const Message message = VozaACPLines::classify(line);
  if (message.kind == Message::Kind::invalid) {
    closeOnQueue();
    return false;
  }
  const qint64 length = line.size();
  if (message.kind != Message::Kind::response) {
    // Bounds what the main thread has yet to finish. With 63 outstanding the 64th is accepted; one
    // more before a release closes the channel.
    if (deliveries_ >= VozaACPTransport::maximumDeliveries ||
        deliveryBytes_ + length > VozaACPTransport::maximumDeliveryBytes) {
      closeOnQueue();
      return false;
    }
    deliveries_ += 1;
    // Counted by the raw line's length, which travels with the delivery so that release subtracts
    // the same number.
    deliveryBytes_ += length;
    // The key is masked before the message leaves this thread, but the request's id below comes
    // from the classified message, as the reply must repeat it for the agent to match.
    const QJsonObject redacted = VozaACPLines::redacted(message.object, providerSecret_).toObject();
    const QUuid generation = generation_;
    VozaACPTransport* front = front_;
    if (message.kind == Message::Kind::request) {
      const QJsonValue id = message.id;
      QMetaObject::invokeMethod(
          front, [front, generation, length, id, redacted] { front->deliverRequest(generation, length, id, redacted); },
          Qt::QueuedConnection);
    } else {
      VozaACPTransport::EventHandler handler = event_;
      QMetaObject::invokeMethod(
          front,
          [front, generation, length, handler, redacted] {
            front->deliverNotification(generation, length, handler, redacted);
          },
          Qt::QueuedConnection);
    }
    return true;
  }
  const auto found = pending_.find(message.responseId);
  // An answer to an id that is not waiting closes the channel. A second answer to the same call
  // ends here too, since the first one removed the entry.
  if (found == pending_.end()) {
    closeOnQueue();
    return false;
  }
  Done done = std::move(found->second);
  pending_.erase(found);
  const QString method = pendingMethods_.at(message.responseId);
  pendingMethods_.erase(message.responseId);
  VozaACPLines::Answer answer = VozaACPLines::answer(message.object, method, providerSecret_,
                                                     VozaACPTransport::maximumErrorCharacters);
  done({std::move(answer.value), std::move(answer.error)});
  return true;
}

void ACPQueue::fail(std::exception_ptr error) {
  // Moved out first, so the callbacks run over a private map while the members are already empty.
  std::map<qint64, Done> taken = std::move(pending_);
  pending_.clear();
  pendingMethods_.clear();
  for (auto& [id, done] : taken) done({{}, error});
}

void ACPQueue::closeOnQueue() {
  // Changed before anything is torn down: queued deliveries, replies, releases and timers that
  // carry the old generation become no-ops from this point.
  generation_ = randomUuid();
  fence_->store(generation_);
  // The notifiers go before the descriptors close, since a closed number may be given to another
  // file while a notifier still watches it.
  for (QSocketNotifier** notifier : {&readable_, &drain_, &ended_, &writable_}) {
    if (*notifier) {
      (*notifier)->setEnabled(false);
      delete *notifier;
      *notifier = nullptr;
    }
  }
  outgoing_.clear();
  written_ = 0;
  writer_.reset();
  process_.input().reset();
  if (process_.valid()) {
    if (process_.running()) process_.signal(SIGTERM);
    // The launcher takes its group down within about half a second; one
    // that does not is killed rather than waited for without end.
    if (!process_.wait(5000)) {
      process_.signal(SIGKILL);
      process_.wait();
    }
  }
  process_ = ChildProcess();
  // Let go after the process has ended, so the next start cannot take the lease while this agent
  // still runs.
  lease_.reset();
  buffer_.clear();
  queuedBytes_ = 0;
  deliveries_ = 0;
  deliveryBytes_ = 0;
  providerSecret_.clear();
  // Last, so that the callers hear of the failure when the state is already reset.
  fail(invalidConnection());
}

void ACPQueueHandle::post(std::function<void(ACPQueue&)> work) {
  // Held across the posting, so the destructor cannot empty the handle between the test and the
  // post. The work itself runs later on the queue's thread, without this lock.
  std::lock_guard guard(lock);
  if (ACPQueue* target = queue) {
    QMetaObject::invokeMethod(target, [target, work = std::move(work)] { work(*target); }, Qt::QueuedConnection);
  }
}

}  // namespace detail

}  // namespace sylvarin
