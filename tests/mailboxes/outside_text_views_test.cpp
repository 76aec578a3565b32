// Mail text from outside keeps its directional formatting to itself: a
// right-to-left override in a body, subject, sender or attachment name does
// not draw "gnp.exe" as "exe.png", nor reach the lines and words after it,
// and text without such formatting is shown exactly as written.
#include "mailboxes/views/entity_mails_page.h"
#include "mailboxes/views/linkedin_page.h"
#include "mailboxes/views/mail_page.h"
#include "mailboxes/views/message_list.h"
#include "ui/long_text.h"

#include "mail_script.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>

using namespace sylvarin;
using namespace sylvarin::testing;

// Named, as the unity build puts this file beside the other views tests.
namespace outside_text_views {

const QString entity = QStringLiteral("7d2c9f8e-1b2a-4c3d-8e9f-0a1b2c3d4e5f");
const QString token = QString(64, u'c');

// U+202E, right-to-left override: what follows it draws mirrored.
const QString rlo(QChar(0x202E));
// A right-to-left override in the middle of a line; one before a line
// break that does not end its paragraph (U+2028); and one before a line
// feed, which a painted label also draws as one paragraph.
const QString overridden = "see " + rlo + "gnp.exe now";
const QString overriddenLine = "Invoice " + rlo + "draft" + QChar(QChar::LineSeparator) + "gnp.exe";
const QString overriddenSubject = "Re: " + rlo + "draft\ngnp.exe";

void settle(int ms = 50) {
  spinUntil([] { return false; }, ms);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void choose(MessageList* list, int row) {
  const QModelIndex at = list->model()->index(row, 0);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualRect(at).center());
}

// A label and what it must look like (see drawnAs).
struct Shown {
  const char* name;
  QLabel* label;
  QString looksLike;
};

void expectShownAs(const QList<Shown>& shown) {
  for (const Shown& s : shown) EXPECT_TRUE(drawnAs(s.label, s.looksLike)) << s.name;
}

QLabel* label(QWidget* root, const QString& name) { return root ? root->findChild<QLabel*>(name) : nullptr; }

// The customer's mails page with one conversation of one mail.
struct EntityMails {
  MailScript script;
  std::unique_ptr<EntityMailsPage> page;

  EntityMails(const QString& subject, const QString& sender, const QString& body) {
    script.add("/api/clients/" + entity + "/mail-conversations",
               QJsonObject{{"snapshot", token},
                           {"conversations",
                            QJsonArray{QJsonObject{{"id", "c1"}, {"subject", subject}, {"last_at", 1.7e9}}}},
                           {"connected", true},
                           {"complete", true}});
    script.add("/api/clients/" + entity + "/mails?conversation=c1",
               QJsonObject{{"snapshot", token},
                           {"mails", QJsonArray{QJsonObject{{"id", "m1"},
                                                            {"message_id", "<m1@x>"},
                                                            {"sent_at", 1.7e9},
                                                            {"sender", sender},
                                                            {"to", QJsonArray{"a@x"}},
                                                            {"body", body}}}}});
    page = std::make_unique<EntityMailsPage>(script.fake.cloud, entity, [](const QUrl&) {});
    page->resize(900, 700);
    page->show();
    EXPECT_TRUE(spinUntil([&] { return !page->reader().threadLoading() && card(); }));
    settle();
  }
  QWidget* card() const { return page->findChild<QWidget*>("card:m1"); }
};

// The Mail page of one (non-Gmail) mailbox, its one message open.
struct MailPageOf {
  MailScript script;
  std::unique_ptr<MailPage> page;

  explicit MailPageOf(const QJsonObject& message) {
    const QJsonObject account{{"id", "o1"}, {"email", "one@x"}, {"provider", "microsoft"}};
    script.add("/api/mail/accounts", QJsonObject{{"accounts", QJsonArray{account}}});
    script.add("/api/mail/messages?account=o1&cursor=&folder=inbox&q=",
               QJsonObject{{"items", QJsonArray{QJsonObject{{"id", "m1"}, {"subject", message["subject"]},
                                                            {"sender", message["sender"]}, {"preview", "p"}}}}});
    script.add("/api/mail/thread?account=o1&cursor=&message=m1", QJsonObject{{"items", QJsonArray{message}}});
    page = std::make_unique<MailPage>(script.fake.cloud, MailPage::Seams{});
    page->resize(1100, 800);
    page->show();
    auto* list = page->findChild<MessageList*>("mail-messages");
    EXPECT_TRUE(spinUntil([&] { return list->rows().rowCount() == 1; }));
    choose(list, 0);
    EXPECT_TRUE(spinUntil([&] { return page->model().thread().size() == 1; }));
    settle();
  }
  QWidget* block() const { return page->findChild<QWidget*>("mail-block"); }
};

// The LinkedIn page with one chat open, holding one message.
struct LinkedInOf {
  MailScript script;
  std::unique_ptr<LinkedInPage> page;

  LinkedInOf(const QString& sender, const QString& text) {
    script.add("/api/linkedin/connection", QJsonObject{{"connected", true}, {"connection", "k1"}, {"account", "Me"}});
    script.add("/api/linkedin/chats?cursor=",
               QJsonObject{{"items", QJsonArray{QJsonObject{{"id", "a"}, {"name", "Ann"}}}}});
    const QJsonObject message{{"id", "1"}, {"at", 1}, {"sender", sender}, {"text", text}};
    script.add("/api/linkedin/messages?conversation=a&cursor=", QJsonObject{{"items", QJsonArray{message}}});
    auto reader = LinkedInReader::make(script.fake.cloud, [] { return QStringLiteral("acct-1"); });
    page = std::make_unique<LinkedInPage>(std::move(reader), [](const QUrl&) {});
    page->resize(1000, 700);
    page->show();
    EXPECT_TRUE(spinUntil([&] { return page->reader().chats().size() == 1; }));
    page->reader().setSelected(QStringLiteral("a"));
    EXPECT_TRUE(spinUntil([&] { return page->reader().messages().size() == 1; }));
    settle();
  }
  QWidget* row() const { return page->findChild<QWidget*>("message:1"); }
};

TEST(OutsideText, EntityMailsDrawOverriddenTextInItsOwnOrder) {
  EntityMails mails(overriddenSubject, overridden, "Hello,\n" + overridden + "\n" + overriddenLine);
  QWidget* card = mails.card();
  ASSERT_TRUE(card);
  expectShownAs({
      {"subject", label(mails.page.get(), "thread-title"), "Re: draft\ngnp.exe"},
      {"sender", label(card, "sender"), "see gnp.exe now"},
      {"addresses", label(card, "addresses"), "From: see gnp.exe now\nTo: a@x"},
      {"body", label(card, "body"),
       "Hello,\nsee gnp.exe now\nInvoice draft" + QString(QChar::LineSeparator) + "gnp.exe"},
  });
}

TEST(OutsideText, TheMailPageDrawsOverriddenTextInItsOwnOrder) {
  MailPageOf mail(QJsonObject{{"subject", overriddenSubject},
                              {"sender", overridden},
                              {"to", QJsonArray{"a@x", overridden, "b@x"}},
                              {"body", overriddenLine},
                              {"attachments", QJsonArray{rlo + "gnp.exe", "b.txt"}}});
  QWidget* block = mail.block();
  ASSERT_TRUE(block);
  expectShownAs({
      {"subject", label(block, "subject"), "Re: draft\ngnp.exe"},
      {"sender", label(block, "sender"), "see gnp.exe now"},
      {"recipients", label(block, "to"), "To: a@x, see gnp.exe now, b@x"},
      {"body", label(block, "text"), "Invoice draft" + QString(QChar::LineSeparator) + "gnp.exe"},
      {"attachment names", label(block, "attachments"), "Attachments: gnp.exe, b.txt"},
  });
}

TEST(OutsideText, LinkedInDrawsOverriddenTextInItsOwnOrder) {
  LinkedInOf chat(overridden, overriddenLine);
  ASSERT_TRUE(chat.row());
  expectShownAs({
      {"sender", label(chat.row(), "sender"), "see gnp.exe now"},
      {"text", label(chat.row(), "text"), "Invoice draft" + QString(QChar::LineSeparator) + "gnp.exe"},
  });
}

// The rows of the mail, conversation and chat lists: a subject, a sender
// and a snippet, the last one wrapped onto two lines.
TEST(OutsideText, ListRowsDrawOverriddenTextInItsOwnOrder) {
  MessageList list;
  list.resize(360, 200);
  list.show();
  const QString looksLike = "see gnp.exe now";
  // Rows are laid out after a turn of the event loop.
  auto drawn = [&list](const QString& text) {
    list.setRows({{"m1", text, {text, text + " " + QString("and more words ").repeated(8)}, true}});
    settle();
    return render(list.viewport());
  };
  const QImage overriddenRow = drawn(overridden);
  const QImage plainRow = drawn(looksLike);
  EXPECT_TRUE(overriddenRow == plainRow);
  EXPECT_FALSE(plainRow == drawn("see exe.png now")) << "the rows are drawn";
  // The model keeps the text as it came, for accessibility.
  list.setRows({{"m1", overridden, {}, false}});
  EXPECT_EQ(list.rows().data(list.rows().index(0), Qt::AccessibleTextRole).toString(), overridden);
}

// Text without directional formatting, right-to-left words and numbers in
// it, is the very text the labels hold: nothing is added to it.
TEST(OutsideText, PlainTextIsShownAsWritten) {
  const QString hebrew = QString::fromUtf8("Shalom \u05e9\u05dc\u05d5\u05dd 2024, (v1.2)");
  const QString body = "Hello,\n" + hebrew + "\n\u05e9\u05dc\u05d5\u05dd!\nthe end";
  {
    EntityMails mails(hebrew, hebrew, body);
    QWidget* card = mails.card();
    ASSERT_TRUE(card);
    EXPECT_EQ(label(mails.page.get(), "thread-title")->text(), hebrew);
    EXPECT_EQ(label(card, "sender")->text(), hebrew);
    EXPECT_EQ(label(card, "addresses")->text(), "From: " + hebrew + "\nTo: a@x");
    EXPECT_EQ(label(card, "body")->text(), body);
  }
  {
    MailPageOf mail(QJsonObject{{"subject", hebrew}, {"sender", hebrew}, {"to", QJsonArray{"a@x", "b@x"}},
                                {"body", body}, {"attachments", QJsonArray{"a.pdf", "b 2.txt"}}});
    QWidget* block = mail.block();
    ASSERT_TRUE(block);
    EXPECT_EQ(label(block, "subject")->text(), hebrew);
    EXPECT_EQ(label(block, "sender")->text(), hebrew);
    EXPECT_EQ(label(block, "to")->text(), "To: a@x, b@x");
    EXPECT_EQ(label(block, "text")->text(), body);
    EXPECT_EQ(label(block, "attachments")->text(), "Attachments: a.pdf, b 2.txt");
  }
  {
    LinkedInOf chat(hebrew, body);
    ASSERT_TRUE(chat.row());
    EXPECT_EQ(label(chat.row(), "sender")->text(), hebrew);
    EXPECT_EQ(label(chat.row(), "text")->text(), body);
  }
}

// What the owner copies from a body is what it shows: plain text as
// written, and no override to take elsewhere.
TEST(OutsideText, ACopiedBodyIsTheTextShown) {
  const QString plain = "Hello,\nsee gnp.exe now";
  const struct {
    QString body;
    QString copied;
  } cases[] = {{plain, plain}, {"Hello,\n" + overridden, plain}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.toStdString());
    EntityMails mails("S", "A", c.body);
    QLabel* body = label(mails.card(), "body");
    ASSERT_TRUE(body);
    body->setFocus();
    body->setSelection(0, int(body->text().size()));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(body, Qt::Key_C, Qt::ControlModifier);
    QString copied = QGuiApplication::clipboard()->text();
    EXPECT_FALSE(copied.contains(rlo));
    EXPECT_FALSE(copied.contains(QChar(0x2068)) || copied.contains(QChar(0x2069)) || copied.contains(QChar(0x2067)) ||
                 copied.contains(QChar(0x2066)));
    // The embedding that took the override's place draws nothing.
    copied.remove(QChar(0x202B)).remove(QChar(0x202C));
    EXPECT_EQ(copied.toStdString(), c.copied.toStdString());
  }
}

// A subject, a sender or a list of addresses of megabytes is given to its
// label as a start: a label lays its whole text out for every width asked
// and every paint. The rows of the lists get the start too.
TEST(OutsideText, LongFieldsGiveTheirLabelsAStart) {
  const QString huge = QString("subject words ").repeated(150'000);  // 2.1 M characters
  QJsonArray many;
  for (int i = 0; i < 60'000; ++i) many.append(QStringLiteral("someone%1@x.example").arg(i));
  QJsonArray files;
  for (int i = 0; i < 60'000; ++i) files.append(QStringLiteral("file %1.pdf").arg(i));
  // The label bounds, the ellipsis and a short prefix ("To: ").
  const qsizetype bound = LongText::labelCharacters + 16;
  struct Row {
    const char* name;
    QLabel* label;
    QString startsWith;
  };
  auto expectBounded = [&](const QList<Row>& rows) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      ASSERT_TRUE(r.label);
      EXPECT_LE(r.label->text().size(), bound);
      EXPECT_TRUE(r.label->text().startsWith(r.startsWith)) << r.label->text().left(80).toStdString();
      EXPECT_TRUE(r.label->text().endsWith(QChar(0x2026)));
    }
  };
  {
    EntityMails mails(huge, huge, "Hello");
    QWidget* card = mails.card();
    ASSERT_TRUE(card);
    expectBounded({{"thread title", label(mails.page.get(), "thread-title"), "subject words"},
                   {"sender", label(card, "sender"), "subject words"},
                   {"addresses", label(card, "addresses"), "From: subject words"}});
  }
  {
    MailPageOf mail(QJsonObject{{"subject", huge}, {"sender", huge}, {"to", many}, {"cc", huge},
                                {"body", "Hello"}, {"attachments", files}});
    QWidget* block = mail.block();
    ASSERT_TRUE(block);
    expectBounded({{"subject", label(block, "subject"), "subject words"},
                   {"sender", label(block, "sender"), "subject words"},
                   {"recipients", label(block, "to"), "To: someone0@x.example"},
                   {"copies", label(block, "cc"), "Cc: subject words"},
                   {"attachment names", label(block, "attachments"), "Attachments: file 0.pdf"}});
    // The list row of the same mail.
    auto* list = mail.page->findChild<MessageList*>("mail-messages");
    ASSERT_TRUE(list);
    const QModelIndex row = list->rows().index(0);
    EXPECT_LE(list->rows().data(row, Qt::AccessibleTextRole).toString().size(), bound);
    for (const QString& line : list->rows().data(row, MessageListModel::SecondaryRole).toStringList())
      EXPECT_LE(line.size(), bound);
  }
  {
    LinkedInOf chat(huge, "Hello");
    ASSERT_TRUE(chat.row());
    expectBounded({{"linkedin sender", label(chat.row(), "sender"), "subject words"}});
  }
}

}  // namespace outside_text_views
