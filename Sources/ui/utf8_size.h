#pragma once

// Header only and widget free: the models that read outside text on a
// worker count its size there too (see LongText::showAllText).

#include <QString>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sylvarin::LongText {

// The text's length in UTF-8 bytes without making the copy: one byte a
// unit, one more from U+0080 and another from U+0800; a surrogate pair (two
// units of three) is four, a lone surrogate three, as its U+FFFD is. A body
// of 50 MB may be counted while the window waits, so eight units go at a time.
inline qint64 utf8Size(const QString& text) {
  const char16_t* units = reinterpret_cast<const char16_t*>(text.constData());
  const qsizetype size = text.size();
  qint64 bytes = size;
  qsizetype at = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i above7F = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i above7FF = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogateBits = _mm_set1_epi16(static_cast<short>(0xFC00));
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xD800));
  const __m128i low = _mm_set1_epi16(static_cast<short>(0xDC00));
  const __m128i ones = _mm_set1_epi16(1);
  // Each lane gains at most 2 a round: 8,192 rounds stay within 16 bits.
  while (at + 9 <= size) {
    __m128i lanes = zero;
    for (int round = 0; round < 8192 && at + 9 <= size; ++round, at += 8) {
      const __m128i unit = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at + 1));
      // Masks are -1 where they hold: subtracting one adds a byte.
      const __m128i two = _mm_cmpeq_epi16(_mm_and_si128(unit, above7F), zero);
      const __m128i three = _mm_cmpeq_epi16(_mm_and_si128(unit, above7FF), zero);
      const __m128i pair = _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(unit, surrogateBits), high),
                                         _mm_cmpeq_epi16(_mm_and_si128(next, surrogateBits), low));
      // (not two) + (not three) - 2 (pair) is, as masks, 2 + two + three + 2 pair.
      lanes = _mm_add_epi16(lanes, _mm_add_epi16(two, three));
      lanes = _mm_add_epi16(lanes, _mm_add_epi16(pair, pair));
      lanes = _mm_add_epi16(lanes, _mm_add_epi16(ones, ones));
    }
    alignas(16) qint32 sums[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(sums), _mm_madd_epi16(lanes, ones));
    bytes += qint64(sums[0]) + sums[1] + sums[2] + sums[3];
  }
#endif
  for (; at < size; ++at) {
    const char16_t c = units[at];
    bytes += (c >= 0x80) + (c >= 0x800);
    if ((c & 0xFC00) == 0xD800 && at + 1 < size && (units[at + 1] & 0xFC00) == 0xDC00) bytes -= 2;
  }
  return bytes;
}

}  // namespace sylvarin::LongText
