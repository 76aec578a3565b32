// The review controls and the briefings sheet over the application state,
// against the stand-in: what they show, when they read, and what a start or
// a stop sends.
#include "mail_state_fixture.h"
#include "support/held_files.h"

#include "calendar/views/meeting_organizer_view.h"
#include "calendar/native_meeting_requests.h"
#include "mailreview/views/mail_review_briefings.h"
#include "mailreview/views/mail_review_controls.h"
#include "mailreview/native_mail_requests.h"
#include "mailreview/views/stranded_request_prompt.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "ui/long_text.h"
#include "ui/plain_button.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

using sylvarin::testing::onDisk;

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

// Runs the review controls, the meeting organizer and the briefings sheet on real application
// state against a scripted service. Tests set the service up through its control paths, trigger a
// read or a change, then compare the widgets, the request log and the saved request file. A start
// goes from registering the worker to posting the review to switching the worker on, and a stop
// posts the review and then ends the accepted execution. Time comes from the fixture's clock, and
// held requests keep a reply back until the test releases it, so the order of events is fixed by
// the test.
class ReviewControls : public MailStateTest {
 protected:
  // The controls come back unshown. Showing them begins the reads, so a test that doesn't show
  // them has to call the model's read itself before it relies on the view.
  std::unique_ptr<MailReviewControls> make() {
    auto controls = std::make_unique<MailReviewControls>(app(), QStringLiteral("gmail"), [this] { ++opened; });
    return controls;
  }
  // Counts from the request log, so clearing the log also restarts this count.
  int reads() { return logged("GET", "/api/native/mail/review").size(); }
  // Changes the service's side alone; the controls notice it at their next read.
  void seed(const QJsonObject& review) {
    QJsonObject body = review;
    body.insert("mailbox", "gmail");
    service->control("PUT", "/__control/mail/review", body);
  }
  // Asks the service for the execution's state, so the check doesn't depend on what the
  // application believes.
  QString scanState(const QString& id) {
    return service->control("GET", "/__control/executions/" + id).value("state").toString();
  }
  int opened = 0;
};

TEST_F(ReviewControls, BeforeTheFirstReplyAndAfterIt) {
  auto controls = make();
  // With no reply yet the view is empty and reads as "off", but the button stays disabled until
  // the service has answered.
  EXPECT_EQ(controls->statusText()->text(), "Auto review off");
  EXPECT_EQ(controls->mainButton()->text(), "Start auto review");
  EXPECT_FALSE(controls->mainButton()->isEnabled());
  controls->show();
  ASSERT_TRUE(waitUntil([&] { return !controls->model().view().isEmpty(); }));
  EXPECT_TRUE(controls->mainButton()->isEnabled());
  EXPECT_EQ(controls->statusButton()->text(), "Status (3)");  // the demo seed's briefings
  // A failed review that is still enabled can be stopped: the status text follows the state, while
  // the button follows "enabled".
  seed({{"enabled", true}, {"state", "failed"}});
  runSync(controls->model().read([] { return true; }));
  EXPECT_EQ(controls->statusText()->text(), "Mail review could not complete.");
  EXPECT_EQ(controls->mainButton()->text(), "Stop auto review");
}

TEST_F(ReviewControls, ReadsEveryTenSecondsOnlyWhileActive) {
  bool active = true;
  // The check reads the local flag by reference, so changing the flag takes effect at the next
  // tick.
  app().applicationActive = [&active] { return active; };
  auto controls = make();
  controls->show();
  // Waits for the sleeper as well as the first read. Advancing the clock before the timer has gone
  // to sleep on it would lose that time and upset the counts below.
  ASSERT_TRUE(waitUntil([&] { return reads() == 1 && clock.sleeperCount() >= 1; }));
  active = false;
  // Three intervals pass while inactive and none of them reads.
  for (int i = 0; i < 3; ++i) clock.advance(std::chrono::seconds(10));
  QCoreApplication::processEvents();
  EXPECT_EQ(reads(), 1);
  active = true;
  // Going active again doesn't read at once. The interval in progress has to run out: nothing
  // after 9 seconds, a read after the tenth.
  clock.advance(std::chrono::seconds(9));
  EXPECT_EQ(reads(), 1);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitUntil([&] { return reads() == 2; }));
  controls->hide();
  // Thirty seconds would be three more reads if hiding hadn't ended them; events are processed
  // first so that a late one would show up in the log.
  clock.advance(std::chrono::seconds(30));
  QCoreApplication::processEvents();
  EXPECT_EQ(reads(), 2);
}

TEST_F(ReviewControls, AnAcceptedStartSwitchesTheWorkerOnAfterItsRegistration) {
  // With true the connection already carries mail access, so a start passes the scope check; with
  // false it is refused.
  connectTool(true);
  auto controls = make();
  runSync(controls->model().read([] { return true; }));
  // Drops the requests made by connecting and reading, so the positions compared below belong to
  // the change.
  service->clearLog();
  runSync(controls->change());
  EXPECT_EQ(controls->model().error(), QString());
  const QStringList sent = requests();
  const qsizetype put = sent.indexOf(QRegularExpression("PUT /api/native/workers/.*"));
  const qsizetype post = sent.indexOf("POST /api/native/mail/review");
  ASSERT_GE(put, 0);
  // The worker must be registered before the review names it in "worker_id", so the PUT has to
  // come earlier in the log than the POST.
  ASSERT_GT(post, put);
  const QJsonObject body = bodyOf(logged("POST", "/api/native/mail/review").first());
  EXPECT_EQ(body.value("worker_id").toString(), LocalWorkerIdentity::load(directory));
  EXPECT_EQ(body.value("connection_id").toString(), *app().mcp().verifiedConnectionID());
  EXPECT_TRUE(app().workerEnabled());
  EXPECT_EQ(controls->mainButton()->text(), "Stop auto review");
  // The request is saved to this file while it is outstanding, and an accepted reply removes it,
  // which leaves an empty object.
  EXPECT_EQ(fileBytes("native-mail-requests.json"), QByteArray("{}"));
}

TEST_F(ReviewControls, ARejectedStartOrAnotherRunLeavesTheWorkerOff) {
  connectTool(true);
  auto controls = make();
  runSync(controls->model().read([] { return true; }));
  // Scripts the next receipt. A rejection is a normal reply with a reason, and that reason is what
  // the owner sees.
  service->control("PUT", "/__control/mail/script",
                   {{"receipts", QJsonArray{QJsonObject{{"rejected", true}, {"reason", "Gmail is not connected."}}}}});
  runSync(controls->change());
  EXPECT_EQ(controls->errorLabel()->text(), "Gmail is not connected.");
  EXPECT_FALSE(app().workerEnabled());
  // Accepted, but the service's run is not the accepted one.
  service->control("PUT", "/__control/mail/script",
                   {{"receipts", QJsonArray{QJsonObject{{"remove", QJsonArray{"run"}}}}}});
  runSync(controls->change());
  // The worker is switched on for an accepted run, so a reply that leaves none must not switch it
  // on, even though the start itself wasn't rejected.
  EXPECT_TRUE(controls->model().acceptedRun().isEmpty());
  EXPECT_FALSE(app().workerEnabled());
}

TEST_F(ReviewControls, WithoutTheScopeTheStartAsksForMailAccess) {
  auto controls = make();
  controls->show();
  // Without a connection there is nothing to extend, so the button is hidden; it appears once a
  // connection exists that lacks the scope.
  EXPECT_FALSE(controls->allowButton()->isVisibleTo(controls.get()));
  connectTool(false);
  EXPECT_TRUE(controls->allowButton()->isVisibleTo(controls.get()));
  ASSERT_TRUE(waitUntil([&] { return !controls->model().view().isEmpty(); }));
  // The refusal comes from the missing scope, since the first reply has already arrived and the
  // button is usable by now.
  runSync(controls->change());
  EXPECT_EQ(controls->errorLabel()->text(), "Allow Mail access before starting review.");
  runSync(controls->allowMailAccess());
  EXPECT_TRUE(app().mcp().verifiedScopes().contains("vezivud:mail:read"));
  EXPECT_FALSE(controls->allowButton()->isVisibleTo(controls.get()));
}

// The meeting organizer has its own "Allow Mail access": a refusal shows in
// the sheet, a grant takes the button away.
TEST_F(ReviewControls, TheMeetingOrganizerAllowsMailAccessToo) {
  connectTool(false);
  const QString entity = randomUuidString();
  MeetingOrganizerView view(app(), CloudRecord(QJsonObject{{"id", entity}, {"name", "Alder & Finch"}}), {});
  view.resize(900, 700);
  view.show();
  QPushButton* allow = view.connectionButton();
  ASSERT_TRUE(allow->isVisibleTo(&view));
  EXPECT_EQ(allow->text(), "Allow Mail access");

  // A saved meeting request is tied to the connection it was made on. Allowing access replaces
  // that connection, so it has to be refused while this request is pending.
  const NativeMeetingIntent proposal{
      randomUuidString(), entity, "proposal", randomUuidString(), randomUuidString(),
      NativeMeetingRequests::encodeDetails({{"meeting_proposal", QJsonObject{{"entity_id", entity}, {"note", ""}}}})};
  onDisk(NativeMeetingRequests::save({{entity, proposal}}, app().account()));
  allow->click();
  // The click starts asynchronous work, so the result is awaited rather than read right after it.
  ASSERT_TRUE(waitUntil([&] { return !view.model()->error().isEmpty(); }));
  EXPECT_EQ(view.errorLabel()->text(), "Resolve pending requests before changing this connection.");
  EXPECT_FALSE(app().mcp().verifiedScopes().contains("vezivud:mail:read"));
  // The refusal happens before any request for a new connection leaves the application.
  EXPECT_TRUE(logged("POST", "/api/native/connection").isEmpty());

  onDisk(NativeMeetingRequests::save({}, app().account()));
  // Clears the first refusal by hand, so that the empty error expected below speaks for the second
  // click.
  view.model()->setError(QString());
  allow->click();
  ASSERT_TRUE(waitUntil([&] { return app().mcp().verifiedScopes().contains("vezivud:mail:read"); }));
  ASSERT_TRUE(waitUntil([&] { return !allow->isVisibleTo(&view); }));
  EXPECT_EQ(view.model()->error(), QString());
  const QList<QJsonObject> mints = logged("POST", "/api/native/connection");
  // Exactly one connection was requested over both clicks, and it asks for the mail scope as an
  // addition.
  ASSERT_EQ(mints.size(), 1);
  EXPECT_EQ(bodyOf(mints[0]).value("additional_scopes").toArray(), QJsonArray{"vezivud:mail:read"});
}

TEST_F(ReviewControls, AStopTerminatesTheRunningScan) {
  connectTool(true);
  auto controls = make();
  runSync(controls->model().read([] { return true; }));
  runSync(controls->change());
  ASSERT_TRUE(app().workerEnabled());
  // The id of the execution that the start's receipt named; the stop has to end this same one.
  const QString scan = controls->model().acceptedExecution().value("id").toString();
  // Moves the scan to running on the service, so the stop has something under way to end.
  service->control("PATCH", "/__control/executions/" + scan, {{"state", "running"}});
  service->clearLog();
  // The same call now stops, because the accepted start left the review enabled.
  runSync(controls->change());
  EXPECT_EQ(controls->model().error(), QString());
  // Posting the disabled review doesn't end the scan by itself; a separate control request goes to
  // the execution, and just once.
  EXPECT_EQ(logged("POST", "/api/native/executions/" + scan + "/control").size(), 1);
  EXPECT_EQ(bodyOf(logged("POST", "/api/native/mail/review").first()).value("enabled"), QJsonValue(false));
  EXPECT_EQ(scanState(scan), "stopping");
  EXPECT_EQ(controls->statusText()->text(), "Stopping mail review...");
}

TEST_F(ReviewControls, AnAcceptedStopWithoutAnExecutionIdTerminatesNothingAndReReads) {
  connectTool(true);
  auto controls = make();
  runSync(controls->model().read([] { return true; }));
  runSync(controls->change());
  const QString scan = controls->model().acceptedExecution().value("id").toString();
  service->control("PATCH", "/__control/executions/" + scan, {{"state", "running"}});
  // Blanks the execution id in the receipt of the coming stop; the rest of the receipt stays as
  // the service makes it.
  service->control("PUT", "/__control/mail/script", {{"receipts", QJsonArray{QJsonObject{{"execution_id", ""}}}}});
  service->clearLog();
  runSync(controls->change());
  EXPECT_EQ(controls->model().error(), QString());
  // The execution did arrive with its other fields, so it is the blank id that prevents the
  // control request, not an absent execution.
  EXPECT_TRUE(controls->model().acceptedExecution().contains("worker_id"));
  EXPECT_TRUE(logged("POST", "/api/native/executions/").isEmpty());
  // The log was cleared before the stop, so this one read is the refresh that follows it.
  EXPECT_EQ(reads(), 1);
}

TEST_F(ReviewControls, APendingStopIsRetriedAsAStop) {
  connectTool(true);
  auto controls = make();
  runSync(controls->model().read([] { return true; }));
  // The fault answers one POST with 503 and is then used up, which lets the later retry through.
  service->setFaults(QJsonArray{QJsonObject{{"method", "POST"}, {"path", "/api/native/mail/review"},
                                            {"action", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Try later."}}}}}}});
  // The review is off: the button starts. Make it a stop by seeding it on.
  seed({{"enabled", true}});
  runSync(controls->model().read([] { return true; }));
  runSync(controls->change());
  EXPECT_EQ(controls->errorLabel()->text(), "Try later.");
  // A 503 doesn't say whether the service acted, so the request stays saved for a retry instead of
  // being dropped.
  ASSERT_TRUE(controls->model().pending());
  EXPECT_EQ(controls->model().pending()->operation, "stop");
  const QString pendingId = controls->model().pending()->id;
  // Now the current view says "off". If the button worked from the view alone it would start a
  // review; the saved stop has to take precedence.
  seed({{"enabled", false}});
  runSync(controls->model().read([] { return true; }));
  EXPECT_EQ(controls->mainButton()->text(), "Retry pending request");
  service->clearLog();
  runSync(controls->change());
  const QList<QJsonObject> posts = logged("POST", "/api/native/mail/review");
  ASSERT_EQ(posts.size(), 1);
  EXPECT_EQ(bodyOf(posts[0]).value("enabled"), QJsonValue(false));
  // The retry sends the saved request id again, so it remains the same request and not a second
  // one.
  EXPECT_EQ(bodyOf(posts[0]).value("request_id").toString(), pendingId);
  EXPECT_FALSE(controls->model().pending());
}

// Reconnecting mints a new local connection, so a start saved on the old one
// can never be sent again: the controls say so and, once the owner
// confirmed, discard it; "Allow Mail access" then goes through. A stop, sent
// without a connection, and a start of the verified connection stay
// retryable.
TEST_F(ReviewControls, AStrandedRequestIsDiscardedOnlyAfterConfirmation) {
  connectTool(false);
  const QString verified = *app().mcp().verifiedConnectionID();
  const QString worker = LocalWorkerIdentity::load(directory);
  // Builds a saved request whose id is new each time; the operation and the connection are the two
  // things that vary between rows.
  const auto intent = [&](const QString& operation, const QString& connection) {
    return NativeMailIntent{randomUuidString(), operation, "gmail", "", worker, connection, "", "", "", 0};
  };
  // A request is stranded when it is a start and its connection isn't the verified one. The
  // stranded row must stay last: it ends by allowing access, which replaces the connection that
  // "verified" holds for the first row.
  const struct {
    const char* name;
    NativeMailIntent saved;
    bool stranded;
  } rows[] = {
      {"a start of the verified connection", intent("start", verified), false},
      {"a stop of an earlier connection", intent("stop", randomUuidString()), false},
      {"a start of an earlier connection", intent("start", randomUuidString()), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Saved before the controls are made, so they find it as a request left over from earlier.
    onDisk(NativeMailRequests::save({{row.saved.requestKey(), row.saved}}, app().account()));
    auto controls = make();
    controls->show();
    // The review and the saved request are both needed for the texts below, so both are awaited.
    ASSERT_TRUE(waitUntil([&] { return !controls->model().view().isEmpty() && controls->model().pending(); }));
    EXPECT_EQ(controls->stranded(), row.stranded);
    EXPECT_EQ(controls->mainButton()->text(),
              row.stranded ? QStringLiteral("Discard pending request") : QStringLiteral("Retry pending request"));
    EXPECT_EQ(controls->statusText()->text(),
              row.stranded ? StrandedRequestPrompt::note : QStringLiteral("Auto review off"));
    if (!row.stranded) {
      EXPECT_EQ(failure(app().authorizeMailAccess("gmail", session())),
                "Resolve pending requests before changing this connection.");
      continue;
    }
    // Being unsendable isn't enough to unblock the connection; the request still counts as pending
    // until it is discarded.
    EXPECT_EQ(failure(app().authorizeMailAccess("gmail", session())),
              "Resolve pending requests before changing this connection.");

    // Cancelled: the receipt stays as it was.
    const QByteArray before = fileBytes("native-mail-requests.json");
    controls->mainButton()->click();
    // The confirmation is already open when the click returns, so it can be fetched without
    // waiting.
    auto* box = qobject_cast<QMessageBox*>(controls->confirmation());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), StrandedRequestPrompt::question);
    box->button(QMessageBox::Cancel)->click();
    ASSERT_TRUE(waitUntil([&] { return !controls->confirmation(); }));
    EXPECT_EQ(fileBytes("native-mail-requests.json"), before);
    EXPECT_TRUE(controls->model().pending());

    // Confirmed: the receipt goes and nothing is sent for it.
    service->clearLog();
    controls->mainButton()->click();
    // Fetches the new box; the earlier pointer belongs to the cancelled confirmation and must not
    // be used again.
    box = qobject_cast<QMessageBox*>(controls->confirmation());
    ASSERT_TRUE(box);
    QPushButton* discard = nullptr;
    // The discard button carries its own text and isn't a standard button, so it is looked up by
    // that text.
    for (QAbstractButton* b : box->buttons())
      if (b->text() == StrandedRequestPrompt::action) discard = qobject_cast<QPushButton*>(b);
    ASSERT_TRUE(discard);
    discard->click();
    ASSERT_TRUE(waitUntil([&] { return !controls->model().pending(); }));
    EXPECT_EQ(controls->model().error(), QString());
    // An empty file together with no POST shows that the request was removed locally and not sent
    // one last time.
    EXPECT_TRUE(NativeMailRequests::load(app().account()).isEmpty());
    EXPECT_TRUE(logged("POST", "/api/native/mail/review").isEmpty());
    EXPECT_EQ(controls->mainButton()->text(), "Start auto review");
    EXPECT_EQ(controls->statusText()->text(), "Auto review off");

    // Mail access can be allowed again.
    EXPECT_TRUE(controls->allowButton()->isVisibleTo(controls.get()));
    runSync(controls->allowMailAccess());
    EXPECT_EQ(controls->model().error(), QString());
    EXPECT_TRUE(app().mcp().verifiedScopes().contains("vezivud:mail:read"));
  }
}

// A discard is refused, and the file kept, when the request saved under the
// key is no longer the one the owner was asked about, or is retryable after
// all.
TEST_F(ReviewControls, ADiscardTouchesOnlyTheStrandedRequestItWasAskedAbout) {
  connectTool(false);
  const QString worker = LocalWorkerIdentity::load(directory);
  // The random connection makes this start stranded, so the first refusal below can't come from it
  // being retryable.
  const NativeMailIntent old{randomUuidString(), "start", "gmail", "", worker, randomUuidString(), "", "", "", 0};
  NativeMailIntent replaced = old;
  // The same key with another id: what the owner was asked about has been replaced by a different
  // request.
  replaced.id = randomUuidString();
  onDisk(NativeMailRequests::save({{old.requestKey(), replaced}}, app().account()));
  // Returns the message of whatever the work throws, or an empty string when it succeeds, so a
  // discard that wrongly goes through fails the comparison.
  const auto refusal = [](const std::function<void()>& work) {
    try {
      work();
    } catch (...) {
      return AppState::describe(std::current_exception());
    }
    return QString();
  };
  EXPECT_EQ(refusal([&] { onDisk(NativeMailRequests::discard(old, app().mcp().verifiedConnectionID(), app().account())); }),
            "The saved Mail request changed. Reload it.");
  NativeMailIntent current = replaced;
  // This time the saved and the confirmed request agree, but its connection is the verified one,
  // so it can still be sent and must not be lost.
  current.connection = *app().mcp().verifiedConnectionID();
  onDisk(NativeMailRequests::save({{old.requestKey(), current}}, app().account()));
  EXPECT_EQ(refusal([&] { onDisk(NativeMailRequests::discard(current, app().mcp().verifiedConnectionID(), app().account())); }),
            "Retry the pending Mail request on its local connection.");
  // Neither refusal altered the file: the last request saved is still there unchanged.
  EXPECT_EQ(NativeMailRequests::load(app().account()).value(old.requestKey()), current);
}

TEST_F(ReviewControls, AReplyForAControlsThatWentIsDropped) {
  auto first = make();
  // Keeps the first read's reply back, so that it arrives after the controls that asked for it are
  // gone.
  hold("GET", "/api/native/mail/review");
  first->show();
  ASSERT_TRUE(arrived("GET", "/api/native/mail/review"));
  // A QPointer turns null when its object is destroyed, which shows that the model goes together
  // with its controls.
  QPointer<NativeMailReview> oldModel(&first->model());
  first.reset();
  EXPECT_FALSE(oldModel);
  auto second = make();
  second->show();
  // The late reply now has no model to go to. It must neither crash nor leave an error on the
  // second controls, which still get a view.
  release();
  ASSERT_TRUE(waitUntil([&] { return !second->model().view().isEmpty(); }));
  EXPECT_EQ(second->model().error(), QString());
}

TEST_F(ReviewControls, AfterSignOutNothingIsWrittenByAChangeUnderWay) {
  connectTool(true);
  auto controls = make();
  runSync(controls->model().read([] { return true; }));
  hold("POST", "/api/native/mail/review");
  // Started without waiting: the reply is held, so waiting for the change here would never end.
  spawn(controls->change());
  ASSERT_TRUE(arrived("POST", "/api/native/mail/review"));
  // Signs out while the start is between its request and its reply. The accepted reply that
  // follows belongs to a session that is over, so it must not switch the worker on or show an
  // error.
  runSync(app().signOut(std::nullopt));
  release();
  ASSERT_TRUE(waitUntil([&] { return !controls->model().busy(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(controls->model().error(), QString());
  EXPECT_FALSE(app().workerEnabled());
}

// Minimising the window is no leaving of the page: a start under way still
// finishes, switches the worker on and frees the button.
TEST_F(ReviewControls, AChangeUnderWayFinishesThroughAMinimisedWindow) {
  connectTool(true);
  auto controls = make();
  controls->show();
  ASSERT_TRUE(waitUntil([&] { return !controls->model().view().isEmpty(); }));
  hold("POST", "/api/native/mail/review");
  spawn(controls->change());
  ASSERT_TRUE(arrived("POST", "/api/native/mail/review"));
  controls->setWindowState(Qt::WindowMinimized);
  release();
  // Waits for both, since the worker is switched on after the reply and the button depends on the
  // model no longer being busy.
  ASSERT_TRUE(waitUntil([&] { return !controls->model().busy() && app().workerEnabled(); }));
  controls->setWindowState(Qt::WindowNoState);
  EXPECT_EQ(controls->model().error(), QString());
  EXPECT_EQ(controls->mainButton()->text(), "Stop auto review");
  EXPECT_TRUE(controls->mainButton()->isEnabled());
}

class Briefings : public MailStateTest {
 protected:
  // The sheet reads through the session's cloud client and isn't loaded yet; each test calls load
  // when its briefings are in place.
  std::unique_ptr<MailReviewBriefings> make() {
    return std::make_unique<MailReviewBriefings>(app().sessionCloud(), QStringLiteral("gmail"), [this] { ++opened; },
                                                 [this] { ++dismissed; });
  }
  void seed(const QJsonArray& briefings) {
    service->control("PUT", "/__control/mail/briefings", {{"mailbox", "gmail"}, {"briefings", briefings}});
  }
  // Ids in the order the sheet holds them, so comparisons also check the order and catch repeats.
  QStringList ids(const MailReviewBriefings& sheet) {
    QStringList out;
    for (const CloudRecord& r : sheet.entries()) out.append(r.id());
    return out;
  }
  int opened = 0;
  int dismissed = 0;
};

TEST_F(Briefings, PagesWithoutRepeatsAndMarks) {
  // Three briefings against a page of two, which forces a second page. They differ in which fields
  // they lack: the first has no summary, the second an empty one, and the first alone has a time.
  seed({QJsonObject{{"id", "b1"}, {"state", "failed"}, {"at", 1765875600}},
        QJsonObject{{"id", "b2"}, {"state", "partial"}, {"summary", ""}, {"drafts", 2}},
        QJsonObject{{"id", "b3"}, {"summary", "Three drafts."}, {"drafts", 3}}});
  auto sheet = make();
  // The first argument chooses between appending the next page and starting over; the second is
  // the id to mark as reviewed, empty for none.
  runSync(sheet->load(false, QString()));
  EXPECT_EQ(ids(*sheet), (QStringList{"b1", "b2"}));
  // The line gives the service's total of 3, not the 2 loaded so far.
  EXPECT_EQ(sheet->countLine()->text(), "3 briefings to review");
  EXPECT_EQ(sheet->cursor(), "2");
  ASSERT_EQ(sheet->blocks().size(), 2);
  EXPECT_EQ(sheet->blocks()[0]->findChild<QLabel*>("summary")->text(), "Check the local agent and Gmail connection.");
  EXPECT_TRUE(sheet->blocks()[0]->findChild<QLabel*>("time"));
  EXPECT_FALSE(sheet->blocks()[1]->findChild<QLabel*>("time"));
  EXPECT_EQ(sheet->blocks()[1]->findChild<QLabel*>("summary")->text(), "No new drafts were needed.");
  // Continues from cursor "2" and adds the remaining briefing. The empty cursor afterwards means
  // there is no further page, so the button goes.
  runSync(sheet->load(true, QString()));
  EXPECT_EQ(ids(*sheet), (QStringList{"b1", "b2", "b3"}));
  EXPECT_TRUE(sheet->cursor().isEmpty());
  EXPECT_FALSE(sheet->loadMoreButton()->isVisibleTo(sheet.get()));

  // Marking reloads from the first page, so b2 disappears and b3 moves up beside b1.
  runSync(sheet->load(false, QStringLiteral("b2")));
  EXPECT_EQ(ids(*sheet), (QStringList{"b1", "b3"}));
  runSync(sheet->load(false, QStringLiteral("all")));
  EXPECT_EQ(bodyOf(logged("POST", "/api/mail/review/briefings").last()).value("id").toString(), "all");
  // Nothing pending: the latest briefing, and no "Mark as reviewed".
  EXPECT_EQ(ids(*sheet), QStringList{"b1"});
  EXPECT_EQ(sheet->countLine()->text(), "No briefings to review");
  QStringList buttons;
  for (QPushButton* b : sheet->blocks()[0]->findChildren<QPushButton*>()) buttons.append(b->text());
  EXPECT_FALSE(buttons.contains("Mark as reviewed"));
  EXPECT_FALSE(sheet->markAllButton()->isVisibleTo(sheet.get()));
}

// The agent writes a briefing's summary: one of megabytes gives its label
// a start, and the whole is one "Show all" away.
TEST_F(Briefings, ALongSummaryShowsItsStartAndTheWholeOnRequest) {
  // The line has 36 characters, so 30,000 copies make 1,080,000, far above what the label may
  // hold.
  const QString summary = QStringLiteral("Drafted a reply to the long thread.\n").repeated(30'000);  // 1.1 M characters
  seed({QJsonObject{{"id", "b1"}, {"summary", summary}, {"drafts", 1}}});
  auto sheet = make();
  runSync(sheet->load(false, QString()));
  ASSERT_EQ(sheet->blocks().size(), 1);
  QWidget* block = sheet->blocks()[0];
  auto* shown = block->findChild<QLabel*>("summary");
  ASSERT_TRUE(shown);
  EXPECT_LE(shown->text().size(), LongText::labelCharacters);
  EXPECT_FALSE(shown->text().isEmpty());
  // The label holds an exact beginning of the summary, with nothing added to it.
  EXPECT_TRUE(summary.startsWith(shown->text()));
  auto* all = block->findChild<PlainButton*>("showAll");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->title(), LongText::showAllText(summary));
  all->click();
  auto* whole = sheet->window()->findChild<LongTextWhole*>("longTextWhole");
  ASSERT_TRUE(whole);
  // The full text is filled in gradually, so comparing before loading ends would see a part of it.
  ASSERT_TRUE(waitUntil([&] { return !whole->loading(); }));
  EXPECT_EQ(whole->whole(), summary);
  // Removes the window that shows the full text, and the text widget with it, so the pointer is
  // dead from here on.
  delete whole->window();
}

TEST_F(Briefings, ABriefingWithoutAnIdAndFailures) {
  seed({QJsonObject{{"state", "completed"}, {"drafts", 1}}});
  auto sheet = make();
  runSync(sheet->load(false, QString()));
  ASSERT_EQ(sheet->blocks().size(), 1);
  QPushButton* open = nullptr;
  QPushButton* mark = nullptr;
  // The block's buttons are told apart by their text; both must be there even though the briefing
  // has no id.
  for (QPushButton* b : sheet->blocks()[0]->findChildren<QPushButton*>()) {
    if (b->text() == "Open Drafts") open = b;
    if (b->text() == "Mark as reviewed") mark = b;
  }
  ASSERT_TRUE(open && mark);
  open->click();
  EXPECT_EQ(opened, 1);
  service->clearLog();
  mark->click();
  ASSERT_TRUE(waitUntil([&] { return !sheet->busy(); }));
  ASSERT_EQ(requests().size(), 1);
  EXPECT_TRUE(requests()[0].startsWith("GET /api/mail/review/briefings")) << "an empty mark is a plain read";

  // The status is 200 but the body is an array where an object is expected, so the failure comes
  // from checking the reply and not from the transport.
  service->setFaults(QJsonArray{QJsonObject{{"path", "/api/mail/review/briefings"}, {"action", QJsonObject{{"status", 200}, {"body", QJsonArray{}}}}}});
  runSync(sheet->load(false, QString()));
  EXPECT_EQ(sheet->error(), "Invalid cloud response.");
  // A failed load keeps the briefings already shown and offers a retry; the next good load clears
  // the error.
  EXPECT_EQ(sheet->entries().size(), 1);
  EXPECT_TRUE(sheet->retryButton()->isVisibleTo(sheet.get()));
  runSync(sheet->load(false, QString()));
  EXPECT_EQ(sheet->error(), QString());
}

TEST_F(Briefings, TheControlsPresentTheSheetOverTheWindow) {
  QWidget window;
  window.resize(900, 700);
  // The window is the parent and deletes the controls, so they must not be deleted here or held by
  // a smart pointer.
  auto* controls = new MailReviewControls(app(), QStringLiteral("gmail"), [] {}, &window);
  window.show();
  controls->showBriefings();
  ASSERT_TRUE(controls->briefings());
  EXPECT_EQ(controls->briefings()->size(), MailReviewBriefings::sheetSize);
  ASSERT_TRUE(waitUntil([&] { return !controls->briefings()->entries().isEmpty(); }));
  // The first page of the three seeded briefings.
  EXPECT_EQ(controls->briefings()->entries().size(), 2);
  // "Close", then "Status" again at once: a new sheet.
  QPushButton* close = nullptr;
  for (QPushButton* b : controls->briefings()->findChildren<QPushButton*>())
    if (b->text() == "Close") close = b;
  ASSERT_TRUE(close);
  close->click();
  // The sheet is given up as soon as the click returns, with no events processed in between;
  // otherwise the next call could find the closing sheet instead of making a new one.
  EXPECT_FALSE(controls->briefings());
  controls->showBriefings();
  EXPECT_TRUE(controls->briefings());
}

}  // namespace
