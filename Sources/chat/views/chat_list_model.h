#pragma once

#include "cloud/cloud_record.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>

namespace sylvarin {

// The chat sidebar's list as one column of rows: a header row for each
// section and, under an expanded section, a row for each of its
// conversations. A collapsed section of ten thousand conversations is one
// row. A new list is told to the view as the rows that went, came or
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
    QList<CloudRecord> chats;
    bool expanded = false;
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

  const Entry& entry(int row) const { return entries_[row]; }
  // What identifies a row across lists: its section's title for a header,
  // the section and the conversation's id for a conversation.
  QString key(int row) const;
  // The row of `key`, or -1.
  int row(const QString& key) const;
  int headerRow(const QString& title) const;
  // The first row of the conversation `id`, or -1 (its section is closed).
  int chatRow(const QString& id) const;

 private:
  static QString keyOf(const Entry& entry);
  static bool sameRow(const Entry& a, const Entry& b) {
    return a.kind == b.kind && a.id == b.id && a.title == b.title;
  }

  QList<Section> sections_;
  QList<Entry> entries_;
  void changed() { headersIndexed_ = chatsIndexed_ = false; }

  // Rows by section title and by conversation id, made when first asked for
  // after a change: a send changes the list, and the rows are asked for by
  // what is in sight.
  mutable QHash<QString, int> headers_;
  mutable QHash<QString, int> chats_;
  mutable bool headersIndexed_ = false;
  mutable bool chatsIndexed_ = false;
};

}  // namespace sylvarin
