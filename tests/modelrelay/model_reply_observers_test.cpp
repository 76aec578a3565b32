/*
 * Feeds hand-built server-sent event streams to the observers of a model reply and compares their
 * answers with tables. The helpers nest: a text or tool call fragment becomes a delta, the delta
 * goes into a choice, and the choice is written out as one event. Frames are pieces of the byte
 * stream rather than events, so some cases cut a line, a name or an escape between two frames. The
 * observers keep state from frame to frame, so a case gets a new observer and its frames are fed
 * in order.
 */
#include "cloud/voza_error.h"
#include "modelrelay/model_reply_observers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace sylvarin {
namespace {

// Compact JSON contains no line breaks, so the object fits on one data line. The empty line after
// it completes the event.
QByteArray event(const QJsonObject& object) {
  return "data: " + QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n\n";
}

// Without a finish argument the finish_reason member is present but null, as in the middle of a
// stream. The index is a QJsonValue so that a case can pass something other than a number.
QJsonObject choice(const QJsonObject& delta, const QJsonValue& finish = QJsonValue(), const QJsonValue& index = 0) {
  return QJsonObject{{"choices", QJsonArray{QJsonObject{{"index", index}, {"delta", delta}, {"finish_reason", finish}}}}};
}

// The index here is that of the tool call; the choice stays at 0. An empty name is left out of the
// JSON, which makes a continuation fragment carrying arguments only.
QByteArray call(const QString& name, const QString& arguments, const QJsonValue& index = 0,
                const QJsonValue& finish = QJsonValue()) {
  QJsonObject function;
  if (!name.isEmpty()) function.insert("name", name);
  function.insert("arguments", arguments);
  return event(choice(QJsonObject{{"tool_calls", QJsonArray{QJsonObject{{"index", index}, {"function", function}}}}},
                      finish));
}

QByteArray text(const QString& content, const QJsonValue& finish = QJsonValue()) {
  return event(choice(QJsonObject{{"content", content}}, finish));
}

struct TerminationCase {
  const char* name;
  std::vector<QByteArray> frames;
  bool terminated;
};

TEST(ModelSSETermination, Table) {
  // With the six bytes of "data: " this is 1,048,582 bytes without a line feed, enough to overflow
  // the observer's buffer.
  const QByteArray bigLine = "data: " + QByteArray(1024 * 1024, 'x');
  // An event counts as the end if it is [DONE], or if it has at least one choice and none of its
  // choices lacks a known finish reason. It counts only once its empty line has arrived. An
  // overflow loses the buffered data but not the observer: a [DONE] after it is still recognised.
  const TerminationCase cases[] = {
      {"done with space", {"data: [DONE]\n\n"}, true},
      {"done without space", {"data:[DONE]\n\n"}, true},
      {"done without the empty line", {"data: [DONE]\n"}, false},
      {"finish length", {text("a", "length")}, true},
      {"finish stop", {text("a", "stop")}, true},
      {"finish tool_calls", {text("a", "tool_calls")}, true},
      {"unknown finish reason", {text("a", "other")}, false},
      {"two choices, one unfinished",
       {event(QJsonObject{{"choices", QJsonArray{QJsonObject{{"index", 0}, {"finish_reason", "stop"}},
                                                 QJsonObject{{"index", 1}}}}})},
       false},
      {"empty choices", {event(QJsonObject{{"choices", QJsonArray{}}})}, false},
      {"text without finish", {text("a"), text("b")}, false},
      {"split over frames with CRLF", {"da", "ta: {\"choices\":[{\"finish_reason\":", "\"stop\"}]}\r\n", "\r\n"}, true},
      {"comment and event lines ignored", {": ping\nevent: x\ndata: [DONE]\n\n"}, true},
      {"invalid UTF-8 line drops the event", {"data: [DO\xff\ndata: NE]\n\n"}, false},
      {"overflow resets", {bigLine, "\n\ndata: x\n\n"}, false},
      {"overflow then terminal", {bigLine, "\n\n", "data: [DONE]\n\n"}, true},
  };
  for (const TerminationCase& c : cases) {
    ModelSSETermination observer;
    for (const QByteArray& frame : c.frames) observer.feed(frame);
    EXPECT_EQ(observer.terminated(), c.terminated) << c.name;
  }
}

TEST(ModelSSETermination, TheFirstErrorEventGivesTheProvidersMessage) {
  const QByteArray key = "owner-secret-key";
  struct Case {
    const char* name;
    std::vector<QByteArray> frames;
    // nullopt means that no error event came; an empty string means that one came without a
    // message.
    std::optional<QString> error;
  };
  const Case cases[] = {
      {"no error", {text("a"), "data: [DONE]\n\n"}, std::nullopt},
      {"an error object after text",
       {text("Let me"), event(QJsonObject{{"error", QJsonObject{{"message", "Overloaded."}, {"code", "busy"}}}})},
       QString("Overloaded.")},
      {"split over frames", {"data: {\"error\":{\"mess", "age\":\"Slow down.\"}}\n", "\n"}, QString("Slow down.")},
      {"an error without a message", {event(QJsonObject{{"error", QJsonObject{{"code", 500}}}})}, QString()},
      {"the first of two errors",
       {event(QJsonObject{{"error", "first"}}), event(QJsonObject{{"error", "second"}})},
       QString("first")},
      {"the key is masked",
       {event(QJsonObject{{"error", QJsonObject{{"message", "Key owner-secret-key was refused."}}}})},
       QString("Key [API key] was refused.")},
  };
  for (const Case& c : cases) {
    ModelSSETermination observer(key);
    for (const QByteArray& frame : c.frames) observer.feed(frame);
    EXPECT_EQ(observer.error(), c.error) << c.name;
    // Either may be set alone, and the first case does terminate; only the two together are wrong.
    EXPECT_FALSE(observer.terminated() && c.error) << c.name << ": an error event is not a finish";
  }
}

TEST(ModelProviderMessage, OnlyThePeopleFacingMessageOnOneBoundedLine) {
  const QByteArray key = "sk-owner-0123";
  // Has to be longer than modelProviderMessageCharacters for the cut to happen. The ellipsis comes
  // on top of that limit, so the expected text is one character longer than it.
  const QString longText = QString(600, QChar('m'));
  struct Case {
    const char* name;
    QByteArray body;
    QString message;
  };
  // The message is taken from error.message, from error itself if it is a string, or from a
  // top-level message or detail. Other bodies give an empty text. A run of controls counts once:
  // the line feed and tab between a and b leave a single space.
  const Case cases[] = {
      {"OpenAI's error object", R"({"error":{"message":"Too long.","type":"invalid_request_error","param":"messages"}})",
       "Too long."},
      {"an error string", R"({"error":"boom"})", "boom"},
      {"a top-level message", R"({"message":"Not allowed."})", "Not allowed."},
      {"a detail", R"({"detail":"Rate limited."})", "Rate limited."},
      {"nothing for people", R"({"error":{"code":429,"type":"rate_limit"}})", ""},
      {"not JSON", "<html>Bad gateway</html>", ""},
      {"not an object", R"(["boom"])", ""},
      {"controls and line breaks become one space", "{\"error\":{\"message\":\"a\\n\\tb\\u2028c\\u0007d\"}}", "a b c d"},
      {"the key is masked", R"({"error":{"message":"Incorrect API key provided: sk-owner-0123."}})",
       "Incorrect API key provided: [API key]."},
      {"cut with an ellipsis", QByteArray(R"({"error":")") + longText.toUtf8() + R"("})",
       QString(modelProviderMessageCharacters, QChar('m')) + QString::fromUtf8("…")},
  };
  // Compared as std::string, which gtest prints as readable text when a case fails.
  for (const Case& c : cases) EXPECT_EQ(modelProviderMessage(c.body, key).toStdString(), c.message.toStdString()) << c.name;
}

// A preview answer has three meanings: nullopt says there is nothing new to show, a text replaces
// the whole preview shown before, and an empty text withdraws it.
struct PreviewCase {
  const char* name;
  std::vector<QByteArray> frames;
  // One entry per frame: nothing, or the text answered.
  std::vector<std::optional<QString>> previews;
};

TEST(ModelReplyPreview, Table) {
  // A longer tool name ending in this one, after a prefix such as "mcp__vezivud__", is accepted
  // too.
  const QString reply = "sylvarin_reply";
  const PreviewCase cases[] = {
      {"grows with fragments",
       {call(reply, "{\"result\":\"Hel"), call("", "lo"), call("", " there\"}"), text("", "tool_calls")},
       {QString("Hel"), QString("Hello"), QString("Hello there"), std::nullopt}},
      {"long name of the reply tool",
       {call("mcp__vezivud__sylvarin_reply", "{\"result\":\"a")},
       {QString("a")}},
      {"name split over fragments", {call("sylvarin_", ""), call("reply", "{\"result\":\"x")}, {std::nullopt, QString("x")}},
      {"split inside a unicode escape",
       {call(reply, "{\"result\":\"caf"), call("", "\\u00"), call("", "e9!")},
       {QString("caf"), std::nullopt, QString::fromUtf8("café!")}},
      {"split inside a surrogate pair",
       {call(reply, "{\"result\":\"a\\ud83d"), call("", "\\ude00")},
       {QString("a"), QString::fromUtf8("a😀")}},
      {"string member before result", {call(reply, "{\"note\":\"n\",\"result\":\"r")}, {QString("r")}},
      {"number member after result", {call(reply, "{\"result\":\"r"), call("", "\",\"n\":1}"),
                                       call("", "", 0, "tool_calls")},
       {QString("r"), std::nullopt, std::nullopt}},
      {"name growing past the reply tool withdraws", {call(reply, "{\"result\":\"a"), call("", "\"}"), call("x", "")},
       {QString("a"), std::nullopt, QString()}},
      {"number first", {call(reply, "{\"n\":1,\"result\":\"r\"}")}, {std::nullopt}},
      {"second tool call withdraws", {call(reply, "{\"result\":\"a"), call(reply, "", 1)}, {QString("a"), QString()}},
      {"second choice withdraws",
       {call(reply, "{\"result\":\"a"), event(choice(QJsonObject{}, QJsonValue(), 1))},
       {QString("a"), QString()}},
      {"boolean index withdraws", {call(reply, "{\"result\":\"a"), call("", "b", true)}, {QString("a"), QString()}},
      {"unparseable arguments at the finish withdraw",
       {call(reply, "{\"result\":\"ab"), call("", "\"", 0, "tool_calls")},
       {QString("ab"), QString()}},
      {"final result same as preview",
       {call(reply, "{\"result\":\"ab"), call("", "\"}", 0, "tool_calls"), "data: [DONE]\n\n"},
       {QString("ab"), std::nullopt, std::nullopt}},
      {"after giving up nothing more",
       {call(reply, "{\"result\":\"a"), call(reply, "", 1), call(reply, "{\"result\":\"b")},
       {QString("a"), QString(), std::nullopt}},
      {"text deltas ending with stop", {text("hi"), text(" there", "stop")}, {std::nullopt, std::nullopt}},
      {"text deltas ending with length give up with nothing to withdraw",
       {text("hi"), text("", "length"), call(reply, "{\"result\":\"x")},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"another tool first is ignored", {call("other", "{\"result\":\"x\"}")}, {std::nullopt}},
      {"malformed arguments give up", {call(reply, "{\"result\":\"a"), call("", "\\q")}, {QString("a"), QString()}},
      {"event that is not JSON gives up", {call(reply, "{\"result\":\"a"), "data: {oops\n\n"}, {QString("a"), QString()}},
      {"frame without line feed waits", {"data: {\"choices\":[]}"}, {std::nullopt}},
  };
  for (const PreviewCase& c : cases) {
    ModelReplyPreview preview;
    // Has to stop the test on a mismatch, because the loop below indexes previews by frame number.
    ASSERT_EQ(c.frames.size(), c.previews.size()) << c.name;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const std::optional<QString> answer = preview.feed(c.frames[i]);
      EXPECT_EQ(answer, c.previews[i]) << c.name << " frame " << i;
    }
  }
}

TEST(ModelReplyPreview, LimitsOnNameArgumentsAndPreview) {
  {
    ModelReplyPreview preview;
    EXPECT_EQ(preview.feed(call("sylvarin_reply", "{\"result\":\"" + QString(11'999, 'a'))), QString(11'999, 'a'));
    // The 12,000th character is still accepted; the next one withdraws the whole preview instead
    // of cutting it.
    EXPECT_EQ(preview.feed(call("", "b")), QString(11'999, 'a') + "b");
    EXPECT_EQ(preview.feed(call("", "c")), QString());  // 12,001 characters
  }
  {
    // Grapheme clusters, not code points: 11,000 flags are 22,000 code points.
    ModelReplyPreview preview;
    // A flag is two code points of two UTF-16 units each, so size() is 44,000 here. Counted as
    // 11,000 clusters, the text stays under the limit of 12,000.
    const QString flags = QString::fromUtf8("🇩🇪").repeated(11'000);
    EXPECT_EQ(preview.feed(call("sylvarin_reply", "{\"result\":\"" + flags)), flags);
  }
  {
    ModelReplyPreview preview;
    // Nothing had been shown yet, so giving up over the long name answers nullopt and not an empty
    // text.
    EXPECT_EQ(preview.feed(call(QString(201, 'n'), "")), std::nullopt);
    EXPECT_EQ(preview.feed(call("sylvarin_reply", "{\"result\":\"x")), std::nullopt);  // gave up already
  }
  {
    ModelReplyPreview preview;
    EXPECT_EQ(preview.feed(call("sylvarin_reply", "{\"result\":\"x")), QString("x"));
    // The first fragment has 12 characters, so the arguments now total 96,012.
    EXPECT_EQ(preview.feed(call("", QString(96'000, 'y'))), QString());
  }
  {
    ModelReplyPreview preview;
    EXPECT_EQ(preview.feed(call("sylvarin_reply", "{\"result\":\"x")), QString("x"));
    // One byte over 1 MiB without a line feed. Unlike ModelSSETermination, which carries on after
    // an overflow, the preview gives up and withdraws "x".
    EXPECT_EQ(preview.feed(QByteArray(1024 * 1024 + 1, 'z')), QString());
  }
}

// Reads the arguments received so far, which may break off anywhere. The answer is nullopt while
// no result string has begun, the decoded part once one has, and a VozaError when further input
// could not make the text acceptable.
TEST(ModelReplyPreview, ResultPrefix) {
  EXPECT_EQ(ModelReplyPreview::resultPrefix(""), std::nullopt);
  EXPECT_EQ(ModelReplyPreview::resultPrefix("  {"), std::nullopt);
  EXPECT_EQ(ModelReplyPreview::resultPrefix("{\"res"), std::nullopt);
  EXPECT_EQ(ModelReplyPreview::resultPrefix("{\"result\""), std::nullopt);
  // The opening quote is enough to turn nullopt into an empty string.
  EXPECT_EQ(ModelReplyPreview::resultPrefix("{\"result\": \""), QString(""));
  // The lone backslash may begin an escape, so it is left out until more arrives.
  EXPECT_EQ(ModelReplyPreview::resultPrefix("{\"result\":\"a\\"), QString("a"));
  EXPECT_EQ(ModelReplyPreview::resultPrefix("{\"result\":\"a\\n\\t\\/\"}"), QString("a\n\t/"));
  // A complete object without a result is no error here; it just has nothing to show.
  EXPECT_EQ(ModelReplyPreview::resultPrefix("{\"a\":\"b\"}"), std::nullopt);
  EXPECT_THROW(ModelReplyPreview::resultPrefix("[\"result\"]"), VozaError);
  EXPECT_THROW(ModelReplyPreview::resultPrefix("{\"result\":1}"), VozaError);
  // The C++ escape puts a raw control character into the string, which JSON allows only in escaped
  // form.
  EXPECT_THROW(ModelReplyPreview::resultPrefix("{\"result\":\"a\x01\"}"), VozaError);
  EXPECT_THROW(ModelReplyPreview::resultPrefix("{\"result\":\"\\ud83dxxxxxx\"}"), VozaError);
  // A low surrogate with no high one before it can't be completed by later input.
  EXPECT_THROW(ModelReplyPreview::resultPrefix("{\"result\":\"\\ude00\"}"), VozaError);
  EXPECT_THROW(ModelReplyPreview::resultPrefix("{\"result\":\"\\uzzzz\"}"), VozaError);
  // After a member's value only a comma or the closing brace may follow, apart from white space.
  EXPECT_THROW(ModelReplyPreview::resultPrefix("{\"a\":\"b\" x"), VozaError);
}

}  // namespace
}  // namespace sylvarin
