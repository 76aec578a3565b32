// The program the crash tests kill: the application state offscreen, signed
// in to the stand-in, with the real tool connection (its grant kept in files
// of the home, so a second run resumes it) and the real local worker. It
// runs one Mail request and SIGKILLs itself at the named point:
//   mailreview-crash-child <origin> <ca.pem> start|stop|revise|approve <point|none> [draft-json]
// Points: saved, replied (start, stop, revise); recorded, replied (approve).
// Prints "ok" or "error: <text>" and exits 0 or 1.
#include "platform/spawn.h"
#include "state/app_state.h"
#include "cloud/account_directory.h"
#include "mailreview/views/mail_draft_actions.h"
#include "mailreview/native_mail_review.h"
#include "platform/run_sync.h"
#include "platform/user_defaults.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_mcp_client.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace sylvarin;

namespace {

// Stands in for the real executor with no collaborators: stopping finishes at once, and resetting
// or preparing does nothing, so no voice work takes part in a crash run.
class QuietExecutor : public VozaLocalExecutor {
 public:
  QuietExecutor() : VozaLocalExecutor(nullptr, nullptr, nullptr) {}
  QCoro::Task<> stop(bool) override { co_return; }
  void reset() override {}
  void prepare(const QString&) override {}
};

// Closing completes immediately and retirement returns a default task, so the state can be torn
// down without a real runtime.
class QuietRuntime : public VozaExecutionRuntime {
 public:
  QCoro::Task<> close() override { co_return; }
  SharedTask<void> beginRetirement() override { return SharedTask<void>(); }
};

// Items as files of the home, so the grant outlives the process.
CredentialStore fileStore(const QString& folder) {
  QDir().mkpath(folder);
  auto path = [folder](const QString& key) {
    // The file name is the SHA-256 of the key in hex. Keys may then hold characters a file name
    // cannot, and a second run finds the same file for the same key.
    return folder + u'/' + QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
  };
  CredentialStore store;
  store.read = [path](const QString& key) -> std::optional<QByteArray> {
    QFile f(path(key));
    // A file that cannot be opened reads as no stored item, which is the normal case on a first
    // run.
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll();
  };
  store.save = [path](const QString& key, const QByteArray& data) {
    QFile f(path(key));
    // Truncating first matters when the new value is shorter, as the end of the old one would
    // otherwise remain.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(data);
  };
  store.remove = [path](const QString& key) { QFile::remove(path(key)); };
  return store;
}

// SIGKILL cannot be caught, so no destructor or buffered write runs after it and the next run sees
// only what was already stored at that step. A name that matches no step, such as "none", lets the
// run finish.
void die(const QString& step, const QString& at) {
  if (step == at) ::kill(::getpid(), SIGKILL);
}

int finish(const QString& error) {
  if (error.isEmpty()) {
    std::printf("ok\n");
  } else {
    std::printf("error: %s\n", error.toUtf8().constData());
  }
  // The result is flushed here so that it reaches a reading parent even when stdout is a pipe and
  // therefore buffered.
  std::fflush(stdout);
  return error.isEmpty() ? 0 : 1;
}

// Declared ahead so that main can call it; the definition below must stay in the unnamed namespace
// to be the same function.
int scenario(QApplication& application);

}  // namespace

int main(int argc, char** argv) {
  // Must be set before QApplication is constructed, because that is when the platform plugin is
  // chosen.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // The state and cloud are locals of scenario, so they are gone when it returns, while the
  // application still exists to deliver what they queued.
  const int status = scenario(application);
  // As the program does: the state's teardown cancelled its waits, which end
  // from queued calls.
  deliverQueuedWork();
  return status;
}

namespace {

int scenario(QApplication& application) {
  const QStringList args = application.arguments();
  // The program name and four arguments are required; the draft is optional. Too few exit with 2
  // and print nothing, which differs from a failed run's 1.
  if (args.size() < 5) return 2;
  const QUrl origin(args.at(1));
  const QList<QSslCertificate> authority = QSslCertificate::fromPath(args.at(2));
  const QString scenario = args.at(3);
  const QString at = args.at(4);
  const QString home = QDir::homePath();

  CloudConnection connection;
  connection.origin = origin;
  connection.trustedCertificates = authority;
  Cloud cloud(fileStore(home + QStringLiteral("/session")), connection);
  UserDefaults defaults(home + QStringLiteral("/preferences.json"));
  AppState::Makers makers;
  const CredentialStore grants = fileStore(home + QStringLiteral("/grants"));
  // The origin, certificates and store are copied into both lambdas, so a client can be made
  // whenever the connection asks for one. They all share the same grants folder.
  makers.mcp = [origin, authority, grants] {
    return std::make_unique<VezivudConnection>([origin, authority, grants] {
      VezivudMCPClient::Connection c;
      c.origin = origin;
      c.trustedCertificates = authority;
      return VezivudMCPClient::make(grants, c, QStringLiteral("crash"), [] { return QDateTime::currentDateTimeUtc(); },
                                    Clock::system());
    });
  };
  makers.executor = [](VozaExecutionRuntime*, VezivudConnection*, Cloud*) { return std::make_unique<QuietExecutor>(); };
  AppState state(&cloud, std::make_unique<QuietRuntime>(), false, &defaults, std::move(makers));
  try {
    runSync(state.signIn(QStringLiteral("owner@sylvarin.test"), QStringLiteral("sylvarin-demo")), std::chrono::seconds(30));
    // A sign-in can fail without throwing, so the state is checked and its notices become the
    // error text.
    if (!state.authenticated()) return finish(Notices::joined(state.notices().all()));
    const QString directory = AgentRuntime::accountDirectory(state.account());
    const QString marker = home + QStringLiteral("/connected");
    std::shared_ptr<Cloud> scoped = state.sessionCloud();
    // The marker tells a first run from a resumed one. The first connects with the session's
    // cloud, the worker id and the Mail scope; a later one passes none of these and relies on the
    // grant kept in the home.
    if (!QFile::exists(marker)) {
      runSync(state.mcp().connect(state.email(), scoped.get(), LocalWorkerIdentity::load(directory), false,
                                  QSet<QString>{QStringLiteral("vezivud:mail:read")}));
      // Written only after connect has returned, since an exception would skip it. A run that
      // failed earlier thus makes a full connection next time. Its existence is the whole signal,
      // so it stays empty.
      QFile f(marker);
      f.open(QIODevice::WriteOnly);
    } else {
      runSync(state.mcp().connect(state.email(), nullptr, std::nullopt, false, {}));
    }
    // The connection was made directly on mcp(), so the state is told by hand. nativeMailTarget
    // refuses while the agent does not count as connected.
    state.setAgentConnected(true);
    state.setAgentStatus(QStringLiteral("Ready"));
    const std::optional<QUuid> session = state.sessionToken();
    // Answers whether the run still belongs to the same sign-in: it turns false on sign-out or
    // when the cloud is bound to another session.
    auto current = [&state, scoped] {
      return state.authenticated() && scoped->boundSession() == state.sessionToken();
    };

    if (scenario == QLatin1String("start")) {
      NativeMailReview review(scoped, state.account(), QStringLiteral("gmail"));
      // Set before the first call on the review, so that no step can pass unobserved.
      review.observer = [at](const QString& step) { die(step, at); };
      if (!runSync(review.read(current))) return finish(review.error());
      // The target is taken after the review has been read and right before the change, and
      // targetCurrent holds its own copy to check again during the change.
      const AppState::MailTarget target = runSync(state.nativeMailTarget(session));
      auto targetCurrent = [&state, target] { return state.nativeMailTargetIsCurrent(target); };
      const bool accepted = runSync(review.change(true, target.payload, targetCurrent, current));
      return finish(accepted ? QString() : review.error());
    }
    if (scenario == QLatin1String("stop")) {
      NativeMailReview review(scoped, state.account(), QStringLiteral("gmail"));
      review.observer = [at](const QString& step) { die(step, at); };
      if (!runSync(review.read(current))) return finish(review.error());
      // Stopping needs no worker, so there is no target payload and the session check fills both
      // places.
      const bool accepted = runSync(review.change(false, std::nullopt, current, current));
      return finish(accepted ? QString() : review.error());
    }

    // value(5) gives an empty string when the argument is absent, and parsing that yields an empty
    // object instead of failing.
    const QJsonObject draft = QJsonDocument::fromJson(args.value(5).toUtf8()).object();
    const QJsonObject sending{{"connected", true}, {"email", "owner@sylvarin.test"}, {"configured", true}};
    MailDraftActions actions(state, scoped, draft, sending, true, {});
    // Both observers get the same point name, and only the one whose action runs can reach it.
    actions.approvalObserver = [at](const QString& step) { die(step, at); };
    actions.revisionObserver = [at](const QString& step) { die(step, at); };
    // Loads any saved revision before acting, so that pendingRevision() below can hand regenerate
    // the one a killed run left behind.
    actions.readPendingRevision();
    if (scenario == QLatin1String("approve")) {
      runSync(actions.action(QStringLiteral("approve"), std::nullopt));
    } else {
      actions.setComment(QStringLiteral("Shorter, please."));
      runSync(actions.action(QStringLiteral("regenerate"), actions.pendingRevision()));
    }
    // The action reports its failure through error(), so returning from runSync is not yet
    // success.
    return finish(actions.error());
  } catch (const std::exception&) {
    return finish(AppState::describe(std::current_exception()));
  }
}

}  // namespace
