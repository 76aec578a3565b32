/*
 * Counts the boundaries after position 0; toNextBoundary gives -1 at the end, so empty text yields
 * 0.
 */
#include "platform/grapheme_count.h"

#include <QTextBoundaryFinder>

namespace sylvarin {

int graphemeCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() > 0) ++count;
  return count;
}

}  // namespace sylvarin
