#include "platform/locale_date.h"

#include <QDateTime>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <memory>

namespace sylvarin {

namespace {

QString fromIcu(const icu::UnicodeString& text) {
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

}  // namespace

QString abbreviatedDate(QDate date, const QLocale& locale) {
  if (!date.isValid()) return {};
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale place = icu::Locale::forLanguageTag(locale.bcp47Name().toStdString(), status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    place = icu::Locale::getRoot();
  }
  // The program's dates are Gregorian everywhere (QLocale's are too), also in
  // locales whose default calendar is another.
  place.setKeywordValue("calendar", "gregorian", status);
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(place, status));
  if (U_FAILURE(status) || !generator) return locale.toString(date, QLocale::ShortFormat);
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(u"yMMMd"), status);
  if (U_FAILURE(status)) return locale.toString(date, QLocale::ShortFormat);
  icu::SimpleDateFormat format(pattern, place, status);
  if (U_FAILURE(status)) return locale.toString(date, QLocale::ShortFormat);
  // The date is already the caller's local day: it is written at noon UTC of
  // that day with the formatter in UTC, so no zone can move it.
  format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString(u"UTC")));
  const UDate noon = double(QDateTime(date, QTime(12, 0), Qt::UTC).toMSecsSinceEpoch());
  icu::UnicodeString text;
  format.format(noon, text);
  return fromIcu(text);
}

}  // namespace sylvarin
