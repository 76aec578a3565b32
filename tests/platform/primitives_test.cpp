/*
 * Checks small building blocks against known answers: digests, random bytes, cancellation flags,
 * rectangle extents, coroutines run to their end from ordinary code, and conversions of text,
 * times and numbers. The text and number cases are mostly tables whose failures print the row they
 * belong to. The coroutine cases wait on real timers, so they rely on the gaps between their
 * delays. The grouped-number test changes the default locale of the whole process and puts it back
 * at the end.
 */
#include "platform/cancellation_token.h"
#include "platform/geometry.h"
#include "platform/grouped_number.h"
#include "platform/lone_surrogates.h"
#include "platform/locale_time.h"
#include "platform/run_sync.h"
#include "platform/secure_random.h"
#include "platform/sha256.h"
#include "platform/strict_utf8.h"

#include <QCoroTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace sylvarin;

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(sha256Hex("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(SecureRandom, ReturnsTheRequestedLengthAndVaries) {
  EXPECT_EQ(secureRandomBytes(0).size(), 0);
  const QByteArray a = secureRandomBytes(64);
  const QByteArray b = secureRandomBytes(64);
  EXPECT_EQ(a.size(), 64);
  // Two honest draws of 64 bytes are equal with a chance of 1 in 2^512, so equality means that the
  // bytes do not vary.
  EXPECT_NE(a, b);
  EXPECT_EQ(secureRandomBytes(1 << 20).size(), 1 << 20);  // larger than one getrandom call returns
}

TEST(Cancellation, TokensShareTheSourceFlag) {
  CancellationSource source;
  const CancellationToken token = source.token();
  // Made without a source, so cancelling an unrelated one must leave it as it is.
  const CancellationToken never;
  EXPECT_FALSE(token.isCancelled());
  source.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_TRUE(source.token().isCancelled());
  EXPECT_FALSE(never.isCancelled());
}

TEST(Geometry, RectExtentsOfNegativeSizes) {
  const Rect r(10, 20, -4, 6);
  // The width of -4 reaches back from 10, so x runs from 6 to 10 with its middle at 8, while the
  // positive height leaves y at 20 to 26.
  EXPECT_EQ(r.minX(), 6);
  EXPECT_EQ(r.maxX(), 10);
  EXPECT_EQ(r.midX(), 8);
  EXPECT_EQ(r.minY(), 20);
  EXPECT_EQ(r.maxY(), 26);
}

namespace {

QCoro::Task<int> answerLater() {
  co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  co_return 42;
}

QCoro::Task<int> failLater() {
  co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  throw std::runtime_error("boom");
}

// The co_return is never reached, but it makes this a coroutine. The exception is therefore stored
// in the task and comes out when the task is awaited, not from the call itself.
QCoro::Task<> failAtOnce() {
  throw std::logic_error("at once");
  co_return;
}

// The flag is shared and taken by value, so the coroutine's frame owns a part of it and can still
// write to it after the caller has given up.
QCoro::Task<> never(std::shared_ptr<bool> resumed) {
  co_await QCoro::sleepFor(std::chrono::milliseconds(300));
  *resumed = true;
}

}  // namespace

TEST(RunSync, ReturnsValuesAndRethrows) {
  EXPECT_EQ(runSync(answerLater()), 42);
  EXPECT_THROW(runSync(failLater()), std::runtime_error);
  EXPECT_THROW(runSync(failAtOnce()), std::logic_error);
}

TEST(RunSync, TimesOutWithoutLeavingADanglingFrame) {
  auto resumed = std::make_shared<bool>(false);
  // The wait ends after 20 ms while the task sleeps for 300 ms, so the task is still suspended
  // when the exception is thrown. The 400 ms that follow let it wake up and set the flag.
  EXPECT_THROW(runSync(never(resumed), std::chrono::milliseconds(20)), RunSyncTimeout);
  // The abandoned task still finishes later into memory it owns.
  runSync(QCoro::sleepFor(std::chrono::milliseconds(400)));
  EXPECT_TRUE(*resumed);
}

TEST(StrictUtf8, DecodesEveryByteOrNothing) {
  struct Row {
    const char* name;
    QByteArray bytes;
    // No value means that the bytes were refused, which is different from the empty string that
    // empty input gives.
    std::optional<QString> text;
  };
  const Row rows[] = {
      {"empty", "", QString()},
      {"ASCII", "abc", QStringLiteral("abc")},
      {"a leading byte-order mark is kept", "\xef\xbb\xbf" "abc", QStringLiteral("\uFEFFabc")},
      {"an inner one too", "a\xef\xbb\xbf", QStringLiteral("a\uFEFF")},
      {"two characters", "\xc3\xa9\xe2\x82\xac", QStringLiteral("é€")},
      {"a cut character", "\xe2\x82", std::nullopt},
      {"an invalid byte", "a\xff", std::nullopt},
      {"an overlong slash", "\xc0\xaf", std::nullopt},
      {"a surrogate", "\xed\xa0\x80", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<QString> text = strictUtf8(row.bytes);
    EXPECT_EQ(text, row.text);
    if (text) {
      // Encoding the text again must give the same bytes, which would show a dropped byte-order
      // mark or a silent replacement.
      EXPECT_EQ(text->toUtf8(), row.bytes);
    }
  }
}

TEST(LoneSurrogates, EachBecomesTheReplacementCharacterAndPairsStay) {
  const QChar high(0xD83D), low(0xDE00), fffd(QChar::ReplacementCharacter);
  struct Row {
    const char* name;
    QString text;
    QString expected;
  };
  // A high surrogate pairs only with a low one directly after it. In high, high, low the first is
  // therefore alone and replaced, while the other two stay; in low, high both are alone.
  const Row rows[] = {{"none", QStringLiteral("plain text"), QStringLiteral("plain text")},
                      {"a pair", QString("a") + high + low, QString("a") + high + low},
                      {"a high one at the end", QString("cut ") + high, QString("cut ") + fffd},
                      {"a low one first", QString(low) + "x", QString(fffd) + "x"},
                      {"two highs before a low", QString(high) + high + low, QString(fffd) + high + low},
                      {"reversed", QString(low) + high, QString(fffd) + fffd}};
  for (const Row& row : rows) EXPECT_EQ(withoutLoneSurrogates(row.text), row.expected) << row.name;
  // Through a whole JSON value, member names and nested arrays included.
  const QJsonObject dirty{{QString("k") + high, QJsonArray{QString(low), 1, QJsonObject{{"t", QString(high)}}}},
                          {"n", 2}};
  const QJsonObject clean{{QString("k") + fffd, QJsonArray{QString(fffd), 1, QJsonObject{{"t", QString(fffd)}}}},
                          {"n", 2}};
  EXPECT_EQ(withoutLoneSurrogates(dirty), clean);
}

TEST(ShortTimeText, NeverShowsSecondsAndFollowsTheLocale) {
  // The seconds are neither zero nor equal to the hour or minute, so a 37 in the text can only
  // come from them.
  const QTime t(14, 5, 37);
  struct Row {
    const char* name;
    QLocale locale;
    QString expected;
  } rows[] = {
      {"the C locale of a session without a language", QLocale::c(), QStringLiteral("14:05")},
      {"British English", QLocale(QLocale::English, QLocale::UnitedKingdom), QStringLiteral("14:05")},
      {"German", QLocale(QLocale::German, QLocale::Germany), QStringLiteral("14:05")},
  };
  for (const Row& r : rows) EXPECT_EQ(shortTimeText(r.locale, t), r.expected) << r.name;
  // A twelve-hour locale keeps its own form.
  const QString us = shortTimeText(QLocale(QLocale::English, QLocale::UnitedStates), t);
  EXPECT_TRUE(us.startsWith(QStringLiteral("2:05"))) << us.toStdString();
  EXPECT_FALSE(us.contains(QStringLiteral("37")));
}

// Numbers in the program's sentences are grouped by threes, the English way,
// whatever the desktop's language: "100,001" reads apart from "10,000".
TEST(GroupedNumber, GroupsByThreesWhateverTheLocale) {
  // Takes the default locale in force now, to be restored below. German groups with dots, so
  // output that followed the default would not match the commas expected here.
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  struct Row {
    qint64 value;
    const char* text;
  };
  // The last value is 2^53 + 1, which a double cannot hold: a detour through floating point would
  // end in 992 instead of 993.
  const Row rows[] = {{0, "0"},           {999, "999"},           {1000, "1,000"},
                      {10000, "10,000"},  {100001, "100,001"},    {1048576, "1,048,576"},
                      {-1234567, "-1,234,567"}, {9007199254740993, "9,007,199,254,740,993"}};
  for (const Row& row : rows) EXPECT_EQ(groupedNumber(row.value).toStdString(), row.text) << row.value;
  // The default belongs to the whole process, so leaving it German would reach tests that run
  // later. The checks above do not stop the test when they fail, so this line is still reached.
  QLocale::setDefault(before);
}
