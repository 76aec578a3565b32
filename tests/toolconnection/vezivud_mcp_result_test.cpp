/*
 * Checks how a tool reply's JSON becomes values the program can use. Small JSON texts are parsed
 * by two helpers and handed either to vezivudInteger, which yields an integer or nothing, or to
 * VezivudMCPResult, whose structured() yields one object or throws VezivudMCPError. Both tests
 * with tables trace each row by its text or name, and the rows are independent of one another, so
 * new cases can be added in any place.
 */
#include "toolconnection/vezivud_mcp_error.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

QJsonValue parsed(const char* json) {
  // Wrap in an array so scalars parse through the same JSON reader the
  // program uses.
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray("[") + json + "]");
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
  // Malformed text is reported here, and the caller then goes on with an Undefined value, as at(0)
  // of an empty array gives.
  EXPECT_TRUE(document.isArray()) << json;
  return document.array().at(0);
}

// The value decides, not its spelling: 7.0 and 1e3 pass as 7 and 1000, while 1.5 and the string
// "5" give nothing. The bounds are plus and minus 2^53 - 1, the range in which a double still
// tells neighbouring integers apart.
TEST(VezivudInteger, AcceptsOnlyIntegralNumbersWithinTheSafeRange) {
  struct Row {
    const char* json;
    std::optional<std::int64_t> value;
  };
  const Row rows[] = {
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"1.5", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      {"7", 7},
      {"7.0", 7},
      {"-7", -7},
      {"1e3", 1000},
      {"0", 0},
      {"-0.0", 0},
      {"9007199254740991", 9007199254740991},
      {"-9007199254740991", -9007199254740991},
      {"9007199254740992", std::nullopt},
      {"-9007199254740992", std::nullopt},
      {"9007199254740993", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(vezivudInteger(parsed(row.json)), row.value);
  }
  EXPECT_EQ(vezivudInteger(std::optional<QJsonValue>()), std::nullopt);
  EXPECT_EQ(vezivudInteger(std::optional<QJsonValue>(QJsonValue(qint64(42)))), 42);
  // Built from a qint64, so 2^53 arrives exact and is turned down for its size, not for any
  // rounding by the JSON reader.
  EXPECT_EQ(vezivudInteger(QJsonValue(qint64(9007199254740992LL))), std::nullopt);
  EXPECT_EQ(vezivudInteger(QJsonValue(QJsonValue::Undefined)), std::nullopt);
}

QJsonObject object(const char* json) {
  const QJsonDocument document = QJsonDocument::fromJson(json);
  EXPECT_TRUE(document.isObject()) << json;
  return document.object();
}

// An object in structuredContent wins over content. Otherwise the first item of type "text" whose
// text parses to a JSON object is taken, so junk, images and arrays are passed over and {"c":3}
// beats the later {"d":4}.
TEST(VezivudMCPResult, ReadsTheStructuredAnswer) {
  struct Row {
    const char* name;
    const char* result;
    const char* expected;  // null: invalidResponse
  };
  const Row rows[] = {
      {"structured content", R"({"structuredContent":{"a":1},"content":[{"type":"text","text":"{\"b\":2}"}]})",
       R"({"a":1})"},
      {"first object text after junk",
       R"({"content":[{"type":"text","text":"not json"},{"type":"image","text":"{\"x\":0}"},{"type":"text","text":"{\"c\":3}"},{"type":"text","text":"{\"d\":4}"}]})",
       R"({"c":3})"},
      {"array structured falls back to content", R"({"structuredContent":[1],"content":[{"type":"text","text":"{\"e\":5}"}]})",
       R"({"e":5})"},
      {"isError false is no error", R"({"isError":false,"structuredContent":{"f":6}})", R"({"f":6})"},
      {"isError not a Boolean is no error", R"({"isError":"true","structuredContent":{"g":7}})", R"({"g":7})"},
      {"text that is an array is skipped", R"({"content":[{"type":"text","text":"[1]"},{"type":"text","text":"{\"h\":8}"}]})",
       R"({"h":8})"},
      {"array structured and empty content", R"({"structuredContent":[],"content":[]})", nullptr},
      {"no content", R"({})", nullptr},
      {"a non-object item voids the list", R"({"content":[1,{"type":"text","text":"{\"i\":9}"}]})", nullptr},
      {"type in other case", R"({"content":[{"type":"Text","text":"{\"j\":10}"}]})", nullptr},
      {"text not a string", R"({"content":[{"type":"text","text":{"k":11}}]})", nullptr},
      {"content not an array", R"({"content":{"type":"text","text":"{}"}})", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const VezivudMCPResult result{object(row.result)};
    if (row.expected) {
      EXPECT_EQ(result.structured(), object(row.expected));
    } else {
      try {
        result.structured();
        // Reached when structured() returned instead of throwing. ADD_FAILURE records the failure
        // without throwing, so the catch below does not swallow it.
        ADD_FAILURE() << "accepted";
      } catch (const VezivudMCPError& error) {
        EXPECT_EQ(error.kind(), VezivudMCPError::Case::invalidResponse);
      }
    }
  }
}

// isError true is looked at before the contents: a usable structuredContent does not rescue the
// reply, and the tool's own text "boom" does not reach the message.
TEST(VezivudMCPResult, AToolErrorIsAFixedRemoteFailureWhateverItCarries) {
  const VezivudMCPResult result{
      object(R"({"isError":true,"structuredContent":{"ok":true},"content":[{"type":"text","text":"boom"}]})")};
  try {
    result.structured();
    ADD_FAILURE() << "accepted";
  } catch (const VezivudMCPError& error) {
    EXPECT_EQ(error.kind(), VezivudMCPError::Case::remote);
    EXPECT_STREQ(error.what(), "Sylvarin could not complete this operation.");
  }
}

}  // namespace
}  // namespace sylvarin
