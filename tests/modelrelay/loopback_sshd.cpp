/*
 * Starts a private sshd for the relay tests and checks that it can be reached. The constructor
 * runs the whole set-up and keeps its result as text, so a test has to look at the problem before
 * using the command. The steps build on each other: keys, then the key lists, a port, both
 * configurations and the wrapper, then the server, and last a real login through the wrapper. The
 * destructor stops the server if one was started.
 */
#include "loopback_sshd.h"

#include "support/temporary_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <optional>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sylvarin::testing {

namespace {

// Runs a program to its end; its standard output, or nothing on failure.
std::optional<QByteArray> run(const QString& program, const QStringList& arguments, int timeoutMs = 30'000) {
  ChildProcess child;
  try {
    child = ChildProcess::start({program, arguments, {QStringLiteral("PATH=/usr/bin:/bin")}, {}});
  } catch (...) {
    return std::nullopt;
  }
  // Closing the child's input gives it end of file, so a program that reads standard input cannot
  // wait for more.
  child.input().reset();
  QByteArray out;
  char buffer[4096];
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    const ssize_t got = ::read(child.output().get(), buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, got);
      continue;
    }
    if (got == 0) break;
    // A negative read counts as no data yet: the loop sleeps and tries again until the time is up.
    // The wait after end of file gets the same limit afresh.
    if (timer.elapsed() > timeoutMs) return std::nullopt;
    QThread::msleep(5);
  }
  if (!child.wait(timeoutMs) || !WIFEXITED(child.status()) || WEXITSTATUS(child.status()) != 0) return std::nullopt;
  return out;
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Port 0 lets the system choose. The probe stops listening when it is destroyed on return, which
// leaves the port for sshd to bind.
quint16 freePort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

}  // namespace

LoopbackSSHD::LoopbackSSHD(const QString& modelUrl) { problem_ = setUp(modelUrl); }

LoopbackSSHD::~LoopbackSSHD() {
  // Set-up can return before sshd is started, and then there is nothing to stop. SIGTERM gets five
  // seconds before SIGKILL, and the last wait collects the process.
  if (server_.valid()) {
    server_.signal(SIGTERM);
    if (!server_.wait(5000)) server_.signal(SIGKILL);
    server_.wait();
  }
}

QString LoopbackSSHD::setUp(const QString& modelUrl) {
  if (!QFile::exists(QStringLiteral("/usr/sbin/sshd"))) return QStringLiteral("/usr/sbin/sshd is missing");
  folder_ = makePrivateDirectory(QStringLiteral("sshd"));
  QDir().mkpath(folder_ + QStringLiteral("/bin"));
  for (const char* key : {"host_ed25519", "id_ed25519"}) {
    if (!run(QStringLiteral("/usr/bin/ssh-keygen"),
             {"-q", "-t", "ed25519", "-N", "", "-C", "sylvarin-test", "-f", folder_ + "/" + key}))
      return QStringLiteral("ssh-keygen failed");
  }
  writeFile(folder_ + "/authorized_keys", readAll(folder_ + "/id_ed25519.pub"));
  // The line starts with the HostKeyAlias of the client configuration, so ssh finds the host key
  // whatever port was chosen.
  writeFile(folder_ + "/known_hosts", "sylvarin-test-sshd " + readAll(folder_ + "/host_ed25519.pub"));
  const passwd* user = ::getpwuid(::geteuid());
  if (!user) return QStringLiteral("no passwd entry");
  // sshd's privilege separation folder, when running as root.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

  const quint16 port = freePort();
  if (port == 0) return QStringLiteral("no free port");
  writeFile(folder_ + "/ssh_config",
            QStringLiteral("Host vextrel-jump vextrel-model\n"
                           "  HostName 127.0.0.1\n"
                           "  Port %1\n"
                           "  User %2\n"
                           "  IdentityFile %3/id_ed25519\n"
                           "  IdentitiesOnly yes\n"
                           "  UserKnownHostsFile %3/known_hosts\n"
                           "  GlobalKnownHostsFile /dev/null\n"
                           "  HostKeyAlias sylvarin-test-sshd\n"
                           "  UpdateHostKeys no\n"
                           "  LogLevel ERROR\n")
                .arg(port)
                .arg(QString::fromLocal8Bit(user->pw_name), folder_)
                .toUtf8());
  // exec replaces the shell with ssh, so a signal sent to the wrapper's pid reaches ssh itself.
  // Mode 0700 makes the script executable for its owner.
  writeFile(folder_ + "/bin/ssh",
            QStringLiteral("#!/bin/sh\nexec /usr/bin/ssh -F %1/ssh_config \"$@\"\n").arg(folder_).toUtf8(), 0700);
  // The folder and the URL are filled in by one arg() call after the port, so a "%20" in the URL
  // is not taken for a placeholder. SetEnv puts the wrapper's folder first in PATH.
  writeFile(folder_ + "/sshd_config",
            QStringLiteral("ListenAddress 127.0.0.1\n"
                           "Port %1\n"
                           "HostKey %2/host_ed25519\n"
                           "PidFile %2/sshd.pid\n"
                           "AuthorizedKeysFile %2/authorized_keys\n"
                           "PubkeyAuthentication yes\n"
                           "PasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\n"
                           "UsePAM no\n"
                           "StrictModes no\n"
                           "PermitRootLogin prohibit-password\n"
                           "AllowAgentForwarding no\n"
                           "AllowTcpForwarding no\n"
                           "X11Forwarding no\n"
                           "PrintMotd no\n"
                           "LogLevel ERROR\n"
                           "SetEnv PATH=%2/bin:/usr/bin:/bin VEXTREL_MODEL_URL=%3\n")
                .arg(port)
                .arg(folder_, modelUrl)
                .toUtf8());
  try {
    // With -D sshd stays in the foreground, so the child's pid is the server's own and the
    // destructor can signal it.
    server_ = ChildProcess::start({QStringLiteral("/usr/sbin/sshd"),
                                   {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"),
                                    folder_ + QStringLiteral("/sshd_config")},
                                   {QStringLiteral("PATH=/usr/bin:/bin")},
                                   folder_});
  } catch (const std::exception& e) {
    return QStringLiteral("sshd did not start: %1").arg(QString::fromLocal8Bit(e.what()));
  }
  server_.input().reset();
  bool listening = false;
  // Up to 500 tries with 10 ms between them, about five seconds when connections are refused at
  // once. The loop ends early if sshd exits.
  for (int i = 0; i < 500 && !listening && server_.running(); ++i) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    listening = probe.waitForConnected(100);
    if (!listening) QThread::msleep(10);
  }
  if (!listening) return QStringLiteral("sshd is not listening");
  // Shell start-up files on the hop may change PATH: the jump hop must find
  // the wrapper.
  const std::optional<QByteArray> found =
      run(sshWrapper(), {"-T", "-o", "BatchMode=yes", "vextrel-jump", "command -v ssh; command -v python3"});
  // ssh returns the status of the last remote command, so a missing python3 ends up here too, just
  // like a failed login.
  if (!found) return QStringLiteral("ssh to the loopback sshd failed");
  if (!found->startsWith((sshWrapper() + "\n").toUtf8()))
    return QStringLiteral("the jump hop finds another ssh: %1").arg(QString::fromUtf8(*found));
  return {};
}

ModelRelayCommand LoopbackSSHD::command(const QString& script, bool persistent) const {
  return ModelRelayCommand::vextrel(script, persistent, sshWrapper(), QStringLiteral("vextrel-jump"),
                                    QStringLiteral("vextrel-model"));
}

}  // namespace sylvarin::testing
