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

bool ChatListModel::scheduled(const CloudRecord& chat) {
  const QJsonValue value = chat.fields.value(QStringLiteral("schedule"));
  const QJsonObject schedule = value.isObject() ? value.toObject() : QJsonObject();
  if (numberOr(schedule.value(QStringLiteral("repeat_minutes")), 0) > 0) return true;
  const double start = numberOr(schedule.value(QStringLiteral("start_at")), 0);
  const QJsonValue created = chat.fields.value(QStringLiteral("created_at"));
  if (created.isDouble()) return start > created.toDouble();
  return start > 0;
}

bool ChatListModel::pinned(const CloudRecord& chat) { return chat.fields.value(QStringLiteral("pinned")).toBool(false); }

QString ChatListModel::keyOf(const Entry& entry) {
  if (entry.kind == Header) return QStringLiteral("h\n") + entry.title;
  return QStringLiteral("c\n") + entry.title + QLatin1Char('\n') + entry.id;
}

QString ChatListModel::key(int row) const { return keyOf(entries_[row]); }

int ChatListModel::row(const QString& key) const {
  if (key.startsWith(QLatin1String("h\n"))) return headerRow(key.mid(2));
  const qsizetype split = key.indexOf(QLatin1Char('\n'), 2);
  if (!key.startsWith(QLatin1String("c\n")) || split < 2) return -1;
  if (!chatsIndexed_) {
    chats_.clear();
    chats_.reserve(entries_.size());
    for (qsizetype i = 0; i < entries_.size(); ++i)
      if (entries_[i].kind == Chat) chats_.insert(entries_[i].id, int(i));
    chatsIndexed_ = true;
  }
  // The last row of the id; a conversation listed twice is looked for from
  // there up.
  const QStringView title = QStringView(key).mid(2, split - 2);
  const QString id = key.mid(split + 1);
  for (int at = chats_.value(id, -1); at >= 0 && entries_[at].kind == Chat; --at)
    if (entries_[at].id == id && entries_[at].title == title) return at;
  return -1;
}

int ChatListModel::headerRow(const QString& title) const {
  if (!headersIndexed_) {
    headers_.clear();
    for (qsizetype i = 0; i < entries_.size(); ++i)
      if (entries_[i].kind == Header) headers_.insert(entries_[i].title, int(i));
    headersIndexed_ = true;
  }
  return headers_.value(title, -1);
}

int ChatListModel::chatRow(const QString& id) const {
  for (const Section& section : sections_)
    if (section.expanded) {
      const int at = row(QStringLiteral("c\n") + section.title + QLatin1Char('\n') + id);
      if (at >= 0) return at;
    }
  return -1;
}

void ChatListModel::setSections(QList<Section> sections) {
  QList<Entry> next;
  qsizetype size = sections.size();
  for (const Section& section : sections)
    if (section.expanded) size += section.chats.size();
  next.reserve(size);
  for (qsizetype s = 0; s < sections.size(); ++s) {
    const Section& section = sections[s];
    next.append(Entry{Header, section.title, int(s), section.expanded, {}, {}});
    if (!section.expanded) continue;
    for (const CloudRecord& chat : section.chats)
      next.append(Entry{Chat, section.title, int(s), true, chat, chat.id()});
  }
  sections_ = std::move(sections);

  // What stays at both ends is kept; the rows between are taken out and the
  // new ones put in. A send (a row on top, one renamed) is then a row or two,
  // not the list.
  const qsizetype shorter = std::min(entries_.size(), next.size());
  qsizetype prefix = 0;
  while (prefix < shorter && sameRow(entries_[prefix], next[prefix])) ++prefix;
  qsizetype suffix = 0;
  while (suffix < shorter - prefix &&
         sameRow(entries_[entries_.size() - 1 - suffix], next[next.size() - 1 - suffix]))
    ++suffix;
  const qsizetype gone = entries_.size() - prefix - suffix;
  const qsizetype come = next.size() - prefix - suffix;
  if (gone > 0) {
    beginRemoveRows({}, int(prefix), int(prefix + gone - 1));
    entries_.remove(prefix, gone);
    changed();
    endRemoveRows();
  }
  if (come > 0) {
    beginInsertRows({}, int(prefix), int(prefix + come - 1));
    entries_.insert(prefix, come, Entry{});
    for (qsizetype i = prefix; i < prefix + come; ++i) entries_[i] = std::move(next[i]);
    changed();
    endInsertRows();
  }
  // The rows kept: told only where they changed, in runs.
  qsizetype runStart = -1;
  for (qsizetype i = 0; i <= next.size(); ++i) {
    const bool differs = i < next.size() && !(i >= prefix && i < prefix + come) && !(entries_[i] == next[i]);
    if (differs) {
      entries_[i] = std::move(next[i]);
      changed();
      if (runStart < 0) runStart = i;
      continue;
    }
    if (runStart >= 0) {
      emit dataChanged(createIndex(int(runStart), 0), createIndex(int(i - 1), 0));
      runStart = -1;
    }
  }
}

int ChatListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(entries_.size()); }

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= entries_.size()) return {};
  const Entry& e = entries_[index.row()];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return e.kind == Header ? e.title : title(e.chat);
    case KindRole:
      return int(e.kind);
    case IdRole:
      return e.id;
    case SectionTitleRole:
      return e.title;
    case ExpandedRole:
      return e.expanded;
    default:
      return {};
  }
}

}  // namespace sylvarin
