#pragma once

#include "state/app_state.h"

#include <QAbstractButton>
#include <QUuid>
#include <QWidget>

#include <optional>

class QGraphicsOpacityEffect;

namespace sylvarin {

class PlainButton;

// One conversation of the chat sidebar. The row itself is the open button
// (title on one line and, for a scheduled conversation, the clock; announced
// with the title, and as selected while it is the open conversation); the pin
// and delete actions sit at its trailing edge and show while the row is
// hovered, selected or one of them has keyboard focus (hidden, they keep
// their place). Every action carries the session the row was built under; the
// state ignores it once another session began.
class ChatSidebarRow : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int actionWidth = 28;
  static constexpr int actionHeight = 32;
  static constexpr double cornerRadius = 9.0;

  ChatSidebarRow(AppState& state, const CloudRecord& chat, QUuid owner, QWidget* parent = nullptr);

  const QString& chatId() const { return id_; }
  const CloudRecord& chat() const { return chat_; }
  // The record of the same conversation, newer.
  void showChat(const CloudRecord& chat);

  // "New chat" for a row without a name.
  static QString title(const CloudRecord& chat);
  static bool scheduled(const CloudRecord& chat);
  static bool pinned(const CloudRecord& chat);

  // The title shown now.
  const QString& title() const { return title_; }
  bool isScheduled() const { return scheduled_; }
  bool hovering() const { return hovering_; }
  // "pin", "delete" or empty.
  QString focusedAction() const;
  bool actionsVisible() const;
  bool isSelected() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  PlainButton* pinButton() const { return pin_; }
  PlainButton* deleteButton() const { return delete_; }
  QWidget* actions() const { return actions_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  // What the row shows, derived from its record and the state. A refresh
  // that derives the same look touches nothing: the state settles on every
  // keystroke, and a list holds thousands of rows, each with an accessible
  // name that a screen reader is told about when it is set.
  struct Look {
    QString name;
    bool pinned = false;
    bool canDelete = false;
    bool busy = false;
    bool actionsVisible = false;
    bool hovering = false;
    friend bool operator==(const Look&, const Look&) = default;
  };

  void refresh();

  AppState& state_;
  std::optional<Look> shown_;
  mutable QSize sizeHint_;
  CloudRecord chat_;
  QString id_;
  QUuid owner_;
  bool hovering_ = false;
  bool keyboardFocus_ = false;
  QString title_;
  bool scheduled_ = false;
  bool selected_ = false;
  QWidget* actions_;
  QGraphicsOpacityEffect* actionsOpacity_;
  PlainButton* pin_;
  PlainButton* delete_;
};

}  // namespace sylvarin
