// One run of the application state with every real part of the local agent,
// for the restart crash test: the runtime, the executor, the tool connection,
// our agent program and a real workspace volume, against the stand-in service
// and the stand-in model. The keyrings and the preferences are files under
// HOME, so that what one run saved the next one finds again.
//   restart-crash-driver ORIGIN CA-FILE MODEL-BASE MODEL MODEL-KEY MODEL-CA MODE
// MODE "first": signs in, configures the custom model with a small project
// folder, connects the agent and switches local running on; prints
// {"workspace": MOUNT} and kills itself with SIGKILL, the volume attached.
// MODE "restart": restores the saved session with the automatic start, as the
// program does; prints {"status": TEXT} on every change of the agent's status
// and, once the agent is connected, {"connected": true, ...} and kills itself
// with SIGKILL. After 60 s without a connection it prints {"connected": false,
// ...} with the state it was left in and exits 0.
#include "app_state_test_support.h"
#include "support/notice_text.h"
#include "modelrelay/vextrel_bridge.h"
#include "platform/private_directory.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "toolconnection/vezivud_mcp_client.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSslCertificate>

#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>

using namespace sylvarin;

namespace {

void print(const QJsonObject& object) {
  const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
  std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A keyring kept in one file (values in base 64), written whole on every change.
CredentialStore fileStore(const QString& path) {
  auto mutex = std::make_shared<std::mutex>();
  auto load = [path] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
  };
  auto store = [path](const QJsonObject& items) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw SylvarinError::message(QStringLiteral("Could not save the keyring."));
    file.write(QJsonDocument(items).toJson(QJsonDocument::Compact));
    if (!file.commit()) throw SylvarinError::message(QStringLiteral("Could not save the keyring."));
  };
  CredentialStore s;
  s.read = [mutex, load](const QString& key) -> std::optional<QByteArray> {
    std::lock_guard guard(*mutex);
    const QJsonObject items = load();
    if (!items.contains(key)) return std::nullopt;
    return QByteArray::fromBase64(items.value(key).toString().toLatin1());
  };
  s.save = [mutex, load, store](const QString& key, const QByteArray& data) {
    std::lock_guard guard(*mutex);
    QJsonObject items = load();
    items.insert(key, QString::fromLatin1(data.toBase64()));
    store(items);
  };
  s.remove = [mutex, load, store](const QString& key) {
    std::lock_guard guard(*mutex);
    QJsonObject items = load();
    items.remove(key);
    try {
      store(items);
    } catch (...) {
    }
  };
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList a = app.arguments();
  if (a.size() != 8) return 64;
  const QString mode = a[7];
  const QString home = qEnvironmentVariable("HOME");

  Cloud::Connection link;
  link.origin = QUrl(a[1]);
  link.trustedCertificates = QSslCertificate::fromPath(a[2]);
  Cloud cloud(fileStore(home + QStringLiteral("/restart-driver-cloud-keyring.json")), link);
  UserDefaults defaults(home + QStringLiteral("/restart-driver-preferences.json"));
  const CredentialStore keyring = fileStore(home + QStringLiteral("/restart-driver-keyring.json"));

  AppState::Makers makers;
  const QUrl origin = *link.origin;
  const QList<QSslCertificate> authority = link.trustedCertificates;
  makers.mcp = [origin, authority, keyring] {
    return std::make_unique<VezivudConnection>([origin, authority, keyring] {
      VezivudMCPClient::Connection c;
      c.origin = origin;
      c.trustedCertificates = authority;
      return VezivudMCPClient::make(keyring, c, QStringLiteral("restart"),
                                    [] { return QDateTime::currentDateTimeUtc(); }, Clock::system());
    });
  };
  makers.credentials = keyring;
  VextrelBridgeSettings bridge;
  bridge.extraCertificates = QSslCertificate::fromPath(a[6]);
  auto runtime = std::make_unique<VozaExecutionRuntime>(Clock::system(), ExecutionPartMakers::real(bridge));
  const bool restarting = mode == QLatin1String("restart");
  AppState state(&cloud, std::move(runtime), restarting, &defaults, std::move(makers));

  const auto snapshot = [&state] {
    return QJsonObject{{"connected", state.agentConnected()},
                       {"connecting", state.agentConnecting()},
                       {"authenticated", state.authenticated()},
                       {"loaded", bool(state.workspace())},
                       {"status", state.agentStatus()},
                       {"error", testing::noticesText(state.notices())},
                       {"worker", state.workerEnabled()},
                       {"workspace", state.config().workspace}};
  };

  if (!restarting) {
    runSync(state.signIn(QStringLiteral("owner@sylvarin.test"), QStringLiteral("sylvarin-demo")));
    if (!state.authenticated()) {
      print({{"error", testing::noticesText(state.notices())}});
      return 1;
    }
    const QString project = home + QStringLiteral("/restart-project");
    makePrivateDirectories(project);
    QFile readme(project + QStringLiteral("/readme.txt"));
    if (!readme.open(QIODevice::WriteOnly) || readme.write("The demo project.\n") < 0) return 1;
    readme.close();
    state.setConfig(AgentConfiguration{a[3], a[4], project});
    state.setModelProvider(sylvarin::ModelProvider::Custom);
    state.setApiKey(a[5]);
    runSync(state.connectAgent(std::nullopt), std::chrono::seconds(60));
    if (!state.agentConnected()) {
      print(snapshot());
      return 1;
    }
    state.setWorkerEnabled(true);
    // The switch reaches the disk from the preferences' own thread; the kill
    // comes after it landed, as a crash later in the run would.
    defaults.flush();
    print(snapshot());
    ::raise(SIGKILL);
  }

  QString shown;
  QObject::connect(&state, &AppState::changed, &state, [&](AppState::Field) {
    if (state.agentStatus() == shown) return;
    shown = state.agentStatus();
    print({{"status", shown}});
  });
  spawn(state.restore());
  const bool connected =
      testing::waitUntil([&] { return state.agentConnected() && !state.agentConnecting(); }, 60000);
  print(snapshot());
  if (connected) ::raise(SIGKILL);
  return 0;
}
