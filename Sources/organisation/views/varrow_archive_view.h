#pragma once

#include "state/app_state.h"

#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace sylvarin {

// The sheet "Deleted varrows": the varrows the service keeps as deleted, each
// restored under a name and parent the owner may change first; after a
// restore the workspace is read again so the varrow is drawn.
class VarrowArchiveView : public QWidget {
  Q_OBJECT

 public:
  explicit VarrowArchiveView(AppState& state, QWidget* parent = nullptr);
  ~VarrowArchiveView() override;

  QCoro::Task<> load();
  QCoro::Task<> restore(QString id);

  bool isCurrent() const;
  const QList<CloudRecord>& rows() const { return rows_; }
  bool busy() const { return busy_; }
  const QString& error() const { return error_; }
  // What the row's fields show.
  QString nameOf(const CloudRecord& row) const;
  QString parentOf(const CloudRecord& row) const;
  void setName(const QString& id, const QString& name);
  void setParent(const QString& id, const QString& parent);

  struct RowWidgets {
    QString id;
    QLineEdit* name = nullptr;
    QComboBox* parent = nullptr;
    QPushButton* restore = nullptr;
  };
  const QList<RowWidgets>& rowWidgets() const { return rowWidgets_; }
  QPushButton* reloadButton() const { return reload_; }
  QLabel* errorText() const { return errorLine_; }
  QProgressBar* progress() const { return progress_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuildRows();
  void refresh();

  AppState& state_;
  std::shared_ptr<Cloud> cloud_;
  QList<CloudRecord> rows_;
  QHash<QString, QString> names_;
  QHash<QString, QString> parents_;
  bool busy_ = false;
  QString error_;
  bool active_ = true;
  bool appeared_ = false;

  QProgressBar* progress_;
  QVBoxLayout* rowLayout_;
  QList<RowWidgets> rowWidgets_;
  QLabel* errorLine_;
  QPushButton* reload_;
};

}  // namespace sylvarin
