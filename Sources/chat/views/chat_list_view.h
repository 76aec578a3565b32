#pragma once

#include "chat/views/chat_list_model.h"
#include "state/app_state.h"

#include <QListView>
#include <QUuid>

class QVariantAnimation;

namespace sylvarin {

// The conversations of the chat sidebar, by section, drawn row by row from
// ChatListModel: only the rows in sight cost anything, however long a
// section is.
//
// A header row shows its section's chevron and title; a click, Return or
// Space toggles it, Left and Right close and open it; hovering it lights the
// whole section. A conversation row is the open button (title on one line
// and, for a scheduled conversation, the clock) with the pin and delete
// actions at its trailing edge, shown while the row is hovered or selected
// or one of them has keyboard focus (hidden, they keep their place). The
// keyboard reaches the actions with Right from the row (Left goes back);
// Return or Space presses what has focus. Every row is an element of its own
// for accessibility, a conversation row with its two actions inside.
// Every action carries the session the list was built under; the state
// ignores it once another session began.
class ChatListView : public QListView {
  Q_OBJECT

 public:
  static constexpr int actionWidth = 28;
  static constexpr int actionHeight = 32;
  static constexpr double cornerRadius = 9.0;
  static constexpr int headerHeight = 36;
  // Above every section but the first, and between a header and its rows.
  static constexpr int sectionGap = 12 + 4;
  static constexpr int headerGap = 4;
  static constexpr int rowGap = 2;

  enum Part { Open, Pin, Delete };

  ChatListView(AppState& state, QWidget* parent = nullptr);
  ~ChatListView() override;

  ChatListModel* listModel() const { return model_; }
  void setOwner(const QUuid& owner) { owner_ = owner; }
  const QUuid& owner() const { return owner_; }

  // A new list; the current row, hover and focus stay on the rows they were
  // on when those are still there.
  void showSections(QList<ChatListModel::Section> sections);

  // What a row shows now.
  bool isSelected(int row) const;
  bool actionsVisible(int row) const;
  bool actionEnabled(int row, Part part) const;
  // "pin", "delete" or empty: the action of the current row that has
  // keyboard focus.
  QString focusedAction() const;
  int hoveredRow() const;
  // The rectangle of a row's part, in viewport coordinates.
  QRect partRect(int row, Part part) const;
  // The opacity of the hovered section's background now.
  double sectionHighlight() const { return highlight_; }
  QString highlightedSection() const { return highlighted_; }
  // Presses a part of a row, as a click or the keyboard does.
  void press(int row, Part part);
  // The accessible name of a row's action.
  QString actionName(int row, Part part) const;

  static constexpr double highlightOpacity = 0.25;

  // Repaints the rows in sight whose look changed with the state (the
  // selection, a request in flight, the deletion rule); the rest of the
  // list costs nothing, and a change that shows nowhere paints nothing.
  void refreshLooks();

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles = {}) override;

 private:
  class Delegate;

  std::optional<Part> partAt(int row, const QPoint& at) const;
  void hover(const QPoint& at);
  void setHovered(const QString& key);
  void highlight(const QString& section);
  void updateRow(int row);
  void announceFocus();

  // What a row was drawn with.
  struct Look {
    bool selected = false;
    bool hovered = false;
    bool actions = false;
    bool pinEnabled = false;
    bool deleteEnabled = false;
    bool focused = false;
    std::optional<Part> focusedPart;
    friend bool operator==(const Look&, const Look&) = default;
  };
  Look lookOf(int row) const;

  AppState& state_;
  ChatListModel* model_;
  mutable QHash<QString, Look> drawn_;
  QUuid owner_;
  QString hovered_;  // the key of the hovered row
  QString pressedKey_;
  std::optional<Part> pressedPart_;
  // The current row's action with keyboard focus.
  std::optional<Part> focusedPart_;
  bool keyboardFocus_ = false;
  QString highlighted_;
  double highlight_ = 0;
  QVariantAnimation* fade_;
};

}  // namespace sylvarin
