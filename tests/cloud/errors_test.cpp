/*
 * Checks the sentences, codes and comparisons of the two error types, and that what() and
 * description() give the same text.
 */
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"

#include <gtest/gtest.h>

using namespace sylvarin;

TEST(SylvarinError, DescriptionIsTheTextAlone) {
  const SylvarinError http = SylvarinError::http(401, QStringLiteral("Sign in again."));
  EXPECT_EQ(http.description(), QStringLiteral("Sign in again."));
  EXPECT_STREQ(http.what(), "Sign in again.");
  // With a number, isHttp also compares the status; without one, as below, it asks whether the
  // error is an HTTP one at all.
  EXPECT_TRUE(http.isHttp(401));
  EXPECT_FALSE(http.isHttp(409));
  EXPECT_EQ(http.status(), 401);

  // An empty text stays empty: no default sentence takes its place.
  const SylvarinError empty = SylvarinError::message(QString());
  EXPECT_EQ(empty.kind(), SylvarinError::Case::message);
  EXPECT_EQ(empty.description(), QString());
  EXPECT_STREQ(empty.what(), "");
  EXPECT_FALSE(empty.isHttp());

  const SylvarinError unicode = SylvarinError::message(QStringLiteral("Ünïcode – ok."));
  // what() gives bytes, so they are decoded as UTF-8. The en dash has no Latin-1 form and would
  // show a wrong conversion.
  EXPECT_EQ(QString::fromUtf8(unicode.what()), QStringLiteral("Ünïcode – ok."));
}

// The number is part of the sentence only for `rejected`, and it is printed plainly: a minus sign
// stays and 1234567 gets no separators.
TEST(VozaError, FixedSentences) {
  struct Row {
    VozaError error;
    const char* text;
  };
  const Row rows[] = {
      {VozaError::rejected(0), "The local agent could not complete this operation (0)."},
      {VozaError::rejected(-1), "The local agent could not complete this operation (-1)."},
      {VozaError::rejected(1234567), "The local agent could not complete this operation (1234567)."},
      {VozaError::invalidConnection(), "Reconnect the local agent."},
      {VozaError::invalidResponse(), "The local agent returned an invalid response."},
      {VozaError::unverifiedSession(), "Could not verify the selected workspace and model."},
      {VozaError::resyncRequired(),
       "The local agent's history changed. Review the saved activity before continuing."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_STREQ(row.error.what(), row.text);
    EXPECT_EQ(row.error.description(), QString::fromUtf8(row.text));
  }
  EXPECT_EQ(VozaError::rejected(-1).code(), -1);
  EXPECT_EQ(VozaError::rejected(3), VozaError::rejected(3));
  // Equality looks at the code as well as the case.
  EXPECT_FALSE(VozaError::rejected(3) == VozaError::rejected(4));
}
