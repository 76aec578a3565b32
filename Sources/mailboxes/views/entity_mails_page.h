#pragma once

#include "mailboxes/entity_mail_reader.h"

#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace sylvarin {

class MessageList;

// The Mails tab of the entity sheet: the entity's mail conversations on the
// left, the open conversation's messages as indented reply trees on the
// right. Reads only; all work is its reader's.
class EntityMailsPage : public QWidget {
  Q_OBJECT

 public:
  EntityMailsPage(std::shared_ptr<Cloud> cloud, QString entity, std::function<void(const QUrl&)> openLink,
                  QWidget* parent = nullptr);
  ~EntityMailsPage() override;

  EntityMailReader& reader() const { return *reader_; }

  // The card's indent: 16 points per level, at most 4 levels.
  static int indent(int depth);
  // "+ 3 replies", "− 1 reply" (U+2212).
  static QString toggleTitle(int replies, bool expanded);
  // "Open in Gmail": http or https as written, no user name or password.
  static bool opensSource(const QString& url);
  // The status line: "Gmail is not connected.", "Loading mail history..." or none.
  static QString statusLine(bool connected, bool complete);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build();
  void refreshList();
  void refreshThread();
  void rebuildCards();
  void ensureCards();
  QWidget* makeCard(const EntityMailReader::VisibleMessage& row);

  EntityMailReader* reader_;
  std::function<void(const QUrl&)> openLink_;
  bool updating_ = false;

  QLabel* status_ = nullptr;
  QWidget* errorRow_ = nullptr;
  QLabel* error_ = nullptr;
  MessageList* list_ = nullptr;
  QList<CloudRecord> shownConversations_;
  QProgressBar* listSpinner_ = nullptr;
  QPushButton* older_ = nullptr;

  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QLabel* title_ = nullptr;
  QWidget* threadErrorRow_ = nullptr;
  QLabel* threadError_ = nullptr;
  QPushButton* threadRetry_ = nullptr;
  QWidget* cards_ = nullptr;
  QVBoxLayout* cardRows_ = nullptr;
  QProgressBar* threadSpinner_ = nullptr;
  QLabel* noMail_ = nullptr;
  QPushButton* moreMessages_ = nullptr;
  QList<EntityMailReader::VisibleMessage> shownMessages_;
  QSet<QString> shownExpanded_;
  int built_ = 0;
  int builtHeight_ = 0;

 public:
  // How many cards exist (the rest are made as the owner scrolls).
  int builtCards() const { return built_; }
};

}  // namespace sylvarin
