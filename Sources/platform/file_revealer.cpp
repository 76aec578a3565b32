#include "platform/file_revealer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>
#include <QUuid>

namespace sylvarin {

namespace {

class DesktopFileRevealer final : public FileRevealer {
 public:
  void open(const QString& folder) override { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }

  void reveal(const QString& path) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
      QDBusMessage call = QDBusMessage::createMethodCall(
          QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
          QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
      call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
      // A short wait: without a file manager on the bus the call fails at
      // once; a hung one must not freeze the window.
      const QDBusMessage answer = bus.call(call, QDBus::Block, 2000);
      if (answer.type() == QDBusMessage::ReplyMessage) return;
    }
    open(QFileInfo(path).absolutePath());
  }
};

}  // namespace

std::unique_ptr<FileRevealer> FileRevealer::desktop() { return std::make_unique<DesktopFileRevealer>(); }

}  // namespace sylvarin
