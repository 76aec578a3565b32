/*
 * Runs a Node server as a child process and takes its address from its first line of output.
 * start() blocks until that line is in, and its failures go through one lambda that keeps the
 * reason and returns an empty URL. The certificate script is run to its end in the same blocking
 * way.
 */
#include "support/node_stand_in.h"

#include "support/temporary_home.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

namespace sylvarin::testing {

bool standInsRequired() { return qgetenv("CI") == "true"; }

QUrl NodeStandIn::start(const QStringList& arguments, const QString& what, bool optionalOutsideCi) {
  auto failed = [&](const QString& reason) {
    error_ = reason;
    if (!optionalOutsideCi || standInsRequired()) ADD_FAILURE() << reason.toStdString();
    return QUrl();
  };
  const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
  if (node.isEmpty()) return failed(QStringLiteral("node is not installed, so %1 cannot run").arg(what));
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(node, arguments);
  if (!process_.waitForStarted(30'000)) return failed(QStringLiteral("%1 did not start").arg(what));
  // The line may arrive in pieces, gathered here up to the newline. The 30 s bound each wait, not
  // the whole; an exit or a silence ends the loop too, and the prefix check judges what came.
  QByteArray line;
  while (!line.contains('\n') && process_.waitForReadyRead(30'000)) line += process_.readAllStandardOutput();
  const QByteArray prefix = "listening ";
  if (!line.startsWith(prefix)) {
    return failed(QStringLiteral("%1 did not report where it listens: %2").arg(what, QString::fromUtf8(line)));
  }
  return QUrl(QString::fromUtf8(line.mid(prefix.size()).trimmed()));
}

NodeStandIn::~NodeStandIn() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.closeWriteChannel();
  if (!process_.waitForFinished(10'000)) {
    process_.kill();
    process_.waitForFinished(10'000);
  }
}

QString makeStandInCertificates(const QString& makeCertsScript, const QString& name) {
  const QString folder = makePrivateDirectory(name);
  QProcess certs;
  certs.start(makeCertsScript, {folder});
  // False also when the script could not start, so the exit code is read only after it has
  // finished.
  if (!certs.waitForFinished(60'000) || certs.exitCode() != 0) {
    ADD_FAILURE() << "make-certs.sh failed: " << certs.readAllStandardError().toStdString();
    return {};
  }
  return folder;
}

}  // namespace sylvarin::testing
