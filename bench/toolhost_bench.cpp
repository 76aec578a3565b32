// The tool host's line to the agent, each beside a baseline measured in the
// same run:
//  - "ping" through the real MCP proxy, the broker and the gateway, against
//    an echo of the same frame over a bare socket pair;
//  - a 16 MiB reply through the broker and the proxy to a reader of its
//    own, against copying 16 MiB through a pipe between two threads;
//  - one cloud tools/call through the gateway (its status check and the
//    call) against two bare calls of the cloud MCP client, on the stand-in
//    service over TLS on loopback.
// The "ratio" counter is the subject's mean time over the baseline's (for the
// 16 MiB reply, the medians of replies and copies taken in turn).
#include "cloud/cloud_client.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/run_sync.h"
#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_mcp_client.h"
#include "toolhost/vezivud_execution_assembly.h"
#include "toolhost/vezivud_execution_gateway.h"
#include "toolhost/vezivud_mcp_broker.h"
#include "quiet_tool_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QMap>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "stand_in_process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace sylvarin;

const QString email = QStringLiteral("owner@sylvarin.test");
const QString installation = QStringLiteral("0f0f0f0f-1111-4222-8333-444444444444");
const QString executionId = QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
const QString lease = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
constexpr int baselineRounds = 30;
constexpr qsizetype largeReply = 16 * 1024 * 1024;

bench::StandInProcess* service = nullptr;
std::shared_ptr<Cloud> cloud;

struct MemoryStore {
  QMutex mutex;
  QMap<QString, QByteArray> items;
};
auto store = std::make_shared<MemoryStore>();

CredentialStore memoryStore() {
  CredentialStore s;
  s.read = [](const QString& key) -> std::optional<QByteArray> {
    QMutexLocker lock(&store->mutex);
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

template <typename Work>
double meanSeconds(int rounds, Work work) {
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < rounds; ++i) work();
  return double(timer.nsecsElapsed()) / 1e9 / rounds;
}

using sylvarin::bench::QuietClient;

// The agent's side of the real proxy: a line in, a line out, while the event
// loop (and so the broker) runs.
class Proxy {
 public:
  explicit Proxy(const QString& socket)
      : child_(ChildProcess::start({QStringLiteral(SYLVARIN_MCP_PROXY_PATH), {socket}, {}, QStringLiteral("/")})) {}

  qsizetype roundTrip(const QByteArray& line) {
    QByteArray out = line + '\n';
    while (!out.isEmpty()) {
      const ssize_t n = ::write(child_.input().get(), out.constData(), std::size_t(out.size()));
      if (n > 0) out.remove(0, n);
      else QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    buffer_.clear();
    for (;;) {
      const ssize_t n = ::read(child_.output().get(), chunk_, sizeof chunk_);
      if (n > 0) {
        buffer_.append(chunk_, n);
        if (chunk_[n - 1] == '\n') return buffer_.size();
        continue;
      }
      if (n == 0) return -1;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
  }

 private:
  ChildProcess child_;
  QByteArray buffer_;
  char chunk_[1 << 16];
};

const QByteArray pingLine = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}
bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

// One framed request and its framed echo over a socket pair.
double echoBaseline() {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  std::thread echo([fd = pair[1]] {
    char header[4];
    QByteArray body;
    while (readAll(fd, header, 4)) {
      const quint32 n = (quint32(quint8(header[0])) << 24) | (quint32(quint8(header[1])) << 16) |
                        (quint32(quint8(header[2])) << 8) | quint32(quint8(header[3]));
      body.resize(n);
      if (!readAll(fd, body.data(), n) || !writeAll(fd, header, 4) || !writeAll(fd, body.constData(), n)) break;
    }
  });
  QByteArray frame(4, 0);
  frame[3] = char(pingLine.size());
  frame += pingLine;
  QByteArray reply(frame.size(), 0);
  const double seconds = meanSeconds(baselineRounds * 10, [&] {
    writeAll(pair[0], frame.constData(), std::size_t(frame.size()));
    readAll(pair[0], reply.data(), std::size_t(reply.size()));
  });
  ::shutdown(pair[0], SHUT_RDWR);
  echo.join();
  ::close(pair[0]);
  ::close(pair[1]);
  return seconds;
}

void PingThroughProxy(benchmark::State& state) {
  VezivudExecutionGateway gateway(std::make_shared<QuietClient>(), {}, executionId, lease, VezivudAdmission::make(),
                                  nullptr, VezivudExecutionPolicy::standard());
  VezivudMCPBroker broker;
  VezivudExecutionGateway* host = &gateway;
  const QString socket = broker.start([host](QByteArray frame) { return host->receive(std::move(frame)); });
  Proxy proxy(socket);
  const double baseline = echoBaseline();
  proxy.roundTrip(pingLine);
  QElapsedTimer timer;
  qint64 spent = 0;
  for (auto _ : state) {
    timer.start();
    benchmark::DoNotOptimize(proxy.roundTrip(pingLine));
    spent += timer.nsecsElapsed();
  }
  broker.stop();
  state.counters["baseline_us"] = baseline * 1e6;
  state.counters["ratio"] = double(spent) / 1e9 / double(state.iterations()) / baseline;
}

// One copy of 16 MiB through a pipe, from a writer thread to this one.
double pipeCopy(const QByteArray& payload, QByteArray& into) {
  QElapsedTimer timer;
  timer.start();
  int pipes[2];
  ::pipe2(pipes, O_CLOEXEC);
  std::thread writer([&payload, fd = pipes[1]] {
    writeAll(fd, payload.constData(), std::size_t(payload.size()));
    ::close(fd);
  });
  readAll(pipes[0], into.data(), std::size_t(payload.size()));
  writer.join();
  ::close(pipes[0]);
  return double(timer.nsecsElapsed()) / 1e9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The agent program reads the proxy's output in a process of its own, so the
// reader here has a thread of its own, reading into a buffer it already
// holds as the baseline's reader does; the bench's main thread runs the event
// loop, and so the broker, as the application's main thread does.
void LargeReplyThroughProxy(benchmark::State& state) {
  const QByteArray payload(largeReply, 'x');
  VezivudMCPBroker broker;
  const QString socket = broker.start([payload](QByteArray) -> QCoro::Task<std::optional<QByteArray>> {
    co_return payload;
  });
  ChildProcess proxy = ChildProcess::start({QStringLiteral(SYLVARIN_MCP_PROXY_PATH), {socket}, {}, QStringLiteral("/")});
  for (int fd : {proxy.input().get(), proxy.output().get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  QByteArray into(largeReply + 4096, 0);
  const QByteArray request = pingLine + '\n';
  QEventLoop loop;
  auto roundTrip = [&] {
    std::atomic<qsizetype> got{-1};
    std::thread reader([&] {
      qsizetype total = 0;
      if (writeAll(proxy.input().get(), request.constData(), std::size_t(request.size()))) {
        for (;;) {
          const ssize_t n = ::read(proxy.output().get(), into.data() + total, std::size_t(into.size() - total));
          if (n <= 0) {
            total = -1;
            break;
          }
          total += n;
          if (into[total - 1] == '\n' || total == into.size()) break;
        }
      }
      got = total;
      QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    reader.join();
    return got.load();
  };
  if (roundTrip() != largeReply + 1) {
    state.SkipWithError("the reply did not arrive whole");
    return;
  }
  // Each reply beside one pipe copy, medians of both: a machine whose load
  // changes during the run moves both alike.
  std::vector<double> replies;
  std::vector<double> copies;
  QElapsedTimer timer;
  for (auto _ : state) {
    timer.start();
    benchmark::DoNotOptimize(roundTrip());
    replies.push_back(double(timer.nsecsElapsed()) / 1e9);
    state.PauseTiming();
    copies.push_back(pipeCopy(payload, into));
    state.ResumeTiming();
  }
  broker.stop();
  state.counters["median_ms"] = median(replies) * 1e3;
  state.counters["baseline_ms"] = median(copies) * 1e3;
  state.counters["ratio"] = median(replies) / median(copies);
}

void CloudCallThroughGateway(benchmark::State& state) {
  VezivudConnection connection([] {
    VezivudMCPClient::Connection c;
    c.origin = service->origin;
    c.trustedCertificates = service->authority;
    return VezivudMCPClient::make(memoryStore(), c, QStringLiteral("bench"), {}, Clock::system());
  });
  runSync(connection.connect(email, cloud.get(), installation, false, {}));
  std::unique_ptr<VezivudExecutionGateway> gateway =
      executionGateway(connection, executionId, lease, {}, {}, VezivudExecutionPolicy::standard());
  const QByteArray call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vezivud_profile","arguments":{}}})";
  const std::shared_ptr<VezivudMCPClient> client = connection.client();
  const VezivudMCPAuthority authority = client->authority();
  const std::optional<QByteArray> first = runSync(gateway->receive(call));
  if (!first || QJsonDocument::fromJson(*first).object().value("result").toObject().value("isError").toBool()) {
    state.SkipWithError("the gateway refused the call");
    return;
  }
  auto bare = [&] {
    runSync(client->tool(QStringLiteral("vezivud_task_status"),
                         QJsonObject{{QStringLiteral("id"), executionId}, {QStringLiteral("lease"), lease}}, authority));
    runSync(client->tool(QStringLiteral("vezivud_profile"), {}, authority));
  };
  bare();
  const double baseline = meanSeconds(baselineRounds, bare);
  QElapsedTimer timer;
  qint64 spent = 0;
  for (auto _ : state) {
    timer.start();
    const std::optional<QByteArray> reply = runSync(gateway->receive(call));
    spent += timer.nsecsElapsed();
    benchmark::DoNotOptimize(reply->size());
  }
  gateway.reset();
  connection.reset();
  state.counters["baseline_ms"] = baseline * 1e3;
  state.counters["ratio"] = double(spent) / 1e9 / double(state.iterations()) / baseline;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  QCoreApplication app(argc, argv);
  bench::StandInProcess running;
  if (!running.start()) {
    std::fprintf(stderr, "the stand-in cloud service did not start\n");
    return 1;
  }
  service = &running;
  CloudConnection connection;
  connection.origin = running.origin;
  connection.trustedCertificates = running.authority;
  cloud = std::make_shared<Cloud>(memoryStore(), connection);
  runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                      QJsonObject{{"email", email}, {"password", "sylvarin-demo"}}));
  // The execution the gateway's calls are pinned to.
  QNetworkAccessManager control;
  {
    QUrl url = running.origin;
    url.setPath(QStringLiteral("/__control/executions/") + executionId);
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(running.authority);
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = control.put(request, QJsonDocument(QJsonObject{{"lease", lease}, {"state", "running"}}).toJson());
    while (!reply->isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    reply->deleteLater();
  }

  benchmark::RegisterBenchmark("Ping/proxy_broker_gateway_vs_socket_pair_echo", PingThroughProxy)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Reply16MiB/broker_proxy_vs_pipe_copy", LargeReplyThroughProxy)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("CloudCall/gateway_vs_two_bare_client_calls", CloudCallThroughGateway)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cloud.reset();
  return 0;
}
