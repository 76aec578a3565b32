// The "Organize a meeting" sheet of an entity's Meetings tab with every real
// part of the local agent against the stand-in service and model: the
// proposal is queued for this machine's worker, which the sheet switches on;
// our agent program runs it and asks the owner a question; the answer goes
// back on the proposal's own worker and connection and the work is claimed
// again; its result is reviewed, edited and booked, and the booked work's
// conversation opens once the sheet has gone. The booking's run completes it
// and the meeting is listed on the tab.
#include "local_agent_chain.h"
#include "support/held_files.h"
#include "ui_test_support.h"

#include "ui/named_field.h"
#include "ui/sheet_overlay.h"
#include "calendar/meeting_organizer.h"
#include "calendar/views/meeting_organizer_view.h"
#include "calendar/views/meetings_page.h"
#include "calendar/native_meeting_requests.h"
#include "platform/spawn.h"
#include "support/notice_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace sylvarin {
using sylvarin::testing::onDisk;
namespace {

using testing::LocalAgentChain;
using testing::StandInModel;
using testing::StandInService;
using testing::waitUntil;

// The demo account's first entity.
const QString entityID = QStringLiteral("58bd5d91-565d-4cb5-8d35-2d409b944bd8");

// How the scripted model finds the work it runs: the claim in its prompt.
const QString workPattern = QStringLiteral(R"re("work":\{"id":"([0-9a-fA-F-]{36})")re");
const QString leasePattern = QStringLiteral(R"re("lease":"([0-9a-fA-F]{64})")re");

QJsonObject proposal() {
  return {{"entity_id", entityID},
          {"guests", QJsonArray{"mara@alder-finch.example"}},
          {"title", "Launch planning"},
          {"purpose", "Agree the launch order."},
          {"agenda", "1. Quantities\n2. Delivery"},
          {"slots", QJsonArray{QJsonObject{{"date", "2027-01-12"}, {"time", "10:00"}}}},
          {"timezone", "Europe/Sofia"},
          {"duration", 30},
          {"mode", "online"},
          {"location", ""},
          {"summary", "A short call on Tuesday morning."},
          {"rationale", "The owner asked for Tuesday."}};
}

int count(const QStringList& list, const QString& value) { return static_cast<int>(list.count(value)); }

TEST(MeetingOrganizerRoad, ProposalQuestionAnswerReviewEditAndBooking) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  StandInService service;
  StandInModel model;
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(model.started());
  LocalAgentChain chain(service, model);
  AppState& app = chain.state();
  ASSERT_NO_FATAL_FAILURE(chain.signInAndConfigure());
  onDisk(NativeMeetingRequests::save({}, app.account()));
  ASSERT_NO_FATAL_FAILURE(chain.connect());
  runSync(app.authorizeMailAccess(QString(), app.sessionToken()), std::chrono::seconds(60));
  ASSERT_TRUE(app.agentConnected()) << app.agentStatus().toStdString();
  const QStringList& ended = chain.ended();
  EXPECT_FALSE(app.workerEnabled());

  // The entity's Meetings tab, with the booking callback the entity sheet
  // gives it: the sheet must be gone when it runs; it opens the chat.
  QWidget window;
  window.resize(1200, 900);
  auto* layout = new QVBoxLayout(&window);
  new SheetHost(&window);
  MeetingsPage* tab = nullptr;
  QStringList booked;
  bool sheetGoneWhenBooked = false;
  const CloudRecord entity(QJsonObject{{"id", entityID}, {"name", "Alder & Finch"}});
  tab = new MeetingsPage(app, app.sessionCloud(), entity, [&](const QString& id) {
    booked.append(id);
    sheetGoneWhenBooked = !tab->sheet() || tab->sheet()->isClosing();
    spawn(app.openChat(id, app.sessionToken(), true));
  }, &window);
  layout->addWidget(tab);
  testing::showWindow(&window);
  tab->organizeButton()->click();
  ASSERT_TRUE(tab->sheet());
  QPointer<MeetingOrganizerView> view = qobject_cast<MeetingOrganizerView*>(tab->sheet()->content());
  ASSERT_TRUE(view);
  const std::shared_ptr<MeetingOrganizer> organizer = view->model();
  ASSERT_TRUE(waitUntil([&] { return !organizer->calendar().isEmpty(); })) << organizer->error().toStdString();
  const auto load = [&] {
    ASSERT_TRUE(waitUntil([&] { return !organizer->busy(); }));
    runSync(organizer->load([&] { return view && view->current(); }));
  };

  // The sheet as the worker is switched on: the proposal is queued.
  QStringList whenSwitchedOn;
  QObject::connect(&app, &AppState::changed, &window, [&](AppState::Field field) {
    if (field == AppState::Field::WorkerEnabled && app.workerEnabled() && view)
      whenSwitchedOn.append(organizer->jobState() + u'|' + view->statusLabel()->text());
  });

  // The run asks the owner which day suits, through the service's task
  // update, and ends.
  const QJsonObject ask{
      {"name", "vezivud_update_task"},
      {"arguments", QJsonObject{{"task_id", "{{WORK}}"},
                                {"data", QJsonObject{{"execution_question",
                                                      QJsonObject{{"question", QJsonObject{{"message", "Which day suits you?"}}}}}}}}}};
  model.setScript(QJsonArray{QJsonObject{{"toolCall", QJsonObject{{"name", "mcp__vezivud__sylvarin_call_tool"},
                                                                   {"argumentsObject", ask},
                                                                   {"captures", QJsonObject{{"WORK", workPattern}}}}}}});
  QTest::keyClicks(view->noteField()->editor(), QStringLiteral("Before the launch, please"));
  ASSERT_EQ(view->sendButton()->text(), QStringLiteral("Propose a meeting"));
  view->sendButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !whenSwitchedOn.isEmpty(); })) << organizer->error().toStdString();
  EXPECT_EQ(whenSwitchedOn.first(), QStringLiteral("queued|Waiting for the local agent..."));
  const QString work = organizer->jobID();
  ASSERT_FALSE(work.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return ended.contains(work); }, 90000)) << app.agentStatus().toStdString();
  const QJsonObject asked = service.control("GET", QStringLiteral("/__control/executions/") + work);
  EXPECT_EQ(asked.value("context").toObject().value("note").toString(), QStringLiteral("Before the launch, please"));
  const QString worker = asked.value("worker_id").toString();
  const QString connection = asked.value("connection_id").toString();
  ASSERT_FALSE(worker.isEmpty()) << QJsonDocument(asked).toJson().toStdString();

  // The question in the sheet: the answer form, no status line.
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_TRUE(organizer->question()) << organizer->error().toStdString();
  EXPECT_EQ(view->messageLabel()->text(), QStringLiteral("Which day suits you?"));
  EXPECT_EQ(view->sendButton()->text(), QStringLiteral("Send answer"));
  EXPECT_FALSE(view->statusLabel()->isVisible());
  EXPECT_EQ(organizer->nativeTarget().value("connection_id").toString(), connection);

  // The answer; the work is claimed again and its run saves the proposal
  // as its reply.
  model.setScript(QJsonArray{QJsonObject{
      {"toolCall", QJsonObject{{"name", "mcp__vezivud__sylvarin_reply"},
                               {"argumentsObject",
                                QJsonObject{{"result", QString::fromUtf8(QJsonDocument(proposal()).toJson(QJsonDocument::Compact))}}}}}}});
  QTest::keyClicks(view->noteField()->editor(), QStringLiteral("Tuesday morning"));
  ASSERT_TRUE(view->sendButton()->isEnabled());
  view->sendButton()->click();
  ASSERT_TRUE(waitUntil([&] { return count(ended, work) == 2; }, 90000)) << app.agentStatus().toStdString();
  const QJsonObject answered = service.control("GET", QStringLiteral("/__control/executions/") + work);
  EXPECT_EQ(answered.value("state").toString(), QStringLiteral("completed"))
      << QJsonDocument(answered).toJson().toStdString();
  EXPECT_EQ(answered.value("context").toObject().value("conversation_turn").toObject().value("instruction").toString(),
            QStringLiteral("Tuesday morning"));
  EXPECT_EQ(answered.value("worker_id").toString(), worker) << "the same worker";
  EXPECT_EQ(answered.value("connection_id").toString(), connection) << "on the same connection";
  const QJsonArray answers = service.control("GET", QStringLiteral("/__control/meetings")).value("answers").toArray();
  ASSERT_EQ(answers.size(), 1);
  EXPECT_EQ(answers.first().toObject().value("work_id").toString(), work);

  // The result under review, edited.
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_TRUE(organizer->review()) << organizer->error().toStdString();
  EXPECT_FALSE(organizer->question());
  EXPECT_EQ(organizer->review()->value("title").toString(), QStringLiteral("Launch planning"));
  ASSERT_TRUE(view->reviewPanel()->isVisible());
  view->editButton()->click();
  ASSERT_TRUE(organizer->editing());
  QLineEdit* title = view->editorField(QStringLiteral("title"))->lineEdit();
  ASSERT_TRUE(title);
  title->selectAll();
  QTest::keyClicks(title, QStringLiteral("Launch order with Alder & Finch"));
  view->applyButton()->click();
  ASSERT_FALSE(organizer->editing()) << organizer->error().toStdString();
  EXPECT_TRUE(organizer->edited());

  // Booked: the sheet goes before the callback, and the chat opens. The
  // booking's own run saves its result with the service's task update.
  const QJsonObject done{
      {"task_id", "{{WORK}}"},
      {"data", QJsonObject{{"execution_result", QJsonObject{{"lease", "{{LEASE}}"},
                                                            {"state", "completed"},
                                                            {"result", "Booked for 12 January at 10:00."}}}}}};
  model.setScript(QJsonArray{QJsonObject{
      {"toolCall", QJsonObject{{"name", "mcp__vezivud__vezivud_update_task"},
                               {"argumentsObject", done},
                               {"captures", QJsonObject{{"WORK", workPattern}, {"LEASE", leasePattern}}}}}}});
  ASSERT_TRUE(view->bookingReady());
  ASSERT_TRUE(view->bookButton()->isEnabled());
  view->bookButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !booked.isEmpty(); })) << organizer->error().toStdString();
  EXPECT_TRUE(sheetGoneWhenBooked);
  const QString booking = booked.first();
  EXPECT_NE(booking, work);
  ASSERT_TRUE(waitUntil([&] { return app.page() == Page::Chat && app.selectedChatID() == booking; }))
      << testing::noticesText(app.notices()).toStdString();
  ASSERT_TRUE(waitUntil([&] { return !tab->organizing(); }));
  QJsonObject sent;
  for (const QJsonValue& r : service.control("GET", QStringLiteral("/__control/meetings")).value("requests").toArray())
    if (r.toObject().value("id").toString() == booking) sent = r.toObject().value("body").toObject();
  EXPECT_EQ(sent.value("proposal_id").toString(), work);
  EXPECT_EQ(sent.value("meeting_request").toObject().value("title").toString(),
            QStringLiteral("Launch order with Alder & Finch"));
  EXPECT_EQ(sent.value("worker_id").toString(), worker);

  // The booking is this worker's next work; once it is done the meeting is
  // the entity's.
  ASSERT_TRUE(waitUntil([&] { return ended.contains(booking); }, 90000)) << app.agentStatus().toStdString();
  const QJsonObject bookingRun = service.control("GET", QStringLiteral("/__control/executions/") + booking);
  EXPECT_EQ(bookingRun.value("state").toString(), QStringLiteral("completed"))
      << QJsonDocument(bookingRun).toJson().toStdString();
  runSync(tab->load());
  QStringList titles;
  for (const CloudRecord& meeting : tab->meetings()) titles.append(meeting.fields.value("title").toString());
  EXPECT_TRUE(titles.contains(QStringLiteral("Launch order with Alder & Finch"))) << titles.join(u'|').toStdString();
}

}  // namespace
}  // namespace sylvarin
