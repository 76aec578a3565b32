#pragma once

#include "mailboxes/linkedin_reader.h"

#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace sylvarin {

class AppState;
class MessageList;

// The LinkedIn page: conversations on the left, the selected conversation's
// messages on the right with the reply box under them, and the delivery
// notice that locks the box while a reply's delivery is unconfirmed.
class LinkedInPage : public QWidget {
  Q_OBJECT

 public:
  explicit LinkedInPage(AppState& state, QWidget* parent = nullptr);
  // The page over a given reader; `openLink` opens outward web addresses.
  LinkedInPage(std::shared_ptr<LinkedInReader> reader, std::function<void(const QUrl&)> openLink,
               QWidget* parent = nullptr);
  ~LinkedInPage() override;

  LinkedInReader& reader() const { return *reader_; }

  // The service's web page for connecting LinkedIn.
  static QUrl connectUrl();

 private:
  void build();
  void refresh();
  void renderChats();
  void renderMessages();

  std::shared_ptr<LinkedInReader> reader_;
  std::function<void(const QUrl&)> openLink_;
  bool updating_ = false;
  QList<CloudRecord> shownChats_;
  QList<CloudRecord> shownMessages_;

  QLabel* account_ = nullptr;
  QLabel* error_ = nullptr;
  MessageList* chats_ = nullptr;
  QPushButton* moreChats_ = nullptr;
  QScrollArea* messageScroll_ = nullptr;
  QWidget* messageHost_ = nullptr;
  QVBoxLayout* messageRows_ = nullptr;
  QPushButton* earlier_ = nullptr;
  QWidget* notice_ = nullptr;
  QPushButton* checked_ = nullptr;
  QWidget* replyRow_ = nullptr;
  QPlainTextEdit* editor_ = nullptr;
  QPushButton* send_ = nullptr;
};

}  // namespace sylvarin
