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
    // The reply's reading made every other text readable (Cloud::replyJson)
    // and left ids as they came: a kept row's ids, its own and its items',
    // are made readable the same way.
    out.rows.append(CloudRecord(withoutLoneSurrogates(row, IdTexts::only)));
  }
  return out;
}

}  // namespace sylvarin
