/*
 * Feeds a mail reader scripted service replies and checks the conversation list, the threaded rows
 * and the two separate error texts it ends up with. Loading a first page also opens the first
 * conversation and fetches its mails, so a load usually needs a reply scripted for both. Further
 * pages are asked for with an offset and the snapshot token of the earlier page; when they no
 * longer fit, the reader must start over without showing an error. Where timing matters, a reply
 * is held back, the reader is moved on or closed, and the late reply must then change nothing.
 */
#include "mailboxes/entity_mail_reader.h"

#include "mail_script.h"
#include "platform/spawn.h"

#include <gtest/gtest.h>

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

const QString entity = QStringLiteral("7d2c9f8e-1b2a-4c3d-8e9f-0a1b2c3d4e5f");
const QString base = QStringLiteral("/api/clients/") + entity;
// Both tokens are well formed, 64 lowercase hex digits, and differ only in value. A further page
// that carries tokenB after a first page with tokenA therefore stands for changed history, not for
// a malformed token.
const QString tokenA = QString(64, u'a');
const QString tokenB = QString(64, u'b');

QString conversations(const QString& query = {}) { return base + "/mail-conversations" + (query.isEmpty() ? "" : "?" + query); }
QString mails(const QString& query) { return base + "/mails?" + query; }

QJsonArray convs(const QStringList& ids) {
  QJsonArray a;
  for (const QString& id : ids) a.append(QJsonObject{{"id", id}, {"subject", "Subject " + id}, {"last_at", 1.7e9}});
  return a;
}
// An undefined next leaves the key out, while QJsonValue::Null writes an explicit null; the reader
// has to take both as the last page.
QJsonObject convPage(const QStringList& ids, QJsonValue next = QJsonValue::Undefined, const QString& token = tokenA) {
  QJsonObject o{{"snapshot", token}, {"conversations", convs(ids)}, {"connected", true}, {"complete", true}};
  if (!next.isUndefined()) o["next"] = next;
  return o;
}
// The ids are wrapped the same way in both headers, so mail("m2", "m1") answers "<m1@x>", the
// message_id of mail("m1"). Without a reply the mail is a root of the tree.
QJsonObject mail(const QString& id, const QString& reply = {}, double at = 0) {
  return {{"id", id}, {"message_id", "<" + id + "@x>"}, {"in_reply_to", reply.isEmpty() ? "" : "<" + reply + "@x>"},
          {"sent_at", at}, {"sender", "S " + id}, {"to", "t@x"}};
}
QJsonObject mailPage(const QJsonArray& items, QJsonValue next = QJsonValue::Undefined, const QString& token = tokenA) {
  QJsonObject o{{"snapshot", token}, {"mails", items}};
  if (!next.isUndefined()) o["next"] = next;
  return o;
}

// Writes the visible rows as id:depth/replies. The count covers direct replies only: in a chain
// m1, m2, m3 the root reads "m1:0/1", and a collapsed row still shows its count.
QStringList rowIds(const EntityMailReader& r) {
  QStringList ids;
  for (const auto& m : r.messages()) ids.append(m.id() + ":" + QString::number(m.depth) + "/" + QString::number(m.replies));
  return ids;
}

// The reader is built from the script's cloud, so script has to be declared first: members are
// constructed in this order and destroyed in reverse.
struct EntityMailReading : ::testing::Test {
  MailScript script;
  EntityMailReader reader{script.fake.cloud, entity};
};

// The valid token joins 0 and f, the two ends of the hex digits. The bad ones differ from it in
// one respect, such as one character too few or a single capital F.
TEST(EntityMailReaderChecks, SnapshotTokens) {
  const QString good = QString(32, u'0') + QString(32, u'f');
  const struct {
    const char* name;
    QJsonValue value;
    bool ok;
  } cases[] = {
      {"64 lowercase", good, true},
      {"63", good.left(63), false},
      {"65", good + "0", false},
      {"uppercase hex", good.left(63) + "F", false},
      {"not hex", good.left(63) + "g", false},
      {"number", 5, false},
      {"missing", QJsonValue::Undefined, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok)
      EXPECT_EQ(EntityMailReader::snapshot(c.value), good);
    else
      EXPECT_EQ(errorText([&] { EntityMailReader::snapshot(c.value); }), "Could not verify mail history. Reload it.");
  }
}

// The second argument is the offset the page was asked at, and a next offset must lie beyond it: 6
// after 5 is taken, 5 after 5 fails, because it would fetch the same page again without end.
// Absent and null mean there is no further page, which is not an error.
TEST(EntityMailReaderChecks, NextOffsets) {
  const struct {
    const char* name;
    QJsonValue value;
    int after;
    std::optional<int> expected;
    bool fails;
  } cases[] = {
      {"absent", QJsonValue::Undefined, 0, std::nullopt, false},
      {"null", QJsonValue::Null, 5, std::nullopt, false},
      {"greater", 6, 5, 6, false},
      {"equal to the offset", 5, 5, std::nullopt, true},
      {"0 on a first page", 0, 0, std::nullopt, true},
      {"smaller", 3, 5, std::nullopt, true},
      {"text", "5", 0, std::nullopt, true},
      {"fraction", 5.5, 0, std::nullopt, true},
      {"Boolean", true, 0, std::nullopt, true},
  };
  // For a failing case the expected offset is not looked at, only the error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fails)
      EXPECT_EQ(errorText([&] { EntityMailReader::next(c.value, c.after); }), "Could not finish loading mail history.");
    else
      EXPECT_EQ(EntityMailReader::next(c.value, c.after), c.expected);
  }
}

// The From and To lines stay even when they are empty, whereas Cc appears only when it has a
// value. Lists are joined with a comma, and a recipient of an unexpected type reads as empty
// instead of failing.
TEST(EntityMailReaderChecks, Addresses) {
  const struct {
    const char* name;
    QJsonObject mail;
    QString text;
  } cases[] = {
      {"array to, empty cc", {{"sender", "A"}, {"to", QJsonArray{"b@x", "c@x"}}, {"cc", ""}}, "From: A\nTo: b@x, c@x"},
      {"text to and cc", {{"sender", "A"}, {"to", "b@x"}, {"cc", QJsonArray{"d@x"}}}, "From: A\nTo: b@x\nCc: d@x"},
      {"nothing", {}, "From: \nTo: "},
      {"to of another type", {{"sender", "A"}, {"to", 5}}, "From: A\nTo: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EntityMailReader::addresses(CloudRecord(c.mail)), c.text);
  }
}

// m2 answers m1 and m3 answers m2, while m4 is a second root. Replies start collapsed, so only the
// roots show at first, and expanding m1 reveals m2 but not yet m3.
TEST_F(EntityMailReading, FirstPageOpensTheFirstConversationAndThreadsIt) {
  script.add(conversations(), convPage({"c1", "c2"}, 2));
  script.add(mails("conversation=c1"),
             mailPage({mail("m1", {}, 1), mail("m2", "m1", 2), mail("m3", "m2", 3), mail("m4", {}, 4)}));
  runSync(reader.load(false));
  EXPECT_EQ(reader.selected(), "c1");
  EXPECT_EQ(reader.listNext(), 2);
  EXPECT_EQ(reader.error(), "");
  EXPECT_FALSE(reader.listLoading());
  EXPECT_FALSE(reader.threadLoading());
  EXPECT_EQ(rowIds(reader), (QStringList{"m1:0/1", "m4:0/0"}));
  reader.toggle("m1");
  EXPECT_EQ(rowIds(reader), (QStringList{"m1:0/1", "m2:1/1", "m4:0/0"}));
  reader.toggle("m2");
  EXPECT_EQ(rowIds(reader), (QStringList{"m1:0/1", "m2:1/1", "m3:2/0", "m4:0/0"}));
  // Collapsing m2 hides m3 beneath it and leaves m1 expanded.
  reader.toggle("m2");
  EXPECT_EQ(rowIds(reader), (QStringList{"m1:0/1", "m2:1/1", "m4:0/0"}));
}

// The replies on the second page belong to mails of the first: m3 answers m2 and m4 answers m1.
// Threading the new page alone would turn them into roots; threading both together raises m1 from
// one reply to two. m3 stays hidden because m2 was not expanded.
TEST_F(EntityMailReading, FurtherMessagesPageRethreadsTheWholeConversationAndKeepsExpansion) {
  script.add(conversations(), convPage({"c1"}));
  script.add(mails("conversation=c1"), mailPage({mail("m1", {}, 1), mail("m2", "m1", 2)}, 2));
  script.add(mails("conversation=c1&offset=2&snapshot=" + tokenA), mailPage({mail("m3", "m2", 3), mail("m4", "m1", 4)}));
  runSync(reader.load(false));
  reader.toggle("m1");
  runSync(reader.open("c1", true));
  EXPECT_EQ(rowIds(reader), (QStringList{"m1:0/2", "m2:1/1", "m4:1/0"}));
  EXPECT_EQ(reader.messageNext(), std::nullopt);
  EXPECT_TRUE(reader.expanded().contains("m1"));
}

// A page may hold at most 50 conversations or 20 mails. One item more refuses the whole page; it
// is not cut down to the limit.
TEST_F(EntityMailReading, PageBoundsAndFaultsOfFirstPages) {
  QStringList fifty, fiftyOne;
  for (int i = 0; i < 51; ++i) (i < 50 ? fifty : fiftyOne).append(QString::number(i));
  // The extra id differs from the fifty others, so only the count can cause the error, not a
  // duplicate.
  fiftyOne = fifty + QStringList{"x"};
  // The offset 3 would be valid by itself on a first page; it is refused because the page brought
  // no conversations.
  QJsonObject emptyWithNext = convPage({}, 3);
  // Other clients write mail: a row without an id, or no object, costs only
  // itself.
  QJsonObject missingId = convPage({"a"});
  // toArray gives a separate array, so the changed rows must be put back into the page below.
  QJsonArray withHostile = missingId["conversations"].toArray();
  withHostile.prepend(QJsonObject{{"subject", "no id"}});
  withHostile.append(5);
  withHostile.append(QJsonObject{{"id", 9}});
  missingId["conversations"] = withHostile;
  const struct {
    const char* name;
    QJsonObject page;
    QString error;
  } cases[] = {
      {"50 conversations", convPage(fifty), ""},
      {"51 conversations", convPage(fiftyOne), "Could not read mail conversations."},
      {"uppercase snapshot", convPage({"a"}, QJsonValue::Undefined, QString(64, u'A')), "Could not verify mail history. Reload it."},
      {"duplicate id", convPage({"a", "a"}), "Mail history changed."},
      {"hostile rows beside a good one", missingId, ""},
      {"next with an empty page", emptyWithNext, "Could not finish loading conversations."},
      {"next 0 on a first page", convPage({"a"}, 0), "Could not finish loading mail history."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailScript s;
    EntityMailReader r(s.fake.cloud, entity);
    s.add(conversations(), c.page);
    // This reply serves the case with 50 conversations, whose first id is 0. The loop checks only
    // the list's own error, so the mails of other conversations need no script.
    s.add(mails("conversation=0"), mailPage({}));
    runSync(r.load(false));
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(r.listLoading());
  }

  QJsonArray twenty;
  for (int i = 0; i < 20; ++i) twenty.append(mail(QStringLiteral("m%1").arg(i)));
  QJsonArray twentyOne = twenty;
  twentyOne.append(mail("extra"));
  // These mails are all roots and so visible without expanding, which makes the row count equal
  // the page size. An oversized page reports through threadError and leaves no rows.
  for (const auto& [items, error] : {std::pair{twenty, QString()}, std::pair{twentyOne, QStringLiteral("Could not read this conversation.")}}) {
    MailScript s;
    EntityMailReader r(s.fake.cloud, entity);
    s.add(conversations(), convPage({"c"}));
    s.add(mails("conversation=c"), mailPage(items));
    runSync(r.load(false));
    EXPECT_EQ(r.threadError(), error);
    EXPECT_EQ(r.messages().size(), error.isEmpty() ? 20 : 0);
  }
}

// Three signs of changed history are treated alike: another snapshot token, a conversation that
// was already loaded, and a 409 from the service. The reader then asks for the first page again
// and replaces the list, so c1 and c2 are gone and n1 is opened.
TEST_F(EntityMailReading, ConflictOnFurtherConversationsPageRestartsSilently) {
  const struct {
    const char* name;
    QJsonObject further;
    bool serviceConflict;
  } cases[] = {
      {"changed snapshot", convPage({"c3"}, QJsonValue::Undefined, tokenB), false},
      {"id already loaded", convPage({"c1"}), false},
      {"service 409", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailScript s;
    EntityMailReader r(s.fake.cloud, entity);
    s.add(conversations(), convPage({"c1", "c2"}, 2));
    s.add(mails("conversation=c1"), mailPage({mail("m1")}));
    if (c.serviceConflict)
      s.addRaw(conversations("offset=2&snapshot=" + tokenA), 409, R"({"error":"Mail history changed."})");
    else
      s.add(conversations("offset=2&snapshot=" + tokenA), c.further);
    // The same path was scripted once above. The first reply answers the initial load and this one
    // the restart, which sends neither offset nor snapshot.
    s.add(conversations(), convPage({"n1"}, QJsonValue::Null, tokenB));
    s.add(mails("conversation=n1"), mailPage({mail("z1")}, QJsonValue::Undefined, tokenB));
    runSync(r.load(false));
    // Needs the load before it, which supplied the offset 2 and tokenA that this request carries.
    runSync(r.load(true));
    EXPECT_EQ(r.error(), "");
    ASSERT_EQ(r.conversations().size(), 1);
    EXPECT_EQ(r.conversations()[0].id(), "n1");
    EXPECT_EQ(r.selected(), "n1");
    EXPECT_EQ(rowIds(r), QStringList{"z1:0/0"});
    EXPECT_FALSE(r.listLoading());
  }
  // A 409 on a first page is shown.
  MailScript s;
  // With no further page involved there is nothing to start over from, so the service's own text
  // reaches the owner.
  EntityMailReader r(s.fake.cloud, entity);
  s.addRaw(conversations(), 409, R"({"error":"Busy rebuilding."})");
  runSync(r.load(false));
  EXPECT_EQ(r.error(), "Busy rebuilding.");
}

// The second page comes with tokenB while the first had tokenA. The conversation is fetched anew
// from its start, and the expansion of m1 is dropped together with the mails it referred to.
TEST_F(EntityMailReading, ConflictOnFurtherMessagesPageReloadsTheConversationCollapsed) {
  script.add(conversations(), convPage({"c1"}));
  script.add(mails("conversation=c1"), mailPage({mail("m1", {}, 1), mail("m2", "m1", 2)}, 2));
  script.add(mails("conversation=c1&offset=2&snapshot=" + tokenA), mailPage({mail("m3")}, QJsonValue::Undefined, tokenB));
  script.add(mails("conversation=c1"), mailPage({mail("n1", {}, 1)}, QJsonValue::Undefined, tokenB));
  runSync(reader.load(false));
  reader.toggle("m1");
  runSync(reader.open("c1", true));
  EXPECT_EQ(reader.threadError(), "");
  EXPECT_TRUE(reader.expanded().isEmpty());
  EXPECT_EQ(rowIds(reader), QStringList{"n1:0/0"});
}

TEST_F(EntityMailReading, LateResultOfAnOvertakenConversationIsIgnored) {
  script.add(conversations(), convPage({"A", "B"}));
  script.add(mails("conversation=A"), mailPage({mail("a1")}), true);
  script.add(mails("conversation=B"), mailPage({mail("b1")}));
  spawn(reader.load(false));
  // Waits until the request for A is really under way; opening B earlier would not put the two in
  // competition.
  ASSERT_TRUE(spinUntil([&] { return script.fake.network->heldCount() == 1; }));
  runSync(reader.open("B", false));
  EXPECT_EQ(rowIds(reader), QStringList{"b1:0/0"});
  script.fake.network->releaseHeld(FakeResponse::json(200, QJsonDocument(mailPage({mail("a1")})).toJson()));
  // The condition is never met, so this simply runs the event loop for 200 ms and gives a wrongly
  // applied reply the time to show.
  spinUntil([] { return false; }, 200);
  EXPECT_EQ(reader.selected(), "B");
  EXPECT_EQ(rowIds(reader), QStringList{"b1:0/0"});
  EXPECT_EQ(reader.threadError(), "");
  EXPECT_FALSE(reader.threadLoading());
}

// Closing has to clear the loading flags at once, without waiting for the outstanding request.
TEST_F(EntityMailReading, CloseDuringLoadClearsFlagsAndLateRepliesChangeNothing) {
  script.add(conversations(), convPage({"A"}), true);
  spawn(reader.load(false));
  ASSERT_TRUE(spinUntil([&] { return script.fake.network->heldCount() == 1; }));
  EXPECT_TRUE(reader.listLoading());
  reader.close();
  EXPECT_FALSE(reader.listLoading());
  EXPECT_FALSE(reader.threadLoading());
  script.fake.network->releaseHeld(FakeResponse::json(200, QJsonDocument(convPage({"A"})).toJson()));
  spinUntil([] { return false; }, 200);
  EXPECT_TRUE(reader.conversations().isEmpty());
  EXPECT_FALSE(reader.listLoading());
  // Still a single request: the late list did not go on to open conversation A.
  EXPECT_EQ(script.seen.size(), 1);
}

// Each row carries its own mail's body and that body's UTF-8 size, read
// beside the reply tree, through a further page and expanded replies.
TEST_F(EntityMailReading, EachRowCarriesItsMailsBodyAndSize) {
  // One character of four UTF-8 bytes that takes two QChars, so a size taken from the string's
  // length would be wrong.
  const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");
  // The sizes count bytes, not characters. The text of m5 has five one-byte characters, two of two
  // bytes, one of three and one of four: 5 + 4 + 3 + 4 = 16. For m7 it is 350000 times 3. A
  // missing body or one that is not text counts as empty.
  const struct {
    const char* id;
    QJsonValue body;
    QString text;
    qint64 bytes;
  } cases[] = {
      {"m1", QJsonValue::Undefined, "", 0},
      {"m2", "", "", 0},
      {"m3", 42, "", 0},
      {"m4", "Hello", "Hello", 5},
      {"m5", QString::fromUtf8("Gr\xC3\xBC\xC3\x9F\x65 \xE4\xB8\xAD ") + pair, QString::fromUtf8("Gr\xC3\xBC\xC3\x9F\x65 \xE4\xB8\xAD ") + pair, 16},
      {"m6", QString(4097, u'a'), QString(4097, u'a'), 4097},
      {"m7", QString(350000, QChar(0x4E2D)), QString(350000, QChar(0x4E2D)), 1050000},
  };
  // The chain is cut between m4 and m5, so m5 answers a mail from the page before.
  QJsonArray first, second;
  for (int i = 0; i < 7; ++i) {
    // m1 is the root; every other mail answers the one before it.
    QJsonObject m = mail(cases[i].id, i == 0 ? QString() : QString(cases[i - 1].id), i + 1);
    if (!cases[i].body.isUndefined()) m["body"] = cases[i].body;
    (i < 4 ? first : second).append(m);
  }
  script.add(conversations(), convPage({"c1"}));
  script.add(mails("conversation=c1"), mailPage(first, 4));
  script.add(mails("conversation=c1&offset=4&snapshot=" + tokenA), mailPage(second));
  runSync(reader.load(false));
  runSync(reader.open("c1", true));
  // Goes from the root downwards, opening one level at a time until row i is the mail of case i.
  for (const auto& c : cases) reader.toggle(c.id);
  ASSERT_EQ(rowIds(reader), (QStringList{"m1:0/1", "m2:1/1", "m3:2/1", "m4:3/1", "m5:4/1", "m6:5/1", "m7:6/0"}));
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(cases[i].id);
    const EntityMailReader::VisibleMessage& row = reader.messages().at(i);
    ASSERT_TRUE(row.body);
    EXPECT_EQ(row.body->text, cases[i].text);
    EXPECT_EQ(row.body->text, EntityMailReader::body(row.mail).text);
    EXPECT_EQ(row.body->utf8Bytes, cases[i].bytes);
  }
  // Rows of the same mail share one body: a collapse and an expand read nothing again.
  const std::shared_ptr<const EntityMailReader::Body> kept = reader.messages().at(6).body;
  // m2 to m6 stay expanded while m1 is collapsed, so m7 returns to index 6. Comparing the pointers
  // shows it is the same object, and holding kept rules out a new body at a reused address.
  reader.toggle("m1");
  reader.toggle("m1");
  EXPECT_EQ(reader.messages().at(6).body, kept);
}

// A reply for a conversation the owner has left meanwhile brings none of
// its bodies.
TEST_F(EntityMailReading, ALateConversationsBodiesAreNotShown) {
  // The two bodies differ, so a body of A attached to a row of B would be noticed even if the row
  // ids were right.
  QJsonObject a1 = mail("a1");
  a1["body"] = "from A";
  QJsonObject b1 = mail("b1");
  b1["body"] = "from B";
  script.add(conversations(), convPage({"A", "B"}));
  script.add(mails("conversation=A"), mailPage({a1}), true);
  script.add(mails("conversation=B"), mailPage({b1}));
  spawn(reader.load(false));
  ASSERT_TRUE(spinUntil([&] { return script.fake.network->heldCount() == 1; }));
  runSync(reader.open("B", false));
  script.fake.network->releaseHeld(FakeResponse::json(200, QJsonDocument(mailPage({a1})).toJson()));
  spinUntil([] { return false; }, 200);
  ASSERT_EQ(rowIds(reader), QStringList{"b1:0/0"});
  ASSERT_TRUE(reader.messages().at(0).body);
  EXPECT_EQ(reader.messages().at(0).body->text, "from B");
}

TEST_F(EntityMailReading, ToggleAfterAReloadIndexesNothingStale) {
  script.add(conversations(), convPage({"c1"}));
  script.add(mails("conversation=c1"), mailPage({mail("m1"), mail("m2", "m1")}));
  runSync(reader.load(false));
  // The second load is held, which leaves the reader between emptying its messages and receiving
  // the new list.
  script.add(conversations(), convPage({}), true);
  spawn(reader.load(false));
  ASSERT_TRUE(spinUntil([&] { return script.fake.network->heldCount() == 1; }));
  reader.toggle("m1");  // the old tree must not index the emptied message list
  EXPECT_TRUE(reader.messages().isEmpty());
  script.fake.network->releaseHeld(FakeResponse::json(200, QJsonDocument(convPage({})).toJson()));
  ASSERT_TRUE(spinUntil([&] { return !reader.listLoading(); }));
  // The new list is empty, so the earlier selection of c1 must not survive.
  EXPECT_EQ(reader.selected(), std::nullopt);
  EXPECT_EQ(reader.error(), "");
}

// Slash and question mark have to be escaped, or this id would lead the request out of the clients
// path and add a query.
TEST(EntityMailReaderPaths, TheEntityIdIsOneEncodedSegment) {
  MailScript s;
  EntityMailReader r(s.fake.cloud, "../sessions?x=1");
  runSync(r.load(false));
  ASSERT_EQ(s.seen.size(), 1);
  EXPECT_EQ(s.seen[0].toStdString(), "/api/clients/..%2Fsessions%3Fx=1/mail-conversations");
}

}  // namespace
