#include "records/country_catalog.h"

#include "ui/resources.h"
#include "platform/plain_name_order.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace sylvarin::CountryCatalog {

QHash<QString, QString> parse(const QByteArray& bytes) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return {};
  QHash<QString, QString> names;
  const QJsonObject object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it.value().isString()) return {};
    names.insert(it.key(), it.value().toString());
  }
  return names;
}

QStringList sortedCodes(const QHash<QString, QString>& names) {
  // Start from the codes in their own order so the result does not depend on
  // the hash's iteration order; equal names then keep code order.
  QStringList codes = names.keys();
  std::sort(codes.begin(), codes.end());
  sortByPlainName(codes, [&names](const QString& code) { return names.value(code); });
  return codes;
}

namespace {

struct Catalog {
  QHash<QString, QString> names;
  QStringList codes;
};

const Catalog& catalog() {
  // A function-local static: initialised once, safe to read from any thread.
  static const Catalog loaded = [] {
    Catalog c;
    QFile file(QDir(Resources::root()).filePath(QStringLiteral("countries.json")));
    if (file.open(QIODevice::ReadOnly)) c.names = parse(file.readAll());
    c.codes = sortedCodes(c.names);
    return c;
  }();
  return loaded;
}

}  // namespace

const QHash<QString, QString>& names() { return catalog().names; }
const QStringList& codes() { return catalog().codes; }

}  // namespace sylvarin::CountryCatalog
