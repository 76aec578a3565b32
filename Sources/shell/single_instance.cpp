#include "shell/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace sylvarin {

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
  if (lock_ >= 0) ::close(lock_);
}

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

bool SingleInstance::lock() {
  if (lock_ >= 0) return true;
  // Beside the socket; a bare name's socket lives in the temporary folder.
  const QString path = (QDir::isAbsolutePath(name_) ? name_ : QDir(QDir::tempPath()).filePath(name_)) +
                       QStringLiteral(".lock");
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  int taken;
  do {
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    ::close(fd);
    return false;
  }
  lock_ = fd;
  return true;
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds patience) {
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    if (listen()) return Claim::first;
    if (lock_ < 0 && activateRunning()) return Claim::handedOver;
    if (waited.elapsed() >= patience.count()) return Claim::notReached;
    QThread::msleep(50);
  }
}

bool SingleInstance::listen() {
  if (!lock()) return false;
  if (!server_) {
    server_ = new QLocalServer(this);
    // Only this user may connect.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
  }
  if (!server_->listen(name_)) {
    // The lock's holder owns the name: whatever is there was left behind by
    // an instance that ended without removing it.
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
