#include "shell/single_instance.h"

#include "platform/user_runtime_directory.h"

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
  // The user's private runtime folder: a bare name would live in the shared
  // temporary folder, where another user could take it first and every
  // launch would then hand itself over to them, and where separate sessions
  // of one user would meet. Qt's own runtime location falls back to a fixed
  // name in the temporary folder when the session has none.
  try {
    return QDir(userRuntimeDirectory()).filePath(QStringLiteral("sylvarin-instance"));
  } catch (const std::exception&) {
    // Neither the session's folder nor the cache can be had: the program
    // runs on as the only instance it knows of (nothing listens).
    return QString();
  }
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
  if (name_.isEmpty()) return false;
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
  // No private folder to meet in: nothing to find, and nothing to offer.
  if (name_.isEmpty()) return Claim::first;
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
