#pragma once

#include "state/app_state.h"
#include "ui/named_field.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include <memory>
#include <optional>

namespace sylvarin {

// The sheet "Entity groups": the stored entity groups of one varrow beside
// automatic, read-only rows per country; it creates, renames, changes the
// members of and deletes stored groups on the service, and hands a group's
// members to the graph for selection.
class GroupManager : public QWidget {
  Q_OBJECT

 public:
  static constexpr int nameLimit = 80;

  explicit GroupManager(AppState& state, QWidget* parent = nullptr);
  ~GroupManager() override;

  // The appearance task: picks the varrow, loads, opens the asked-for editor.
  QCoro::Task<> appear();
  QCoro::Task<> load();
  void edit(const std::optional<CloudRecord>& row);
  QCoro::Task<> save(bool deleted);
  // Asks "Delete this group?"; only "Delete group" deletes.
  QCoro::Task<> confirmDelete();

  // The automatic rows of every varrow: one per varrow and country.
  static QList<CloudRecord> automaticRows(const std::optional<WorkspaceSnapshot>& workspace);

  // State, for the views and tests.
  bool ownerIsCurrent() const;
  const QString& varrow() const { return varrow_; }
  void setVarrow(const QString& varrow);
  const QList<CloudRecord>& rows() const { return rows_; }
  QList<CloudRecord> displayedRows() const;
  QList<CloudRecord> listRows() const;
  QList<CloudRecord> entities() const;
  const std::optional<CloudRecord>& editing() const { return editing_; }
  bool editorShown() const { return editor_; }
  bool automatic() const;
  const QString& name() const { return name_; }
  void setName(const QString& name);
  const QSet<QString>& members() const { return members_; }
  void setMember(const QString& id, bool on);
  void setQuery(const QString& query);
  const QString& requestID() const { return requestID_; }
  bool busy() const { return busy_; }
  const QString& error() const { return error_; }
  bool canSave() const;

  // Widgets.
  QLabel* title() const { return title_; }
  QComboBox* varrowPicker() const { return picker_; }
  QListWidget* groupList() const { return groupList_; }
  NamedField* nameField() const { return nameField_; }
  QLineEdit* memberQuery() const { return query_; }
  QLabel* memberCount() const { return count_; }
  QListWidget* memberList() const { return memberList_; }
  QLabel* errorText() const { return errorLine_; }
  QPushButton* newButton() const { return newGroup_; }
  QPushButton* reloadButton() const { return reload_; }
  QPushButton* doneButton() const { return done_; }
  QPushButton* deleteButton() const { return delete_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* selectButton() const { return select_; }
  QPushButton* saveButton() const { return save_; }
  QMessageBox* alert() const { return alert_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  bool ownerMatches() const { return ownerIsCurrent() && owner_ == state_.account(); }
  void refresh(bool lists = true);
  void refreshMembers();

  AppState& state_;
  // A sheet can outlive the state it shows (its window goes last): work that
  // resumes after a wait touches the state only while it is there.
  QPointer<AppState> stateAlive_;
  std::shared_ptr<Cloud> cloud_;
  QString varrow_;
  QList<CloudRecord> rows_;
  std::optional<CloudRecord> editing_;
  bool editor_ = false;
  QString name_;
  QSet<QString> members_;
  QString query_text_;
  QString requestID_;
  bool busy_ = false;
  QString error_;
  QString owner_;
  bool active_ = true;
  bool appeared_ = false;
  bool refreshing_ = false;

  QLabel* title_;
  QComboBox* picker_;
  QStackedWidget* pages_;
  QListWidget* groupList_;
  NamedField* nameField_;
  QLineEdit* query_;
  QLabel* count_;
  QListWidget* memberList_;
  QLabel* errorLine_;
  QWidget* listButtons_;
  QWidget* editorButtons_;
  QPushButton* newGroup_;
  QPushButton* reload_;
  QPushButton* done_;
  QPushButton* delete_;
  QPushButton* cancel_;
  QPushButton* select_;
  QPushButton* save_;
  QPointer<QMessageBox> alert_;
};

}  // namespace sylvarin
