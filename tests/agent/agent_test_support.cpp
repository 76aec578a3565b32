/*
 * Prepares the folders, program and waits an agent test needs. The fixture's constructor puts an
 * executable copy of the fake agent into a private folder and writes an empty scenario; a test may
 * replace the scenario before it starts a transport with options(), and dump() later reads the
 * agent's record from the same workspace. pumpUntil() runs the Qt event loop in between.
 */
#include "agent_test_support.h"

#include "support/temporary_home.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace sylvarin::testing {

AgentFixture::AgentFixture()
    : root(makePrivateDirectory(QStringLiteral("account"))),
      workspace(makePrivateDirectory(QStringLiteral("workspace"))),
      launcher(QStringLiteral(SYLVARIN_RUNTIME_LAUNCHER_PATH)) {
  const QString programs = makePrivateDirectory(QStringLiteral("programs"));
  agent = programs + QStringLiteral("/fake-agent");
  QFile source(QStringLiteral(SYLVARIN_FAKE_AGENT_PATH));
  EXPECT_TRUE(source.open(QIODevice::ReadOnly));
  writeFile(agent, source.readAll(), 0700);
  scenario(QJsonObject());
}

void AgentFixture::scenario(const QJsonObject& scenario) const {
  writeFile(workspace + QStringLiteral("/scenario.json"), QJsonDocument(scenario).toJson(QJsonDocument::Compact));
}

VozaACPTransport::StartOptions AgentFixture::options() const {
  VozaACPTransport::StartOptions options;
  options.executable = agent;
  options.launcher = launcher;
  options.root = root;
  options.configuration = AgentConfiguration{QStringLiteral("http://127.0.0.1:9/v1"), QStringLiteral("model-a"), workspace};
  options.key = key;
  options.contextLimit = 131072;
  options.hostTools = true;
  return options;
}

QJsonObject AgentFixture::dump() const {
  QFile file(workspace + QStringLiteral("/dump.json"));
  // A missing dump and one that does not parse both come back as an empty object.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

QString writeScript(const QString& name, const QByteArray& body) {
  const QString path = makePrivateDirectory(QStringLiteral("script")) + QLatin1Char('/') + name;
  writeFile(path, body, 0700);
  return path;
}

bool pumpUntil(const std::function<bool()>& done, ManualClock* clock, VozaACPTransport* transport) {
  for (int round = 0; round < 20000; ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Rounds 3, 7, 11 and so on advance the clock, so a full run of 20,000 rounds adds 5,000
    // steps, or 10 s of manual time.
    if (clock && transport && round % 4 == 3) transport->runOnQueue([clock] { clock->advance(std::chrono::milliseconds(2)); });
  }
  ADD_FAILURE() << "condition not reached";
  return false;
}

bool leaseIsFree(const QString& root) {
  const int fd = ::open(QFile::encodeName(root + QStringLiteral("/runtime.lock")).constData(), O_RDWR | O_CLOEXEC);
  // A lock file that cannot be opened, such as one not yet made, counts as a free lease.
  if (fd < 0) return true;
  // The attempt does not block, and closing the descriptor gives back a lock obtained here.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace sylvarin::testing
