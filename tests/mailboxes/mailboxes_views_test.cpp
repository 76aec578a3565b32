/*
 * Drives the entity mails, LinkedIn and Mail pages, and the message list widget, against scripted
 * server replies, and checks the labels, buttons and reader state that result. A test scripts the
 * replies for the first load, then builds and shows the page, because loading starts without a
 * further call. It spins the event loop until the reader has its data and lets the loop settle
 * before looking up widgets by object name. Input goes in through list rows, buttons, editors or
 * the reader itself. Opened links, review controls and drafts come back through callbacks that
 * record into the fixtures.
 */
#include "mailboxes/views/entity_mails_page.h"
#include "support/held_files.h"
#include "mailboxes/linkedin_outbox.h"
#include "mailboxes/views/linkedin_page.h"
#include "mailboxes/views/mail_page.h"
#include "mailboxes/views/message_list.h"

#include "ui/long_text.h"
#include "ui/outside_text.h"
#include "ui/plain_button.h"

#include "mail_script.h"
#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <ctime>

#include <QAccessible>
#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using sylvarin::testing::onDisk;

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

// The same id goes into the scripted paths and into the page's constructor; if the two differed,
// the page would ask for paths that have no reply.
const QString entity = QStringLiteral("7d2c9f8e-1b2a-4c3d-8e9f-0a1b2c3d4e5f");
// The conversation list and the mails reply both carry this snapshot, so the two agree with each
// other.
const QString token = QString(64, u'c');

template <typename T>
T* named(QWidget* root, const QString& name) {
  // The search goes through all descendants and gives null when nothing matches, which the tests
  // also use to prove that a widget is absent.
  return root->findChild<T*>(name);
}

QAbstractButton* buttonTitled(QWidget* root, const QString& title) {
  // A button may carry its words in text() or in a "title" property, so both are compared. Reading
  // the property by name needs no cast, and a button without it yields an empty string. The first
  // match wins, hidden buttons included.
  for (QAbstractButton* b : root->findChildren<QAbstractButton*>())
    if (b->text() == title || b->property("title").toString() == title) return b;
  return nullptr;
}

// The owner choosing a row of a list, as a click on it would.
void choose(MessageList* list, int row) {
  const QModelIndex at = list->model()->index(row, 0);
  // A row outside the viewport has a visual rectangle that a click on the viewport cannot hit, so
  // it is scrolled into sight before the rectangle is asked for.
  list->scrollTo(at);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualRect(at).center());
}

QString accessibleValue(QWidget* widget) {
  // A widget without an accessible interface gives an empty string, so the comparison in the test
  // fails instead of dereferencing null.
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face ? face->text(QAccessible::Value) : QString();
}

// Runs the event loop a while, deferred deletions included.
void settle(int ms = 50) {
  // The condition is never met, so the spin lasts the full time given.
  spinUntil([] { return false; }, ms);
  // Deferred deletions are flushed by hand because spinning alone need not deliver them. Without
  // this, findChild could still return widgets that a rebuild has already replaced.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The lists keep no widget per row: a further page is inserted behind the
// rows shown, the choice stays, and only the owner's click reports one.
TEST(MessageListView, AFurtherPageIsInsertedAndOnlyClicksReportAChoice) {
  MessageList list;
  list.resize(300, 400);
  list.show();
  // Row i has the same content whatever the count, so rows(8) is exactly the beginning of
  // rows(16). That is what makes the second setRows a further page and not a new list.
  auto rows = [](int count) {
    QList<MessageListRow> out;
    for (int i = 0; i < count; ++i)
      out.append({QStringLiteral("m%1").arg(i), QStringLiteral("Subject %1").arg(i), {"Sender", "Preview"}, true});
    return out;
  };
  // The signal carries an optional, so a cleared choice could be reported as well as an id;
  // recording both kinds shows that clearing from code reports nothing.
  QList<std::optional<QString>> reported;
  QObject::connect(&list, &MessageList::chosen, [&](const std::optional<QString>& id) { reported.append(id); });
  int resets = 0, inserted = 0;
  QObject::connect(list.model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(list.model(), &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
  list.setRows(rows(8));
  list.showChosen(QStringLiteral("m3"));
  EXPECT_EQ(list.chosenID(), "m3");
  EXPECT_TRUE(reported.isEmpty());
  list.setRows(rows(16));
  // Even the first fill of the empty list must come as an insertion: one for rows 0 to 7 and one
  // for rows 8 to 15, hence two insertions and no reset.
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(inserted, 2);
  EXPECT_EQ(list.rows().rowCount(), 16);
  EXPECT_EQ(list.chosenID(), "m3");
  choose(&list, 1);
  EXPECT_EQ(reported, (QList<std::optional<QString>>{QStringLiteral("m1")}));
  // Clearing the choice from code changes chosenID but adds nothing to the reports, which still
  // hold just the click on "m1".
  list.showChosen(std::nullopt);
  EXPECT_FALSE(list.chosenID());
  EXPECT_EQ(reported.size(), 1);
  // Other rows altogether: one reset, nothing chosen.
  QList<MessageListRow> other = rows(2);
  // With its first title changed, the new list no longer begins with the rows shown, so it cannot
  // be taken as a further page.
  other[0].title = "Changed";
  list.setRows(other);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(list.rows().rows(), other);
}

// A mail's card shows its body's start and "Show all" with the body's whole
// size, as counted from the text itself, for bodies around the bounds.
TEST(EntityMailsCards, TheBodyStartAndItsSize) {
  // One character outside the basic plane: two UTF-16 units in a QString and four bytes in UTF-8,
  // so counting units and counting bytes give different sizes.
  const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");
  const QString wide(QChar(0x4E2D));  // three bytes
  // Sizes are UTF-8 bytes in decimal units, rounded to one place. 2100 pairs of 4 bytes are 8400
  // bytes, "8.4 kB". 349,999 characters of 3 bytes plus "ab" are 1,049,999 bytes and round down to
  // "1.0 MB"; one byte more rounds up to "1.1 MB". The two cases around labelCharacters show that
  // a body of exactly that length is not cut.
  const struct {
    const char* name;
    QJsonValue body;
    QString shown;  // empty: the start of the body, confined
    QString all;    // empty: no "Show all"
  } cases[] = {
      {"no body", QJsonValue::Undefined, "Message body unavailable", ""},
      {"empty", "", "Message body unavailable", ""},
      {"not text", 7, "Message body unavailable", ""},
      {"short", "Hello", "", ""},
      {"multi-byte", QString::fromUtf8("Gr\xC3\xBC\xC3\x9F\x65 ") + wide + pair, "", ""},
      {"the label's length", QString(LongText::labelCharacters, u'a'), "", ""},
      {"one past it", QString(LongText::labelCharacters + 1, u'a'), "", "Show all (4.1 kB)"},
      {"pairs past it", pair.repeated(2100), "", "Show all (8.4 kB)"},
      {"1,049,999 bytes", wide.repeated(349999) + "ab", "", "Show all (1.0 MB)"},
      {"1,050,000 bytes", wide.repeated(350000), "", "Show all (1.1 MB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailScript script;
    script.add("/api/clients/" + entity + "/mail-conversations",
               QJsonObject{{"snapshot", token},
                           {"conversations", QJsonArray{QJsonObject{{"id", "c1"}, {"subject", "S"}, {"last_at", 1.7e9}}}},
                           {"connected", true},
                           {"complete", true}});
    QJsonObject mail{{"id", "m1"}, {"message_id", "<m1@x>"}, {"sent_at", 1.7e9}, {"sender", "Ann"}, {"to", "a@x"}};
    // Undefined stands for a mail with no "body" key at all, which is a different case from an
    // empty string.
    if (!c.body.isUndefined()) mail["body"] = c.body;
    script.add("/api/clients/" + entity + "/mails?conversation=c1",
               QJsonObject{{"snapshot", token}, {"mails", QJsonArray{mail}}});
    EntityMailsPage page(script.fake.cloud, entity, [](const QUrl&) {});
    page.resize(900, 700);
    page.show();
    QWidget* card = nullptr;
    // The wait also fills in card. Both halves are needed: the thread must have finished loading
    // and its card must have been built.
    ASSERT_TRUE(spinUntil([&] { return !page.reader().threadLoading() && (card = page.findChild<QWidget*>("card:m1")); }));
    auto* body = card->findChild<QLabel*>("body");
    ASSERT_TRUE(body);
    // A body that is not text becomes an empty string here. That does no harm, as those cases name
    // their expected words in shown.
    const QString text = c.body.toString();
    EXPECT_EQ(body->text(), c.shown.isEmpty()
                                ? confinedText(LongText::start(text, LongText::labelCharacters, LongText::labelLines).text)
                                : c.shown);
    auto* all = card->findChild<PlainButton*>("showAll");
    if (c.all.isEmpty()) {
      EXPECT_FALSE(all);
      continue;
    }
    ASSERT_TRUE(all);
    EXPECT_EQ(all->title(), c.all);
    // The literal pins the wording, and this second check ties the button to showAllText, which is
    // given the full text and not the start shown in the label.
    EXPECT_EQ(all->title(), LongText::showAllText(text));
  }
}

TEST(EntityMailsRules, IndentsTitlesLinksAndStatus) {
  // Each level adds 16 pixels up to depth 4, where the indent stops at 64, so deep threads keep
  // room for their text.
  const int indents[] = {0, 16, 32, 48, 64, 64, 64, 64};
  for (int depth = 0; depth < 8; ++depth) EXPECT_EQ(EntityMailsPage::indent(depth), indents[depth]) << depth;

  // The count picks the singular or plural word. An open toggle begins with U+2212, the minus
  // sign, and not with the ASCII hyphen.
  EXPECT_EQ(EntityMailsPage::toggleTitle(1, false), "+ 1 reply");
  EXPECT_EQ(EntityMailsPage::toggleTitle(1, true), QStringLiteral("\u2212 1 reply"));
  EXPECT_EQ(EntityMailsPage::toggleTitle(3, false), "+ 3 replies");
  EXPECT_EQ(EntityMailsPage::toggleTitle(3, true), QStringLiteral("\u2212 3 replies"));

  // A link is offered for http or https on any host, as long as it has no user part; a password
  // behind an empty user name is refused too. The scheme is compared as written, so upper-case
  // "HTTPS" fails although a URL parser would lower it.
  const std::pair<const char*, bool> links[] = {
      {"https://mail.google.com/mail/u/0/#all/1", true},
      {"http://any.host.test/x", true},
      {"ftp://mail.test/1", false},
      {"https://user@mail.google.com/", false},
      {"https://user:pw@mail.google.com/", false},
      {"https://:pw@mail.google.com/", false},
      {"HTTPS://mail.google.com/", false},
      {"https://exa mple.test/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, shown] : links) EXPECT_EQ(EntityMailsPage::opensSource(url), shown) << url;

  // The arguments are connected and complete. A missing connection outranks everything else, and
  // the line is empty only when both are true.
  EXPECT_EQ(EntityMailsPage::statusLine(false, false), "Gmail is not connected.");
  EXPECT_EQ(EntityMailsPage::statusLine(false, true), "Gmail is not connected.");
  EXPECT_EQ(EntityMailsPage::statusLine(true, false), "Loading mail history...");
  EXPECT_EQ(EntityMailsPage::statusLine(true, true), "");
}

// Replies are tied together by message id: reply "m1" becomes in_reply_to "<m1@x>", which equals
// the message_id made for id "m1". An empty reply gives an empty in_reply_to and so a mail at the
// root of the thread.
QJsonObject mail(const QString& id, const QString& reply, double at, const QString& body, const QString& source) {
  return {{"id", id}, {"message_id", "<" + id + "@x>"}, {"in_reply_to", reply.isEmpty() ? "" : "<" + reply + "@x>"},
          {"sent_at", at}, {"sender", "Sender " + id}, {"to", QJsonArray{"a@x", "b@x"}}, {"body", body},
          {"source_url", source}};
}

struct EntityPage : ::testing::Test {
  MailScript script;
  QList<QUrl> opened;
  // Declared last so that it is destroyed first, while the script and the list its callback
  // appends to still exist.
  std::unique_ptr<EntityMailsPage> page;

  // An ASSERT in here returns from this helper only, not from the test that called it.
  void open(const QJsonArray& mails, bool connected = true, bool complete = true) {
    // Only the mails of "c1" are scripted, as the page selects the first conversation by itself.
    // The second one has text for its time, so the list also meets an entry without a usable date.
    script.add("/api/clients/" + entity + "/mail-conversations",
               QJsonObject{{"snapshot", token},
                           {"conversations", QJsonArray{QJsonObject{{"id", "c1"}, {"subject", "Spring plan"}, {"last_at", 1.7e9}},
                                                        QJsonObject{{"id", "c2"}, {"subject", "Other"}, {"last_at", "x"}}}},
                           {"connected", connected}, {"complete", complete}});
    script.add("/api/clients/" + entity + "/mails?conversation=c1", QJsonObject{{"snapshot", token}, {"mails", mails}});
    page = std::make_unique<EntityMailsPage>(script.fake.cloud, entity, [this](const QUrl& u) { opened.append(u); });
    page->resize(900, 700);
    page->show();
    // Not loading does not by itself show that a thread was opened, so a selection is waited for
    // as well.
    ASSERT_TRUE(spinUntil([&] { return !page->reader().threadLoading() && page->reader().selected(); }));
    settle();
  }
  // Null means the card is not built, as for a reply under a collapsed toggle or a mail that has
  // not been laid out yet.
  QWidget* card(const QString& id) { return page->findChild<QWidget*>("card:" + id); }
};

TEST_F(EntityPage, CardsShowRepliesIndentedBehindTheirToggle) {
  // The three mails form a chain: m2 answers m1 and m3 answers m2. The toggle of m1 still says "+
  // 1 reply", because it counts direct replies and not the whole branch.
  open({mail("m1", {}, 1.7e9, "Root body", "https://mail.google.com/mail/u/0/#all/1"),
        mail("m2", "m1", 1.7e9 + 60, "", "ftp://mail.test/2"), mail("m3", "m2", 1.7e9 + 120, "Deep", "http://x.test/3")});
  EXPECT_EQ(named<QLabel>(page.get(), "thread-title")->text(), "Spring plan");
  ASSERT_TRUE(card("m1"));
  EXPECT_FALSE(card("m2"));
  auto* toggle = card("m1")->findChild<QAbstractButton*>("reply-toggle");
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->property("title").toString().isEmpty() ? toggle->text() : toggle->property("title").toString(),
            "+ 1 reply");
  EXPECT_EQ(accessibleValue(toggle), "Collapsed");
  EXPECT_EQ(named<QLabel>(card("m1"), "addresses")->text(), "From: Sender m1\nTo: a@x, b@x");
  ASSERT_TRUE(card("m1")->findChild<QAbstractButton*>("open-in-gmail"));
  card("m1")->findChild<QAbstractButton*>("open-in-gmail")->click();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0].toString(), "https://mail.google.com/mail/u/0/#all/1");

  toggle->click();
  settle();
  ASSERT_TRUE(card("m2"));
  // Depth 1 gives a left margin of 16, and m3 at depth 2 gives 32 further down, the same numbers
  // as EntityMailsPage::indent.
  EXPECT_EQ(card("m2")->layout()->contentsMargins().left(), 16);
  EXPECT_EQ(named<QLabel>(card("m2"), "body")->text(), "Message body unavailable");
  EXPECT_FALSE(card("m2")->findChild<QAbstractButton*>("open-in-gmail"));
  // The toggle is looked up again and the old pointer dropped, since settle() runs deferred
  // deletions and the card may have been rebuilt.
  auto* expanded = card("m1")->findChild<QAbstractButton*>("reply-toggle");
  EXPECT_EQ(accessibleValue(expanded), "Expanded");
  // Opening m1 reveals its direct reply only; m2 starts collapsed with a toggle of its own.
  EXPECT_FALSE(card("m3"));
  card("m2")->findChild<QAbstractButton*>("reply-toggle")->click();
  settle();
  ASSERT_TRUE(card("m3"));
  EXPECT_EQ(card("m3")->layout()->contentsMargins().left(), 32);
  EXPECT_TRUE(card("m3")->findChild<QAbstractButton*>("open-in-gmail"));  // http, any host
  EXPECT_FALSE(card("m3")->findChild<QAbstractButton*>("reply-toggle"));
  // Connected and complete leave the status line empty, and the label is then hidden instead of
  // taking up an empty row.
  EXPECT_TRUE(named<QLabel>(page.get(), "mails-status")->isHidden());
}

TEST_F(EntityPage, StatusLineAndLazyCards) {
  // Twenty root mails with bodies of 31 × 40 = 1240 characters are far more than a page 700 pixels
  // high can show. The reader must hold all twenty while the page has built some of the cards, but
  // not all.
  QJsonArray many;
  for (int i = 0; i < 20; ++i)
    many.append(mail(QStringLiteral("m%1").arg(i, 2, 10, QChar(u'0')), {}, 1.7e9 + i,
                     QString("A long paragraph of mail text. ").repeated(40), {}));
  open(many, true, false);
  EXPECT_EQ(named<QLabel>(page.get(), "mails-status")->text(), "Loading mail history...");
  EXPECT_EQ(page->reader().messages().size(), 20);
  EXPECT_LT(page->builtCards(), 20);
  EXPECT_GT(page->builtCards(), 0);
  // Closing the tab voids what is under way.
  script.add("/api/clients/" + entity + "/mails?conversation=c1", QJsonObject{{"snapshot", token}, {"mails", QJsonArray{}}}, true);
  // The reply just scripted is held back, so this read stays under way until it is released. The
  // count of held replies confirms that the request has really gone out before the page is closed.
  spawn(page->reader().open("c1", false));
  ASSERT_TRUE(spinUntil([&] { return script.fake.network->heldCount() == 1; }));
  EntityMailReader* reader = &page->reader();
  page->hide();
  page.reset();
  Q_UNUSED(reader);
  // The answer arrives after the page is gone. The spin that follows gives whatever waits for it
  // time to run, and the test passes if that touches nothing destroyed.
  script.fake.network->releaseHeld(FakeResponse::json(200, "{}"));
  settle(100);
}

TEST(EntityPageDates, DatesFollowTheLocaleAndZone) {
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  // A null array means TZ was not set, which differs from set but empty; the restore below uses
  // that to choose between unsetting and writing it back.
  const QByteArray zone = qgetenv("TZ");
  qputenv("TZ", "UTC");
  ::tzset();
  MailScript s;
  s.add("/api/clients/" + entity + "/mail-conversations",
        QJsonObject{{"snapshot", token},
                    {"conversations", QJsonArray{QJsonObject{{"id", "c1"}, {"subject", "S"}, {"last_at", 1.7e9}}}},
                    {"connected", true}, {"complete", true}});
  s.add("/api/clients/" + entity + "/mails?conversation=c1",
        QJsonObject{{"snapshot", token}, {"mails", QJsonArray{mail("m1", {}, 1.7e9, "b", {}), mail("m2", {}, 0, "c", {})}}});
  {
    // The page lives in an inner scope, so it is destroyed before the zone and the locale are put
    // back.
    EntityMailsPage page(s.fake.cloud, entity, {});
    page.resize(900, 700);
    page.show();
    ASSERT_TRUE(spinUntil([&] { return page.reader().messages().size() == 2; }));
    settle();
    // 1.7e9 seconds after the epoch is 14 November 2023, 22:13:20 UTC. The card shows it to the
    // minute and the list row shows the day alone, in the British order.
    EXPECT_EQ(page.findChild<QWidget*>("card:m1")->findChild<QLabel*>("sent")->text(), "14 Nov 2023 22:13");
    EXPECT_EQ(page.findChild<MessageList*>("mail-conversations")->rows().rows().value(0).secondary,
              QStringList{"14/11/2023"});
    // A number is a time, even 0; only a missing or textual one has none.
    EXPECT_TRUE(page.findChild<QWidget*>("card:m2")->findChild<QLabel*>("sent"));
  }
  if (zone.isNull()) qunsetenv("TZ"); else qputenv("TZ", zone);
  ::tzset();
  QLocale::setDefault(before);
}

TEST(EntityPageEmpty, NoMailOnceTheListHasLoaded) {
  MailScript s;
  s.add("/api/clients/" + entity + "/mail-conversations",
        QJsonObject{{"snapshot", token}, {"conversations", QJsonArray{}}, {"connected", false}, {"complete", false}});
  EntityMailsPage page(s.fake.cloud, entity, {});
  page.show();
  ASSERT_TRUE(spinUntil([&] { return !page.reader().listLoading(); }));
  settle();
  EXPECT_EQ(page.findChild<QLabel*>("mails-status")->text(), "Gmail is not connected.");
  bool noMail = false;
  // The label is searched for by its words and must also be visible, as a hidden one would not
  // tell the owner anything.
  for (QLabel* l : page.findChildren<QLabel*>())
    if (l->text() == "No mail" && l->isVisible()) noMail = true;
  EXPECT_TRUE(noMail);
}

// The LinkedIn page over scripted replies.
struct LinkedIn : ::testing::Test {
  MailScript script;
  QList<QUrl> opened;
  std::unique_ptr<LinkedInPage> page;

  void SetUp() override {
    script.add("/api/linkedin/connection", QJsonObject{{"connected", true}, {"connection", "k1"}, {"account", "Me"}});
    script.add("/api/linkedin/chats?cursor=",
               QJsonObject{{"items", QJsonArray{QJsonObject{{"id", "a"}, {"name", "Ann"}, {"preview", "Hi"}},
                                                QJsonObject{{"id", "b"}, {"title", "Bo"}, {"preview", "Yo"}}}}});
  }
  // Kept apart from SetUp so that a test can script more replies, or store an outbox receipt,
  // before the page starts reading.
  void make() {
    // The account name given here is the key under which the outbox is read, so a test that
    // prepares a receipt must use the same "acct-1".
    page = std::make_unique<LinkedInPage>(LinkedInReader::make(script.fake.cloud, [] { return QStringLiteral("acct-1"); }),
                                          [this](const QUrl& u) { opened.append(u); });
    page->resize(1000, 700);
    page->show();
    ASSERT_TRUE(spinUntil([&] { return page->reader().chats().size() == 2; }));
    settle();
  }
  MessageList* chats() { return named<MessageList>(page.get(), "linkedin-chats"); }
};

TEST_F(LinkedIn, SelectionBindsBothWaysAndOwnMessagesSitTrailing) {
  // The third message has the text "true" for own. Only a real boolean counts, so it is expected
  // on the leading side like a message from someone else.
  script.add("/api/linkedin/messages?conversation=a&cursor=",
             QJsonObject{{"items", QJsonArray{QJsonObject{{"id", "1"}, {"at", 1}, {"sender", "Ann"}, {"text", "Hello"}, {"own", false}},
                                              QJsonObject{{"id", "2"}, {"at", 2}, {"sender", "You"}, {"text", "Hi"}, {"own", true}},
                                              QJsonObject{{"id", "3"}, {"at", 3}, {"sender", "X"}, {"text", "?"}, {"own", "true"}}}}});
  make();
  EXPECT_EQ(named<QLabel>(page.get(), "linkedin-account")->text(), "Me");
  EXPECT_TRUE(named<QPlainTextEdit>(page.get(), "linkedin-reply")->isHidden() ||
              !named<QPlainTextEdit>(page.get(), "linkedin-reply")->isVisible());
  choose(chats(), 0);
  EXPECT_EQ(page->reader().selected(), "a");
  ASSERT_TRUE(spinUntil([&] { return page->reader().messages().size() == 3; }));
  settle();
  const struct {
    const char* id;
    bool own;
  } rows[] = {{"1", false}, {"2", true}, {"3", false}};
  for (const auto& r : rows) {
    QWidget* row = page->findChild<QWidget*>(QStringLiteral("message:") + r.id);
    ASSERT_TRUE(row) << r.id;
    EXPECT_EQ(row->property("own").toBool(), r.own) << r.id;
    // The message text is the last label in its row; the labels before it are not aligned by this
    // rule.
    auto* text = row->findChildren<QLabel*>().last();
    EXPECT_EQ(bool(text->alignment() & Qt::AlignRight), r.own) << r.id;
  }
  // The reader's own change of selection shows without re-running it.
  const int reads = int(script.seen.size());
  page->reader().setSelected(std::nullopt);
  EXPECT_FALSE(chats()->chosenID());
  settle();
  EXPECT_EQ(int(script.seen.size()), reads);

  buttonTitled(page.get(), "Connect LinkedIn")->click();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0].path(), "/");
  EXPECT_EQ(opened[0].query(), "view=linkedin");
  EXPECT_EQ(opened[0].host(), Cloud::origin().host());
}

TEST_F(LinkedIn, PendingReceiptShowsTheNoticeAndLocksTheComposer) {
  // The receipt must be stored before the page is made. It names the account, the connection "k1"
  // and chat "b" exactly as the scripted replies do, so selecting that chat finds it and puts its
  // words back into the editor.
  const LinkedInOutbox::Receipt receipt = onDisk(LinkedInOutbox::begin("acct-1", "k1", "b", "Unconfirmed words")).receipt;
  script.add("/api/linkedin/messages?conversation=b&cursor=", QJsonObject{{"items", QJsonArray{}}});
  make();
  page->reader().setSelected(QStringLiteral("b"));
  settle();
  auto* editor = named<QPlainTextEdit>(page.get(), "linkedin-reply");
  EXPECT_EQ(editor->toPlainText(), "Unconfirmed words");
  EXPECT_FALSE(editor->isEnabled());
  EXPECT_FALSE(buttonTitled(page.get(), "Send")->isEnabled());
  QAbstractButton* checked = buttonTitled(page.get(), "I checked LinkedIn");
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->isVisible());
  checked->click();
  // The settling is written before the composer opens again.
  HeldFile::flushAll();
  EXPECT_FALSE(checked->isVisible());
  EXPECT_EQ(editor->toPlainText(), "");
  EXPECT_TRUE(editor->isEnabled());
  for (const auto& r : LinkedInOutbox::load("acct-1"))
    if (r.id == receipt.id) {
      EXPECT_EQ(r.state, "reviewed");
    }

  // Typing drives the reader and the Send rule: 8,000 characters, not 8,001.
  editor->setPlainText(QString(8000, u'x'));
  EXPECT_EQ(page->reader().reply().size(), 8000);
  EXPECT_TRUE(buttonTitled(page.get(), "Send")->isEnabled());
  editor->setPlainText(QString(8001, u'x'));
  EXPECT_FALSE(buttonTitled(page.get(), "Send")->isEnabled());
  // Spaces and line breaks alone count as nothing to send, although the editor is not empty.
  editor->setPlainText(" \n ");
  EXPECT_FALSE(buttonTitled(page.get(), "Send")->isEnabled());
}

// The Mail page over scripted replies, with recording review views.
struct MailView : ::testing::Test {
  MailScript script;
  QList<QUrl> opened;
  // One entry is added each time the page asks for review controls, and draftsMade does the same
  // for drafts, so the lists show the order of the builds as well as any needless rebuild.
  QStringList controlsMade;
  QStringList draftsMade;
  std::unique_ptr<MailPage> page;

  void make(const QJsonObject& accounts) {
    script.add("/api/mail/accounts", accounts);
    MailPage::Seams seams;
    seams.openLink = [this](const QUrl& u) { opened.append(u); };
    // The page hands over openDrafts for the controls to call. The button keeps a copy of it, and
    // the parent passed in owns the button.
    seams.reviewControls = [this](const QString& mailbox, std::function<void()> openDrafts, QWidget* parent) -> QWidget* {
      controlsMade.append(mailbox);
      auto* b = new QPushButton("Open Drafts", parent);
      b->setObjectName("fake-review");
      QObject::connect(b, &QPushButton::clicked, b, [openDrafts] { openDrafts(); });
      return b;
    };
    seams.drafts = [this](const QString& mailbox, const QUuid&, QWidget* parent) -> QWidget* {
      draftsMade.append(mailbox);
      return new QLabel("drafts of " + mailbox, parent);
    };
    page = std::make_unique<MailPage>(script.fake.cloud, seams);
    page->resize(1100, 800);
    page->show();
    // This waits only for the request to be seen, which also works when there are no accounts. The
    // longer settle after it lets the reply arrive and the requests that follow from it go out.
    ASSERT_TRUE(spinUntil([&] { return script.seen.contains("/api/mail/accounts"); }));
    settle(100);
  }
};

TEST_F(MailView, NoAccountsOffersTheCentredConnectButtonOnly) {
  make(QJsonObject{{"accounts", QJsonArray{}}});
  EXPECT_FALSE(named<QLineEdit>(page.get(), "mail-search")->isVisible());
  QWidget* wide = named<QWidget>(page.get(), "mail-connect-wide");
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->isVisible());
  static_cast<QAbstractButton*>(wide)->click();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0].query(), "view=mail");
  // The complete list of requests is compared: without a mailbox, no messages may be asked for.
  EXPECT_EQ(script.seen, QStringList{"/api/mail/accounts"});
}

TEST_F(MailView, GmailShowsReviewControlsPerMailboxAndDraftsInPlaceOfTheList) {
  script.add("/api/mail/messages?account=g1&cursor=&folder=inbox&q=", QJsonObject{{"items", QJsonArray{QJsonObject{{"id", "m1"}, {"subject", "S"}}}}});
  script.add("/api/mail/messages?account=g2&cursor=&folder=inbox&q=", QJsonObject{{"items", QJsonArray{}}});
  // The first mail has an empty body and a text, and the block falls back to the text. Its cc is
  // an array, which gets no label, whereas to is accepted as an array and joined with commas.
  script.add("/api/mail/thread?account=g1&cursor=&message=m1",
             QJsonObject{{"items", QJsonArray{QJsonObject{{"subject", "S"}, {"sender", "A"}, {"at", 1.7e9},
                                                          {"to", QJsonArray{"x@x", "y@x"}}, {"cc", QJsonArray{"no@x"}},
                                                          {"body", ""}, {"text", "Plain"}, {"body_truncated", true},
                                                          {"attachments", QJsonArray{"a.pdf", "b.txt"}},
                                                          {"web_url", "https://mail.google.com/mail/u/0/#all/1"}},
                                              QJsonObject{{"subject", "T"}, {"web_url", "http://mail.google.com/x"}}}}});
  make(QJsonObject{{"accounts", QJsonArray{QJsonObject{{"id", "g1"}, {"email", "one@x"}, {"provider", "google"}},
                                           QJsonObject{{"id", "g2"}, {"email", "two@x"}, {"provider", "google"}}}}});
  EXPECT_EQ(controlsMade, QStringList{"g1"});
  auto* list = named<MessageList>(page.get(), "mail-messages");
  ASSERT_TRUE(spinUntil([&] { return list->rows().rowCount() == 1; }));
  choose(list, 0);
  ASSERT_TRUE(spinUntil([&] { return page->model().thread().size() == 2; }));
  settle();
  const QList<QWidget*> blocks = page->findChildren<QWidget*>("mail-block");
  ASSERT_EQ(blocks.size(), 2);
  EXPECT_EQ(named<QLabel>(blocks[0], "to")->text(), "To: x@x, y@x");
  EXPECT_FALSE(named<QLabel>(blocks[0], "cc"));
  EXPECT_EQ(named<QLabel>(blocks[0], "text")->text(), "Plain");
  EXPECT_EQ(named<QLabel>(blocks[0], "attachments")->text(), "Attachments: a.pdf, b.txt");
  EXPECT_TRUE(named<QWidget>(blocks[0], "open-original"));
  EXPECT_EQ(named<QLabel>(blocks[1], "to")->text(), "To: ");
  // A plain http link gets no button here, unlike on the entity mails page, which opens http as
  // well.
  EXPECT_FALSE(named<QWidget>(blocks[1], "open-original"));
  named<QAbstractButton>(blocks[0], "open-original")->click();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0].toString(), "https://mail.google.com/mail/u/0/#all/1");

  // The review controls ask for the drafts.
  named<QPushButton>(page.get(), "fake-review")->click();
  settle();
  EXPECT_EQ(page->model().folder(), "drafts");
  EXPECT_EQ(draftsMade, QStringList{"g1"});
  EXPECT_FALSE(list->isVisible());
  buttonTitled(page.get(), "Refresh")->click();
  settle();
  // Refreshing while the drafts are shown builds their view afresh, hence a second entry for the
  // same mailbox.
  EXPECT_EQ(draftsMade, (QStringList{"g1", "g1"}));

  // Another Gmail mailbox: fresh review controls for it.
  page->model().setMailbox("g2");
  settle();
  EXPECT_EQ(controlsMade, (QStringList{"g1", "g2"}));
  // The controls of "g1" must be gone, and not merely hidden, once settle() has run the deferred
  // deletions.
  EXPECT_EQ(page->findChildren<QPushButton*>("fake-review").size(), 1);
}

// A body far longer than a person reads in place, with an override on its
// first line: the label holds the confined start, and "Show all" after it
// opens the whole, confined too.
QString longBody() {
  // Each call builds the same text, so a test can script one copy and compare with another.
  QString body = QStringLiteral("Invoice \u202Egnp.exe\n");
  while (body.size() < 300000) body += QStringLiteral("A line of a long letter that goes on and on.\n");
  return body;
}

void expectStartAndShowAll(QWidget* holder, const QString& label, const QString& body) {
  ASSERT_TRUE(holder);
  auto* text = named<QLabel>(holder, label);
  ASSERT_TRUE(text);
  const LongText::Start start = LongText::start(body, LongText::labelCharacters, LongText::labelLines);
  // If the body were not cut, the label would hold all of it and the checks below would prove
  // nothing about the start.
  ASSERT_TRUE(start.cut);
  EXPECT_EQ(text->text(), confinedText(start.text));
  auto* all = named<PlainButton>(holder, "showAll");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->title(), LongText::showAllText(body));
  all->click();
  // The whole text is found from the holder's top-level window, because it opens as a descendant
  // of that window and not inside the card or row.
  auto* whole = holder->window()->findChild<LongTextWhole*>("longTextWhole");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->whole(), confinedText(body));
  // The whole text has a window of its own. It is that window which is deleted here, and not the
  // page's, which the fixture owns.
  delete whole->window();
}

TEST_F(EntityPage, ALongBodyShowsItsStartAndShowAll) {
  open({mail("m1", {}, 1.7e9, longBody(), "")});
  expectStartAndShowAll(card("m1"), "body", longBody());
}

TEST_F(MailView, ALongBodyShowsItsStartAndShowAll) {
  script.add("/api/mail/messages?account=g1&cursor=&folder=inbox&q=", QJsonObject{{"items", QJsonArray{QJsonObject{{"id", "m1"}, {"subject", "S"}}}}});
  script.add("/api/mail/thread?account=g1&cursor=&message=m1",
             QJsonObject{{"items", QJsonArray{QJsonObject{{"subject", "S"}, {"sender", "A"}, {"body", longBody()}}}}});
  make(QJsonObject{{"accounts", QJsonArray{QJsonObject{{"id", "g1"}, {"email", "one@x"}, {"provider", "imap"}}}}});
  auto* list = named<MessageList>(page.get(), "mail-messages");
  ASSERT_TRUE(spinUntil([&] { return list->rows().rowCount() == 1; }));
  choose(list, 0);
  ASSERT_TRUE(spinUntil([&] { return page->model().thread().size() == 1; }));
  settle();
  expectStartAndShowAll(page->findChild<QWidget*>("mail-block"), "text", longBody());
}

TEST_F(LinkedIn, ALongMessageShowsItsStartAndShowAll) {
  script.add("/api/linkedin/messages?conversation=a&cursor=",
             QJsonObject{{"items", QJsonArray{QJsonObject{{"id", "1"}, {"at", 1}, {"sender", "Ann"}, {"text", longBody()}}}}});
  make();
  // The chat is selected through the reader, so this test does not depend on a click landing on a
  // list row.
  page->reader().setSelected(QStringLiteral("a"));
  ASSERT_TRUE(spinUntil([&] { return page->reader().messages().size() == 1; }));
  settle();
  expectStartAndShowAll(page->findChild<QWidget*>("message:1"), "text", longBody());
}

}  // namespace
