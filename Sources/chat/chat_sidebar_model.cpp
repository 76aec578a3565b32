#include "chat/chat_sidebar_model.h"

#include <algorithm>

namespace sylvarin::ChatSidebarModel {
namespace {

bool pinned(const CloudRecord& row) { return row.fields.value(QStringLiteral("pinned")).toBool(false); }
double created(const CloudRecord& row) { return row.fields.value(QStringLiteral("created_at")).toDouble(0); }

}  // namespace

QList<Section> sections(QList<CloudRecord> rows, const QDateTime& now) {
  std::stable_sort(rows.begin(), rows.end(), [](const CloudRecord& a, const CloudRecord& b) {
    if (pinned(a) != pinned(b)) return pinned(a);
    if (created(a) != created(b)) return created(a) > created(b);
    return a.id() > b.id();
  });
  const QDate today = now.date();
  const double startToday = QDateTime(today, QTime(0, 0)).toSecsSinceEpoch();
  const double startYesterday = QDateTime(today.addDays(-1), QTime(0, 0)).toSecsSinceEpoch();
  QList<Section> result{{QStringLiteral("Pinned"), {}},
                        {QStringLiteral("Today"), {}},
                        {QStringLiteral("Yesterday"), {}},
                        {QStringLiteral("Earlier"), {}}};
  for (const CloudRecord& row : rows) {
    if (pinned(row))
      result[0].rows.append(row);
    else if (created(row) >= startToday)
      result[1].rows.append(row);
    else if (created(row) >= startYesterday)
      result[2].rows.append(row);
    else
      result[3].rows.append(row);
  }
  result.erase(std::remove_if(result.begin(), result.end(), [](const Section& s) { return s.rows.isEmpty(); }),
               result.end());
  return result;
}

}  // namespace sylvarin::ChatSidebarModel
