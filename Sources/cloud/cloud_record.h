#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace sylvarin {

// One record of the service, kept exactly as it came. Only three typed readers;
// every feature reads its other fields by key from `fields`.
struct CloudRecord {
  QJsonObject fields;

  CloudRecord() = default;
  explicit CloudRecord(QJsonObject object) : fields(std::move(object)) {}

  // The field when it is a string, else "" (absent, null, number, array, object).
  QString operator[](const QString& key) const {
    const QJsonValue value = fields.value(key);
    return value.isString() ? value.toString() : QString();
  }
  QString id() const { return (*this)[QStringLiteral("id")]; }
  // `name` when it is a string (even empty), else `title` when it is a string.
  QString name() const {
    const QJsonValue value = fields.value(QStringLiteral("name"));
    if (value.isString()) return value.toString();
    return (*this)[QStringLiteral("title")];
  }

  friend bool operator==(const CloudRecord&, const CloudRecord&) = default;
};

}  // namespace sylvarin
