#pragma once

#include "cloud/cloud_record.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace sylvarin::ChatSidebarModel {

struct Section {
  QString title;
  QList<CloudRecord> rows;
};

// Pinned first, then by `created_at` (seconds; missing is 0) newest first,
// then by id descending; grouped into "Pinned", "Today", "Yesterday",
// "Earlier" by the local calendar day of `now`. Empty sections are left out.
QList<Section> sections(QList<CloudRecord> rows, const QDateTime& now);

}  // namespace sylvarin::ChatSidebarModel
