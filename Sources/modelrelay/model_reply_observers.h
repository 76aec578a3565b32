#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace sylvarin {

// The message a model service wrote for people in an error answer
// ({"error": {"message": ...}}, {"error": "..."}, {"message": ...} or
// {"detail": ...}), as plain text on one line: controls become spaces, every
// occurrence of `secret` becomes "[API key]", and it is cut to
// maximumCharacters (an ellipsis marks the cut). Nothing else of the answer
// is taken: no header, code or parameter. Empty when there is none.
QString modelProviderMessage(const QJsonObject& answer, const QByteArray& secret);
// The same for a whole body (anything but a JSON object has no message).
QString modelProviderMessage(const QByteArray& body, const QByteArray& secret);
inline constexpr qsizetype modelProviderMessageCharacters = 500;

// Reads along an event-stream reply and notices its terminal event: "[DONE]",
// or an event whose choices have all finished, and the first error event
// ({"error": ...}) that some services send after a head that said 200.
// Overflowing its line buffer resets it; it never fails.
class ModelSSETermination {
 public:
  explicit ModelSSETermination(QByteArray secret = {}) : secret_(std::move(secret)) {}
  void feed(const QByteArray& bytes);
  bool terminated() const { return terminated_; }
  // The first error event's message (empty when it had none).
  const std::optional<QString>& error() const { return error_; }

 private:
  QByteArray secret_;
  QByteArray pending_;
  QStringList lines_;
  bool terminated_ = false;
  std::optional<QString> error_;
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
