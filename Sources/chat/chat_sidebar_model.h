#pragma once

#include "cloud/cloud_record.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>

#include <optional>

namespace sylvarin::ChatSidebarModel {

struct Section {
  QString title;
  QList<CloudRecord> rows;
  friend bool operator==(const Section&, const Section&) = default;
};

// Pinned first, then by `created_at` (seconds; missing is 0) newest first,
// then by id descending; grouped into "Pinned", "Today", "Yesterday",
// "Earlier" by the day of `now` in `zone`, where days begin where that zone
// says (not always at 00:00). Empty sections are left out.
QList<Section> sections(QList<CloudRecord> rows, const QDateTime& now, const QTimeZone& zone);

// The row to keep when `fetched` arrives while `current` is held: the pin
// state and the title each stay as held when the fetched copy carries an
// older revision of them, so a change the owner just made is not undone.
CloudRecord merged(const CloudRecord& fetched, const std::optional<CloudRecord>& current);

}  // namespace sylvarin::ChatSidebarModel
