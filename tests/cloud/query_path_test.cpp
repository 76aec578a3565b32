/*
 * Checks the exact text that encoding gives for paths, queries and ids, as tables of input and
 * expected output. queryPath encodes a raw path together with its query, encodedQueryPath joins a
 * query to a path whose segments are encoded already, and pathSegment turns one id into a single
 * segment or refuses it. Whole strings are compared, so a changed key order or a character newly
 * escaped shows up at once.
 */
#include "cloud/query_path.h"

#include <gtest/gtest.h>

using namespace sylvarin;

TEST(QueryPath, SortsEncodesAndJoins) {
  struct Row {
    const char* name;
    QString path;
    QMap<QString, QString> items;
    QString expected;
  };
  // The path and the query escape different characters: a question mark becomes %3F in the path
  // but stays in a value, while "1+1" as a value becomes "1%2B1". The question mark that opens the
  // query is written even for an empty map.
  const Row rows[] = {
      {"items in key order", "/api/calendar/events", {{"timezone", "UTC"}, {"calendar", "c1"}, {"end", "e2"}},
       "/api/calendar/events?calendar=c1&end=e2&timezone=UTC"},
      {"empty value", "/api/agents/history", {{"before", ""}}, "/api/agents/history?before="},
      {"separators in a value", "/api/x", {{"q", "a&b=c d"}}, "/api/x?q=a%26b%3Dc%20d"},
      {"plus is encoded", "/api/x", {{"q", "1+1"}, {"tz", "Etc/GMT+2"}}, "/api/x?q=1%2B1&tz=Etc/GMT%2B2"},
      {"query-allowed characters stay", "/api/x", {{"q", "a/b?c:d@e!$'()*,;-._~"}},
       "/api/x?q=a/b?c:d@e!$'()*,;-._~"},
      {"percent and hash in a value", "/api/x", {{"q", "50% #1"}}, "/api/x?q=50%25%20%231"},
      {"empty map", "/api/x", {}, "/api/x?"},
      {"space and question mark in the path", "/api/a b?c", {}, "/api/a%20b%3Fc?"},
      {"percent and hash in the path", "/api/100%#x", {{"k", "v"}}, "/api/100%25%23x?k=v"},
      {"already encoded path is encoded again", "/api/a%20b", {}, "/api/a%2520b?"},
      {"non-ASCII key and value", "/api/städte", {{"ö", "ß"}, {"a", "é"}},
       "/api/st%C3%A4dte?a=%C3%A9&%C3%B6=%C3%9F"},
      {"separators in a key", "/api/x", {{"a=b&c", "1"}}, "/api/x?a%3Db%26c=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(queryPath(row.path, row.items), row.expected);
  }
}

TEST(QueryPath, OrdersKeysByCodePointNotByUtf16Unit) {
  // U+FF21 sorts before U+1F600 by code point, after it by UTF-16 code unit.
  const QString fullwidth = QString::fromUcs4(U"\uFF21");
  // In UTF-16 the emoji begins with the surrogate 0xD83D, which is below 0xFF21, so the map's own
  // order would put it first and fail here.
  const QString emoji = QString::fromUcs4(U"\U0001F600");
  const QString path = queryPath(QStringLiteral("/api/x"), {{emoji, "2"}, {fullwidth, "1"}});
  EXPECT_EQ(path, QStringLiteral("/api/x?%EF%BC%A1=1&%F0%9F%98%80=2"));
}

TEST(PercentEncode, PathSegmentEncodesSlash) {
  EXPECT_EQ(percentEncode(QStringLiteral("a/../b c"), PercentEncodingSet::pathSegment),
            QStringLiteral("a%2F..%2Fb%20c"));
}

TEST(PathSegment, KeepsEveryIdOneSegment) {
  struct Row {
    const char* name;
    QString id;
    std::optional<QString> expected;
  };
  const Row rows[] = {
      {"uuid stays", "6f1c2a9e-0d4b-4c8e-9a61-2f5b7d3e8c10", "6f1c2a9e-0d4b-4c8e-9a61-2f5b7d3e8c10"},
      {"slash", "a/b", "a%2Fb"},
      {"query and fragment", "a?x=1#f", "a%3Fx=1%23f"},
      {"percent", "100%", "100%25"},
      {"parent walk inside", "../admin", "..%2Fadmin"},
      {"space and non-ASCII", "é x", "%C3%A9%20x"},
      {"backslash", "a\\b", "a%5Cb"},
      {"empty", "", std::nullopt},
      {"dot", ".", std::nullopt},
      {"dot dot", "..", std::nullopt},
      {"three dots are a name", "...", "..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pathSegment(row.id), row.expected);
  }
  // The %2F has to survive as it is; queryPath would encode its percent sign again and give %252F.
  EXPECT_EQ(encodedQueryPath("/api/clients/a%2Fb/logo", {{"v", "1"}, {"account", "x"}}),
            "/api/clients/a%2Fb/logo?account=x&v=1");
}
