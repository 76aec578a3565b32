#include "platform/plain_name_order.h"

namespace sylvarin {

// Code point order over UTF-16: equal to unit order except that a surrogate
// (a code point above U+FFFF) sorts after every unit of U+E000...U+FFFF.
int codePointCompare(QStringView a, QStringView b) {
  const qsizetype n = std::min(a.size(), b.size());
  for (qsizetype i = 0; i < n; ++i) {
    char16_t x = a[i].unicode(), y = b[i].unicode();
    if (x == y) continue;
    const auto rank = [](char16_t unit) -> char32_t {
      // Lifts surrogates above the rest of the basic plane.
      return (unit >= 0xD800 && unit <= 0xDFFF) ? char32_t(unit) + 0x2000 : (unit >= 0xE000 ? char32_t(unit) - 0x800 : unit);
    };
    return rank(x) < rank(y) ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

QString composed(const QString& text) {
  // Plain ASCII needs no normalisation; most names are.
  for (QChar c : text)
    if (c.unicode() >= 0x80) return text.normalized(QString::NormalizationForm_C);
  return text;
}

}  // namespace

int plainNameCompare(const QString& a, const QString& b) { return codePointCompare(composed(a), composed(b)); }

QString plainNameKey(const QString& text) { return composed(text); }

bool canonicallyContains(const QString& haystack, const QString& needle) {
  return composed(haystack).contains(composed(needle));
}

}  // namespace sylvarin
