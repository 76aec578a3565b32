// The draft view's actions and the drafts page against the stand-in:
// approvals behind their receipt, rejections, revisions for the local
// worker, stops, downloads, and the page's list, paging and reloads.
#include "mail_state_fixture.h"
#include "support/held_files.h"
#include "ui_test_support.h"

#include "ui/long_text.h"
#include "ui/named_field.h"
#include "ui/plain_button.h"
#include "mailreview/draft_receipts.h"
#include "mailreview/views/mail_draft_view.h"
#include "mailreview/views/mail_drafts_page.h"
#include "mailreview/native_mail_requests.h"
#include "mailreview/views/stranded_request_prompt.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QLayout>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using sylvarin::testing::onDisk;

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

// The number fills the first two characters of the id, so 1 gives "01d0d0d0-…" and 11 gives
// "11d0d0d0-…"; keep it below 100 for a well-formed UUID. The hash letter is 'a' plus i modulo 6,
// so 7 gives 64 times "b". It depends on neither revision nor message, so two versions of a draft
// here share their hash.
QJsonObject makeDraft(int i, const QString& state = QStringLiteral("awaiting_approval"), int revision = 1) {
  return QJsonObject{{"id", QStringLiteral("%1d0d0d0-1111-4222-8333-444444444444").arg(i, 2, 10, QChar(u'0'))},
                     {"revision", revision},
                     {"content_hash", QString(64, QChar(u'a' + (i % 6)))},
                     {"state", state},
                     {"sender_ready", true},
                     {"message", QJsonObject{{"from", "owner@sylvarin.test"},
                                             {"to", QJsonArray{QStringLiteral("r%1@mail.test").arg(i)}},
                                             {"subject", QStringLiteral("Draft %1").arg(i)},
                                             {"body", "Hello."}}}};
}

// The address differs from makeDraft's sender in letter case alone, and the tests still expect
// such a draft to be ready for approval.
const QJsonObject sendingOn{{"connected", true}, {"email", "Owner@Sylvarin.test"}, {"configured", true}};

// A save panel that records what it was asked to propose and answers with
// the place the test chose (nothing: cancelled).
class SavePicker : public FilePicker {
 public:
  // Left unset, the picker behaves as if the owner had closed the panel without choosing.
  std::optional<QString> place;
  QStringList proposed;
  void openFiles(const OpenRequest&, Done done) override { done(std::nullopt); }
  // The answer comes before this returns, so a download that asks for a place gets it without the
  // event loop turning.
  void saveFile(const SaveRequest& request, Done done) override {
    proposed.append(request.suggestedName);
    done(place ? std::optional<QStringList>(QStringList{*place}) : std::nullopt);
  }
};

// Views made here share the fixture's app, service and account directory. A test can thus check
// one action from three sides: the view's state, the service's log and store, and the files on
// disk.
class Drafts : public MailStateTest {
 protected:
  // Each call replaces the mailbox's list, which the page tests use to make drafts vanish or
  // repeat between two loads.
  void seed(const QJsonArray& drafts, const QJsonObject& sending = sendingOn) {
    service->control("PUT", "/__control/mail/drafts", {{"mailbox", "gmail"}, {"drafts", drafts}, {"sending", sending}});
  }
  // With comments the first button opens the comment editor; without them it is Reject. The
  // callback holds the fixture, and its count shows whether an action asked its owner to reload.
  std::unique_ptr<MailDraftView> view(const QJsonObject& draft, bool comments = true) {
    auto v = std::make_unique<MailDraftView>(app(), app().sessionCloud(), draft, sendingOn, comments,
                                             [this] { return countRefresh(this); });
    return v;
  }
  // The fixture is passed as a parameter because parameters are copied into the coroutine's frame.
  // The captures of a lambda that is itself a coroutine would live in the lambda object, which may
  // be gone when the body resumes.
  static QCoro::Task<> countRefresh(Drafts* self) {
    ++self->refreshes;
    co_return;
  }
  QJsonArray mails() { return service->control("GET", "/__control/mail").value("mails").toArray(); }
  // Looks through all mailboxes, so a test need not know under which key the service filed the
  // draft. A draft that is not found gives an empty object, whose state then compares as an empty
  // string.
  QJsonObject stored(int i) {
    const QJsonObject box = service->control("GET", "/__control/mail").value("mailboxes").toObject();
    for (const QString& key : box.keys())
      for (const QJsonValue& d : box.value(key).toObject().value("drafts").toArray())
        if (d.toObject().value("id") == makeDraft(i).value("id")) return d.toObject();
    return {};
  }
  // The key ties a receipt to one version of a draft. For makeDraft(1) it is
  // "approve:01d0d0d0-1111-4222-8333-444444444444:1:" followed by 64 times "b" and a closing colon
  // with nothing after it.
  QString receiptKey(const QJsonObject& draft) {
    return "approve:" + draft.value("id").toString() + ":" + QString::number(draft.value("revision").toInt()) + ":" +
           draft.value("content_hash").toString() + ":";
  }
  int refreshes = 0;
};

TEST_F(Drafts, AnApprovalSendsOneMailAndSettlesItsReceipt) {
  const QJsonObject draft = makeDraft(1);
  seed({draft});
  auto v = view(draft);
  EXPECT_EQ(v->secondButton()->text(), "Approve and send");
  runSync(v->actions().action("approve", std::nullopt));
  EXPECT_EQ(v->actions().error(), QString());
  ASSERT_EQ(mails().size(), 1);
  // The log is searched by the start of the path, so this finds the approval without spelling out
  // the draft's id.
  const QJsonObject body = bodyOf(logged("POST", "/api/mail-drafts/").first());
  EXPECT_TRUE(isStrictUuid(body.value("request_id").toString()));
  EXPECT_EQ(body.value("revision").toInt(), 1);
  // The file exists and is empty, which shows that a receipt was written and then settled. Had
  // none been recorded, this would read "(missing)" as it does after a rejection.
  EXPECT_EQ(fileBytes("mail-action-receipts.json"), QByteArray("{}"));
  EXPECT_EQ(refreshes, 1);
  EXPECT_FALSE(v->actions().busy());
}

TEST_F(Drafts, ALostApprovalReplyIsRetriedWithItsIdAndSendsOnce) {
  service->control("PUT", "/__control/mail/settings", {{"keep_awaiting", true}});
  const QJsonObject draft = makeDraft(1);
  seed({draft});
  auto v = view(draft);
  const QString path = "/api/mail-drafts/" + draft.value("id").toString() + "/approve";
  // The network layer sends a POST again by itself when its connection closes
  // without a reply: every reply is lost until the fault goes.
  service->setFaults(QJsonArray{QJsonObject{{"path", path}, {"times", 0}, {"action", QJsonObject{{"drop", true}}}}});
  runSync(v->actions().action("approve", std::nullopt));
  EXPECT_FALSE(v->actions().error().isEmpty());
  service->setFaults({});
  // Read between the two attempts, because the successful retry removes the receipt and with it
  // the id to compare against.
  const QMap<QString, QString> kept = DraftReceipts::read(app().account());
  ASSERT_TRUE(kept.contains(receiptKey(draft)));
  runSync(v->actions().action("approve", std::nullopt));
  EXPECT_EQ(v->actions().error(), QString());
  const QList<QJsonObject> approvals = logged("POST", path);
  // The number of sends is not fixed, since the network layer may have repeated the first one.
  // What counts is that they all carry the recorded id.
  ASSERT_GE(approvals.size(), 2);
  for (const QJsonObject& approval : approvals)
    EXPECT_EQ(bodyOf(approval).value("request_id").toString(), kept.value(receiptKey(draft)));
  EXPECT_EQ(mails().size(), 1);
  EXPECT_TRUE(DraftReceipts::read(app().account()).isEmpty());
}

TEST_F(Drafts, ARejectCarriesNoRequestId) {
  const QJsonObject draft = makeDraft(2);
  seed({draft});
  auto v = view(draft, false);
  EXPECT_EQ(v->firstButton()->text(), "Reject");
  runSync(v->actions().action("reject", std::nullopt));
  const QJsonObject body = bodyOf(logged("POST", "/api/mail-drafts/").first());
  // QJsonObject returns its keys sorted, so the comparison does not depend on the order in which
  // they were inserted.
  EXPECT_EQ(QStringList(body.keys()), (QStringList{"content_hash", "revision"}));
  EXPECT_EQ(stored(2).value("state").toString(), "rejected");
  // A rejection sends no mail, so it has no id to remember and must not even create the receipts
  // file.
  EXPECT_EQ(fileBytes("mail-action-receipts.json"), QByteArray("(missing)"));
}

TEST_F(Drafts, AnApprovalAnsweredAfterAVersionChangeKeepsItsReceiptAndDoesNotRefresh) {
  const QJsonObject draft = makeDraft(1);
  seed({draft});
  auto v = view(draft);
  hold("POST", "/api/mail-drafts/" + draft.value("id").toString() + "/approve");
  // Started without waiting, because the reply is held and runSync would not return before the
  // release.
  spawn(v->actions().action("approve", std::nullopt));
  ASSERT_TRUE(arrived("POST", "/api/mail-drafts/"));
  EXPECT_TRUE(v->actions().busy());
  // The new version has the same draft id with revision 2. The view is free again at once,
  // although the approval of revision 1 is still under way.
  v->setDraft(makeDraft(1, "awaiting_approval", 2), sendingOn);
  EXPECT_FALSE(v->actions().busy());
  release();
  ASSERT_TRUE(waitUntil([&] { return mails().size() == 1; }));
  // Gives a late reply the chance to be handled, so that the checks below do not pass merely
  // because nothing has run yet.
  QCoreApplication::processEvents();
  // The reply belongs to a version no longer shown, so it neither settles the receipt nor reloads
  // nor reports an error. Retrying the old version would still find its id.
  EXPECT_TRUE(DraftReceipts::read(app().account()).contains(receiptKey(draft)));
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(v->actions().error(), QString());
}

TEST_F(Drafts, AnApprovalUnderWayFinishesThroughAMinimisedWindow) {
  const QJsonObject draft = makeDraft(1);
  seed({draft});
  auto v = view(draft);
  v->show();
  hold("POST", "/api/mail-drafts/" + draft.value("id").toString() + "/approve");
  spawn(v->actions().action("approve", std::nullopt));
  ASSERT_TRUE(arrived("POST", "/api/mail-drafts/"));
  // Minimising, unlike a new version, must not disown the request: the reply still settles the
  // receipt and asks for one reload.
  v->setWindowState(Qt::WindowMinimized);
  release();
  ASSERT_TRUE(waitUntil([&] { return !v->actions().busy(); }));
  EXPECT_EQ(mails().size(), 1);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(fileBytes("mail-action-receipts.json"), QByteArray("{}"));
}

TEST_F(Drafts, ADraftIdIsOneSegmentOfTheApprovalPath) {
  QJsonObject draft = makeDraft(1);
  // Put into the path unescaped, "x/../02d0d0d0-…" could be resolved to "02d0d0d0-…", and
  // approving this draft would send the other one. The id's slashes therefore have to be escaped.
  draft.insert("id", "x/../" + makeDraft(2).value("id").toString());
  seed({draft, makeDraft(2)});
  auto v = view(draft);
  runSync(v->actions().action("approve", std::nullopt));
  // Only the draft with that odd id was approved; the other was never named.
  ASSERT_EQ(mails().size(), 1);
  EXPECT_EQ(mails()[0].toObject().value("draft").toString(), draft.value("id").toString());
  EXPECT_EQ(stored(2).value("state").toString(), "awaiting_approval");
  EXPECT_TRUE(logged("POST", "/api/mail-drafts/" + makeDraft(2).value("id").toString()).isEmpty());
}

TEST_F(Drafts, ARegenerationQueuesTheRevisionAndSwitchesTheWorkerOn) {
  connectTool(true);
  const QJsonObject draft = makeDraft(3);
  seed({draft});
  auto v = view(draft);
  v->actions().setCommenting(true);
  // The outer spaces and the line break are there to be trimmed: the request below carries just
  // "Shorter, please."
  v->actions().setComment("  Shorter, please.\n");
  runSync(v->actions().action("regenerate", std::nullopt));
  EXPECT_EQ(v->actions().error(), QString());
  const QJsonObject body = bodyOf(logged("POST", "/api/native/mail/review/drafts/").first());
  EXPECT_EQ(body.value("comment").toString(), "Shorter, please.");
  // The revision is addressed to this installation's worker by the identity kept in the account
  // directory.
  EXPECT_EQ(body.value("worker_id").toString(), LocalWorkerIdentity::load(directory));
  const QJsonObject revision = stored(3).value("revision_execution").toObject();
  EXPECT_EQ(stored(3).value("state").toString(), "regenerating");
  // The view reads the queued execution back once and judges from it whether the worker has
  // something to do.
  const QList<QJsonObject> reads = logged("GET", "/api/native/executions/" + revision.value("id").toString());
  ASSERT_EQ(reads.size(), 1);
  EXPECT_TRUE(app().workerEnabled());
  EXPECT_EQ(fileBytes("native-mail-requests.json"), QByteArray("{}"));
  EXPECT_FALSE(v->actions().pendingRevision());
  EXPECT_EQ(refreshes, 1);
}

// The receipt of a revision merely names an execution, so the view has to look at that execution
// before it switches the worker on. Another kind is an error, a running revision needs the worker,
// and a completed one leaves it off.
TEST_F(Drafts, TheRevisionsExecutionIsChecked) {
  connectTool(true);
  const QString worker = LocalWorkerIdentity::load(directory);
  struct Case {
    const char* name;
    QJsonObject execution;
    bool switchedOn;
    QString text;
  };
  // The id is dereferenced without a check, so this has to come after connectTool.
  const QString connection = *app().mcp().verifiedConnectionID();
  const QList<Case> cases = {
      {"another kind", {{"kind", "mail_review:scan"}, {"worker_id", worker}, {"connection_id", connection}}, false,
       "The local agent returned an invalid response."},
      {"running", {{"kind", "mail_review:revision"}, {"worker_id", worker}, {"connection_id", connection}, {"state", "running"}}, true, QString()},
      {"completed", {{"kind", "mail_review:revision"}, {"worker_id", worker}, {"connection_id", connection}, {"state", "completed"}}, false, QString()},
  };
  int i = 10;
  for (const Case& c : cases) {
    // The switch outlasts a view, so without this a case could find the worker already on from the
    // one before.
    app().setWorkerEnabled(false);
    // The counter is raised first, so the cases use drafts 11, 12 and 13 and none meets what
    // another left behind.
    const QJsonObject draft = makeDraft(++i);
    seed({draft});
    // The execution is made first and its id then scripted into the receipt, which lets the test
    // decide what the view will read back.
    QJsonObject queued = c.execution;
    queued.insert("account_id", app().account());
    const QString id = service->control("POST", "/__control/executions/enqueue", queued).value("id").toString();
    // The state is set in a second request and only for cases that name one; the first case fails
    // on its kind alone.
    if (c.execution.contains("state"))
      service->control("PATCH", "/__control/executions/" + id, {{"state", c.execution.value("state")}});
    service->control("PUT", "/__control/mail/script", {{"receipts", QJsonArray{QJsonObject{{"execution_id", id}}}}});
    auto v = view(draft);
    v->actions().setComment("Again.");
    runSync(v->actions().action("regenerate", std::nullopt));
    EXPECT_EQ(v->actions().error(), c.text) << c.name;
    EXPECT_EQ(app().workerEnabled(), c.switchedOn) << c.name;
  }
}

// A revision saved on another local connection can never be sent again
// (reconnecting mints a new connection): the view shows it as such and sends
// nothing; it offers to discard it, which happens only once the owner
// confirmed, after which Mail access can be changed again.
TEST_F(Drafts, ARevisionOfAnotherConnectionIsShownAsSuchAndDiscardedOnlyWhenConfirmed) {
  connectTool(false);
  const QJsonObject draft = makeDraft(4, "sent");
  seed({draft});
  // The worker is this installation's own but the connection id is random, so the saved revision
  // matches the worker and not the current connection.
  NativeMailIntent saved{randomUuidString(), "revise", "", "", LocalWorkerIdentity::load(directory),
                         randomUuidString(), draft.value("id").toString(), draft.value("content_hash").toString(),
                         "Warmer.", 1};
  NativeMailRequests::Requests requests;
  requests.insert(saved.requestKey(), saved);
  // Written before the view exists, as though left over from an earlier session.
  onDisk(NativeMailRequests::save(requests, app().account()));
  auto v = view(draft);
  v->show();
  ASSERT_TRUE(v->actions().pendingRevision());
  EXPECT_TRUE(v->pendingArea()->isVisibleTo(v.get())) << "also when the draft is no longer actionable";
  EXPECT_EQ(v->pendingComment()->text(), "Warmer.");
  EXPECT_TRUE(v->pendingNote()->isVisibleTo(v.get()));
  EXPECT_EQ(v->pendingNote()->text(), StrandedRequestPrompt::note);
  EXPECT_EQ(v->retryRevisionButton()->text(), "Discard pending revision");
  EXPECT_FALSE(v->buttonArea()->isVisibleTo(v.get()));
  // A pending request blocks a change of Mail access, since that would replace the connection it
  // was saved for.
  EXPECT_EQ(failure(app().authorizeMailAccess("gmail", session())),
            "Resolve pending requests before changing this connection.");

  // Cancelled: nothing is sent and the saved request stays.
  v->retryRevisionButton()->click();
  // The box is there as soon as the click returns, so it is opened without blocking. A nested
  // event loop would leave the test stuck inside click().
  auto* box = qobject_cast<QMessageBox*>(v->confirmation());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), StrandedRequestPrompt::question);
  box->button(QMessageBox::Cancel)->click();
  ASSERT_TRUE(waitUntil([&] { return !v->confirmation(); }));
  EXPECT_TRUE(logged("POST", "/api/native/mail/review/drafts/").isEmpty());
  // Compares the whole saved request, so a cancelled question may not alter any of its fields
  // either.
  EXPECT_EQ(NativeMailRequests::load(app().account()).value(saved.requestKey()), saved);
  EXPECT_TRUE(v->actions().pendingRevision());

  // Confirmed: the saved request goes, nothing is sent for it.
  v->retryRevisionButton()->click();
  // The second click opens a new box, so the earlier pointer must not be used again.
  box = qobject_cast<QMessageBox*>(v->confirmation());
  ASSERT_TRUE(box);
  // The confirming button is found by its text, which also checks that the prompt's wording is
  // what the owner gets to click.
  for (QAbstractButton* b : box->buttons())
    if (b->text() == StrandedRequestPrompt::action) b->click();
  ASSERT_TRUE(waitUntil([&] { return !v->actions().pendingRevision(); }));
  EXPECT_EQ(v->actions().error(), QString());
  EXPECT_TRUE(logged("POST", "/api/native/mail/review/drafts/").isEmpty());
  EXPECT_TRUE(NativeMailRequests::load(app().account()).isEmpty());
  EXPECT_FALSE(v->pendingArea()->isVisibleTo(v.get()));
  // The call that failed before the discard now succeeds; failure() gives an empty string when
  // nothing went wrong.
  EXPECT_EQ(failure(app().authorizeMailAccess("gmail", session())), QString());
  EXPECT_TRUE(app().mcp().verifiedScopes().contains("vezivud:mail:read"));
}

TEST_F(Drafts, AStopWithBadIdsSendsNothing) {
  QJsonObject draft = makeDraft(5, "regenerating");
  // None of these ids is a UUID, and this test connects no local tool, so the stop has to end
  // before any request is made.
  draft.insert("revision_execution", QJsonObject{{"id", "e-1"}, {"worker_id", "w"}, {"connection_id", "c"}});
  auto v = view(draft);
  // isVisibleTo asks whether the button would appear if the view were shown, which works here
  // although show() is never called.
  ASSERT_TRUE(v->stopRevisionButton()->isVisibleTo(v.get()));
  v->stopRevisionButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !v->actions().busy(); }));
  EXPECT_EQ(v->errorLabel()->text(), "Connect the signed-in Sylvarin account.");
  EXPECT_TRUE(logged("POST", "/api/native/executions/").isEmpty());
  // Even a stop that failed asks for a reload.
  EXPECT_EQ(refreshes, 1);
  draft.remove("revision_execution");
  v->setDraft(draft, sendingOn);
  EXPECT_FALSE(v->stopRevisionButton()->isVisibleTo(v.get()));
}

TEST_F(Drafts, TheViewsControlsFollowTheDraft) {
  auto v = view(makeDraft(6));
  v->show();
  EXPECT_EQ(v->statusLabel()->text(), "Awaiting approval");
  EXPECT_EQ(v->headerRows().first(), std::make_pair(QStringLiteral("From"), QStringLiteral("owner@sylvarin.test")));
  EXPECT_TRUE(v->attachmentButtons().isEmpty());
  v->firstButton()->click();
  ASSERT_TRUE(v->editorArea()->isVisibleTo(v.get()));
  QPlainTextEdit* editor = v->commentField()->editor();
  // The limit of 2000 counts the text as typed, including outer spaces. 1998 letters and two
  // spaces make 2000 and pass, while 1999 and two make 2001 and fail, though trimmed they would
  // fit. Text of nothing but white space is refused at any length.
  const QList<std::pair<QString, bool>> comments = {
      {QString(2000, u'x'), true}, {QString(2001, u'x'), false}, {" \n\t ", false}, {"", false},
      {QString(1998, u'x') + "  ", true}, {QString(1999, u'x') + "  ", false}};
  for (const auto& [text, enabled] : comments) {
    editor->setPlainText(text);
    EXPECT_EQ(v->regenerateButton()->isEnabled(), enabled) << text.size();
  }
  v->cancelButton()->click();
  EXPECT_FALSE(v->editorArea()->isVisibleTo(v.get()));
  EXPECT_EQ(v->actions().comment(), QString(1999, u'x') + "  ") << "Cancel keeps the text";
  // A new version clears the comment and closes the editor.
  v->firstButton()->click();
  v->setDraft(makeDraft(6, "awaiting_approval", 2), sendingOn);
  EXPECT_FALSE(v->actions().commenting());
  EXPECT_EQ(v->actions().comment(), QString());

  // A failed draft can be sent again but not commented on. While sending is not configured the
  // second button offers to enable it, and without a URL to open from the draft's own data it
  // stays disabled.
  QJsonObject failed = makeDraft(6, "failed", 2);
  v->setDraft(failed, QJsonObject{{"connected", true}, {"email", "owner@sylvarin.test"}, {"configured", false}});
  EXPECT_EQ(v->statusLabel()->text(), "Not sent");
  EXPECT_EQ(v->secondButton()->text(), "Enable Gmail sending");
  EXPECT_FALSE(v->secondButton()->isEnabled());
  EXPECT_FALSE(v->firstButton()->isEnabled()) << "Comment only for a draft awaiting approval";
  failed.insert("sending", QJsonObject{{"configured", true}});
  // The view's own sending state is empty here, so the button can be enabled only by the "sending"
  // object inside the draft.
  v->setDraft(failed, QJsonObject{});
  EXPECT_TRUE(v->secondButton()->isEnabled());
  QUrl opened;
  // Replaced so that the click records the address instead of starting a browser.
  v->openUrl = [&opened](const QUrl& url) { opened = url; };
  v->secondButton()->click();
  EXPECT_EQ(opened.toString(), Cloud::origin().toString() + "/?view=mail");

  auto chat = view(failed, false);
  EXPECT_TRUE(chat->firstButton()->isEnabled()) << "Reject on a failed draft";
  // Without a state the view cannot tell which actions apply, so it offers none.
  QJsonObject none = failed;
  none.remove("state");
  chat->setDraft(none, QJsonObject{});
  EXPECT_EQ(chat->statusLabel()->text(), "Unavailable");
  EXPECT_FALSE(chat->buttonArea()->isVisibleTo(chat.get()));
}

// A header row is its 92-point label, 16 points, then the value, which takes
// the rest of the width, however wide the view is.
TEST_F(Drafts, HeaderValuesFollowTheirLabels) {
  auto v = view(makeDraft(7));
  for (const int width : {520, 900, 1400}) {
    SCOPED_TRACE(width);
    v->resize(width, 700);
    v->show();
    // Lays the rows out at once; otherwise the positions read below could still be those of the
    // previous width.
    v->layout()->activate();
    const QList<QLabel*> labels = v->findChildren<QLabel*>(QStringLiteral("header-label"));
    const QList<QLabel*> values = v->findChildren<QLabel*>(QStringLiteral("header-value"));
    ASSERT_EQ(labels.size(), values.size());
    ASSERT_GE(labels.size(), 3);
    for (qsizetype i = 0; i < labels.size(); ++i) {
      EXPECT_EQ(labels[i]->width(), 92);
      // With a label at x = 20, for example, the value has to start at 20 + 92 + 16 = 128.
      EXPECT_EQ(values[i]->x(), labels[i]->x() + 92 + 16) << values[i]->text().toStdString();
      // The 60 points leave room for the margins on the right.
      EXPECT_GE(values[i]->x() + values[i]->width(), v->width() - 60) << "the value takes the rest of the row";
    }
  }
}

// A right-to-left override in a draft (its subject, a recipient, its body,
// an attachment's name) draws nothing mirrored and stops at the line's end.
TEST_F(Drafts, OverriddenTextIsDrawnInItsOwnOrder) {
  // U+202E, the right-to-left override, makes the characters after it run backwards, so that
  // "gnp.exe" would read as "exe.png".
  const QString rlo(QChar(0x202E));
  QJsonObject draft = makeDraft(8);
  QJsonObject message = draft.value("message").toObject();
  message.insert("subject", "Re: " + rlo + "gnp.exe now");
  message.insert("to", QJsonArray{"see " + rlo + "gnp.exe", "b@x"});
  // The body has a line feed and a Unicode line separator, so both kinds of line end are covered,
  // the second one right after overridden text.
  message.insert("body", "Hello,\nInvoice " + rlo + "draft" + QChar(QChar::LineSeparator) + "gnp.exe");
  message.insert("attachments", QJsonArray{QJsonObject{{"name", rlo + "gnp.exe"}}});
  draft.insert("message", message);
  auto v = view(draft);
  v->resize(700, 600);
  v->show();
  EXPECT_TRUE(drawnAs(v->titleLabel(), "Re: gnp.exe now"));
  EXPECT_TRUE(drawnAs(v->bodyLabel(), "Hello,\nInvoice draft" + QString(QChar::LineSeparator) + "gnp.exe"));
  QLabel* to = nullptr;
  for (QLabel* value : v->findChildren<QLabel*>(QStringLiteral("header-value")))
    if (value->text().startsWith("see ")) to = value;
  EXPECT_TRUE(drawnAs(to, "see gnp.exe, b@x"));
  ASSERT_EQ(v->attachmentButtons().size(), 1);
  QPushButton* attachment = v->attachmentButtons().first();
  // The button is drawn with the override, given the plain name and drawn again. Equal pixels show
  // that the override changed neither order nor spacing.
  const QImage drawn = render(attachment);
  attachment->setText("gnp.exe");
  EXPECT_TRUE(render(attachment) == drawn) << "the attachment's name is drawn as written";
}

// A draft of megabytes (a quoted long thread) lays out only its start, in
// the body and in a header of pages; "Show all" opens the whole, and a
// shorter version of the draft takes the button away.
TEST_F(Drafts, ALongDraftShowsItsStartAndTheWholeOnRequest) {
  // The loop stops once the text has passed 2 MiB, in many short lines, so both the limit on
  // characters and the one on lines come into play. The references below run past 20,000
  // characters in a single header.
  QString body;
  for (int i = 0; body.size() < 2 * 1024 * 1024; ++i) body += QStringLiteral("> line %1 of a quoted thread\n").arg(i);
  QString references;
  for (int i = 0; references.size() < 20000; ++i) references += QStringLiteral("<m%1@mail.test> ").arg(i);
  QJsonObject draft = makeDraft(9);
  QJsonObject message = draft.value("message").toObject();
  message.insert("body", body);
  message.insert("references", references);
  draft.insert("message", message);
  auto v = view(draft);
  v->resize(700, 600);
  v->show();
  // The expected text is worked out with the limits the labels use, so a change to those constants
  // does not break the test.
  const LongText::Start start = LongText::start(body, LongText::labelCharacters, LongText::labelLines);
  EXPECT_EQ(v->bodyLabel()->text(), start.text);
  ASSERT_TRUE(v->bodyShowAll());
  EXPECT_EQ(static_cast<PlainButton*>(v->bodyShowAll())->title(), LongText::showAllText(body));
  for (const auto& [name, value] : v->headerRows())
    EXPECT_LE(value.size(), LongText::labelCharacters) << name.toStdString();
  EXPECT_EQ(v->findChildren<QAbstractButton*>("showAll").size(), 2) << "the body's and the references' own";
  v->bodyShowAll()->click();
  LongTextWhole* whole = nullptr;
  // The whole text opens in a window of its own, so it is looked for among the top-level widgets.
  // Waiting for the full size allows for a text that is filled in after the window appears.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* found = top->findChild<LongTextWhole*>("longTextWhole")) whole = found;
    return whole && whole->whole().size() == body.size();
  }));
  EXPECT_EQ(whole->whole(), body);
  whole->window()->close();

  v->setDraft(makeDraft(9, "awaiting_approval", 2), sendingOn);
  // Widgets given to deleteLater stay children until their deferred delete is handled. Handling it
  // here keeps findChildren from counting the old buttons.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(v->bodyLabel()->text(), "Hello.");
  EXPECT_FALSE(v->bodyShowAll());
  EXPECT_TRUE(v->findChildren<QAbstractButton*>("showAll").isEmpty());
}

// Lets a test spawn a download and still learn when it ended. The attachment is taken by value and
// so lives in the coroutine's frame, while the view and the flag have to outlive it.
QCoro::Task<> downloading(MailDraftView* view, QJsonObject attachment, bool* done) {
  QCoro::Task<> saving = view->download(std::move(attachment));
  co_await std::move(saving);
  *done = true;
}

// The save is flushed and put in place on a worker (the suite's disk guard
// fails the case otherwise); one that fails says why and leaves nothing.
TEST_F(Drafts, AnAttachmentIsSavedOffTheWindowsThreadOrSaysWhyNot) {
  QJsonObject draft = makeDraft(7);
  const QString entity = "e0e0e0e0-1111-4222-8333-444444444444";
  const QString file = "f0f0f0f0-1111-4222-8333-444444444444";
  QJsonObject message = draft.value("message").toObject();
  const QJsonObject attachment{{"name", "terms.pdf"}, {"entity_id", entity}, {"file_id", file}};
  message.insert("attachments", QJsonArray{attachment});
  draft.insert("message", message);
  auto v = view(draft);
  const QString path = "/api/clients/" + entity + "/files/" + file + "/download";
  // The fault supplies the file's bytes itself, so the service needs no stored file under these
  // made-up ids.
  service->setFaults(QJsonArray{QJsonObject{{"path", path}, {"action", QJsonObject{{"status", 200}, {"body", "PDF bytes"}}}}});
  auto picker = std::make_shared<SavePicker>();
  v->setPicker(picker);

  const QString folder = makePrivateDirectory("saved-off-thread");
  picker->place = folder + "/terms.pdf";
  runSync(v->download(attachment));
  EXPECT_EQ(v->actions().error(), QString());
  QFile saved(*picker->place);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), QByteArray("PDF bytes"));

  // The folder "missing" does not exist, so the reply arrives in full and it is the write that
  // fails.
  picker->place = folder + "/missing/terms.pdf";
  // A fault without times is used up by one request, so the second download needs its own.
  service->setFaults(QJsonArray{QJsonObject{{"path", path}, {"action", QJsonObject{{"status", 200}, {"body", "PDF bytes"}}}}});
  runSync(v->download(attachment));
  EXPECT_FALSE(v->actions().error().isEmpty());
  EXPECT_FALSE(QFile::exists(*picker->place));
}

TEST_F(Drafts, AttachmentsAreSavedUnlessTheVersionMoved) {
  QJsonObject draft = makeDraft(7);
  const QString entity = "e0e0e0e0-1111-4222-8333-444444444444";
  const QString file = "f0f0f0f0-1111-4222-8333-444444444444";
  QJsonObject message = draft.value("message").toObject();
  // The first attachment is complete. The second has no name, which tests the label's fallback,
  // and an entity id that is no UUID, which tests that it is never fetched.
  message.insert("attachments", QJsonArray{QJsonObject{{"name", "terms.pdf"}, {"entity_id", entity}, {"file_id", file}},
                                           QJsonObject{{"entity_id", "bad"}, {"file_id", file}}});
  draft.insert("message", message);
  auto v = view(draft);
  ASSERT_EQ(v->attachmentButtons().size(), 2);
  EXPECT_EQ(v->attachmentButtons()[1]->text(), "Attachment");
  const QString target = makePrivateDirectory("saved") + "/terms.pdf";
  auto picker = std::make_shared<SavePicker>();
  picker->place = target;
  v->setPicker(picker);
  const QString path = "/api/clients/" + entity + "/files/" + file + "/download";
  service->setFaults(QJsonArray{QJsonObject{{"path", path}, {"action", QJsonObject{{"status", 200}, {"body", "PDF bytes"}}}}});
  runSync(v->download(message.value("attachments").toArray()[0].toObject()));
  EXPECT_EQ(picker->proposed, QStringList{"terms.pdf"});
  QFile saved(target);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), QByteArray("PDF bytes"));
  saved.close();
  // Removed so that the last part can take the file's absence as proof that nothing was written.
  QFile::remove(target);

  service->clearLog();
  runSync(v->download(message.value("attachments").toArray()[1].toObject()));
  EXPECT_TRUE(requests().isEmpty()) << "ids that are not UUIDs are never requested";

  hold("GET", path);
  bool done = false;
  spawn(downloading(v.get(), message.value("attachments").toArray()[0].toObject(), &done));
  ASSERT_TRUE(arrived("GET", path));
  // The version changes after the place was chosen and while the bytes are still on their way, so
  // the check has to come again after the reply.
  v->setDraft(makeDraft(7, "awaiting_approval", 2), sendingOn);
  release();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(QFile::exists(target));
  // A download overtaken by a new version ends quietly, because an error would appear under a
  // draft it does not belong to.
  EXPECT_EQ(v->actions().error(), QString());
}

// An attachment's name comes from the mail: the save panel is offered only
// its last component without leading dots, and the file lands only where the
// owner chose; a cancelled panel requests nothing.
TEST_F(Drafts, AHostileAttachmentNameNeverPicksTheSavePlace) {
  const QString entity = "e0e0e0e0-1111-4222-8333-444444444444";
  const QString file = "f0f0f0f0-1111-4222-8333-444444444444";
  const QString path = "/api/clients/" + entity + "/files/" + file + "/download";
  // The name is cut at the last slash or backslash, then loses its leading dots: "/root/.bashrc"
  // gives ".bashrc" and then "bashrc". "notes/" has nothing after the slash and ".." nothing but
  // dots, so both fall back to "Attachment".
  const struct {
    const char* name;
    QJsonValue given;
    QString proposed;
  } rows[] = {
      {"a plain name", "terms.pdf", "terms.pdf"},
      {"climbing out", "../../x", "x"},
      {"an absolute path", "/root/.bashrc", "bashrc"},
      {"a hidden name", "...profile", "profile"},
      {"a folder only", "notes/", "Attachment"},
      {"dots only", "..", "Attachment"},
      {"another system's separator", "..\\..\\evil.exe", "evil.exe"},
      {"no name", QJsonValue(), "Attachment"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QJsonObject draft = makeDraft(7);
    QJsonObject message = draft.value("message").toObject();
    QJsonObject attachment{{"entity_id", entity}, {"file_id", file}};
    // For the row without a name the key is left out altogether instead of being stored as null.
    if (!row.given.isUndefined() && !row.given.isNull()) attachment.insert("name", row.given);
    message.insert("attachments", QJsonArray{attachment});
    draft.insert("message", message);
    auto v = view(draft);
    // The picker starts without a place, so the first download of each row is a cancelled one.
    auto picker = std::make_shared<SavePicker>();
    v->setPicker(picker);
    // Cancelled: nothing is asked of the service.
    service->clearLog();
    runSync(v->download(attachment));
    EXPECT_EQ(picker->proposed, QStringList{row.proposed});
    EXPECT_TRUE(logged("GET", path).isEmpty());

    const QString folder = makePrivateDirectory("chosen");
    picker->place = folder + "/picked.bin";
    service->setFaults(QJsonArray{QJsonObject{{"path", path}, {"action", QJsonObject{{"status", 200}, {"body", "bytes"}}}}});
    runSync(v->download(attachment));
    // Hidden files are listed too, or a stray file such as ".bashrc" beside the chosen one would
    // go unseen.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"picked.bin"});
    EXPECT_EQ(v->actions().error(), QString());
  }

  // The demo mailbox serves such a draft, with a file the service has.
  const QJsonObject page = runSync(app().sessionCloud()->json("/api/mail/review/drafts?account=gmail&cursor="));
  QJsonObject hostile;
  for (const QJsonValue& d : page.value("drafts").toArray())
    for (const QJsonValue& a : d.toObject().value("message").toObject().value("attachments").toArray())
      if (a.toObject().value("name") == QJsonValue("../../x")) hostile = d.toObject();
  ASSERT_FALSE(hostile.isEmpty());
  auto v = view(hostile);
  ASSERT_EQ(v->attachmentButtons().size(), 1);
  // The button shows the name as the mail gave it; only the proposal to the save panel is cut
  // down.
  EXPECT_EQ(v->attachmentButtons()[0]->text(), "../../x");
  auto picker = std::make_shared<SavePicker>();
  const QString folder = makePrivateDirectory("demo");
  picker->place = folder + "/notes.txt";
  v->setPicker(picker);
  // No fault stands in for the reply any more, so the bytes below come from the service's own
  // file.
  service->setFaults(QJsonArray{});
  runSync(v->download(hostile.value("message").toObject().value("attachments").toArray()[0].toObject()));
  EXPECT_EQ(picker->proposed, QStringList{"x"});
  EXPECT_EQ(v->actions().error(), QString());
  QFile saved(folder + "/notes.txt");
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_TRUE(saved.readAll().startsWith("Notes from the fair."));
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"notes.txt"});
}

// --- The drafts page ------------------------------------------------------

class DraftsPage : public Drafts {
 protected:
  // The size is fixed so that images of the list taken in one test can be compared pixel by pixel.
  std::unique_ptr<MailDraftsPage> page() {
    auto p = std::make_unique<MailDraftsPage>(app(), app().sessionCloud(), QStringLiteral("gmail"), QUuid::createUuid());
    p->resize(1000, 700);
    return p;
  }
  QStringList ids(const MailDraftsPage& p) {
    QStringList out;
    for (const CloudRecord& d : p.drafts()) out.append(d.id());
    return out;
  }
  QString id(int i) { return makeDraft(i).value("id").toString(); }
  // Counts first pages and further pages alike, since both are read from the same path.
  int loads() { return logged("GET", "/api/mail/review/drafts").size(); }
};

TEST_F(DraftsPage, PagesSelectsAndReloadsTheFirstPage) {
  seed({makeDraft(1), makeDraft(2), makeDraft(3), makeDraft(4), makeDraft(5)});
  auto p = page();
  p->show();
  // Five drafts are stored and three arrive, so there is a further page and the button for it is
  // shown.
  ASSERT_TRUE(waitUntil([&] { return p->drafts().size() == 3; }));
  EXPECT_EQ(p->selected(), id(1));
  ASSERT_TRUE(p->draftView());
  EXPECT_EQ(p->draftView()->titleLabel()->text(), "Draft 1");
  // The row spells the state "Awaiting Approval", while the draft view writes "Awaiting approval",
  // so the two texts cannot share one expectation.
  EXPECT_EQ(p->list()->model()->index(0, 0).data(Qt::UserRole + 3).toString(), "Awaiting Approval");
  EXPECT_TRUE(p->loadMoreButton()->isVisibleTo(p.get()));

  // Load more with a page that repeats two shown drafts and brings one new one.
  service->control("PUT", "/__control/mail/settings", {{"draft_page", 3}});
  // The page already holds the first three entries. Loading from position 3 brings drafts 2, 3 and
  // 6, of which the first two are already shown, so draft 6 alone is appended.
  seed({makeDraft(1), makeDraft(2), makeDraft(3), makeDraft(2), makeDraft(3), makeDraft(6)});
  runSync(p->load(true));
  EXPECT_EQ(ids(*p), (QStringList{id(1), id(2), id(3), id(6)}));
  // An empty cursor means that there are no further pages.
  EXPECT_TRUE(p->cursor().isEmpty());
  p->select(id(6));
  EXPECT_EQ(p->draftView()->titleLabel()->text(), "Draft 6");

  // The selected draft gone from the first page: the first becomes selected.
  seed({makeDraft(2), makeDraft(2)});
  runSync(p->load(false));
  EXPECT_EQ(ids(*p), (QStringList{id(2), id(2)})) << "repeats inside one page are kept";
  EXPECT_EQ(p->selected(), id(2));
  seed({});
  runSync(p->load(false));
  EXPECT_TRUE(p->drafts().isEmpty());
  EXPECT_FALSE(p->selected());
  EXPECT_FALSE(p->draftView());
  // The reply's sending state is kept even when it brings no drafts.
  EXPECT_TRUE(p->sending().contains("connected"));
}

// The list's reply is read as every reply of the service: a body that is no
// JSON is told in words, not in the parser's ("illegal value"), and a page
// past a quarter of a megabyte (parsed off the window's thread) reads the same.
TEST_F(DraftsPage, TheListsReplyIsReadAsEveryReplyOfTheService) {
  auto p = page();
  p->show();
  // The load started by show() has to be over first, or it could use up the fault meant for the
  // load below.
  ASSERT_TRUE(waitUntil([&] { return !p->busy(); }));
  service->setFaults(QJsonArray{QJsonObject{{"path", "/api/mail/review/drafts"}, {"action", QJsonObject{{"malformed", true}}}}});
  runSync(p->load(false));
  EXPECT_EQ(p->error(), QStringLiteral("The server's reply could not be read."));
  service->setFaults({});

  QJsonObject large = makeDraft(1);
  QJsonObject message = large.value("message").toObject();
  // 300 times 1024 is 307,200 characters, which takes the reply past the 262,144 bytes of a
  // quarter of a megabyte.
  message.insert("body", QString(300 * 1024, QLatin1Char('x')));
  large.insert("message", message);
  seed({large, makeDraft(2)});
  runSync(p->load(false));
  EXPECT_TRUE(p->error().isEmpty()) << p->error().toStdString();
  EXPECT_EQ(ids(*p), (QStringList{id(1), id(2)}));
}

// The rows draw a subject and recipients with an override in them as the
// same text without it.
TEST_F(DraftsPage, RowsDrawOverriddenTextInItsOwnOrder) {
  auto draftWith = [](const QString& text) {
    QJsonObject draft = makeDraft(1);
    QJsonObject message = draft.value("message").toObject();
    message.insert("subject", text);
    message.insert("to", QJsonArray{text});
    draft.insert("message", message);
    return draft;
  };
  auto p = page();
  p->show();
  // The load the page starts when shown must not land between a seed and
  // the drawing it is compared by.
  ASSERT_TRUE(waitUntil([&] { return !p->busy(); }));
  // Both pictures come from the same page at the same size and differ in the text alone, so a
  // difference in pixels is a difference in how the text is drawn.
  auto drawn = [&](const QString& text) {
    seed({draftWith(text)});
    runSync(p->load(false));
    EXPECT_TRUE(waitUntil([&] { return !p->busy(); }));
    EXPECT_EQ(p->drafts().size(), 1);
    QCoreApplication::processEvents();
    return render(p->list()->viewport());
  };
  const QImage overridden = drawn("see " + QString(QChar(0x202E)) + "gnp.exe now");
  EXPECT_TRUE(overridden == drawn("see gnp.exe now"));
  // Two blank pictures would also be equal, so a third text has to come out different for the
  // comparison above to mean something.
  EXPECT_FALSE(overridden == drawn("see exe.png now")) << "the rows are drawn";
}

TEST_F(DraftsPage, AMinimisedWindowKeepsTheListAndTheSelection) {
  seed({makeDraft(1), makeDraft(2)});
  auto p = page();
  p->show();
  ASSERT_TRUE(waitUntil([&] { return p->drafts().size() == 2 && !p->busy(); }));
  p->select(id(2));
  // Going down and coming back may reload the page, but must not empty the list or move the
  // selection back to the first draft.
  p->setWindowState(Qt::WindowMinimized);
  p->setWindowState(Qt::WindowNoState);
  QCoreApplication::processEvents();
  EXPECT_EQ(ids(*p), (QStringList{id(1), id(2)}));
  EXPECT_EQ(p->selected(), id(2));
}

TEST_F(DraftsPage, ReloadsEveryThreeSecondsWhileActiveAndDropsExtraLoads) {
  bool active = true;
  // The page asks this function whether the application is in front, so the test can switch it off
  // without touching real windows.
  app().applicationActive = [&active] { return active; };
  seed({makeDraft(1)});
  auto p = page();
  p->show();
  // The page has to be asleep on the fake clock before the clock moves. An advance made earlier
  // would wake nobody, and the second load would never come.
  ASSERT_TRUE(waitUntil([&] { return loads() == 1 && !p->busy() && clock.sleeperCount() >= 1; }));
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(waitUntil([&] { return loads() == 2 && !p->busy(); }));
  active = false;
  // Two intervals pass while the application is inactive, and neither may load.
  clock.advance(std::chrono::seconds(3));
  clock.advance(std::chrono::seconds(3));
  QCoreApplication::processEvents();
  EXPECT_EQ(loads(), 2);
  active = true;
  hold("GET", "/api/mail/review/drafts");
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(waitUntil([&] { return loads() == 3; }));
  // The third load is still held here. A new token and then another tick arrive during it, and
  // both are dropped instead of queued, so the count is still 3 after the release.
  p->setRefreshToken(QUuid::createUuid());
  clock.advance(std::chrono::seconds(3));
  release();
  ASSERT_TRUE(waitUntil([&] { return !p->busy(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(loads(), 3) << "a token change or a tick during a load starts no second load";
  // With no load running, a new token loads at once, without the clock moving.
  p->setRefreshToken(QUuid::createUuid());
  ASSERT_TRUE(waitUntil([&] { return loads() == 4 && !p->busy(); }));
}

TEST_F(DraftsPage, FailuresKeepTheListAndAMailboxChangeDropsTheOldReply) {
  seed({makeDraft(1), makeDraft(2), makeDraft(3), makeDraft(4)});
  auto p = page();
  p->show();
  ASSERT_TRUE(waitUntil([&] { return p->drafts().size() == 3 && !p->busy(); }));
  service->setFaults(QJsonArray{QJsonObject{{"path", "/api/mail/review/drafts"}, {"action", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Drafts are unavailable."}}}}}}});
  // The failed request is for the next page. The three drafts and the cursor "3" stay, so a retry
  // carries on from the same position.
  runSync(p->load(true));
  EXPECT_EQ(p->errorLabel()->text(), "Drafts are unavailable.");
  EXPECT_TRUE(p->retryButton()->isVisibleTo(p.get()));
  EXPECT_EQ(p->drafts().size(), 3);
  EXPECT_EQ(p->cursor(), "3");
  // The fault was used up by the failed request, so this reload succeeds and clears the error.
  runSync(p->load(false));
  EXPECT_EQ(p->error(), QString());

  // A reload of the old mailbox is held; the new mailbox's first page is
  // read at once, and the old reply, arriving last, changes nothing.
  service->clearLog();
  hold("GET", "/api/mail/review/drafts");
  p->setRefreshToken(QUuid::createUuid());
  ASSERT_TRUE(arrived("GET", "/api/mail/review/drafts"));
  // The list empties at once, before any reply, so drafts of the old mailbox are never shown under
  // the new one.
  p->setMailbox(QStringLiteral("0e0e0e0e-1111-4222-8333-444444444444"));
  EXPECT_TRUE(p->drafts().isEmpty());
  // The two loads are the held one and the new mailbox's own, which need not wait for the first to
  // finish.
  ASSERT_TRUE(waitUntil([&] { return loads() == 2 && !p->busy(); }));
  release();
  // That nothing happens cannot be waited for, so the events run for up to 50 rounds of at most 10
  // ms each. The loop ends early if drafts appear, and the next check then fails.
  for (int i = 0; i < 50 && p->drafts().isEmpty(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(p->drafts().isEmpty());
  EXPECT_FALSE(p->busy());
}

}  // namespace
