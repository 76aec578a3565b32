#pragma once

#include "mailboxes/mail_page_model.h"

#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSplitter;
class QHBoxLayout;
class QVBoxLayout;

namespace sylvarin {

class AppState;
class MessageList;

// The Mail page: the mailbox picker, search and folder tabs over the message
// list and the thread reader; for a Gmail mailbox the review controls, and
// in "drafts" the review drafts in place of the list.
class MailPage : public QWidget {
  Q_OBJECT

 public:
  // The two views the mail review lends the page, made anew for each
  // mailbox (the controls) and each refresh of the drafts folder.
  using ReviewControlsFactory =
      std::function<QWidget*(const QString& mailbox, std::function<void()> openDrafts, QWidget* parent)>;
  using DraftsFactory = std::function<QWidget*(const QString& mailbox, const QUuid& refresh, QWidget* parent)>;

  struct Seams {
    std::function<void(const QUrl&)> openLink;
    ReviewControlsFactory reviewControls;
    DraftsFactory drafts;
    // Hands the shown drafts page a new refresh token; without it the page
    // is made anew.
    std::function<void(QWidget* drafts, const QUuid& refresh)> refreshDrafts;
  };

  explicit MailPage(AppState& state, QWidget* parent = nullptr);
  MailPage(std::shared_ptr<Cloud> cloud, Seams seams, QWidget* parent = nullptr);
  ~MailPage() override;

  MailPageModel& model() const { return *model_; }
  static QUrl connectUrl();

 private:
  void build();
  void refresh();
  void renderTabs();
  void renderList();
  void renderThread();
  void renderReview();

  MailPageModel* model_;
  Seams seams_;
  bool updating_ = false;

  QComboBox* picker_ = nullptr;
  QLabel* error_ = nullptr;
  QWidget* withAccounts_ = nullptr;
  QWidget* withoutAccounts_ = nullptr;
  QLineEdit* search_ = nullptr;
  QHBoxLayout* tabs_ = nullptr;
  QStringList shownTabs_;
  QString shownFolder_;
  QVBoxLayout* reviewSlot_ = nullptr;
  QWidget* review_ = nullptr;
  QString reviewMailbox_;
  bool reviewShown_ = false;
  QVBoxLayout* draftsSlot_ = nullptr;
  QWidget* draftsHost_ = nullptr;
  QWidget* drafts_ = nullptr;
  QUuid draftsRefresh_;
  QString draftsMailbox_;
  QSplitter* split_ = nullptr;
  MessageList* list_ = nullptr;
  QList<CloudRecord> shownMessages_;
  QPushButton* more_ = nullptr;
  QWidget* threadHost_ = nullptr;
  QVBoxLayout* threadRows_ = nullptr;
  QList<CloudRecord> shownThread_;
  // The bodies of shownThread_, shared with the model: never copied here.
  QStringList shownBodies_;
  QList<qint64> shownBodySizes_;
  QPushButton* earlier_ = nullptr;
  QList<CloudRecord> shownAccounts_;
};

}  // namespace sylvarin
