/*
 * Runs EntityMailReader and MailPageModel against a StandInService through a signed-in Cloud,
 * covering paging, threading, search and replies that come late. Googletest builds a new fixture
 * for each test, so changes to the service's mail stay within one test. Tests steer the service
 * with control() and setFaults(), then read log() to see which requests arrived. Calls that should
 * finish are run with runSync; one whose reply is held is spawned, and the test waits for its
 * effects.
 */
#include "mailboxes/entity_mail_reader.h"
#include "mailboxes/mail_page_model.h"

#include "mail_script.h"
#include "platform/spawn.h"
#include "stand_in_service.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

// The stand-in's deterministic ids (tools/cloud/lib/ids.js).
QString seededUuid(const QString& seed) {
  // Must give the same ids as the service does. The first 16 of the digest's 32 bytes are used,
  // and two of them are altered to carry the UUID version and variant.
  QByteArray h = QCryptographicHash::hash(seed.toUtf8(), QCryptographicHash::Sha256);
  // The high half of byte 6 becomes 4, the version: 0xab turns into 0x4b.
  h[6] = char((h[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the variant: 0xff turns into 0xbf.
  h[8] = char((h[8] & 0x3f) | 0x80);
  const QString x = QString::fromLatin1(h.left(16).toHex());
  return x.mid(0, 8) + "-" + x.mid(8, 4) + "-" + x.mid(12, 4) + "-" + x.mid(16, 4) + "-" + x.mid(20);
}

class MailService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
    // without a service.
    ASSERT_TRUE(service.started());
    cloud = service.makeCloud(keyring.store());
    const QJsonObject credentials{{"email", StandInService::demoEmail}, {"password", StandInService::demoPassword}};
    runSync(cloud->json("/api/login", "POST", credentials));
  }
  // Members are destroyed in reverse order, so the fixture lets go of the cloud before the keyring
  // and the service it was made from.
  StandInService service;
  MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> cloud;
};

// Writes each visible row as id:depth, so one list comparison covers order, nesting and what is
// hidden.
QStringList rows(const EntityMailReader& r) {
  QStringList out;
  for (const auto& m : r.messages()) out.append(m.id() + ":" + QString::number(m.depth));
  return out;
}

TEST_F(MailService, EntityHistoryThreadsTheSeededConversationAndPagesConversations) {
  const QString entity = seededUuid("demo-entity-0");
  EntityMailReader reader(cloud, entity);
  // Loading the list also opens a conversation: conv-plan is selected and its first page is there
  // without a call to open().
  runSync(reader.load(false));
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(reader.conversations().size(), 10);
  EXPECT_EQ(reader.listNext(), 10);
  EXPECT_EQ(reader.selected(), "conv-plan");
  // Five mails a page: the second page comes with "Load more messages".
  EXPECT_EQ(reader.messageNext(), 5);
  runSync(reader.open("conv-plan", true));
  EXPECT_EQ(reader.threadError(), "");
  // Replies show only under expanded mails. Mails 0, 1, 2, 5 and 7 have replies here and must be
  // open for all nine rows to appear; 3 has none and adds no row.
  for (const QString id : {"mail-plan-0", "mail-plan-1", "mail-plan-2", "mail-plan-3", "mail-plan-7", "mail-plan-5"})
    reader.toggle(id);
  // mail-plan-4 claims mail-plan-3's Message-ID: 7, which answers it, falls
  // back to its References (mail-plan-1); 5 and 6 answer each other, so the
  // earlier, 5, is a root.
  EXPECT_EQ(rows(reader), (QStringList{"mail-plan-0:0", "mail-plan-1:1", "mail-plan-3:2", "mail-plan-7:2",
                                       "mail-plan-8:3", "mail-plan-2:1", "mail-plan-4:2", "mail-plan-5:0",
                                       "mail-plan-6:1"}));

  // The history changes while paging: the next page restarts silently.
  service.control("PATCH", "/__control/mail", {{"entity", entity}, {"bump", true}});
  // After a restart the list holds the first 10 again, not 20, and the expanded mails are
  // forgotten. The load after it goes on as usual: 10 + 4 = 14.
  runSync(reader.load(true));
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(reader.conversations().size(), 10);
  EXPECT_EQ(reader.selected(), "conv-plan");
  EXPECT_TRUE(reader.expanded().isEmpty());
  runSync(reader.load(true));
  EXPECT_EQ(reader.conversations().size(), 14);
  EXPECT_EQ(reader.listNext(), std::nullopt);

  // Held replies released after a newer open: only the newer one counts.
  service.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/clients/" + entity + "/mails"}, {"action", QJsonObject{{"hold", true}}}}});
  spawn(reader.open("conv-1", false));
  // conv-1's request must be in the service's log before conv-2 is opened, so that the hold falls
  // on the older request and the newer one is answered.
  ASSERT_TRUE(spinUntil([&] {
    for (const QJsonValue& e : service.log())
      if (e.toObject().value("path").toString().contains("conversation=conv-1")) return true;
    return false;
  }));
  runSync(reader.open("conv-2", false));
  service.control("POST", "/__control/release");
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(reader.selected(), "conv-2");
  EXPECT_EQ(rows(reader), QStringList{"mail-conv-2-0:0"});
  // The dropped reply must not leave the loading flag set either.
  EXPECT_FALSE(reader.threadLoading());
}

TEST_F(MailService, StatusOfEntitiesStillLoadingOrNotConnected) {
  EntityMailReader loading(cloud, seededUuid("demo-entity-1"));
  runSync(loading.load(false));
  // Connected and complete are separate answers: this entity's mail is connected though its
  // history is still incomplete, while the next has no connection and so nothing to select.
  EXPECT_TRUE(loading.connected());
  EXPECT_FALSE(loading.complete());
  EntityMailReader off(cloud, seededUuid("demo-entity-2"));
  runSync(off.load(false));
  EXPECT_FALSE(off.connected());
  EXPECT_TRUE(off.conversations().isEmpty());
  EXPECT_EQ(off.selected(), std::nullopt);
}

TEST_F(MailService, MailboxesFoldersSearchAndThreads) {
  MailPageModel model(cloud);
  runSync(model.discover());
  ASSERT_EQ(model.accounts().size(), 2);
  EXPECT_EQ(model.mailbox(), "gmail");
  EXPECT_TRUE(model.gmail());
  EXPECT_EQ(model.folders(), (QStringList{"inbox", "sent", "all", "client notes", "drafts"}));
  ASSERT_TRUE(spinUntil([&] { return model.messages().size() == 8; }));
  EXPECT_FALSE(model.cursor().isEmpty());
  runSync(model.load(true));
  EXPECT_EQ(model.messages().size(), 12);
  model.setSearch("c++");
  runSync(model.load(false));
  ASSERT_FALSE(model.messages().isEmpty());
  for (const CloudRecord& m : model.messages()) EXPECT_TRUE(m["subject"].contains("C++")) << m["subject"].toStdString();
  bool sentExactly = false;
  // Results alone would not show how the search was encoded, so the path the service logged is
  // compared as well.
  for (const QJsonValue& e : service.log())
    if (e.toObject().value("path") == "/api/mail/messages?account=gmail&cursor=&folder=inbox&q=c%2B%2B") sentExactly = true;
  EXPECT_TRUE(sentExactly);

  model.setSelected(model.messages().first().id());
  ASSERT_TRUE(spinUntil([&] { return !model.thread().isEmpty(); }));
  model.setMailbox("mbx-outlook");
  EXPECT_TRUE(model.thread().isEmpty());
  EXPECT_FALSE(model.gmail());
  EXPECT_EQ(model.folders(), (QStringList{"inbox", "sent", "all"}));
  // Waiting for the id prefix, not just for any rows, keeps messages of the first mailbox from
  // ending the wait.
  ASSERT_TRUE(spinUntil([&] { return !model.messages().isEmpty() && model.messages()[0].id().startsWith("mbx-outlook"); }));
  // A long thread: the newest page first, earlier ones after.
  QString longest;
  for (const CloudRecord& m : model.messages())
    if (m.id().endsWith("-inbox-3")) longest = m.id();
  // An empty search lists the folder unfiltered, so the long thread is looked for again; the
  // assertion below stops the test if neither list had it.
  model.setSearch({});
  runSync(model.load(false));
  for (const CloudRecord& m : model.messages())
    if (m.id().endsWith("-inbox-3")) longest = m.id();
  ASSERT_FALSE(longest.isEmpty());
  model.setSelected(longest);
  ASSERT_TRUE(spinUntil([&] { return model.thread().size() == 2; }));
  EXPECT_FALSE(model.threadCursor().isEmpty());
  runSync(model.open(true));
  EXPECT_EQ(model.thread().size(), 4);
  EXPECT_EQ(model.threadCursor(), "");
}

}  // namespace

// A conversation of mails each within the service's bounds whose page is
// over the reply's (64 MB): the page is asked for again with fewer mails,
// and the rest of the conversation comes in pages of that size.
TEST_F(MailService, APageOfLargeMailsTooLargeToTakeIsAskedForInSmallerPages) {
  struct Row {
    const char* name;
    int mails;
    int bodyBytes;
    int limit;  // the page size that fits
  };
  // 20 mails of 3.4 MB make 68 MB, over the bound, and 10 make 34 MB, which fits. 10 mails of 7 MB
  // make 70 MB, so a limit of 10 is refused too, and 5 make 35 MB.
  const Row rowsOf[] = {{"20 mails of 3.4 MB: pages of 10", 20, 3'400'000, 10},
                        {"10 mails of 7 MB: pages of 5", 10, 7'000'000, 5}};
  const QString entity = seededUuid("demo-entity-0");
  for (const Row& row : rowsOf) {
    SCOPED_TRACE(row.name);
    QJsonArray mails;
    // Bodies are plain letters of one UTF-8 byte, so the character count equals the byte count
    // checked later.
    for (int n = 0; n < row.mails; ++n)
      mails.append(QJsonObject{{"id", QStringLiteral("mail-big-%1").arg(n)},
                               {"message_id", QStringLiteral("<big.%1@mail.test>").arg(n)},
                               {"sender", "Ada Birch <ada@birchline.test>"},
                               {"to", "Owner <owner@sylvarin.test>"},
                               {"sent_at", 1'700'000'000 + n * 900},
                               {"body", QString(row.bodyBytes, QChar(u'a' + n % 26))}});
    service.control("PATCH", "/__control/mail",
                    {{"entity", entity},
                     {"mail_page", 20},
                     {"conversations", QJsonArray{QJsonObject{{"id", "conv-big"}, {"subject", "Large files"}}}},
                     {"mails", QJsonObject{{"conv-big", mails}}}});
    // Leaves only this row's requests in the log that is compared at the end.
    service.clearLog();
    EntityMailReader reader(cloud, entity);
    runSync(reader.load(false));
    EXPECT_EQ(reader.error(), "");
    ASSERT_EQ(reader.threadError(), "");
    ASSERT_EQ(reader.selected(), "conv-big");
    // load() has already fetched the first page, so counting starts at one. The bound of 40 ends
    // the loop if the cursor never runs out.
    int pages = 1;
    while (reader.messageNext() && pages < 40) {
      runSync(reader.open("conv-big", true));
      ASSERT_EQ(reader.threadError(), "");
      ++pages;
    }
    ASSERT_EQ(reader.messages().size(), row.mails);
    EXPECT_EQ(reader.messages().first().body->utf8Bytes, row.bodyBytes);
    EXPECT_EQ(pages, row.mails / row.limit);
    // Every page after the first refusal asked for the size that fits.
    QStringList asked;
    for (const QJsonValue& entry : service.log()) {
      const QString path = entry.toObject().value("path").toString();
      // Takes the text between "limit=" and the next "&"; a request without a limit gives an empty
      // string.
      if (path.contains("/mails?")) asked.append(path.section("limit=", 1, 1).section('&', 0, 0));
    }
    // The first request names no limit. Refused sizes follow, then one entry for each page that
    // fitted: "", 10, 10 for the first row and "", 10, 5, 5 for the second.
    QStringList expected{QString()};
    for (int limit = 10; limit > row.limit; limit = limit == 5 ? 2 : limit / 2) expected.append(QString::number(limit));
    for (int page = 0; page < pages; ++page) expected.append(QString::number(row.limit));
    EXPECT_EQ(asked, expected);
  }
}
