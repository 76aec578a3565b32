// The canonical encodings of an array's elements read straight from the JSON
// text that holds them, where its bytes already say them.
#include "modelrelay/model_json.h"

#include <QVarLengthArray>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sylvarin::ModelJSON {

namespace {

// Where the reader below writes: appends are inline, a bounds check and a
// copy, and the room grows by doubling (a message's encoding is a few names
// and a long text or two, each appended on its own).
class Output {
 public:
  void append(char c) {
    room(1);
    data_[size_++] = c;
  }
  void append(const char* bytes, qsizetype length) {
    room(length);
    std::memcpy(data_.get() + size_, bytes, std::size_t(length));
    size_ += length;
  }
  void append(QByteArrayView bytes) { append(bytes.data(), bytes.size()); }
  template <std::size_t N>
  void append(const char (&literal)[N]) {
    append(literal, qsizetype(N - 1));
  }
  qsizetype size() const { return size_; }
  void truncate(qsizetype size) { size_ = std::min(size_, size); }
  QByteArray bytes() const { return QByteArray(data_.get(), size_); }

 private:
  void room(qsizetype more) {
    if (size_ + more <= capacity_) return;
    const qsizetype capacity = std::max(2 * capacity_, std::max<qsizetype>(size_ + more, 1024));
    std::unique_ptr<char[]> grown(new char[std::size_t(capacity)]);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), std::size_t(size_));
    data_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  qsizetype size_ = 0;
  qsizetype capacity_ = 0;
};

// The canonical encoding read straight from a JSON text's bytes, for values
// whose bytes already say it but for white space and member order: the
// writer's own escapes only, member names of plain ASCII, integers of at
// most 15 digits. Anything else (another escape, a fraction, a name with an
// escape) makes it give up, and the caller writes the parsed value instead.
// The text is one the strict reader accepted; every step checks all the
// same, so a text it misreads is only given up on.
class RawCanonical {
 public:
  RawCanonical(const char* begin, const char* end) : at_(begin), end_(end) {}

  // Writes the value at the cursor; false: give up. Deeper values than
  // messages have are left to the writer, which bounds the rereading of
  // members that come out of order.
  bool value(Output& out, int depth) {
    if (depth > valueDepth) return false;
    space();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': return string(out);
      case 't': return literal(out, "true");
      case 'f': return literal(out, "false");
      case 'n': return literal(out, "null");
      default: return number(out);
    }
  }

  // Moves the cursor past the value there, checking only its outline.
  bool skip(int depth) {
    if (depth > 64) return false;
    space();
    if (at_ == end_) return false;
    const char c = *at_;
    if (c == '"') return skipString();
    if (c != '{' && c != '[') {
      while (at_ != end_ && *at_ != ',' && *at_ != '}' && *at_ != ']' && !isSpace(*at_)) ++at_;
      return true;
    }
    const char close = c == '{' ? '}' : ']';
    ++at_;
    space();
    if (at_ != end_ && *at_ == close) return ++at_, true;
    while (true) {
      if (c == '{') {
        space();
        if (at_ == end_ || *at_ != '"' || !skipString()) return false;
        space();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
      }
      if (!skip(depth + 1)) return false;
      space();
      if (at_ == end_) return false;
      if (*at_ == close) return ++at_, true;
      if (*at_++ != ',') return false;
    }
  }

  // The name of the member at the cursor, plain ASCII without escapes, and
  // the cursor past its colon.
  bool name(QByteArrayView& out) {
    space();
    if (at_ == end_ || *at_ != '"') return false;
    const char* const begin = ++at_;
    while (at_ != end_ && *at_ != '"') {
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++at_;
    }
    if (at_ == end_) return false;
    out = QByteArrayView(begin, at_ - begin);
    ++at_;
    space();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    return true;
  }

  // After a member or element: true at a comma (passed), false at the
  // closing `close` (passed) or anything else (`ok` cleared).
  bool more(char close, bool& ok) {
    space();
    if (at_ != end_ && *at_ == ',') return ++at_, true;
    ok = at_ != end_ && *at_ == close;
    if (ok) ++at_;
    return false;
  }

  bool opens(char c) {
    space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool closesAt(char c) {
    space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool atEnd() {
    space();
    return at_ == end_;
  }

  const char* cursor() const { return at_; }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void space() {
    while (at_ != end_ && isSpace(*at_)) ++at_;
  }

  // The first byte from `p` on that is a quotation mark, a reverse solidus,
  // a control character or past `end`.
  static const char* plainRun(const char* p, const char* end) {
#ifdef __SSE2__
    while (end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
          _mm_cmpeq_epi8(_mm_and_si128(bytes, _mm_set1_epi8(char(0xe0))), _mm_setzero_si128()));
      const int mask = _mm_movemask_epi8(special);
      if (mask != 0) return p + __builtin_ctz(unsigned(mask));
      p += 16;
    }
#endif
    while (p != end && *p != '"' && *p != '\\' && (static_cast<unsigned char>(*p) & 0xe0) != 0) ++p;
    return p;
  }

  bool skipString() {
    ++at_;
    while (true) {
      at_ = plainRun(at_, end_);
      if (at_ == end_) return false;
      if (*at_ == '"') return ++at_, true;
      if (*at_ != '\\' || end_ - at_ < 2) return false;
      at_ += 2;
    }
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // the writer's digits are lowercase
  }

  // Valid UTF-8 from `p` on (shortest forms, no surrogates, at most
  // U+10FFFF) up to the next byte below 0x80; the position past it, or null.
  static const char* multibyte(const char* p, const char* end) {
    while (p != end && static_cast<unsigned char>(*p) >= 0x80) {
      const unsigned char lead = static_cast<unsigned char>(*p);
      int length = 0;
      char32_t c = 0;
      if (lead >= 0xc2 && lead <= 0xdf) length = 2, c = lead & 0x1f;
      else if (lead >= 0xe0 && lead <= 0xef) length = 3, c = lead & 0x0f;
      else if (lead >= 0xf0 && lead <= 0xf4) length = 4, c = lead & 0x07;
      else return nullptr;
      if (end - p < length) return nullptr;
      for (int k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(p[k]);
        if ((next & 0xc0) != 0x80) return nullptr;
        c = c << 6 | (next & 0x3f);
      }
      if ((length == 3 && (c < 0x800 || (c >= 0xd800 && c <= 0xdfff))) || (length == 4 && (c < 0x10000 || c > 0x10ffff)))
        return nullptr;
      p += length;
    }
    return p;
  }

  bool string(Output& out) {
    const char* const begin = at_++;
    while (true) {
      at_ = plainRun(at_, end_);
      if (at_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        at_ = multibyte(at_, end_);
        if (!at_) return false;
        continue;
      }
      // A reverse solidus: only the escapes the writer itself makes.
      if (end_ - at_ < 2) return false;
      const char e = at_[1];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        at_ += 2;
        continue;
      }
      if (e != 'u' || end_ - at_ < 6 || at_[2] != '0' || at_[3] != '0') return false;
      const int high = hexDigit(at_[4]), low = hexDigit(at_[5]);
      if (high < 0 || low < 0) return false;
      const int unit = high << 4 | low;
      if (unit >= 0x20 || unit == 0x8 || unit == 0x9 || unit == 0xa || unit == 0xc || unit == 0xd) return false;
      at_ += 6;
    }
    ++at_;
    out.append(begin, at_ - begin);
    return true;
  }

  bool literal(Output& out, const char* word) {
    const qsizetype length = qsizetype(std::strlen(word));
    if (end_ - at_ < length || std::memcmp(at_, word, std::size_t(length)) != 0) return false;
    at_ += length;
    out.append(word, length);
    return true;
  }

  // An integer the platform keeps as one and writes back digit for digit:
  // no sign on zero, no leading zero, no fraction or exponent.
  bool number(Output& out) {
    const char* const begin = at_;
    if (at_ != end_ && *at_ == '-') ++at_;
    const char* const digits = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const qsizetype count = at_ - digits;
    if (count == 0 || count > 15 || (digits[0] == '0' && (count > 1 || digits != begin))) return false;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    out.append(begin, at_ - begin);
    return true;
  }

  bool array(Output& out, int depth) {
    ++at_;
    out.append('[');
    space();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      out.append(']');
      return true;
    }
    bool ok = true;
    bool first = true;
    do {
      if (!first) out.append(',');
      first = false;
      if (!value(out, depth + 1)) return false;
    } while (more(']', ok));
    out.append(']');
    return ok;
  }

  // Members are written in the platform's order of names, which for plain
  // ASCII names is that of their bytes.
  bool sortedObject(Output& out, int depth) {
    ++at_;
    struct Member {
      QByteArrayView name;
      const char* value;
    };
    QVarLengthArray<Member, 8> members;
    space();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      out.append("{}");
      return true;
    }
    bool ok = true;
    do {
      Member member;
      if (!name(member.name)) return false;
      space();
      member.value = at_;
      if (!skip(depth + 1)) return false;
      members.append(member);
    } while (more('}', ok));
    if (!ok) return false;
    const char* const after = at_;
    const auto byName = [](const Member& a, const Member& b) { return before(a.name, b.name); };
    if (!std::is_sorted(members.begin(), members.end(), byName)) std::sort(members.begin(), members.end(), byName);
    out.append('{');
    for (qsizetype i = 0; i < members.size(); ++i) {
      if (i > 0) {
        if (members[i].name == members[i - 1].name) return false;
        out.append(',');
      }
      out.append('"');
      out.append(members[i].name);
      out.append("\":");
      at_ = members[i].value;
      if (!value(out, depth + 1)) return false;
    }
    out.append('}');
    at_ = after;
    return true;
  }

  // Members in the order of their names (as from a writer that keeps them
  // sorted) are written as they are read. At the first that is not, the
  // object is read again, its members collected and sorted; so is every
  // object after it, so that nothing is read more than twice over.
  bool object(Output& out, int depth) {
    if (unordered_) return sortedObject(out, depth);
    const char* const start = at_;
    const qsizetype written = out.size();
    ++at_;
    space();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      out.append("{}");
      return true;
    }
    out.append('{');
    QByteArrayView previous;
    bool ok = true;
    bool first = true;
    do {
      QByteArrayView member;
      if (!name(member)) return false;
      if (!first && !before(previous, member)) {
        unordered_ = true;
        out.truncate(written);
        at_ = start;
        return sortedObject(out, depth);
      }
      if (!first) out.append(',');
      first = false;
      out.append('"');
      out.append(member);
      out.append("\":");
      if (!value(out, depth + 1)) return false;
      previous = member;
    } while (more('}', ok));
    if (!ok) return false;
    out.append('}');
    return true;
  }

  static bool before(QByteArrayView a, QByteArrayView b) {
    const int order = std::memcmp(a.data(), b.data(), std::size_t(std::min(a.size(), b.size())));
    return order != 0 ? order < 0 : a.size() < b.size();
  }

  static constexpr int valueDepth = 16;
  const char* at_;
  const char* end_;
  bool unordered_ = false;
};

}  // namespace

QList<QByteArray> canonicalElements(QByteArrayView text, QLatin1StringView key, const QJsonArray& parsed) {
  // Each element read from the text, or none where it has to be written;
  // nothing at all when the array is not found as plainly as that.
  std::vector<std::optional<QByteArray>> read;
  [&] {
    RawCanonical reader(text.data(), text.data() + text.size());
    if (!reader.opens('{') || reader.closesAt('}')) return;
    bool ok = true;
    do {
      QByteArrayView name;
      if (!reader.name(name)) return;
      if (name != QByteArrayView(key.data(), key.size())) {
        if (!reader.skip(0)) return;
        continue;
      }
      if (!reader.opens('[') || reader.closesAt(']')) return;
      // One buffer takes each element in turn, which is then copied out at
      // its size.
      Output scratch;
      do {
        const RawCanonical element = reader;
        scratch.truncate(0);
        if (reader.value(scratch, 1)) {
          read.emplace_back(scratch.bytes());
          continue;
        }
        reader = element;
        if (!reader.skip(1)) return read.clear();
        read.emplace_back();
      } while (reader.more(']', ok));
      if (!ok) read.clear();
      return;
    } while (reader.more('}', ok));
  }();
  if (read.size() != std::size_t(parsed.size())) read.assign(std::size_t(parsed.size()), std::nullopt);
  QList<QByteArray> encoded;
  encoded.reserve(parsed.size());
  for (qsizetype i = 0; i < parsed.size(); ++i) {
    std::optional<QByteArray>& element = read[std::size_t(i)];
    encoded.append(element ? std::move(*element) : canonical(parsed[i].toObject()));
  }
  return encoded;
}

}  // namespace sylvarin::ModelJSON
