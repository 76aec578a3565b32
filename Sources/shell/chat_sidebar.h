#pragma once

#include "chat/chat_sidebar_model.h"
#include "state/app_state.h"

#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;
class QVariantAnimation;

namespace sylvarin {

class ChatListView;
class ReadNoticeBar;
class PlainButton;

// The left column of the signed-in window: the brand with the collapse
// button, "New chat", the conversations by section, and the signed-in email.
// It loads nothing itself; it follows AppState.
class ChatSidebar : public QWidget {
  Q_OBJECT

 public:
  explicit ChatSidebar(AppState& state, QWidget* parent = nullptr);

  PlainButton* collapseButton() const { return collapse_; }
  PlainButton* newChatButton() const { return newChat_; }
  QLabel* emailLabel() const { return email_; }
  // Shown while the conversation list is not the whole one: what went
  // wrong ("… — retrying" while it is asked again) and its Retry.
  ReadNoticeBar* listNotice() const { return notice_; }
  QLabel* listNoticeText() const;
  QPushButton* listRetryButton() const;
  ChatListView* list() const { return list_; }
  // The titles of the sections shown, in order.
  QStringList sectionTitles() const;

  // Recomputes the sections from the conversations and today's date and
  // tells the list what changed: rows stay where they were, so keyboard focus
  // and hover stay too. A collapsed section is its header row only.
  void rebuildSections();
  // Whether a change of the conversation list is being animated.
  bool listAnimating() const;
  static constexpr int listAnimationMs = 180;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void scheduleMidnight();
  void showExpansion();
  void revealSelection();
  void showNotice();

  AppState& state_;
  PlainButton* collapse_;
  PlainButton* newChat_;
  ChatListView* list_;
  QLabel* email_;
  ReadNoticeBar* notice_;
  QTimer midnight_;
  // The sections, kept from one list to the next: a send changes a row or
  // two of a list of thousands.
  ChatSidebarModel::Sections sections_;
  // The conversation whose section was last opened for it.
  QString revealed_;
  bool built_ = false;
  class FadeCover;
  FadeCover* listFade_;
  QVariantAnimation* listAnimation_;
};

}  // namespace sylvarin
