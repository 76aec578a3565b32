#pragma once

#include "modelrelay/model_relay_frame.h"

#include <QCoroTask>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace sylvarin {

// The hand-over of one relay reply: the thread that reads the relay process
// blocks in send() while 4 frames wait (so it stops reading the pipe and the
// relay is pushed back through SSH), and one consumer coroutine takes them
// with next(). A parked consumer is resumed through its own thread's event
// loop, never on the producer's stack and never under the lock.
class SSHRelayFrames {
 public:
  static constexpr std::size_t capacity = 4;

  SSHRelayFrames() = default;
  SSHRelayFrames(const SSHRelayFrames&) = delete;
  SSHRelayFrames& operator=(const SSHRelayFrames&) = delete;

  // Producer thread only. Throws the end's error (a cancellation for a
  // normal end) once the reply has ended.
  void send(ModelRelayFrame frame);
  // Any thread; only the first call counts. A cancellation drops the queued
  // frames; any other error and a normal end leave them to be taken.
  void finish(std::exception_ptr error = nullptr);
  // The next frame; nothing at the normal end; throws the end's error.
  // VozaError::invalidResponse when another consumer already waits.
  QCoro::Task<std::optional<ModelRelayFrame>> next();

  bool ended() const;
  std::size_t queued() const;

 private:
  struct Receiver;

  mutable std::mutex lock_;
  std::condition_variable space_;
  std::deque<ModelRelayFrame> queue_;
  std::shared_ptr<Receiver> receiver_;
  bool ended_ = false;
  std::exception_ptr error_;
};

}  // namespace sylvarin
