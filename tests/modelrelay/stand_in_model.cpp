#include "stand_in_model.h"

#include "support/node_stand_in.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace sylvarin::testing {

namespace {

// The script runs on the first call only. The server and the requests' trust settings must name
// the same folder, or the TLS handshake fails.
QString certificateFolder() {
  static const QString folder =
      makeStandInCertificates(QStringLiteral(SYLVARIN_CLOUD_STAND_IN_DIR "/make-certs.sh"), QStringLiteral("model-certs"));
  return folder;
}

}  // namespace

QString StandInModel::authorityFile() { return certificateFolder() + QStringLiteral("/ca.pem"); }

QList<QSslCertificate> StandInModel::authority() {
  return QSslCertificate::fromPath(certificateFolder() + QStringLiteral("/ca.pem"));
}

StandInModel::StandInModel() : StandInModel(Options{}) {}

StandInModel::StandInModel(Options options) : options_(std::move(options)) {
  logPath_ = makePrivateDirectory(QStringLiteral("model-log")) + QStringLiteral("/requests.jsonl");
  QStringList arguments{QStringLiteral(SYLVARIN_MODEL_STAND_IN_DIR "/server.js"), QStringLiteral("--port"),
                        QStringLiteral("0"), QStringLiteral("--key"), options_.key, QStringLiteral("--model"),
                        options_.model, QStringLiteral("--log"), logPath_, QStringLiteral("--exit-with-stdin")};
  if (options_.https)
    arguments << QStringLiteral("--cert")
              << (options_.certificates.isEmpty() ? certificateFolder() : options_.certificates);
  else
    arguments << QStringLiteral("--http");
  if (!options_.dialect.isEmpty()) arguments << QStringLiteral("--dialect") << options_.dialect;
  base_ = server_.start(arguments, QStringLiteral("the stand-in model"), options_.optionalOutsideCi);
}

StandInModel::~StandInModel() = default;

void StandInModel::setScript(const QJsonArray& entries) {
  QUrl url = base_;
  // setPath replaces the whole path, so the /v1 that base_ ends in is dropped.
  url.setPath(QStringLiteral("/control/script"));
  QNetworkRequest request(url);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(authority());
  request.setSslConfiguration(tls);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* reply = network_.post(request, QJsonDocument(entries).toJson(QJsonDocument::Compact));
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // The loop is the timer's context object: a reply that comes sooner destroys the loop on return,
  // and the timer then has nothing to call.
  QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_TRUE(reply->isFinished() && reply->error() == QNetworkReply::NoError) << "setting the script failed";
  reply->deleteLater();
}

QJsonObject StandInModel::control(const QByteArray& method, const QString& path, const QByteArray& body) {
  QUrl url = base_;
  url.setPath(path);
  QNetworkRequest request(url);
  // This is a copy of the default configuration, so the extra CA counts for this request and not
  // for the rest of the process.
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(options_.certificates.isEmpty()
                            ? authority()
                            : QSslCertificate::fromPath(options_.certificates + QStringLiteral("/ca.pem")));
  request.setSslConfiguration(tls);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* reply = network_.sendCustomRequest(request, method, body);
  // The reply advances through events of this thread; waiting without a running loop would never
  // see it finish.
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
  loop.exec();
  // A failed expectation does not stop the function: the test is marked failed and the caller may
  // get an empty object, which held() and the other counters turn into 0.
  EXPECT_TRUE(reply->isFinished() && reply->error() == QNetworkReply::NoError) << "the control request failed";
  const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
  reply->deleteLater();
  return answer;
}

int StandInModel::held() { return control("GET", QStringLiteral("/control/pending")).value(QStringLiteral("held")).toInt(); }

void StandInModel::release() { control("POST", QStringLiteral("/control/release")); }

int StandInModel::modelConnections() {
  return control("GET", QStringLiteral("/control/connections")).value(QStringLiteral("connections")).toInt();
}

int StandInModel::closeIdleConnections() {
  return control("POST", QStringLiteral("/control/close-idle")).value(QStringLiteral("closed")).toInt();
}

void StandInModel::setDialect(const QString& dialect) {
  const QJsonObject answer =
      control("POST", QStringLiteral("/control/dialect"),
              QJsonDocument(QJsonObject{{QStringLiteral("dialect"), dialect}}).toJson(QJsonDocument::Compact));
  // The server answers with the dialect it now uses, so this checks the change itself and not just
  // that the request went through.
  EXPECT_EQ(answer.value(QStringLiteral("dialect")).toString(), dialect);
}

QList<QJsonObject> StandInModel::log() const {
  QFile file(logPath_);
  QList<QJsonObject> entries;
  // A log that cannot be opened looks the same to the caller as one with no requests.
  if (!file.open(QIODevice::ReadOnly)) return entries;
  // The newline that ends the last entry leaves an empty piece after the split, which is skipped.
  for (const QByteArray& line : file.readAll().split('\n'))
    if (!line.isEmpty()) entries.append(QJsonDocument::fromJson(line).object());
  return entries;
}

QByteArray StandInModel::body(const QJsonObject& logged) {
  return QByteArray::fromBase64(logged.value(QStringLiteral("body")).toString().toLatin1());
}

RawExchange rawExchange(quint16 port, const QList<QByteArray>& writes, bool endAfterWriting, int timeoutMs) {
  RawExchange exchange;
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(timeoutMs)) return exchange;
  for (const QByteArray& write : writes) {
    socket.write(write);
    // Without this wait the pieces could gather in the socket's buffer and leave as one.
    socket.waitForBytesWritten(timeoutMs);
    // Separate receives on the other side.
    QThread::msleep(20);
  }
  // Closes the sending half only: the server sees the end of the input while its answer can still
  // be read.
  if (endAfterWriting) ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < timeoutMs) {
    // The wait fails both on a close and on running out of time; the socket's state tells the two
    // apart.
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(timeoutMs - timer.elapsed()))) {
      exchange.closed = socket.state() != QAbstractSocket::ConnectedState;
      break;
    }
    exchange.received += socket.readAll();
  }
  // Takes bytes that arrived together with the close or just as the time ran out.
  exchange.received += socket.readAll();
  return exchange;
}

}  // namespace sylvarin::testing
