#pragma once

#include "cloud/cloud_record.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace sylvarin {

class Cloud;

// The "Mail review" sheet: the briefings of one mailbox waiting to be
// reviewed, paged, each markable as reviewed (or all at once), and a way to
// the drafts folder for a briefing that produced drafts. Nothing of it
// survives its closing; a reply that arrives later is dropped.
class MailReviewBriefings : public QWidget {
  Q_OBJECT

 public:
  static constexpr QSize sheetSize{640, 500};

  MailReviewBriefings(std::shared_ptr<Cloud> cloud, QString mailbox, std::function<void()> openDrafts,
                      std::function<void()> dismiss, QWidget* parent = nullptr);

  // A read of the first page (more false), the next page (more true), or a
  // mark of one briefing id or "all".
  QCoro::Task<> load(bool more, QString mark);

  const QList<CloudRecord>& entries() const { return entries_; }
  qint64 count() const { return count_; }
  const QString& cursor() const { return cursor_; }
  const QString& error() const { return error_; }
  bool busy() const { return busy_; }

  QLabel* countLine() const { return countLine_; }
  QPushButton* markAllButton() const { return markAll_; }
  QPushButton* loadMoreButton() const { return loadMore_; }
  QPushButton* retryButton() const { return retry_; }
  // The block widgets in order; each holds its title, time, summary and buttons.
  QList<QWidget*> blocks() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  QWidget* block(const CloudRecord& briefing);

  std::shared_ptr<Cloud> cloud_;
  QString mailbox_;
  std::function<void()> openDrafts_;
  std::function<void()> dismiss_;
  QList<CloudRecord> entries_;
  qint64 count_ = 0;
  QString cursor_;
  QString error_;
  bool busy_ = false;
  bool shown_ = false;

  QLabel* countLine_;
  QLabel* errorLabel_;
  QPushButton* retry_;
  QWidget* list_;
  QVBoxLayout* listLayout_;
  QPushButton* markAll_;
  QPushButton* loadMore_;
};

}  // namespace sylvarin
