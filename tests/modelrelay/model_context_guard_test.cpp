/*
 * Drives a ModelContextGuard through recorded prompts, instructions, tool results and file ranges,
 * then hands it request bodies and checks what it admits. Operations go through a helper that
 * turns exceptions into short texts, so the tables can state the expected answer of a step as a
 * string. A guard remembers what was recorded and the last admitted messages, and its first ending
 * is final; the rows therefore start with a fresh guard, and recording comes before the request
 * that has to carry it. After a request, the tests read the audit values and ask which sources
 * were verified.
 */
#include "cloud/json_error.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "modelrelay/model_context_guard.h"
#include "modelrelay/model_json.h"
#include "platform/cancellation_token.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace sylvarin {
namespace {

// The two texts tell two refusals apart: the first for a request that alters messages admitted
// before, the second for a request in which a recorded tool result cannot be found. They are
// compared word for word with the error's description.
const QString changed = "The agent changed the original context. Review this conversation before continuing.";
const QString incomplete = "The agent no longer has the complete original context. Review this conversation before continuing.";

// What an operation did: "ok", "cancelled", "invalidResponse", "json", or the
// text of a SylvarinError.
QString outcome(const std::function<void()>& operation) {
  // An exception of a type not listed here passes through and fails the test. A VozaError of
  // another kind yields its description, so it shows up in the failure message instead of being
  // mistaken for "invalidResponse".
  try {
    operation();
    return "ok";
  } catch (const OperationCancelled&) {
    return "cancelled";
  } catch (const VozaError& error) {
    return error.kind() == VozaError::Case::invalidResponse ? "invalidResponse" : error.description();
  } catch (const JsonError&) {
    return "json";
  } catch (const SylvarinError& error) {
    return error.description();
  }
}

QJsonObject message(const QString& role, const QJsonValue& content) {
  return QJsonObject{{"role", role}, {"content", content}};
}

// The default QJsonValue is null, so a call message without text carries "content": null; the
// member is not left out.
QJsonObject assistantCalls(const QJsonArray& calls, const QJsonValue& content = QJsonValue()) {
  return QJsonObject{{"role", "assistant"}, {"content", content}, {"tool_calls", calls}};
}

// The arguments are a string holding JSON text, not a nested object, as in chat completion
// requests.
QJsonObject call(const QString& id, const QString& name) {
  return QJsonObject{{"id", id}, {"type", "function"},
                     {"function", QJsonObject{{"name", name}, {"arguments", "{}"}}}};
}

QJsonObject toolMessage(const QString& id, const QString& content) {
  return QJsonObject{{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
}

// QJsonObject keeps its members sorted by key, so bodies built here have one member order. Tests
// about member order, spacing or a repeated member have to write their JSON by hand.
QByteArray body(const QJsonArray& messages, const QString& model = "m") {
  return QJsonDocument(QJsonObject{{"model", model}, {"messages", messages}}).toJson(QJsonDocument::Compact);
}

// Makes one text item per string. A receipt with two strings needs both of them in the same tool
// message later on.
QJsonObject textResult(const QStringList& texts) {
  QJsonArray content;
  for (const QString& text : texts) content.append(QJsonObject{{"type", "text"}, {"text", text}});
  return QJsonObject{{"content", content}};
}

// One step of a guard's life and what it must answer.
struct Step {
  // An exception thrown in here is the step's answer. A step may make many calls when only their
  // joint result matters, as the budget tests do.
  std::function<void(ModelContextGuard&)> run;
  QString expected;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
  // Checked after the steps.
  std::function<void(ModelContextGuard&)> check;
};

// The messages are captured by value because the step runs long after the argument is gone.
Step verifying(const QJsonArray& messages, const QString& expected) {
  return {[messages](ModelContextGuard& g) { g.verify(body(messages)); }, expected};
}

Step prompt(const QString& text, const QString& expected = "ok") {
  return {[text](ModelContextGuard& g) { g.notePrompt(text); }, expected};
}

// The missing last argument means that the result brings no file range, so just its texts are
// recorded.
Step tool(const QString& name, const QStringList& texts, const QString& expected = "ok") {
  return {[name, texts](ModelContextGuard& g) { g.noteTool(name, textResult(texts), std::nullopt); }, expected};
}

void runSequences(const std::vector<Sequence>& sequences) {
  for (const Sequence& s : sequences) {
    // The guard is new for each sequence, since a refusal in one would make the steps of the next
    // fail.
    ModelContextGuard guard("m");
    int handlerCalls = 0;
    guard.setRefusalHandler([&handlerCalls] { ++handlerCalls; });
    // The steps go on after a mismatch, because EXPECT_EQ does not stop the test. Later failures
    // of the same sequence may just follow from the first one, so read the lowest step number
    // first.
    for (size_t i = 0; i < s.steps.size(); ++i)
      EXPECT_EQ(outcome([&] { s.steps[i].run(guard); }), s.steps[i].expected) << s.name << " step " << i;
    EXPECT_LE(handlerCalls, 1) << s.name;
    // The handler must have run exactly once if the guard ended in one of the three ways, and not
    // at all otherwise. This holds for each sequence without its own check, so a row that expects
    // a refusal also tests the notification.
    EXPECT_EQ(handlerCalls, (guard.refused() || guard.sourceFailed() || guard.upstreamFailed()) ? 1 : 0) << s.name;
    if (s.check) s.check(guard);
  }
}

// The rows share one conversation of four messages: system 0, user 1, assistant 2 and tool 3. The
// first request stops after the user message and the second has all four. Audit indexes count from
// 0 in this order.
TEST(ModelContextGuard, ConversationSequences) {
  const QJsonObject system = message("system", "Be brief.");
  const QJsonObject user = message("user", "Hello there");
  // The part after the last double underscore is "vezivud_get_skills", the name under which the
  // receipt is recorded further down. The request may use the long name and still match it.
  const QJsonObject reply = assistantCalls({call("c1", "mcp__vezivud__vezivud_get_skills")}, "Let me look");
  const QJsonObject result = toolMessage("c1", "skill list: alpha");
  const QJsonArray first{system, user};
  const QJsonArray second{system, user, reply, result};
  // Three variants of message 2. The first continues the admitted content "Let me look", the
  // second cuts its last letter, and the third leaves the content alone but adds a member. Only
  // the first may pass, and only while no user message follows the tool results.
  QJsonObject extended = reply;
  extended.insert("content", "Let me look again");
  QJsonObject shortened = reply;
  shortened.insert("content", "Let me loo");
  QJsonObject otherField = reply;
  otherField.insert("name", "x");

  // A missing prompt or instruction gives "invalidResponse", while a missing tool result gives the
  // "incomplete" text. Instructions count in the system text but not in an assistant's. Of a user
  // message's parts, those of a text type are joined with a line break, so "one" and "two" carry
  // the prompt "one\ntwo" past the image between them. The oversized body consists of spaces,
  // which is not JSON: the answer "invalidResponse" instead of "json" shows that its size is
  // checked before it is parsed.
  runSequences({
      {"first request with nothing recorded", {verifying(first, "ok")}, {}},
      {"empty messages while nothing is recorded", {verifying({}, "ok")}, {}},
      {"empty messages once something is recorded", {prompt("Hello"), verifying({}, "invalidResponse")},
       [](ModelContextGuard& g) { EXPECT_TRUE(g.refused()); }},
      {"appending is admitted", {prompt("Hello"), verifying(first, "ok"), verifying(second, "ok")}, {}},
      {"dropping the last admitted message", {verifying(second, "ok"), verifying(first, changed)},
       [](ModelContextGuard& g) { EXPECT_TRUE(g.refused()); }},
      {"extending the last assistant content before tool results",
       {verifying(second, "ok"), verifying({system, user, extended, result}, "ok")}, {}},
      {"shortening it", {verifying(second, "ok"), verifying({system, user, shortened, result}, changed)},
       [](ModelContextGuard& g) {
         // "Let me loo" does not begin with the admitted "Let me look", so the prefix is not
         // retained and the value is 0.
         EXPECT_EQ(g.audit().value("content_prefix_retained"), 0);
         // Messages 0 and 1 are equal to the admitted ones; the assistant message at index 2 is
         // the first that differs.
         EXPECT_EQ(g.audit().value("first_difference"), 2);
       }},
      {"changing another field of it",
       {verifying(second, "ok"), verifying({system, user, otherField, result}, changed)}, {}},
      {"changing an earlier message",
       {verifying(second, "ok"), verifying({system, message("user", "Hello there!"), reply, result}, changed)}, {}},
      {"extension with a user message after it",
       {verifying({system, user, reply, result, message("user", "more")}, "ok"),
        verifying({system, user, extended, result, message("user", "more")}, changed)},
       [](ModelContextGuard& g) { EXPECT_EQ(g.audit().value("same_noncontent_fields"), 0); }},
      {"key order and spacing do not matter",
       {{[](ModelContextGuard& g) { g.verify("{\"messages\":[{\"content\":\"a\",\"role\":\"user\"}],\"model\":\"m\"}"); }, "ok"},
        {[](ModelContextGuard& g) { g.verify("{ \"model\" : \"m\", \"messages\" : [ { \"role\":\"user\", \"content\":\"a\" } ] }"); }, "ok"}},
       {}},
      {"prompt present in a user text", {prompt("Hello"), verifying(first, "ok")}, {}},
      {"prompt missing", {prompt("Goodbye"), verifying(first, "invalidResponse")}, {}},
      {"prompt in canonically equivalent form",
       {prompt(QString::fromUtf8("cafe\u0301")), verifying({message("user", QString::fromUtf8("un café"))}, "ok")}, {}},
      {"instruction in the system text",
       {{[](ModelContextGuard& g) { g.noteInstructions("Be brief."); }, "ok"}, verifying(first, "ok")}, {}},
      {"instruction only in an assistant text",
       {{[](ModelContextGuard& g) { g.noteInstructions("Let me look"); }, "ok"}, verifying(second, "invalidResponse")}, {}},
      {"text parts of a user message",
       {prompt("one\ntwo"),
        verifying({message("user", QJsonArray{QJsonObject{{"type", "input_text"}, {"text", "one"}},
                                              QJsonObject{{"type", "image"}, {"text", "skip"}},
                                              QJsonObject{{"type", "text"}, {"text", "two"}}})},
                  "ok")},
       {}},
      {"tool result carried through the long name",
       {tool("vezivud_get_skills", {"alpha"}), verifying(second, "ok")},
       [](ModelContextGuard& g) { EXPECT_TRUE(g.toolSourceWasVerified("vezivud_get_skills", "alpha")); }},
      {"function that merely ends with the tool name",
       {tool("get_skills", {"alpha"}),
        verifying({assistantCalls({call("c1", "vezivud_get_skills")}), toolMessage("c1", "alpha")}, incomplete)},
       [](ModelContextGuard& g) {
         // The receipt is for "get_skills", but the call names "vezivud_get_skills". A single
         // underscore does not start a new name, so receipt 0 stays unmatched although the text is
         // there.
         EXPECT_EQ(g.audit().value("missing_source_index"), 0);
         // The length of "alpha", the text that was not found.
         EXPECT_EQ(g.audit().value("missing_source_bytes"), 5);
         // The request does hold one tool message. Together with the missing receipt this shows
         // that a result was present but did not count for it.
         EXPECT_EQ(g.audit().value("actual_tool_results"), 1);
       }},
      {"two receipts need two tool messages",
       {tool("t", {"same"}), tool("t", {"same"}),
        verifying({assistantCalls({call("a", "t")}), toolMessage("a", "same")}, incomplete)}, {}},
      {"two receipts, two tool messages",
       {tool("t", {"same"}), tool("t", {"same"}),
        verifying({assistantCalls({call("a", "t"), call("b", "t")}), toolMessage("a", "same"), toolMessage("b", "same")},
                  "ok")},
       {}},
      {"quoted text found through its escaped form",
       {tool("t", {"say \"hi\""}),
        verifying({assistantCalls({call("a", "t")}), toolMessage("a", "Result: {\"text\":\"say \\\"hi\\\"\"} end")}, "ok")},
       {}},
      {"text only part of a longer JSON value there",
       {tool("t", {"say \"hi\""}),
        verifying({assistantCalls({call("a", "t")}), toolMessage("a", "Result: {\"text\":\"I say \\\"hi\\\" now\"} end")},
                  incomplete)},
       {}},
      {"text embedded twice as JSON",
       {tool("t", {"a\nb"}),
        verifying({assistantCalls({call("a", "t")}),
                   toolMessage("a", QString::fromUtf8(QJsonDocument(QJsonObject{{"outer", QString::fromUtf8(
                       QJsonDocument(QJsonObject{{"inner", "a\nb"}}).toJson(QJsonDocument::Compact))}}).toJson(QJsonDocument::Compact)))},
                  "ok")},
       {}},
      // Receipts are matched in recording order to the first result that
      // carries them; results searched in vain before are still found.
      {"results in the reverse order of their receipts",
       {tool("t", {"the first file that was read"}), tool("t", {"the second file that was read"}),
        tool("t", {"the third file that was read"}),
        verifying({assistantCalls({call("a", "t"), call("b", "t"), call("c", "t")}),
                   toolMessage("c", "the third file that was read"), toolMessage("b", "the second file that was read"),
                   toolMessage("a", "the first file that was read")},
                  "ok")},
       [](ModelContextGuard& g) { EXPECT_TRUE(g.toolSourceWasVerified("t", "the first file that was read")); }},
      {"an escaped form in a result searched in vain before",
       {tool("t", {"the plain result of one call"}), tool("t", {"say \"hello there\" again"}),
        verifying({assistantCalls({call("a", "t"), call("b", "t")}),
                   toolMessage("a", "Result: {\"text\":\"say \\\"hello there\\\" again\"} end"),
                   toolMessage("b", "the plain result of one call")},
                  "ok")},
       {}},
      // A result may carry its receipt's text with more around it: a few
      // characters more, or many, found behind a result searched in vain.
      {"reverse order, a text a few characters inside a longer result",
       {tool("t", {"the first file that was read, line one"}), tool("t", {"the second file that was read, line two"}),
        verifying({assistantCalls({call("a", "t"), call("b", "t")}),
                   toolMessage("b", "the second file that was read, line two"),
                   toolMessage("a", "> the first file that was read, line one <")},
                  "ok")},
       [](ModelContextGuard& g) {
         // The result is the text with "> " before it and " <" after it. Extra characters around a
         // text do not keep the receipt from being verified.
         EXPECT_TRUE(g.toolSourceWasVerified("t", "the first file that was read, line one"));
       }},
      {"reverse order, a text far inside a longer result",
       {tool("t", {"the first file that was read, line one"}), tool("t", {"the second file that was read, line two"}),
        verifying({assistantCalls({call("a", "t"), call("b", "t")}),
                   toolMessage("b", "the second file that was read, line two"),
                   toolMessage("a", QString("header ").repeated(20) + "the first file that was read, line one" +
                                        QString(" footer").repeated(20))},
                  "ok")},
       {}},
      {"reverse order, a longer result differing in the text's last character",
       {tool("t", {"the first file that was read, line one"}), tool("t", {"the second file that was read, line two"}),
        verifying({assistantCalls({call("a", "t"), call("b", "t")}),
                   toolMessage("b", "the second file that was read, line two"),
                   toolMessage("a", "> the first file that was read, line onE <")},
                  incomplete)},
       [](ModelContextGuard& g) { EXPECT_EQ(g.audit().value("missing_source_index"), 0); }},
      {"reverse order, an escaped text a few characters inside a longer result",
       {tool("t", {"the first \"file\" that was read, line one"}), tool("t", {"the second file that was read"}),
        verifying({assistantCalls({call("a", "t"), call("b", "t")}), toolMessage("b", "the second file that was read"),
                   toolMessage("a", "Result: {\"text\":\"the first \\\"file\\\" that was read, line one\"} end")},
                  "ok")},
       {}},
      // The index keeps one entry per run and result: a result holding its
      // receipt's text twice over, and texts that repeat one line, hold
      // the same runs many times.
      {"reverse order, texts repeating one line and a result holding its text twice",
       {tool("t", {"file one: " + QString("the same line again. ").repeated(6)}),
        tool("t", {"file two: " + QString("the same line again. ").repeated(6)}),
        tool("t", {"file three: " + QString("the same line again. ").repeated(6)}),
        verifying({assistantCalls({call("a", "t"), call("b", "t"), call("c", "t")}),
                   toolMessage("c", "file three: " + QString("the same line again. ").repeated(6)),
                   toolMessage("b", "file two: " + QString("the same line again. ").repeated(6)),
                   toolMessage("a", "file one: " + QString("the same line again. ").repeated(6) + " / file one: " +
                                        QString("the same line again. ").repeated(6))},
                  "ok")},
       [](ModelContextGuard& g) {
         // The repeated line has 21 characters, so its six copies give the three texts a common
         // tail of 126. Only the short beginning, such as "file one: ", tells the receipts apart,
         // and it must still lead each to its own result.
         EXPECT_TRUE(g.toolSourceWasVerified("t", "file one: " + QString("the same line again. ").repeated(6)));
       }},
      // The one result that holds a receipt's rarest run answered another
      // tool: the receipt is missing, not matched to it.
      {"reverse order, a receipt's text only in the result of another tool",
       {tool("t", {"the first file that was read, line one"}), tool("t", {"the second file that was read, line two"}),
        verifying({assistantCalls({call("a", "t"), call("b", "t"), call("c", "u")}),
                   toolMessage("b", "the second file that was read, line two"),
                   toolMessage("c", "the first file that was read, line one"),
                   toolMessage("a", "a result that carries neither of the two")},
                  incomplete)},
       [](ModelContextGuard& g) { EXPECT_EQ(g.audit().value("missing_source_index"), 0); }},
      {"short texts in the reverse order",
       {tool("t", {"ab"}), tool("t", {"cd"}),
        verifying({assistantCalls({call("a", "t"), call("b", "t")}), toolMessage("b", "cd"), toolMessage("a", "ab")},
                  "ok")},
       {}},
      {"one text of a receipt missing from the result that carries the other",
       {tool("t", {"the first part of it", "the second part of it"}), tool("t", {"the first part of it"}),
        verifying({assistantCalls({call("a", "t"), call("b", "t")}), toolMessage("a", "the first part of it"),
                   toolMessage("b", "the first part of it")},
                  incomplete)},
       [](ModelContextGuard& g) { EXPECT_EQ(g.audit().value("missing_source_index"), 0); }},
      {"the receipt in the reverse order missing",
       {tool("t", {"the first file that was read"}), tool("t", {"the second file that was read"}),
        tool("t", {"the third file that was read"}),
        verifying({assistantCalls({call("a", "t"), call("b", "t"), call("c", "t")}),
                   toolMessage("c", "the third file that was read"), toolMessage("b", "the third file that was read"),
                   toolMessage("a", "the first file that was read")},
                  incomplete)},
       [](ModelContextGuard& g) { EXPECT_EQ(g.audit().value("missing_source_index"), 1); }},
      {"tool names after each double underscore",
       {tool("b__c", {"through the middle part"}), tool("c", {"through the last part"}),
        verifying({assistantCalls({call("a", "a__b__c"), call("b", "a__b__c")}),
                   toolMessage("a", "through the middle part"), toolMessage("b", "through the last part")},
                  "ok")},
       {}},
      {"tool message before its call is declared",
       {verifying({toolMessage("a", "x"), assistantCalls({call("a", "t")})}, "invalidResponse")}, {}},
      {"tool call id repeated in two messages",
       {verifying({assistantCalls({call("a", "t")}), toolMessage("a", "x"), assistantCalls({call("a", "t")})},
                  "invalidResponse")},
       {}},
      {"tool call without a function name",
       {verifying({assistantCalls({QJsonObject{{"id", "a"}, {"function", QJsonObject{{"arguments", "{}"}}}}})},
                  "invalidResponse")},
       {}},
      {"result recorded after the last admitted request is not verified",
       {verifying(second, "ok"), tool("vezivud_get_skills", {"alpha"})},
       [](ModelContextGuard& g) { EXPECT_FALSE(g.toolSourceWasVerified("vezivud_get_skills", "alpha")); }},
      {"another model", {{[](ModelContextGuard& g) { g.verify(body({}, "M")); }, "invalidResponse"}}, {}},
      {"two messages members refused as unparseable",
       {{[](ModelContextGuard& g) {
          // Written by hand because a QJsonObject cannot hold the same key twice. Were one of the
          // two members simply dropped, the guard might check other messages than the model
          // service reads.
          g.verify("{\"model\":\"m\",\"messages\":[],\"messages\":[{\"role\":\"user\",\"content\":\"x\"}]}");
        }, "json"}},
       [](ModelContextGuard& g) { EXPECT_TRUE(g.refused()); }},
      {"a message that is not an object", {{[](ModelContextGuard& g) { g.verify("{\"model\":\"m\",\"messages\":[1]}"); },
                                             "invalidResponse"}}, {}},
      {"4096 messages", {verifying([] {
         // The lambda is called while the table is built, so the step captures the finished array.
         // 4096 messages is the largest number admitted.
         QJsonArray many;
         for (int i = 0; i < 4096; ++i) many.append(message("user", "x"));
         return many;
       }(), "ok")}, {}},
      {"4097 messages", {verifying([] {
         // One message above the limit. The messages are the same as in the row before, so nothing
         // but their number can cause the refusal.
         QJsonArray many;
         for (int i = 0; i < 4097; ++i) many.append(message("user", "x"));
         return many;
       }(), "invalidResponse")}, {}},
      {"body over 3 MiB",
       {{[](ModelContextGuard& g) { g.verify(QByteArray(3 * 1024 * 1024 + 1, ' ')); }, "invalidResponse"}}, {}},
  });
}

// Enough receipts that the index's keys share its buckets: whatever the
// order of their results, each receipt is matched to its own, and a result
// left out is found missing at its receipt.
TEST(ModelContextGuard, ManyReceiptsInAnyOrder) {
  // The count has to stay below the guard's limits: 1500 receipts of at most 2048, 1501 messages
  // of at most 4096, and under 1.5 million bytes of recorded text where 2 MiB are allowed. Check
  // these sums before raising it.
  constexpr int count = 1500;
  // The tail of 28 equal lines, 952 characters, is common to the texts; what differs is the number
  // and its product at the start. The quotes around "field" make the text in the JSON body differ
  // from the recorded one.
  const auto text = [](int i) {
    return QString("Receipt %1: \"field\" = %2; ").arg(i).arg(i * 7919) +
           QString("a line of the file that was read. ").repeated(28);
  };
  std::vector<int> shuffled(count);
  for (int i = 0; i < count; ++i) shuffled[i] = i;
  // The fixed seed makes a failure repeatable. The order std::shuffle derives from it may differ
  // between standard libraries, so no check depends on a certain order.
  std::mt19937 random(20261220);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  std::vector<int> reversed(shuffled.size());
  // For a count of 1500 this runs from 1499 down to 0, so the last receipt's result comes first.
  for (int i = 0; i < count; ++i) reversed[i] = count - 1 - i;
  struct Order {
    const char* name;
    std::vector<int> results;
    int missing;  // receipt left out, or -1
  };
  std::vector<int> callOrder(count);
  for (int i = 0; i < count; ++i) callOrder[i] = i;
  // The value searched for must be below the count. Otherwise find returns end(), which erase does
  // not accept. The same goes for 1207 below.
  std::vector<int> reversedWithoutOne = reversed;
  reversedWithoutOne.erase(std::find(reversedWithoutOne.begin(), reversedWithoutOne.end(), 611));
  std::vector<int> shuffledWithoutOne = shuffled;
  shuffledWithoutOne.erase(std::find(shuffledWithoutOne.begin(), shuffledWithoutOne.end(), 1207));
  for (const Order& order : {Order{"call order", callOrder, -1}, Order{"reverse order", reversed, -1},
                             Order{"shuffled", shuffled, -1}, Order{"reverse order, one left out", reversedWithoutOne, 611},
                             Order{"shuffled, one left out", shuffledWithoutOne, 1207}}) {
    ModelContextGuard guard("m");
    // The receipts are recorded in the order of their numbers, so the index the guard reports for
    // a missing one can be compared directly with the number left out.
    for (int i = 0; i < count; ++i) guard.noteTool("vezivud_read_file", textResult({text(i)}), std::nullopt);
    QJsonArray calls;
    // The 1500 calls are declared in one message ahead of the results, because a tool message
    // before its call is refused. A call whose result was left out stays declared, so what the
    // guard objects to is the missing receipt.
    for (int i = 0; i < count; ++i) calls.append(call(QString("c%1").arg(i), "mcp__vezivud__vezivud_read_file"));
    QJsonArray messages{assistantCalls(calls)};
    for (const int i : order.results) messages.append(toolMessage(QString("c%1").arg(i), text(i)));
    EXPECT_EQ(outcome([&] { guard.verify(body(messages)); }), order.missing < 0 ? "ok" : incomplete) << order.name;
    if (order.missing < 0) {
      // Steps of 97 give 16 samples, from receipt 0 to receipt 1455, spread over the whole range
      // without asking for all 1500.
      for (int i = 0; i < count; i += 97)
        EXPECT_TRUE(guard.toolSourceWasVerified("vezivud_read_file", text(i))) << order.name << " receipt " << i;
    } else {
      EXPECT_EQ(guard.audit().value("missing_source_index"), order.missing) << order.name;
    }
  }
}

// The earliest result still free that carries a receipt is the one it takes,
// also when a request answers in another order than the calls were made (the
// receipts then are sought through the index of results): a result longer
// than the text, carrying it JSON-escaped among prose, comes before one that
// is the text itself.
TEST(ModelContextGuard, EarliestCarrierIsTakenInAnyOrder) {
  // The quotes around "value" matter: inside a JSON string they are written with backslashes, so
  // the plain text does not occur in the embedding and has to be found through its escaped form.
  const QString text = QString("The \"value\" of the setting is kept; ") + QString("a line of the file. ").repeated(6);
  // The literal brings its own quotation marks, so the braces enclose valid JSON while the words
  // around them keep the whole result from being JSON.
  const QString embedding = "Read it: {\"text\": " + ModelJSON::stringLiteral(text) + "} and more.";
  const QString other = QString("Another file altogether, its own lines. ").repeated(6);
  struct Row {
    const char* name;
    QStringList results;  // in message order
    QString expected;
    qint64 missing;  // "missing_source_index", or -1
  };
  // Receipts in recording order: the text twice, then the other.
  const Row rows[] = {
      {"embedded first, then exact", {other, embedding, text}, "ok", -1},
      {"exact first, then embedded", {other, text, embedding}, "ok", -1},
      {"only the embedding", {other, embedding}, incomplete, 1},
      {"only the exact one", {other, text}, incomplete, 1},
      {"part of the text only", {other, embedding.left(embedding.size() - 20), text}, incomplete, 1},
      {"the other missing", {embedding, text}, incomplete, 2},
  };
  // In the row with the cut embedding, 20 characters are removed: 12 of closing quote, brace and
  // prose, and the last 8 of the text itself. The rest no longer carries the text, so the first
  // receipt takes the exact result and the second, at index 1, is missing.
  for (const Row& row : rows) {
    ModelContextGuard guard("m");
    // The same text is recorded twice and uses up two results. With just the embedding or just the
    // exact text present, receipt 0 takes it and receipt 1 is reported. If both are there but the
    // other file is not, the index is 2.
    guard.noteTool("vezivud_read_file", textResult({text}), std::nullopt);
    guard.noteTool("vezivud_read_file", textResult({text}), std::nullopt);
    guard.noteTool("vezivud_read_file", textResult({other}), std::nullopt);
    QJsonArray calls;
    // As many calls as results, not as receipts: a row with two results declares two calls
    // although three receipts were recorded.
    for (qsizetype i = 0; i < row.results.size(); ++i)
      calls.append(call(QString("c%1").arg(i), "mcp__vezivud__vezivud_read_file"));
    QJsonArray messages{assistantCalls(calls)};
    for (qsizetype i = 0; i < row.results.size(); ++i)
      messages.append(toolMessage(QString("c%1").arg(i), row.results[i]));
    EXPECT_EQ(outcome([&] { guard.verify(body(messages)); }), row.expected) << row.name;
    // The second argument is returned when the audit has no such entry, so -1 stands for a request
    // in which no receipt was missing.
    EXPECT_EQ(guard.audit().value("missing_source_index", -1), row.missing) << row.name;
  }
}

// A request is compared by its messages' canonical encodings however the
// agent writes them: members in another order, "/" or other characters
// escaped, white space between tokens.
TEST(ModelContextGuard, TheSameConversationWrittenAnotherWay) {
  ModelContextGuard guard("m");
  guard.noteTool("vezivud_read_file", textResult({"path/to/é file"}), std::nullopt);
  const QByteArray plain =
      R"({"messages":[{"content":"Read it.","role":"user"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"vezivud_read_file"},"id":"c1","type":"function"}]},{"content":"path/to/é file","role":"tool","tool_call_id":"c1"}],"model":"m"})";
  const QByteArray loose =
      "{ \"model\": \"m\", \"messages\": [\n {\"role\": \"user\", \"content\": \"Read it.\"},\n"
      " {\"tool_calls\": [{\"type\": \"function\", \"id\": \"c1\", \"function\": {\"name\": \"vezivud_read_file\", "
      "\"arguments\": \"{}\"}}], \"role\": \"assistant\", \"content\": null},\n"
      " {\"tool_call_id\": \"c1\", \"role\": \"tool\", \"content\": \"path\\/to\\/\\u00e9 file\"},\n"
      " {\"role\": \"assistant\", \"content\": \"Done.\"} ] }";
  EXPECT_EQ(outcome([&] { guard.verify(plain); }), "ok");
  // The second body also adds an assistant message "Done." at the end, so it is an admissible
  // continuation as well as another spelling of the same three messages.
  EXPECT_EQ(outcome([&] { guard.verify(loose); }), "ok");
  // An admitted request leaves no difference in the audit, so the entry's presence alone tells
  // that messages were found to differ.
  EXPECT_FALSE(guard.audit().contains("first_difference"));
  // Made from the loose spelling, which was admitted last, with one character changed. The refusal
  // is therefore due to the content of message 0 and not to the way the body is written.
  const QByteArray changedContent = QByteArray(loose).replace("Read it.", "Read it!");
  EXPECT_EQ(outcome([&] { guard.verify(changedContent); }), changed);
  EXPECT_EQ(guard.audit().value("first_difference"), 0);
}

// The byte limit is 2,097,152. A prompt of that size is accepted; one of 2,097,151 followed by two
// more bytes makes 2,097,153 and is refused. The "é" row has only 1,048,576 characters, but they
// take two bytes each and fill the budget, so a single "a" no longer fits.
TEST(ModelContextGuard, RecordingBudgets) {
  runSequences({
      {"2048 entries, then no more",
       {{[](ModelContextGuard& g) {
          // Recorded first and repeated after the loops, with the same id, text and attachments.
          // The repeat is still accepted when a new id, in the next step, is not.
          g.noteOwnerInstruction("m1", "kept", {});
          for (int i = 0; i < 1000; ++i) g.notePrompt("p");
          for (int i = 0; i < 1000; ++i) g.noteTool("t", textResult({"r"}), std::nullopt);
          for (int i = 0; i < 48; ++i) g.noteInstructions("i");
          g.noteOwnerInstruction("m1", "kept", {});  // a repeat changes nothing
        }, "ok"},
        {[](ModelContextGuard& g) { g.noteOwnerInstruction("m2", "new", {}); }, "invalidResponse"}},
       [](ModelContextGuard& g) { EXPECT_TRUE(g.refused()); }},
      {"the 2049th is a prompt",
       {{[](ModelContextGuard& g) { for (int i = 0; i < 2048; ++i) g.notePrompt("p"); }, "ok"}, prompt("p", "invalidResponse")}, {}},
      {"budget reached exactly", {prompt(QString(2 * 1024 * 1024, 'a'))}, {}},
      {"budget exceeded", {prompt(QString(2 * 1024 * 1024 - 1, 'a')), prompt("ab", "invalidResponse")}, {}},
      {"budget counts UTF-8 bytes", {prompt(QString::fromUtf8("é").repeated(1024 * 1024)), prompt("a", "invalidResponse")}, {}},
      {"empty prompt", {prompt("", "invalidResponse")}, [](ModelContextGuard& g) { EXPECT_TRUE(g.refused()); }},
      {"empty instruction", {{[](ModelContextGuard& g) { g.noteInstructions(""); }, "invalidResponse"}}, {}},
      {"owner instruction counted once",
       {{[](ModelContextGuard& g) {
          // The text of 2,097,150 bytes and the two bytes of the id come to exactly 2,097,152.
          // Counting the second, equal call as well would go far beyond the budget, so its success
          // shows that repeats are not added.
          g.noteOwnerInstruction("id", QString(2 * 1024 * 1024 - 2, 'a'), {});
          g.noteOwnerInstruction("id", QString(2 * 1024 * 1024 - 2, 'a'), {});
        }, "ok"}},
       {}},
      {"same id, other text",
       {{[](ModelContextGuard& g) { g.noteOwnerInstruction("id", "a", {}); }, "ok"},
        {[](ModelContextGuard& g) { g.noteOwnerInstruction("id", "b", {}); }, "invalidResponse"}}, {}},
      {"tool result without text items",
       {{[](ModelContextGuard& g) {
          // An image alone leaves no text to look for in a later request. Such a receipt could not
          // be checked, so it is refused when it is recorded, and the refusal ends the guard.
          g.noteTool("t", QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "image"}}}}}, std::nullopt);
        }, "invalidResponse"}},
       [](ModelContextGuard& g) { EXPECT_TRUE(g.refused()); }},
      {"tool result with an empty text", {tool("t", {"a", ""}, "invalidResponse")}, {}},
      {"recording after the end", {prompt("", "invalidResponse"), prompt("a", "invalidResponse")}, {}},
  });
}

// The size is a QJsonValue rather than an integer so that a row can pass 1.5.
QJsonObject attachment(const QString& message, const QString& id, const QJsonValue& size, const QString& sha) {
  return QJsonObject{{"message_id", message}, {"id", id}, {"size", size}, {"sha256", sha}};
}

// The size and digest describe the whole file, while the offset and the Base64 text describe the
// piece that was read. The number of bytes in the piece is not stated separately; it follows from
// decoding.
QJsonObject fileRange(const QString& id, qint64 size, const QString& sha, qint64 offset, const QByteArray& bytes) {
  return QJsonObject{{"file", QJsonObject{{"id", id}, {"size", size}, {"sha256", sha}}},
                     {"offset", offset},
                     {"base64", QString::fromLatin1(bytes.toBase64())}};
}

TEST(ModelContextGuard, AttachmentsAreChecked) {
  const QString sha(64, 'a');
  struct Row {
    const char* name;
    QJsonObject attachment;
    QString expected;
  };
  // 52,428,800 is 50 × 1024 × 1024 and still passes; one byte more does not. The row for the other
  // message has a size of 0 and a malformed digest and yet passes, because attachments whose
  // message_id is not the instruction's are left out before they are checked.
  const Row rows[] = {
      {"valid", attachment("m", "f", 10, sha), "ok"},
      {"other message ignored", attachment("x", "f", 0, "bad"), "ok"},
      {"size 0", attachment("m", "f", 0, sha), "invalidResponse"},
      {"size 50 MiB", attachment("m", "f", 52'428'800, sha), "ok"},
      {"size over 50 MiB", attachment("m", "f", 52'428'801, sha), "invalidResponse"},
      {"size not an integer", attachment("m", "f", 1.5, sha), "invalidResponse"},
      {"digest of 63 characters", attachment("m", "f", 1, QString(63, 'a')), "invalidResponse"},
      {"digest not hexadecimal", attachment("m", "f", 1, QString(63, 'a') + "g"), "invalidResponse"},
      {"upper-case digest", attachment("m", "f", 1, QString(64, 'A')), "ok"},
      {"empty id", attachment("m", "", 1, sha), "invalidResponse"},
  };
  for (const Row& row : rows) {
    ModelContextGuard guard("m");
    EXPECT_EQ(outcome([&] { guard.noteOwnerInstruction("m", "text", {row.attachment}); }), row.expected) << row.name;
  }
  // A repeated instruction is accepted only if its attachments agree too. Here the id and text are
  // the same, but the second call has no attachment.
  ModelContextGuard guard("m");
  guard.noteOwnerInstruction("m", "text", {attachment("m", "f", 10, sha)});
  EXPECT_EQ(outcome([&] { guard.noteOwnerInstruction("m", "text", {}); }), "invalidResponse")
      << "same id with another set of attachments";
}

// A request that carries the owner message and `reads` chat-file reads.
QByteArray fileRequest(const QString& ownerText, int reads) {
  // Each read gets its own call and its own tool message, since two receipts with the same text
  // cannot share one. The result text "read" must be the one recorded with the chunks, or the
  // request would be refused before the files matter.
  QJsonArray calls;
  QJsonArray messages{message("user", ownerText)};
  for (int i = 0; i < reads; ++i) calls.append(call(QString("r%1").arg(i), "vezivud_read_chat_file"));
  messages.append(assistantCalls(calls));
  for (int i = 0; i < reads; ++i) messages.append(toolMessage(QString("r%1").arg(i), "read"));
  return body(messages);
}

TEST(ModelContextGuard, FilesAreVerifiedWhenFullyCovered) {
  // Ten digits repeated 20 times: bytes at different offsets differ within a group of ten, and the
  // real digest is computed so that a complete file can match it.
  const QByteArray file = QByteArray("0123456789").repeated(20);  // 200 bytes
  const QString digest = QString::fromLatin1(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex());
  struct Row {
    const char* name;
    QString recordedDigest;
    std::vector<std::pair<qint64, QByteArray>> chunks;
    QString expected;
    bool verified;
  };
  // The gap row covers bytes 0 to 99 and 150 to 199. The 50 missing bytes leave the file
  // unverified without refusing the request. In the overlap row, bytes 100 to 119 come twice and
  // agree. The wrong digest shows only once the file is complete, and then the request is refused.
  const Row rows[] = {
      {"two halves", digest, {{0, file.left(100)}, {100, file.mid(100)}}, "ok", true},
      {"a gap", digest, {{0, file.left(100)}, {150, file.mid(150)}}, "ok", false},
      {"overlapping chunks", digest, {{0, file.left(120)}, {100, file.mid(100)}}, "ok", true},
      {"upper-case digest from the service", digest.toUpper(), {{0, file}}, "ok", true},
      {"wrong digest", QString(64, '0'), {{0, file}}, "invalidResponse", false},
  };
  for (const Row& row : rows) {
    ModelContextGuard guard("m");
    // The instruction has to be recorded before the reads, because it makes the file known; a
    // range of an unknown file records no chunk.
    guard.noteOwnerInstruction("msg-1", "look at this", {attachment("msg-1", "f", 200, row.recordedDigest)});
    for (const auto& [offset, bytes] : row.chunks)
      guard.noteTool("vezivud_read_chat_file", textResult({"read"}), fileRange("f", 200, row.recordedDigest, offset, bytes));
    // The user text holds both the id "msg-1" and the instruction. So where the instruction stays
    // unverified although the request is admitted, the cause is the file and not the message.
    EXPECT_EQ(outcome([&] { guard.verify(fileRequest("msg-1: look at this", int(row.chunks.size()))); }), row.expected) << row.name;
    EXPECT_EQ(guard.ownerInstructionWasVerified("msg-1"), row.verified) << row.name;
  }
}

TEST(ModelContextGuard, FileRangesAreChecked) {
  // Ten equal bytes encode to 16 Base64 characters, two of them padding. The two broken variants
  // below differ from this valid text in the padding or in one space, so they test strict
  // decoding.
  const QByteArray file(10, 'z');
  const QString sha = QString::fromLatin1(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex());
  struct Row {
    const char* name;
    QJsonObject range;
    QString expected;
  };
  QJsonObject badBase64 = fileRange("f", 10, sha, 0, file);
  badBase64.insert("base64", "enp6enp6enp6eg");  // padding missing
  QJsonObject spaced = fileRange("f", 10, sha, 0, file);
  spaced.insert("base64", "enp6 enp6enp6eg==");
  // For the range past the end, offset 1 plus 10 bytes gives 11, one more than the file's size.
  // The unknown file is accepted because there is no recorded attachment to compare it with,
  // whereas a known id must repeat the recorded size and digest.
  const Row rows[] = {
      {"unknown file records no chunk", fileRange("other", 10, sha, 0, file), "ok"},
      {"valid", fileRange("f", 10, sha, 0, file), "ok"},
      {"size differs", fileRange("f", 11, sha, 0, file), "invalidResponse"},
      {"digest differs", fileRange("f", 10, QString(64, '1'), 0, file), "invalidResponse"},
      {"negative offset", fileRange("f", 10, sha, -1, file), "invalidResponse"},
      {"past the end", fileRange("f", 10, sha, 1, file), "invalidResponse"},
      {"padding missing", badBase64, "invalidResponse"},
      {"white space in Base64", spaced, "invalidResponse"},
      {"no file id", QJsonObject{{"file", QJsonObject{}}}, "invalidResponse"},
  };
  for (const Row& row : rows) {
    ModelContextGuard guard("m");
    // Without this attachment the file "f" would be unknown, and the rows with a wrong size or
    // digest would have nothing to contradict.
    guard.noteOwnerInstruction("m1", "t", {attachment("m1", "f", 10, sha)});
    EXPECT_EQ(outcome([&] { guard.noteTool("read", textResult({"x"}), row.range); }), row.expected) << row.name;
  }
  ModelContextGuard guard("m");
  guard.noteOwnerInstruction("m1", "t", {attachment("m1", "f", 10, sha)});
  // Five bytes of "z" are kept for offset 0. The next call claims five bytes of "q" for the same
  // place; both ranges are well formed by themselves, so the refusal comes from their
  // disagreement.
  guard.noteTool("read", textResult({"x"}), fileRange("f", 10, sha, 0, file.left(5)));
  EXPECT_EQ(outcome([&] { guard.noteTool("read", textResult({"x"}), fileRange("f", 10, sha, 0, QByteArray(5, 'q'))); }),
            "invalidResponse")
      << "other bytes at the same offset";
}

TEST(ModelContextGuard, RepeatedRangeAddsNoBytes) {
  const QByteArray file(1024 * 1024, 'z');
  const QString sha = QString::fromLatin1(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex());
  ModelContextGuard guard("m");
  guard.noteOwnerInstruction("m1", "t", {attachment("m1", "f", file.size(), sha)});
  // 1 MiB + 1 byte of text per call; a second new chunk would pass 2 MiB.
  guard.noteTool("read", textResult({"x"}), fileRange("f", file.size(), sha, 0, file));
  // The repeat costs its one byte of text and not the chunk again. Counted in full, two calls
  // would make 2,097,154 bytes, two above the limit even before the instruction's own bytes.
  EXPECT_EQ(outcome([&] { guard.noteTool("read", textResult({"x"}), fileRange("f", file.size(), sha, 0, file)); }), "ok");
}

TEST(ModelContextGuard, OwnerInstructionsVerifiedWhereTheyAppear) {
  struct Row {
    const char* name;
    QJsonArray messages;
    bool verified;
  };
  // The id and the text must stand in the same message; split over two they do not count. In a
  // tool result they may be separate string values of the JSON inside it.
  const Row rows[] = {
      {"id and text in one user message", {message("user", "[msg-7] Please call Ana")}, true},
      {"id and text in two user messages", {message("user", "[msg-7]"), message("user", "Please call Ana")}, false},
      {"id and text in a tool result's leaves",
       {assistantCalls({call("a", "vezivud_next_message")}),
        toolMessage("a", "{\"message_id\":\"msg-7\",\"message\":\"Please call Ana\"}")},
       true},
      {"not there", {message("user", "hello")}, false},
  };
  for (const Row& row : rows) {
    ModelContextGuard guard("m");
    guard.noteOwnerInstruction("msg-7", "Please call Ana", {});
    // The request is admitted in each row, also where the instruction does not appear. An absent
    // owner instruction is just not verified, unlike an absent prompt, which refuses the request.
    EXPECT_EQ(outcome([&] { guard.verify(body(row.messages)); }), "ok") << row.name;
    EXPECT_EQ(guard.ownerInstructionWasVerified("msg-7"), row.verified) << row.name;
  }
}

TEST(ModelContextGuard, EndingsAndPauses) {
  {
    ModelContextGuard guard("m");
    int calls = 0;
    guard.setRefusalHandler([&calls] { ++calls; });
    // The token belongs to this pause and is handed back to end it. In between, an upstream
    // failure is ignored and a request is cancelled, but the guard itself is not ended, so the
    // same request passes after resuming.
    const QUuid token = guard.pauseGeneration();
    guard.failUpstream();
    EXPECT_FALSE(guard.upstreamFailed()) << "ignored while paused";
    EXPECT_EQ(outcome([&] { guard.verify(body({message("user", "x")})); }), "cancelled");
    EXPECT_FALSE(guard.refused()) << "a pause does not refuse";
    guard.resumeGeneration(token);
    EXPECT_EQ(outcome([&] { guard.verify(body({message("user", "x")})); }), "ok");
    guard.failUpstream("The model service refused the request (HTTP 429): Slow down.");
    EXPECT_TRUE(guard.upstreamFailed());
    EXPECT_EQ(guard.upstreamReason(), "The model service refused the request (HTTP 429): Slow down.");
    EXPECT_EQ(calls, 1);
    // The first ending's reason stays.
    guard.failUpstream("A later reason.");
    EXPECT_EQ(guard.upstreamReason(), "The model service refused the request (HTTP 429): Slow down.");
    // The guard has already ended with the upstream failure. Neither a failed source nor a refusal
    // replaces that ending, and the handler is not called a second time.
    guard.rejectToolSource();
    guard.refuse(false);
    EXPECT_FALSE(guard.sourceFailed());
    EXPECT_FALSE(guard.refused());
    EXPECT_EQ(calls, 1);
    // The result tells whether the guard has been refused. It is false here and in the block about
    // the tool source, although both guards have ended, and true in the block where an empty
    // prompt caused a refusal.
    EXPECT_FALSE(guard.setRefusalHandler([] {}));
    // After an upstream failure a request is answered with "cancelled", not with
    // "invalidResponse".
    EXPECT_EQ(outcome([&] { guard.verify(body({})); }), "cancelled");
  }
  {
    ModelContextGuard guard("m");
    EXPECT_EQ(outcome([&] { guard.notePrompt(""); }), "invalidResponse");
    // The same rule from the other side: the refusal came first, so the failed source is not
    // recorded.
    guard.rejectToolSource();
    EXPECT_TRUE(guard.refused());
    EXPECT_FALSE(guard.sourceFailed());
    EXPECT_TRUE(guard.setRefusalHandler([] {}));
  }
  {
    ModelContextGuard guard("m");
    guard.rejectToolSource();
    EXPECT_TRUE(guard.sourceFailed());
    EXPECT_FALSE(guard.setRefusalHandler([] {}));
  }
  {
    ModelContextGuard guard("m");
    int calls = 0;
    guard.setRefusalHandler([&calls] { ++calls; });
    guard.noteOwnerInstruction("a", "b", {});
    // The text "a b" contains both the id "a" and the instruction "b", so the instruction is
    // verified before the guard is closed.
    guard.verify(body({message("user", "a b")}));
    EXPECT_TRUE(guard.ownerInstructionWasVerified("a"));
    guard.close();
    // Closing withdraws what was verified before. A caller that needs the answer has to ask before
    // it closes the guard.
    EXPECT_FALSE(guard.ownerInstructionWasVerified("a"));
    EXPECT_FALSE(guard.pauseGeneration().isNull());
    // A closed guard does not turn into a failed one: the handler stays silent and none of the
    // three endings is set. Recording is still refused afterwards.
    guard.failUpstream();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(guard.refused() || guard.upstreamFailed() || guard.sourceFailed());
    EXPECT_EQ(outcome([&] { guard.notePrompt("x"); }), "invalidResponse");
  }
}

TEST(ModelContextGuard, AnUpstreamReasonIsBoundedWithoutSplittingACharacter) {
  ModelContextGuard guard("m");
  // A surrogate pair straddles the bound.
  const QString reason = QString(ModelContextGuard::reasonLimit - 1, QChar('a')) + QString::fromUtf8("\xF0\x9F\x98\x80") + "tail";
  guard.failUpstream(reason);
  // The pair takes the UTF-16 units at indexes reasonLimit - 1 and reasonLimit. A plain cut at the
  // limit would keep its first half, so the whole character is dropped and the result is one unit
  // shorter than the limit.
  EXPECT_EQ(guard.upstreamReason(), QString(ModelContextGuard::reasonLimit - 1, QChar('a')));
}

}  // namespace
}  // namespace sylvarin
