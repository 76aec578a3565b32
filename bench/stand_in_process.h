#pragma once
// The stand-in cloud service (tools/cloud) for a benchmark: a fresh throw-away
// CA, the service on a free loopback port with the given extra arguments (a
// seed), stopped when the object goes away.
#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

namespace sylvarin::bench {

struct StandInProcess {
  QTemporaryDir certificates;
  QProcess process;
  QUrl origin;
  QList<QSslCertificate> authority;

  bool start(const QStringList& extra = {}) {
    const QString tools = QStringLiteral(SYLVARIN_CLOUD_STAND_IN_DIR);
    QProcess certs;
    certs.start(tools + QStringLiteral("/make-certs.sh"), {certificates.path() + QStringLiteral("/certs")});
    if (!certs.waitForFinished(60'000) || certs.exitCode() != 0) return false;
    authority = QSslCertificate::fromPath(certificates.path() + QStringLiteral("/certs/ca.pem"));
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStandardPaths::findExecutable(QStringLiteral("node")),
                  QStringList{tools + QStringLiteral("/server.js"), QStringLiteral("--cert"),
                              certificates.path() + "/certs", QStringLiteral("--port"), QStringLiteral("0"),
                              QStringLiteral("--exit-with-stdin")} +
                      extra);
    QByteArray line;
    while (!line.contains('\n') && process.waitForReadyRead(30'000)) line += process.readAllStandardOutput();
    if (!line.startsWith("listening ")) return false;
    origin = QUrl(QString::fromUtf8(line.mid(10).trimmed()));
    return true;
  }
  ~StandInProcess() {
    process.closeWriteChannel();
    if (!process.waitForFinished(10'000)) process.kill();
    process.waitForFinished(10'000);
  }
};

}  // namespace sylvarin::bench
