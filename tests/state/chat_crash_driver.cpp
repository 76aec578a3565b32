// One run of the application state for the chat's crash matrix: signs in to
// the stand-in service, then sends or deletes, and kills itself with SIGKILL
// when the named step of the send or the deletion is done.
//   chat-crash-driver ORIGIN CA-FILE MODE STEP ARGUMENT
// MODE is "send" (a new conversation with the staged file ARGUMENT and the
// text "Crash test message."), "resend" (whatever the acceptance restored:
// the pending message, or the composer's draft), or "delete" (the
// conversation ARGUMENT, again after a restart). STEP is a step name or "-".
// Prints one JSON object of the state at the end and exits 0; 1 with the
// error text when it cannot sign in.
#include "../cloud/memory_credential_store.h"
#include "app_state_test_support.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"
#include "support/notice_text.h"

#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QSslCertificate>

#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

void print(const QJsonObject& object) {
  const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
  std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList a = app.arguments();
  if (a.size() != 6) return 64;
  const QString mode = a[3];
  const QString step = a[4];
  const QString argument = a[5];

  MemoryCredentialStore cloudKeyring;
  Cloud::Connection link;
  link.origin = QUrl(a[1]);
  link.trustedCertificates = QSslCertificate::fromPath(a[2]);
  Cloud cloud(cloudKeyring.store(), link);
  UserDefaults defaults(qEnvironmentVariable("HOME") + QStringLiteral("/crash-driver-preferences.json"));
  auto recorder = std::make_shared<Recorder>();
  ManualClock clock;
  AppState::Makers makers;
  makers.mcp = [recorder] { return std::make_unique<RecordingConnection>(recorder); };
  makers.desktop = [&clock](Cloud* root) { return std::make_unique<DesktopWorker>(root, clock); };
  makers.executor = [recorder](VozaExecutionRuntime*, VezivudConnection*, Cloud*) {
    return std::make_unique<RecordingExecutor>(recorder);
  };
  makers.audio = [recorder] { return std::make_unique<RecordingAudio>(recorder); };
  makers.clock = &clock;
  makers.chatBoundary = [step](const QString& name) {
    if (name == step) ::raise(SIGKILL);
  };
  AppState state(&cloud, std::make_unique<RecordingRuntime>(recorder), false, &defaults, std::move(makers));

  runSync(state.signIn(QStringLiteral("owner@sylvarin.test"), QStringLiteral("sylvarin-demo")));
  if (!state.authenticated()) {
    print({{"error", testing::noticesText(state.notices())}});
    return 1;
  }
  const QString accepted = testing::noticeOf(state.notices(), NoticeOwner::onPage(Page::Chat));
  // The tool connection outlives a restart, as the program's does.
  QFile saved(qEnvironmentVariable("HOME") + QStringLiteral("/crash-driver-connection.txt"));
  try {
    if (saved.open(QIODevice::ReadOnly)) {
      recorder->verified = QString::fromUtf8(saved.readAll());
    } else {
      const QJsonObject minted = runSync(cloud.json(QStringLiteral("/api/native/connection"), QStringLiteral("POST"),
                                                    QJsonObject{{"installation", randomUuidString()}}));
      recorder->verified = minted.value("connection_id").toString();
      if (!saved.open(QIODevice::WriteOnly) || saved.write(recorder->verified->toUtf8()) < 0) return 1;
    }
    saved.close();
  } catch (const std::exception& e) {
    print({{"error", QString::fromUtf8(e.what())}});
    return 1;
  }
  state.setAgentConnected(true);

  if (mode == QLatin1String("send")) {
    state.newChat(QStringLiteral("wendrel"));
    runSync(state.attachments().add(QStringList{argument}, std::nullopt));
    state.setChatInput(QStringLiteral("Crash test message."));
    runSync(state.sendChat(std::nullopt), std::chrono::seconds(60));
  } else if (mode == QLatin1String("resend")) {
    if (state.pendingChat() || !state.chatInput().isEmpty()) {
      state.setNotices({});
      runSync(state.sendChat(std::nullopt), std::chrono::seconds(60));
    }
  } else if (mode == QLatin1String("delete")) {
    runSync(state.refreshChats());
    runSync(state.deleteChat(argument, std::nullopt), std::chrono::seconds(60));
  }
  print({{"account", state.account()},
         {"accepted", accepted},
         {"error", testing::noticesText(state.notices())},
         {"pending", bool(state.pendingChat())},
         {"input", state.chatInput()},
         {"new_draft", state.chatDrafts().value(QStringLiteral("new"))},
         {"deleted", state.deletedChats().contains(argument)},
         {"receipts", int(state.pendingChatDeletes().size())}});
  // The heartbeat and the services are not wound down: the process ends here.
  std::_Exit(0);
}
