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
// Main thread only. Every change is written at once (temporary file and
// rename); a file that cannot be read counts as empty, and a write that fails
// keeps the value in memory for this run.
class UserDefaults {
 public:
  explicit UserDefaults(QString path);

  // The process's store at the standard location.
  static UserDefaults& standard();
  static QString standardPath();

  QJsonValue value(const QString& key) const { return values_.value(key); }
  bool contains(const QString& key) const { return values_.contains(key); }
  // The stored value when it has that type, else nothing.
  std::optional<bool> boolValue(const QString& key) const;
  std::optional<double> doubleValue(const QString& key) const;
  std::optional<QString> stringValue(const QString& key) const;

  void set(const QString& key, const QJsonValue& value);
  void remove(const QString& key);

  const QString& path() const { return path_; }

 private:
  void save() const;

  QString path_;
  QJsonObject values_;
};

}  // namespace sylvarin
