#pragma once

#include "state/app_state.h"
#include "cloud/cloud_record.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;

namespace sylvarin {

class DayField;
class NamedField;

// The sheet that adds a task or edits one. A new task is created under an id
// drawn once per sheet, so a save retried after a lost reply names the same
// task; an edit carries the revision the sheet was opened with. While a save
// runs the form is disabled and neither Escape nor a click outside closes it.
class TaskEditor : public QWidget {
  Q_OBJECT

 public:
  // `saved` runs after an accepted save, before the sheet closes.
  TaskEditor(AppState& state, std::optional<CloudRecord> record, std::function<void()> saved,
             QWidget* parent = nullptr);

  QCoro::Task<> save();
  bool ownerIsCurrent() const;

  // The form's values as they stand (a choice not among the items is kept).
  const QString& title() const { return title_; }
  const QString& entity() const { return entity_; }
  const QString& reason() const { return reason_; }
  const QString& outcome() const { return outcome_; }
  const QString& due() const { return due_; }
  const QString& priority() const { return priority_; }
  const QString& identity() const { return identity_; }
  const QString& error() const { return error_; }
  bool busy() const { return busy_; }

  NamedField* titleField() const { return titleField_; }
  QComboBox* entityChoice() const { return entityChoice_; }
  QComboBox* priorityChoice() const { return priorityChoice_; }
  DayField* dueField() const { return dueField_; }
  QPushButton* saveButton() const { return saveButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void close();

  AppState& state_;
  std::shared_ptr<Cloud> scopedCloud_;
  std::optional<CloudRecord> record_;
  std::function<void()> saved_;
  QString title_, entity_, reason_, outcome_, due_;
  QString priority_ = QStringLiteral("normal");
  QString error_;
  QString identity_;
  bool busy_ = false;

  QWidget* form_;
  NamedField* titleField_;
  QComboBox* entityChoice_;
  NamedField* reasonField_;
  NamedField* outcomeField_;
  DayField* dueField_;
  QComboBox* priorityChoice_;
  QLabel* errorLabel_;
  QPushButton* cancelButton_;
  QPushButton* saveButton_;
  QObject* filtered_ = nullptr;
};

}  // namespace sylvarin
