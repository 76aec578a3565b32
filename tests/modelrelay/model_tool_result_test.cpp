/*
 * Checks how ModelToolResult::project turns a tool result into what an agent receives: a projected
 * object, or a SylvarinError with a set message. Small helpers build results from text items and
 * structured content. A table runs each result and definition through project() and compares the
 * message or applies the row's own check, and a second test feeds texts that parse to the
 * structured value yet must not count as carrying it.
 */
#include "cloud/sylvarin_error.h"
#include "modelrelay/model_json.h"
#include "modelrelay/model_tool_result.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

namespace sylvarin {
namespace {

// Compared in full with SylvarinError::description(), so a change of wording in the projection has
// to be made here too.
const QString incomplete = "The complete tool result cannot be passed to this agent.";
const QString overLimit = "The full tool result exceeds this agent's input limit. Review this conversation before continuing.";
const QString invalidStructured = "The tool returned an invalid structured result.";

QJsonObject textItem(const QString& text) { return QJsonObject{{"type", "text"}, {"text", text}}; }

QJsonObject resultOf(const QJsonArray& content) { return QJsonObject{{"content", content}}; }

QJsonObject withStructured(QJsonObject result, const QJsonValue& structured) {
  result.insert("structuredContent", structured);
  return result;
}

// With this definition, the rows that project expect structuredContent to stay in place; with an
// empty one it is dropped or moved into a text item.
const QJsonObject schema{{"outputSchema", QJsonObject{{"type", "object"}}}};

// A structured value whose pretty form has exactly `bytes` bytes.
QJsonObject structuredOfPrettySize(qsizetype bytes) {
  // Each 'p' adds one byte to the pretty form, so the padding is the wanted size less the size
  // with an empty string; bytes must not be below that base.
  QJsonObject object{{"s", QString()}};
  const qsizetype base = ModelJSON::pretty(object).size();
  object.insert("s", QString(bytes - base, 'p'));
  return object;
}

struct ProjectionCase {
  const char* name;
  QJsonObject result;
  QJsonObject definition;
  QString error;  // empty: projects
  std::function<void(const QJsonObject&)> check;
};

TEST(ModelToolResult, ProjectionTable) {
  const QJsonObject structured{{"b", 1}, {"a", "x"}};
  // Same value as structured with other spacing, so the carried rows need a comparison of parsed
  // JSON, not of characters.
  const QString sameJSON = "{ \"a\" : \"x\", \"b\" : 1 }";
  const QJsonObject fractional{{"a", 1.5}};
  const auto unchanged = [](const QJsonObject& original) {
    return [original](const QJsonObject& projected) { EXPECT_EQ(projected, original); };
  };
  const QJsonObject plain = resultOf({textItem("hello")});
  const QJsonObject exact = resultOf({textItem(QString(480'000, 'a'))});
  const QJsonObject carried = withStructured(resultOf({textItem(sameJSON)}), structured);
  const QJsonObject carriedWithExtra = withStructured(
      QJsonObject{{"content", QJsonArray{textItem(sameJSON)}}, {"isError", false}}, structured);
  const QJsonObject fraction = withStructured(resultOf({textItem("{\"a\":1.5}")}), fractional);
  const QJsonObject separate = withStructured(resultOf({textItem("see below")}), structured);
  // 6 × pretty + 1024 + text == 480,000 at the boundary.
  const qsizetype textLength = 1000;
  // 477,976 / 6 rounds down to 79,662, and the padding below takes up the remainder: 480,000 -
  // 1024 - 477,972 = 1004. The sum lands exactly on the limit, and one more pretty byte adds 6 and
  // goes over it.
  const qsizetype prettyBytes = (480'000 - 1024 - textLength) / 6;
  const qsizetype padding = 480'000 - 1024 - 6 * prettyBytes;
  const QJsonObject schemaFits =
      withStructured(resultOf({textItem(QString(padding, 't'))}), structuredOfPrettySize(prettyBytes));
  const QJsonObject schemaOver =
      withStructured(resultOf({textItem(QString(padding, 't'))}), structuredOfPrettySize(prettyBytes + 1));
  // é is one QString unit but two UTF-8 bytes. With a schema, 6 × 140,000 bytes is 840,000 and
  // fails, while 6 × 70,000 units would be 420,000 and fit, so that row tells the two measures
  // apart.
  QJsonObject nonAscii{{"s", QString::fromUtf8("é").repeated(70'000)}};
  const QJsonObject nonAsciiResult = withStructured(resultOf({textItem("x")}), nonAscii);

  // The limit counts QString units: two texts of 240,000 reach 480,000 by themselves, so the
  // separator goes over, and 240,001 emoji of two units each make 480,002.
  const ProjectionCase cases[] = {
      {"text passes unchanged", plain, {}, {}, unchanged(plain)},
      {"exactly 480,000 units", exact, {}, {}, unchanged(exact)},
      {"one unit over", resultOf({textItem(QString(480'001, 'a'))}), {}, overLimit, {}},
      {"separator counts", resultOf({textItem(QString(240'000, 'a')), textItem(QString(240'000, 'b'))}), {}, overLimit, {}},
      {"surrogate pairs count twice", resultOf({textItem(QString::fromUtf8("😀").repeated(240'001))}), {}, overLimit, {}},
      {"missing content", QJsonObject{}, {}, incomplete, {}},
      {"empty content", resultOf({}), {}, incomplete, {}},
      {"image item", resultOf({textItem("a"), QJsonObject{{"type", "image"}, {"data", "AA=="}}}), {}, incomplete, {}},
      {"resource item", resultOf({QJsonObject{{"type", "resource"}}}), {}, incomplete, {}},
      {"empty item", resultOf({QJsonObject{}}), {}, incomplete, {}},
      {"text not a string", resultOf({QJsonObject{{"type", "text"}, {"text", 3}}}), {}, incomplete, {}},
      {"empty text", resultOf({textItem("")}), {}, incomplete, {}},
      {"empty text beside another", resultOf({textItem("a"), textItem("")}), {}, incomplete, {}},
      {"item not an object", resultOf({QJsonValue("text")}), {}, incomplete, {}},
      {"structured not an object", withStructured(plain, QJsonArray{1}), {}, invalidStructured, {}},
      {"text carries the structured content", carried, {},
       {}, [&](const QJsonObject& p) {
         EXPECT_FALSE(p.contains("structuredContent"));
         EXPECT_EQ(p.value("content"), carried.value("content"));
       }},
      {"other keys kept", carriedWithExtra, {}, {}, [&](const QJsonObject& p) {
         EXPECT_EQ(p.value("isError"), QJsonValue(false));
         EXPECT_FALSE(p.contains("structuredContent"));
       }},
      {"carried, with a schema, stays", carried, schema, {}, unchanged(carried)},
      {"fraction fails the strict check and is prepended", fraction, {}, {}, [&](const QJsonObject& p) {
         EXPECT_FALSE(p.contains("structuredContent"));
         const QJsonArray content = p.value("content").toArray();
         ASSERT_EQ(content.size(), 2);
         // The structured value goes in front as pretty JSON and the original text item follows
         // untouched, although both say 1.5.
         EXPECT_EQ(content[0].toObject().value("text").toString().toUtf8(), ModelJSON::pretty(fractional));
         EXPECT_EQ(content[1], fraction.value("content").toArray()[0]);
       }},
      {"separate text gets the structured content in front", separate, {}, {}, [&](const QJsonObject& p) {
         const QJsonArray content = p.value("content").toArray();
         ASSERT_EQ(content.size(), 2);
         EXPECT_EQ(content[0].toObject().value("type"), QJsonValue("text"));
         EXPECT_EQ(QJsonDocument::fromJson(content[0].toObject().value("text").toString().toUtf8()).object(), structured);
       }},
      {"schema boundary passes", schemaFits, schema, {}, unchanged(schemaFits)},
      {"schema boundary plus one byte fails", schemaOver, schema, overLimit, {}},
      {"non-ASCII measured in bytes with a schema", nonAsciiResult, schema, overLimit, {}},
      {"non-ASCII measured in units without one", nonAsciiResult, {}, {}, [](const QJsonObject& p) {
         EXPECT_EQ(p.value("content").toArray().size(), 2);
       }},
  };
  for (const ProjectionCase& c : cases) {
    // A row that projects when it should fail is caught by the isEmpty() check; one that throws
    // when it should project fails against the empty message. Another exception type ends the
    // whole test.
    try {
      const QJsonObject projected = ModelToolResult::project(c.result, c.definition);
      EXPECT_TRUE(c.error.isEmpty()) << c.name << ": projected, expected " << c.error.toStdString();
      if (c.check) c.check(projected);
    } catch (const SylvarinError& error) {
      EXPECT_EQ(error.description(), c.error) << c.name;
    }
  }
}

TEST(ModelToolResult, TextsThatDoNotCarryTheStructuredContent) {
  const QJsonObject structured{{"a", 1}};
  const QString texts[] = {
      "{\"a\":1,\"a\":1}",                                                        // duplicated key
      QString("{\"a\":1,\"d\":") + QString(65, '[') + "1" + QString(65, ']') + "}", // too deep
      "{\"a\":9007199254740992}",                                                 // integer too large
  };
  for (const QString& text : texts) {
    QJsonObject s = structured;
    // The structured value takes its member from the same parsed text, so the two are equal;
    // otherwise a second item would only show that the values differ.
    if (text.contains("\"d\"")) s.insert("d", QJsonDocument::fromJson(text.toUtf8()).object().value("d"));
    if (text.contains("9007199254740992")) s.insert("a", QJsonDocument::fromJson(text.toUtf8()).object().value("a"));
    const QJsonObject result = withStructured(resultOf({textItem(text)}), s);
    const QJsonObject projected = ModelToolResult::project(result, {});
    // Two items mean the text was not accepted as carrying the value, so a structured item was
    // added.
    EXPECT_EQ(projected.value("content").toArray().size(), 2) << text.left(40).toStdString();
  }
}

}  // namespace
}  // namespace sylvarin
