#pragma once

#include "state/app_state.h"
#include "cloud/cloud_record.h"
#include "platform/cancellation_token.h"

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

class QVBoxLayout;

namespace sylvarin {

class TaskPreparation;

// One task's preparation inside the task page's detail pane: the document's
// state, its result (an email draft or a meeting brief), and the owner's
// actions on it. Keyed by the task's id: a refreshed copy of the same task
// keeps the view, its model and its polling. While shown it re-reads the
// document every 3.5 s when work is in progress, else every 30 s, on the
// state's clock; it stops once it is no longer current and when it goes.
class TaskPreparationView : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds activeInterval{3500};
  static constexpr std::chrono::milliseconds idleInterval{30000};

  TaskPreparationView(AppState& state, CloudRecord task, QWidget* parent = nullptr);
  ~TaskPreparationView() override;

  QString taskID() const { return task_.id(); }
  void setTask(CloudRecord task);
  const std::shared_ptr<TaskPreparation>& model() const { return model_; }

  // The document's state text, else "loading".
  QString status() const;
  // Signed in, the model's client bound to the current session, the same
  // account, and this task in the detail pane.
  bool current() const;

  // The confirmation's texts.
  static const QString reviewQuestion;
  static const QString reviewConfirm;

  // The confirmation shown for "Prepare again after review", or null.
  QWidget* confirmation() const { return confirmation_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Item;
  void rebuild();
  void place(const QList<Item>& items, bool busy);
  void startPreparation(const QString& kind, std::optional<QMap<QString, QString>> reviewed);
  void startPolling();
  void stopPolling();
  static QCoro::Task<> poll(QPointer<TaskPreparationView> self, std::shared_ptr<TaskPreparation> model,
                            CancellationToken token, Clock* clock);

  AppState& state_;
  CloudRecord task_;
  std::shared_ptr<TaskPreparation> model_;
  std::optional<CancellationSource> polling_;
  QPointer<QWidget> confirmation_;
  QWidget* body_ = nullptr;
  QVBoxLayout* layout_;
  // The items shown, by key.
  QHash<QString, QWidget*> shown_;
};

}  // namespace sylvarin
