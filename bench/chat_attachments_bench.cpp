// Preparing ten staged 10 MiB attachments for sending with
// `ChatAttachments::ready` (reading each staged copy off the main thread,
// hashing it, building its multipart body, the PUT, the echo check and the
// index save) against ten plain PUTs of the same bodies through
// `Cloud::request`, both over one in-process network that answers at once.
// The counter `ratio` is ready time over plain-PUT time, measured in the same
// run.
#include "null_credential_store.h"
#include "ratio_counters.h"
#include "chat/chat_attachments.h"
#include "cloud/cloud_client.h"
#include "fake_network.h"
#include "platform/run_sync.h"
#include "platform/sha256.h"
#include "platform/strict_uuid.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using namespace sylvarin;
using testing::FakeNetwork;
using testing::FakeResponse;
using testing::SeenRequest;

constexpr int kFiles = 10;
constexpr qint64 kFileSize = 10 << 20;

// Made in main and released there before it returns. A static left holding the client would
// otherwise destroy it after the QCoreApplication is gone.
std::shared_ptr<Cloud> cloud;
QString chosen;
QHash<QString, QString> digests;  // file id -> sha256 of the staged bytes

// The echo a service gives: the path's ids, the content's size and digest.
FakeResponse answer(const SeenRequest& request) {
  // A path such as /api/chat-files/W/F splits into "", "api", "chat-files", "W", "F", because of
  // the leading slash, so the ids sit at 3 and 4. A shorter path gives empty strings.
  const QStringList parts = request.url().path().split(QLatin1Char('/'));
  const QString work = parts.value(3);
  const QString id = parts.value(4);
  const QByteArray boundary = "--Sylvarin" + id.toUtf8();
  // The first blank line ends the part's headers, so a blank line within the content does no harm.
  const qsizetype start = request.body.indexOf("\r\n\r\n") + 4;
  // What follows the content is CRLF, the boundary line, "--" and CRLF: the boundary plus 6 bytes.
  // With a 36-character id the boundary takes 46 bytes, so 52 come off the end.
  const qsizetype end = request.body.size() - (boundary.size() + 6);
  const qint64 size = end - start;
  QJsonObject file{{"id", id}, {"work_id", work}, {"size", size}, {"sha256", digests.value(id)},
                   {"name", "file.bin"}, {"kind", "file"}};
  return FakeResponse::json(201, QJsonDocument(QJsonObject{{"file", file}}).toJson(QJsonDocument::Compact));
}

void ReadyAgainstPlainPuts(benchmark::State& state) {
  double readySeconds = 0;
  double putSeconds = 0;
  for (auto _ : state) {
    // Fresh staged files for every round (not timed).
    state.PauseTiming();
    ChatAttachments store(cloud.get());
    // A random account name keeps a round apart from the ones before it. The session id comes from
    // the login main makes before the benchmarks run.
    store.configure(QStringLiteral("acct-bench-") + randomUuidString(), cloud->sessionBinding().id);
    QStringList paths;
    for (int i = 0; i < kFiles; ++i) paths.append(chosen + QStringLiteral("/file-%1.bin").arg(i));
    runSync(store.add(paths, std::nullopt), std::chrono::minutes(2));
    if (!store.error().isEmpty()) state.SkipWithError(store.error().toUtf8().constData());
    QList<std::pair<QString, QByteArray>> bodies;
    for (const ChatAttachment& file : store.files(std::nullopt)) {
      // Both timed halves upload under these ids, so the digests must be known to the handler
      // before either starts.
      digests.insert(file.id, file.sha256);
      QFile copy(*store.root() + QLatin1Char('/') + file.id + QStringLiteral(".bin"));
      copy.open(QIODevice::ReadOnly);
      // Reading and encoding happen here, untimed, so the plain PUTs below carry finished bodies.
      bodies.append({file.id, ChatAttachments::uploadBody(file, copy.readAll(), nullptr)});
    }
    state.ResumeTiming();

    // The framework's own time covers both halves together; these clock readings tell them apart.
    const auto start = std::chrono::steady_clock::now();
    // This has to run first: the plain PUTs need its workID for their path.
    const ChatAttachments::Prepared prepared = runSync(store.ready(std::nullopt), std::chrono::minutes(2));
    const auto middle = std::chrono::steady_clock::now();
    for (const auto& [id, body] : bodies) {
      const QString type = QStringLiteral("multipart/form-data; boundary=Sylvarin") + id;
      const CloudReply reply = runSync(cloud->request(QStringLiteral("/api/chat-files/") + prepared.workID +
                                                          QLatin1Char('/') + id,
                                                      QStringLiteral("PUT"), body, type),
                                       std::chrono::minutes(1));
      benchmark::DoNotOptimize(reply.body.size());
    }
    const auto end = std::chrono::steady_clock::now();
    if (prepared.ids.size() != kFiles) state.SkipWithError("files missing");
    // Totals over all rounds are kept, so the ratio compares sums and is not a mean of per-round
    // ratios.
    readySeconds += std::chrono::duration<double>(middle - start).count();
    putSeconds += std::chrono::duration<double>(end - middle).count();
  }
  bench::reportRatio(state, "ready", readySeconds, "put", putSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the application object, so the folder is removed after it on return.
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  QCoreApplication app(argc, argv);
  chosen = home.path() + QStringLiteral("/chosen");
  QDir().mkpath(chosen);
  for (int i = 0; i < kFiles; ++i) {
    QFile file(chosen + QStringLiteral("/file-%1.bin").arg(i));
    file.open(QIODevice::WriteOnly);
    // A different letter fills each file, 'a' for the first to 'j' for the tenth, so no two share
    // a digest.
    file.write(QByteArray(kFileSize, char('a' + i)));
  }
  auto* network = new FakeNetwork;
  network->handler = [](const SeenRequest& request) {
    if (request.url().path() == QLatin1String("/api/login")) {
      FakeResponse r = FakeResponse::json(200, R"({"authenticated":true,"csrf":"t","account_id":"acct-bench"})");
      // The __Host- prefix is valid only with Secure, Path=/ and no Domain, so these attributes
      // belong together.
      r.add("Set-Cookie", "__Host-vezivud_session=s1; Path=/; Secure; HttpOnly");
      return r;
    }
    return answer(request);
  };
  CloudConnection connection;
  connection.origin = QUrl(QStringLiteral("https://cloud.test"));
  connection.network = network;
  cloud = std::make_shared<Cloud>(sylvarin::bench::nullCredentialStore(), connection);
  runSync(cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")));

  // Three fixed rounds bound the work: each stages 100 MiB and uploads it twice.
  benchmark::RegisterBenchmark("ChatAttachments/ready_10_files_of_10MiB", ReadyAgainstPlainPuts)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cloud.reset();
  return 0;
}
