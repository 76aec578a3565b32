/*
 * Turns an agent's output bytes into judged JSON-RPC messages and its responses into results or
 * errors. take cuts the stream into lines, classify decides what one line is, and answer turns a
 * response into a value or an exception to be thrown later. redacted masks a secret in any JSON
 * value, and answer uses it on the error text it passes on. No state is kept here: the caller owns
 * the buffer and must hand the same one to each take.
 */
#include "agent/voza_acp_lines.h"

#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextBoundaryFinder>

namespace sylvarin::VozaACPLines {

namespace {

// Counts graphemes rather than UTF-16 units, so the cut does not split an emoji or separate a
// letter from its accent. A text with fewer than count comes back whole.
QString firstCharacters(const QString& text, int count) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int seen = 0;
  while (seen < count) {
    if (finder.toNextBoundary() < 0) return text;
    ++seen;
  }
  const qsizetype end = finder.position();
  return end < 0 ? text : text.left(end);
}

QString masked(QString text, const QString& secret) { return text.replace(secret, QStringLiteral("[API key]")); }

}  // namespace

bool take(QByteArray& buffer, const QByteArray& chunk, qint64 limit, QList<QByteArray>& lines) {
  // The limit is tested before any line is cut, so it covers the kept remainder plus the entire
  // chunk, complete lines included.
  if (buffer.size() + chunk.size() > limit) return false;
  buffer.append(chunk);
  qsizetype start = 0;
  for (;;) {
    const qsizetype end = buffer.indexOf('\n', start);
    if (end < 0) break;
    lines.append(buffer.mid(start, end - start));
    start = end + 1;
  }
  // The unfinished tail stays for the next call: a buffer of {"a" and a chunk of :1} with a line
  // feed and { yield the line {"a":1} and keep {. Removing once at the end avoids shifting the
  // buffer for each line.
  buffer.remove(0, start);
  return true;
}

Message classify(const QByteArray& line) {
  Message message;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  const QJsonObject object = document.object();
  if (error.error != QJsonParseError::NoError || !document.isObject() || object.isEmpty() ||
      object.value(QStringLiteral("jsonrpc")) != QJsonValue(QStringLiteral("2.0"))) {
    return message;
  }
  if (object.value(QStringLiteral("method")).isString()) {
    if (object.contains(QStringLiteral("id"))) {
      const QJsonValue id = object.value(QStringLiteral("id"));
      // A present but unsuitable id, such as a fraction, makes the line invalid instead of turning
      // it into a notification; kind still has its default here.
      if (!id.isString() && !vezivudInteger(id)) return message;
      message.kind = Message::Kind::request;
      message.id = id;
    } else {
      message.kind = Message::Kind::notification;
    }
    message.object = object;
    return message;
  }
  // An object whose method is not a string also arrives here and passes as a response if its id is
  // an integer.
  const std::optional<std::int64_t> id = vezivudInteger(object.value(QStringLiteral("id")));
  if (!id) return message;
  message.kind = Message::Kind::response;
  message.object = object;
  message.responseId = *id;
  return message;
}

Answer answer(const QJsonObject& response, const QString& method, const QString& secret,
              int maximumErrorCharacters) {
  const QJsonValue failure = response.value(QStringLiteral("error"));
  const QJsonValue result = response.value(QStringLiteral("result"));
  if (failure.isObject()) {
    const std::optional<std::int64_t> code = vezivudInteger(failure.toObject().value(QStringLiteral("code")));
    // The secret is masked before the text is shortened. In the other order, a cut through the
    // secret would leave its beginning unmasked.
    const QJsonValue text = redacted(failure.toObject().value(QStringLiteral("message")), secret);
    if (code && text.isString() && !text.toString().isEmpty()) {
      const QString sentence = QStringLiteral("Voza (%1): %2")
                                   .arg(QString::number(*code), firstCharacters(text.toString(), maximumErrorCharacters));
      return {{}, std::make_exception_ptr(SylvarinError::message(sentence))};
    }
  }
  // An error member that gave no usable sentence, even a null one beside a result, still makes the
  // response a failure.
  if (response.contains(QStringLiteral("error"))) return {{}, std::make_exception_ptr(VozaError::invalidResponse())};
  if (result.isObject()) return {result.toObject(), nullptr};
  // For authenticate, null stands for an empty object; for other methods it falls through to the
  // error.
  if (method == QStringLiteral("authenticate") && response.contains(QStringLiteral("result")) && result.isNull())
    return {QJsonObject(), nullptr};
  return {{}, std::make_exception_ptr(VozaError::invalidResponse())};
}

namespace {

// The value with the secret masked, or nothing when it holds no string with
// the secret: a container is rebuilt only when one of its members changed,
// and then by appending, so one pass costs what the message's size does.
// (Assigning element after element in place costs a copy of the array's
// storage per element: quadratic in a large array of arguments.)
std::optional<QJsonValue> maskedCopy(const QJsonValue& value, const QString& secret) {
  if (value.isString()) {
    const QString text = value.toString();
    if (!text.contains(secret)) return std::nullopt;
    return QJsonValue(masked(text, secret));
  }
  if (value.isArray()) {
    const QJsonArray array = value.toArray();
    std::optional<QJsonArray> copy;
    for (qsizetype i = 0; i < array.size(); ++i) {
      const QJsonValue element = array.at(i);
      std::optional<QJsonValue> changed = maskedCopy(element, secret);
      // The copy starts at the first changed element and catches up on those before it. If just
      // the third of three changes, the inner loop appends the first two, and the line below adds
      // the third.
      if (changed && !copy) {
        copy.emplace();
        for (qsizetype j = 0; j < i; ++j) copy->append(array.at(j));
      }
      if (copy) copy->append(changed ? *changed : element);
    }
    if (!copy) return std::nullopt;
    return QJsonValue(*copy);
  }
  if (value.isObject()) {
    const QJsonObject object = value.toObject();
    std::optional<QJsonObject> copy;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
      std::optional<QJsonValue> changed = maskedCopy(it.value(), secret);
      if (!changed) continue;
      // The loop walks object while the inserts go to copy, so they do not disturb the iterator.
      if (!copy) copy = object;
      copy->insert(it.key(), *changed);
    }
    if (!copy) return std::nullopt;
    return QJsonValue(*copy);
  }
  return std::nullopt;
}

}  // namespace

QJsonValue redacted(const QJsonValue& value, const QString& secret) {
  // An empty secret is contained in every text, so without this return each string would count as
  // a match.
  if (secret.isEmpty()) return value;
  std::optional<QJsonValue> changed = maskedCopy(value, secret);
  return changed ? *changed : value;
}

}  // namespace sylvarin::VozaACPLines
