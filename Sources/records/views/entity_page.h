#pragma once

#include "state/app_state.h"
#include "chat/file_picker.h"
#include "records/entity_editor.h"

#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

class DayField;
class DossierPage;
class NamedField;
class SheetOverlay;

// The record sheet of one entity, or "Add entity": the header, the tab bar
// (only for a saved entity), the editor's error row with "Reload", and the
// selected tab: the Details form (its values live in the EntityEditor the
// page owns) or one of the tab pages, made afresh on each selection.
class EntityPage : public QWidget {
  Q_OBJECT

 public:
  static const QStringList& tabs();

  EntityPage(AppState& state, std::optional<CloudRecord> record, QWidget* parent = nullptr);
  ~EntityPage() override;

  // The sheet's size for the main window's content (none: no window).
  static QSizeF sheetSize(std::optional<QSizeF> content);

  const std::shared_ptr<EntityEditor>& editor() const { return editor_; }
  const std::shared_ptr<Cloud>& scopedCloud() const { return scopedCloud_; }
  const QString& tab() const { return tab_; }
  void selectTab(const QString& name);
  bool ownerIsCurrent() const;
  const QUuid& generation() const { return generation_; }

  // The file chooser of the logo and of the Files tab; the program's file
  // dialog unless replaced (tests).
  void setPicker(std::shared_ptr<FilePicker> picker) { picker_ = std::move(picker); }
  const std::shared_ptr<FilePicker>& picker() const { return picker_; }

  QCoro::Task<> save();
  // The removal after the owner confirmed it.
  QCoro::Task<> removeConfirmed();
  void askRemove();
  void chooseLogo();
  // Reads at most 2,097,153 bytes of `path` for the editor.
  void takeLogoFile(const QString& path);
  void showRemoved();
  // The Dossier's saved record replaces the form.
  void dossierUpdated(const CloudRecord& record);
  void openTasks();
  // A booking reported by the Meetings tab.
  void onBooked(const QString& id);
  void dismiss();

  // The tab pages: Meetings lists the entity's meetings and organizes new
  // ones, Mails is the entity's mail history.
  QWidget* makeMeetingsTab();
  QWidget* makeMailsTab();

  QWidget* tabBar() const { return tabBar_; }
  QHash<QString, QPushButton*> tabButtons() const { return tabButtons_; }
  QWidget* tabPage() const { return tabPage_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* errorLabel() const { return error_; }
  QPushButton* reloadButton() const { return reload_; }
  QPushButton* removeButton() const { return remove_; }
  QPushButton* removedButton() const { return removed_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* logoButton() const { return logoButton_; }
  QLabel* openSourceLink() const { return openSource_; }
  QComboBox* varrowPicker() const { return varrow_; }
  QComboBox* countryPicker() const { return country_; }
  QComboBox* sourcePicker() const { return source_; }
  NamedField* field(const QString& key) const { return fields_.value(key); }
  DayField* dayField(const QString& key) const { return days_.value(key); }
  QWidget* progress() const { return progress_; }
  QMessageBox* removalQuestion() const { return question_; }
  QWidget* removedSheet() const { return removedSheet_; }
  DossierPage* dossierPage() const;

 signals:
  void dismissed();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  static QCoro::Task<> finishWork(QPointer<EntityPage> self, std::shared_ptr<EntityEditor> editor,
                                  QPointer<AppState> state, QUuid generation, bool removal);
  QWidget* makeDetails();
  QWidget* makeTabPage(const QString& name);
  void refresh();
  void refreshForm();
  void refreshVarrows();
  void updateSize();

  AppState& state_;
  QPointer<AppState> guard_;
  std::shared_ptr<Cloud> scopedCloud_;
  std::optional<CloudRecord> record_;
  std::shared_ptr<EntityEditor> editor_;
  std::shared_ptr<FilePicker> picker_;
  QString tab_ = QStringLiteral("Details");
  QUuid generation_;
  std::shared_ptr<bool> hidden_ = std::make_shared<bool>(false);
  bool appeared_ = false;

  QLabel* title_;
  QWidget* tabBar_;
  QHash<QString, QPushButton*> tabButtons_;
  QLabel* error_;
  QPushButton* reload_;
  QWidget* errorRow_;
  QStackedLayout* content_;
  QWidget* progress_;
  QWidget* details_;
  QWidget* tabHolder_;
  QPointer<QWidget> tabPage_;
  QHash<QString, NamedField*> fields_;
  QHash<QString, DayField*> days_;
  QComboBox* varrow_;
  QComboBox* country_;
  QComboBox* source_;
  QLabel* logoPreview_;
  QPushButton* logoButton_;
  QLabel* openSource_;
  QWidget* columns_;
  QWidget* actions_;
  QPushButton* remove_;
  QPushButton* removed_;
  QPushButton* save_;
  QPointer<QMessageBox> question_;
  QPointer<QWidget> removedSheet_;
  QPointer<SheetOverlay> removedOverlay_;
};

}  // namespace sylvarin
