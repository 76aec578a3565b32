// One value of the canonical writer's output, read in place.
#include "modelrelay/model_json.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sylvarin::ModelJSON {

namespace {

// The first quotation mark or reverse solidus from `p` on, or `end`.
const char* quoteOrEscape(const char* p, const char* end) {
#ifdef __SSE2__
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
    // Bit k of the mask stands for byte k, so the lowest set bit is the first hit: a mark at byte
    // 5 gives p + 5.
    if (mask != 0) return p + __builtin_ctz(unsigned(mask));
    p += 16;
  }
#endif
  while (p != end && *p != '"' && *p != '\\') ++p;
  return p;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The kind is judged from the first and last byte alone. The length test keeps a lone quotation
// mark from serving as both ends. Numbers, true, false and null are Other; None means no bytes,
// and members() uses it for "not found".
CanonicalValue::CanonicalValue(QByteArrayView bytes) : bytes_(bytes) {
  if (bytes.size() >= 2 && bytes.front() == '{' && bytes.back() == '}')
    kind_ = Kind::Object;
  else if (bytes.size() >= 2 && bytes.front() == '[' && bytes.back() == ']')
    kind_ = Kind::Array;
  else if (bytes.size() >= 2 && bytes.front() == '"' && bytes.back() == '"')
    kind_ = Kind::String;
  else
    kind_ = bytes.isEmpty() ? Kind::None : Kind::Other;
}

// Returns the position just past the value at `at`, or null when a string or bracket is still open
// at `end`. White space is not stepped over, so the bytes have to be canonical.
const char* CanonicalValue::skipped(const char* at, const char* end) {
  if (at >= end) return nullptr;
  if (*at == '"') {
    ++at;
    while (true) {
      at = quoteOrEscape(at, end);
      if (at == end) return nullptr;
      if (*at == '"') return at + 1;
      if (end - at < 2) return nullptr;
      // Passing the escaped character as well keeps the mark in \" from ending the string.
      at += 2;
    }
  }
  if (*at == '{' || *at == '[') {
    // Both bracket kinds share one counter: [{"a":1}] goes 1, 2, 1, 0 and ends there. Strings are
    // passed whole, so brackets inside them do not count.
    int depth = 0;
    while (at < end) {
      const char c = *at;
      if (c == '"') {
        at = skipped(at, end);
        if (!at) return nullptr;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return nullptr;
  }
  while (at < end && *at != ',' && *at != ':' && *at != '}' && *at != ']') ++at;
  return at;
}

CanonicalValue CanonicalValue::member(QLatin1StringView name) const {
  CanonicalValue value;
  members({name}, &value);
  return value;
}

// Fills values[i] with the member called names[i] in a single pass, so `values` needs room for
// names.size() entries. Names that are absent, or come after a malformed spot, stay None.
void CanonicalValue::members(std::initializer_list<QLatin1StringView> names, CanonicalValue* values) const {
  std::fill(values, values + names.size(), CanonicalValue());
  if (kind_ != Kind::Object) return;
  const char* at = bytes_.data() + 1;
  const char* const end = bytes_.data() + bytes_.size() - 1;
  std::size_t missing = names.size();
  while (at < end && missing > 0) {
    const char* const nameEnd = skipped(at, end);
    if (!nameEnd || nameEnd == end || *nameEnd != ':') return;
    const char* const value = nameEnd + 1;
    const char* const next = skipped(value, end);
    if (!next) return;
    std::size_t i = 0;
    for (const QLatin1StringView name : names) {
      // The span up to nameEnd includes both quotation marks, hence the 2: "id" takes 4 bytes for
      // a name of 2. The None test lets the first of duplicate members win.
      if (nameEnd - at == name.size() + 2 && std::memcmp(at + 1, name.data(), std::size_t(name.size())) == 0 &&
          values[i].kind_ == Kind::None) {
        values[i] = CanonicalValue(QByteArrayView(value, next - value));
        --missing;
      }
      ++i;
    }
    at = next == end ? end : next + 1;
  }
}

// Compares the encoded bytes without decoding, so an escape in the value counts as the characters
// that spell it.
bool CanonicalValue::isString(QLatin1StringView text) const {
  return kind_ == Kind::String && bytes_.size() == text.size() + 2 &&
         std::memcmp(bytes_.data() + 1, text.data(), std::size_t(text.size())) == 0;
}

QString CanonicalValue::toString() const {
  if (kind_ != Kind::String) return QString();
  const char* p = bytes_.data() + 1;
  const char* const end = bytes_.data() + bytes_.size() - 1;
  if (!std::memchr(p, '\\', std::size_t(end - p))) return QString::fromUtf8(p, end - p);
  // No escape or UTF-8 sequence gives more UTF-16 units than it has bytes.
  QString out(end - p, Qt::Uninitialized);
  char16_t* o = reinterpret_cast<char16_t*>(out.data());
  while (p < end) {
#ifdef __SSE2__
    // Sixteen characters at a time while they are plain ASCII (file lines
    // between their escaped line feeds).
    if (end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // The first mask flags non-ASCII bytes by their top bit, the second reverse soliduses. With
      // either present, the code below takes one character and the block is tried again from
      // there.
      if ((_mm_movemask_epi8(bytes) | _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')))) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(bytes, _mm_setzero_si128()));
        p += 16;
        o += 16;
        continue;
      }
    }
#endif
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      if (end - p < 2) break;
      const char e = p[1];
      if (e == 'u') {
        if (end - p < 6) break;
        int unit = 0;
        for (int k = 2; k < 6; ++k) unit = unit << 4 | std::max(0, hexValue(p[k]));
        *o++ = char16_t(unit);
        p += 6;
        continue;
      }
      *o++ = e == 'b' ? u'\b' : e == 'f' ? u'\f' : e == 'n' ? u'\n' : e == 'r' ? u'\r' : e == 't' ? u'\t' : char16_t(e);
      p += 2;
    } else if (c < 0x80) {
      *o++ = c;
      ++p;
    } else {
      const int length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      if (end - p < length) break;
      char32_t code = c & (length == 4 ? 0x07 : length == 3 ? 0x0f : 0x1f);
      // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
      for (int k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(p[k]) & 0x3f);
      if (code >= 0x10000) {
        *o++ = QChar::highSurrogate(code);
        *o++ = QChar::lowSurrogate(code);
      } else {
        *o++ = char16_t(code);
      }
      p += length;
    }
  }
  // Cuts the unused room, since a\nb is 4 bytes but 3 units; after a break above, what was decoded
  // so far is kept.
  out.truncate(o - reinterpret_cast<const char16_t*>(out.constData()));
  return out;
}

}  // namespace sylvarin::ModelJSON
