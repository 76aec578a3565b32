#include "platform/file_revealer.h"

#include "platform/child_process.h"
#include "platform/promise.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QUrl>

#include <sys/wait.h>

namespace sylvarin {

namespace {

// The file manager's ShowItems over the session bus; false without a bus,
// without a file manager on it, or when it refuses.
QCoro::Task<bool> showItems(QString path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) co_return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  // Without a file manager on the bus the call fails at once; a hung one is
  // given up after a few seconds, and the window goes on meanwhile.
  QDBusPendingCallWatcher watcher(bus.asyncCall(call, 5000));
  if (!watcher.isFinished()) {
    Promise<void> answered;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, [answered]() mutable { answered.resolve(); });
    co_await answered.wait();
  }
  co_return !watcher.isError();
}

// `opener` with the folder; true when it ends with status 0. It may stay
// for as long as the file manager it started runs; nothing waits on it
// but this task.
QCoro::Task<bool> openWith(QString opener, QString folder) {
  if (opener.isEmpty()) co_return false;
  ChildProcess child;
  try {
    child = ChildProcess::start({opener, {folder}, QProcessEnvironment::systemEnvironment().toStringList(), QString()},
                                ChildProcess::Streams::Discarded);
  } catch (...) {
    co_return false;
  }
  if (child.running()) {
    // The pidfd turns readable once the child has ended.
    QSocketNotifier ended(child.pidfd(), QSocketNotifier::Read);
    Promise<void> done;
    QObject::connect(&ended, &QSocketNotifier::activated, [&ended, done]() mutable {
      ended.setEnabled(false);
      done.resolve();
    });
    co_await done.wait();
  }
  child.wait();
  const int status = child.status();
  co_return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class DesktopFileRevealer final : public FileRevealer {
 public:
  DesktopFileRevealer(QString opener, bool sessionBus) : opener_(std::move(opener)), sessionBus_(sessionBus) {}

  void open(const QString& folder) override { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }

  QCoro::Task<bool> reveal(QString path) override {
    // Copied before the first wait: the revealer may go while this runs.
    const QString opener = opener_;
    if (sessionBus_ && co_await showItems(path)) co_return true;
    co_return co_await openWith(opener, QFileInfo(path).absolutePath());
  }

 private:
  QString opener_;
  bool sessionBus_;
};

}  // namespace

std::unique_ptr<FileRevealer> FileRevealer::desktop() {
  return desktop(QStandardPaths::findExecutable(QStringLiteral("xdg-open")), true);
}

std::unique_ptr<FileRevealer> FileRevealer::desktop(QString opener, bool sessionBus) {
  return std::make_unique<DesktopFileRevealer>(std::move(opener), sessionBus);
}

}  // namespace sylvarin
