// The cloud client's cookie intake: a sign-in reply whose Set-Cookie headers
// (one per input line) are arbitrary, answered through a fake network
// manager, then the saved session read back by a fresh client over the same
// keyring. Invariants: the client holds at most one cookie, and only the
// service's session cookie for its own host, path "/", Secure and unexpired;
// and what it saved restores exactly the cookie it holds.
#include "cloud/background_call.h"
#include "cloud/cloud_client.h"
#include "cloud/fake_network.h"
#include "cloud/memory_credential_store.h"
#include "fuzz_support.h"
#include "platform/run_sync.h"

#include <QCoreApplication>
#include <QEvent>
#include <QNetworkCookie>

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

std::shared_ptr<Cloud> makeCloud(MemoryCredentialStore& keyring, FakeNetwork* network) {
  CloudConnection connection;
  connection.origin = QUrl(QStringLiteral("https://cloud.test"));
  connection.network = network;
  return std::make_shared<Cloud>(keyring.store(), connection);
}

bool same(const QNetworkCookie& a, const QNetworkCookie& b) {
  return a.name() == b.name() && a.value() == b.value() &&
         a.expirationDate().isValid() == b.expirationDate().isValid() &&
         (!a.expirationDate().isValid() ||
          a.expirationDate().toMSecsSinceEpoch() == b.expirationDate().toMSecsSinceEpoch());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  return 0;
}

// Runs what the input's clients left queued on the event loop (a cancelled
// sleep posts its wake-up, a client its deferred deletions), as a running
// application would, so nothing of one input outlives it.
struct DrainEventLoop {
  ~DrainEventLoop() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const DrainEventLoop drain;
  const QList<QByteArray> lines = fuzz::bytes(data, size).split('\n');
  MemoryCredentialStore keyring;
  auto* network = new FakeNetwork;
  network->handler = [&lines](const SeenRequest&) {
    FakeResponse response = FakeResponse::json(200, R"({"authenticated":true,"csrf":"t","account_id":"a"})");
    for (const QByteArray& line : lines) response.add("Set-Cookie", line);
    return response;
  };
  const std::shared_ptr<Cloud> cloud = makeCloud(keyring, network);
  try {
    runSync(cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")));
  } catch (const RunSyncTimeout&) {
    fuzz::fail("the sign-in reply was not taken in time");
  } catch (const std::exception&) {
  }
  runSync(SerialWorker::credentials().call([] { return true; }));

  const QList<QNetworkCookie> held = cloud->cookies();
  fuzz::check(held.size() <= 1, "more than one cookie held");
  const QDateTime now = QDateTime::currentDateTimeUtc();
  for (const QNetworkCookie& cookie : held) {
    fuzz::check(cookie.name() == Cloud::sessionCookieName.toUtf8() && cookie.domain() == QStringLiteral("cloud.test") &&
                    cookie.path() == QStringLiteral("/") && cookie.isSecure(),
                "a cookie other than the service's session cookie was kept");
    fuzz::check(!cookie.expirationDate().isValid() || cookie.expirationDate() > now, "an expired cookie was kept");
  }
  if (!keyring.item(Cloud::sessionItemKey)) return 0;

  auto* quiet = new FakeNetwork;
  const std::shared_ptr<Cloud> restored = makeCloud(keyring, quiet);
  runSync(restored->restoreStoredSession());
  const QList<QNetworkCookie> back = restored->cookies();
  fuzz::check(back.size() == held.size() && (held.isEmpty() || same(back[0], held[0])),
              "the saved session does not restore the cookie held");
  return 0;
}
