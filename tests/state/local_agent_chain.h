#pragma once

// The application state with every real part of the local agent (the
// runtime, the executor, the cloud tool connection, the local worker, our
// agent program, a real workspace volume) against one stand-in service and
// one stand-in model, signed in and configured for the model; the agent is
// not yet connected and the local worker is off. Taken down in order when it
// goes, leaving no volume or process behind.
#include "app_state_test_support.h"
#include "cloud_test_support.h"
#include "memory_credential_store.h"
#include "modelrelay/stand_in_model.h"
#include "modelrelay/vextrel_bridge.h"
#include "platform/run_sync.h"
#include "stand_in_service.h"
#include "toolconnection/vezivud_mcp_client.h"
#include "volume_test_support.h"
#include "workspace/workspace_isolation.h"
#include "support/notice_text.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace sylvarin::testing {

class LocalAgentChain {
 public:
  // What a restart finds again of an earlier run: the session cookie and the
  // provider key in the keyrings, and the preferences file.
  struct Kept {
    MemoryCredentialStore cloudKeyring;
    MemoryCredentialStore keyring;
    QString preferences;
  };

  // `clock`, when given, is the state's (its waits and retries); the
  // runtime and the tool connection's client keep the system clock.
  LocalAgentChain(StandInService& service, StandInModel& model, std::optional<Kept> kept = std::nullopt,
                  bool automaticallyStartAI = false, Clock* clock = nullptr)
      : service_(service), model_(model) {
    if (kept) {
      cloudKeyring_ = kept->cloudKeyring;
      keyring_ = kept->keyring;
      preferences_ = kept->preferences;
    } else {
      preferences_ = makePrivateDirectory(QStringLiteral("prefs")) + QStringLiteral("/preferences.json");
    }
    cloud_ = service.makeCloud(cloudKeyring_.store());
    defaults_ = std::make_unique<UserDefaults>(preferences_);
    AppState::Makers makers;
    StandInService* stand = &service;
    CredentialStore grants = keyring_.store();
    makers.mcp = [stand, grants] {
      return std::make_unique<VezivudConnection>([stand, grants] {
        VezivudMCPClient::Connection c;
        c.origin = stand->origin();
        c.trustedCertificates = stand->authority();
        return VezivudMCPClient::make(grants, c, QStringLiteral("chain"),
                                      [] { return QDateTime::currentDateTimeUtc(); }, Clock::system());
      });
    };
    makers.credentials = keyring_.store();
    makers.clock = clock;
    VextrelBridgeSettings bridge;
    bridge.extraCertificates = StandInModel::authority();
    auto runtime = std::make_unique<VozaExecutionRuntime>(Clock::system(), ExecutionPartMakers::real(bridge));
    state_ = std::make_unique<AppState>(cloud_.get(), std::move(runtime), automaticallyStartAI, defaults_.get(),
                                        std::move(makers));
  }

  ~LocalAgentChain() {
    if (state_) {
      runSync(state_->shutdown(), std::chrono::seconds(60));
      state_.reset();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    WorkspaceIsolation::unregisterAllForTesting();
    if (!volumesKept_) detachTestVolumes();
  }

  // Ends this run as a killed process would: no quit, the workspace volume
  // left attached and unknown to the next run; returns what the next run
  // finds again.
  Kept end() {
    // Its parts still winding down in this process may hold the tool
    // connection's client, and with it the account's ownership lock, which
    // a killed process's lock would not outlive.
    const std::shared_ptr<VezivudMCPClient> client = state_->mcp().client();
    state_.reset();
    if (client) client->reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    WorkspaceIsolation::unregisterAllForTesting();
    volumesKept_ = true;
    return Kept{cloudKeyring_, keyring_, preferences_};
  }
  LocalAgentChain(const LocalAgentChain&) = delete;
  LocalAgentChain& operator=(const LocalAgentChain&) = delete;

  AppState& state() { return *state_; }

  // Signs in the demo owner and points the agent at the stand-in model with
  // a small project folder as its workspace.
  void signInAndConfigure() {
    runSync(state_->signIn(StandInService::demoEmail, StandInService::demoPassword));
    ASSERT_TRUE(state_->authenticated()) << testing::noticesText(state_->notices()).toStdString();
    const QString project = makePrivateDirectory(QStringLiteral("chain-project"));
    writeFile(project + QStringLiteral("/readme.txt"), "The demo project.\n");
    state_->setConfig(AgentConfiguration{model_.base().toString(), model_.model(), project});
    state_->setModelProvider(sylvarin::ModelProvider::Custom);
    state_->setApiKey(model_.key());
  }

  void connect() {
    runSync(state_->connectAgent(std::nullopt), std::chrono::seconds(60));
    ASSERT_TRUE(state_->agentConnected()) << state_->agentStatus().toStdString();
  }

  // The executions the local executor has finished, in order, next to the
  // state's own handler.
  const QStringList& ended() {
    if (!watching_) {
      watching_ = true;
      VozaLocalExecutor& queue = state_->executor();
      auto installed = queue.ended;
      queue.ended = [this, installed](const QString& id) {
        ended_.append(id);
        if (installed) installed(id);
      };
    }
    return ended_;
  }

 private:
  StandInService& service_;
  StandInModel& model_;
  MemoryCredentialStore cloudKeyring_;
  MemoryCredentialStore keyring_;
  std::shared_ptr<Cloud> cloud_;
  std::unique_ptr<UserDefaults> defaults_;
  QString preferences_;
  std::unique_ptr<AppState> state_;
  bool volumesKept_ = false;
  bool watching_ = false;
  QStringList ended_;
};

}  // namespace sylvarin::testing
