// The cloud tool connection against the stand-in service over TLS on
// loopback, each beside a baseline measured in the same run:
//  - one small tools/call through the connection and its MCP client, against
//    a bare QNetworkAccessManager POST of the same JSON-RPC body;
//  - a full connect (grant minting, ownership lock, handshake of five MCP
//    messages, keyring save), against five bare POSTs of the handshake's
//    bodies.
// The "ratio" counter is the subject's mean time over the baseline's.
#include "cloud/cloud_client.h"
#include "platform/clock.h"
#include "platform/run_sync.h"
#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_grant.h"
#include "toolconnection/vezivud_mcp_client.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMap>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "stand_in_process.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

using namespace sylvarin;

// Both the login in main and the key accessToken looks up use this address, so the two must stay
// the same.
const QString email = QStringLiteral("owner@sylvarin.test");
const QString installation = QStringLiteral("0f0f0f0f-1111-4222-8333-444444444444");
// Fixed, unlike the subject's iteration count, which the benchmark library chooses.
constexpr int baselineRounds = 30;

// Points at a local of main, as `bare` does; both are set before the benchmarks run and are valid
// only while main is running.
bench::StandInProcess* service = nullptr;
std::shared_ptr<Cloud> cloud;
QNetworkAccessManager* bare = nullptr;

struct MemoryStore {
  QMutex mutex;
  QMap<QString, QByteArray> items;
};
// One store behind every CredentialStore made here, so a grant saved by a connection can be read
// back by accessToken.
auto store = std::make_shared<MemoryStore>();

CredentialStore memoryStore() {
  CredentialStore s;
  s.read = [](const QString& key) -> std::optional<QByteArray> {
    QMutexLocker lock(&store->mutex);
    // Tells a missing key from one saved with empty data, which value() alone would not.
    if (!store->items.contains(key)) return std::nullopt;
    return store->items.value(key);
  };
  s.save = [](const QString& key, const QByteArray& data) {
    QMutexLocker lock(&store->mutex);
    store->items.insert(key, data);
  };
  s.remove = [](const QString& key) {
    QMutexLocker lock(&store->mutex);
    store->items.remove(key);
  };
  return s;
}

std::unique_ptr<VezivudConnection> makeConnection() {
  return std::make_unique<VezivudConnection>([] {
    VezivudMCPClient::Connection connection;
    connection.origin = service->origin;
    connection.trustedCertificates = service->authority;
    return VezivudMCPClient::make(memoryStore(), connection, QStringLiteral("bench"), {}, Clock::system());
  });
}

QString accessToken() {
  QMutexLocker lock(&store->mutex);
  // Needs a finished connect for this email: the result of decode is dereferenced unchecked, and
  // the grant is in the store only once a connect has saved it.
  return VezivudGrant::decode(store->items.value(VezivudMCPClient::key(email)))->accessToken;
}

QByteArray rpcBody(const QString& method, const QJsonObject& params) {
  // The id can be the same in every body because each one travels in its own POST and no reply is
  // matched by id.
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"},
                                   {"id", "6f1d2c3b-0000-4000-8000-000000000001"},
                                   {"method", method},
                                   {"params", params}})
      .toJson(QJsonDocument::Compact);
}

// One POST to /mcp the plain way: the same headers and TLS, the body read
// whole.
QCoro::Task<QByteArray> barePost(QByteArray body, QString token) {
  QUrl url = service->origin;
  url.setPath(QStringLiteral("/mcp"));
  QNetworkRequest request(url);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(service->authority);
  request.setSslConfiguration(tls);
  request.setRawHeader("Content-Type", "application/json");
  request.setRawHeader("Accept", "application/json, text/event-stream");
  request.setRawHeader("MCP-Protocol-Version", "2025-11-25");
  request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  QNetworkReply* reply = bare->post(request, body);
  // Resumes once the reply has finished, so the readAll below gets the whole body in one piece.
  co_await reply;
  const QByteArray out = reply->readAll();
  reply->deleteLater();
  co_return out;
}

// Mean seconds of `rounds` runs of `work`.
template <typename Work>
double meanSeconds(int rounds, Work work) {
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < rounds; ++i) work();
  // Nanoseconds to seconds, then per round: 30 rounds in 60,000,000 ns are 0.06 s, a mean of 0.002
  // s. `rounds` must not be zero.
  return double(timer.nsecsElapsed()) / 1e9 / rounds;
}

void ToolCall(benchmark::State& state) {
  auto connection = makeConnection();
  // Connecting stays outside the timed part; it also saves the grant whose token the bare POSTs
  // send.
  runSync(connection->connect(email, cloud.get(), installation, false, {}));
  const QString token = accessToken();
  const QByteArray body = rpcBody(QStringLiteral("tools/call"),
                                  QJsonObject{{"name", "vezivud_profile"}, {"arguments", QJsonObject()}});
  const double baseline = meanSeconds(baselineRounds, [&] { runSync(barePost(body, token)); });
  QElapsedTimer timer;
  qint64 spent = 0;
  for (auto _ : state) {
    // Restarted on each pass, so `spent` sums the calls alone.
    timer.start();
    const QJsonObject profile = runSync(connection->tool(QStringLiteral("vezivud_profile"), {}));
    spent += timer.nsecsElapsed();
    benchmark::DoNotOptimize(profile.size());
  }
  state.counters["baseline_ms"] = baseline * 1e3;
  // With 50,000,000 ns spent over 10 iterations the mean is 0.005 s; beside a baseline of 0.002 s
  // the ratio is 2.5.
  state.counters["ratio"] = double(spent) / 1e9 / double(state.iterations()) / baseline;
}

void FullConnect(benchmark::State& state) {
  auto connection = makeConnection();
  // This first connect supplies the token for the baseline, so each timed connect below is a
  // repeat on an object that has connected before.
  runSync(connection->connect(email, cloud.get(), installation, false, {}));
  const QString token = accessToken();
  // The second body is built without rpcBody because a JSON-RPC notification carries no id.
  const QList<QByteArray> handshake = {
      rpcBody(QStringLiteral("initialize"),
              QJsonObject{{"protocolVersion", "2025-11-25"},
                          {"capabilities", QJsonObject()},
                          {"clientInfo", QJsonObject{{"name", "sylvarin-native"}, {"version", "0.1.0"}}}}),
      QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}).toJson(QJsonDocument::Compact),
      rpcBody(QStringLiteral("tools/call"), QJsonObject{{"name", "vezivud_profile"}, {"arguments", QJsonObject()}}),
      rpcBody(QStringLiteral("tools/call"), QJsonObject{{"name", "vezivud_get_skills"}, {"arguments", QJsonObject()}}),
      rpcBody(QStringLiteral("tools/list"), QJsonObject()),
  };
  // One round is all five POSTs in turn, each waited for before the next, so the mean is for the
  // whole handshake and not for one message.
  const double baseline = meanSeconds(baselineRounds, [&] {
    for (const QByteArray& body : handshake) runSync(barePost(body, token));
  });
  QElapsedTimer timer;
  qint64 spent = 0;
  for (auto _ : state) {
    timer.start();
    runSync(connection->connect(email, cloud.get(), installation, false, {}));
    spent += timer.nsecsElapsed();
  }
  state.counters["baseline_ms"] = baseline * 1e3;
  state.counters["ratio"] = double(spent) / 1e9 / double(state.iterations()) / baseline;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  // Set before the application object and the service exist, so that whatever looks up these
  // variables later finds the throw-away directory.
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  QCoreApplication app(argc, argv);
  bench::StandInProcess running;
  if (!running.start()) {
    std::fprintf(stderr, "the stand-in cloud service did not start\n");
    return 1;
  }
  // Only after a successful start are the origin and authority filled in, and the code below reads
  // both.
  service = &running;
  CloudConnection connection;
  connection.origin = running.origin;
  connection.trustedCertificates = running.authority;
  cloud = std::make_shared<Cloud>(memoryStore(), connection);
  // The benchmarks hand this client to connect, so it signs in once here, outside their timing.
  runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                      QJsonObject{{"email", email}, {"password", "sylvarin-demo"}}));
  QNetworkAccessManager network;
  bare = &network;

  // Registering only records the function; its body runs inside RunSpecifiedBenchmarks, when the
  // globals above are set.
  benchmark::RegisterBenchmark("ToolCall/vs_bare_post", ToolCall)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("FullConnect/vs_five_bare_posts", FullConnect)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cloud.reset();
  return 0;
}
