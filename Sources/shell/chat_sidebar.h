#pragma once

#include "state/app_state.h"

#include <QMultiHash>
#include <QTimer>
#include <QWidget>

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
  // place, so keyboard focus and hover stay where they were; only a row whose
  // conversation changed is told so. A section's rows are made the first
  // time it is expanded: a collapsed one holds only its conversations.
  void rebuildSections();
  // The rows made so far, over every section: what a change of the list has
  // to visit.
  int rowCount() const;
  // The rows of a section in their order; none while it was never expanded.
  QList<ChatSidebarRow*> rowsIn(const QString& title) const;
  // Whether a change of the conversation list is being animated.
  bool listAnimating() const;
  static constexpr int listAnimationMs = 180;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct SectionView {
    QString title;
    QWidget* holder = nullptr;
    GroupDisclosure* disclosure = nullptr;
    QVBoxLayout* rowsLayout = nullptr;
    QList<CloudRecord> chats;  // the section's conversations, in order
    bool built = false;        // whether its rows were made
    QList<ChatSidebarRow*> rows;
    QMultiHash<QString, ChatSidebarRow*> byId;
    QList<QWidget*> runs;  // the widgets the rows stand in, in order
  };

  void scheduleMidnight();
  SectionView makeSection(const QString& title);
  void fillRows(SectionView& section, QList<CloudRecord> chats);
  void buildRows(SectionView& section);
  QWidget* makeRun(SectionView& section);
  void showExpansion();
  void revealSelection();

  AppState& state_;
  PlainButton* collapse_;
  PlainButton* newChat_;
  QWidget* list_;
  QVBoxLayout* listLayout_;
  QLabel* email_;
  QTimer midnight_;
  QList<SectionView> sections_;  // in list order
  QUuid rowsOwner_;
  // The conversation whose section was last opened for it.
  QString revealed_;
  QStringList shownIds_;
  bool built_ = false;
  class FadeCover;
  FadeCover* listFade_;
  QVariantAnimation* listAnimation_;
};

}  // namespace sylvarin
