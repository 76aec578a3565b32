#pragma once

#include "agent/voza_acp_transport.h"
#include "platform/clock.h"

#include <QJsonObject>
#include <QString>

#include <functional>

namespace sylvarin::testing {

// One account and workspace folder for an agent test, with the scripted fake
// agent copied in (so a 0700 clone works) and its scenario written into the
// workspace.
struct AgentFixture {
  AgentFixture();
  QString root;       // the account directory
  QString workspace;  // the agent's working directory (holds scenario.json)
  QString agent;      // the fake agent's executable
  QString launcher;   // the real runtime launcher
  QString key = QStringLiteral("sk-test-4f1c9a7e");

  void scenario(const QJsonObject& scenario) const;
  VozaACPTransport::StartOptions options() const;
  QJsonObject dump() const;  // what the fake agent wrote with {"dump": true}
};

// An executable shell script in a fresh private folder.
QString writeScript(const QString& name, const QByteArray& body);

// Runs the event loop until `done` holds; fails the test after ~20 s. With a
// manual clock and a transport, it also moves that clock 2 ms at a time on
// the transport's queue (the start's wait for the launcher's group).
bool pumpUntil(const std::function<bool()>& done, ManualClock* clock = nullptr,
               VozaACPTransport* transport = nullptr);

// Whether `root`'s runtime.lock can be locked now (the lease is free).
bool leaseIsFree(const QString& root);

}  // namespace sylvarin::testing
