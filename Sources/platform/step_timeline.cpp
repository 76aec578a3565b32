/*
 * Times steps on the steady clock, which wall-clock changes don't move. A Span shares ownership of
 * its timeline and records on ending, so nested steps are listed inner first.
 */
#include "platform/step_timeline.h"

#include <chrono>
#include <utility>

namespace sylvarin {

StepTimeline::Nanoseconds StepTimeline::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

StepTimeline::StepTimeline() : origin_(now()) {}

void StepTimeline::record(QString name, Nanoseconds start, Nanoseconds end) {
  steps_.push_back(Step{std::move(name), start, end});
}

// start_ tests the member, as the parameter is already moved from; timeline_ must stay declared
// before it.
StepTimeline::Span::Span(std::shared_ptr<StepTimeline> timeline, QString name)
    : timeline_(std::move(timeline)), name_(std::move(name)), start_(timeline_ ? now() : 0) {}

StepTimeline::Span::~Span() { end(); }

void StepTimeline::Span::end() {
  if (!timeline_) return;
  timeline_->record(std::move(name_), start_, now());
  // Makes a second end(), or the destructor after it, do nothing.
  timeline_.reset();
}

}  // namespace sylvarin
