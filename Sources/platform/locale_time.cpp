/*
 * Formats a time with QLocale's short format, except in the C locale, which gets a fixed pattern.
 */
#include "platform/locale_time.h"

namespace sylvarin {

QString shortTimeText(const QLocale& locale, QTime time) {
  if (locale.language() == QLocale::C) return time.toString(QStringLiteral("HH:mm"));
  return locale.toString(time, QLocale::ShortFormat);
}

}  // namespace sylvarin
