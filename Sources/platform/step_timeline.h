#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace sylvarin {

// The start and end of each named step of one piece of work, on the
// monotonic clock, so that where its time goes can be read afterwards. Kept
// in memory only; a step recorded twice (a retry) appears twice. One thread.
class StepTimeline {
 public:
  using Nanoseconds = std::int64_t;
  struct Step {
    QString name;
    Nanoseconds start = 0;
    Nanoseconds end = 0;
  };

  // Nanoseconds on the monotonic clock.
  static Nanoseconds now();

  StepTimeline();

  void record(QString name, Nanoseconds start, Nanoseconds end);
  // When the timeline began: the base the steps are read against.
  Nanoseconds origin() const { return origin_; }
  const std::vector<Step>& steps() const { return steps_; }

  // Records its step, from its making to its end (or its leaving scope,
  // exceptions included), into the timeline it was given; a null timeline
  // records nothing.
  class Span {
   public:
    Span(std::shared_ptr<StepTimeline> timeline, QString name);
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    ~Span();
    void end();

   private:
    std::shared_ptr<StepTimeline> timeline_;
    QString name_;
    Nanoseconds start_;
  };

 private:
  Nanoseconds origin_;
  std::vector<Step> steps_;
};

}  // namespace sylvarin
