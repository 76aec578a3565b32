#include "platform/user_defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

namespace sylvarin {

UserDefaults::UserDefaults(QString path) : path_(std::move(path)) {
  QFile file(path_);
  if (file.size() > 4 * 1024 * 1024 || !file.open(QIODevice::ReadOnly)) return;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  if (document.isObject()) values_ = document.object();
}

QString UserDefaults::standardPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Sylvarin/preferences.json");
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(standardPath());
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
  values_.insert(key, value);
  save();
}

void UserDefaults::remove(const QString& key) {
  if (!values_.contains(key)) return;
  values_.remove(key);
  save();
}

void UserDefaults::save() const {
  const QFileInfo info(path_);
  if (!QDir().mkpath(info.absolutePath())) return;
  QSaveFile file(path_);
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(QJsonDocument(values_).toJson(QJsonDocument::Compact));
  file.commit();
}

}  // namespace sylvarin
