// The canonical writer of model messages (the platform's compact form,
// written in one pass) and the small JSON helpers of the relay.
#include "modelrelay/model_json.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <optional>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sylvarin::ModelJSON {

namespace {

// The platform's compact writer, byte for byte, written in one pass into one
// buffer: the platform's writer makes a buffer per string and copies it on,
// which is most of a model request's verification. Numbers, rare in
// messages, are left to the platform so that their form stays its own.
void appendEscaped(QByteArray& out, QStringView text) {
  // Six bytes per character at most ("\u" and four digits); a surrogate
  // pair makes four.
  const qsizetype start = out.size();
  out.resize(start + 6 * text.size() + 2);
  char* cursor = out.data() + start;
  *cursor++ = '"';
  const char16_t* src = text.utf16();
  const char16_t* const end = src + text.size();
  static constexpr char hex[] = "0123456789abcdef";
  const auto escapeUnit = [&](char16_t u) {
    *cursor++ = '\\';
    *cursor++ = 'u';
    *cursor++ = hex[(u >> 12) & 0xf];
    *cursor++ = hex[(u >> 8) & 0xf];
    *cursor++ = hex[(u >> 4) & 0xf];
    *cursor++ = hex[u & 0xf];
  };
  while (src != end) {
#ifdef __SSE2__
    // Eight characters at a time while they are all printable ASCII other
    // than the two JSON escapes (the text of most messages).
    if (end - src >= 8) {
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      const __m128i escaped =
          _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(units, _mm_set1_epi16(0x20)),
                                    _mm_cmpgt_epi16(units, _mm_set1_epi16(0x7f))),
                       _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('"')),
                                    _mm_cmpeq_epi16(units, _mm_set1_epi16('\\'))));
      if (_mm_movemask_epi8(escaped) == 0) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cursor), _mm_packus_epi16(units, units));
        src += 8;
        cursor += 8;
        continue;
      }
    }
#endif
    const char16_t u = *src++;
    if (u < 0x80) {
      if (u >= 0x20 && u != u'"' && u != u'\\') {
        *cursor++ = char(u);
        continue;
      }
      const char short_ = u == u'"' ? '"' : u == u'\\' ? '\\' : u == 0x8 ? 'b' : u == 0xc ? 'f' : u == 0xa ? 'n'
                          : u == 0xd ? 'r' : u == 0x9 ? 't' : 0;
      if (short_) {
        *cursor++ = '\\';
        *cursor++ = short_;
      } else {
        escapeUnit(u);
      }
    } else if (u < 0x800) {
      *cursor++ = char(0xc0 | (u >> 6));
      *cursor++ = char(0x80 | (u & 0x3f));
    } else if (!QChar::isSurrogate(u)) {
      *cursor++ = char(0xe0 | (u >> 12));
      *cursor++ = char(0x80 | ((u >> 6) & 0x3f));
      *cursor++ = char(0x80 | (u & 0x3f));
    } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
      const char32_t c = QChar::surrogateToUcs4(u, *src++);
      *cursor++ = char(0xf0 | (c >> 18));
      *cursor++ = char(0x80 | ((c >> 12) & 0x3f));
      *cursor++ = char(0x80 | ((c >> 6) & 0x3f));
      *cursor++ = char(0x80 | (c & 0x3f));
    } else {
      // A lone surrogate has no UTF-8 form: the platform writes its escape.
      escapeUnit(u);
    }
  }
  *cursor++ = '"';
  out.resize(cursor - out.constData());
}

void appendValue(QByteArray& out, const QJsonValue& value);

void appendObject(QByteArray& out, const QJsonObject& object) {
  out.append('{');
  bool first = true;
  for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
    if (!first) out.append(',');
    first = false;
    appendEscaped(out, it.key());
    out.append(':');
    appendValue(out, it.value());
  }
  out.append('}');
}

void appendArray(QByteArray& out, const QJsonArray& array) {
  out.append('[');
  bool first = true;
  for (const QJsonValue& item : array) {
    if (!first) out.append(',');
    first = false;
    appendValue(out, item);
  }
  out.append(']');
}

void appendValue(QByteArray& out, const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::String:
      appendEscaped(out, value.toString());
      break;
    case QJsonValue::Object:
      appendObject(out, value.toObject());
      break;
    case QJsonValue::Array:
      appendArray(out, value.toArray());
      break;
    case QJsonValue::Bool:
      out.append(value.toBool() ? "true" : "false");
      break;
    case QJsonValue::Double: {
      const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
      out.append(QByteArrayView(wrapped).sliced(1, wrapped.size() - 2));
      break;
    }
    default:
      out.append("null");
  }
}

// The room left for each string's worst case is given back when it is most
// of the buffer (kept encodings stay near their size).
QByteArray squeezed(QByteArray out) {
  if (out.capacity() > out.size() + out.size() / 2) out.squeeze();
  return out;
}

}  // namespace

QByteArray canonical(const QJsonObject& object) {
  QByteArray out;
  appendObject(out, object);
  return squeezed(std::move(out));
}

QByteArray canonical(const QJsonArray& array) {
  QByteArray out;
  appendArray(out, array);
  return squeezed(std::move(out));
}

QByteArray pretty(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Indented); }

QString stringLiteral(const QString& text) {
  QByteArray literal;
  appendEscaped(literal, text);
  return QString::fromUtf8(literal);
}

QByteArray encodedString(QStringView text) {
  QByteArray encoded;
  appendEscaped(encoded, text);
  return squeezed(std::move(encoded));
}

bool isArrayOfObjects(const QJsonValue& value) {
  if (!value.isArray()) return false;
  for (const QJsonValue& item : value.toArray())
    if (!item.isObject()) return false;
  return true;
}

QString trimSpacesAndTabs(const QString& text) {
  const auto space = [](QChar c) { return c == QChar('\t') || c.category() == QChar::Separator_Space; };
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

std::optional<QJsonValue> parseAnyValue(const QString& text) {
  // Most texts searched this way are prose: one whose first character after
  // JSON white space cannot begin a value is no JSON text, and is told so
  // without copying it for the parser.
  qsizetype first = 0;
  while (first < text.size() && (text[first] == u' ' || text[first] == u'\t' || text[first] == u'\n' ||
                                 text[first] == u'\r'))
    ++first;
  if (first == text.size()) return std::nullopt;
  const char16_t c = text[first].unicode();
  if (c != u'{' && c != u'[' && c != u'"' && c != u'-' && !(c >= u'0' && c <= u'9') && c != u't' && c != u'f' &&
      c != u'n')
    return std::nullopt;
  QJsonParseError error;
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + QByteArray("]"), &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  const QJsonArray array = document.array();
  if (array.size() != 1) return std::nullopt;
  return array.first();
}

}  // namespace sylvarin::ModelJSON
