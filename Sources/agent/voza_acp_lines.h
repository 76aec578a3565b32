#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <cstdint>
#include <exception>

namespace sylvarin::VozaACPLines {

// The agent's standard output cut into lines: appends `chunk` to `buffer`
// and moves every complete line (its line feed dropped) to `lines`. False,
// taking nothing, when the buffer would grow past `limit`: the channel closes.
bool take(QByteArray& buffer, const QByteArray& chunk, qint64 limit, QList<QByteArray>& lines);

// One line, judged.
struct Message {
  enum class Kind { invalid, request, notification, response };
  Kind kind = Kind::invalid;
  QJsonObject object;           // as received
  QJsonValue id;                // a request's: a string or an integer
  std::int64_t responseId = 0;  // a response's
};

// A line is a JSON-RPC 2.0 object; one with a string "method" is a request
// (with an id, which must be a string or an integer) or a notification;
// anything else is a response, whose id must be an integer. Anything else is
// invalid and closes the channel.
Message classify(const QByteArray& line);

// What a response to a call of `method` completes it with: the result
// object, or the error ("Voza (<code>): <message>" when the response carries
// a well-formed error, else VozaError::invalidResponse). `authenticate` may
// answer a null result.
struct Answer {
  QJsonObject value;
  std::exception_ptr error;
};
Answer answer(const QJsonObject& response, const QString& method, const QString& secret,
              int maximumErrorCharacters);

// The value with every occurrence of `secret` in its texts replaced by
// "[API key]"; member names stay as they are.
QJsonValue redacted(const QJsonValue& value, const QString& secret);

}  // namespace sylvarin::VozaACPLines
