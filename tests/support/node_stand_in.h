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
  // it did not start. With `optionalOutsideCi`, a stand-in that cannot start
  // fails the test only under CI (standInsRequired()); elsewhere the caller
  // skips with `error()`.
  QUrl start(const QStringList& arguments, const QString& what, bool optionalOutsideCi = false);
  const QString& error() const { return error_; }

 private:
  QProcess process_;
  QString error_;
};

// Whether this run is under CI (the environment has CI=true), where every
// stand-in a test needs must start.
bool standInsRequired();

// In a test body: a stand-in (anything with started() and error()) that did
// not start fails the test under CI and skips it elsewhere, with the reason.
#define SYLVARIN_REQUIRE_STAND_IN(standIn)                                                        \
  do {                                                                                            \
    if (!(standIn).started()) {                                                                   \
      if (::sylvarin::testing::standInsRequired()) FAIL() << (standIn).error().toStdString();   \
      GTEST_SKIP() << (standIn).error().toStdString() << " (outside CI this skips)";            \
    }                                                                                             \
  } while (false)

// Runs the stand-ins' make-certs.sh into a new private folder of the test's
// home named `name`; the folder, or empty (and a test failure) when it failed.
QString makeStandInCertificates(const QString& makeCertsScript, const QString& name);

}  // namespace sylvarin::testing
