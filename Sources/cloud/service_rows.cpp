#include "cloud/service_rows.h"

#include "platform/lone_surrogates.h"
#include "platform/strict_uuid.h"

#include <QJsonArray>

namespace sylvarin {

bool hasRowId(const QJsonObject& row, RowId rule) {
  if (rule == RowId::any) return true;
  const QJsonValue id = row.value(QStringLiteral("id"));
  if (!id.isString()) return false;
  const QString text = id.toString();
  if (rule == RowId::uuid) return isStrictUuid(text);
  return !text.isEmpty() && withoutLoneSurrogates(text) == text;
}

namespace {

bool brokenText(const QString& text) { return withoutLoneSurrogates(text) != text; }

bool holdsBrokenId(const QJsonValue& value);

bool holdsBrokenId(const QJsonObject& object) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const QJsonValue value = it.value();
    if (value.isString() ? it.key() == u"id" && brokenText(value.toString()) : holdsBrokenId(value)) return true;
  }
  return false;
}

bool holdsBrokenId(const QJsonValue& value) {
  if (value.isObject()) return holdsBrokenId(value.toObject());
  if (value.isArray()) {
    const QJsonArray array = value.toArray();
    for (const QJsonValue& item : array)
      if (holdsBrokenId(item)) return true;
  }
  return false;
}

QJsonValue withReadableIds(const QJsonValue& value);

QJsonObject withReadableIds(const QJsonObject& object) {
  QJsonObject out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const QJsonValue value = it.value();
    if (value.isString())
      out.insert(it.key(), it.key() == u"id" ? QJsonValue(withoutLoneSurrogates(value.toString())) : value);
    else
      out.insert(it.key(), withReadableIds(value));
  }
  return out;
}

QJsonValue withReadableIds(const QJsonValue& value) {
  if (value.isObject()) return withReadableIds(value.toObject());
  if (value.isArray()) {
    QJsonArray out;
    for (const QJsonValue& item : value.toArray()) out.append(withReadableIds(item));
    return out;
  }
  return value;
}

// The reply's reading made every other text readable (Cloud::replyJson) and
// left ids as they came; an id of a kept row that is only read, or of an item
// inside a row, is made readable the same way. Only ids are read here: a
// row's other texts can be megabytes.
QJsonObject readableRow(const QJsonObject& row) { return holdsBrokenId(row) ? withReadableIds(row) : row; }

}  // namespace

std::optional<ServiceRows> serviceRows(const QJsonValue& list, RowId rule) {
  if (!list.isArray()) return std::nullopt;
  const QJsonArray array = list.toArray();
  ServiceRows out;
  out.listed = array.size();
  out.rows.reserve(array.size());
  for (const QJsonValue& item : array) {
    if (!item.isObject()) continue;
    const QJsonObject row = item.toObject();
    if (!hasRowId(row, rule)) continue;
    out.rows.append(CloudRecord(readableRow(row)));
  }
  return out;
}

}  // namespace sylvarin
