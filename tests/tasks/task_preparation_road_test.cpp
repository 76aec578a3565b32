// A task's preparation on the Tasks page with every real part of the local
// agent against the stand-in service and model: "Prepare email" queues work
// for this machine's worker, which claims it and runs it with our agent
// program. The first run ends without a result; after the owner's review a
// new request names the failed one, and its run saves the draft through the
// reply tool the way the service reads it back. The draft is copied and the
// preparation's conversation opened.
#include "local_agent_chain.h"
#include "ui_test_support.h"

#include "tasks/views/task_page.h"
#include "tasks/task_preparation.h"
#include "tasks/views/task_preparation_view.h"
#include "support/notice_text.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace sylvarin {
namespace {

using testing::LocalAgentChain;
using testing::StandInModel;
using testing::StandInService;
using testing::waitUntil;

const QString taskID = QStringLiteral("aaaaaaaa-0000-4000-8000-0000000000a1");

QPushButton* buttonIn(QWidget* within, const QString& text) {
  for (QPushButton* b : within->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisibleTo(within)) return b;
  return nullptr;
}

QString statusLine(QWidget* view) {
  auto* label = view->findChild<QLabel*>(QStringLiteral("preparation-status"));
  return label ? label->text() : QString();
}

QStringList texts(QWidget* view) {
  QStringList out;
  for (QLabel* label : view->findChildren<QLabel*>())
    if (label->isVisibleTo(view)) out.append(label->text());
  return out;
}

// The preparation requests the service received, in order.
QJsonArray requestsOf(StandInService& service) {
  return service.control("GET", QStringLiteral("/__control/preparations")).value("requests").toArray();
}

TEST(TaskPreparationRoad, AFailedRunIsReviewedAndTheNextOneBringsTheDraftThatIsCopied) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  StandInService service;
  StandInModel model;
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(model.started());
  LocalAgentChain chain(service, model);
  AppState& app = chain.state();
  ASSERT_NO_FATAL_FAILURE(chain.signInAndConfigure());
  service.control("PATCH", "/__control/workspace",
                  QJsonObject{{"tasks", QJsonArray{QJsonObject{{"id", taskID},
                                                               {"title", "Order bread for the launch"},
                                                               {"client_id", ""},
                                                               {"status", "open"},
                                                               {"priority", "high"},
                                                               {"outcome", "The bakery confirms the order."},
                                                               {"revision", 2}}}}});
  ASSERT_NO_FATAL_FAILURE(chain.connect());
  const QStringList& ended = chain.ended();
  EXPECT_FALSE(app.workerEnabled());

  // The Tasks page with the task open in its detail pane.
  app.setTaskFilter(QStringLiteral("next"));
  runSync(app.refreshTasks(QStringLiteral("next")));
  ASSERT_EQ(app.tasks().size(), 1) << testing::noticesText(app.notices()).toStdString();
  QWidget window;
  window.resize(1200, 900);
  auto* sheets = new SheetHost(&window);
  auto* page = new TaskPage(app, &window, sheets);
  page->resize(1200, 900);
  testing::showWindow(&window);
  app.setTaskDetail(app.tasks().first());
  page->refreshNow();
  QPointer<TaskPreparationView> view = page->preparationView();
  ASSERT_TRUE(view);
  ASSERT_TRUE(waitUntil([&] { return view->status() == QStringLiteral("empty"); })) << view->model()->error().toStdString();
  const auto reread = [&] { runSync(view->model()->read([&] { return view && view->current(); })); };

  // What the view shows at the moment the worker is switched on: the work
  // is queued and nothing has claimed it yet.
  QStringList whenSwitchedOn;
  QObject::connect(&app, &AppState::changed, &window, [&](AppState::Field field) {
    if (field == AppState::Field::WorkerEnabled && app.workerEnabled()) whenSwitchedOn.append(view->status());
  });

  // The first run answers without saving a result.
  model.setScript(QJsonArray{QJsonObject{{"text", "I could not find the bakery's order form."}}});
  QPushButton* prepare = buttonIn(view, QStringLiteral("Prepare email"));
  ASSERT_TRUE(prepare);
  prepare->click();
  ASSERT_TRUE(waitUntil([&] { return !whenSwitchedOn.isEmpty(); })) << view->model()->error().toStdString();
  EXPECT_EQ(whenSwitchedOn.first(), QStringLiteral("queued"));
  ASSERT_TRUE(waitUntil([&] { return statusLine(view) == QStringLiteral("Waiting for local agent"); }));
  EXPECT_TRUE(app.workerEnabled());
  const QString first = view->model()->view().value("id").toString();
  ASSERT_FALSE(first.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return ended.contains(first); }, 90000)) << app.agentStatus().toStdString();
  const QJsonObject firstRun = service.control("GET", QStringLiteral("/__control/executions/") + first);
  EXPECT_EQ(firstRun.value("kind").toString(), QStringLiteral("task_preparation"));
  EXPECT_EQ(firstRun.value("state").toString(), QStringLiteral("failed"))
      << QJsonDocument(firstRun).toJson().toStdString();
  EXPECT_FALSE(firstRun.value("worker_id").toString().isEmpty()) << "claimed by this machine's worker";
  // The view's own polling re-reads on its interval; the test reads at once.
  reread();
  ASSERT_EQ(view->status(), QStringLiteral("failed")) << view->model()->error().toStdString();
  const QString reviewRevision = view->model()->view().value("review_revision").toString();
  ASSERT_EQ(reviewRevision.size(), 64);
  ASSERT_TRUE(waitUntil([&] { return statusLine(view) == QStringLiteral("Preparation stopped before a result was saved."); }))
      << statusLine(view).toStdString();

  // The second run saves the draft as the reply's result.
  const QString body = QStringLiteral("Hello Mara,\n\nCould you bake 40 loaves for Friday's launch?\n\nBest regards");
  const QJsonObject prepared{
      {"change", "The launch moved to Friday."},
      {"gap", ""},
      {"deliverable", QJsonObject{{"subject", "Bread for the launch"}, {"body", body}}},
      {"sources", QJsonArray{QJsonObject{{"url", "https://bakery.example/orders"}, {"label", "Order page"}}}}};
  model.setScript(QJsonArray{QJsonObject{
      {"toolCall",
       QJsonObject{{"name", "mcp__vezivud__sylvarin_reply"},
                   {"argumentsObject",
                    QJsonObject{{"result", QString::fromUtf8(QJsonDocument(prepared).toJson(QJsonDocument::Compact))}}}}}}});

  // Review, confirm, and the new request names the failed run.
  QPushButton* again = buttonIn(view, QStringLiteral("Prepare again after review"));
  ASSERT_TRUE(again);
  again->click();
  auto* box = qobject_cast<QMessageBox*>(view->confirmation());
  ASSERT_TRUE(box);
  QAbstractButton* confirm = nullptr;
  for (QAbstractButton* b : box->buttons())
    if (b->text() == TaskPreparationView::reviewConfirm) confirm = b;
  ASSERT_TRUE(confirm);
  confirm->click();
  ASSERT_TRUE(waitUntil([&] { return requestsOf(service).size() == 2; })) << view->model()->error().toStdString();
  const QJsonObject sent = requestsOf(service).at(1).toObject().value("body").toObject();
  EXPECT_EQ(sent.value("reviewed_execution").toObject(),
            (QJsonObject{{"id", first}, {"revision", reviewRevision}}));
  EXPECT_EQ(sent.value("kind").toString(), QStringLiteral("email"));
  ASSERT_TRUE(waitUntil([&] {
    const QString id = view->model()->view().value("id").toString();
    return id != first && !id.isEmpty();
  })) << view->model()->error().toStdString();
  const QString second = view->model()->view().value("id").toString();
  ASSERT_TRUE(waitUntil([&] { return ended.contains(second); }, 90000)) << app.agentStatus().toStdString();
  reread();
  ASSERT_EQ(view->status(), QStringLiteral("ready"))
      << QJsonDocument(service.control("GET", QStringLiteral("/__control/executions/") + second)).toJson().toStdString();
  // The draft as the run saved it, with its action.
  QPushButton* copy = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (copy = buttonIn(view, QStringLiteral("Copy draft"))) != nullptr; }))
      << texts(view).join(u'|').toStdString();
  EXPECT_TRUE(texts(view).contains(QStringLiteral("Bread for the launch"))) << texts(view).join(u'|').toStdString();
  EXPECT_TRUE(texts(view).contains(body));

  // "Copy draft": the body alone, exactly.
  QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), body);

  // "Open conversation": the preparation's own run, in the chat.
  QPushButton* conversation = buttonIn(view, QStringLiteral("Open conversation"));
  ASSERT_TRUE(conversation);
  conversation->click();
  ASSERT_TRUE(waitUntil([&] { return app.page() == Page::Chat && app.selectedChatID() == second; }))
      << testing::noticesText(app.notices()).toStdString();
  // The run's conversation is read from the service.
  // (The first run's failure is that run's own notice, told with its own
  // conversation: nothing the window says.)
  const auto shown = [&] { return Notices::joined(app.notices().banner(Page::Chat)); };
  ASSERT_TRUE(waitUntil([&] { return app.conversation().has_value() || !shown().isEmpty(); }));
  EXPECT_EQ(shown(), QString());

  delete page;
}

}  // namespace
}  // namespace sylvarin
