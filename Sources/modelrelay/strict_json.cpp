/*
 * Checks JSON text against stricter rules than the platform parser's, without building a tree.
 * Reader is a recursive descent over the bytes, steered by a Grammar: one limits size, depth,
 * value count and numbers, the other bounds depth alone. Both refuse repeated names within an
 * object, malformed UTF-8 and unpaired surrogates. readStrictJSONDocument() runs Qt's parser
 * first, for the document and its error text, and then this check over the same bytes.
 */
#include "modelrelay/strict_json.h"

#include "cloud/json_error.h"

#include <QJsonParseError>
#include <QSet>
#include <QString>

#include <cstdint>

namespace sylvarin {

namespace {

struct Grammar {
  // Tested by StrictJSON::object() before a Reader exists; the Reader itself does not look at it.
  qsizetype maximumBytes;
  int maximumDepth;
  // A negative number means no limit.
  qsizetype maximumValues;
  bool integersOnly;
};

constexpr Grammar toolTextGrammar{16 * 1024 * 1024, 64, 100'000, true};
// The platform parser refuses deeper nesting itself; the same bound keeps this
// reader's recursion off the stack's edge.
constexpr Grammar documentGrammar{-1, 1024, -1, false};

// Walks the view once, copying only member names. Each parsing method starts at position_ and, on
// success, leaves it just behind what it accepted; a false result ends the whole parse, so nothing
// rewinds. The viewed bytes must outlive the reader.
class Reader {
 public:
  Reader(QByteArrayView bytes, const Grammar& grammar) : bytes_(bytes), grammar_(grammar) {}

  bool object() {
    space();
    if (peek() != '{') return false;
    if (!value(0)) return false;
    space();
    // Anything but white space after the closing brace is refused, so "{} 1" fails.
    return position_ == bytes_.size();
  }

  bool document() {
    if (!value(0)) return false;
    space();
    return position_ == bytes_.size();
  }

 private:
  // At the end of the input this gives -1, which matches no character, so callers can compare
  // without a bounds check of their own.
  int peek() const { return position_ < bytes_.size() ? static_cast<unsigned char>(bytes_[position_]) : -1; }

  void space() {
    while (position_ < bytes_.size()) {
      const char c = bytes_[position_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++position_;
    }
  }

  bool value(int depth) {
    // Containers and their contents count alike, but member names do not: {"a":[1,2]} counts 4
    // values, namely the object, the array and the two numbers.
    ++valueCount_;
    // The root has depth 0, so with a maximum of 64 a value inside 64 containers passes and one
    // inside 65 is refused.
    if (depth > grammar_.maximumDepth) return false;
    if (grammar_.maximumValues >= 0 && valueCount_ > grammar_.maximumValues) return false;
    space();
    switch (peek()) {
      case '"':
        return string(nullptr);
      case '{':
        return objectBody(depth);
      case '[':
        return arrayBody(depth);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        break;
    }
    const int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return false;
  }

  bool objectBody(int depth) {
    ++position_;
    space();
    if (peek() == '}') {
      ++position_;
      return true;
    }
    QSet<QString> names;
    while (true) {
      space();
      if (peek() != '"') return false;
      QString name;
      if (!string(&name) || names.contains(name)) return false;
      names.insert(name);
      space();
      if (peek() != ':') return false;
      ++position_;
      if (!value(depth + 1)) return false;
      space();
      if (peek() == ',') {
        ++position_;
        // The loop now requires another name, which is how a trailing comma gets refused.
        continue;
      }
      if (peek() == '}') {
        ++position_;
        return true;
      }
      return false;
    }
  }

  bool arrayBody(int depth) {
    ++position_;
    space();
    if (peek() == ']') {
      ++position_;
      return true;
    }
    while (true) {
      // After a comma a value must follow, so "[1,]" fails here on the closing bracket.
      if (!value(depth + 1)) return false;
      space();
      if (peek() == ',') {
        ++position_;
        continue;
      }
      if (peek() == ']') {
        ++position_;
        return true;
      }
      return false;
    }
  }

  bool literal(const char* word) {
    const QByteArrayView expected(word);
    if (bytes_.size() - position_ < expected.size()) return false;
    if (bytes_.sliced(position_, expected.size()) != expected) return false;
    // What follows the word is left to the caller: in "truex" the x is refused as neither a
    // separator nor the end.
    position_ += expected.size();
    return true;
  }

  bool digits() {
    const qsizetype start = position_;
    while (peek() >= '0' && peek() <= '9') ++position_;
    return position_ > start;
  }

  bool number() {
    const qsizetype start = position_;
    if (peek() == '-') ++position_;
    if (peek() == '0') {
      // A leading zero ends the integer part. For "01" the 1 stays unread, and the caller then
      // refuses it.
      ++position_;
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return false;
    }
    if (grammar_.integersOnly) {
      // The notation decides, not the value: "1.0" and "1e3" are refused although both are whole
      // numbers.
      if (peek() == '.' || peek() == 'e' || peek() == 'E') return false;
      const QByteArrayView text = bytes_.sliced(start, position_ - start);
      const QByteArrayView magnitude = text.startsWith('-') ? text.sliced(1) : text;
      // 2^53 - 1 has 16 digits; anything longer is out of range.
      if (magnitude.size() > 16) return false;
      // Sixteen digits always fit in 64 bits, so the sum cannot overflow before the comparison.
      // The sign is left out, which makes the permitted range symmetric around zero.
      std::int64_t n = 0;
      for (const char c : magnitude) n = n * 10 + (c - '0');
      return n <= 9'007'199'254'740'991LL;
    }
    if (peek() == '.') {
      ++position_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++position_;
      if (peek() == '+' || peek() == '-') ++position_;
      if (!digits()) return false;
    }
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits at `at`, or -1.
  int hex4(qsizetype at) const {
    if (bytes_.size() - at < 4) return -1;
    int v = 0;
    for (qsizetype i = at; i < at + 4; ++i) {
      const int d = hexValue(bytes_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // One UTF-8 sequence starting at position_, checked for shortest form, no
  // encoded surrogate and no value above U+10FFFF; decoded into `out` when
  // given.
  bool utf8(QString* out) {
    const auto b = [&](qsizetype i) { return static_cast<unsigned char>(bytes_[i]); };
    const unsigned char lead = b(position_);
    int length;
    char32_t cp;
    if (lead < 0x80) {
      if (out) out->append(QChar(lead));
      ++position_;
      return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // Leads C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes; both
      // fall through to the refusal, as do F5 and above.
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return false;
    }
    if (bytes_.size() - position_ < length) return false;
    for (int i = 1; i < length; ++i) {
      const unsigned char c = b(position_ + i);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and ends as
      // 0x20AC, the euro sign.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Catches longer forms of small values, such as E0 80 80, and values past the Unicode range:
    // F4 90 80 80 would be 0x110000.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    position_ += length;
    if (out) out->append(QString::fromUcs4(&cp, 1));
    return true;
  }

  // The string whose opening quotation mark is at position_, checked; decoded
  // into `out` when given. Only member names are decoded (they are compared
  // after decoding): a request's message texts are most of its bytes, and
  // checking them needs no copy.
  bool string(QString* out) {
    ++position_;  // the opening quotation mark
    while (true) {
      // Printable ASCII other than the quotation mark and the backslash
      // stands for itself: a run of it is taken at once.
      const qsizetype run = position_;
      while (position_ < bytes_.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes_[position_]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++position_;
      }
      if (out && position_ > run) out->append(QLatin1StringView(bytes_.data() + run, position_ - run));
      if (position_ >= bytes_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(bytes_[position_]);
      if (c == '"') {
        ++position_;
        return true;
      }
      // Control characters, tabs and line breaks among them, may appear in a string only as
      // escapes.
      if (c < 0x20) return false;
      if (c != '\\') {
        if (!utf8(out)) return false;
        continue;
      }
      if (position_ + 1 >= bytes_.size()) return false;
      const char e = bytes_[position_ + 1];
      position_ += 2;
      char16_t escaped = 0;
      switch (e) {
        case '"': escaped = '"'; break;
        case '\\': escaped = '\\'; break;
        case '/': escaped = '/'; break;
        case 'b': escaped = '\b'; break;
        case 'f': escaped = '\f'; break;
        case 'n': escaped = '\n'; break;
        case 'r': escaped = '\r'; break;
        case 't': escaped = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (e != 'u') {
        if (out) out->append(QChar(escaped));
        continue;
      }
      const int unit = hex4(position_);
      if (unit < 0) return false;
      position_ += 4;
      // A low half is taken only together with the high half before it, so one met here stands
      // alone.
      if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (bytes_.size() - position_ < 6 || bytes_[position_] != '\\' || bytes_[position_ + 1] != 'u')
          return false;
        const int low = hex4(position_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        position_ += 6;
        if (out) {
          // QString holds UTF-16, so the two halves are appended as they are.
          out->append(QChar(char16_t(unit)));
          out->append(QChar(char16_t(low)));
        }
        continue;
      }
      if (out) out->append(QChar(char16_t(unit)));
    }
  }

  QByteArrayView bytes_;
  // A reference, so the grammar must outlive the reader; both grammars in use are constants with
  // static lifetime.
  const Grammar& grammar_;
  qsizetype position_ = 0;
  qsizetype valueCount_ = 0;
};

}  // namespace

bool StrictJSON::object(QByteArrayView bytes) {
  if (bytes.size() > toolTextGrammar.maximumBytes) return false;
  return Reader(bytes, toolTextGrammar).object();
}

bool StrictJSON::document(QByteArrayView bytes) { return Reader(bytes, documentGrammar).document(); }

QJsonDocument readStrictJSONDocument(const QByteArray& bytes) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError) throw JsonError(error.errorString());
  // Qt's parser accepts some texts that are refused here, such as an object with a repeated name.
  if (!StrictJSON::document(bytes)) throw JsonError(QStringLiteral("The JSON text is not strict."));
  return document;
}

// Parses the stored bytes_, since the parameter has been moved from. Members are initialised in
// declaration order, so bytes_ has to stay declared before document_.
StrictJSONBody::StrictJSONBody(QByteArray bytes) : bytes_(std::move(bytes)), document_(readStrictJSONDocument(bytes_)) {}

}  // namespace sylvarin
