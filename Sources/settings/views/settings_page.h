#pragma once

#include "state/app_state.h"
#include "settings/skills_library.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QAction;
class QLabel;
class QLineEdit;
class QScrollArea;
class QPushButton;
class QStackedLayout;
class QTabBar;

namespace sylvarin {

class NamedField;
class SkillsSettings;

// The Settings page: the "General" tab edits AppState's own settings (theme,
// motion, model provider and its fields, the workspace folder, local running
// of queued tasks); the "Skills" tab shows the skills library. The page stores
// nothing: every control is bound to an AppState field or calls one of its
// operations. The root view builds a new page whenever the session changes;
// `owner` is that session, and a workspace or connect click made for an older
// one does nothing.
class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsPage(AppState& state, QWidget* parent = nullptr);

  const QString& tab() const { return tab_; }
  const QUuid& owner() const { return owner_; }
  const std::shared_ptr<SkillsLibrary>& skills() const { return skills_; }
  void setTab(const QString& tab);

  // The text beside the connect button: the agent's status, what is still
  // missing when it reports ready before the owner imported a folder, or,
  // while the fields differ from what the agent runs with, that they need
  // applying.
  static QString statusText(bool connected, const QString& status, bool folderImported, bool settingsPending = false);
  static const QString pendingText;

  // Parts, for tests.
  QTabBar* tabBar() const { return tabs_; }
  QScrollArea* scrollArea() const { return scroll_; }
  QComboBox* themePicker() const { return theme_; }
  QCheckBox* motionToggle() const { return motion_; }
  QComboBox* serverPicker() const { return server_; }
  NamedField* serviceURLField() const { return serviceURL_; }
  QLineEdit* apiKeyField() const { return apiKey_; }
  QWidget* apiKeyColumn() const { return apiKeyColumn_; }
  NamedField* modelField() const { return model_; }
  QLabel* workspaceLabel() const { return workspace_; }
  QPushButton* importButton() const { return import_; }
  QPushButton* connectButton() const { return connect_; }
  QLabel* statusLabel() const { return status_; }
  QCheckBox* workerToggle() const { return worker_; }
  QPushButton* reloadButton() const { return reload_; }
  SkillsSettings* skillsView() const;

  // The actions, as their controls do them.
  void importFolder();
  void connectAgent();
  void revealWorkspace();

 private:
  bool ownerIsCurrent() const;
  void refresh();
  QWidget* buildGeneral();

  AppState& state_;
  QUuid owner_;
  QString tab_ = QStringLiteral("General");
  std::shared_ptr<SkillsLibrary> skills_;

  QScrollArea* scroll_;
  QTabBar* tabs_;
  QStackedLayout* content_;
  QWidget* general_;
  QPointer<SkillsSettings> skillsView_;
  QPushButton* reload_;
  QLabel* email_;
  QComboBox* theme_;
  QCheckBox* motion_;
  QComboBox* server_;
  NamedField* serviceURL_;
  QWidget* apiKeyColumn_;
  QLineEdit* apiKey_;
  NamedField* model_;
  QLabel* workspace_;
  QPushButton* import_;
  QPushButton* connect_;
  // The button disabled while it had the focus, to have it back.
  QPointer<QPushButton> focusReturn_;
  QLabel* status_;
  // The status as it is: the label lays out its start, its accessible name
  // and Copy give the whole, and "Show all" opens it when it was cut.
  QString statusWhole_;
  QAction* statusShowAll_;
  QCheckBox* worker_;
};

}  // namespace sylvarin
