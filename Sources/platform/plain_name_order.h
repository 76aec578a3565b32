#pragma once

#include <QList>
#include <QString>

#include <algorithm>

namespace sylvarin {

// The order of names everywhere a list is sorted by name: both texts in
// canonical composition (NFC), then compared by Unicode code point (not by
// UTF-16 unit, which would put U+E000...U+FFFF after the supplementary planes),
// case-sensitive and without any locale. Negative, zero or positive.
int plainNameCompare(const QString& a, const QString& b);

inline bool plainNameLess(const QString& a, const QString& b) { return plainNameCompare(a, b) < 0; }

// The two halves of that order, for sorting many names: the text in canonical
// composition, and the code point comparison of two composed texts.
QString plainNameKey(const QString& text);
int codePointCompare(QStringView a, QStringView b);

// "haystack" holds "needle" as a substring once both are in canonical
// composition, so a precomposed letter matches its decomposed spelling; no
// case folding, accents matter.
bool canonicallyContains(const QString& haystack, const QString& needle);

// A stable sort of `list` by the plain order of `nameOf(element)`.
// Each name is composed once, not once per comparison.
template <typename T, typename NameOf>
void sortByPlainName(QList<T>& list, NameOf nameOf) {
  QList<std::pair<QString, qsizetype>> keys;
  keys.reserve(list.size());
  for (qsizetype i = 0; i < list.size(); ++i) keys.append({plainNameKey(nameOf(list[i])), i});
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return codePointCompare(a.first, b.first) < 0; });
  QList<T> sorted;
  sorted.reserve(list.size());
  for (const auto& key : keys) sorted.append(std::move(list[key.second]));
  list = std::move(sorted);
}

}  // namespace sylvarin
