#include "shell/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <unistd.h>

namespace sylvarin {

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultName() {
  // The user's private runtime folder (0700, checked by Qt): a bare name
  // would live in the shared temporary folder, where another user could
  // take it first and every launch would then hand itself over to them, and
  // where separate sessions of one user would meet.
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (!runtime.isEmpty()) return QDir(runtime).filePath(QStringLiteral("sylvarin-instance"));
  return QStringLiteral("sylvarin-%1").arg(::getuid());
}

bool SingleInstance::activateRunning() const {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(1000)) return false;
  socket.write("reopen\n");
  if (!socket.waitForBytesWritten(1000)) return false;
  // The running instance closes the connection once it has read the line.
  socket.waitForDisconnected(1000);
  return true;
}

bool SingleInstance::listen() {
  server_ = new QLocalServer(this);
  // Only this user may connect.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) {
    // A name left behind by a crashed instance: nobody answers on it.
    if (activateRunning()) return false;
    QLocalServer::removeServer(name_);
    if (!server_->listen(name_)) return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > 64) socket->disconnectFromServer();
          return;
        }
        const QByteArray line = socket->readLine(64).trimmed();
        socket->disconnectFromServer();
        if (line == "reopen") emit reopenRequested();
      });
    }
  });
  return true;
}

}  // namespace sylvarin
