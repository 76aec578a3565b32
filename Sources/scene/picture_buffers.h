#pragma once

#include "platform/heap_retention.h"

#include <QImage>
#include <QSize>

#include <chrono>
#include <cstdint>
#include <memory>

namespace sylvarin {

// Pictures of varying sizes made and dropped every few frames (a swaying
// tree's next step, drawn while an older step's picture makes room) over
// recycled memory. Each such picture is large enough for the allocator to
// map fresh pages for it and unmap them when it goes: the first paint of
// each page then faults it in, and a HiDPI forest at rest spent an eighth
// of its time mapping, faulting and unmapping. Here a dropped picture's
// memory waits, up to `budget` bytes and for at most `keepFor`, for the
// next one of about its size: at rest only the memory that goes round
// stays. Pictures smaller than `fromBytes` come from the heap as any block
// (it hands a freed one to the next of its size itself, and one waiting
// here would only leave a hole in it).
//
// A picture's rows may be padded to the buffer it got, so that
// `sizeInBytes()` counts the memory it holds. Buffers come back from any
// thread, and outlive this object while a picture holds them.
class PictureBuffers {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PictureBuffers(qint64 budget, std::chrono::milliseconds keepFor = std::chrono::seconds(2),
                          qint64 fromBytes = largeBlockBytes);
  ~PictureBuffers();
  PictureBuffers(const PictureBuffers&) = delete;
  PictureBuffers& operator=(const PictureBuffers&) = delete;

  // A premultiplied ARGB32 picture of `size`, its pixels undefined (the
  // caller paints it whole); null when no memory could be had.
  QImage image(QSize size);
  // Frees the buffers waiting.
  void clear();

  qint64 spareBytes() const;
  // Pictures from `fromBytes` up made over a recycled buffer, and over a
  // new one.
  std::uint64_t reused() const;
  std::uint64_t made() const;

  // A waiting buffer serves a picture it exceeds by at most this many
  // eighths (the rest is held, and counted, for nothing).
  static constexpr int slackEighths = 2;

  // The buffers, shared with the pictures lent them.
  struct Shared;

 private:
  std::shared_ptr<Shared> d_;
};

}  // namespace sylvarin
