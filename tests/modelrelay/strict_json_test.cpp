/*
 * Checks the strict JSON readers and the canonical writer, first with fixed tables and then
 * against independent judges. The writer is compared with Qt's compact writer on random values,
 * and the encodings taken straight from a body's bytes are compared with the writer's. The two
 * acceptance checks are compared with a Python script on random and damaged texts. The generators
 * draw from a QRandomGenerator that each test seeds with a constant, so a failing round comes back
 * on the next run; adding or removing a draw changes all the inputs after it.
 */
#include "cloud/json_error.h"
#include "modelrelay/model_json.h"
#include "modelrelay/strict_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <limits>

namespace sylvarin {
namespace {

// One text with the verdict expected from each check. In the table, whatever object accepts
// document accepts too; object also wants an object at the top, whole numbers within 2^53-1 either
// way and at most 64 levels.
struct StrictCase {
  const char* name;
  QByteArray text;
  bool object;    // StrictJSON::object
  bool document;  // StrictJSON::document
};

// The object itself is one level, so depth - 1 arrays go inside it: nested(3) gives {"a":[[1]]}.
// The depth must be at least 1.
QByteArray nested(int depth) { return QByteArray("{\"a\":") + QByteArray(depth - 1, '[') + "1" + QByteArray(depth - 1, ']') + "}"; }

// The rows with "run" in their names put several plain characters before the interesting one, so
// that a reader which skips over plain text in blocks is tested at a block's end as well.
TEST(StrictJSON, GrammarTable) {
  const StrictCase cases[] = {
      {"empty object", "{}", true, true},
      {"white space around", " \t\r\n{ } \n", true, true},
      {"vertical tab is not white space", "\v{}", false, false},
      {"non-breaking space is not white space", "\xc2\xa0{}", false, false},
      {"bare array", "[1]", false, true},
      {"bare string", "\"x\"", false, true},
      {"trailing comma in object", "{\"a\":1,}", false, false},
      {"trailing comma in array", "{\"a\":[1,]}", false, false},
      {"repeated name", "{\"a\":1,\"a\":2}", false, false},
      {"repeated name after decoding", "{\"a\":1,\"\\u0061\":2}", false, false},
      {"repeated name nested", "{\"x\":{\"m\":1,\"m\":1}}", false, false},
      {"same name in sibling objects", "{\"x\":{\"m\":1},\"y\":{\"m\":1}}", true, true},
      {"fraction", "{\"a\":1.5}", false, true},
      {"exponent", "{\"a\":1e3}", false, true},
      {"largest integer", "{\"a\":9007199254740991}", true, true},
      {"integer above 2^53-1", "{\"a\":9007199254740992}", false, true},
      {"smallest integer", "{\"a\":-9007199254740991}", true, true},
      {"negative zero", "{\"a\":-0}", true, true},
      {"leading zero", "{\"a\":01}", false, false},
      {"lone minus", "{\"a\":-}", false, false},
      {"literals", "{\"a\":[true,false,null]}", true, true},
      {"misspelt literal", "{\"a\":tru}", false, false},
      {"raw control character", "{\"a\":\"x\ty\"}", false, false},
      {"escapes", "{\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"}", true, true},
      {"unknown escape", "{\"a\":\"\\x\"}", false, false},
      {"surrogate pair escape", "{\"a\":\"\\ud83d\\ude00\"}", true, true},
      {"lone high surrogate escape", "{\"a\":\"\\ud83d\"}", false, false},
      {"lone low surrogate escape", "{\"a\":\"\\ude00\"}", false, false},
      {"high surrogate then letter", "{\"a\":\"\\ud83dx\"}", false, false},
      {"valid UTF-8", "{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\"}", true, true},
      {"invalid UTF-8", "{\"a\":\"\xc3\"}", false, false},
      {"overlong UTF-8", "{\"a\":\"\xc0\xaf\"}", false, false},
      {"encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}", false, false},
      {"unterminated string", "{\"a\":\"x}", false, false},
      {"unterminated after a run", "{\"a\":\"abcdefgh", false, false},
      {"control character after a run", "{\"a\":\"abcdefgh\x01\"}", false, false},
      {"delete character stands for itself", "{\"a\":\"x\x7fy\"}", true, true},
      {"names that differ at the end of a run", "{\"abc\":1,\"abd\":2}", true, true},
      {"repeated name, an escape then a run", "{\"ab\":1,\"\\u0061b\":2}", false, false},
      {"repeated name, UTF-8 against its escape", "{\"\xc3\xa9x\":1,\"\\u00e9x\":2}", false, false},
      {"garbage after object", "{} x", false, false},
      {"two objects", "{}{}", false, false},
      {"depth 64 passes", nested(64), true, true},
      {"depth 65 fails", nested(65), false, true},
  };
  for (const StrictCase& c : cases) {
    // The row's name is printed on a mismatch, and the loop goes on, so one run shows all the rows
    // that fail.
    EXPECT_EQ(StrictJSON::object(c.text), c.object) << c.name;
    EXPECT_EQ(StrictJSON::document(c.text), c.document) << c.name;
  }
}

TEST(StrictJSON, ValueCountLimit) {
  QByteArray many = "{\"a\":[";
  // Only the first element goes without a comma; a leading one would make the text invalid for a
  // reason other than its size.
  for (int i = 0; i < 99'998; ++i) many += i ? ",0" : "0";
  EXPECT_TRUE(StrictJSON::object(many + "]}"));  // 1 object + 1 array + 99,998
  // One more zero makes 100,001 values, so the pair of checks pins the limit to exactly 100,000.
  EXPECT_FALSE(StrictJSON::object(many + ",0]}"));
}

TEST(StrictJSON, BodyReaderRefusesWhatThePlatformParserAccepts) {
  // The platform parser keeps one of two "messages" and replaces a lone
  // surrogate; the body reader refuses both as unparseable.
  EXPECT_THROW(readStrictJSONDocument("{\"messages\":[],\"messages\":[{\"role\":\"user\"}]}"), JsonError);
  EXPECT_THROW(readStrictJSONDocument("{\"model\":\"m\\ud800\"}"), JsonError);
  // Here the fault is a raw byte that can't occur in UTF-8, where the line before has a
  // well-formed escape for half a surrogate pair.
  EXPECT_THROW(readStrictJSONDocument("{\"model\":\"m\xff\"}"), JsonError);
  EXPECT_THROW(readStrictJSONDocument("not json"), JsonError);
  // Fractions and exponents must pass in a body, unlike in StrictJSON::object.
  EXPECT_EQ(readStrictJSONDocument("{\"a\":1.25e2}").object().value("a").toDouble(), 125.0);
}

// The members are given as b, a, c and must come out as a, b, c, with "/" left unescaped and no
// spaces.
TEST(ModelJSON, CanonicalWriterSortsKeysAndKeepsSolidus) {
  const QJsonObject object{{"b", 1}, {"a", "x/y"}, {"c", QJsonArray{true, QJsonValue()}}};
  EXPECT_EQ(ModelJSON::canonical(object), QByteArray("{\"a\":\"x/y\",\"b\":1,\"c\":[true,null]}"));
  EXPECT_EQ(ModelJSON::stringLiteral("a\"b\\c\nd/é"), QString::fromUtf8("\"a\\\"b\\\\c\\nd/é\""));
  EXPECT_EQ(ModelJSON::parseAnyValue("12")->toInt(), 12);
  EXPECT_EQ(ModelJSON::parseAnyValue("\"s\"")->toString(), "s");
  // Exactly one value is allowed. Put between brackets, "1,2" would be a valid array, so a parser
  // that wraps the text has to check for this.
  EXPECT_FALSE(ModelJSON::parseAnyValue("1,2"));
  EXPECT_FALSE(ModelJSON::parseAnyValue(""));
  EXPECT_FALSE(ModelJSON::parseAnyValue(" \n"));
  EXPECT_EQ(ModelJSON::parseAnyValue(" \t\r\n{\"a\":[1]}\n")->toObject().value("a").toArray().size(), 1);
  EXPECT_TRUE(ModelJSON::parseAnyValue("null")->isNull());
  EXPECT_FALSE(ModelJSON::parseAnyValue("Task 1: the details."));
  EXPECT_FALSE(ModelJSON::parseAnyValue("], [1"));
  EXPECT_FALSE(ModelJSON::parseAnyValue(QString::fromUtf8("\u00a01")));
}

// The canonical writer writes what the platform's compact writer writes, byte
// for byte: admitted encodings kept from before it must still compare equal.
QString randomText(QRandomGenerator& random) {
  // Characters with an escape of their own, others on either side of the limits between one, two
  // and three UTF-8 bytes, and surrogate halves, which may land alone or as a pair.
  static const QList<char16_t> units = {u'a', u'"', u'\\', u'/', 0x0, 0x1, 0x8, 0x9, 0xa, 0xc, 0xd, 0x1f, 0x20, 0x7f,
                                        0x80, 0xe9, 0x7ff, 0x800, 0x20ac, 0xd83d, 0xde00, 0xdbff, 0xdfff, 0xe000,
                                        0xfffe, 0xffff};
  // Mostly plain letters, as the writer takes eight of them at a time, with
  // the others anywhere among them.
  QString text;
  const int length = random.bounded(40);
  // Three draws in four give a letter from a to z, the fourth one of the units above. The length
  // runs from 0 to 39, so empty texts occur too.
  for (int i = 0; i < length; ++i)
    text.append(random.bounded(4) ? QChar(u'a' + random.bounded(26)) : QChar(units[random.bounded(units.size())]));
  return text;
}

// Builds a value of up to three members or elements per container. Below depth 3 the choice
// narrows to an atom or a text, which ends the recursion.
QJsonValue randomJsonValue(QRandomGenerator& random, int depth) {
  // Numbers chosen for their spelling: negative zero, values long enough for an exponent, 2^53+1,
  // which a double cannot hold, and infinity, which JSON has no form for and Qt writes as null.
  static const QList<QJsonValue> atoms = {0, -1, 12, 1.5, -0.0, 0.1, 1e15, 1e21, 1e300, 2.5e-8,
                                          qint64(9007199254740993LL), std::numeric_limits<double>::infinity(),
                                          true, false, QJsonValue(), QJsonValue(QJsonValue::Undefined)};
  switch (depth > 3 ? random.bounded(2) : random.bounded(4)) {
    case 0:
      return atoms[random.bounded(atoms.size())];
    case 1:
      return randomText(random);
    case 2: {
      QJsonArray array;
      for (int i = random.bounded(4); i > 0; --i) array.append(randomJsonValue(random, depth + 1));
      return array;
    }
    default: {
      QJsonObject object;
      // A name drawn twice replaces the earlier member, and inserting Undefined removes the name,
      // so the object can end up with fewer members than draws.
      for (int i = random.bounded(4); i > 0; --i) object.insert(randomText(random), randomJsonValue(random, depth + 1));
      return object;
    }
  }
}

TEST(ModelJSON, CanonicalWriterAgreesWithThePlatformWriter) {
  QRandomGenerator random(20261220);
  for (int round = 0; round < 3000; ++round) {
    const QJsonObject object{{"v", randomJsonValue(random, 0)}, {randomText(random), randomJsonValue(random, 0)}};
    const QByteArray platform = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // ASSERT stops at the first differing round, whose number is enough to find the value again as
    // the seed is fixed.
    ASSERT_EQ(ModelJSON::canonical(object), platform) << "round " << round;
    ASSERT_EQ(ModelJSON::canonical(QJsonArray{object, object.value("v")}),
              QJsonDocument(QJsonArray{object, object.value("v")}).toJson(QJsonDocument::Compact))
        << "round " << round;
    const QString text = randomText(random);
    // QJsonDocument takes only an array or object at the top, so the text is written inside an
    // array and the two brackets are cut off.
    const QByteArray wrapped = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    ASSERT_EQ(ModelJSON::stringLiteral(text), QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2))) << "round " << round;
  }
  // A long text: the writer's room for it is given back.
  const QByteArray long_ = ModelJSON::canonical(QJsonObject{{"t", QString(100'000, QChar(u'x'))}});
  // The text is 100,000 letters plus the 8 characters of {"t":""}. The capacity allowed below is
  // one and a half times that: 100,008 * 1.5 = 150,012.
  EXPECT_EQ(long_.size(), 100'008);
  EXPECT_LE(long_.capacity(), 150'012);
}

// A value written the way other clients write JSON: members in any order,
// white space between tokens, and each character or number in one of its
// spellings (escaped or not, "/" escaped, "1.0" for 1).
QByteArray looselyWritten(const QJsonValue& value, QRandomGenerator& random) {
  // Three of the seven entries are empty, so tokens often stand side by side as well.
  static const QList<QByteArray> spaces = {"", "", "", " ", "\n  ", "\t", "\r\n"};
  const auto space = [&] { return spaces[random.bounded(spaces.size())]; };
  const auto text = [&](const QString& string) {
    QByteArray out = "\"";
    for (qsizetype i = 0; i < string.size(); ++i) {
      const char16_t u = string[i].unicode();
      // True only on the first half of a proper pair; a half without its partner is written as a
      // single escape.
      const bool pair = QChar::isHighSurrogate(u) && i + 1 < string.size() && string[i + 1].isLowSurrogate();
      const int way = random.bounded(4);
      // Control characters must be escaped in JSON. Surrogates are escaped as well because the
      // last branch converts one unit at a time, and half a pair has no UTF-8 form.
      if (way == 0 || u < 0x20 || QChar::isSurrogate(u)) {
        // Setting bit 16 forces five hex digits, and mid(1) drops the first, which keeps the
        // leading zeros: 0x1f becomes 1001f and then 001f. Only the digits may be upper case,
        // never the u.
        out += (random.bounded(2) ? "\\u" + QByteArray::number(u | 0x10000, 16).mid(1) : "\\u" + QByteArray::number(u | 0x10000, 16).mid(1).toUpper());
        // Advancing i here uses up the second half, so the loop does not write it again.
        if (pair) out += "\\u" + QByteArray::number(string[++i].unicode() | 0x10000, 16).mid(1);
      } else if (u == u'"' || u == u'\\') {
        out += '\\' + QByteArray(1, char(u));
      } else if (u == u'/' && way == 1) {
        out += "\\/";
      } else {
        out += QString(string[i]).toUtf8();
      }
    }
    return out + "\"";
  };
  if (value.isObject()) {
    const QJsonObject object = value.toObject();
    QStringList keys = object.keys();
    // keys() returns the names sorted, so they are shuffled by swapping each place, from the last
    // down, with a random one at or before it.
    for (qsizetype i = keys.size() - 1; i > 0; --i) keys.swapItemsAt(i, random.bounded(int(i + 1)));
    QByteArray out = "{" + space();
    for (qsizetype i = 0; i < keys.size(); ++i)
      out += (i ? "," + space() : QByteArray()) + text(keys[i]) + space() + ":" + space() +
             looselyWritten(object.value(keys[i]), random) + space();
    return out + "}";
  }
  if (value.isArray()) {
    QByteArray out = "[" + space();
    const QJsonArray array = value.toArray();
    for (qsizetype i = 0; i < array.size(); ++i)
      out += (i ? "," + space() : QByteArray()) + looselyWritten(array[i], random) + space();
    return out + "]";
  }
  if (value.isString()) return text(value.toString());
  // The scalars that are left take Qt's spelling, again by way of an array whose brackets are
  // removed.
  const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  QByteArray plain = wrapped.mid(1, wrapped.size() - 2);
  // About a third of the numbers without a point or exponent get one: 12 turns into 12.0 or 12e0,
  // which the canonical form must undo.
  if (value.isDouble() && !plain.contains('.') && !plain.contains('e') && random.bounded(3) == 0)
    plain += random.bounded(2) ? ".0" : "e0";
  return plain;
}

// The encodings read from a body's own bytes are the writer's, byte for byte,
// whichever way the body was written: messages the reader cannot take as
// they are go through the writer.
TEST(ModelJSON, EncodingsReadFromTheBodyAgreeWithTheWriter) {
  QRandomGenerator random(20261221);
  int compared = 0;
  for (int round = 0; round < 1500; ++round) {
    QJsonArray messages;
    for (int i = random.bounded(5); i > 0; --i) {
      // Starting at depth 1 leaves one level less for nesting than in the writer's test.
      QJsonObject message{{"role", random.bounded(2) ? "tool" : "user"}, {"content", randomJsonValue(random, 1)}};
      if (random.bounded(2)) message.insert(randomText(random), randomJsonValue(random, 1));
      if (random.bounded(2)) message.insert("tool_call_id", QString("call_%1").arg(round));
      messages.append(message);
    }
    // The other members surround the messages, so the reader has to step over scalars and an array
    // to find the right one.
    const QJsonObject body{{"model", "m"}, {"stream", true}, {"messages", messages}, {"tools", QJsonArray{1, "x"}}};
    const QByteArray written[] = {QJsonDocument(body).toJson(QJsonDocument::Compact),
                                  QJsonDocument(body).toJson(QJsonDocument::Indented), looselyWritten(body, random),
                                  looselyWritten(body, random)};
    for (const QByteArray& bytes : written) {
      QJsonDocument document;
      try {
        document = readStrictJSONDocument(bytes);
      } catch (const JsonError&) {
        continue;  // a lone surrogate: no request gets this far
      }
      // Taken from the parsed document rather than from the messages built above, as
      // canonicalElements is handed this same array and must agree with it.
      const QJsonArray parsed = document.object().value("messages").toArray();
      QList<QByteArray> expected;
      for (const QJsonValue& message : parsed) expected.append(ModelJSON::canonical(message.toObject()));
      ASSERT_EQ(ModelJSON::canonicalElements(bytes, QLatin1StringView("messages"), parsed), expected)
          << "round " << round << ": " << bytes.constData();
      ++compared;
    }
  }
  // 1,500 rounds with four writings give 6,000 tries. The check makes sure that the refused bodies
  // have not left too little to compare.
  EXPECT_GT(compared, 1500);

  // Named cases: what only the writer may say, and bodies in odd shapes.
  const QByteArray cases[] = {
      R"({"messages":[{"role":"tool","content":"a\/b \u00e9 \u001F \u0000 1"}]})",
      R"({"messages":[{"b":-0,"a":[1.0,1e2,-12,0,123456789012345678,9007199254740993]}]})",
      R"({"messag\u0065s":[{"b":1,"a":2}], "messages ":[{"c":3}]})",
      R"({ "x" : { "messages" : [ {"z":1} ] } , "messages" : [ { "z" : { "y" : [ ] , "x" : { } } } , {} ] })",
      R"({"messages":[{"\u0061":1,"b":2},{"é":1,"e":2,"f":"ok"}]})",
      R"({"messages":[{"ctrl":"\b\f\n\r\t\u0001\u007f","s":"😀","deep":[[[[[[[[{"k":[]}]]]]]]]]}]})",
      R"({"messages":[]})",
  };
  for (const QByteArray& bytes : cases) {
    const QJsonArray parsed = readStrictJSONDocument(bytes).object().value("messages").toArray();
    QList<QByteArray> expected;
    for (const QJsonValue& message : parsed) expected.append(ModelJSON::canonical(message.toObject()));
    EXPECT_EQ(ModelJSON::canonicalElements(bytes, QLatin1StringView("messages"), parsed), expected) << bytes.constData();
  }
}

// Random JSON-like texts, many of them broken on purpose, judged by both
// readers and by Python's json module with duplicate detection.
QByteArray randomValue(QRandomGenerator& random, int depth) {
  static const QList<QByteArray> atoms = {"0", "-1", "12", "1.5", "2e3", "9007199254740991", "9007199254740992",
                                          "true", "false", "null", "\"a\"", "\"b\"", "\"\\u0061\"", "\"\\ud83d\\ude00\"",
                                          "\"\\ud83d\"", "\"\xc3\xa9\"", "\"\\n\"", "01", "-", "\"\\q\""};
  // Kinds 0 and 1 both mean an atom, so half the draws end there, and beyond depth 4 all of them
  // do.
  const int kind = depth > 4 ? 0 : random.bounded(4);
  if (kind <= 1) return atoms[random.bounded(atoms.size())];
  const int n = random.bounded(4);
  QByteArray out;
  if (kind == 2) {
    out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + randomValue(random, depth + 1);
    return out + "]";
  }
  // The first and third spell the same name, so a repeat can show up only after decoding. With
  // three distinct names and up to three members, repeats are frequent.
  static const QList<QByteArray> keys = {"\"a\"", "\"b\"", "\"\\u0061\"", "\"c\""};
  out = "{";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + keys[random.bounded(keys.size())] + ":" + randomValue(random, depth + 1);
  return out + "}";
}

// One text in five loses a byte and one in five gains one; the other three stay as they were.
QByteArray mutate(QByteArray text, QRandomGenerator& random) {
  // The escaped backslash is followed by a plain digit 0, not a zero byte. The last byte is
  // invalid anywhere in UTF-8.
  static const QByteArray alphabet = "{}[],:\" \t\\0-e.\xff";
  switch (random.bounded(5)) {
    case 0:
      if (!text.isEmpty()) text.remove(random.bounded(text.size()), 1);
      break;
    case 1:
      // The bound is size + 1 so that the byte can also go at the very end, and so that an empty
      // text still has one valid place.
      text.insert(random.bounded(text.size() + 1), alphabet[random.bounded(alphabet.size())]);
      break;
    default:
      break;
  }
  return text;
}

TEST(StrictJSON, AgreesWithPythonOnGeneratedInputs) {
  const QString python = QStandardPaths::findExecutable("python3");
  ASSERT_FALSE(python.isEmpty());
  QRandomGenerator random(20261217);
  QList<QByteArray> inputs;
  for (int i = 0; i < 3000; ++i) {
    QByteArray text = "{\"k\":" + randomValue(random, 0) + "}";
    // Every third input keeps the object around it. The others are bare values, which object must
    // refuse unless an object happens to be drawn.
    if (i % 3) text = randomValue(random, 0);
    inputs.append(mutate(text, random));
  }
  QByteArray request;
  for (const QByteArray& input : inputs) {
    // Base64 keeps line breaks and invalid bytes in an input from disturbing the request, which
    // has one question per line.
    request += "object " + input.toBase64() + "\n";
    request += "document " + input.toBase64() + "\n";
  }
  QProcess reference;
  reference.start(python, {SYLVARIN_STRICT_JSON_REFERENCE});
  ASSERT_TRUE(reference.waitForStarted());
  reference.write(request);
  // Closing the channel gives the script its end of input; a script that reads to the end would
  // otherwise wait until the timeout.
  reference.closeWriteChannel();
  ASSERT_TRUE(reference.waitForFinished(60'000));
  const QList<QByteArray> verdicts = reference.readAllStandardOutput().split('\n');
  // Input i has its answers at 2 * i and 2 * i + 1, so a short reply must stop the test before the
  // loop indexes past the list. The list may be longer, as a final newline adds an empty piece.
  ASSERT_GE(verdicts.size(), 2 * inputs.size());
  int accepted = 0;
  for (qsizetype i = 0; i < inputs.size(); ++i) {
    const bool object = StrictJSON::object(inputs[i]);
    const bool document = StrictJSON::document(inputs[i]);
    // Only the exact answer "1" counts as accepted; any other line is taken as a refusal.
    EXPECT_EQ(object, verdicts[2 * i] == "1") << "object: " << inputs[i].toStdString();
    EXPECT_EQ(document, verdicts[2 * i + 1] == "1") << "document: " << inputs[i].toStdString();
    accepted += object;
  }
  // The generator must exercise both outcomes.
  EXPECT_GT(accepted, 100);
  // Of the 3,000 inputs more than 100 must be accepted and more than 100 refused, or agreement
  // would say little.
  EXPECT_LT(accepted, inputs.size() - 100);
}

}  // namespace
}  // namespace sylvarin
