#include "chat/chat_sidebar_model.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sylvarin::ChatSidebarModel {
namespace {

bool pinned(const CloudRecord& row) { return row.fields.value(QStringLiteral("pinned")).toBool(false); }
double created(const CloudRecord& row) { return row.fields.value(QStringLiteral("created_at")).toDouble(0); }

qint64 revision(const CloudRecord& row, const QString& key) {
  const QJsonValue value = row.fields.value(key);
  if (!value.isDouble()) return 0;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9007199254740992.0) return 0;
  return static_cast<qint64>(number);
}

}  // namespace

QList<Section> sections(QList<CloudRecord> rows, const QDateTime& now, const QTimeZone& zone) {
  // The keys are read once per row, not once per comparison: a year's list
  // holds thousands of rows.
  struct Key {
    bool pinned;
    double created;
    QString id;
    qsizetype index;
  };
  std::vector<Key> keys;
  keys.reserve(size_t(rows.size()));
  for (qsizetype i = 0; i < rows.size(); ++i) keys.push_back({pinned(rows[i]), created(rows[i]), rows[i].id(), i});
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (a.created != b.created) return a.created > b.created;
    return a.id > b.id;
  });
  const QDate today = now.toTimeZone(zone).date();
  const QDateTime todayStart = today.startOfDay(zone);
  QDateTime yesterdayStart = today.addDays(-1).startOfDay(zone);
  if (!yesterdayStart.isValid()) yesterdayStart = todayStart;
  const double startToday = double(todayStart.toMSecsSinceEpoch()) / 1000.0;
  const double startYesterday = double(yesterdayStart.toMSecsSinceEpoch()) / 1000.0;
  QList<Section> result{{QStringLiteral("Pinned"), {}},
                        {QStringLiteral("Today"), {}},
                        {QStringLiteral("Yesterday"), {}},
                        {QStringLiteral("Earlier"), {}}};
  for (const Key& key : keys) {
    const CloudRecord& row = rows[key.index];
    if (key.pinned)
      result[0].rows.append(row);
    else if (key.created >= startToday)
      result[1].rows.append(row);
    else if (key.created >= startYesterday)
      result[2].rows.append(row);
    else
      result[3].rows.append(row);
  }
  result.erase(std::remove_if(result.begin(), result.end(), [](const Section& s) { return s.rows.isEmpty(); }),
               result.end());
  return result;
}

CloudRecord merged(const CloudRecord& fetched, const std::optional<CloudRecord>& current) {
  if (!current) return fetched;
  CloudRecord result = fetched;
  const struct {
    QString revision;
    QString field;
  } groups[] = {{QStringLiteral("navigation_revision"), QStringLiteral("pinned")},
                {QStringLiteral("title_revision"), QStringLiteral("title")}};
  for (const auto& group : groups) {
    if (revision(fetched, group.revision) >= revision(*current, group.revision)) continue;
    for (const QString& key : {group.field, group.revision}) {
      if (current->fields.contains(key))
        result.fields.insert(key, current->fields.value(key));
      else
        result.fields.remove(key);
    }
  }
  return result;
}

}  // namespace sylvarin::ChatSidebarModel
