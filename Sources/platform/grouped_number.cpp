/*
 * Formats through one fixed US English locale, built on the first call and reused.
 */
#include "platform/grouped_number.h"

#include <QLocale>

namespace sylvarin {

QString groupedNumber(qint64 value) {
  static const QLocale english(QLocale::English, QLocale::UnitedStates);
  return english.toString(value);
}

}  // namespace sylvarin
