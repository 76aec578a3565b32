#pragma once

#include <QLocale>
#include <QString>
#include <QTime>

namespace sylvarin {

// A time of day in the locale's short form. Qt's C locale (a session with no
// language set) gives "HH:mm:ss" as its short format, and no short time shows
// seconds: there it reads "HH:mm", the short time of the root of the locale
// data.
QString shortTimeText(const QLocale& locale, QTime time);

}  // namespace sylvarin
