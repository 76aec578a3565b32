#pragma once

#include "state/app_state.h"

#include <QTimer>
#include <QWidget>

class QGraphicsOpacityEffect;
class QLabel;
class QVariantAnimation;
class QVBoxLayout;

namespace sylvarin {

class ChatSidebarRow;
class GroupDisclosure;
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
  QList<GroupDisclosure*> sections() const;

  // Recomputes the sections from the conversations and today's date. Existing
  // sections (by title) and rows (by conversation id) are kept and updated in
  // place, so keyboard focus and hover stay where they were.
  void rebuildSections();
  // Whether a change of the conversation list is being animated.
  bool listAnimating() const;
  static constexpr int listAnimationMs = 180;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct SectionView {
    QString title;
    QWidget* holder;
    GroupDisclosure* disclosure;
    QVBoxLayout* rowsLayout;
    QList<ChatSidebarRow*> rows;
  };

  void scheduleMidnight();
  SectionView makeSection(const QString& title);
  void fillRows(SectionView& section, const QList<CloudRecord>& chats);
  void showExpansion();

  AppState& state_;
  PlainButton* collapse_;
  PlainButton* newChat_;
  QWidget* list_;
  QVBoxLayout* listLayout_;
  QLabel* email_;
  QTimer midnight_;
  QList<SectionView> sections_;  // in list order
  QUuid rowsOwner_;
  QStringList shownIds_;
  bool built_ = false;
  QGraphicsOpacityEffect* listFade_;
  QVariantAnimation* listAnimation_;
};

}  // namespace sylvarin
