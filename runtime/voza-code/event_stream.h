#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <vector>

namespace voza {

// The framing of a streamed reply (text/event-stream): lines end in CR LF,
// LF or CR; the "data" lines of one event are joined with LF and the event
// is complete at its blank line; comments and every other field are read and
// dropped. An event still open when the stream ends is discarded. Bounded: a
// line or an event's data longer than `maximumBytes` breaks the stream.
class EventStream {
 public:
  static constexpr qsizetype maximumBytes = qsizetype(4) << 20;

  // Takes the next bytes and appends the data of every event they complete,
  // in order. False once the stream has broken its bound (and from then on).
  bool feed(QByteArrayView bytes, std::vector<QByteArray>& events);

 private:
  bool line(QByteArrayView text, std::vector<QByteArray>& events);

  QByteArray pending_;   // the line not yet ended
  QByteArray data_;      // the open event's data
  bool hasData_ = false;
  bool skipLineFeed_ = false;  // the last line ended in CR: a LF right after belongs to it
  bool broken_ = false;
};

}  // namespace voza
