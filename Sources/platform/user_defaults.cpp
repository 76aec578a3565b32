#include "platform/user_defaults.h"

#include "platform/gui_thread_disk.h"
#include "platform/held_file.h"
#include "platform/private_directory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>


namespace sylvarin {

namespace {

void writeValues(const QString& path, const QByteArray& bytes) {
  const QFileInfo info(path);
  try {
    makePrivateDirectories(info.absolutePath());
  } catch (...) {
    return;
  }
  QSaveFile file(path);
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly)) return;
  GuiThreadDisk::noteSync("UserDefaults");
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(bytes);
  if (!file.commit()) return;
  // The rename is durable only once the folder's entry is.
  const int folder = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  ::fsync(folder);
  ::close(folder);
}

}  // namespace

UserDefaults::UserDefaults(QString path) : path_(std::move(path)) {
  QByteArray bytes;
  if (const std::optional<HeldFile::Content> held = HeldFile::at(path_).held()) {
    bytes = held->value_or(QByteArray());
  } else {
    QFile file(path_);
    if (file.size() > 4 * 1024 * 1024 || !file.open(QIODevice::ReadOnly)) return;
    bytes = file.readAll();
  }
  const QJsonDocument document = QJsonDocument::fromJson(bytes);
  if (document.isObject()) values_ = document.object();
}

UserDefaults::~UserDefaults() { flush(); }

QString UserDefaults::standardPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Sylvarin/preferences.json");
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(standardPath());
  // Every way the application quits leaves the event loop through here. No
  // worker may write past the application object: static destruction would
  // run beside a write still using Qt. So the application's end writes what
  // is pending, and changes made after that (late in the ordered shutdown)
  // are written where they are made.
  static const bool flushedOnQuit = [] {
    if (auto* app = QCoreApplication::instance()) {
      QObject::connect(app, &QCoreApplication::aboutToQuit, [] { defaults.flush(); });
      qAddPostRoutine([] { defaults.stopWriter(); });
    }
    return true;
  }();
  (void)flushedOnQuit;
  return defaults;
}

std::optional<bool> UserDefaults::boolValue(const QString& key) const {
  const QJsonValue v = values_.value(key);
  if (!v.isBool()) return std::nullopt;
  return v.toBool();
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const {
  const QJsonValue v = values_.value(key);
  if (!v.isDouble()) return std::nullopt;
  return v.toDouble();
}

std::optional<QString> UserDefaults::stringValue(const QString& key) const {
  const QJsonValue v = values_.value(key);
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

void UserDefaults::set(const QString& key, const QJsonValue& value) {
  if (value.isUndefined()) {
    remove(key);
    return;
  }
  const auto found = values_.constFind(key);
  // QJsonValue compares numbers by value and never a number with a text, so
  // a value that reads back differently is always written.
  if (found != values_.constEnd() && found.value() == value) return;
  values_.insert(key, value);
  save();
}

void UserDefaults::remove(const QString& key) {
  if (!values_.contains(key)) return;
  values_.remove(key);
  save();
}

void UserDefaults::flush() { HeldFile::at(path_).flush(); }

void UserDefaults::stopWriter() {
  flush();
  writesInPlace_ = true;
}

void UserDefaults::save() {
  const QByteArray bytes = QJsonDocument(values_).toJson(QJsonDocument::Compact);
  if (writesInPlace_) {
    const GuiThreadDisk::Allowance allowed("the process is ending: no window waits, and no thread of ours may still "
                                           "write past the application object");
    writeValues(path_, bytes);
    return;
  }
  // A failed write keeps the values in memory for this run: nobody awaits it.
  (void)HeldFile::at(path_).change(bytes, [path = path_](const HeldFile::Content& content) {
    writeValues(path, *content);
  });
}

}  // namespace sylvarin
