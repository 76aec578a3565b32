/*
 * Holds the strict UUID parser to one spelling, lowercase hex with hyphens after digits 8, 12, 16
 * and 20, and holds generated ids to the same form. Text that parses is formatted again and must
 * come back unchanged, so the parsed value loses nothing.
 */
#include "platform/strict_uuid.h"

#include <gtest/gtest.h>

#include <set>

using namespace sylvarin;

TEST(StrictUuid, AcceptsOnlyTheCanonicalForm) {
  struct Row {
    const char* name;
    const char* text;
    bool accepted;
  };
  const Row rows[] = {
      {"canonical", "123e4567-e89b-42d3-a456-426614174000", true},
      {"all zero", "00000000-0000-0000-0000-000000000000", true},
      {"upper case", "123E4567-E89B-42D3-A456-426614174000", false},
      {"braces", "{123e4567-e89b-42d3-a456-426614174000}", false},
      {"no hyphens", "123e4567e89b42d3a456426614174000", false},
      {"hyphen misplaced", "123e456-7e89b-42d3-a456-426614174000", false},
      {"too short", "123e4567-e89b-42d3-a456-42661417400", false},
      {"too long", "123e4567-e89b-42d3-a456-4266141740000", false},
      {"non hex", "123e4567-e89b-42d3-a456-42661417400g", false},
      {"space", " 23e4567-e89b-42d3-a456-426614174000", false},
      {"empty", "", false},
      {"path segment", "../../../api/sessions/x-0000-0000-0000", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = parseStrictUuid(QString::fromLatin1(row.text));
    EXPECT_EQ(parsed.has_value(), row.accepted);
    if (parsed) {
      EXPECT_EQ(formatUuid(*parsed), QString::fromLatin1(row.text));
    }
  }
}

TEST(StrictUuid, RandomUuidsAreVersion4LowercaseAndDistinct) {
  std::set<QString> seen;
  for (int i = 0; i < 200; ++i) {
    const QString text = randomUuidString();
    ASSERT_TRUE(isStrictUuid(text)) << text.toStdString();
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version digit. Index 19 opens
    // the fourth, where the variant bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(text[14], u'4');
    EXPECT_TRUE(QStringLiteral("89ab").contains(text[19]));
    EXPECT_TRUE(seen.insert(text).second);
  }
}
