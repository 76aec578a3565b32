// Service numbers as instants, dates in the locale's abbreviated style, and
// the names a save panel may propose.
#include "platform/epoch_seconds.h"
#include "platform/locale_date.h"
#include "platform/save_name.h"

#include <QJsonValue>

#include <gtest/gtest.h>

#include <limits>

namespace sylvarin {
namespace {

// Rows without milliseconds must be refused. The limit is the range of qint64, about 9.22e18 ms:
// 9.2e15 s becomes 9.2e18 ms and fits, while 9.3e15 s becomes 9.3e18 ms and does not. Text is
// refused even when it spells a number.
TEST(EpochSeconds, ConvertsWhatFitsAndRefusesTheRest) {
  const struct {
    const char* name;
    QJsonValue value;
    std::optional<qint64> milliseconds;
  } rows[] = {
      {"a whole second", 1767268800, 1767268800000},
      {"a fraction", 1767268800.5, 1767268800500},
      {"before 1970", -86400, -86400000},
      {"zero", 0, 0},
      {"just inside", 9.2e15, 9200000000000000000},
      {"past the last millisecond", 9.3e15, std::nullopt},
      {"before the first millisecond", -9.3e15, std::nullopt},
      {"huge", 1e300, std::nullopt},
      {"huge and negative", -1e300, std::nullopt},
      {"infinite", std::numeric_limits<double>::infinity(), std::nullopt},
      {"text", "1767268800", std::nullopt},
      {"nothing", QJsonValue(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<QDateTime> at = epochSecondsDateTime(row.value);
    ASSERT_EQ(at.has_value(), row.milliseconds.has_value());
    if (at) {
      EXPECT_TRUE(at->isValid());
      EXPECT_EQ(at->toMSecsSinceEpoch(), *row.milliseconds);
    }
  }
  // NaN makes every ordered comparison false, so a range check that only looks for values outside
  // the limits would let it through.
  EXPECT_EQ(epochMilliseconds(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

TEST(AbbreviatedDate, TheLocaleWritesTheWholeDate) {
  const QDate date(2026, 1, 1);
  const struct {
    const char* name;
    QLocale locale;
    QString text;
  } rows[] = {
      {"American English", QLocale(QLocale::English, QLocale::UnitedStates), "Jan 1, 2026"},
      {"British English", QLocale(QLocale::English, QLocale::UnitedKingdom), "1 Jan 2026"},
      {"German", QLocale(QLocale::German, QLocale::Germany), "1. Jan. 2026"},
      // Its long date ends with the weekday: nothing may be left dangling.
      {"Hungarian", QLocale(QLocale::Hungarian, QLocale::Hungary), "2026. jan. 1."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Compared as std::string so that a failure prints readable text.
    EXPECT_EQ(abbreviatedDate(date, row.locale).toStdString(), row.text.toStdString());
  }
  // An invalid date gives an empty string.
  EXPECT_EQ(abbreviatedDate(QDate(), QLocale(QLocale::English, QLocale::UnitedStates)), QString());
}

// Both slash and backslash separate components, whatever the platform. Spaces are trimmed after
// the split: "  ./ report.txt " leaves " report.txt " and then "report.txt". When nothing remains,
// as for "notes/" or "..", the result is empty, so a caller must be ready for no proposal.
TEST(ProposedSaveName, OnlyTheLastComponentWithoutLeadingDots) {
  const struct {
    const char* name;
    QString given;
    QString proposed;
  } rows[] = {
      {"a plain name", "terms.pdf", "terms.pdf"},
      {"climbing out", "../../x", "x"},
      {"an absolute path", "/root/.bashrc", "bashrc"},
      {"hidden", ".profile", "profile"},
      {"several dots", "...x.tar.gz", "x.tar.gz"},
      {"a folder", "notes/", ""},
      {"dots only", "..", ""},
      {"another system's separators", "..\\..\\evil.exe", "evil.exe"},
      {"spaces around", "  ./ report.txt ", "report.txt"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(proposedSaveName(row.given).toStdString(), row.proposed.toStdString());
  }
}

}  // namespace
}  // namespace sylvarin
