#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace sylvarin::testing {

// One of the project's Node stand-ins (the cloud service, the model
// provider), run for one test: node starts with the server's arguments, which
// include "--port 0" and "--exit-with-stdin", and the server reports where it
// listens in a first line "listening <url>". Going away closes its standard
// input, which ends it; it is killed if it does not end within 10 s.
class NodeStandIn {
 public:
  NodeStandIn() = default;
  NodeStandIn(const NodeStandIn&) = delete;
  NodeStandIn& operator=(const NodeStandIn&) = delete;
  ~NodeStandIn();

  // The reported URL, or an empty one (and a test failure naming `what`) when
  // it did not start.
  QUrl start(const QStringList& arguments, const QString& what);

 private:
  QProcess process_;
};

// Runs the stand-ins' make-certs.sh into a new private folder of the test's
// home named `name`; the folder, or empty (and a test failure) when it failed.
QString makeStandInCertificates(const QString& makeCertsScript, const QString& name);

}  // namespace sylvarin::testing
