// Restarts after SIGKILL with real processes: a driver runs the application
// state with every real part of the local agent (our agent program, a real
// workspace volume) against the stand-in service and the stand-in model, and
// is killed at varied moments of its restored session's start (at once,
// while the session is restored, while the workspace volume is prepared,
// while the tool connection is minted, once connected). The next start finds
// the killed run's volume still attached, its session cookie, key and local
// running switch, and must connect its agent by itself: a connection request
// reaches the service within a bound, every time.
//
// Each round kills one run at one moment of the table (shifted a little on
// later passes) and checks the next start; SYLVARIN_RESTART_ROUNDS sets their
// number (two passes by default). Before the volume store waited for a killed
// run's helpers to leave its volume, about one start in twenty failed here.
#include "app_state_test_support.h"
#include "modelrelay/stand_in_model.h"
#include "stand_in_service.h"
#include "volume_test_support.h"
#include "workspace/workspace_volume_store.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <unistd.h>

namespace sylvarin {
namespace {

using testing::StandInModel;
using testing::StandInService;
using testing::waitUntil;

class RestartCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(model.started());
    authority = testing::makePrivateDirectory(QStringLiteral("restart-crash")) + QStringLiteral("/ca.pem");
    QFile pem(authority);
    ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
    for (const QSslCertificate& certificate : service.authority()) pem.write(certificate.toPem());
    pem.close();
  }

  void TearDown() override {
    // The killed runs' agent programs and helpers, then their volume.
    for (const pid_t group : groups) ::kill(-group, SIGKILL);
    QThread::msleep(100);
    testing::detachTestVolumes();
  }

  struct Run {
    bool killed = false;
    QList<QJsonObject> lines;
    QString stderrText;
    qint64 elapsed = 0;
    QJsonObject last() const { return lines.isEmpty() ? QJsonObject() : lines.last(); }
  };

  // One driver process in a process group of its own. `kill` sees each line
  // it prints and returns the delay after which to kill it, or -1.
  Run drive(const QString& mode, const std::function<int(const QJsonObject&)>& kill = {}) {
    QProcess child;
    child.setChildProcessModifier([] { ::setsid(); });
    child.start(QStringLiteral(SYLVARIN_RESTART_CRASH_DRIVER),
                {service.origin().toString(), authority, model.base().toString(), model.model(), model.key(),
                 StandInModel::authorityFile(), mode});
    EXPECT_TRUE(child.waitForStarted());
    groups.append(pid_t(child.processId()));
    QElapsedTimer clock;
    clock.start();
    Run run;
    std::optional<qint64> killAt;
    if (kill) {
      const int now = kill(QJsonObject{{"started", true}});
      if (now >= 0) killAt = now;
    }
    const bool ended = waitUntil(
        [&] {
          while (child.canReadLine()) {
            const QJsonObject line = QJsonDocument::fromJson(child.readLine().trimmed()).object();
            run.lines.append(line);
            if (kill && !killAt) {
              const int delay = kill(line);
              if (delay >= 0) killAt = clock.elapsed() + delay;
            }
          }
          if (killAt && clock.elapsed() >= *killAt && child.state() != QProcess::NotRunning) child.kill();
          return child.state() == QProcess::NotRunning;
        },
        90000);
    EXPECT_TRUE(ended);
    if (!ended) {
      child.kill();
      child.waitForFinished();
    }
    while (child.canReadLine()) run.lines.append(QJsonDocument::fromJson(child.readLine().trimmed()).object());
    run.killed = child.exitStatus() == QProcess::CrashExit;
    run.stderrText = QString::fromUtf8(child.readAllStandardError()).right(2000);
    run.elapsed = clock.elapsed();
    return run;
  }

  int mints() {
    int count = 0;
    for (const QJsonValue& entry : service.log()) {
      const QJsonObject e = entry.toObject();
      if (e.value("method").toString() == QLatin1String("POST") &&
          e.value("path").toString() == QLatin1String("/api/native/connection"))
        ++count;
    }
    return count;
  }

  // What a failed round left: the run's lines, its error output, and the
  // processes and mounts of the chain that are still there.
  static std::string text(const Run& run) {
    QByteArray out;
    for (const QJsonObject& line : run.lines) out += QJsonDocument(line).toJson(QJsonDocument::Compact) + ' ';
    QProcess ps;
    ps.start(QStringLiteral("/bin/ps"), {QStringLiteral("-eo"), QStringLiteral("pid,pgid,stat,etimes,args")});
    ps.waitForFinished(10000);
    QByteArray left;
    for (const QByteArray& line : ps.readAllStandardOutput().split('\n'))
      if (line.contains("fuse2fs") || line.contains("voza") || line.contains("sylvarin-") ||
          line.contains("restart-crash"))
        left += line + '\n';
    QByteArray mounts;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (table.open(QIODevice::ReadOnly))
      for (const QByteArray& line : table.readAll().split('\n'))
        if (line.contains("fuse")) mounts += line + '\n';
    return out.toStdString() + " | " + run.stderrText.toStdString() + "\nprocesses:\n" + left.toStdString() +
           "mounts:\n" + mounts.toStdString();
  }

  StandInService service;
  StandInModel model;
  QString authority;
  QList<pid_t> groups;
};

TEST_F(RestartCrash, ARestartAfterAKillAtAnyMomentConnectsItsAgentWithThePreviousVolumeAttached) {
  const Run first = drive(QStringLiteral("first"));
  ASSERT_TRUE(first.killed) << text(first);
  const QString mount = first.last().value("workspace").toString();
  ASSERT_FALSE(mount.isEmpty()) << text(first);
  ASSERT_TRUE(WorkspaceVolumeStore::isMounted(mount));

  // When to kill a restarted run: on the line it prints (its start, or the
  // agent's status it reports), after a delay in milliseconds.
  struct Moment {
    const char* name;
    const char* status;  // nullptr: the process start
    int delay;
  };
  const Moment moments[] = {
      {"at once", nullptr, 0},
      {"while the session is restored", nullptr, 120},
      {"as the connect begins", "Starting AI...", 0},
      {"as the volume is prepared", "Preparing workspace...", 0},
      {"while the volume is prepared", "Preparing workspace...", 40},
      {"as the connection is minted", "Connecting...", 0},
      {"while the connection is minted", "Connecting...", 30},
      {"once connected", "Ready", 0},
  };
  const int size = int(std::size(moments));
  const int rounds = qEnvironmentVariableIsSet("SYLVARIN_RESTART_ROUNDS")
                         ? qEnvironmentVariableIntValue("SYLVARIN_RESTART_ROUNDS")
                         : 2 * size;
  qint64 slowest = 0;
  for (int round = 0; round < rounds; ++round) {
    const Moment& moment = moments[round % size];
    // Later passes over the table shift the moment a little.
    const int jitter = (round / size) * 17 % 90;
    SCOPED_TRACE(std::string(moment.name) + ", round " + std::to_string(round));
    const Run killed = drive(QStringLiteral("restart"), [&](const QJsonObject& line) {
      if (!moment.status) return line.contains("started") ? moment.delay + jitter : -1;
      return line.value("status").toString() == QLatin1String(moment.status) ? moment.delay + jitter : -1;
    });
    ASSERT_TRUE(killed.killed) << text(killed);

    const int before = mints();
    const Run next = drive(QStringLiteral("restart"));
    // The run kills itself once its agent is connected; the service saw it mint.
    EXPECT_TRUE(next.killed) << text(next);
    EXPECT_EQ(next.last().value("connected").toBool(), true) << text(next);
    EXPECT_EQ(mints() - before, 1) << text(next);
    slowest = std::max(slowest, next.elapsed);
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "slowest connecting restart: " << slowest << " ms\n";
}

}  // namespace
}  // namespace sylvarin
