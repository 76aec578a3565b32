/*
 * Sorts the conversation list into sidebar sections and keeps them current as new lists arrive. An
 * update compares the new list with the last one, takes out the rows between their common start
 * and end, and puts the new ones in by binary search; what that cannot handle falls back to a full
 * sort. Both ways share one ordering and the day limits, which must be set before a row is given a
 * section. The per-id counts have to move together with the section rows, as they decide whether a
 * row can be handled alone.
 */
#include "chat/chat_sidebar_model.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace sylvarin::ChatSidebarModel {
namespace {

bool pinnedOf(const CloudRecord& row) { return row.fields.value(QStringLiteral("pinned")).toBool(false); }
double createdOf(const CloudRecord& row) { return row.fields.value(QStringLiteral("created_at")).toDouble(0); }

// A missing, fractional or too large revision reads as 0 and so ranks below any positive one; 2^53
// is the limit up to which a double holds every whole number exactly.
qint64 revision(const CloudRecord& row, const QString& key) {
  const QJsonValue value = row.fields.value(key);
  if (!value.isDouble()) return 0;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9007199254740992.0) return 0;
  return static_cast<qint64>(number);
}

QString titleOf(int section) {
  switch (section) {
    case 0:
      return QStringLiteral("Pinned");
    case 1:
      return QStringLiteral("Today");
    case 2:
      return QStringLiteral("Yesterday");
    default:
      return QStringLiteral("Earlier");
  }
}

// Two rows tie here only when pin, time and id all agree, as when a conversation is listed twice;
// a binary search cannot tell such rows apart.
bool before(const Row& a, const Row& b) {
  if (a.pinned != b.pinned) return a.pinned;
  if (a.created != b.created) return a.created > b.created;
  return a.id > b.id;
}

// Past this many rows taken out and put in, one sort of the whole list is
// cheaper than finding each row's place.
constexpr qsizetype changeLimit = 64;

}  // namespace

Row Row::of(const CloudRecord& record) { return Row{record, record.id(), pinnedOf(record), createdOf(record)}; }

QList<Section> sections(QList<CloudRecord> rows, const QDateTime& now, const QTimeZone& zone) {
  Sections kept;
  kept.update(rows, now, zone);
  QList<Section> result;
  for (const Sections::Group& group : kept.groups()) {
    Section section{group.title, {}};
    section.rows.reserve(group.rows.size());
    for (const Row& row : group.rows) section.rows.append(row.record);
    result.append(std::move(section));
  }
  return result;
}

// The limits are inclusive and nothing bounds Today from above, so a time ahead of `now` lands
// there too.
int Sections::sectionFor(const Row& row) const {
  if (row.pinned) return 0;
  if (row.created >= startToday_) return 1;
  if (row.created >= startYesterday_) return 2;
  return 3;
}

void Sections::note(const QString& id, int section, int delta) {
  auto it = ids_.find(id);
  if (it == ids_.end()) it = ids_.insert(id, {});
  (*it)[section] += delta;
  // An id whose counts are all back at 0 is dropped, so that finding an id in the hash means it is
  // listed.
  if (std::all_of(it->cbegin(), it->cend(), [](int n) { return n == 0; })) ids_.erase(it);
}

bool Sections::update(const QList<CloudRecord>& list, const QDateTime& now, const QTimeZone& zone) {
  const QDate today = now.toTimeZone(zone).date();
  const QDateTime todayStart = today.startOfDay(zone);
  QDateTime yesterdayStart = today.addDays(-1).startOfDay(zone);
  // A zone can skip a whole date, which then has no start; both limits become the same and
  // Yesterday stays empty.
  if (!yesterdayStart.isValid()) yesterdayStart = todayStart;
  const double startToday = double(todayStart.toMSecsSinceEpoch()) / 1000.0;
  const double startYesterday = double(yesterdayStart.toMSecsSinceEpoch()) / 1000.0;
  const bool sameDay = held_ && startToday == startToday_ && startYesterday == startYesterday_;
  startToday_ = startToday;
  startYesterday_ = startYesterday;
  if (!sameDay) return rebuild(list);
  // The held copy shares its buffer, so a write elsewhere would have moved that list to a new one:
  // the same address and size mean nothing changed.
  if (list.size() == list_.size() && list.constData() == list_.constData()) return false;

  // Read only: the list is shared with the state's, and a write would copy it.
  const QList<CloudRecord>& last = list_;

  const qsizetype shorter = std::min(list.size(), list_.size());
  qsizetype prefix = 0;
  while (prefix < shorter && list[prefix] == last[prefix]) ++prefix;
  // The suffix stops short of the prefix, so no row counts twice: from A to A A the prefix is 1
  // and the suffix 0, which leaves one row to add.
  qsizetype suffix = 0;
  while (suffix < shorter - prefix && list[list.size() - 1 - suffix] == last[last.size() - 1 - suffix]) ++suffix;
  const qsizetype gone = list_.size() - prefix - suffix;
  const qsizetype come = list.size() - prefix - suffix;
  if (gone + come > changeLimit) return rebuild(list);

  QList<Row> removed;
  QList<Row> added;
  removed.reserve(gone);
  added.reserve(come);
  for (qsizetype i = prefix; i < prefix + gone; ++i) removed.append(Row::of(last[i]));
  for (qsizetype i = prefix; i < prefix + come; ++i) added.append(Row::of(list[i]));
  bool idsChanged = gone != come;
  for (qsizetype i = 0; !idsChanged && i < gone; ++i) idsChanged = removed[i].id != added[i].id;

  // All old rows go before any new one comes: a changed conversation has the same id in both, and
  // place refuses an id still listed.
  for (const Row& row : std::as_const(removed))
    if (!take(row)) {
      // Some rows may already have moved, but a rebuild starts from empty sections, and list_
      // still holds the last list to compare with.
      rebuild(list);
      return idsChanged;
    }
  for (const Row& row : std::as_const(added))
    if (!place(row)) {
      rebuild(list);
      return idsChanged;
    }
  list_ = list;
  return idsChanged;
}

// Needs the row as it was put in, since its old pin, time and id lead the search to its place.
// Refuses an id listed more than once.
bool Sections::take(const Row& row) {
  const auto counts = ids_.constFind(row.id);
  if (counts == ids_.cend() || std::accumulate(counts->cbegin(), counts->cend(), 0) != 1) return false;
  const int section = sectionFor(row);
  QList<Row>& rows = rows_[size_t(section)];
  const auto at = std::lower_bound(rows.cbegin(), rows.cend(), row, before);
  if (at == rows.cend() || at->id != row.id) return false;
  rows.remove(at - rows.cbegin());
  note(row.id, section, -1);
  return true;
}

bool Sections::place(const Row& row) {
  if (ids_.contains(row.id)) return false;
  const int section = sectionFor(row);
  QList<Row>& rows = rows_[size_t(section)];
  const auto at = std::upper_bound(rows.cbegin(), rows.cend(), row, before);
  rows.insert(at - rows.cbegin(), row);
  note(row.id, section, +1);
  return true;
}

bool Sections::rebuild(const QList<CloudRecord>& list) {
  const QList<CloudRecord>& last = list_;
  std::vector<Row> all;
  all.reserve(size_t(list.size()));
  for (const CloudRecord& record : list) all.push_back(Row::of(record));
  bool idsChanged = list.size() != list_.size();
  for (qsizetype i = 0; !idsChanged && i < list.size(); ++i) idsChanged = last[i].id() != all[size_t(i)].id;
  // The order of the list breaks the ties: a conversation listed twice
  // keeps its two rows in the order they came.
  std::vector<qsizetype> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = qsizetype(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](qsizetype a, qsizetype b) { return before(all[size_t(a)], all[size_t(b)]); });
  for (QList<Row>& rows : rows_) rows = {};
  ids_.clear();
  ids_.reserve(list.size());
  for (qsizetype index : order) {
    Row& row = all[size_t(index)];
    const int section = sectionFor(row);
    note(row.id, section, +1);
    // Moved last, after the section and the count have read the row. Appending in sorted order
    // leaves each section sorted.
    rows_[size_t(section)].append(std::move(row));
  }
  list_ = list;
  held_ = true;
  return idsChanged;
}

QList<Sections::Group> Sections::groups() const {
  QList<Group> out;
  for (int s = 0; s < count; ++s)
    if (!rows_[size_t(s)].isEmpty()) out.append({titleOf(s), rows_[size_t(s)]});
  return out;
}

QStringList Sections::titles() const {
  QStringList out;
  for (int s = 0; s < count; ++s)
    if (!rows_[size_t(s)].isEmpty()) out.append(titleOf(s));
  return out;
}

QString Sections::sectionOf(const QString& id) const {
  const auto counts = ids_.constFind(id);
  if (counts == ids_.cend()) return {};
  for (int s = 0; s < count; ++s)
    if ((*counts)[size_t(s)] > 0) return titleOf(s);
  return {};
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
    // Each group is decided on its own: with title_revision 5 held and 4 fetched, the held title
    // stays while the pin may still be the fetched one. Equal revisions keep the fetched value.
    if (revision(fetched, group.revision) >= revision(*current, group.revision)) continue;
    for (const QString& key : {group.field, group.revision}) {
      // A key the held record lacks is removed too, so that a value and its revision come from the
      // same copy.
      if (current->fields.contains(key))
        result.fields.insert(key, current->fields.value(key));
      else
        result.fields.remove(key);
    }
  }
  return result;
}

}  // namespace sylvarin::ChatSidebarModel
