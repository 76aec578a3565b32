/*
 * Lays sections of conversations out as one flat column of rows and turns each new list into the
 * row changes a view needs. The index runs parallel to the sections and holds each one's first
 * row, so a row number leads to its section and from there to an offset, where 0 is the header.
 * Every insertion or removal follows one order: announce it, change the sections and index,
 * renumber the starts, move the remembered rows, then announce the end. Lookups by key use those
 * remembered rows first and a per-section table of ids after that.
 */
#include "chat/views/chat_list_model.h"

#include "ui/long_text.h"

#include <QJsonObject>

#include <algorithm>

namespace sylvarin {

namespace {

double numberOr(const QJsonValue& value, double fallback) { return value.isDouble() ? value.toDouble() : fallback; }

}  // namespace

QString ChatListModel::title(const CloudRecord& chat) {
  // Elided on every paint, so measured whole first, and read out: a title
  // of megabytes gives its start.
  const QString name = LongText::labelText(chat.name());
  return name.isEmpty() ? QStringLiteral("New chat") : name;
}

// A positive repeat is enough. Otherwise the start must lie after the creation: start_at 200 with
// created_at 100 counts, 100 with 100 does not. Without a numeric created_at, a start above 0
// counts.
bool ChatListModel::scheduled(const CloudRecord& chat) {
  const QJsonValue value = chat.fields.value(QStringLiteral("schedule"));
  const QJsonObject schedule = value.isObject() ? value.toObject() : QJsonObject();
  if (numberOr(schedule.value(QStringLiteral("repeat_minutes")), 0) > 0) return true;
  const double start = numberOr(schedule.value(QStringLiteral("start_at")), 0);
  const QJsonValue created = chat.fields.value(QStringLiteral("created_at"));
  if (created.isDouble()) return start > created.toDouble();
  return start > 0;
}

// Needs a JSON true: a missing field, a number or a string leaves the row unpinned.
bool ChatListModel::pinned(const CloudRecord& chat) { return chat.fields.value(QStringLiteral("pinned")).toBool(false); }

ChatListModel::Section::Section(QString title, const QList<CloudRecord>& records, bool expanded)
    : title(std::move(title)), expanded(expanded) {
  chats.reserve(records.size());
  for (const CloudRecord& record : records) chats.append(ChatSidebarModel::Row::of(record));
}

// Walks back from the last section to the one whose start is not past the row: with starts 0, 4
// and 5, row 3 gives 0 and row 4 gives 1. The row is not checked: one past the end gives the last
// section, and an empty list gives -1, so callers need a row that exists.
int ChatListModel::sectionIndex(int row) const {
  int s = int(index_.size()) - 1;
  while (s > 0 && index_[size_t(s)].start > row) --s;
  return s;
}

int ChatListModel::lastRow(int section) const {
  return index_[size_t(section)].start + rowsOf(sections_[section]) - 1;
}

ChatListModel::Kind ChatListModel::kind(int row) const {
  return index_[size_t(sectionIndex(row))].start == row ? Header : Chat;
}

// Offset 0 is the header, so offset 1 is chats[0]. The pointer reaches into the held sections and
// must not be kept across setSections.
const ChatSidebarModel::Row* ChatListModel::chat(int row) const {
  const int s = sectionIndex(row);
  const int offset = row - index_[size_t(s)].start;
  return offset > 0 ? &sections_[s].chats[offset - 1] : nullptr;
}

ChatListModel::Entry ChatListModel::entry(int row) const {
  const int s = sectionIndex(row);
  const Section& section = sections_[s];
  const int offset = row - index_[size_t(s)].start;
  if (offset == 0) return Entry{Header, section.title, s, section.expanded, {}, {}};
  const ChatSidebarModel::Row& chat = section.chats[offset - 1];
  return Entry{Chat, section.title, s, true, chat.record, chat.id};
}

// Gives "h\nToday" for a header and "c\nToday\n" plus the id for a conversation, so one
// conversation listed under two titles has two keys. row() splits at the first newline after the
// prefix, so a title must not contain one.
QString ChatListModel::key(int row) const {
  const int s = sectionIndex(row);
  const Section& section = sections_[s];
  const int offset = row - index_[size_t(s)].start;
  if (offset == 0) return QStringLiteral("h\n") + section.title;
  return QStringLiteral("c\n") + section.title + QLatin1Char('\n') + section.chats[offset - 1].id;
}

// Returns a position within the section's chats, not a row of the list, and does so for a
// collapsed section too; callers therefore test `expanded` first. The table is built once and
// stays until the section's `indexed` flag is cleared, which must follow each change of ids or
// positions.
int ChatListModel::lastOf(int s, const QString& id) const {
  const Index& index = index_[size_t(s)];
  if (!index.indexed) {
    const QList<ChatSidebarModel::Row>& chats = sections_[s].chats;
    index.ids.clear();
    index.ids.reserve(chats.size());
    // The last row of an id, as a conversation listed twice is looked for
    // from its last row.
    for (qsizetype i = 0; i < chats.size(); ++i) index.ids.insert(chats[i].id, int(i));
    index.indexed = true;
  }
  return index.ids.value(id, -1);
}

// The hints form a ring: a fifth key overwrites the oldest. A miss is passed through without
// taking a place.
int ChatListModel::remember(const QString& key, int row) const {
  if (row < 0) return row;
  hints_[nextHint_] = {key, row};
  nextHint_ = (nextHint_ + 1) % hints_.size();
  return row;
}

// For a removal `by` is negative and the rows taken out are from up to from - by - 1. With from 5
// and by -3, hints at rows 5 to 7 are dropped and one at row 9 moves to 6; with by 2, row 5
// becomes 7.
void ChatListModel::shiftHints(int from, int by) {
  for (Hint& hint : hints_) {
    if (hint.row < from) continue;
    if (by < 0 && hint.row < from - by)
      hint.row = -1;
    else
      hint.row += by;
  }
}

int ChatListModel::row(const QString& key) const {
  if (key.startsWith(QLatin1String("h\n"))) return headerRow(key.mid(2));
  const qsizetype split = key.indexOf(QLatin1Char('\n'), 2);
  if (!key.startsWith(QLatin1String("c\n")) || split < 2) return -1;
  const QStringView title = QStringView(key).mid(2, split - 2);
  const QStringView id = QStringView(key).mid(split + 1);
  // A hint is only a guess: it counts while its row still shows this id under this title. The
  // range test must come first, as chat() does not check its row.
  for (const Hint& hint : hints_) {
    if (hint.row < 0 || hint.row >= rows_ || hint.key != key) continue;
    const ChatSidebarModel::Row* at = chat(hint.row);
    if (at && at->id == id && sectionTitle(hint.row) == title) return hint.row;
  }
  for (int s = int(sections_.size()) - 1; s >= 0; --s) {
    if (sections_[s].title != title || !sections_[s].expanded) continue;
    const int at = lastOf(s, id.toString());
    if (at >= 0) return remember(key, index_[size_t(s)].start + 1 + at);
  }
  return -1;
}

int ChatListModel::headerRow(const QString& title) const {
  for (int s = int(sections_.size()) - 1; s >= 0; --s)
    if (sections_[s].title == title) return index_[size_t(s)].start;
  return -1;
}

// Takes the first open section that holds the id and, within it, the last row with that id.
int ChatListModel::chatRow(const QString& id) const {
  for (int s = 0; s < sections_.size(); ++s)
    if (sections_[s].expanded) {
      const int at = lastOf(s, id);
      if (at >= 0) return index_[size_t(s)].start + 1 + at;
    }
  return -1;
}

// Renumbers the sections at and after `from`, relying on the starts before it being right. An open
// section of 3 chats, a closed one and an open one of 2 start at 0, 4 and 5, with 8 rows in all.
// `from` may equal the number of sections, as after the last one is removed; then just the total
// is set.
void ChatListModel::restart(qsizetype from) {
  int start = from > 0 ? index_[size_t(from - 1)].start + rowsOf(sections_[from - 1]) : 0;
  for (qsizetype s = from; s < sections_.size(); ++s) {
    index_[size_t(s)].start = start;
    start += rowsOf(sections_[s]);
  }
  rows_ = start;
}

void ChatListModel::removeSection(int s) {
  // Start and count are read before the removal, since neither can be found once the section has
  // left both lists.
  const int start = index_[size_t(s)].start;
  const int count = rowsOf(sections_[s]);
  beginRemoveRows({}, start, start + count - 1);
  sections_.removeAt(s);
  index_.erase(index_.begin() + s);
  restart(s);
  shiftHints(start, -count);
  endRemoveRows();
}

void ChatListModel::setSections(QList<Section> next) {
  // Sections are matched by title, in order: a section that appears (the
  // first chat of the day) or goes is its rows put in or taken out, and
  // the others are compared row by row within themselves.
  int s = 0;
  for (Section& section : next) {
    // Looks only from `s` on, as the sections before it are settled. Going from A, B to B, A, B is
    // found at 1, so A is taken out, B is compared, and A is put in again as a new section.
    int match = s;
    while (match < sections_.size() && sections_[match].title != section.title) ++match;
    if (match == sections_.size()) {
      // Both numbers are needed before the change: the start comes from the old layout, and the
      // count from a section that is moved away below.
      const int start = s < sections_.size() ? index_[size_t(s)].start : rows_;
      const int count = rowsOf(section);
      beginInsertRows({}, start, start + count - 1);
      sections_.insert(s, std::move(section));
      index_.insert(index_.begin() + s, Index{});
      restart(s);
      shiftHints(start, count);
      endInsertRows();
      ++s;
      continue;
    }
    for (; match > s; --match) removeSection(s);
    diffSection(s, section);
    ++s;
  }
  while (s < sections_.size()) removeSection(s);
}

void ChatListModel::diffSection(int s, Section& next) {
  Section& held = sections_[s];
  const int header = index_[size_t(s)].start;
  const auto forget = [this, s] { index_[size_t(s)].indexed = false; };
  // Opening or closing replaces all the conversation rows at once, so no comparison is needed:
  // closing takes out the held rows, opening puts in the new ones. With no chats the begin and end
  // calls are left out, because an empty range is not valid for them.
  if (held.expanded != next.expanded) {
    const int shown = int((held.expanded ? held.chats : next.chats).size());
    if (shown > 0) {
      if (held.expanded)
        beginRemoveRows({}, header + 1, header + shown);
      else
        beginInsertRows({}, header + 1, header + shown);
    }
    held.expanded = next.expanded;
    held.chats = std::move(next.chats);
    forget();
    restart(s);
    if (shown > 0) {
      if (!held.expanded) {
        shiftHints(header + 1, -shown);
        endRemoveRows();
      } else {
        shiftHints(header + 1, shown);
        endInsertRows();
      }
    }
    // The header row itself stays, but what it reports for ExpandedRole has changed.
    emit dataChanged(index(header), index(header));
    return;
  }
  // Two lists sharing the same storage and size are equal, which spares the walk over an unchanged
  // section.
  if (held.chats.constData() == next.chats.constData() && held.chats.size() == next.chats.size()) return;
  // A collapsed section shows just its header, so its chats can be exchanged without telling the
  // view.
  if (!held.expanded) {
    held.chats = std::move(next.chats);
    forget();
    return;
  }

  // What stays at both ends is kept; the rows between are taken out and the
  // new ones put in. A send (a row on top, one renamed) is then a row or
  // two, not the section.
  // Read through a const view: a write to a list shared with the caller's
  // would copy it whole.
  const QList<ChatSidebarModel::Row>& rows = held.chats;
  const QList<ChatSidebarModel::Row>& want = next.chats;
  const qsizetype shorter = std::min(rows.size(), want.size());
  qsizetype prefix = 0;
  while (prefix < shorter && rows[prefix].id == want[prefix].id) ++prefix;
  // The suffix may not reach into the prefix. For held a, a and wanted a, the prefix is 1 and the
  // suffix 0, so one row goes; without the bound the same row would count twice and `come` would
  // be -1.
  qsizetype suffix = 0;
  while (suffix < shorter - prefix && rows[rows.size() - 1 - suffix].id == want[want.size() - 1 - suffix].id) ++suffix;
  // For held a, b, c and wanted a, x, c, prefix and suffix are 1 each: one row goes and one comes,
  // both at header + 2.
  const qsizetype gone = rows.size() - prefix - suffix;
  const qsizetype come = want.size() - prefix - suffix;
  const int first = header + 1 + int(prefix);
  if (gone > 0) {
    beginRemoveRows({}, first, first + int(gone) - 1);
    held.chats.remove(prefix, gone);
    forget();
    restart(s);
    shiftHints(first, -int(gone));
    endRemoveRows();
  }
  if (come > 0) {
    beginInsertRows({}, first, first + int(come) - 1);
    // Opens the gap with blank rows in one step, then fills it before endInsertRows lets the view
    // read them.
    held.chats.insert(prefix, come, ChatSidebarModel::Row{});
    for (qsizetype i = prefix; i < prefix + come; ++i) held.chats[i] = want[i];
    forget();
    restart(s);
    shiftHints(first, int(come));
    endInsertRows();
  }
  // The rows kept: told only where they changed, in runs.
  qsizetype runStart = -1;
  // Both lists now have the same length and ids, so a difference is in a row's other content and
  // the id table stays valid. Rows just inserted are skipped, having been announced already. The
  // extra turn at want.size() closes a run that reaches the last row: positions 2 and 3 changed
  // are told at i = 4 as header + 3 to header + 4.
  for (qsizetype i = 0; i <= want.size(); ++i) {
    const bool differs = i < want.size() && !(i >= prefix && i < prefix + come) && !(rows[i] == want[i]);
    if (differs) {
      held.chats[i] = want[i];
      if (runStart < 0) runStart = i;
      continue;
    }
    if (runStart >= 0) {
      emit dataChanged(index(header + 1 + int(runStart)), index(header + int(i)));
      runStart = -1;
    }
  }
  // Equal now, row for row: held as the caller's list, which the next list
  // will most likely share.
  held.chats = std::move(next.chats);
}

int ChatListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
  // The range test guards the lookups below, which take the row as valid.
  if (!index.isValid() || index.row() >= rows_) return {};
  const int s = sectionIndex(index.row());
  const Section& section = sections_[s];
  const ChatSidebarModel::Row* row = chat(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return row ? title(row->record) : section.title;
    case KindRole:
      return int(row ? Chat : Header);
    case IdRole:
      return row ? row->id : QString();
    case SectionTitleRole:
      return section.title;
    case ExpandedRole:
      return section.expanded;
    default:
      return {};
  }
}

}  // namespace sylvarin
