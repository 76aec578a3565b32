// The entity meetings tab, the meeting editor and the organizer sheet,
// offscreen, against the stand-in service over real TLS.
#include "calendar/views/meetings_page.h"
#include "support/held_files.h"

#include "ui/long_text.h"
#include "ui/named_field.h"
#include "ui/plain_button.h"
#include "ui/sheet_overlay.h"
#include "app_state_test_support.h"
#include "calendar/views/meeting_organizer_view.h"
#include "calendar/native_meeting_requests.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"
#include "stand_in_service.h"
#include "ui_test_support.h"
#include "support/notice_text.h"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace sylvarin {
using sylvarin::testing::onDisk;
namespace {

using testing::StandInService;
using testing::StateUnderTest;
using testing::waitUntil;

const QString entityId = QStringLiteral("58bd5d91-565d-4cb5-8d35-2d409b944bd8");

// Values in extra replace the defaults as well as add to them, so a test can pass a null timezone
// or revision 5. The default revision 4 is what an editor of such a meeting sends back.
QJsonObject meeting(const QString& id, const QString& title, QJsonObject extra = {}) {
  QJsonObject m{{"id", id}, {"title", title}, {"starts_at", "2026-02-01 10:00"}, {"timezone", "Europe/Sofia"},
                {"status", "scheduled"}, {"participants", "a@x.test"}, {"revision", 4}};
  for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
  return m;
}

class MeetingsPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new StandInService; }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  // The order matters. The service is reset before signing in, the receipts are emptied once there
  // is an account to save them under, and the log is cleared last so that sign-in requests do not
  // show up in checks on the log. A failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(service->started());
    service->control("POST", "/__control/reset");
    cloud = service->makeCloud(keyring.store());
    s = std::make_unique<StateUnderTest>(cloud.get());
    runSync(state().signIn(StandInService::demoEmail, StandInService::demoPassword));
    ASSERT_TRUE(state().authenticated()) << testing::noticesText(state().notices()).toStdString();
    onDisk(NativeMeetingRequests::save({}, state().account()));
    service->clearLog();
  }

  // The window goes first because its page works on the state that s owns. The rounds of
  // processEvents let queued events run while that state still exists, and again after it is gone.
  void TearDown() override {
    window.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    s.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  AppState& state() { return *s->state; }

  // Replaces the entity's whole list at the service. A page that is already open has to load again
  // before it shows the change.
  void setMeetings(const QJsonArray& list) {
    service->control("PATCH", "/__control/meetings", {{"meetings", QJsonObject{{entityId, list}}}});
  }

  // Shows a page for entityId and returns once its first load has ended, whether that load
  // succeeded or failed. The window owns the page, so the returned reference and the pointers tab
  // and host hold good until the window is reset or openTab runs again.
  MeetingsPage& openTab(const QString& name = QStringLiteral("Alder & Finch")) {
    window = std::make_unique<QWidget>();
    window->resize(1200, 900);
    auto* layout = new QVBoxLayout(window.get());
    host = new SheetHost(window.get());
    const CloudRecord entity(QJsonObject{{"id", entityId}, {"name", name}});
    tab = new MeetingsPage(state(), state().sessionCloud(), entity, [this](const QString& id) { booked << id; },
                           window.get());
    layout->addWidget(tab);
    // Zeroed for the new page, so loads counted for an earlier page cannot satisfy the wait below.
    loads = 0;
    QObject::connect(tab, &MeetingsPage::loaded, [this] { ++loads; });
    testing::showWindow(window.get());
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one. After a timeout the test therefore goes on with a page that has
    // not loaded.
    EXPECT_TRUE(waitUntil([&] { return loads >= 1; }));
    return *tab;
  }

  // Opens the organizer sheet from the tab and waits for its calendar; null
  // when no organizer came up.
  MeetingOrganizerView* organize() {
    tab->organizeButton()->click();
    auto* view = qobject_cast<MeetingOrganizerView*>(tab->sheet()->content());
    // A null view skips the wait and goes back to the caller, so tests that use the view assert on
    // it first.
    if (view) {
      EXPECT_TRUE(waitUntil([&] { return !view->model()->calendar().isEmpty(); }));
    }
    return view;
  }

  // Collects the logged PUT requests in log order, each as its parsed body. The request path is
  // added to that object under "__path", beside the body's own keys, so counting fields has to be
  // done on the nested "data" object.
  QList<QJsonObject> puts() {
    QList<QJsonObject> out;
    for (const QJsonValue& entry : service->log()) {
      const QJsonObject e = entry.toObject();
      if (e["method"].toString() == "PUT") {
        QJsonObject body = QJsonDocument::fromJson(e["body"].toString().toUtf8()).object();
        body["__path"] = e["path"].toString();
        out << body;
      }
    }
    return out;
  }

  static inline StandInService* service = nullptr;
  // Members are destroyed in reverse order, so the keyring declared here outlives the cloud built
  // on its store and the state built on that cloud.
  testing::MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> cloud;
  std::unique_ptr<StateUnderTest> s;
  std::unique_ptr<QWidget> window;
  SheetHost* host = nullptr;
  MeetingsPage* tab = nullptr;
  // Counts loaded signals of the current page. A test that expects a reload keeps the old value
  // and waits for a larger one, since the first load has already raised it.
  int loads = 0;
  QStringList booked;
};

TEST_F(MeetingsPageTest, EmptyListAndFailures) {
  setMeetings({});
  openTab();
  EXPECT_TRUE(tab->meetings().isEmpty());
  ASSERT_TRUE(tab->emptyLabel());
  EXPECT_EQ(tab->emptyLabel()->text(), "No meetings");
  ASSERT_TRUE(tab->preparationView()) << "the first entity has a saved preparation";
  EXPECT_EQ(tab->preparationView()->values().first(), "The pilot started on 2 February.\nTwo new contacts joined.");

  // A failed first load shows its text instead.
  window.reset();
  // The page is expected to show the "error" text from the body of this 500 answer, not a general
  // message of its own.
  service->setFaults(QJsonArray{QJsonObject{{"path", "/api/clients/" + entityId + "/meetings"},
                                            {"action", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "The meetings are unavailable."}}}}}}});
  openTab();
  EXPECT_EQ(tab->error(), "The meetings are unavailable.");
  EXPECT_EQ(tab->emptyLabel()->text(), "The meetings are unavailable.");
}

TEST_F(MeetingsPageTest, AnEntityWithoutAPreparationLoadsCleanly) {
  // Any entity but the first has no saved preparation: the document leaves
  // it out, which is no failure.
  const QJsonArray clients = service->control("GET", "/__control/workspace")["clients"].toArray();
  // Index 2 is read below, so at least three clients are needed.
  ASSERT_GE(clients.size(), 3);
  const QString other = clients[2].toObject()["id"].toString();
  ASSERT_NE(other, entityId);
  // The window is built by hand here because openTab is tied to entityId.
  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  host = new SheetHost(window.get());
  tab = new MeetingsPage(state(), state().sessionCloud(), CloudRecord(QJsonObject{{"id", other}, {"name", "Other"}}),
                         [](const QString&) {}, window.get());
  layout->addWidget(tab);
  loads = 0;
  QObject::connect(tab, &MeetingsPage::loaded, [this] { ++loads; });
  testing::showWindow(window.get());
  ASSERT_TRUE(waitUntil([&] { return loads >= 1; }));
  // An empty error is what tells a missing preparation from a failed load, because emptyLabel
  // appears in both cases.
  EXPECT_EQ(tab->error(), "");
  EXPECT_FALSE(tab->preparation());
  EXPECT_FALSE(tab->preparationView());
  ASSERT_TRUE(tab->emptyLabel());
  EXPECT_EQ(tab->emptyLabel()->text(), "No meetings");
}

TEST_F(MeetingsPageTest, SelectionDetailsAndReloads) {
  // m1 has an empty agenda and participants given as an array where text is expected; m2 has its
  // time zone overridden with JSON null. These feed the checks on left-out sections, the empty
  // line and the dangling separator.
  setMeetings({meeting("m1", "First", {{"agenda", ""}, {"minutes", "Agreed."}, {"participants", QJsonArray{"x"}}}),
               meeting("m2", "Second", {{"timezone", QJsonValue()}}), meeting("m3", "Third")});
  openTab();
  ASSERT_EQ(tab->rows().size(), 3);
  EXPECT_EQ(tab->selected(), "m1");
  ASSERT_TRUE(tab->details());
  QStringList texts;
  for (QLabel* l : tab->details()->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains("2026-02-01 10:00 \u00B7 Europe/Sofia"));
  EXPECT_TRUE(texts.contains("Minutes of meeting"));
  EXPECT_FALSE(texts.contains("Agenda")) << "an empty section is left out";
  EXPECT_TRUE(texts.contains("")) << "a participants list that is not text shows an empty line";
  // Plain text makes markup in a meeting's fields appear as typed; a label left to detect the
  // format itself could render it as rich text.
  for (QLabel* l : tab->details()->findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);

  static_cast<QAbstractButton*>(tab->rows()[1])->click();
  EXPECT_EQ(tab->selected(), "m2");
  // Without this the texts of m1 would still be in the list, and a check could pass on a label
  // that is no longer shown.
  texts.clear();
  for (QLabel* l : tab->details()->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains("2026-02-01 10:00 \u00B7 ")) << "a missing time zone still shows the separator";

  // A reload keeps the selection and does not select a new meeting.
  setMeetings({meeting("m0", "Zeroth"), meeting("m1", "First"), meeting("m2", "Second")});
  runSync(tab->load());
  EXPECT_EQ(tab->meetings().size(), 3);
  EXPECT_EQ(tab->selected(), "m2");
  // A selection that vanished stays and shows "No meetings".
  setMeetings({meeting("m0", "Zeroth")});
  runSync(tab->load());
  EXPECT_EQ(tab->selected(), "m2");
  EXPECT_FALSE(tab->details());
  EXPECT_EQ(tab->emptyLabel()->text(), "No meetings");
}

// A meeting's fields and the entity's name are given to their labels as a
// start (a label lays its whole text out for every width asked and every
// paint); a transcript of megabytes keeps the whole one "Show all" away.
TEST_F(MeetingsPageTest, LongFieldsShowTheirStart) {
  const QString huge = QStringLiteral("long words ").repeated(50'000);  // 550 K characters
  // 23 characters repeated 60,000 times make 1.38 million, far above what a label may hold.
  const QString transcript = QStringLiteral("Speaker: said a thing.\n").repeated(60'000);
  setMeetings({meeting("m1", huge, {{"status", huge}, {"participants", huge}, {"transcript", transcript}})});
  // The entity's name is the huge text too; it is checked at the end, in the organizer.
  openTab(huge);
  ASSERT_EQ(tab->rows().size(), 1);
  ASSERT_TRUE(tab->details());
  // A label may exceed labelCharacters by up to 16 characters before the check fails.
  const qsizetype bound = LongText::labelCharacters + 16;
  const struct {
    const char* name;
    QWidget* root;
  } views[] = {{"row", tab->rows().first()}, {"details", tab->details()}};
  for (const auto& v : views) {
    SCOPED_TRACE(v.name);
    for (QLabel* l : v.root->findChildren<QLabel*>())
      EXPECT_LE(l->text().size(), bound) << l->text().left(60).toStdString();
  }
  // The accessible name is a separate string from the row's labels, so shortening the labels does
  // not shorten it.
  EXPECT_LE(tab->rows().first()->accessibleName().size(), bound);
  auto* text = tab->details()->findChild<QLabel*>("transcript");
  ASSERT_TRUE(text);
  EXPECT_TRUE(transcript.startsWith(text->text()));
  auto* all = tab->details()->findChild<PlainButton*>("showAll");
  ASSERT_TRUE(all);
  // The button's title is worked out from the whole transcript, not from the shortened start that
  // the label shows.
  EXPECT_EQ(all->title(), LongText::showAllText(transcript));
  all->click();
  auto* whole = window->findChild<LongTextWhole*>("longTextWhole");
  ASSERT_TRUE(whole);
  // The whole text is filled in after the view opens, so comparing before loading ends could see a
  // part of it.
  EXPECT_TRUE(waitUntil([&] { return !whole->loading(); }));
  EXPECT_EQ(whole->whole(), transcript);
  // Removes the separate window with the whole text before the organizer is opened from the tab.
  delete whole->window();

  // The organizer names the entity.
  MeetingOrganizerView* view = organize();
  ASSERT_TRUE(view);
  bool named = false;
  for (QLabel* l : view->findChildren<QLabel*>()) {
    EXPECT_LE(l->text().size(), bound) << l->text().left(60).toStdString();
    // The length check alone would also pass if the name were missing, so at least one label has
    // to begin with it.
    named = named || l->text().startsWith("long words");
  }
  EXPECT_TRUE(named);
}

TEST_F(MeetingsPageTest, NewMeetingsSaveWithDefaultsAndRevisionZero) {
  setMeetings({meeting("m1", "First")});
  openTab();
  tab->addMeeting();
  ASSERT_TRUE(tab->editor());
  // The id is chosen on the client before anything is sent, so it can be compared with the path of
  // the later PUT.
  const QString firstId = tab->editing()->id();
  EXPECT_TRUE(isStrictUuid(firstId));
  tab->editor()->cancelButton()->click();
  QCoreApplication::processEvents();
  EXPECT_FALSE(tab->editing());
  tab->addMeeting();
  const QString secondId = tab->editing()->id();
  EXPECT_NE(firstId, secondId) << "each Add meeting chooses a new id";
  EXPECT_TRUE(puts().isEmpty()) << "cancel sends nothing";

  MeetingEditor* editor = tab->editor();
  QTest::keyClicks(editor->fieldWidgets()[0]->lineEdit(), "Intro call");
  // Taken before the click. The wait then needs both a further load and a closed editor, so it
  // cannot pass on the load from openTab.
  const int before = loads;
  editor->saveButton()->click();
  EXPECT_TRUE(waitUntil([&] { return loads > before && !tab->editing(); }));
  const QList<QJsonObject> sent = puts();
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0]["__path"].toString(), "/api/clients/" + entityId + "/meetings/" + secondId);
  // A new meeting is sent with revision 0, whereas an existing one sends the revision it was
  // loaded with.
  EXPECT_EQ(sent[0]["revision"].toInt(), 0);
  const QJsonObject data = sent[0]["data"].toObject();
  // The exact count catches a field added to or dropped from the body, even one that has no check
  // of its own below.
  EXPECT_EQ(data.size(), 13);
  EXPECT_EQ(data["title"].toString(), "Intro call");
  EXPECT_EQ(data["status"].toString(), "scheduled");
  EXPECT_EQ(data["timezone"].toString(), "Europe/Sofia");
  EXPECT_EQ(data["minutes_state"].toString(), "missing");
  EXPECT_EQ(data["calendar_id"].toString(), "");
  EXPECT_EQ(data["agenda"].toString(), "");
  ASSERT_EQ(tab->meetings().size(), 2) << "the tab reloaded after the save";
  EXPECT_EQ(tab->selected(), "m1") << "… and did not select the new meeting";
}

TEST_F(MeetingsPageTest, ExistingMeetingKeepsItsValuesAndRevision) {
  setMeetings({meeting("m1", "First", {{"status", "done"}, {"timezone", "UTC"}, {"calendar_id", "work@x"},
                                       {"minutes_state", "ready"}, {"extra", "kept out"}})});
  openTab();
  tab->editSelected();
  ASSERT_TRUE(tab->editor());
  // body() gives what a save would send without sending it, so the mapping is checked before the
  // refused save further down.
  const QJsonObject body = tab->editor()->body();
  EXPECT_EQ(body["revision"].toInt(), 4);
  const QJsonObject data = body["data"].toObject();
  EXPECT_EQ(data["status"].toString(), "done");
  EXPECT_EQ(data["timezone"].toString(), "UTC");
  EXPECT_EQ(data["minutes_state"].toString(), "ready");
  EXPECT_EQ(data["calendar_id"].toString(), "work@x");
  // The unknown key is not passed on to the service, and the revision travels beside "data", not
  // inside it.
  EXPECT_FALSE(data.contains("extra"));
  EXPECT_FALSE(data.contains("revision"));

  // A stale revision is refused; the sheet stays with its values.
  service->control("PATCH", "/__control/meetings", {{"meetings", QJsonObject{{entityId, QJsonArray{meeting("m1", "First", {{"revision", 5}})}}}}});
  tab->editor()->saveButton()->click();
  EXPECT_TRUE(waitUntil([&] { return !tab->editor()->busy(); }));
  EXPECT_EQ(tab->editor()->error(), "This meeting was changed elsewhere. Reload it.");
  EXPECT_TRUE(tab->editing());
}

TEST_F(MeetingsPageTest, CancelDuringAHeldSaveStillReloads) {
  setMeetings({meeting("m1", "First")});
  openTab();
  tab->editSelected();
  // The QPointer turns null when the editor is deleted, which is how the test sees that cancel
  // removed it while its save was still unanswered.
  QPointer<MeetingEditor> editor = tab->editor();
  service->setFaults(QJsonArray{QJsonObject{{"path", "/api/clients/" + entityId + "/meetings/m1"},
                                            {"action", QJsonObject{{"hold", true}}}}});
  editor->saveButton()->click();
  EXPECT_FALSE(editor->saveButton()->isEnabled());
  // Waits until the service has logged the request. Cancelling sooner could come before the save
  // was sent, and the case would not be tested.
  EXPECT_TRUE(waitUntil([&] { return !puts().isEmpty(); }));
  editor->cancelButton()->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return editor.isNull(); }));
  EXPECT_FALSE(tab->editing());
  // Read after the cancel and before the release, so what counts is a reload that follows the
  // answer to the held save.
  const int before = loads;
  service->control("POST", "/__control/release");
  EXPECT_TRUE(waitUntil([&] { return loads > before; })) << "the accepted save still reloads the tab";
}

// The organizer sheet over the tab, with the stand-in's proposal work.
TEST_F(MeetingsPageTest, OrganizerSheetStatesAndDismissal) {
  setMeetings({});
  openTab();
  auto* view = organize();
  ASSERT_TRUE(tab->organizing());
  ASSERT_TRUE(view);
  auto model = view->model();
  EXPECT_TRUE(view->formPanel()->isVisible());
  EXPECT_EQ(view->sendButton()->text(), "Propose a meeting");
  EXPECT_TRUE(view->sendButton()->isEnabled());
  EXPECT_EQ(view->connectionButton()->text(), "Connect local agent");
  EXPECT_EQ(view->headerButton()->text(), "Close");

  // Without a connected local agent there is no local worker target: the
  // request fails, and the model is released.
  view->sendButton()->click();
  EXPECT_TRUE(waitUntil([&] { return !model->busy() && !model->error().isEmpty(); }));
  EXPECT_EQ(view->errorLabel()->text(), "Connect the local agent before starting Mail review.");
  EXPECT_TRUE(view->refreshButton()->isVisible());

  // A pending answer receipt shows the pending block with its text.
  NativeMeetingIntent answer{randomUuidString(), entityId, "answer", randomUuidString(), randomUuidString(),
                             NativeMeetingRequests::encodeDetails({{"question_id", randomUuidString()},
                                                                   {"work_id", randomUuidString()},
                                                                   {"message", "Tuesday works"}})};
  onDisk(NativeMeetingRequests::save({{entityId, answer}}, state().account()));
  view->refreshButton()->click();
  EXPECT_TRUE(waitUntil([&] { return model->pending().has_value(); }));
  EXPECT_TRUE(view->pendingBlock()->isVisible());
  EXPECT_EQ(view->pendingTitle()->text(), "Request status is unconfirmed.");
  EXPECT_EQ(view->pendingMessage()->text(), "Tuesday works");
  EXPECT_FALSE(view->sendButton()->isEnabled());
  onDisk(NativeMeetingRequests::save({}, state().account()));

  // Active work: Stop in the header; an outside click does nothing.
  const QString work = randomUuidString();
  service->control("POST", "/__control/executions/enqueue", {{"id", work}, {"kind", "meeting_proposal"}});
  service->control("PATCH", "/__control/meetings", {});
  view->edit(QJsonObject{});  // an edit drops loads under way
  model->cancelEditing();
  // Follow that work through a pending proposal receipt.
  NativeMeetingIntent proposal{work, entityId, "proposal", randomUuidString(), randomUuidString(),
                               NativeMeetingRequests::encodeDetails(
                                   {{"meeting_proposal", QJsonObject{{"entity_id", entityId}, {"note", "Soon"}}}})};
  onDisk(NativeMeetingRequests::save({{entityId, proposal}}, state().account()));
  runSync(model->load([view] { return view->current(); }));
  EXPECT_EQ(model->jobState(), "queued");
  EXPECT_EQ(view->headerButton()->text(), "Stop");
  EXPECT_EQ(view->statusLabel()->text(), "Waiting for the local agent...");
  EXPECT_FALSE(view->noteField()->isEnabled());
  QPointer<SheetOverlay> sheet = tab->sheet();
  // Five pixels in from the bottom right corner of the overlay, which is outside the sheet's
  // content.
  QTest::mouseClick(sheet, Qt::LeftButton, Qt::NoModifier, QPoint(sheet->width() - 5, sheet->height() - 5));
  QCoreApplication::processEvents();
  EXPECT_TRUE(sheet) << "no outside dismissal while work is active";
  // A sheet that is closing may still exist for a moment, so the pointer check alone would not be
  // enough.
  EXPECT_FALSE(sheet->isClosing());

  // Escape runs close(): the work is asked to stop and the sheet stays.
  service->clearLog();
  QTest::keyClick(view->headerButton(), Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return !view->stopping(); }));
  bool terminated = false;
  for (const QJsonValue& e : service->log()) {
    terminated |= e.toObject()["method"].toString() == "POST" &&
                  e.toObject()["path"].toString() == "/api/agents/" + work + "/control";
  }
  EXPECT_TRUE(terminated) << "close() of active work posts terminate";
  EXPECT_EQ(model->error(), "");
  EXPECT_TRUE(sheet);
  onDisk(NativeMeetingRequests::save({}, state().account()));
}

TEST_F(MeetingsPageTest, OrganizerRefreshSkipsWhileInactive) {
  setMeetings({});
  openTab();
  bool active = false;
  // Replaces the state's activity check with a local flag, so the test can put the application in
  // the background without real window focus.
  state().applicationActive = [&active] { return active; };
  organize();
  service->clearLog();
  // The test's own clock is moved by the refresh interval of three seconds, so no real time has to
  // pass for the refresh to fall due.
  s->clock.advance(std::chrono::seconds(3));
  // Proving that nothing is sent needs some real time: ten short waits give a wrong request the
  // chance to reach the log.
  for (int i = 0; i < 10; ++i) QTest::qWait(5);
  EXPECT_TRUE(service->log().isEmpty()) << "no reload while the application is in the background";
  active = true;
  s->clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(waitUntil([&] { return !service->log().isEmpty(); }));
}

// Closing the main window to the tray hides the open sheet with it; when the
// window comes back the sheet still refreshes, and a request's release (tied
// to the generation) still applies.
TEST_F(MeetingsPageTest, OrganizerSurvivesTheWindowHiddenAndShownAgain) {
  setMeetings({});
  openTab();
  auto* view = organize();
  ASSERT_TRUE(view);
  auto model = view->model();
  // The generation is compared after the window has been hidden and shown; a new one would mean
  // that the answer to a running request is no longer applied.
  const QUuid generation = model->generation();
  window->hide();
  QCoreApplication::processEvents();
  testing::showWindow(window.get());
  EXPECT_EQ(model->generation(), generation) << "hiding the window is not the sheet going away";
  service->clearLog();
  s->clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(waitUntil([&] { return !service->log().isEmpty(); })) << "the 3 s refresh goes on";
}

}  // namespace
}  // namespace sylvarin

namespace sylvarin {
namespace {

// A finished proposal in the sheet: review rows, the editor and booking's
// enabling, with the model driven through its own requests.
TEST_F(MeetingsPageTest, OrganizerReviewEditAndBookingEnabling) {
  setMeetings({});
  openTab();
  auto* view = organize();
  ASSERT_TRUE(view);
  auto model = view->model();
  // The model sends the proposal itself (the shell's worker target is not
  // part of this build), then the run completes.
  const QJsonObject target{{"worker_id", randomUuidString()}, {"connection_id", randomUuidString()}, {"worker_revision", 1}};
  // Reserve comes before submit, which takes the reserved submission. The test calls the model
  // directly, so it also clears the busy mark itself afterwards.
  MeetingOrganizer::Submission submission = model->reserve("proposal");
  const auto id = runSync(model->submit(submission, target, [] { return true; }, [view] { return view->current(); }));
  model->setBusy(false);
  ASSERT_TRUE(id) << model->error().toStdString();
  // Forces the run to its end at the service; the model learns of it in the load that follows,
  // which brings the review.
  service->control("POST", "/__control/executions/" + *id + "/force", {{"state", "completed"}});
  runSync(model->load([view] { return view->current(); }));
  ASSERT_TRUE(model->review());
  ASSERT_TRUE(view->reviewPanel()->isVisible());
  EXPECT_FALSE(view->formPanel()->isVisible());
  QStringList rows;
  for (QLabel* row : view->reviewRows()) rows << row->text();
  // The rows have fixed places that the checks rely on: the guests at index 0 and the format line
  // at index 4.
  EXPECT_EQ(rows[0], "contact@example.test");
  EXPECT_TRUE(rows[4].startsWith("Online \u00B7 Google Meet \u00B7 30 minutes"));
  EXPECT_TRUE(view->bookingReady());
  EXPECT_TRUE(view->bookButton()->isEnabled());
  EXPECT_FALSE(view->enableBookingButton()->isVisible());
  EXPECT_FALSE(view->warningLabel()->isVisible());

  // Edit: the editor takes the proposal; a bad duration is refused first.
  view->editButton()->click();
  ASSERT_TRUE(model->editing());
  EXPECT_TRUE(view->editorPanel()->isVisible());
  EXPECT_EQ(view->editorField("duration")->value(), "30");
  EXPECT_EQ(view->modePicker()->currentIndex(), 0);
  QLineEdit* duration = view->editorField("duration")->lineEdit();
  // Selecting first makes the typed text replace the old value; otherwise "14" would be added to
  // "30" instead of standing alone.
  duration->selectAll();
  QTest::keyClicks(duration, "14");
  view->applyButton()->click();
  EXPECT_EQ(model->error(), "Choose a duration from 15 to 240 minutes.");
  // A refused edit leaves the editor open, so the value can be corrected and applied again.
  EXPECT_TRUE(model->editing());
  duration->selectAll();
  QTest::keyClicks(duration, "45");
  view->applyButton()->click();
  EXPECT_FALSE(model->editing());
  EXPECT_TRUE(model->edited());
  // The accepted edit changes the review held by the model, and the row below is drawn from it,
  // with no request for a new proposal.
  EXPECT_EQ(model->review()->value("duration").toInt(), 45);
  EXPECT_EQ(view->reviewRows()[4]->text(), "Online \u00B7 Google Meet \u00B7 45 minutes");

  // A calendar in another zone: the warning, and booking must be enabled first.
  service->control("PATCH", "/__control/calendar", {{"connection", QJsonObject{{"timezone", "UTC"}, {"configured", false}}}});
  runSync(model->load([view] { return view->current(); }));
  EXPECT_FALSE(view->bookingReady());
  EXPECT_TRUE(view->warningLabel()->isVisible());
  EXPECT_FALSE(view->bookButton()->isEnabled());
  EXPECT_TRUE(view->enableBookingButton()->isVisible());
  EXPECT_FALSE(view->enableBookingButton()->isEnabled()) << "not configured";

  // "Connect local agent" leaves the sheet for Settings.
  ASSERT_EQ(view->connectionButton()->text(), "Connect local agent");
  // Taken before the click, since the sheet is deleted as a result and a plain pointer could not
  // be checked afterwards.
  QPointer<SheetOverlay> sheet = tab->sheet();
  view->connectionButton()->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }));
  EXPECT_EQ(state().page(), sylvarin::Page::Settings);
  EXPECT_FALSE(tab->organizing());
}

}  // namespace
}  // namespace sylvarin
