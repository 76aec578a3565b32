#include "platform/user_defaults.h"

#include "platform/gui_thread_disk.h"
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

#include <condition_variable>
#include <mutex>
#include <thread>

namespace sylvarin {

namespace {

void writeValues(const QString& path, const QJsonObject& values) {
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
  file.write(QJsonDocument(values).toJson(QJsonDocument::Compact));
  if (!file.commit()) return;
  // The rename is durable only once the folder's entry is.
  const int folder = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  ::fsync(folder);
  ::close(folder);
}

}  // namespace

// The store's own thread: it takes the latest values handed over and writes
// them. The lock guards only the hand-over (a copy of an implicitly shared
// object), never the write, so the main thread never waits on the disk
// through it.
struct UserDefaults::Writer {
  explicit Writer(QString path) : path(std::move(path)), thread([this] { run(); }) {}

  ~Writer() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    wake.notify_all();
    thread.join();  // writes what is still pending first
  }

  void hand(const QJsonObject& values) {
    {
      std::lock_guard guard(lock);
      pending = values;
      ++handed;
    }
    wake.notify_all();
  }

  void waitUntilWritten() {
    std::unique_lock guard(lock);
    const std::uint64_t target = handed;
    done.wait(guard, [&] { return written >= target; });
  }

  void run() {
    std::unique_lock guard(lock);
    while (true) {
      wake.wait(guard, [&] { return pending.has_value() || stopping; });
      if (!pending) return;
      const QJsonObject values = std::move(*pending);
      pending.reset();
      const std::uint64_t upTo = handed;
      guard.unlock();
      writeValues(path, values);
      guard.lock();
      written = upTo;
      done.notify_all();
    }
  }

  const QString path;
  std::mutex lock;
  std::condition_variable wake, done;
  std::optional<QJsonObject> pending;
  std::uint64_t handed = 0, written = 0;
  bool stopping = false;
  std::thread thread;  // last: started once the fields above exist
};

UserDefaults::UserDefaults(QString path) : path_(std::move(path)) {
  QFile file(path_);
  if (file.size() > 4 * 1024 * 1024 || !file.open(QIODevice::ReadOnly)) return;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  if (document.isObject()) values_ = document.object();
}

UserDefaults::~UserDefaults() = default;  // the writer finishes what it was handed

QString UserDefaults::standardPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Sylvarin/preferences.json");
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(standardPath());
  // Every way the application quits leaves the event loop through here. The
  // writer thread must not outlive the application object: past it, static
  // destruction would run beside a write still using Qt. So the application's
  // end stops the writer, and changes made after that (late in the ordered
  // shutdown) are written where they are made.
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

void UserDefaults::flush() {
  if (writer_) writer_->waitUntilWritten();
}

void UserDefaults::stopWriter() {
  writer_.reset();  // writes what it was handed first
  writesInPlace_ = true;
}

void UserDefaults::save() {
  if (writesInPlace_) {
    writeValues(path_, values_);
    return;
  }
  if (!writer_) writer_ = std::make_unique<Writer>(path_);
  writer_->hand(values_);
}

}  // namespace sylvarin
