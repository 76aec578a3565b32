#include "ui/outside_text.h"

#include <algorithm>
#include <vector>

namespace sylvarin {

namespace {

constexpr char16_t lre = 0x202A, rle = 0x202B, pdf = 0x202C, lro = 0x202D, rlo = 0x202E;
constexpr char16_t lri = 0x2066, rli = 0x2067, fsi = 0x2068, pdi = 0x2069;

bool directionalControl(char16_t c) { return (c >= lre && c <= rlo) || (c >= lri && c <= pdi); }

// Where a line ends: the paragraph separators of the bidirectional
// algorithm, and the breaks that Qt draws as a new line (U+2028 among
// them, which ends no paragraph and so would carry an open override on).
bool lineBreak(char16_t c) {
  return c == u'\n' || c == 0x0B || c == 0x0C || c == u'\r' || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

// Whether a line drawn among other text could reorder it or be reordered
// by it.
bool needsIsolate(QStringView line) {
  for (qsizetype i = 0; i < line.size(); ++i) {
    char32_t c = line[i].unicode();
    if (line[i].isHighSurrogate() && i + 1 < line.size() && line[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(line[i], line[i + 1]);
      ++i;
    }
    switch (QChar::direction(c)) {
      case QChar::DirR:
      case QChar::DirAL:
      case QChar::DirAN:
      case QChar::DirLRE:
      case QChar::DirRLE:
      case QChar::DirPDF:
      case QChar::DirLRI:
      case QChar::DirRLI:
      case QChar::DirFSI:
      case QChar::DirPDI: return true;
      default: break;
    }
  }
  return false;
}

}  // namespace

QString confinedText(const QString& outside) {
  if (std::none_of(outside.cbegin(), outside.cend(), [](QChar c) { return directionalControl(c.unicode()); }))
    return outside;
  QString out;
  out.reserve(outside.size() + 8);
  // What the line has opened and not yet closed: an isolate (true) or an
  // embedding (false), innermost last.
  std::vector<bool> open;
  auto closeAll = [&] {
    for (; !open.empty(); open.pop_back()) out += QChar(open.back() ? pdi : pdf);
  };
  for (const QChar ch : outside) {
    const char16_t c = ch.unicode();
    if (lineBreak(c)) {
      closeAll();
      out += ch;
      continue;
    }
    switch (c) {
      case lre:
      case lro:
        open.push_back(false);
        out += QChar(lre);
        break;
      case rle:
      case rlo:
        open.push_back(false);
        out += QChar(rle);
        break;
      case pdf:
        // A PDF closes only an embedding opened since the innermost isolate.
        if (!open.empty() && !open.back()) {
          open.pop_back();
          out += ch;
        }
        break;
      case lri:
      case rli:
      case fsi:
        open.push_back(true);
        out += ch;
        break;
      case pdi:
        // A PDI closes the innermost isolate and every embedding inside it.
        if (std::find(open.begin(), open.end(), true) != open.end()) {
          while (!open.back()) open.pop_back();
          open.pop_back();
          out += ch;
        }
        break;
      default: out += ch;
    }
  }
  closeAll();
  return out;
}

QString isolatedText(const QString& outside) {
  const QString confined = confinedText(outside);
  if (!needsIsolate(confined)) return confined;
  QString out;
  out.reserve(confined.size() + 8);
  qsizetype start = 0;
  while (start <= confined.size()) {
    qsizetype end = start;
    while (end < confined.size() && !lineBreak(confined[end].unicode())) ++end;
    const QStringView line = QStringView(confined).mid(start, end - start);
    if (needsIsolate(line)) {
      out += QChar(fsi);
      out += line;
      out += QChar(pdi);
    } else {
      out += line;
    }
    if (end < confined.size()) out += confined[end];
    start = end + 1;
  }
  return out;
}

}  // namespace sylvarin
