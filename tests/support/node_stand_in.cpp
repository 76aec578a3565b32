#include "support/node_stand_in.h"

#include "support/temporary_home.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

namespace sylvarin::testing {

QUrl NodeStandIn::start(const QStringList& arguments, const QString& what) {
  const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
  if (node.isEmpty()) {
    ADD_FAILURE() << "node is not installed";
    return {};
  }
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(node, arguments);
  if (!process_.waitForStarted(30'000)) {
    ADD_FAILURE() << what.toStdString() << " did not start";
    return {};
  }
  QByteArray line;
  while (!line.contains('\n') && process_.waitForReadyRead(30'000)) line += process_.readAllStandardOutput();
  const QByteArray prefix = "listening ";
  if (!line.startsWith(prefix)) {
    ADD_FAILURE() << what.toStdString() << " did not report where it listens: " << line.toStdString();
    return {};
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
  if (!certs.waitForFinished(60'000) || certs.exitCode() != 0) {
    ADD_FAILURE() << "make-certs.sh failed: " << certs.readAllStandardError().toStdString();
    return {};
  }
  return folder;
}

}  // namespace sylvarin::testing
