#pragma once

#include "state/app_state.h"
#include "ui/sheet_overlay.h"
#include "tasks/views/task_preparation_view.h"
#include "cloud/cloud_record.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QVBoxLayout;

namespace sylvarin {


// The Tasks page: the tasks of one status filter, a detail pane beside the
// list, status changes with a one-step undo, snooze, the task editor and the
// task's preparation. The list is AppState's (loaded by refreshTasks); the
// page never fetches tasks itself. Every request goes through the page's
// scoped client and is dropped, without an error, once the page's session or
// account is no longer the current one.
class TaskPage : public QWidget {
  Q_OBJECT

 public:
  struct Undo {
    QString id;
    QString event;
    qint64 revision = 0;
  };

  // `sheets`: where the page's sheets are shown; the window's when null.
  explicit TaskPage(AppState& state, QWidget* parent = nullptr, SheetHost* sheets = nullptr);
  ~TaskPage() override;

  // Sends `change` ("status" or "snoozed_until") with the task's revision.
  QCoro::Task<> update(CloudRecord task, QJsonObject change);
  QCoro::Task<> undo();

  bool ownerIsCurrent() const;
  const std::optional<Undo>& lastUndo() const { return lastUndo_; }
  const QSet<QString>& updating() const { return updating_; }
  const std::shared_ptr<Cloud>& scopedCloud() const { return scopedCloud_; }

  // Opening the sheets, as the page's buttons do.
  void openSnooze(const CloudRecord& task);
  void openEditor(std::optional<CloudRecord> task);

  // The current widgets, for tests and accessibility checks.
  QAbstractButton* filterButton(const QString& value) const;
  QPushButton* undoButton() const { return undoButton_; }
  QPushButton* addButton() const { return addButton_; }
  QProgressBar* progress() const { return progress_; }
  QWidget* list() const { return list_; }
  // How many rows are built (all of them for lists up to one block).
  qsizetype builtRows() const { return builtRows_; }
  QWidget* detail() const { return detail_; }
  TaskPreparationView* preparationView() const { return preparation_; }
  SheetOverlay* sheet() const { return sheet_; }
  // Applies pending changes to the widgets now instead of on the next turn.
  void refreshNow();

 signals:
  // A task's change began or ended.
  void updatingChanged();

 private:
  void scheduleRefresh();
  void refreshHeader();
  void rebuildList();
  // Builds the next block of rows once the list is scrolled near its end.
  void extendList();
  void rebuildDetail();
  QWidget* makeRow(const CloudRecord& task);
  QString entityName(const QString& id) const;
  void request(const CloudRecord& task, const QString& key, const QString& value);
  void present(QWidget* content);
  SheetHost* sheetHost();

  AppState& state_;
  std::shared_ptr<Cloud> scopedCloud_;
  QPointer<SheetHost> sheets_;
  std::optional<Undo> lastUndo_;
  QSet<QString> updating_;
  QString shownFilter_;
  bool refreshQueued_ = false;
  // Rows are built in blocks: a long list shows its first rows at once and
  // the rest as the owner scrolls to them.
  static constexpr qsizetype rowBlock = 150;
  qsizetype builtRows_ = 0;
  qsizetype wantedRows_ = rowBlock;
  QVBoxLayout* listLayout_ = nullptr;

  QProgressBar* progress_;
  QPushButton* undoButton_;
  QPushButton* addButton_;
  QButtonGroup* filters_;
  QSplitter* split_;
  QScrollArea* listScroll_;
  QScrollArea* detailScroll_;
  QWidget* list_ = nullptr;
  QWidget* detail_ = nullptr;
  QPointer<TaskPreparationView> preparation_;
  QPointer<QWidget> detailTop_;
  QPointer<QWidget> detailBottom_;
  std::optional<CloudRecord> detailRecord_;
  QPointer<SheetOverlay> sheet_;
};

}  // namespace sylvarin
