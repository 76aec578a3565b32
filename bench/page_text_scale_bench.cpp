// The pages at the sizes of a year of use, each against a small baseline
// measured in the same run, over one in-process network whose replies are
// ready at once:
//   - one keystroke in the skills search at 3,000 skills (the first letter,
//     which opens every group with a match, and one letter more), against
//     the same keystrokes at 30 skills;
//   - the Skills tab's first opening, and its Reload after a change at the
//     service, at 3,000 skills against 30, each by the window's longest
//     stall from the action until the list is read, laid out and painted
//     (the longest gap between two turns of its event loop, which is what
//     the owner feels);
//   - opening an entity's mail conversation whose one message has a 5 MB
//     body, against opening one of 20 short messages; and by the window's
//     longest stall, one whose message has a 50 MB body against 0.5 MB.
// Each measurement runs to the end of the layout and one paint of the page.
// Run: build/bin/page_text_scale_bench (prints the ratios after the table).
#include "null_credential_store.h"
#include "cloud/cloud_client.h"
#include "fake_network.h"
#include "mailboxes/views/entity_mails_page.h"
#include "platform/run_sync.h"
#include "longest_stall.h"
#include "ratio_reporter.h"
#include "settings/skills_library.h"
#include "settings/views/skills_settings.h"
#include "ui/group_disclosure.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QPushButton>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

using namespace sylvarin;
using testing::FakeNetwork;
using testing::FakeResponse;
using testing::SeenRequest;

namespace {

const QString entity = QStringLiteral("7d2c9f8e-1b2a-4c3d-8e9f-0a1b2c3d4e5f");
std::shared_ptr<Cloud> cloud;
QHash<QString, QByteArray> replies;

template <typename Predicate>
bool spinUntil(Predicate done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

void settle(QWidget& widget) {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  benchmark::DoNotOptimize(widget.grab());
}

// `count` skills in 60 groups; the first one named `first` when given.
QByteArray skills(int count, const QString& first = QString()) {
  QJsonArray list;
  for (int i = 0; i < count; ++i)
    list.append(QJsonObject{{"id", QStringLiteral("skill-%1").arg(i)},
                            {"name", i == 0 && !first.isEmpty()
                                         ? first
                                         : QStringLiteral("Skill %1 for %2").arg(i).arg(i % 2 ? "offers" : "meetings")},
                            {"description", QStringLiteral("When a client asks about item %1").arg(i)},
                            {"instructions", QStringLiteral("Write a short, friendly answer.")},
                            {"group", QStringLiteral("Group %1").arg(i % 60)},
                            {"kind", i % 3 ? "custom" : "builtin"},
                            {"revision", 1}});
  return QJsonDocument(QJsonObject{{"skills", list}}).toJson(QJsonDocument::Compact);
}

// One keystroke in the search field, to the end of its layout and paint;
// `letters` are typed first, untimed.
void SkillsKeystroke(benchmark::State& state, int count, QString letters) {
  replies.insert(QStringLiteral("/api/skills?instructions=1"), skills(count));
  auto library = std::make_shared<SkillsLibrary>(cloud);
  SkillsSettings view(library);
  view.resize(1000, 800);
  view.show();
  if (!spinUntil([&] { return !library->loading() && library->rows().size() == count && !view.listBuilding(); }))
    state.SkipWithError("skills not read");
  settle(view);
  QLineEdit* field = view.searchField();
  for (auto _ : state) {
    state.PauseTiming();
    field->clear();
    emit field->textEdited(QString());
    QTest::keyClicks(field, letters.chopped(1));
    settle(view);
    state.ResumeTiming();
    QTest::keyClick(field, letters.back().toLatin1());
    settle(view);
  }
}

// The list built for every row the library holds (what a step-by-step build
// has still to make counts as not yet there), then one paint.
bool listed(SkillsSettings& view, qsizetype count, const QString& firstName) {
  if (view.library()->loading() || view.library()->rows().size() != count || view.listBuilding()) return false;
  const QList<GroupDisclosure*> groups = view.groups();
  if (groups.isEmpty()) return false;
  if (!firstName.isEmpty()) {
    bool found = false;
    for (const LibrarySkill& row : view.library()->rows()) found = found || row.name() == firstName;
    if (!found) return false;
  }
  view.repaint();
  return true;
}

// The tab made and shown, until its first read is listed and painted.
void SkillsOpen(benchmark::State& state, int count) {
  replies.insert(QStringLiteral("/api/skills?instructions=1"), skills(count));
  for (auto _ : state) {
    std::unique_ptr<SkillsSettings> view;
    const double stall = sylvarin::bench::longestStall(
        [&] {
          view = std::make_unique<SkillsSettings>(std::make_shared<SkillsLibrary>(cloud));
          view->resize(1000, 800);
          view->show();
        },
        [&] { return listed(*view, count, QString()); });
    state.SetIterationTime(stall);
    state.PauseTiming();
    view.reset();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}

// Reload after one skill was renamed at the service, until the new list is
// listed and painted.
void SkillsReload(benchmark::State& state, int count) {
  const QString key = QStringLiteral("/api/skills?instructions=1");
  replies.insert(key, skills(count));
  auto library = std::make_shared<SkillsLibrary>(cloud);
  SkillsSettings view(library);
  view.resize(1000, 800);
  view.show();
  if (!spinUntil([&] { return listed(view, count, QString()); })) state.SkipWithError("skills not read");
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const QString renamed = QStringLiteral("Renamed skill %1").arg(++round);
    replies.insert(key, skills(count, renamed));
    state.ResumeTiming();
    const double stall = sylvarin::bench::longestStall([&] { view.reloadButton()->click(); },
                                      [&] { return listed(view, count, renamed); });
    state.SetIterationTime(stall);
  }
}

QByteArray conversations() {
  return QJsonDocument(QJsonObject{{"snapshot", QString(64, u'c')},
                                   {"conversations", QJsonArray{QJsonObject{{"id", "c1"}, {"subject", "Spring plan"},
                                                                            {"last_at", 1.7e9}}}},
                                   {"connected", true},
                                   {"complete", true}})
      .toJson(QJsonDocument::Compact);
}

QByteArray mails(int count, qsizetype bodySize) {
  QJsonArray list;
  for (int i = 0; i < count; ++i) {
    QString body;
    while (body.size() < bodySize) body += QStringLiteral("Thanks for the delivery of last week; the second pallet arrived.\n");
    const QString id = QStringLiteral("m%1").arg(i);
    list.append(QJsonObject{{"id", id},
                            {"message_id", "<" + id + "@x>"},
                            {"in_reply_to", ""},
                            {"sent_at", 1.7e9 + i * 60},
                            {"sender", QStringLiteral("Sender %1").arg(i)},
                            {"to", QJsonArray{"a@x"}},
                            {"body", body},
                            {"source_url", "https://mail.google.com/mail/u/0/#all/1"}});
  }
  return QJsonDocument(QJsonObject{{"snapshot", QString(64, u'c')}, {"mails", list}}).toJson(QJsonDocument::Compact);
}

void OpenMailConversation(benchmark::State& state, int count, qsizetype bodySize) {
  replies.insert("/api/clients/" + entity + "/mail-conversations", conversations());
  replies.insert("/api/clients/" + entity + "/mails?conversation=c1", mails(count, bodySize));
  for (auto _ : state) {
    EntityMailsPage page(cloud, entity, {});
    page.resize(900, 700);
    page.show();
    if (!spinUntil([&] { return page.reader().selected() && !page.reader().threadLoading() &&
                                 !page.reader().messages().isEmpty(); }))
      state.SkipWithError("conversation not read");
    settle(page);
  }
}

// The window's longest stall from making the page until the conversation's
// one message is on show: the reply is read, its body read and counted, and
// the card made, laid out and painted.
void OpenMailStall(benchmark::State& state, qsizetype bodySize) {
  replies.insert("/api/clients/" + entity + "/mail-conversations", conversations());
  replies.insert("/api/clients/" + entity + "/mails?conversation=c1", mails(1, bodySize));
  for (auto _ : state) {
    std::unique_ptr<EntityMailsPage> page;
    const double stall = sylvarin::bench::longestStall(
        [&] {
          page = std::make_unique<EntityMailsPage>(cloud, entity, std::function<void(const QUrl&)>{});
          page->resize(900, 700);
          page->show();
        },
        [&] {
          if (!page->reader().selected() || page->reader().threadLoading() || page->reader().messages().isEmpty() ||
              !page->findChild<QWidget*>(QStringLiteral("card:m0")))
            return false;
          page->repaint();
          return true;
        });
    state.SetIterationTime(stall);
    state.PauseTiming();
    page.reset();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  auto* network = new FakeNetwork;
  network->handler = [](const SeenRequest& request) {
    const QUrl url = request.url();
    if (url.path() == QLatin1String("/api/login")) {
      FakeResponse r = FakeResponse::json(200, R"({"authenticated":true,"csrf":"t","account_id":"acct-bench"})");
      r.add("Set-Cookie", "__Host-vezivud_session=s1; Path=/; Secure; HttpOnly");
      return r;
    }
    QString key = url.path(QUrl::FullyEncoded);
    if (url.hasQuery()) key += u'?' + url.query(QUrl::FullyEncoded);
    const auto found = replies.constFind(key);
    if (found == replies.constEnd()) return FakeResponse::json(404, R"({"error":"Not here."})");
    return FakeResponse::json(200, *found);
  };
  CloudConnection connection;
  connection.origin = QUrl(QStringLiteral("https://cloud.test"));
  connection.network = network;
  cloud = std::make_shared<Cloud>(sylvarin::bench::nullCredentialStore(), connection);
  runSync(cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")));

  benchmark::RegisterBenchmark("SkillsFirstLetter/30", SkillsKeystroke, 30, QStringLiteral("s"))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SkillsFirstLetter/3000", SkillsKeystroke, 3000, QStringLiteral("s"))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SkillsOneLetterMore/30", SkillsKeystroke, 30, QStringLiteral("sk"))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SkillsOneLetterMore/3000", SkillsKeystroke, 3000, QStringLiteral("sk"))
      ->Unit(benchmark::kMillisecond);
  for (const int count : {30, 3000}) {
    benchmark::RegisterBenchmark(QStringLiteral("SkillsOpen/%1").arg(count).toStdString().c_str(), SkillsOpen, count)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(QStringLiteral("SkillsReload/%1").arg(count).toStdString().c_str(), SkillsReload,
                                 count)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("OpenMail/20_short_messages", OpenMailConversation, 20, 400)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("OpenMail/one_5MB_body", OpenMailConversation, 1, 5 * 1024 * 1024)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5);
  for (const qsizetype size : {qsizetype(500000), qsizetype(50000000)})
    benchmark::RegisterBenchmark(QStringLiteral("OpenMailStall/%1").arg(size).toStdString().c_str(), OpenMailStall, size)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  sylvarin::bench::RatioReporter reporter({
      {"SkillsFirstLetter/3000", "SkillsFirstLetter/30", "first search letter at 3,000 skills / at 30"},
      {"SkillsOneLetterMore/3000", "SkillsOneLetterMore/30", "one search letter more at 3,000 skills / at 30"},
      {"SkillsOpen/3000/iterations:5/manual_time", "SkillsOpen/30/iterations:5/manual_time",
       "the longest stall opening the Skills tab at 3,000 skills / at 30"},
      {"SkillsReload/3000/iterations:5/manual_time", "SkillsReload/30/iterations:5/manual_time",
       "the longest stall of Reload after a change at 3,000 skills / at 30"},
      {"OpenMail/one_5MB_body/iterations:5", "OpenMail/20_short_messages",
       "mail conversation with a 5 MB body / of 20 short messages"},
      {"OpenMailStall/50000000/iterations:5/manual_time", "OpenMailStall/500000/iterations:5/manual_time",
       "the longest stall opening a mail conversation with a 50 MB body / with 0.5 MB"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  cloud.reset();
  return 0;
}
