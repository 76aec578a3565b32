/*
 * Cuts a byte stream into events wherever its pieces happen to break. The feed loop finds line
 * ends and hands over each whole line; data lines gather until a blank line releases them as one
 * event. The unfinished line, the open event and a trailing CR carry over between calls.
 */
#include "event_stream.h"

namespace voza {

bool EventStream::feed(QByteArrayView bytes, std::vector<QByteArray>& events) {
  if (broken_) return false;
  qsizetype start = 0;
  if (skipLineFeed_ && !bytes.isEmpty()) {
    if (bytes.front() == '\n') start = 1;
    skipLineFeed_ = false;
  }
  for (qsizetype i = start; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\n' && c != '\r') continue;
    QByteArrayView text = bytes.sliced(start, i - start);
    if (!pending_.isEmpty()) {
      pending_ += text;
      text = pending_;
    }
    if (text.size() > maximumBytes || !line(text, events)) {
      broken_ = true;
      return false;
    }
    // Cleared only now, because the view just passed on may point into this buffer.
    pending_.clear();
    if (c == '\r') {
      if (i + 1 == bytes.size()) {
        skipLineFeed_ = true;
      } else if (bytes[i + 1] == '\n') {
        ++i;
      }
    }
    start = i + 1;
  }
  pending_ += bytes.sliced(start);
  if (pending_.size() > maximumBytes) {
    broken_ = true;
    return false;
  }
  return true;
}

bool EventStream::line(QByteArrayView text, std::vector<QByteArray>& events) {
  if (text.isEmpty()) {
    if (hasData_) events.push_back(std::exchange(data_, QByteArray()));
    hasData_ = false;
    return true;
  }
  if (text.front() == ':') return true;
  const qsizetype colon = text.indexOf(':');
  const QByteArrayView field = colon < 0 ? text : text.first(colon);
  QByteArrayView value = colon < 0 ? QByteArrayView() : text.sliced(colon + 1);
  if (value.startsWith(' ')) value = value.sliced(1);
  if (field != QByteArrayView("data")) return true;
  // The flag decides, not the length, so an empty first data line still counts: "data:" then
  // "data: x" gives LF and x.
  if (hasData_) data_ += '\n';
  data_ += value;
  hasData_ = true;
  return data_.size() <= maximumBytes;
}

}  // namespace voza
