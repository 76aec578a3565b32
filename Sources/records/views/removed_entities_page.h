/*
 * Declares a sheet that keeps its rows, error and progress as fields and rebuilds its row widgets
 * from them. load() fills rows_, and restore() takes one out after the service and the workspace
 * reload have both succeeded. busy_ covers a restore and loading_ the fetch of the list.
 */
#pragma once

#include "state/app_state.h"
#include "ui/once_loaded_view.h"

#include <QLabel>
#include <QList>
#include <QProgressBar>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace sylvarin {

// The sheet "Removed": the entities the owner removed, each with "Restore";
// a restore the service confirmed reloads the workspace even when the sheet
// has closed meanwhile.
class RemovedEntitiesPage : public OnceLoadedView {
  Q_OBJECT

 public:
  explicit RemovedEntitiesPage(AppState& state, QWidget* parent = nullptr);

  QCoro::Task<> load();
  QCoro::Task<> restore(CloudRecord row);

  bool ownerIsCurrent() const;
  const QList<CloudRecord>& rows() const { return rows_; }
  const QString& error() const { return error_; }
  bool busy() const { return busy_; }
  bool loading() const { return loading_; }

  // The widgets of one listed entity. The pointers hold until the next refresh, which replaces
  // them.
  struct Row {
    QString id;
    QLabel* name = nullptr;
    QPushButton* restore = nullptr;
  };
  const QList<Row>& rowWidgets() const { return rowWidgets_; }
  QLabel* emptyLabel() const { return empty_; }
  QLabel* errorLabel() const { return errorLine_; }

 protected:
  void startLoad() override;

 private:
  static QCoro::Task<> loadTask(QPointer<RemovedEntitiesPage> self);
  static QCoro::Task<> restoreTask(QPointer<RemovedEntitiesPage> self, CloudRecord row);
  void refresh();

  AppState& state_;
  // Null once the AppState is destroyed, so it is checked before state_.
  QPointer<AppState> guard_;
  std::shared_ptr<Cloud> cloud_;
  QList<CloudRecord> rows_;
  QString error_;
  bool busy_ = false;
  // Starts true, so the sheet opens on the progress bar and not on the empty text.
  bool loading_ = true;

  QLabel* errorLine_;
  QProgressBar* progress_;
  QVBoxLayout* list_;
  QWidget* listBox_;
  QList<Row> rowWidgets_;
  QLabel* empty_;
};

}  // namespace sylvarin
