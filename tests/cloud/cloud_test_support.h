#pragma once

#include "cloud/background_call.h"
#include "cloud/cloud_client.h"
#include "cloud/sylvarin_error.h"
#include "fake_network.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace sylvarin::testing {

// A root client over a fake network, origin https://cloud.test.
struct FakeCloud {
  MemoryCredentialStore keyring;
  FakeNetwork* network = new FakeNetwork;
  std::shared_ptr<Cloud> cloud;

  FakeCloud() {
    CloudConnection connection;
    connection.origin = QUrl(QStringLiteral("https://cloud.test"));
    connection.network = network;
    cloud = std::make_shared<Cloud>(keyring.store(), connection);
  }

  // Signs in through a faked login reply: account "acct-1", token "tok-1".
  void signIn(const QString& account = QStringLiteral("acct-1")) {
    auto previous = network->handler;
    network->handler = [account](const SeenRequest&) {
      FakeResponse r = FakeResponse::json(
          200, QStringLiteral(R"({"authenticated":true,"csrf":"tok-1","account_id":"%1"})").arg(account).toUtf8());
      r.add("Set-Cookie", "__Host-vezivud_session=s1; Path=/; Secure; HttpOnly");
      return r;
    };
    runSync(cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")));
    network->handler = previous;
  }
};

// Waits until every queued keyring write has run.
inline void drainCredentialWorker() {
  runSync(SerialWorker::credentials().call([] { return true; }));
}

// The text of the SylvarinError `work` throws; "" when it succeeds.
inline QString errorText(const std::function<void()>& work) {
  try {
    work();
  } catch (const SylvarinError& error) {
    return error.description();
  }
  return QString();
}

}  // namespace sylvarin::testing
