#pragma once

#include "chat/chat_types.h"
#include "ui/item_row_accessible.h"
#include "ui/wrapped_text.h"

#include <QAbstractItemDelegate>
#include <QAccessible>
#include <QAbstractListModel>
#include <QHash>
#include <QListView>
#include <QPointer>
#include <QTextLayout>

#include <vector>

namespace sylvarin {

class PlainButton;

// The messages of the open conversation, in display order, one row each.
// A message longer than a person reads in place (LongText's bounds) keeps
// its whole text but is shown by a start of at most `cutCharacters` and
// `cutLines`, worked out once when the message arrives.
class ChatMessageModel : public QAbstractListModel {
  Q_OBJECT

 public:
  static constexpr qsizetype cutCharacters = 4 * 1024;
  static constexpr int cutLines = 200;

  static constexpr int IdRole = Qt::UserRole + 1;
  static constexpr int RoleRole = Qt::UserRole + 2;
  // The whole text; Qt::DisplayRole is the shown start.
  static constexpr int TextRole = Qt::UserRole + 3;
  static constexpr int CutRole = Qt::UserRole + 4;

  struct Row {
    ChatMessage message;
    QString shown;
    bool cut = false;
    // The words of the action that shows the rest, for a cut message.
    QString showAll;
  };

  using QAbstractListModel::QAbstractListModel;

  // Takes the messages as the state publishes them. Rows matched by id at
  // the same place are kept: the ones whose text changed report it, rows
  // after the first difference are removed and inserted, so a message
  // appended (or the live reply growing) touches nothing above it. Another
  // conversation resets the model.
  void setMessages(const QList<ChatMessage>& messages);
  const Row& row(int row) const { return rows_[size_t(row)]; }
  int rowOf(const QString& id) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  static Row rowFor(const ChatMessage& message);
  std::vector<Row> rows_;
};

// Measures and draws one message: its role in the muted colour above its
// text, wrapped to the column, and for a cut message room for the action
// that shows the rest. A row's height is worked out once per width and kept;
// the laid-out text of the rows drawn lately is kept for painting and for
// finding a character under the pointer.
class ChatMessageDelegate : public QAbstractItemDelegate {
  Q_OBJECT

 public:
  static constexpr int roleSpacing = 8;

  explicit ChatMessageDelegate(QObject* parent = nullptr);

  // The exact height of `row` at `width`, measured on first use.
  int height(const ChatMessageModel::Row& row, int width) const;
  // A height from the text's length and line breaks alone, without laying
  // it out, for rows not yet in sight.
  int estimate(const ChatMessageModel::Row& row, int width) const;
  // The row's text laid out at `width`.
  const QTextLayout& layout(const ChatMessageModel::Row& row, int width) const;
  // The row's text area starts this far below its top.
  int textTop() const;
  int textHeight(const ChatMessageModel::Row& row, int width) const;
  void setShowAllHeight(int height) { showAllHeight_ = height; }
  // Drops what is kept for a message whose text changed or whose row went
  // away (its id may come back with other text), or for all.
  void forget(const QString& id);
  void forgetAll();
  // How many times a message's text was laid out (for tests and benches).
  int layoutsMade() const { return laid_.made(); }

  // Draws `row` into `rect` with the characters [selectionStart,
  // selectionEnd) of its shown text selected, drawing only what is inside
  // `clip` (all of it for a null one).
  void paintRow(QPainter* painter, const ChatMessageModel::Row& row, const QRect& rect, int selectionStart,
                int selectionEnd, const QPalette& palette, bool active, const QRect& clip) const;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  const WrappedLayouts::Laid& laid(const ChatMessageModel::Row& row, int width) const;

  QFont roleFont_;
  QFont textFont_;
  int showAllHeight_ = 0;
  mutable QHash<QString, std::pair<int, int>> heights_;  // id -> (width, height)
  mutable WrappedLayouts laid_;
};

// The message list: a list view that lays out and paints only the rows in
// sight. Rows out of sight have an estimated height; a row is measured when
// it comes into view, and what is in view stays where it is on screen when a
// height above it settles (or at the bottom, when the owner is there). After
// the rows comes a footer of real widgets (the working indicator, the
// conversation's files and mail drafts). Text is selected across messages
// with the pointer or the selection keys, copied with the copy keys or the
// context menu.
class ChatMessageList : public QListView, public AccessibleRowSource {
  Q_OBJECT

 public:
  static constexpr int padding = 24;
  static constexpr int rowSpacing = 24;
  static constexpr int columnWidth = 850;

  explicit ChatMessageList(QWidget* parent = nullptr);
  ~ChatMessageList() override;

  ChatMessageModel& messages() const { return *model_; }
  ChatMessageDelegate& messageDelegate() const { return *delegate_; }
  // The widget shown after the rows, in the column; its height follows its
  // layout.
  void setFooter(QWidget* footer);
  QWidget* footer() const { return footer_; }

  // Scrolls so that the bottom of row `row`, or of `child` of the footer, is
  // at the bottom edge (as far as the list goes).
  void scrollToBottomOfRow(int row);
  void scrollToBottomOfFooter(QWidget* child);
  // Whether the end of the last message is in sight, where the list stays
  // while rows grow, arrive or settle their heights.
  bool atBottom() const { return stick_; }

  // A row's rectangle and the footer's top in the list's content (the
  // scroll offset not applied).
  QRect contentRect(int row) const;
  int footerTop() const;
  int contentHeight() const;
  // Rows whose exact height is known at the present width.
  int measuredRows() const;
  // The button that opens the whole text of a cut message, when it is made.
  PlainButton* showAllButton(const QString& id) const { return showAll_.value(id); }

  // What a screen reader finds in the list, in order: one element per row
  // (its shown text as the name, its role as the description), then the
  // "Show all" buttons in sight and the footer.
  int accessibleRowCount() const override { return model_->rowCount(); }
  QAccessibleInterface* accessibleRow(int row) override;
  QList<QWidget*> accessibleWidgets() const override;

  // Selection of text, in characters of the rows' shown texts.
  void select(int fromRow, int fromPosition, int toRow, int toPosition);
  void selectAll() override;
  void clearTextSelection();
  QString selectedText() const;
  void copy() const;

  // The view's own geometry (QAbstractItemView).
  QRect visualRect(const QModelIndex& index) const override;
  QModelIndex indexAt(const QPoint& point) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  void doItemsLayout() override;
  void reset() override;

 protected:
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override { return 0; }
  int verticalOffset() const override;
  bool isIndexHidden(const QModelIndex&) const override { return false; }
  void setSelection(const QRect&, QItemSelectionModel::SelectionFlags) override {}
  QRegion visualRegionForSelection(const QItemSelection&) const override { return {}; }
  void updateGeometries() override;
  QSize viewportSizeHint() const override;
  void scrollContentsBy(int dx, int dy) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;

  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  struct Spot {
    int row = -1;
    int position = 0;
    friend bool operator<(const Spot& a, const Spot& b) {
      return a.row != b.row ? a.row < b.row : a.position < b.position;
    }
    friend bool operator==(const Spot&, const Spot&) = default;
  };

  int textWidth() const;
  int columnLeft() const;
  int rowTop(int row) const;
  int rowAt(int contentY) const;
  void ensureTops() const;
  void invalidateFrom(int row);
  void measure(int row);
  int footerHeight() const;
  void relayout();
  void relayoutOnce();
  void noteBottom();
  void settleRange(int maxValue);
  void setScrollValue(int value);
  void placeWidgets();
  Spot spotAt(const QPoint& viewportPoint) const;
  bool extendSelection(QKeyEvent* event);
  std::pair<Spot, Spot> ordered() const;
  void onReset();
  void onInserted(int first, int last);
  void onRemoved(int first, int last);

  ChatMessageModel* model_;
  ChatMessageDelegate* delegate_;
  QPointer<QWidget> footer_;

  std::vector<int> heights_;
  std::vector<char> exact_;
  // tops_[i]: the top of row i below the list's padding, valid for
  // i < validTops_.
  mutable std::vector<int> tops_;
  mutable int validTops_ = 0;
  int width_ = -1;
  bool stick_ = false;
  int stickDistance_ = 0;
  bool adjusting_ = false;
  bool relayingOut_ = false;
  bool again_ = false;

  Spot anchor_;
  Spot cursor_;
  bool selecting_ = false;
  int autoScroll_ = 0;
  int autoScrollTimer_ = 0;
  QPoint lastPointer_;

  QHash<QString, PlainButton*> showAll_;
  // The window "Show all" opened last, while open.
  QPointer<QWidget> wholeView_;
  // The rows' accessible elements made so far, by message id.
  AccessibleRows accessibleRows_;
};

}  // namespace sylvarin
