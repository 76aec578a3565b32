// Task preparation behind its receipt, against the stand-in service: the
// outcomes of the request, retries of a pending request, the checks that
// send nothing, reads, and the polling view's items.
#include "task_test_support.h"
#include "support/held_files.h"

#include "ui/long_text.h"
#include "ui/plain_button.h"
#include "cloud/account_directory.h"
#include "platform/locale_time.h"
#include "platform/strict_uuid.h"
#include "tasks/preparation_receipts.h"
#include "tasks/task_preparation.h"
#include "tasks/views/task_preparation_view.h"
#include "ui_test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTest>

namespace sylvarin {
using sylvarin::testing::onDisk;

namespace {

using testing::TaskFixture;
using testing::taskA;
using testing::taskFixture;
using testing::waitUntil;

const QString hex64 = QString(64, u'c');

class TaskPreparationTest : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    setTasks({taskFixture(taskA, {{"revision", 3}})});
    runSync(state().refreshTasks("next"));
    task = state().tasks().first();
    // A registered worker on a connection of this account.
    const QJsonObject connection = runSync(state().sessionCloud()->json(
        "/api/native/connection", "POST", QJsonObject{{"installation", randomUuidString()}}));
    connectionID = connection["connection_id"].toString();
    workerID = randomUuidString();
    const QJsonObject worker = runSync(state().sessionCloud()->json(
        "/api/native/workers/" + workerID, "PUT",
        QJsonObject{{"request_id", randomUuidString()}, {"connection_id", connectionID}, {"revision", 0}, {"enabled", true}}));
    workerRevision = worker["worker"].toObject()["revision"].toInt();
    model = std::make_shared<TaskPreparation>(state().sessionCloud(), state().account(), taskA);
  }
  QJsonObject target(int revision = -1) const {
    return {{"worker_id", workerID}, {"connection_id", connectionID},
            {"worker_revision", revision < 0 ? workerRevision : revision}};
  }
  bool start(const QString& kind, std::optional<QMap<QString, QString>> reviewed = std::nullopt,
             std::function<bool()> isCurrent = [] { return true; }, std::optional<QJsonObject> to = std::nullopt) {
    return runSync(model->start(task, kind, to.value_or(target()), reviewed, isCurrent));
  }
  PreparationIntents receipts() { return PreparationReceipts::load(state().account()); }
  QList<QJsonObject> posts() { return requests("POST", "/api/native/tasks/"); }
  void fault(const QJsonObject& action, const QString& method = "POST") {
    service.setFaults({QJsonObject{{"method", method}, {"path", "/api/native/tasks/" + taskA + "/preparation"}, {"action", action}}});
  }

  CloudRecord task;
  QString connectionID, workerID;
  int workerRevision = 0;
  std::shared_ptr<TaskPreparation> model;
};

TEST_F(TaskPreparationTest, AnAcceptedRequestSettlesItsReceiptAndPublishesTheDocument) {
  service.clearLog();
  EXPECT_TRUE(start("email"));
  ASSERT_EQ(posts().size(), 1);
  const QJsonObject body = bodyOf(posts().first());
  EXPECT_TRUE(isStrictUuid(body["id"].toString()));
  EXPECT_EQ(body["kind"], "email");
  EXPECT_EQ(body["revision"], 3);
  EXPECT_EQ(body["worker_id"], workerID);
  EXPECT_EQ(body["connection_id"], connectionID);
  EXPECT_EQ(body["worker_revision"], workerRevision);
  EXPECT_FALSE(body.contains("reviewed_execution"));
  EXPECT_TRUE(receipts().isEmpty());
  EXPECT_FALSE(model->pending());
  EXPECT_EQ(model->view()["state"], "queued");
  EXPECT_NE(model->view()["id"], body["id"]);  // the execution's own id
  EXPECT_EQ(model->error(), QString());
  EXPECT_FALSE(model->busy());
  // A second request while one is queued is refused by the service.
  EXPECT_FALSE(start("meeting"));
  EXPECT_EQ(model->error(), "A preparation of this task is already under way.");
  EXPECT_TRUE(receipts().isEmpty());
}

TEST_F(TaskPreparationTest, OutcomesOfTheReply) {
  struct Row {
    const char* name;
    std::function<QJsonObject(const QString& id)> reply;  // the scripted body, for the request id
    int status;
    bool confirmed, receiptKept;
    QString error;
  };
  const QString exec = randomUuidString();
  const auto receipt = [](QJsonObject r) { return r; };
  const std::vector<Row> rows = {
      {"accepted with 409",
       [&](const QString& id) {
         return QJsonObject{{"protocol", 1}, {"receipt", QJsonObject{{"request_id", id}, {"execution_id", exec}}},
                            {"preparation", QJsonObject{{"id", exec}, {"state", "ready"}}}};
       },
       409, true, false, ""},
      {"uppercase execution id echoed exactly",
       [&](const QString& id) {
         return QJsonObject{{"protocol", 1}, {"receipt", QJsonObject{{"request_id", id}, {"execution_id", exec.toUpper()}}},
                            {"preparation", QJsonObject{{"id", exec.toUpper()}, {"state", "running"}}}};
       },
       200, true, false, ""},
      {"uppercase execution id, lowercase document id",
       [&](const QString& id) {
         return QJsonObject{{"protocol", 1}, {"receipt", QJsonObject{{"request_id", id}, {"execution_id", exec.toUpper()}}},
                            {"preparation", QJsonObject{{"id", exec}, {"state", "running"}}}};
       },
       200, false, true, "Could not confirm preparation. Retry to check the original request."},
      {"rejected with a reason",
       [&](const QString& id) {
         return QJsonObject{{"protocol", 1}, {"receipt", receipt({{"request_id", id}, {"rejected", true}, {"reason", "No, thanks."}})}};
       },
       409, false, false, "No, thanks."},
      {"rejected without a reason",
       [&](const QString& id) {
         return QJsonObject{{"protocol", 1}, {"receipt", QJsonObject{{"request_id", id}, {"rejected", true}}}};
       },
       200, false, false, "Reload the task before starting a new preparation."},
      {"another request id",
       [&](const QString&) {
         return QJsonObject{{"protocol", 1}, {"receipt", QJsonObject{{"request_id", randomUuidString()}, {"rejected", true}}}};
       },
       200, false, true, "Could not confirm preparation. Retry to check the original request."},
      {"missing document",
       [&](const QString& id) {
         return QJsonObject{{"protocol", 1}, {"receipt", QJsonObject{{"request_id", id}, {"execution_id", exec}}}};
       },
       200, false, true, "Could not confirm preparation. Retry to check the original request."},
      {"protocol 2",
       [&](const QString& id) {
         return QJsonObject{{"protocol", 2}, {"receipt", QJsonObject{{"request_id", id}, {"execution_id", exec}}},
                            {"preparation", QJsonObject{{"id", exec}}}};
       },
       200, false, true, "Could not confirm preparation. Retry to check the original request."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The receipt is saved before anything is sent; its id is known then.
    PreparationIntents none;
    onDisk(PreparationReceipts::save(none, state().account()));
    model = std::make_shared<TaskPreparation>(state().sessionCloud(), state().account(), taskA);
    QString requestID;
    model->stepObserver = [&](const QString& step) {
      if (step != "saved") return;
      requestID = receipts().value(taskA).id;
      fault(QJsonObject{{"status", row.status}, {"body", row.reply(requestID)}});
    };
    EXPECT_EQ(start("email"), row.confirmed);
    EXPECT_EQ(model->error(), row.error);
    EXPECT_EQ(receipts().contains(taskA), row.receiptKept);
    EXPECT_EQ(model->pending().has_value(), row.receiptKept);
    EXPECT_FALSE(model->busy());
    if (row.confirmed) {
      EXPECT_TRUE(model->view()["id"].isString());
    } else {
      EXPECT_EQ(model->view()["state"], "loading");
    }
  }
}

TEST_F(TaskPreparationTest, APendingRequestIsSentAgainExactlyOnItsOwnConnection) {
  service.clearLog();
  service.setFaults({QJsonObject{{"method", "POST"}, {"path", "/api/native/tasks/" + taskA + "/preparation"}, {"times", 0},
                                 {"action", QJsonObject{{"drop", true}}}}});
  const QMap<QString, QString> reviewed{{"id", randomUuidString()}, {"revision", hex64}};
  EXPECT_FALSE(start("email", reviewed));
  service.setFaults({});
  ASSERT_TRUE(model->pending());
  const PreparationIntent saved = *model->pending();
  EXPECT_EQ(receipts().value(taskA), saved);

  // Another kind, or another connection: refused, nothing sent, kept.
  const int sent = posts().size();
  EXPECT_FALSE(start("meeting"));
  EXPECT_EQ(model->error(), "Retry the pending preparation using its original local connection.");
  QJsonObject otherConnection = target();
  otherConnection["connection_id"] = randomUuidString();
  EXPECT_FALSE(start("email", std::nullopt, [] { return true; }, otherConnection));
  EXPECT_EQ(model->error(), "Retry the pending preparation using its original local connection.");
  EXPECT_EQ(posts().size(), sent);
  EXPECT_EQ(receipts().value(taskA), saved);

  // The retry: the same id, kind, revision and review; the current worker
  // revision; the service holds one execution for both.
  task.fields["revision"] = 9;
  EXPECT_TRUE(start("email", std::nullopt, [] { return true; }, target(workerRevision)));
  ASSERT_GT(posts().size(), sent);
  const QJsonObject first = bodyOf(posts()[0]);
  const QJsonObject again = bodyOf(posts().last());
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["revision"], 3);
  EXPECT_EQ(again["reviewed_execution"], (QJsonObject{{"id", reviewed["id"]}, {"revision", hex64}}));
  EXPECT_TRUE(receipts().isEmpty());
  const QJsonObject all = service.control("GET", "/__control/preparations");
  EXPECT_EQ(all["requests"].toArray().size(), 1);
}

TEST_F(TaskPreparationTest, ChecksThatSendNothing) {
  service.clearLog();
  // A task without a revision: the receipt refuses it.
  task.fields.remove("revision");
  EXPECT_FALSE(start("email"));
  EXPECT_EQ(model->error(), "The saved preparation requests need review.");
  // A kind or a target that cannot be sent.
  task.fields["revision"] = 3;
  EXPECT_FALSE(start("brief"));
  EXPECT_EQ(model->error(), "Reconnect the local agent.");
  QJsonObject noRevision = target();
  noRevision["worker_revision"] = "1";
  EXPECT_FALSE(start("email", std::nullopt, [] { return true; }, noRevision));
  EXPECT_EQ(model->error(), "Reconnect the local agent.");
  // Not current, or another task: nothing changes at all.
  model->reportError({});
  EXPECT_FALSE(start("email", std::nullopt, [] { return false; }));
  CloudRecord other = task;
  other.fields["id"] = randomUuidString();
  EXPECT_FALSE(runSync(model->start(other, "email", target(), std::nullopt, [] { return true; })));
  EXPECT_EQ(model->error(), QString());
  EXPECT_TRUE(posts().isEmpty());
  EXPECT_FALSE(QFile::exists(AgentRuntime::accountDirectory(state().account()) + "/preparation-requests.json"));
}

TEST_F(TaskPreparationTest, AnUnreadableReceiptFileStopsEveryRequestAndStaysAsItIs) {
  const QString path = AgentRuntime::accountDirectory(state().account()) + "/preparation-requests.json";
  testing::writeFile(path, "{not json");
  service.clearLog();
  EXPECT_FALSE(start("email"));
  EXPECT_FALSE(model->error().isEmpty());
  runSync(model->read([] { return true; }));
  EXPECT_FALSE(model->error().isEmpty());
  EXPECT_TRUE(requests("GET", "/api/native/tasks/").isEmpty());
  EXPECT_TRUE(posts().isEmpty());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "{not json");
}

TEST_F(TaskPreparationTest, AnAcceptedReplyAfterTheContextChangedOnlySettlesTheFile) {
  bool current = true;
  model->stepObserver = [&](const QString& step) {
    if (step == "sending") current = false;
  };
  EXPECT_TRUE(start("email", std::nullopt, [&] { return current; }));
  EXPECT_TRUE(receipts().isEmpty());
  EXPECT_EQ(model->view()["state"], "loading");
  EXPECT_TRUE(model->pending());  // published before the send, never cleared since
  EXPECT_FALSE(model->busy());
}

TEST_F(TaskPreparationTest, ReadsPublishTheDocumentAndThePendingRequest) {
  runSync(model->read([] { return true; }));
  EXPECT_EQ(model->view()["state"], "empty");
  EXPECT_FALSE(model->pending());
  fault(QJsonObject{{"status", 200}, {"body", QJsonObject{{"protocol", 1}}}}, "GET");
  runSync(model->read([] { return true; }));
  EXPECT_EQ(model->error(), "Could not read preparation.");
  EXPECT_EQ(model->view()["state"], "empty");
  // A read that is no longer current publishes nothing.
  service.control("PATCH", "/__control/preparations/" + taskA, QJsonObject{{"state", "ready"}, {"kind", "email"}});
  runSync(model->read([] { return false; }));
  EXPECT_EQ(model->view()["state"], "empty");
  runSync(model->read([] { return true; }));
  EXPECT_EQ(model->view()["state"], "ready");
  EXPECT_EQ(model->error(), QString());
}

// The view, over documents the stand-in is told to show.

class PreparationViewTest : public TaskPreparationTest {
 protected:
  std::unique_ptr<TaskPreparationView> show(const QJsonObject& document, const QString& status = "open") {
    CloudRecord shown = task;
    shown.fields["status"] = status;
    state().setTaskDetail(shown);
    service.control("PATCH", "/__control/preparations/" + taskA, document);
    auto view = std::make_unique<TaskPreparationView>(state(), shown);
    runSync(view->model()->read([] { return true; }));
    QCoreApplication::processEvents();
    return view;
  }
  static QStringList buttons(QWidget* view) {
    QStringList out;
    for (QPushButton* b : view->findChildren<QPushButton*>())
      if (!b->parentWidget()->isHidden() && b->parent()) out.append(b->text());
    out.sort();
    return out;
  }
  static QString statusLine(QWidget* view) {
    auto* l = view->findChild<QLabel*>("preparation-status");
    return l ? l->text() : QString();
  }
};

TEST_F(PreparationViewTest, StatesAndTheirItems) {
  const QJsonObject result{{"change", "It moved."},
                           {"deliverable", QJsonObject{{"subject", "Hi"}, {"body", "Body text"}}}};
  struct Row {
    const char* name;
    QJsonObject document;
    QString status;
    QString line;
    QStringList buttons;
  };
  const QString id = randomUuidString();
  const std::vector<Row> rows = {
      {"empty on an open task", {{"state", "empty"}}, "open", "", {"Prepare email", "Prepare meeting"}},
      {"empty on a done task", {{"state", "empty"}}, "done", "", {}},
      {"queued", {{"state", "queued"}, {"id", id}, {"kind", "email"}}, "open", "Waiting for local agent", {"Open conversation"}},
      {"running", {{"state", "running"}, {"id", id}}, "open", "Reviewing task context...", {"Open conversation"}},
      {"ready email", {{"state", "ready"}, {"id", id}, {"kind", "email"}, {"result", result}}, "open", "",
       {"Copy draft", "Open conversation", "Refresh"}},
      {"ready without kind", {{"state", "ready"}, {"id", id}, {"result", result}}, "open", "", {"Open conversation"}},
      {"stale", {{"state", "stale"}, {"id", id}, {"kind", "meeting"}, {"result", result}}, "open",
       "Out of date. Refresh before using this preparation.", {"Open conversation", "Refresh"}},
      {"terminated on a done task", {{"state", "terminated"}, {"id", id}, {"kind", "email"}}, "done", "Preparation stopped.",
       {"Open conversation"}},
      {"failed with a review revision", {{"state", "failed"}, {"id", id}, {"kind", "email"}, {"review_revision", hex64}}, "open",
       "Preparation stopped before a result was saved.", {"Open conversation", "Prepare again after review"}},
      {"failed without a review revision", {{"state", "failed"}, {"id", id}, {"kind", "email"}}, "open",
       "Preparation stopped before a result was saved.", {"Open conversation"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QJsonObject document = row.document;
    for (const char* key : {"id", "kind", "result", "review_revision"})
      if (!document.contains(key)) document[key] = QJsonValue::Null;
    auto view = show(document, row.status);
    EXPECT_EQ(statusLine(view.get()), row.line);
    EXPECT_EQ(buttons(view.get()), row.buttons);
  }
}

TEST_F(PreparationViewTest, APendingRequestIsOfferedForRetryOnlyAndTheConversationOpens) {
  PreparationIntent pending;
  pending.task = taskA;
  pending.id = randomUuidString();
  pending.kind = "meeting";
  pending.revision = 3;
  pending.worker = workerID;
  pending.connection = connectionID;
  onDisk(PreparationReceipts::save({{taskA, pending}}, state().account()));
  const QString conversation = randomUuidString();
  for (const char* status : {"open", "done"}) {
    SCOPED_TRACE(status);
    auto view = show({{"state", "empty"}, {"id", conversation}}, status);
    ASSERT_TRUE(view->model()->pending());
    EXPECT_EQ(view->model()->pending()->kind, "meeting");
    EXPECT_EQ(buttons(view.get()), (QStringList{"Open conversation", "Retry pending preparation"}));
  }
  auto view = show({{"state", "empty"}, {"id", conversation}});
  for (QPushButton* b : view->findChildren<QPushButton*>())
    if (b->text() == "Open conversation") b->click();
  ASSERT_TRUE(waitUntil([&] { return state().page() == Page::Chat; }));
  EXPECT_EQ(state().selectedChatID(), conversation);
}

TEST_F(PreparationViewTest, CopyDraftPutsExactlyTheBodyOnTheClipboard) {
  QGuiApplication::clipboard()->setText("before");
  auto view = show({{"state", "ready"}, {"kind", "email"},
                    {"result", QJsonObject{{"deliverable", QJsonObject{{"subject", "S"}, {"body", "Line one\nLine two"}}}}}});
  for (QPushButton* b : view->findChildren<QPushButton*>())
    if (b->text() == "Copy draft") b->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Line one\nLine two");
}

// The review line writes its date as the owner's locale abbreviates dates,
// not in one fixed order.
TEST_F(PreparationViewTest, TheReviewLineUsesTheLocalesAbbreviatedDate) {
  struct Row {
    const char* name;
    QLocale locale;
    QString date;
  };
  const Row rows[] = {
      {"American English", QLocale(QLocale::English, QLocale::UnitedStates), "Jan 1, 2026"},
      {"British English", QLocale(QLocale::English, QLocale::UnitedKingdom), "1 Jan 2026"},
  };
  const QLocale before;
  // Noon UTC: the same calendar day in every zone a test machine runs in.
  const QDateTime reviewed(QDate(2026, 1, 1), QTime(12, 0), QTimeZone::utc());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QLocale::setDefault(row.locale);
    auto view = show({{"state", "ready"}, {"kind", "email"}, {"reviewed_at", double(reviewed.toSecsSinceEpoch())},
                      {"result", QJsonObject{{"deliverable", QJsonObject{{"subject", "S"}, {"body", "B"}}}}}});
    auto* line = view->findChild<QLabel*>("preparation-reviewed");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(), "Reviewed " + row.date + ", " + shortTimeText(row.locale, reviewed.toLocalTime().time()));
  }
  QLocale::setDefault(before);
}

TEST_F(PreparationViewTest, SourceLinksAreHttpsWithoutUserInfo) {
  const QJsonArray sources{
      QJsonObject{{"url", "https://example.test/a"}, {"label", "A"}},
      QJsonObject{{"url", "https://example.test/b"}},
      QJsonObject{{"url", "http://example.test/c"}, {"label", "C"}},
      QJsonObject{{"url", "HTTPS://example.test/d"}, {"label", "D"}},
      QJsonObject{{"url", "https://user:secret@example.test/e"}, {"label", "E"}},
      QJsonObject{{"url", "https://[bad/f"}, {"label", "F"}},
      QJsonObject{{"label", "G"}},
  };
  auto view = show({{"state", "ready"}, {"kind", "meeting"},
                    {"result", QJsonObject{{"sources", sources},
                                           {"deliverable", QJsonObject{{"topics", QJsonArray{"One", "Two"}}}}}}});
  QStringList titles;
  for (auto* b : view->findChildren<PlainButton*>("preparation-source")) titles.append(b->title());
  EXPECT_EQ(titles, (QStringList{"A", "Original source"}));
  QStringList texts;
  for (auto* l : view->findChildren<QLabel*>()) texts.append(l->text());
  EXPECT_TRUE(texts.contains("Meeting brief"));
  EXPECT_TRUE(texts.contains("\u2022 One"));
  EXPECT_TRUE(texts.contains("Sources"));
}

// The model writes a preparation at any length: every label lays out the
// start of its text. What the owner reads in full before using it (an
// update, a change, a gap, a draft, a brief, a decision) opens whole from
// "Show all"; "Copy draft" copies the whole body.
TEST_F(PreparationViewTest, LongTextsShowTheirStartAndTheProseOpensWhole) {
  const QString huge = QStringLiteral("the supplier's terms moved ").repeated(5'000);
  QString lines;
  for (int i = 0; i < 2000; ++i) lines += QStringLiteral("point %1\n").arg(i);
  const QJsonArray sources{QJsonObject{{"url", "https://example.test/a"}, {"label", huge}}};
  struct Row {
    const char* name;
    QJsonObject document;
    QStringList titles;  // of the "Show all" windows, in order
    QStringList wholes;
  };
  const Row rows[] = {
      {"an email",
       {{"state", "ready"},
        {"id", randomUuidString()},
        {"kind", "email"},
        {"result", QJsonObject{{"change", huge},
                               {"gap", lines},
                               {"sources", sources},
                               {"deliverable", QJsonObject{{"subject", huge}, {"body", huge + lines}}}}}},
       {"What changed", "What is missing", "Email draft"},
       {huge, lines, huge + lines}},
      {"a meeting",
       {{"state", "ready"},
        {"kind", "meeting"},
        {"result", QJsonObject{{"deliverable", QJsonObject{{"timing", huge},
                                                           {"change", lines},
                                                           {"topics", QJsonArray{huge, "Two"}},
                                                           {"decision", huge}}}}}},
       {"Meeting brief", "Decision needed"},
       {lines, huge}},
      {"a running update", {{"state", "running"}, {"latest_signal", huge}}, {"Latest saved update"}, {huge}},
  };
  // An error of any length: its start, on the label and for screen readers.
  {
    auto view =
        show({{"state", "empty"}, {"id", QJsonValue::Null}, {"kind", QJsonValue::Null}, {"result", QJsonValue::Null}});
    view->model()->reportError(huge);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    auto* error = view->findChild<QLabel*>("preparation-error");
    ASSERT_TRUE(error);
    EXPECT_LE(error->accessibleName().size(), LongText::labelCharacters + 1);
    EXPECT_LE(error->text().size(), 2 * LongText::labelCharacters);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QJsonObject document = row.document;
    for (const char* key : {"id", "kind", "result", "review_revision"})
      if (!document.contains(key)) document[key] = QJsonValue::Null;
    auto view = show(document);
    for (QLabel* label : view->findChildren<QLabel*>()) EXPECT_LE(label->text().size(), LongText::labelCharacters + 1);
    for (PlainButton* source : view->findChildren<PlainButton*>("preparation-source")) {
      EXPECT_LE(source->title().size(), LongText::labelCharacters + 1);
      EXPECT_TRUE(source->title().startsWith(QStringLiteral("the supplier's terms")));
    }
    const QList<PlainButton*> showAll = view->findChildren<PlainButton*>(QStringLiteral("showAll"));
    ASSERT_EQ(showAll.size(), row.titles.size());
    for (qsizetype i = 0; i < showAll.size(); ++i) {
      SCOPED_TRACE(row.titles[i].toStdString());
      EXPECT_EQ(showAll[i]->title(), LongText::showAllText(row.wholes[i]));
      showAll[i]->click();
      auto* viewer = view->findChild<LongTextWhole*>(QStringLiteral("longTextWhole"));
      ASSERT_NE(viewer, nullptr);
      EXPECT_EQ(viewer->window()->windowTitle(), row.titles[i]);
      ASSERT_TRUE(waitUntil([&] { return !viewer->loading(); }));
      EXPECT_TRUE(viewer->whole() == row.wholes[i]);
      delete viewer->window();
    }
    for (QPushButton* copy : view->findChildren<QPushButton*>())
      if (copy->text() == QStringLiteral("Copy draft")) {
        copy->click();
        EXPECT_TRUE(QGuiApplication::clipboard()->text() == huge + lines);
      }
  }
}

TEST_F(PreparationViewTest, TheReviewConfirmationAsksForANewPreparationWithTheReview) {
  const QString failed = randomUuidString();
  auto view = show({{"state", "failed"}, {"id", failed}, {"kind", "meeting"}, {"review_revision", hex64}});
  state().setAgentConnected(true);
  s->recorder->verified = connectionID;
  for (QPushButton* b : view->findChildren<QPushButton*>())
    if (b->text() == "Prepare again after review") b->click();
  auto* box = qobject_cast<QMessageBox*>(view->confirmation());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "Have you reviewed the failed preparation\u2019s activity?");
  QPushButton* confirm = nullptr;
  for (QAbstractButton* b : box->buttons())
    if (b->text() == "Reviewed \u2014 start a new preparation") confirm = qobject_cast<QPushButton*>(b);
  ASSERT_TRUE(confirm);
  box->close();
}

// A read rebuilds only the items whose content changed: the owner's focus
// and selection stay where they were on everything else.
TEST_F(PreparationViewTest, AReadKeepsTheItemsThatDidNotChange) {
  const QString id = randomUuidString();
  const QJsonObject draft{{"deliverable", QJsonObject{{"subject", "S"}, {"body", "Dear Ana, the offer stands."}}}};
  struct Row {
    const char* name;
    QJsonObject before, after;
    QString focused;     // the button the owner is on
    QString selectable;  // the label whose selection the owner made, by name
    QString changed;     // a label text only the second read shows
  };
  const Row rows[] = {
      {"an unchanged ready draft",
       {{"state", "ready"}, {"id", id}, {"kind", "email"}, {"result", draft}},
       {{"state", "ready"}, {"id", id}, {"kind", "email"}, {"result", draft}},
       "Copy draft", "preparation-draft", ""},
      {"a ready draft reviewed again",
       {{"state", "ready"}, {"id", id}, {"kind", "email"}, {"result", draft}, {"reviewed_at", 1767268800}},
       {{"state", "ready"}, {"id", id}, {"kind", "email"}, {"result", draft}, {"reviewed_at", 1767355200}},
       "Copy draft", "preparation-draft", ""},
      {"a running preparation with a new update",
       {{"state", "running"}, {"id", id}, {"kind", "email"}, {"latest_signal", "Reading the thread"}, {"result", QJsonValue::Null}},
       {{"state", "running"}, {"id", id}, {"kind", "email"}, {"latest_signal", "Writing the draft"}, {"result", QJsonValue::Null}},
       "Open conversation", "", "Writing the draft"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto view = show(row.before);
    testing::showWindow(view.get());
    ASSERT_TRUE(waitUntil([&] { return s->clock.sleeperCount() > 0; })) << "the first poll has settled";
    QPointer<QPushButton> button;
    for (QPushButton* b : view->findChildren<QPushButton*>())
      if (b->text() == row.focused) button = b;
    ASSERT_TRUE(button);
    button->setFocus();
    QPointer<QLabel> selected;
    if (!row.selectable.isEmpty()) {
      selected = view->findChild<QLabel*>(row.selectable);
      ASSERT_TRUE(selected);
      selected->setSelection(0, 4);
      ASSERT_EQ(selected->selectedText(), "Dear");
      button->setFocus();
    }
    service.control("PATCH", "/__control/preparations/" + taskA, row.after);
    runSync(view->model()->read([] { return true; }));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    ASSERT_TRUE(button) << "the button was made again";
    EXPECT_TRUE(button->isVisible());
    EXPECT_TRUE(button->hasFocus());
    if (!row.selectable.isEmpty()) {
      ASSERT_TRUE(selected) << "the label was made again";
      EXPECT_EQ(selected->selectedText(), "Dear");
    }
    if (!row.changed.isEmpty()) {
      QStringList texts;
      for (auto* l : view->findChildren<QLabel*>())
        if (l->isVisible()) texts.append(l->text());
      EXPECT_TRUE(texts.contains(row.changed)) << texts.join("|").toStdString();
    }
  }
}

// The button the owner pressed goes once the preparation is queued: the
// keyboard stays in the pane, never jumping to the window's first tab.
TEST_F(PreparationViewTest, FocusStaysInThePaneWhenItsButtonGoes) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* before = new QPushButton(QStringLiteral("Before"), &window);
  column->addWidget(before);
  auto view = show({{"state", "empty"}, {"id", QJsonValue::Null}, {"kind", QJsonValue::Null}, {"result", QJsonValue::Null}});
  view->setParent(&window);
  column->addWidget(view.get());
  testing::showWindow(&window);
  QPushButton* prepare = nullptr;
  for (QPushButton* b : view->findChildren<QPushButton*>())
    if (b->text() == "Prepare email") prepare = b;
  ASSERT_TRUE(prepare);
  prepare->setFocus();
  ASSERT_TRUE(prepare->hasFocus());
  service.control("PATCH", "/__control/preparations/" + taskA,
                  {{"state", "queued"}, {"id", randomUuidString()}, {"kind", "email"}, {"result", QJsonValue::Null}});
  runSync(view->model()->read([] { return true; }));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  QWidget* focused = QApplication::focusWidget();
  ASSERT_TRUE(focused);
  EXPECT_TRUE(focused == view.get() || view->isAncestorOf(focused)) << focused->metaObject()->className();
  EXPECT_FALSE(before->hasFocus());
  view->setParent(nullptr);
}

// A failure naming a long path wraps inside the pane: the pane is never
// widened by it.
TEST_F(PreparationViewTest, ALongErrorWrapsInsideThePane) {
  auto view = show({{"state", "empty"}, {"id", QJsonValue::Null}, {"kind", QJsonValue::Null}, {"result", QJsonValue::Null}});
  const int widthBefore = view->minimumSizeHint().width();
  const QString path = "/home/owner/.local/share/Sylvarin/Accounts/" + QString(64, 'a') + "/WorkspaceRuns/" +
                       randomUuidString() + "/preparation/receipt.json";
  const QString error = "The preparation could not be saved to " + path + ".";
  view->model()->reportError(error);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  auto* label = view->findChild<QLabel*>("preparation-error");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->accessibleName(), error);
  QString shown = label->text();
  shown.remove(QChar(0x200B));
  EXPECT_EQ(shown, error) << "only break opportunities are added";
  EXPECT_LE(view->minimumSizeHint().width(), std::max(widthBefore, 300));
  view->resize(320, 400);
  testing::showWindow(view.get());
  EXPECT_LE(label->width(), 320);
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
}

TEST_F(PreparationViewTest, PollingFollowsTheStateAndStopsWhenNotCurrent) {
  service.control("PATCH", "/__control/preparations/" + taskA, QJsonObject{{"state", "running"}, {"kind", "email"}});
  CloudRecord shown = task;
  state().setTaskDetail(shown);
  service.clearLog();
  auto view = std::make_unique<TaskPreparationView>(state(), shown);
  view->show();
  const auto reads = [&] { return requests("GET", "/api/native/tasks/").size(); };
  ASSERT_TRUE(waitUntil([&] { return reads() == 1 && s->clock.sleeperCount() > 0; }));
  s->clock.advance(std::chrono::milliseconds(3400));
  QCoreApplication::processEvents();
  EXPECT_EQ(reads(), 1);
  s->clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(waitUntil([&] { return reads() == 2; }));
  // Idle states wait 30 s.
  service.control("PATCH", "/__control/preparations/" + taskA, QJsonObject{{"state", "ready"}});
  ASSERT_TRUE(waitUntil([&] { return s->clock.sleeperCount() > 0; }));
  s->clock.advance(std::chrono::milliseconds(3500));
  ASSERT_TRUE(waitUntil([&] { return reads() == 3; }));
  ASSERT_TRUE(waitUntil([&] { return view->status() == "ready" && s->clock.sleeperCount() > 0; }));
  s->clock.advance(std::chrono::milliseconds(29000));
  QCoreApplication::processEvents();
  EXPECT_EQ(reads(), 3);
  s->clock.advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(waitUntil([&] { return reads() == 4; }));
  // Another task in the pane: the loop ends at its next turn.
  state().setTaskDetail(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return s->clock.sleeperCount() > 0; }));
  s->clock.advance(std::chrono::milliseconds(30000));
  QTest::qWait(100);
  EXPECT_EQ(reads(), 4);
}

}  // namespace
}  // namespace sylvarin
