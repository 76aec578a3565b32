#pragma once

#include "modelrelay/model_relay_frame.h"
#include "platform/promise.h"

#include <QCoroTask>

#include <deque>
#include <exception>
#include <optional>

namespace sylvarin {

// The bounded frame queue between an HTTPS relay's streaming task and the one
// reader of its reply: 4 frames wait, a fifth waits with its writer, and the
// writer resumes when the reader takes one (back-pressure). One thread.
class ModelHTTPFrames {
 public:
  static constexpr std::size_t capacity = 4;

  // Throws the end's error (a cancellation for a normal end) once ended, and
  // VozaError::invalidResponse when another writer already waits.
  QCoro::Task<> send(ModelRelayFrame frame);
  // The next frame; nothing at the normal end; throws the end's error.
  QCoro::Task<std::optional<ModelRelayFrame>> next();
  // Only the first call has an effect; with an error the queued frames go.
  void finish(std::exception_ptr error = nullptr);

  bool ended() const { return ended_; }
  std::size_t queued() const { return queue_.size(); }
  bool writerWaiting() const { return sender_.has_value(); }

 private:
  struct Sender {
    ModelRelayFrame frame;
    Promise<void> resume;
  };

  std::deque<ModelRelayFrame> queue_;
  std::optional<Promise<std::optional<ModelRelayFrame>>> receiver_;
  std::optional<Sender> sender_;
  bool ended_ = false;
  std::exception_ptr error_;
};

}  // namespace sylvarin
