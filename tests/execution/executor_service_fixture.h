#pragma once
// The executor against the stand-in service over the real cloud tool
// connection, as this machine's registered local worker, with the execution
// runtime over stand-in parts and its timers on the harness's manual clock.
// Each test starts from an empty account directory (one home serves the
// whole suite).
#include "../toolconnection/service_fixture.h"
#include "execution/runtime_harness.h"

#include "cloud/account_directory.h"
#include "execution/voza_local_executor.h"
#include "platform/shared_task.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_connection.h"

#include <QDir>

#include <chrono>
#include <memory>

namespace sylvarin::testing {

class ExecutorServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    connectWorker(root, worker, connection);
    if (HasFatalFailure()) return;
    harness.runtime->configuration->root = root;
    harness.runtime->configuration->protectedLocations = QStringList{AgentRuntime::applicationDataRoot()};
    // The stand-in's "next_claim_at" is real time.
    harness.clock.setWall(std::chrono::system_clock::now());
    executor = std::make_unique<VozaLocalExecutor>(harness.runtime.get(), connection.get(), cloud.get(),
                                                   std::chrono::seconds(15), &harness.clock);
    configuration = AgentConfiguration{QStringLiteral("https://models.example/v1"), QStringLiteral("model-x"),
                                       harness.workspace};
  }

  void TearDown() override {
    executor.reset();
    releaseConnection();
    ServiceTest::TearDown();
  }

  // The connection's client holds the account's lock until it is closed and
  // deleted; the next test (or a child process) needs it free.
  void releaseConnection() { sylvarin::testing::releaseConnection(connection); }

  RuntimeHarness harness;
  QString root;
  QString worker;
  std::unique_ptr<VezivudConnection> connection;
  std::unique_ptr<VozaLocalExecutor> executor;
  AgentConfiguration configuration;
};

}  // namespace sylvarin::testing
