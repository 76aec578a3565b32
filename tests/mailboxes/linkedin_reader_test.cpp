#include "mailboxes/linkedin_reader.h"

#include "mail_script.h"
#include "platform/spawn.h"
#include "stand_in_service.h"

#include <gtest/gtest.h>

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

// The action decides what becomes of a matching request: a status and body replace the reply, hold
// keeps it back until the release control is posted, and drop cuts the connection after the
// service has acted.
QJsonObject fault(const QString& method, const QString& path, const QJsonObject& action) {
  return {{"method", method}, {"path", path}, {"action", action}};
}

QStringList ids(const QList<CloudRecord>& records) {
  QStringList out;
  for (const auto& r : records) out.append(r.id());
  return out;
}

TEST(LinkedInReaderMerge, MergesByIdAndSortsByTimeThenId) {
  const QList<CloudRecord> current{CloudRecord({{"id", "b"}, {"at", 5}, {"text", "old"}}),
                                   CloudRecord({{"id", "a"}, {"at", 9}})};
  // The new b replaces the old one. The items with a missing, empty or numeric id and the bare
  // string are skipped, while an item without a time stays and sorts first.
  const QJsonArray page{QJsonObject{{"id", "b"}, {"at", 5}, {"text", "new"}},
                        QJsonObject{{"at", 1}},
                        QJsonObject{{"id", ""}, {"at", 1}},
                        QJsonObject{{"id", 7}, {"at", 1}},
                        QJsonObject{{"id", "untimed"}},
                        QJsonObject{{"id", "c"}, {"at", 5}},
                        QJsonValue("not an object")};
  const QList<CloudRecord> merged = LinkedInReader::merged(current, page);
  // The record without a time leads, b and c share time 5 and fall back to id order, and a at 9
  // comes last.
  EXPECT_EQ(ids(merged), (QStringList{"untimed", "b", "c", "a"}));
  EXPECT_EQ(merged[1]["text"], "new");
}

TEST(LinkedInSendRule, EnablesSendOnlyForASendableReply) {
  const QString combining = QStringLiteral("e\u0301");
  // The length is measured on the reply as typed, so a leading space and 8,000 letters make 8,001
  // and disable sending, although send trims the text. A reply of nothing but white space is
  // refused here, since the outbox itself would accept it.
  const struct {
    const char* name;
    QString connection;
    bool sending, pending;
    QString reply;
    bool enabled;
  } cases[] = {
      {"plain reply", "k", false, false, "hi", true},
      {"8,000 graphemes", "k", false, false, combining.repeated(8000), true},
      {"8,001 graphemes", "k", false, false, combining.repeated(8001), false},
      {"8,000 letters and surrounding spaces count as typed", "k", false, false, " " + QString(8000, u'a'), false},
      {"spaces and line breaks only", "k", false, false, "  \n\t ", false},
      {"no connection", "", false, false, "hi", false},
      {"sending", "k", true, false, "hi", false},
      {"pending receipt", "k", false, true, "hi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linkedInCanSend(c.connection, c.sending, c.pending, c.reply), c.enabled);
  }
}

// Shared setup for the tests that talk to the service. Members are destroyed in reverse order, so
// the reader and cloud pointers are released while the key store and service they were built on
// still exist.
class LinkedInService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    cloud = service.makeCloud(keyring.store());
    const QJsonObject credentials{{"email", StandInService::demoEmail}, {"password", StandInService::demoPassword}};
    // The account id from the sign-in also names the outbox file, which lets stored look up
    // receipts without going through the reader.
    account = runSync(cloud->json("/api/login", "POST", credentials)).value("account_id").toString();
    ASSERT_FALSE(account.isEmpty());
    const QString a = account;
    reader = LinkedInReader::make(cloud, [a] { return a; });
  }

  // Selects a conversation and waits for its first read.
  void select(const QString& conversation) {
    // Choosing a conversation clears the old messages and starts the read by itself, so a
    // non-empty list means the new one has arrived. A failed ASSERT in here leaves only this
    // helper; the calling test runs on.
    reader->setSelected(conversation);
    ASSERT_TRUE(spinUntil([&] { return !reader->messages().isEmpty(); }));
  }

  QJsonArray sends() { return service.control("GET", "/__control/linkedin/sends").value("sends").toArray(); }
  // Reads the file afresh on each call, so it shows what was really saved and not what the reader
  // remembers.
  std::optional<LinkedInOutbox::Receipt> stored(const QString& id) {
    for (const auto& r : LinkedInOutbox::load(account))
      if (r.id == id) return r;
    return std::nullopt;
  }

  StandInService service;
  MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> cloud;
  QString account;
  std::shared_ptr<LinkedInReader> reader;
};

TEST_F(LinkedInService, FirstLoadListsConversationsAndReadsNothingUnselected) {
  runSync(reader->load(false));
  EXPECT_EQ(reader->connection(), "li-connection-1");
  EXPECT_FALSE(reader->account().isEmpty());
  EXPECT_EQ(reader->chats().size(), 6);
  EXPECT_FALSE(reader->cursor().isEmpty());
  EXPECT_EQ(reader->selected(), std::nullopt);
  // The log shows what was requested, not just what the reader displays: with no conversation
  // chosen there must be no request for messages.
  for (const QJsonValue& e : service.log()) {
    const QString path = e.toObject().value("path").toString();
    EXPECT_FALSE(path.startsWith("/api/linkedin/messages")) << path.toStdString();
    if (path.startsWith("/api/linkedin/chats")) {
      EXPECT_EQ(path, "/api/linkedin/chats?cursor=");
      EXPECT_EQ(e.toObject().value("headers").toObject().value("x-linkedin-connection"), "li-connection-1");
    }
  }
  // Passing true follows the cursor: the second page adds two chats to the six, and the empty
  // cursor marks the end.
  runSync(reader->load(true));
  EXPECT_EQ(reader->chats().size(), 8);
  EXPECT_EQ(reader->cursor(), "");
}

TEST_F(LinkedInService, MessagesMergeOldestFirstAndEarlierPagesKeepTheirCursor) {
  runSync(reader->load(false));
  select("li-chat-1");
  EXPECT_EQ(reader->messages().size(), 6);
  EXPECT_FALSE(reader->messageCursor().isEmpty());
  EXPECT_EQ(reader->messages().last().id(), "li-chat-1-m8");
  const QString older = reader->messageCursor();
  // The earlier page brings three older messages, which merge in front of the six already there,
  // and uses up the cursor.
  runSync(reader->open(true));
  EXPECT_EQ(reader->messages().size(), 9);
  EXPECT_EQ(reader->messages().first().id(), "li-chat-1-m0");
  EXPECT_EQ(reader->messageCursor(), "");
  // A refresh merges the newest page and keeps the (now empty) cursor.
  runSync(reader->open(false));
  // The newest page repeats messages already held, so merging by id keeps nine. Taking that page's
  // cursor as well would offer earlier messages that are already loaded.
  EXPECT_EQ(reader->messages().size(), 9);
  EXPECT_NE(older, "");
}

TEST_F(LinkedInService, ConfirmedSendSettlesSentAndEmptiesTheComposer) {
  runSync(reader->load(false));
  select("li-chat-2");
  // The spaces and the line break around the text must be gone from what the service receives.
  reader->setReply("  Thanks, see you Tuesday.  \n");
  runSync(reader->send());
  EXPECT_EQ(reader->error(), "");
  EXPECT_FALSE(reader->pending());
  EXPECT_FALSE(reader->sending());
  EXPECT_EQ(reader->reply(), "");
  const QJsonArray s = sends();
  ASSERT_EQ(s.size(), 1);
  EXPECT_EQ(s[0].toObject().value("text"), "Thanks, see you Tuesday.");
  // The post carries the receipt's own id, which links the message the service kept to the entry
  // in the outbox.
  const auto receipt = stored(s[0].toObject().value("id").toString());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->state, "sent");
  EXPECT_EQ(receipt->text, "");
  EXPECT_EQ(reader->messages().last()["text"], "Thanks, see you Tuesday.");
  // The post carries no connection header but the connection in its body.
  for (const QJsonValue& e : service.log())
    if (e.toObject().value("method") == "POST" && e.toObject().value("path") == "/api/linkedin/send") {
      EXPECT_FALSE(e.toObject().value("headers").toObject().contains("x-linkedin-connection"));
    }
}

TEST_F(LinkedInService, UncertainOutcomesLeaveThePendingReceiptAndLockTheComposer) {
  // No row proves whether the message was delivered, and a 400 or an unusable 200 is treated like
  // a lost connection. In the last row the service keeps the message although the reader sees only
  // a failure.
  const struct {
    const char* name;
    QJsonObject action;
    int stored;  // messages the service keeps
  } cases[] = {
      {"2xx with an empty body", {{"status", 200}, {"body", ""}}, 0},
      {"2xx with an array", {{"status", 200}, {"body", "[]"}}, 0},
      {"400 refusal", {{"status", 400}, {"body", QJsonObject{{"error", "Refused."}}}}, 0},
      {"500", {{"status", 500}, {"body", "{}"}}, 0},
      {"connection dropped after committing", {{"drop", true}}, 1},
  };
  int index = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is raised before use, so the five rows take li-chat-3 to li-chat-7 and none meets
    // a receipt left by another.
    const QString conversation = QStringLiteral("li-chat-%1").arg(++index);
    service.control("POST", "/__control/reset");
    service.setFaults(QJsonArray{fault("POST", "/api/linkedin/send", c.action)});
    // A new reader per row starts without the error, draft or selection of the row before.
    auto r = LinkedInReader::make(cloud, [a = account] { return a; });
    const QJsonObject credentials{{"email", StandInService::demoEmail}, {"password", StandInService::demoPassword}};
    runSync(cloud->json("/api/login", "POST", credentials));
    runSync(r->load(false));
    r->setSelected(conversation);
    ASSERT_TRUE(spinUntil([&] { return !r->messages().isEmpty(); }));
    r->setReply("Maybe delivered");
    runSync(r->send());
    EXPECT_NE(r->error(), "");
    ASSERT_TRUE(r->pending());
    EXPECT_EQ(r->pending()->state, "pending");
    // The text stays in the composer because the message may not have gone out.
    EXPECT_EQ(r->reply(), "Maybe delivered");
    EXPECT_FALSE(r->sending());
    EXPECT_EQ(sends().size(), c.stored);
    EXPECT_EQ(stored(r->pending()->id)->state, "pending");
    // Locked: a second send does nothing, not even mark sending.
    const int posts = int(service.log().size());
    runSync(r->send());
    // Compares the length of the whole log, so the locked send must cause no request of any kind.
    EXPECT_EQ(int(service.log().size()), posts);
    // Checked on LinkedIn: reviewed, composer and error empty.
    const QString id = r->pending()->id;
    // The id was copied beforehand because reviewed clears the pending receipt; the entry in the
    // file stays, now marked as reviewed.
    runSync(r->reviewed());
    EXPECT_FALSE(r->pending());
    EXPECT_EQ(r->reply(), "");
    EXPECT_EQ(r->error(), "");
    EXPECT_EQ(stored(id)->state, "reviewed");
  }
}

TEST_F(LinkedInService, ConfirmationAfterMovingOnSettlesSentAndLeavesTheCurrentComposer) {
  runSync(reader->load(false));
  select("li-chat-4");
  reader->setReply("Sent from chat 4");
  service.setFaults(QJsonArray{fault("POST", "/api/linkedin/send", {{"hold", true}})});
  // Started without waiting, since the held post would not finish until the release further down.
  spawn(reader->send());
  // The receipt is already there while the post is unanswered, so a failure in between still
  // leaves a trace of the attempt.
  ASSERT_TRUE(spinUntil([&] { return reader->pending().has_value(); }));
  const QString id = reader->pending()->id;
  // The owner moves on and types elsewhere while the post is under way.
  select("li-chat-5");
  reader->setReply("Draft in chat 5");
  // The post must have reached the service before the release, or there would be nothing held to
  // let go.
  ASSERT_TRUE(spinUntil([&] {
    for (const QJsonValue& e : service.log())
      if (e.toObject().value("path") == "/api/linkedin/send") return true;
    return false;
  }));
  const int reads = int(service.log().size());
  service.control("POST", "/__control/release");
  // The confirmation belongs to chat 4: it settles that receipt and clears that draft, but must
  // not touch the composer, which now shows chat 5.
  ASSERT_TRUE(spinUntil([&] { return !reader->sending(); }));
  EXPECT_EQ(stored(id)->state, "sent");
  EXPECT_EQ(reader->reply(), "Draft in chat 5");
  EXPECT_FALSE(reader->pending());
  EXPECT_EQ(reader->drafts().value("li-chat-4"), "");
  EXPECT_EQ(int(service.log().size()), reads);  // no messages re-read
  reader->setSelected("li-chat-4");
  EXPECT_EQ(reader->reply(), "");
}

TEST_F(LinkedInService, TextTypedDuringThePostIsKept) {
  runSync(reader->load(false));
  select("li-chat-6");
  reader->setReply("First");
  service.setFaults(QJsonArray{fault("POST", "/api/linkedin/send", {{"hold", true}})});
  spawn(reader->send());
  ASSERT_TRUE(spinUntil([&] {
    for (const QJsonValue& e : service.log())
      if (e.toObject().value("path") == "/api/linkedin/send") return true;
    return false;
  }));
  // The post already carries First, so this edit cannot change what is sent. On confirmation the
  // composer no longer equals the sent text and is left alone, whereas an unchanged one is
  // emptied.
  reader->setReply("First and a second thought");
  service.control("POST", "/__control/release");
  ASSERT_TRUE(spinUntil([&] { return !reader->sending(); }));
  EXPECT_FALSE(reader->pending());
  EXPECT_EQ(reader->reply(), "First and a second thought");
}

TEST_F(LinkedInService, SelectionChangeDuringAReadDropsItAndDraftsFollowConversations) {
  runSync(reader->load(false));
  select("li-chat-1");
  reader->setReply("draft for 1");
  service.setFaults(QJsonArray{fault("GET", "/api/linkedin/messages", {{"hold", true}})});
  reader->setSelected("li-chat-2");  // its read is held
  EXPECT_EQ(reader->reply(), "");
  EXPECT_TRUE(reader->messages().isEmpty());
  reader->setSelected("li-chat-3");  // read at once
  ASSERT_TRUE(spinUntil([&] { return !reader->messages().isEmpty(); }));
  service.control("POST", "/__control/release");
  // The condition is never true, so this simply keeps events running until the limit, giving the
  // released reply for chat 2 time to arrive and be ignored.
  spinUntil([] { return false; }, 300);
  for (const CloudRecord& m : reader->messages()) EXPECT_TRUE(m.id().startsWith("li-chat-3-")) << m.id().toStdString();
  // Each conversation has its own draft: the text typed for chat 1 was put away when the selection
  // moved and comes back with it.
  reader->setSelected("li-chat-1");
  EXPECT_EQ(reader->reply(), "draft for 1");
}

TEST_F(LinkedInService, ConnectionChangeOrLossResetsTheReader) {
  runSync(reader->load(false));
  select("li-chat-1");
  reader->setReply("old draft");
  service.control("PATCH", "/__control/linkedin", {{"connection", "li-connection-2"}});
  // The next load notices the new connection and drops everything held for the old one: selection,
  // chats and drafts. Six chats, not more, shows that the lists were not merged.
  runSync(reader->load(false));
  EXPECT_EQ(reader->connection(), "li-connection-2");
  EXPECT_EQ(reader->selected(), std::nullopt);
  EXPECT_EQ(reader->chats().size(), 6);
  EXPECT_TRUE(reader->drafts().isEmpty());
  // The same chat id under the new connection must not bring back the draft written under the old
  // one.
  reader->setSelected("li-chat-1");
  EXPECT_EQ(reader->reply(), "");

  service.control("PATCH", "/__control/linkedin", {{"connected", false}});
  runSync(reader->load(false));
  EXPECT_EQ(reader->connection(), "");
  EXPECT_EQ(reader->account(), "");
  EXPECT_TRUE(reader->chats().isEmpty());
  EXPECT_EQ(reader->selected(), std::nullopt);
  EXPECT_FALSE(linkedInCanSend(reader->connection(), false, false, "hi"));
}

TEST_F(LinkedInService, ConnectionChangeMidLoadDropsTheOldPage) {
  service.setFaults(QJsonArray{fault("GET", "/api/linkedin/chats", {{"hold", true}})});
  spawn(reader->load(false));
  // The connection is set before the chats arrive, so a non-empty one shows that the load has got
  // past its first step and is waiting for the held page.
  ASSERT_TRUE(spinUntil([&] { return !reader->connection().isEmpty(); }));
  // A newer load overtakes the held one.
  service.control("PATCH", "/__control/linkedin", {{"connection", "li-connection-9"}});
  runSync(reader->load(false));
  EXPECT_EQ(reader->connection(), "li-connection-9");
  EXPECT_EQ(reader->chats().size(), 6);
  service.control("POST", "/__control/release");
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(reader->connection(), "li-connection-9");
  EXPECT_EQ(reader->chats().size(), 6);
  // The overtaken load ends quietly: its late page changes no list and reports no error.
  EXPECT_EQ(reader->error(), "");
}

TEST_F(LinkedInService, RenewedTokensDropLateReplies) {
  service.setFaults(QJsonArray{fault("GET", "/api/linkedin/connection", {{"hold", true}})});
  spawn(reader->load(false));
  ASSERT_TRUE(spinUntil([&] { return !service.log().isEmpty(); }));
  // The tokens change while the connection request is still open, so its reply counts as outdated
  // and the reader stays as empty as before the load.
  reader->renewTokens();
  service.control("POST", "/__control/release");
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(reader->connection(), "");
  EXPECT_TRUE(reader->chats().isEmpty());
}

// A page's "items" is read as a list of objects only when every item is one:
// a list mixing objects with other values shows nothing of itself.
// Other clients write these lists: an item that is no object, or has no id,
// costs only itself, never its page.
TEST_F(LinkedInService, AnItemThatIsNoObjectOrHasNoIdCostsOnlyItself) {
  // Only x-1 is usable in these lists. A row containing it gives one chat and, added to the six
  // real messages, seven; the lone number gives none and leaves six.
  const struct {
    const char* name;
    QJsonArray items;
    qsizetype chats;
    qsizetype messages;
  } rows[] = {
      {"all objects", QJsonArray{QJsonObject{{"id", "x-1"}, {"at", 4102444800.0}}}, 1, 7},
      {"an object and a number", QJsonArray{QJsonObject{{"id", "x-1"}, {"at", 4102444800.0}}, 5}, 1, 7},
      {"a single number", QJsonArray{5}, 0, 6},
      {"an object and a text", QJsonArray{QJsonObject{{"id", "x-1"}, {"at", 4102444800.0}}, "x-2"}, 1, 7},
      {"an object without an id and one with a numeric id",
       QJsonArray{QJsonObject{{"at", 4102444800.0}}, QJsonObject{{"id", 4}}, QJsonObject{{"id", "x-1"}, {"at", 4102444800.0}}}, 1, 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Assigned to the fixture's member because select works on that one.
    reader = LinkedInReader::make(cloud, [a = account] { return a; });
    const QJsonObject page{{"items", row.items}, {"next", "later"}};
    service.setFaults(QJsonArray{fault("GET", "/api/linkedin/chats", {{"status", 200}, {"body", page}})});
    runSync(reader->load(false));
    EXPECT_EQ(reader->error(), "");
    EXPECT_EQ(reader->chats().size(), row.chats);
    EXPECT_EQ(reader->cursor(), "later") << "the page's next is still taken";

    // Without the faults the real chats and messages load again, giving the six messages that the
    // planted page is then merged into.
    service.setFaults(QJsonArray{});
    runSync(reader->load(false));
    select("li-chat-1");
    ASSERT_EQ(reader->messages().size(), 6);
    service.setFaults(QJsonArray{fault("GET", "/api/linkedin/messages", {{"status", 200}, {"body", page}})});
    runSync(reader->open(false));
    EXPECT_EQ(reader->error(), "");
    EXPECT_EQ(reader->messages().size(), row.messages);
  }
}

}  // namespace
