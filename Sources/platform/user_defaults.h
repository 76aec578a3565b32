#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace sylvarin {

// The application's preferences ("chat-sidebar-width", "forest", "motion",
// "forestSound", "model-provider:<account>", …): a JSON object in one file,
// $XDG_CONFIG_HOME/Sylvarin/preferences.json. JSON keeps value types, so a
// stored text never reads back as a number (an INI-backed QSettings would),
// and keys may hold any character.
//
// Used from the main thread. The values live in memory: reads never touch
// the disk, a value set to what it already is changes nothing, and a change
// is written (temporary file, sync, rename) by the held files' worker
// (platform/held_file.h), so that a caller setting a value per keystroke or
// per mouse move never waits on the disk. Changes made while a write is
// under way are written together after it, the latest values only. `flush` (and the
// destructor, and the process's quit for the standard store) waits until
// everything set so far is on the disk. A file that cannot be read counts as
// empty, and a write that fails keeps the values in memory for this run.
// What is at the path is not trusted: anything but a regular file of at most
// `maximumBytes` holding a JSON object (a FIFO, a link, a device, a huge or
// garbled file) counts as empty and is moved aside to `damagedPath`, the
// two damaged before it kept at that path with ".1" and ".2". A link the
// owner made to a file within the home folder is followed: the store reads
// and writes its target.
class UserDefaults {
 public:
  explicit UserDefaults(QString path);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The process's store at the standard location; flushed when the
  // application quits and again when the process ends.
  static UserDefaults& standard();
  static QString standardPath();
  static constexpr qint64 maximumBytes = 1024 * 1024;
  static QString damagedPath(const QString& path);

  QJsonValue value(const QString& key) const { return values_.value(key); }
  bool contains(const QString& key) const { return values_.contains(key); }
  // The stored value when it has that type, else nothing.
  std::optional<bool> boolValue(const QString& key) const;
  std::optional<double> doubleValue(const QString& key) const;
  std::optional<QString> stringValue(const QString& key) const;

  void set(const QString& key, const QJsonValue& value);
  void remove(const QString& key);

  // Blocks until every change made so far is written (or its write failed).
  void flush();
  // Writes what is pending and from then on writes each change where it is
  // made: for the end of the process, when no window waits and no thread may
  // outlive the application object.
  void stopWriter();

  const QString& path() const { return path_; }

 private:
  void save();

  QString path_;
  QJsonObject values_;
  bool writesInPlace_ = false;
};

}  // namespace sylvarin
