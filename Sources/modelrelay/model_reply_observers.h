#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace sylvarin {

// Reads along an event-stream reply and notices its terminal event: "[DONE]",
// or an event whose choices have all finished. Overflowing its line buffer
// resets it; it never fails.
class ModelSSETermination {
 public:
  void feed(const QByteArray& bytes);
  bool terminated() const { return terminated_; }

 private:
  QByteArray pending_;
  QStringList lines_;
  bool terminated_ = false;
};

// Follows the streamed call of the agent's reply tool and answers the growing
// "result" argument. On anything unexpected it gives up for good and, once,
// answers the empty text to withdraw what it showed.
class ModelReplyPreview {
 public:
  // Nothing: no change. A text: the new preview (the empty text withdraws it).
  std::optional<QString> feed(const QByteArray& bytes);

  // The "result" member of a possibly incomplete JSON object, as far as it
  // has arrived; nothing when it has not begun. Throws
  // VozaError::invalidResponse on malformed arguments.
  static std::optional<QString> resultPrefix(const QString& arguments);

 private:
  std::optional<QString> reject();
  // false: give up.
  bool event(const QString& payload, std::optional<QString>& result);

  QByteArray pending_;
  QStringList lines_;
  QString name_;
  QString arguments_;
  QString last_;
  bool invalid_ = false;
};

}  // namespace sylvarin
