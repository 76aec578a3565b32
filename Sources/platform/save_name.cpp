/*
 * Cuts after the last separator, then trims around the dots: "a/ .. b" becomes ".. b", then "b".
 */
#include "platform/save_name.h"

namespace sylvarin {

QString proposedSaveName(const QString& name) {
  qsizetype start = 0;
  for (qsizetype i = 0; i < name.size(); ++i)
    if (name.at(i) == u'/' || name.at(i) == u'\\') start = i + 1;
  QString last = name.mid(start).trimmed();
  qsizetype dots = 0;
  while (dots < last.size() && last.at(dots) == u'.') ++dots;
  return last.mid(dots).trimmed();
}

}  // namespace sylvarin
