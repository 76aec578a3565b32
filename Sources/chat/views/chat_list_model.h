#pragma once

#include "chat/chat_sidebar_model.h"
#include "cloud/cloud_record.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <vector>

namespace sylvarin {

// The chat sidebar's list as one column of rows: a header row for each
// section and, under an expanded section, a row for each of its
// conversations. A collapsed section of ten thousand conversations is one
// row. The rows are not copied out of the sections: a row is found from its
// number through the sections' starts, so a new list costs the sections that
// changed. A new list is told to the view as the rows that went, came or
// changed, so the view keeps its place, its hover and its current row.
class ChatListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Kind { Header, Chat };
  enum Role {
    KindRole = Qt::UserRole + 1,
    IdRole,            // a conversation row's "id"
    SectionTitleRole,  // the title of the row's section
    ExpandedRole,      // a header row: whether its section is open
  };

  struct Section {
    QString title;
    QList<ChatSidebarModel::Row> chats;
    bool expanded = false;

    Section() = default;
    Section(QString title, QList<ChatSidebarModel::Row> chats, bool expanded)
        : title(std::move(title)), chats(std::move(chats)), expanded(expanded) {}
    // Records are read into rows here, once.
    Section(QString title, const QList<CloudRecord>& records, bool expanded);
  };

  struct Entry {
    Kind kind = Header;
    QString title;  // the section's title
    int section = 0;
    bool expanded = false;
    CloudRecord chat;  // a conversation row's record
    QString id;        // its "id", read once
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  using QAbstractListModel::QAbstractListModel;

  // The start of the name (the label bounds), "New chat" for a row without one.
  static QString title(const CloudRecord& chat);
  static bool scheduled(const CloudRecord& chat);
  static bool pinned(const CloudRecord& chat);

  void setSections(QList<Section> sections);
  const QList<Section>& sections() const { return sections_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  Entry entry(int row) const;
  // What a row is, without copying it: asked for every row when the view
  // lays the list out.
  Kind kind(int row) const;
  int sectionIndex(int row) const;
  // A conversation row's conversation; null for a header.
  const ChatSidebarModel::Row* chat(int row) const;
  const QString& sectionTitle(int row) const { return sections_[sectionIndex(row)].title; }
  // The last row of the section at `section` (its header when closed).
  int lastRow(int section) const;

  // What identifies a row across lists: its section's title for a header,
  // the section and the conversation's id for a conversation.
  QString key(int row) const;
  // The row of `key`, or -1.
  int row(const QString& key) const;
  int headerRow(const QString& title) const;
  // The first row of the conversation `id`, or -1 (its section is closed).
  int chatRow(const QString& id) const;

 private:
  // Each section's first row, and its conversations by id (made when first
  // asked for after the section changed: a send changes one section, and
  // rows are asked for by what is in sight).
  struct Index {
    int start = 0;
    mutable QHash<QString, int> ids;
    mutable bool indexed = false;
  };
  int rowsOf(const Section& section) const { return 1 + (section.expanded ? int(section.chats.size()) : 0); }
  void restart(qsizetype from);
  // A whole section's rows taken out.
  void removeSection(int s);
  int lastOf(int section, const QString& id) const;
  void diffSection(int at, Section& next);
  int remember(const QString& key, int row) const;

  QList<Section> sections_;
  std::vector<Index> index_;
  int rows_ = 0;

  // The last rows asked for by key, moved with the rows taken out and put
  // in: the hovered and the current row are asked for on every paint.
  struct Hint {
    QString key;
    int row = -1;
  };
  mutable std::array<Hint, 4> hints_;
  mutable size_t nextHint_ = 0;
  void shiftHints(int from, int by);
};

}  // namespace sylvarin
