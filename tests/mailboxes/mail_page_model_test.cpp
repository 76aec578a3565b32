/*
 * Checks MailPageModel in two groups: its static rules, from tables of inputs with no network, and
 * its requests and state, against MailScript, which answers from queued replies. In the second
 * group a test queues a reply under the exact path and query it expects, calls the model, then
 * waits with runSync or spins the event loop until the state shows up. Queue a reply before the
 * call that fetches it, because it is taken once and a key with nothing queued gets a 404. A query
 * that differs by one character therefore shows up as a list that stays unfilled.
 */
#include "mailboxes/mail_page_model.h"

#include "mail_script.h"
#include "platform/spawn.h"

#include <gtest/gtest.h>

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

CloudRecord account(QJsonObject o) { return CloudRecord(std::move(o)); }

TEST(MailPageRules, FoldersOfTheChosenAccount) {
  const QList<CloudRecord> accounts{
      account({{"id", "g"}, {"provider", "google"}, {"folders", QJsonArray{"inbox", "client notes"}}}),
      account({{"id", "o"}, {"provider", "microsoft"}}),
      account({{"id", "e"}, {"provider", "microsoft"}, {"folders", QJsonArray{}}}),
      account({{"id", "bad"}, {"provider", "google"}, {"folders", QJsonArray{"inbox", 5}}}),
      account({{"id", "G"}, {"provider", "Google"}}),
  };
  // A missing folders key, a list holding a non-string, or no chosen account falls back to inbox,
  // sent and all, while an empty array is taken as it stands. "drafts" is added at the end for the
  // exact provider "google". So "bad", with 5 among its folders, gets the three defaults plus
  // drafts, and "e" gets nothing.
  const struct {
    const char* name;
    QString mailbox;
    QStringList folders;
    bool gmail;
  } cases[] = {
      {"no account chosen", "", {"inbox", "sent", "all"}, false},
      {"Gmail with a folder of its own", "g", {"inbox", "client notes", "drafts"}, true},
      {"no folders key", "o", {"inbox", "sent", "all"}, false},
      {"non-Gmail with an empty array", "e", {}, false},
      {"folders not all strings", "bad", {"inbox", "sent", "all", "drafts"}, true},
      {"provider compared exactly", "G", {"inbox", "sent", "all"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MailPageModel::foldersOf(accounts, c.mailbox), c.folders);
    EXPECT_EQ(MailPageModel::isGmail(accounts, c.mailbox), c.gmail);
  }
}

TEST(MailPageRules, FolderTitles) {
  // "All mail" is a fixed title, since capitalising "all" would give just "All". A folder of the
  // user's own has the first letter of its words raised and the rest lowered, with its spacing
  // kept: "ARCHIVE  old" still has two spaces as "Archive  Old". "[gmail]/spam" stays as it is.
  const std::pair<QString, QString> cases[] = {
      {"inbox", "Inbox"}, {"sent", "Sent"}, {"all", "All mail"}, {"drafts", "Drafts"},
      {"client notes", "Client Notes"}, {"ARCHIVE  old", "Archive  Old"}, {"[gmail]/spam", "[gmail]/spam"},
      {"ünread", "Ünread"},
  };
  for (const auto& [folder, title] : cases) EXPECT_EQ(MailPageModel::folderTitle(folder), title) << folder.toStdString();
}

TEST(MailPageRules, OpenOriginalOnlyForHttpsWebMailHosts) {
  // The host has to match as a whole, so an extra label in front or behind refuses the link. The
  // upper-case HTTPS row needs the scheme checked as written: QUrl lower-cases a scheme when it
  // parses, which would hide the difference.
  const std::pair<const char*, bool> cases[] = {
      {"https://mail.google.com/mail/u/0/#all/abc", true},
      {"https://outlook.live.com/mail/0/inbox/id/1?x=1#y", true},
      {"https://outlook.office.com/mail/", true},
      {"https://outlook.office365.com/owa/", true},
      {"http://mail.google.com/mail/", false},
      {"HTTPS://mail.google.com/mail/", false},
      {"https://evil.mail.google.com/", false},
      {"https://mail.google.com.evil.test/", false},
      {"https://google.com/", false},
      {"https:///nohost", false},
      {"mailto:someone@mail.google.com", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(MailPageModel::opensOriginal(url), allowed) << url;
}

TEST(MailPageRules, RecipientsCopiesAndText) {
  // An array in "to" is joined with a comma and a space, but an array in "cc" gives an empty
  // string. The body gives way to "text" both when it is empty and when it is not a string.
  const struct {
    const char* name;
    QJsonObject message;
    QString to, cc, text;
  } cases[] = {
      {"array to, text cc, body", {{"to", QJsonArray{"a@x", "b@x"}}, {"cc", "c@x"}, {"body", "B"}, {"text", "T"}}, "a@x, b@x", "c@x", "B"},
      {"text to, array cc, empty body", {{"to", "a@x"}, {"cc", QJsonArray{"c@x"}}, {"body", ""}, {"text", "T"}}, "a@x", "", "T"},
      {"nothing", {}, "", "", ""},
      {"body of another type", {{"body", 5}, {"text", "T"}}, "", "", "T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CloudRecord m(c.message);
    EXPECT_EQ(MailPageModel::recipients(m), c.to);
    EXPECT_EQ(MailPageModel::copies(m), c.cc);
    EXPECT_EQ(MailPageModel::bodyText(m), c.text);
  }
}

// The order matters: discovery picks the first account, which is why the scripted queries below
// are written for g@x.
QJsonObject accountsReply() {
  return {{"accounts", QJsonArray{QJsonObject{{"id", "g@x"}, {"email", "g@x"}, {"provider", "google"}},
                                  QJsonObject{{"id", "o@x"}, {"email", "o@x"}, {"provider", "microsoft"}}}}};
}
// With no further page the "next" key is left out altogether, and the model then reports an empty
// cursor.
QJsonObject items(const QStringList& ids, const QString& next = {}) {
  QJsonArray a;
  for (const QString& id : ids) a.append(QJsonObject{{"id", id}, {"subject", "S" + id}});
  QJsonObject o{{"items", a}};
  if (!next.isEmpty()) o["next"] = next;
  return o;
}

TEST(MailPageModelService, DiscoveryLoadsTheFirstMailboxWithItsExactQuery) {
  MailScript s;
  MailPageModel model(s.fake.cloud);
  s.add("/api/mail/accounts", accountsReply());
  // The key is the query as encoded for sending, with empty values still present: cursor= and q=
  // have to be there on a first, unsearched page.
  s.add("/api/mail/messages?account=g@x&cursor=&folder=inbox&q=", items({"m1", "m2"}, "p2"));
  s.add("/api/mail/messages?account=g@x&cursor=p2&folder=inbox&q=", items({"m2", "m3"}));
  // The plus signs must go out as %2B, because a bare plus in a query is commonly read as a space.
  s.add("/api/mail/messages?account=g@x&cursor=&folder=inbox&q=c%2B%2B", items({"m9"}));
  runSync(model.discover());
  // discover() may finish before the list load it starts, so the messages are awaited separately.
  ASSERT_TRUE(spinUntil([&] { return model.messages().size() == 2; })) << s.seen.join(" ").toStdString();
  EXPECT_EQ(model.mailbox(), "g@x");
  EXPECT_EQ(model.cursor(), "p2");
  runSync(model.load(true));
  // m2 is in both pages and is kept twice: 2 + 2 = 4.
  EXPECT_EQ(model.messages().size(), 4);  // appended as they come
  EXPECT_EQ(model.cursor(), "");
  model.setSearch("c++");
  EXPECT_EQ(s.seen.size(), 3);  // typing alone sends nothing
  // Loading with false starts again from an empty cursor and replaces the four rows instead of
  // adding to them.
  runSync(model.load(false));
  ASSERT_EQ(model.messages().size(), 1);
  EXPECT_EQ(model.messages()[0].id(), "m9");
  EXPECT_EQ(model.error(), "");
}

// Mail comes from outsiders and other clients: a row that is no object or
// has no id costs only itself, in the mailboxes and in the messages.
TEST(MailPageModelService, AHostileRowCostsOnlyItself) {
  MailScript s;
  MailPageModel model(s.fake.cloud);
  QJsonObject accounts = accountsReply();
  QJsonArray listed = accounts["accounts"].toArray();
  listed.prepend(QJsonObject{{"email", "no-id@x"}});
  // Prepending twice leaves the number 4 first and the record without an id second, so g@x is
  // third in the reply and must still become the chosen mailbox.
  listed.prepend(4);
  accounts["accounts"] = listed;
  s.add("/api/mail/accounts", accounts);
  QJsonObject page = items({"m1", "m2"});
  QJsonArray messages = page["items"].toArray();
  messages.insert(1, QJsonValue::Null);
  // Both inserts go in at index 1, so the page reads m1, the row with id 8, null, m2, "m3". A
  // numeric id counts as no id, and two rows remain.
  messages.insert(1, QJsonObject{{"id", 8}, {"subject", "numeric id"}});
  messages.append("m3");
  page["items"] = messages;
  s.add("/api/mail/messages?account=g@x&cursor=&folder=inbox&q=", page);
  runSync(model.discover());
  ASSERT_TRUE(spinUntil([&] { return model.messages().size() == 2; })) << s.seen.join(" ").toStdString();
  EXPECT_EQ(model.mailbox(), "g@x");
  EXPECT_EQ(model.messages()[0].id(), "m1");
  EXPECT_EQ(model.messages()[1].id(), "m2");
  EXPECT_EQ(model.error(), "");
}

// The thread's bodies come with it, one per message in its order, read as
// bodyText reads them, each with its UTF-8 size; an earlier page adds its
// own after, and a new mailbox clears them with the thread.
TEST(MailPageModelService, TheThreadsBodiesComeWithIt) {
  MailScript s;
  MailPageModel model(s.fake.cloud);
  s.add("/api/mail/accounts", accountsReply());
  s.add("/api/mail/messages?account=g@x&cursor=&folder=inbox&q=", items({"m1"}));
  runSync(model.discover());
  ASSERT_TRUE(spinUntil([&] { return model.messages().size() == 1; }));
  // The letter b takes one byte in UTF-8, so 300000 characters must give a size of 300000.
  const QString large(300000, u'b');
  s.add("/api/mail/thread?account=g@x&cursor=&message=m1",
        QJsonObject{{"items", QJsonArray{QJsonObject{{"id", "t1"}, {"body", large}, {"text", "unused"}},
                                         QJsonObject{{"id", "t2"}, {"body", ""}, {"text", "plain"}},
                                         QJsonObject{{"id", "t3"}, {"body", 7}}}},
                    {"next", "older"}});
  // Selecting a message starts the thread load by itself; no call to open() is needed for the
  // first page.
  model.setSelected(QStringLiteral("m1"));
  ASSERT_TRUE(spinUntil([&] { return model.thread().size() == 3; }));
  EXPECT_EQ(model.threadBodies(), (QStringList{large, "plain", ""}));
  EXPECT_EQ(model.threadBodySizes(), (QList<qint64>{300000, 5, 0}));
  s.add("/api/mail/thread?account=g@x&cursor=older&message=m1",
        QJsonObject{{"items", QJsonArray{QJsonObject{{"id", "t0"}, {"text", "first"}}}}});
  // open(true) continues from the thread cursor, here "older", as the key queued above requires.
  runSync(model.open(true));
  ASSERT_EQ(model.thread().size(), 4);
  EXPECT_EQ(model.threadBodies(), (QStringList{large, "plain", "", "first"}));
  EXPECT_EQ(model.threadBodySizes(), (QList<qint64>{300000, 5, 0, 5}));
  // Thread, bodies and sizes are parallel lists, so index i must mean the same message in all of
  // them.
  for (qsizetype i = 0; i < model.thread().size(); ++i)
    EXPECT_EQ(model.threadBodies().at(i), MailPageModel::bodyText(model.thread().at(i)));
  model.setMailbox("other@x");
  // Checked before the event loop runs again, so the clearing has to happen inside setMailbox and
  // not when a reply arrives.
  EXPECT_TRUE(model.thread().isEmpty());
  EXPECT_TRUE(model.threadBodies().isEmpty());
  EXPECT_TRUE(model.threadBodySizes().isEmpty());
}

TEST(MailPageModelService, ThreadFollowsTheSelectionAndStaleRepliesAreDropped) {
  MailScript s;
  MailPageModel model(s.fake.cloud);
  s.add("/api/mail/accounts", accountsReply());
  s.add("/api/mail/messages?account=g@x&cursor=&folder=inbox&q=", items({"m1"}));
  runSync(model.discover());
  ASSERT_TRUE(spinUntil([&] { return model.messages().size() == 1; }));

  s.add("/api/mail/thread?account=g@x&cursor=&message=m1", items({"t1", "t2"}, "older"));
  model.setSelected(QStringLiteral("m1"));
  ASSERT_TRUE(spinUntil([&] { return model.thread().size() == 2; }));
  EXPECT_EQ(model.threadCursor(), "older");
  model.setSelected(std::nullopt);
  // The predicate is never true, so this just runs the event loop for 100 ms and gives an unwanted
  // change time to appear.
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(model.thread().size(), 2);  // the reader keeps the last thread

  // A list reply for the previous folder, and its failure, are dropped.
  s.add("/api/mail/messages?account=g@x&cursor=&folder=inbox&q=", items({"late"}), true);
  // Spawned, because runSync would wait for a reply that is held until further down.
  spawn(model.load(false));
  // The request must have reached the network before the folder changes, or there would be no
  // stale reply to test.
  ASSERT_TRUE(spinUntil([&] { return s.fake.network->heldCount() == 1; }));
  s.add("/api/mail/messages?account=g@x&cursor=&folder=sent&q=", items({"s1"}));
  model.setFolder(QStringLiteral("sent"));
  ASSERT_TRUE(spinUntil([&] { return !model.messages().isEmpty() && model.messages()[0].id() == "s1"; }));
  // The inbox request is answered with a failure while "sent" is shown; if the model used it, the
  // error would turn up in the wrong folder.
  s.fake.network->releaseHeld(FakeResponse::json(500, R"({"error":"Too late."})"));
  spinUntil([] { return false; }, 150);
  EXPECT_EQ(model.messages()[0].id(), "s1");
  EXPECT_EQ(model.error(), "");

  // Drafts: nothing is listed; Refresh renews the drafts token only.
  const int sent = int(s.seen.size());
  // Taken before the folder changes, for comparison once the refresh is done.
  const QUuid before = model.draftRefresh();
  model.setFolder(QStringLiteral("drafts"));
  model.refresh();
  model.submitSearch();
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(int(s.seen.size()), sent);
  EXPECT_NE(model.draftRefresh(), before);
  // Another mailbox keeps the folder, even drafts.
  model.setMailbox(QStringLiteral("o@x"));
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(model.folder(), "drafts");
  EXPECT_EQ(int(s.seen.size()), sent);
}

TEST(MailPageModelService, FailedDiscoveryLeavesNoMailbox) {
  MailScript s;
  MailPageModel model(s.fake.cloud);
  // "[]" is valid JSON with status 200 but no object, which is enough to fail discovery. add()
  // takes an object, hence addRaw.
  s.addRaw("/api/mail/accounts", 200, "[]");
  runSync(model.discover());
  EXPECT_EQ(model.error(), "Invalid cloud response.");
  EXPECT_TRUE(model.accounts().isEmpty());
  EXPECT_EQ(model.mailbox(), "");
  s.add("/api/mail/accounts", QJsonObject{{"accounts", QJsonArray{QJsonObject{{"email", "no id"}}}}});
  runSync(model.discover());
  EXPECT_TRUE(model.accounts().isEmpty());  // one without an id could never be chosen
  EXPECT_EQ(model.mailbox(), "");
  EXPECT_EQ(model.error(), "Invalid cloud response.");  // only a list load clears it
  // Two discoveries made two requests: without a mailbox no message list is asked for.
  EXPECT_EQ(s.seen.size(), 2);
}

}  // namespace
