// The Mail page as the application shows it, over a signed-in state and the
// stand-in service: the real Mail review controls of the Gmail mailbox and
// the real drafts page in place of the message list.
#include "../mailreview/mail_state_fixture.h"

#include "ui/sheet_overlay.h"
#include "mailboxes/views/mail_page.h"
#include "mailreview/views/mail_drafts_page.h"
#include "mailreview/views/mail_review_briefings.h"
#include "mailreview/views/mail_review_controls.h"

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace sylvarin::testing {
namespace {

QPushButton* buttonTitled(QWidget* root, const QString& title) {
  for (QPushButton* button : root->findChildren<QPushButton*>())
    if (button->text() == title && button->isVisibleTo(root)) return button;
  return nullptr;
}

class MailPageEmbedded : public MailStateTest {
 protected:
  void TearDown() override {
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    MailStateTest::TearDown();
  }
  qsizetype draftReads() {
    qsizetype n = 0;
    for (const QJsonValue& entry : service->log()) {
      const QJsonObject e = entry.toObject();
      if (e.value("method") == "GET" && e.value("path").toString().startsWith("/api/mail/review/drafts")) ++n;
    }
    return n;
  }
  // The window as the application makes it: the sheet host first, then the
  // Mail page.
  MailPage* openPage() {
    window = std::make_unique<QWidget>();
    window->resize(1200, 900);
    auto* layout = new QVBoxLayout(window.get());
    new SheetHost(window.get());
    auto* page = new MailPage(app(), window.get());
    layout->addWidget(page);
    window->show();
    return page;
  }
  // That window, whose Mail page's review controls have opened their
  // briefings sheet and wait for its first page (held by the stand-in).
  MailPage* openBriefingsHeld() {
    MailPage* page = openPage();
    if (!waitUntil([&] { return page->findChild<MailReviewControls*>() != nullptr; })) return nullptr;
    auto* controls = page->findChild<MailReviewControls*>();
    if (!waitUntil([&] { return !controls->model().view().isEmpty(); })) return nullptr;
    hold("GET", "/api/mail/review/briefings");
    controls->statusButton()->click();
    if (!controls->briefings() || !arrived("GET", "/api/mail/review/briefings")) return nullptr;
    return page;
  }
  std::unique_ptr<QWidget> window;
};

// Closing the window (or signing out, which drops it) while the briefings
// load: the controls close their sheet through a host the window may already
// have deleted, and the held reply comes back to nothing.
TEST_F(MailPageEmbedded, ClosingTheWindowWhileTheBriefingsLoadLeavesNothingBehind) {
  MailPage* page = openBriefingsHeld();
  ASSERT_TRUE(page);
  QPointer<MailReviewControls> controls = page->findChild<MailReviewControls*>();
  QPointer<MailReviewBriefings> briefings = controls->briefings();
  ASSERT_TRUE(briefings);
  EXPECT_TRUE(briefings->busy());
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(controls);
  EXPECT_FALSE(briefings);
  release();
  // The reply lands after everything it was for is gone.
  QTest::qWait(200);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Another mailbox while the briefings load: the sheet goes with the controls
// and the window stays usable, with no sheet left over it.
TEST_F(MailPageEmbedded, SwitchingMailboxWhileTheBriefingsLoadClosesTheSheet) {
  MailPage* page = openBriefingsHeld();
  ASSERT_TRUE(page);
  QPointer<MailReviewControls> controls = page->findChild<MailReviewControls*>();
  QPointer<MailReviewBriefings> briefings = controls->briefings();
  ASSERT_TRUE(briefings);
  QString other;
  for (const CloudRecord& account : page->model().accounts())
    if (account.id() != "gmail") other = account.id();
  ASSERT_FALSE(other.isEmpty());
  page->model().setMailbox(other);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(controls);
  EXPECT_FALSE(briefings);
  SheetHost* host = window->findChild<SheetHost*>();
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->sheets().isEmpty());
  release();
  QTest::qWait(200);
  EXPECT_TRUE(host->sheets().isEmpty());
  EXPECT_EQ(page->model().mailbox(), other);
}

TEST_F(MailPageEmbedded, TheReviewControlsOpenTheDraftsPageWhichARefreshKeeps) {
  MailPage* page = openPage();

  // The Gmail mailbox gets the review controls, which read its review.
  ASSERT_TRUE(waitUntil([&] { return page->findChild<MailReviewControls*>() != nullptr; }));
  auto* controls = page->findChild<MailReviewControls*>();
  EXPECT_EQ(controls->model().mailbox(), "gmail");
  ASSERT_TRUE(waitUntil([&] { return !controls->model().view().isEmpty(); }));
  EXPECT_FALSE(controls->statusText()->text().isEmpty());
  EXPECT_TRUE(controls->isVisibleTo(page));

  // A briefing's "Open Drafts" closes the sheet and shows the drafts page in
  // place of the messages.
  controls->statusButton()->click();
  ASSERT_TRUE(controls->briefings());
  ASSERT_TRUE(waitUntil([&] { return !controls->briefings()->entries().isEmpty(); }));
  // The rows are made with the entries but shown from the event loop.
  ASSERT_TRUE(waitUntil([&] { return buttonTitled(controls->briefings(), "Open Drafts") != nullptr; }));
  QPushButton* open = buttonTitled(controls->briefings(), "Open Drafts");
  open->click();
  EXPECT_FALSE(controls->briefings());
  EXPECT_EQ(page->model().folder(), "drafts");
  ASSERT_TRUE(waitUntil([&] { return page->findChild<MailDraftsPage*>() != nullptr; }));
  QPointer<MailDraftsPage> drafts = page->findChild<MailDraftsPage*>();
  ASSERT_TRUE(waitUntil([&] { return !drafts->busy() && drafts->drafts().size() == 3; }));
  EXPECT_TRUE(drafts->isVisibleTo(page));
  EXPECT_FALSE(page->findChild<QWidget*>("mail-messages")->isVisibleTo(page));
  ASSERT_TRUE(drafts->draftView());

  // "Refresh" reloads the same drafts page, keeping its choice.
  const std::optional<QString> chosen = drafts->selected();
  const qsizetype reads = draftReads();
  buttonTitled(page, "Refresh")->click();
  ASSERT_TRUE(waitUntil([&] { return draftReads() > reads && !drafts->busy(); }));
  EXPECT_TRUE(drafts);
  EXPECT_EQ(page->findChild<MailDraftsPage*>(), drafts.data());
  EXPECT_EQ(drafts->selected(), chosen);
  EXPECT_EQ(drafts->error(), QString());

  // The mailbox of another provider has neither.
  QString other;
  for (const CloudRecord& account : page->model().accounts())
    if (account.id() != "gmail") other = account.id();
  ASSERT_FALSE(other.isEmpty());
  QPointer<MailReviewControls> gone(controls);
  page->model().setMailbox(other);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(gone);
  EXPECT_FALSE(drafts);
}

}  // namespace
}  // namespace sylvarin::testing
