// Opening a conversation on the chat page at the sizes a year of use brings,
// each against opening a conversation of 20 messages in the same run:
//   - 2,000 progress events (a long local run's reports);
//   - one message of a megabyte;
//   - one message of 50,000 short lines;
//   - one more event appended to the 2,000 (a report arriving while open);
//   - a follow-up (the conversation read again and one more message) in a
//     chat that holds a mail draft of 2 MB, against one whose draft is of
//     the demo's size (2 KB);
//   - 2 MB pasted into the composer, against a paragraph of the demo's size.
// "Opening" is what the owner waits for: the page is shown with another
// conversation, the conversation is selected and published, the events the
// page posts are handled and the window is painted once.
// Run: build/bin/chat_scale_bench (prints the ratios after the table).
#include "chat/views/chat_page.h"
#include "cloud/cloud_client.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "quoted_draft.h"
#include "ratio_reporter.h"
#include "state/app_state.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <memory>

using namespace sylvarin;

namespace {

CredentialStore nothingStored() {
  CredentialStore store;
  store.read = [](const QString&) { return std::optional<QByteArray>(); };
  store.save = [](const QString&, const QByteArray&) {};
  store.remove = [](const QString&) {};
  return store;
}

Conversation conversationOf(const QString& id, QList<ChatMessage> messages) {
  Conversation c;
  c.job = CloudRecord(QJsonObject{{"id", id}, {"title", "Quarterly plan"}, {"state", "completed"}});
  c.messages = {{id + ":initial", "You", "Go through the quarter's orders and tell me what changed."}};
  c.messages.append(messages);
  return c;
}

Conversation twentyMessages(const QString& id) {
  QList<ChatMessage> messages;
  for (int i = 1; i < 20; ++i)
    messages.append({id + QStringLiteral(":%1").arg(i), i % 2 ? "Sylvarin" : "You",
                     QStringLiteral("The second pallet of order %1 arrived with two damaged boxes; the supplier "
                                    "offered replacements next week or a credit on the next invoice.")
                         .arg(i)});
  return conversationOf(id, messages);
}

QList<ChatMessage> progressEvents(const QString& id, int count) {
  QList<ChatMessage> messages;
  for (int i = 1; i <= count; ++i)
    messages.append({id + QStringLiteral(":%1").arg(i), "Activity",
                     QStringLiteral("Ran `grep -rn order_total src/` in the workspace (step %1 of the run)").arg(i)});
  return messages;
}

QString megabyteOfWords() {
  QString text;
  const QString sentence = QStringLiteral("the quarter's orders grew by four percent while shipping stayed the same ");
  while (text.size() < 1024 * 1024) text += sentence;
  return text;
}

QString shortLines(int count) {
  QString text;
  for (int i = 0; i < count; ++i) text += QStringLiteral("line %1\n").arg(i);
  return text;
}

// A signed-out state with the chat page in a window, and another
// conversation to switch away to between openings.
struct PageFixture {
  QTemporaryDir folder;
  UserDefaults defaults{folder.path() + QStringLiteral("/preferences.json")};
  Cloud cloud{nothingStored()};
  ManualClock clock;
  std::unique_ptr<AppState> app;
  QWidget window;
  ChatPage* page = nullptr;
  Conversation other = twentyMessages(QStringLiteral("0b6c3e1a-3a4f-4c55-9e0a-5b8f00d2c0ff"));

  PageFixture() {
    AppState::Makers makers;
    makers.clock = &clock;
    app = std::make_unique<AppState>(&cloud, nullptr, false, &defaults, std::move(makers));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    page = new ChatPage(*app, nullptr, app->attachments());
    layout->addWidget(page);
    window.resize(900, 700);
    window.show();
    settle();
  }
  ~PageFixture() {
    delete page;
    app.reset();
    QCoreApplication::sendPostedEvents();
  }
  static void settle() {
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
  }
  void open(const Conversation& c) {
    app->setSelectedChatID(c.job.id());
    app->setConversation(c);
    app->setChatMessages(c.messages);
    settle();
    benchmark::DoNotOptimize(window.grab());
  }
};

void opening(benchmark::State& state, const Conversation& c) {
  PageFixture f;
  for (auto _ : state) {
    state.PauseTiming();
    f.open(f.other);
    state.ResumeTiming();
    f.open(c);
  }
}

const QString chat = QStringLiteral("0b6c3e1a-3a4f-4c55-9e0a-5b8f00d2c001");

void BM_Open20Messages(benchmark::State& state) { opening(state, twentyMessages(chat)); }

void BM_Open2000ProgressEvents(benchmark::State& state) {
  opening(state, conversationOf(chat, progressEvents(chat, 2000)));
}

void BM_OpenMegabyteMessage(benchmark::State& state) {
  opening(state, conversationOf(chat, {{chat + ":1", "Sylvarin", megabyteOfWords()}}));
}

void BM_Open50000Lines(benchmark::State& state) {
  opening(state, conversationOf(chat, {{chat + ":1", "Sylvarin", shortLines(50000)}}));
}

void BM_AppendTo2000(benchmark::State& state) {
  PageFixture f;
  const Conversation before = conversationOf(chat, progressEvents(chat, 2000));
  const Conversation after = conversationOf(chat, progressEvents(chat, 2001));
  for (auto _ : state) {
    state.PauseTiming();
    f.open(before);
    state.ResumeTiming();
    f.app->setChatMessages(after.messages);
    f.settle();
    benchmark::DoNotOptimize(f.window.grab());
  }
}

// A conversation of 20 messages holding a mail draft whose body is `size`
// characters of a quoted thread.
Conversation withMailDraft(qsizetype size) {
  Conversation c = twentyMessages(chat);
  c.mailDrafts = {CloudRecord(bench::quotedDraft(bench::quotedThread(size)))};
  return c;
}

// The conversation as a new read gives it: the same values in objects of
// their own, nothing shared with what the page holds.
Conversation readAgain(const Conversation& c, int extra) {
  Conversation again = c;
  for (CloudRecord& draft : again.mailDrafts)
    draft = CloudRecord(QJsonDocument::fromJson(QJsonDocument(draft.fields).toJson()).object());
  again.job = CloudRecord(QJsonDocument::fromJson(QJsonDocument(c.job.fields).toJson()).object());
  again.messages.append({chat + QStringLiteral(":follow-up-%1").arg(extra), "You", "And the second pallet?"});
  return again;
}

void followUp(benchmark::State& state, qsizetype draftSize) {
  PageFixture f;
  const Conversation c = withMailDraft(draftSize);
  int extra = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.open(c);
    const Conversation again = readAgain(c, ++extra);
    state.ResumeTiming();
    f.app->setConversation(again);
    f.app->setChatMessages(again.messages);
    f.settle();
    benchmark::DoNotOptimize(f.window.grab());
  }
}

void BM_FollowUpWithDemoDraft(benchmark::State& state) { followUp(state, 2 * 1024); }
void BM_FollowUpWith2MBDraft(benchmark::State& state) { followUp(state, 2 * 1024 * 1024); }

void pasting(benchmark::State& state, const QString& text) {
  PageFixture f;
  f.open(twentyMessages(chat));
  auto* editor = f.page->findChild<QPlainTextEdit*>(QStringLiteral("chatComposer"));
  if (!editor) {
    state.SkipWithError("no composer");
    return;
  }
  QGuiApplication::clipboard()->setText(text);
  for (auto _ : state) {
    state.PauseTiming();
    editor->clear();
    f.settle();
    editor->setFocus();
    state.ResumeTiming();
    editor->paste();
    f.settle();
    benchmark::DoNotOptimize(f.window.grab());
  }
}

void BM_PasteAParagraph(benchmark::State& state) {
  pasting(state, QStringLiteral("Go through the quarter's orders and tell me what changed since the last review, "
                                "with the suppliers whose deliveries came late and what they offered for it."));
}

void BM_Paste2MB(benchmark::State& state) {
  QString text;
  while (text.size() < 2 * 1024 * 1024)
    text += QStringLiteral("2025-03-14 09:12:44 order 88412 shipped to the warehouse in Leeds, two pallets\n");
  pasting(state, text);
}

// The offscreen platform says so for every window shown; not the bench's.
QtMessageHandler previousHandler = nullptr;
void quietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains(QLatin1String("propagateSizeHints"))) return;
  if (previousHandler) previousHandler(type, context, message);
}

}  // namespace

BENCHMARK(BM_Open20Messages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open2000ProgressEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenMegabyteMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open50000Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendTo2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FollowUpWithDemoDraft)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FollowUpWith2MBDraft)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteAParagraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paste2MB)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  previousHandler = qInstallMessageHandler(quietOffscreen);
  // The state keeps its files under a home of its own.
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
  qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  sylvarin::bench::RatioReporter reporter({
      {"BM_Open2000ProgressEvents", "BM_Open20Messages", "2,000 progress events opened / 20 messages opened"},
      {"BM_OpenMegabyteMessage", "BM_Open20Messages", "a 1 MB message opened / 20 messages opened"},
      {"BM_Open50000Lines", "BM_Open20Messages", "a message of 50,000 lines opened / 20 messages opened"},
      {"BM_AppendTo2000", "BM_Open20Messages", "an event appended to 2,000 / 20 messages opened"},
      {"BM_FollowUpWith2MBDraft", "BM_FollowUpWithDemoDraft", "a follow-up beside a 2 MB mail draft / beside a 2 KB one"},
      {"BM_Paste2MB", "BM_PasteAParagraph", "2 MB pasted into the composer / a paragraph pasted"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
