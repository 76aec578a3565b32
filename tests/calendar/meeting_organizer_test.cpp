// The meeting organizer's model against the stand-in service over real TLS.
#include "calendar/meeting_organizer.h"
#include "support/held_files.h"

#include "calendar/native_meeting_requests.h"
#include "cloud/cloud_client.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"
#include "stand_in_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <gtest/gtest.h>

namespace sylvarin {
using sylvarin::testing::onDisk;
namespace {

using testing::StandInService;

// The demo account's first two entities.
const QString entity = QStringLiteral("58bd5d91-565d-4cb5-8d35-2d409b944bd8");
// Shared by target() and the receipts built by hand below, so a restored request and a fresh one
// name the same worker and connection.
const QString workerId = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString connectionId = QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// The default connection is the one send() uses for the proposal. Passing another id keeps the
// worker but breaks the match, which is how the refused answer is provoked.
QJsonObject target(const QString& connection = connectionId) {
  return {{"worker_id", workerId}, {"connection_id", connection}, {"worker_revision", 2}};
}

// The service is started once for the suite and reset before each test, while the cloud, account
// and model are new each time. Tests drive the model through load() and send(), and move the
// service's side along with force(), since no agent runs here.
class MeetingOrganizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new StandInService; }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  // The order matters: the reset comes before the login, the login gives the account id that the
  // receipts are stored under and the session the model's cloud is bound to, and the log is
  // cleared last so that requests() starts empty.
  void SetUp() override {
    ASSERT_TRUE(service->started());
    service->control("POST", "/__control/reset");
    root = service->makeCloud(keyring.store());
    const QJsonObject login{{"email", StandInService::demoEmail}, {"password", StandInService::demoPassword}};
    const QJsonObject reply = runSync(root->json(QStringLiteral("/api/login"), QStringLiteral("POST"), login));
    account = reply.value("account_id").toString();
    ASSERT_FALSE(account.isEmpty());
    // Every test starts without receipts (the demo account is the same each time).
    onDisk(NativeMeetingRequests::save({}, account));
    model = std::make_shared<MeetingOrganizer>(Cloud::scoped(root.get(), root->sessionBinding()), account, entity);
    service->clearLog();
  }

  // The model goes first, then a few rounds of the event loop let queued work finish while the
  // cloud and the keyring, which are members, are still alive.
  void TearDown() override {
    model.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  // The predicate reads the member when it is called, so a test can turn the view stale by setting
  // current to false.
  void load() { runSync(model->load([this] { return current; })); }

  // Goes through reserve and submit as a caller would. A throw from reserve reaches the test,
  // while a refused submission comes back as an empty optional with the reason in error().
  std::optional<QString> send(const QString& kind, const QJsonObject& workerTarget = target()) {
    MeetingOrganizer::Submission submission = model->reserve(kind);
    auto id = runSync(model->submit(submission, workerTarget, [] { return true; }, [this] { return current; }));
    // Busy is released only by the submission that still owns it. If a later reservation has
    // raised the generation, clearing it here would free the model under that newer request.
    if (model->generation() == submission.generation) model->setBusy(false);
    return id;
  }

  // The logged requests as "METHOD path" (no query), after the login.
  QStringList requests() {
    QStringList out;
    for (const QJsonValue& entry : service->log()) {
      const QJsonObject e = entry.toObject();
      // The log holds only a path with its query, so a dummy origin makes it a full URL that can
      // be parsed: "/api/a?b=1" becomes "/api/a".
      out << e["method"].toString() + " " + QUrl("https://x" + e["path"].toString()).path();
    }
    return out;
  }

  QJsonObject execution(const QString& id) {
    return service->control("GET", "/__control/executions/" + id);
  }
  // Stands in for the worker: it sets the execution's state, question or other fields straight on
  // the service.
  void force(const QString& id, const QJsonObject& fields) {
    service->control("POST", "/__control/executions/" + id + "/force", fields);
  }

  static inline StandInService* service = nullptr;
  // Declared before the cloud that uses its store, so it is destroyed after it.
  testing::MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> root;
  QString account;
  std::shared_ptr<MeetingOrganizer> model;
  bool current = true;
};

// Each guard is set alone and undone before the next, so the empty log covers all three
// separately. The last load, with no guard set, shows that the model still works afterwards.
TEST_F(MeetingOrganizerTest, LoadsAreGuardedAndReadOnlyWhatTheyNeed) {
  model->setBusy(true);
  load();
  model->setBusy(false);
  model->beginEditing();
  load();
  model->cancelEditing();
  current = false;
  load();
  EXPECT_TRUE(requests().isEmpty()) << "busy, editing or not current: nothing is sent";
  current = true;
  load();
  // Comparing whole lists checks the order and the absence of extra requests as well as the two
  // paths.
  EXPECT_EQ(requests(), (QStringList{"GET /api/agents/meeting-proposal/" + entity, "GET /api/calendar/connection"}))
      << "no followed work: no job reads";
  EXPECT_EQ(model->error(), "");
  ASSERT_TRUE(model->preparation());
  EXPECT_EQ(model->calendar().value("timezone").toString(), "Europe/Sofia");
}

TEST_F(MeetingOrganizerTest, ProposalQuestionAnswerReviewAndBooking) {
  load();
  // The spaces around the note are there to be trimmed: the service must receive "Next week,
  // please".
  model->setNote("  Next week, please  ");
  const auto id = send("proposal");
  ASSERT_TRUE(id) << model->error().toStdString();
  EXPECT_TRUE(isStrictUuid(*id));
  EXPECT_EQ(model->jobID(), *id);
  EXPECT_EQ(model->reviewID(), *id);
  EXPECT_EQ(model->jobState(), "queued");
  EXPECT_FALSE(model->pending());
  EXPECT_TRUE(NativeMeetingRequests::load(account).isEmpty()) << "the confirmed receipt is settled";
  const QJsonObject queued = execution(*id);
  EXPECT_EQ(queued["kind"].toString(), "meeting_proposal");
  EXPECT_EQ(queued["context"].toObject()["note"].toString(), "Next week, please");

  // The running proposal asks a question: a new question id resets the note.
  model->setNote("typed before the question");
  const QString questionId = randomUuidString();
  force(*id, {{"state", "running"},
              {"question", QJsonObject{{"id", questionId}, {"work_id", *id}, {"message", "Which day suits?"}}}});
  load();
  ASSERT_TRUE(model->question());
  EXPECT_EQ(model->question()->value("message").toString(), "Which day suits?");
  EXPECT_EQ(model->note(), "");
  EXPECT_EQ(model->nativeTarget().value("connection_id").toString(), connectionId);
  model->setNote("Tuesday");
  load();
  EXPECT_EQ(model->note(), "Tuesday") << "the same question keeps the owner's typing";

  // An answer only on the proposal's own worker and connection.
  service->clearLog();
  // Same worker, different connection. The empty log afterwards shows that the model refuses this
  // itself, before anything is sent.
  EXPECT_FALSE(send("answer", target(randomUuidString())));
  EXPECT_EQ(model->error(), "Answer this proposal using its original local connection.");
  EXPECT_TRUE(requests().isEmpty());
  const auto answered = send("answer");
  ASSERT_TRUE(answered) << model->error().toStdString();
  // An answer continues the proposal's execution, so the id returned is the proposal's and not a
  // new one.
  EXPECT_EQ(*answered, *id);
  EXPECT_EQ(model->error(), "");
  const QJsonArray messages = execution(*id)["messages"].toArray();
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0].toObject()["message"].toString(), "Tuesday");

  // The run completes: its result is under review.
  force(*id, {{"state", "completed"}});
  load();
  ASSERT_TRUE(model->review());
  EXPECT_EQ(model->review()->value("timezone").toString(), "Europe/Sofia");
  EXPECT_TRUE(model->review()->contains("summary"));
  // Starts from the full review, so the applied object holds "summary" as well as the made-up
  // "extra". Either would show up in the key check below if the booking copied the review whole.
  QJsonObject edited = *model->review();
  edited["title"] = "Edited title";
  edited["extra"] = "not sent";
  model->beginEditing();
  model->applyReview(edited);
  load();
  EXPECT_EQ(model->review()->value("title").toString(), "Edited title") << "the same proposal id keeps the edit";
  EXPECT_TRUE(model->edited());

  // Booking sends only the ten members of the review.
  const QJsonObject details = model->details("booking");
  EXPECT_EQ(details["proposal_id"].toString(), *id);
  QStringList keys = details["meeting_request"].toObject().keys();
  for (const QString& key : keys) {
    EXPECT_TRUE(QStringList({"entity_id", "guests", "title", "purpose", "agenda", "slots", "timezone", "duration",
                             "mode", "location"})
                    .contains(key))
        << key.toStdString();
  }
  const auto booking = send("booking");
  ASSERT_TRUE(booking) << model->error().toStdString();
  force(*booking, {{"state", "completed"}});
  // Read through the ordinary client API, not the control one, to see the meeting as the
  // application would.
  const QJsonObject listed = runSync(root->json("/api/clients/" + entity + "/meetings"));
  bool found = false;
  for (const QJsonValue& m : listed["meetings"].toArray()) found |= m.toObject()["title"].toString() == "Edited title";
  EXPECT_TRUE(found) << "a completed booking adds the meeting";
}

TEST_F(MeetingOrganizerTest, PendingReceiptsWinOverTheDocument) {
  // A proposal whose reply was lost: its note and id come back.
  const QString pendingId = randomUuidString();
  NativeMeetingIntent proposal{pendingId, entity, "proposal", workerId, connectionId,
                               NativeMeetingRequests::encodeDetails(
                                   {{"meeting_proposal", QJsonObject{{"entity_id", entity}, {"note", "Soon"}}}})};
  onDisk(NativeMeetingRequests::save({{entity, proposal}}, account));
  // With the execution's read answered by 404, the note and the id can only have come from the
  // receipt. The error is still reported beside them.
  service->setFaults(QJsonArray{QJsonObject{{"path", "/api/agents/" + pendingId}, {"action", QJsonObject{{"status", 404}, {"body", QJsonObject{{"error", "No such execution."}}}}}}});
  load();
  EXPECT_EQ(model->note(), "Soon");
  EXPECT_EQ(model->jobID(), pendingId);
  EXPECT_EQ(model->error(), "No such execution.");
  MeetingOrganizer::Submission retry = model->reserve("booking");
  EXPECT_EQ(retry.kind, "proposal") << "a pending request is always retried first";
  // The details are compared as stored, since a retry must repeat the saved request and not build
  // one from the present note.
  EXPECT_EQ(retry.details, proposal.details);
  // The reservation above still holds the model busy, so a second one throws until setBusy(false).
  EXPECT_THROW(model->reserve("proposal"), SylvarinError);
  model->setBusy(false);
  model->beginEditing();
  model->cancelEditing();

  // A pending booking gives the review and its id.
  const QString proposalId = randomUuidString();
  NativeMeetingIntent booking{randomUuidString(), entity, "booking", workerId, connectionId,
                              NativeMeetingRequests::encodeDetails(
                                  {{"meeting_request", QJsonObject{{"entity_id", entity}, {"title", "Saved"}}},
                                   {"proposal_id", proposalId}})};
  onDisk(NativeMeetingRequests::save({{entity, booking}}, account));
  // A new model on the same account and entity has no memory of the first, so its review must come
  // from the receipt.
  auto other = std::make_shared<MeetingOrganizer>(model->cloud(), account, entity);
  runSync(other->load([] { return true; }));
  ASSERT_TRUE(other->review());
  EXPECT_EQ(other->review()->value("title").toString(), "Saved");
  // The review's id is the proposal_id inside the saved details, not the booking's own request id.
  EXPECT_EQ(other->reviewID(), proposalId);
}

TEST_F(MeetingOrganizerTest, BookingNeedsAReviewAndStaleSubmissionsSendNothing) {
  load();
  EXPECT_THROW(model->details("booking"), SylvarinError);
  try {
    model->reserve("booking");
  } catch (const SylvarinError& e) {
    EXPECT_EQ(e.description(), "Review the current proposal before booking.");
  }
  // A reservation that throws must not leave the model busy, or later loads would be skipped.
  EXPECT_FALSE(model->busy());
  // A later reservation replaces the earlier one's generation.
  MeetingOrganizer::Submission first = model->reserve("proposal");
  model->setBusy(false);
  MeetingOrganizer::Submission second = model->reserve("proposal");
  service->clearLog();
  // The model is busy here, but for the second reservation, so the first is turned away by its
  // older generation alone.
  EXPECT_FALSE(runSync(model->submit(first, target(), [] { return true; }, [] { return true; })));
  model->setBusy(false);
  // The reverse case: this generation is the current one, and only the cleared busy flag stops it.
  EXPECT_FALSE(runSync(model->submit(second, target(), [] { return true; }, [] { return true; })))
      << "a model that is not busy sends nothing";
  EXPECT_TRUE(requests().isEmpty());
  // A refused receipt: its error, nothing sent.
  model->setNote(QString(1001, QLatin1Char('x')));
  EXPECT_FALSE(send("proposal"));
  EXPECT_EQ(model->error(), "The local agent returned an invalid response.");
  EXPECT_TRUE(requests().isEmpty());
}

TEST_F(MeetingOrganizerTest, DocumentIdsAndStatesDecideTheReview) {
  // A document without id while nothing runs clears the review.
  load();
  model->beginEditing();
  model->applyReview(QJsonObject{{"title", "kept?"}});
  load();
  EXPECT_FALSE(model->review()) << "no id, no work under way, nothing pending";
  EXPECT_EQ(model->reviewID(), "");
  // Hostile ids from a document stay one path segment.
  EXPECT_EQ(MeetingOrganizer::segment("../tasks?x"), "..%2Ftasks%3Fx");
  // Escaping leaves dots as they are, so a bare ".." would still climb one level in the path. It
  // has to be rejected, as does an empty id, which would leave no segment at all.
  EXPECT_THROW(MeetingOrganizer::segment(".."), VozaError);
  EXPECT_THROW(MeetingOrganizer::segment(""), VozaError);
}

}  // namespace
}  // namespace sylvarin
