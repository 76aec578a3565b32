/*
 * Follows a chat completion as it streams past, for two separate watchers, and picks the readable
 * message out of an error answer. Both watchers buffer raw bytes, cut them into lines, gather the
 * `data:` lines and act on an event at the blank line that ends it, so a chunk may break off
 * anywhere. The first looks for the end of the reply and skips what it can't read; the second
 * gathers the reply tool's name and arguments and stops for good at the first surprise. Those
 * arguments are JSON still arriving, so a small reader takes the "result" text as far as it goes.
 */
#include "modelrelay/model_reply_observers.h"

#include "cloud/voza_error.h"
#include "modelrelay/model_json.h"
#include "platform/grapheme_count.h"
#include "platform/lone_surrogates.h"
#include "platform/strict_utf8.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace sylvarin {

namespace {

// Checked before lines are taken out, so it bounds one feed plus the leftover, not one line.
constexpr qsizetype maximumPending = 1024 * 1024;
constexpr qsizetype maximumNameBytes = 200;
constexpr qsizetype maximumArgumentBytes = 96'000;
constexpr int maximumPreviewCharacters = 12'000;

// The next line of `pending` (up to a line feed, one carriage return before it
// removed), or nothing when no line feed is buffered.
std::optional<QByteArray> takeLine(QByteArray& pending) {
  const qsizetype end = pending.indexOf('\n');
  if (end < 0) return std::nullopt;
  QByteArray line = pending.left(end);
  pending.remove(0, end + 1);
  if (line.endsWith('\r')) line.chop(1);
  return line;
}

std::optional<QJsonObject> parseObject(const QString& payload) {
  // The termination watch and the reply preview read each event of a stream
  // one after the other: the second reading takes the first one's result
  // instead of parsing the event again.
  struct Last {
    // Tells an unused slot from a kept empty payload. A payload that failed to parse is kept too,
    // with no object.
    bool kept = false;
    QString payload;
    std::optional<QJsonObject> object;
  };
  // One slot per thread, so the watchers need no lock.
  thread_local Last last;
  if (last.kept && last.payload == payload) return last.object;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(payload.toUtf8(), &error);
  std::optional<QJsonObject> object;
  if (error.error == QJsonParseError::NoError && document.isObject()) object = document.object();
  // A payload of more than 65,536 UTF-16 units empties the slot instead of staying in memory.
  last.kept = payload.size() <= 64 * 1024;
  last.payload = last.kept ? payload : QString();
  last.object = last.kept ? object : std::nullopt;
  return object;
}

bool isIntegerZero(const QJsonValue& value) {
  const std::optional<std::int64_t> n = vezivudInteger(value);
  return n && *n == 0;
}

}  // namespace

// Each source is tried only while the text is still empty, and a value of another type reads as
// empty: {"error": {"code": 1}, "message": "busy"} gives "busy".
QString modelProviderMessage(const QJsonObject& answer, const QByteArray& secret) {
  QString text;
  const QJsonValue error = answer.value(QLatin1String("error"));
  if (error.isObject()) {
    text = error.toObject().value(QLatin1String("message")).toString();
  } else if (error.isString()) {
    text = error.toString();
  }
  if (text.isEmpty()) text = answer.value(QLatin1String("message")).toString();
  if (text.isEmpty()) text = answer.value(QLatin1String("detail")).toString();
  // A provider's message is outside text: a lone surrogate escape in it would
  // reach the saved failure as UTF-16 no UTF-8 can carry.
  text = withoutLoneSurrogates(std::move(text));
  // Replaced before the cut below, which could otherwise leave half a key that no longer matches.
  // An empty search text would match at every position, hence the check.
  if (!secret.isEmpty()) text.replace(QString::fromUtf8(secret), QStringLiteral("[API key]"));
  for (QChar& c : text) {
    const QChar::Category category = c.category();
    if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line ||
        category == QChar::Separator_Paragraph)
      c = QLatin1Char(' ');
  }
  text = text.simplified();
  if (text.size() > modelProviderMessageCharacters) {
    qsizetype cut = modelProviderMessageCharacters;
    // With a high surrogate as the 500th unit the cut moves to 499, so the pair isn't split. The
    // ellipsis comes on top of the limit.
    if (text.at(cut - 1).isHighSurrogate()) --cut;
    text = text.left(cut) + QStringLiteral("…");
  }
  return text;
}

QString modelProviderMessage(const QByteArray& body, const QByteArray& secret) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return QString();
  return modelProviderMessage(document.object(), secret);
}

void ModelSSETermination::feed(const QByteArray& bytes) {
  if (terminated_) return;
  pending_.append(bytes);
  // The gathered lines go as well, since the event they belong to has lost its remainder.
  if (pending_.size() > maximumPending) {
    pending_.clear();
    lines_.clear();
    return;
  }
  while (const std::optional<QByteArray> raw = takeLine(pending_)) {
    const std::optional<QString> line = strictUtf8(*raw);
    if (!line) {
      // One unreadable line spoils the event gathered so far, but not the stream.
      lines_.clear();
      continue;
    }
    if (!line->isEmpty()) {
      // Other fields and comment lines are passed over. Of the value, just one leading space is
      // dropped, as the event-stream format has it.
      if (line->startsWith(QLatin1String("data:"))) {
        QString value = line->mid(5);
        if (value.startsWith(QChar(' '))) value.remove(0, 1);
        lines_.append(value);
      }
      continue;
    }
    // An event may spread its data over several lines: "data: {" and "data: }" give "{", a line
    // feed and "}".
    const QString payload = lines_.join(QChar('\n'));
    lines_.clear();
    if (payload == QLatin1String("[DONE]")) {
      terminated_ = true;
      return;
    }
    const std::optional<QJsonObject> event = parseObject(payload);
    if (!event) continue;
    // The first error event fills `error_` even when its message is empty, so a later one can't
    // replace it. Reading goes on, as the same event may also finish the choices.
    if (!error_ && event->contains(QLatin1String("error"))) error_ = modelProviderMessage(*event, secret_);
    const QJsonValue choices = event->value(QLatin1String("choices"));
    // An empty list must be skipped here: the loop below would find no unfinished choice in it and
    // end the reply.
    if (!ModelJSON::isArrayOfObjects(choices) || choices.toArray().isEmpty()) continue;
    static const QStringList terminal = {QStringLiteral("stop"), QStringLiteral("tool_calls"),
                                         QStringLiteral("length"), QStringLiteral("content_filter"),
                                         QStringLiteral("function_call")};
    // Judged within this one event: reasons "stop" and null side by side leave the reply open.
    bool allFinished = true;
    for (const QJsonValue& choice : choices.toArray()) {
      const QJsonValue reason = choice.toObject().value(QLatin1String("finish_reason"));
      if (!reason.isString() || !terminal.contains(reason.toString())) {
        allFinished = false;
        break;
      }
    }
    if (allFinished) {
      terminated_ = true;
      return;
    }
  }
}

// The empty text is answered only if a preview had been accepted. `invalid_` then makes every
// later `feed` return at once.
std::optional<QString> ModelReplyPreview::reject() {
  invalid_ = true;
  pending_.clear();
  lines_.clear();
  if (last_.isEmpty()) return std::nullopt;
  last_.clear();
  return QString();
}

std::optional<QString> ModelReplyPreview::feed(const QByteArray& bytes) {
  if (invalid_) return std::nullopt;
  pending_.append(bytes);
  // A gap would corrupt the gathered arguments, so here overflow ends the preview instead of
  // resetting it.
  if (pending_.size() > maximumPending) return reject();
  // Each preview is the whole text so far, so when one feed holds several events the last one's is
  // enough.
  std::optional<QString> result;
  while (const std::optional<QByteArray> raw = takeLine(pending_)) {
    const std::optional<QString> line = strictUtf8(*raw);
    if (!line) return reject();
    if (!line->isEmpty()) {
      if (line->startsWith(QLatin1String("data:"))) lines_.append(ModelJSON::trimSpacesAndTabs(line->mid(5)));
      continue;
    }
    const QString payload = lines_.join(QChar('\n'));
    lines_.clear();
    if (payload.isEmpty() || payload == QLatin1String("[DONE]")) continue;
    if (!event(payload, result)) return reject();
  }
  return result;
}

// Adds one event's fragments to `name_` and `arguments_` and sets `result` if the visible text
// grew. An event without choices or tool calls is accepted and changes nothing.
bool ModelReplyPreview::event(const QString& payload, std::optional<QString>& result) {
  const std::optional<QJsonObject> object = parseObject(payload);
  if (!object) return false;
  const QJsonValue choicesValue = object->value(QLatin1String("choices"));
  const QJsonArray choices = ModelJSON::isArrayOfObjects(choicesValue) ? choicesValue.toArray() : QJsonArray();
  for (const QJsonValue& choiceValue : choices) {
    const QJsonObject choice = choiceValue.toObject();
    // Fragments are joined into a single name and argument text, so a second choice or a second
    // call would mix with the first.
    if (!isIntegerZero(choice.value(QLatin1String("index")))) return false;
    const QJsonValue reason = choice.value(QLatin1String("finish_reason"));
    // A null or absent reason means the reply goes on. Any other text, such as "length", means it
    // didn't end normally.
    if (reason.isString() && reason.toString() != QLatin1String("tool_calls") &&
        reason.toString() != QLatin1String("stop"))
      return false;
    const QJsonValue deltaValue = choice.value(QLatin1String("delta"));
    const QJsonObject delta = deltaValue.isObject() ? deltaValue.toObject() : QJsonObject();
    const QJsonValue callsValue = delta.value(QLatin1String("tool_calls"));
    const QJsonArray calls = ModelJSON::isArrayOfObjects(callsValue) ? callsValue.toArray() : QJsonArray();
    for (const QJsonValue& callValue : calls) {
      const QJsonObject call = callValue.toObject();
      if (!isIntegerZero(call.value(QLatin1String("index")))) return false;
      const QJsonValue functionValue = call.value(QLatin1String("function"));
      const QJsonObject function = functionValue.isObject() ? functionValue.toObject() : QJsonObject();
      const QJsonValue name = function.value(QLatin1String("name"));
      if (name.isString()) name_ += name.toString();
      const QJsonValue arguments = function.value(QLatin1String("arguments"));
      if (arguments.isString()) arguments_ += arguments.toString();
      // Measured on the totals over all events, not on this fragment.
      if (name_.toUtf8().size() > maximumNameBytes || arguments_.toUtf8().size() > maximumArgumentBytes)
        return false;
    }
    // The name may come in pieces: after "sylvarin_" arguments are gathered but not shown, and
    // once "reply" completes it they are all read.
    if (name_ == QLatin1String("sylvarin_reply") || name_ == QLatin1String("mcp__vezivud__sylvarin_reply")) {
      std::optional<QString> prefix;
      try {
        prefix = resultPrefix(arguments_);
      } catch (const VozaError&) {
        return false;
      }
      // An empty "result" equals the initial `last_` and isn't reported, so an empty text from
      // `feed` can only mean withdrawal.
      if (prefix && *prefix != last_) {
        // Shown text may only grow: "Hel" can become "Hello", but not "Help" after "Hello".
        if (graphemeCount(*prefix) > maximumPreviewCharacters || !prefix->startsWith(last_)) return false;
        last_ = *prefix;
        result = *prefix;
      }
      // The prefix reader stops at "result" and never looks behind it. At the end the whole
      // arguments must therefore parse, and their "result" must equal what was shown.
      if (reason.isString() && reason.toString() == QLatin1String("tool_calls")) {
        const std::optional<QJsonObject> complete = parseObject(arguments_);
        if (!complete) return false;
        const QJsonValue value = complete->value(QLatin1String("result"));
        if (!value.isString() || value.toString() != last_) return false;
      }
    } else if (!last_.isEmpty()) {
      return false;
    }
  }
  return true;
}

namespace {

// Code points of the arguments, so that a surrogate pair is never split.
class ArgumentReader {
 public:
  explicit ArgumentReader(const QString& text) : text_(text.toUcs4()) {}

  bool atEnd() const { return position_ >= text_.size(); }
  char32_t peek() const { return text_[position_]; }
  void advance() { ++position_; }

  void skipSpace() {
    while (!atEnd() && QChar::isSpace(peek())) advance();
  }

  // `complete` is false when the input ended before the closing quotation mark; `text` then holds
  // what was decoded up to there.
  struct Piece {
    QString text;
    bool complete = false;
  };

  // Nothing: malformed (no string here, or a bad escape).
  std::optional<Piece> string() {
    if (atEnd() || peek() != U'"') return std::nullopt;
    advance();
    Piece piece;
    std::u32string out;
    const auto done = [&](bool complete) {
      piece.text = QString::fromUcs4(out.data(), qsizetype(out.size()));
      piece.complete = complete;
      return piece;
    };
    while (!atEnd()) {
      const char32_t c = peek();
      advance();
      if (c == U'"') return done(true);
      // JSON allows control characters in a string only as escapes.
      if (c < 32) return std::nullopt;
      if (c != U'\\') {
        out.push_back(c);
        continue;
      }
      // A half-arrived escape is left out, not refused: the text grows by it once a later reading
      // sees the rest.
      if (atEnd()) return done(false);
      const char32_t e = peek();
      advance();
      switch (e) {
        case U'"': out.push_back(U'"'); continue;
        case U'\\': out.push_back(U'\\'); continue;
        case U'/': out.push_back(U'/'); continue;
        case U'n': out.push_back(U'\n'); continue;
        case U'r': out.push_back(U'\r'); continue;
        case U't': out.push_back(U'\t'); continue;
        case U'b': out.push_back(U'\b'); continue;
        case U'f': out.push_back(U'\f'); continue;
        case U'u': break;
        default: return std::nullopt;
      }
      char32_t cp = 0;
      const Digits unit = hex4(cp);
      if (unit == Digits::malformed) return std::nullopt;
      if (unit == Digits::incomplete) return done(false);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const qsizetype left = text_.size() - position_;
        // Too short to judge yet, so the string ends before the pair. Past this check `hex4` can't
        // run out of text.
        if (left < 6) return done(false);
        if (text_[position_] != U'\\' || text_[position_ + 1] != U'u') return std::nullopt;
        advance();
        advance();
        char32_t low = 0;
        if (hex4(low) != Digits::complete || low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      // Catches a low surrogate with no high one before it.
      if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
      out.push_back(cp);
    }
    return done(false);
  }

 private:
  static int hexValue(char32_t c) {
    if (c >= U'0' && c <= U'9') return int(c - U'0');
    if (c >= U'a' && c <= U'f') return int(c - U'a' + 10);
    if (c >= U'A' && c <= U'F') return int(c - U'A' + 10);
    return -1;
  }

  enum class Digits { complete, incomplete, malformed };

  // Four hexadecimal digits, or the text ended before them, or not digits.
  Digits hex4(char32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return Digits::incomplete;
      const int d = hexValue(peek());
      if (d < 0) return Digits::malformed;
      value = value * 16 + char32_t(d);
      advance();
    }
    return Digits::complete;
  }

  QList<uint> text_;
  qsizetype position_ = 0;
};

}  // namespace

// Starts from the beginning of the arguments at every call, so no reading state is kept between
// events. Running out of text answers nothing, and the caller tries again with more; only text
// that can't become valid throws.
std::optional<QString> ModelReplyPreview::resultPrefix(const QString& arguments) {
  ArgumentReader reader(arguments);
  reader.skipSpace();
  if (reader.atEnd()) return std::nullopt;
  if (reader.peek() != U'{') throw VozaError::invalidResponse();
  reader.advance();
  if (reader.atEnd()) return std::nullopt;
  while (true) {
    reader.skipSpace();
    if (reader.atEnd() || reader.peek() == U'}') return std::nullopt;
    const auto key = reader.string();
    if (!key) throw VozaError::invalidResponse();
    if (!key->complete) return std::nullopt;
    reader.skipSpace();
    if (reader.atEnd()) return std::nullopt;
    if (reader.peek() != U':') throw VozaError::invalidResponse();
    reader.advance();
    reader.skipSpace();
    if (reader.atEnd()) return std::nullopt;
    // Members ahead of "result" must be strings too: {"n": 1 throws, and the preview is given up.
    const auto value = reader.string();
    if (!value) throw VozaError::invalidResponse();
    // Returned before `complete` is looked at, which is what makes the preview grow: {"result":
    // "Hel gives "Hel".
    if (key->text == QLatin1String("result")) return value->text;
    if (!value->complete) return std::nullopt;
    reader.skipSpace();
    if (reader.atEnd()) return std::nullopt;
    if (reader.peek() == U',') {
      reader.advance();
      if (reader.atEnd()) return std::nullopt;
      continue;
    }
    // The object closed without a "result", which is no error here.
    if (reader.peek() == U'}') return std::nullopt;
    throw VozaError::invalidResponse();
  }
}

}  // namespace sylvarin
