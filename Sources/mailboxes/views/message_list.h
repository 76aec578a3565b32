#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStringList>

#include <optional>

namespace sylvarin {

// One row of a list of mails, mail conversations or LinkedIn chats: a first
// line in the text colour, then secondary lines in the muted colour (the
// text colour while the row is chosen); with `wrapsLast` the last secondary
// line wraps to at most two lines.
struct MessageListRow {
  QString id;
  QString title;
  QStringList secondary;
  bool wrapsLast = false;
  friend bool operator==(const MessageListRow&, const MessageListRow&) = default;
};

// The rows as a list model: the row's id under Qt::UserRole, its title as the
// accessible text, its secondary lines under SecondaryRole. It gives no
// display text: the view's delegate draws the lines.
class MessageListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  static constexpr int SecondaryRole = Qt::UserRole + 1;
  static constexpr int WrapsRole = Qt::UserRole + 2;

  using QAbstractListModel::QAbstractListModel;

  const QList<MessageListRow>& rows() const { return rows_; }
  // Replaces the rows; rows added after an unchanged beginning (a further
  // page) are inserted, anything else resets the model.
  void setRows(QList<MessageListRow> rows);
  int rowOf(const QString& id) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  QList<MessageListRow> rows_;
};

// A long list of such rows, drawn lazily: the view paints only the rows on
// screen and keeps no widget per row, so a further page or a new selection
// costs no rebuild. Rows have the application's selection style; one row at
// a time is chosen.
class MessageList : public QListView {
  Q_OBJECT

 public:
  explicit MessageList(QWidget* parent = nullptr);

  MessageListModel& rows() const { return *model_; }
  void setRows(QList<MessageListRow> rows);
  // Shows `id` as the chosen row (none for no row) without reporting it.
  void showChosen(const std::optional<QString>& id);
  std::optional<QString> chosenID() const;

 signals:
  // The owner chose a row, or the choice was cleared.
  void chosen(const std::optional<QString>& id);

 private:
  MessageListModel* model_;
  bool showing_ = false;
};

}  // namespace sylvarin
