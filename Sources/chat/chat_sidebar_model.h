#pragma once

#include "cloud/cloud_record.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QTimeZone>

#include <array>
#include <optional>

namespace sylvarin::ChatSidebarModel {

// A conversation with the fields the sidebar orders it by, read from its
// record once, when the record arrives: a year's list is ten thousand rows,
// and every refresh would otherwise look each of them up again by key.
struct Row {
  CloudRecord record;
  QString id;
  bool pinned = false;
  double created = 0;

  static Row of(const CloudRecord& record);
  friend bool operator==(const Row& a, const Row& b) { return a.record == b.record; }
};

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

// The same sections, kept from one list to the next. A refresh that changes
// a few conversations costs those few: the rows both lists share at the
// start and at the end are recognised by their records (the state hands the
// same records on, so each is one comparison), and only the rows between
// are taken out of their sections and put into theirs. A list of another
// shape (many changes, a conversation listed twice, a new day) is sorted
// again whole, with the same result.
class Sections {
 public:
  struct Group {
    QString title;
    QList<Row> rows;
  };

  // Takes `list` in; true when its sequence of ids differs from the last
  // list's. A section whose rows did not change keeps its list, shared.
  bool update(const QList<CloudRecord>& list, const QDateTime& now, const QTimeZone& zone);
  // The sections that have rows, in order.
  QList<Group> groups() const;
  QStringList titles() const;
  // The title of the first section holding `id`, or empty.
  QString sectionOf(const QString& id) const;

 private:
  static constexpr int count = 4;
  int sectionFor(const Row& row) const;
  bool rebuild(const QList<CloudRecord>& list);
  bool place(const Row& row);
  bool take(const Row& row);
  void note(const QString& id, int section, int delta);

  QList<CloudRecord> list_;
  std::array<QList<Row>, count> rows_;
  // How often each id is in each section: a conversation listed twice is
  // told apart by its place in the list, which only a whole sort keeps.
  QHash<QString, std::array<int, count>> ids_;
  double startToday_ = 0;
  double startYesterday_ = 0;
  bool held_ = false;
};

// The row to keep when `fetched` arrives while `current` is held: the pin
// state and the title each stay as held when the fetched copy carries an
// older revision of them, so a change the owner just made is not undone.
CloudRecord merged(const CloudRecord& fetched, const std::optional<CloudRecord>& current);

}  // namespace sylvarin::ChatSidebarModel
