#pragma once

#include "state/app_state.h"
#include "ui/named_field.h"

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

class SheetOverlay;

// Asks the owner for a logo file; answers with its path, or none when the
// owner gave up. The application's opens a window-modal file dialog; tests
// put in their own.
class LogoChooser {
 public:
  virtual ~LogoChooser() = default;
  virtual void choose(QWidget* parent, std::function<void(std::optional<QString>)> done) = 0;
};

// The varrow editor: creates a varrow, edits one (name, parent, logo, purpose,
// goal, working rules) or deletes it, or edits the business through the
// root's record. From a new varrow the deleted-varrows archive opens over it.
class VarrowPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr qsizetype logoLimit = 2 * 1024 * 1024;
  static inline const QString logoRefusal = QStringLiteral("Choose a PNG, JPEG or WebP logo smaller than 2 MB.");

  VarrowPage(AppState& state, std::optional<CloudRecord> record, QWidget* parent = nullptr);
  ~VarrowPage() override;

  QCoro::Task<> load();
  QCoro::Task<> save();
  QCoro::Task<> remove();
  // Runs the logo chooser; the chosen file is read by takeLogoFile.
  void chooseLogo();
  void takeLogoFile(const QString& path);
  void removeLogo();
  void setLogoChooser(std::unique_ptr<LogoChooser> chooser) { chooser_ = std::move(chooser); }

  bool ownerIsCurrent() const;
  bool root() const;
  bool isNew() const { return !record_; }
  // The varrows offered as parents: all but this one and its descendants.
  static QList<CloudRecord> parents(const std::optional<WorkspaceSnapshot>& workspace,
                                    const std::optional<CloudRecord>& record);
  QJsonObject saveBody() const;
  const QJsonObject& fields() const { return fields_; }
  void setField(const QString& key, const QString& value);
  const QString& error() const { return error_; }
  bool busy() const { return busy_; }
  bool loading() const { return loading_; }
  const QString& identity() const { return identity_; }
  bool logoChanged() const { return logoChanged_; }
  const std::optional<QByteArray>& logo() const { return logo_; }
  const std::optional<QImage>& preview() const { return preview_; }
  bool archiveShown() const { return archive_; }

  QLabel* title() const { return title_; }
  NamedField* nameField() const { return name_; }
  QWidget* parentRow() const { return parentRow_; }
  QComboBox* parentPicker() const { return parent_; }
  QPushButton* logoButton() const { return chooseLogo_; }
  QPushButton* removeLogoButton() const { return removeLogo_; }
  NamedField* purposeField() const { return purpose_; }
  NamedField* goalField() const { return goal_; }
  NamedField* rulesField() const { return rules_; }
  QLabel* errorText() const { return errorLine_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* deleteButton() const { return delete_; }
  QPushButton* archiveButton() const { return archiveButton_; }
  QPushButton* saveButton() const { return save_; }
  QMessageBox* alert() const { return alert_; }
  SheetOverlay* archiveSheet() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  bool ownerMatches() const { return ownerIsCurrent() && owner_ == state_.account(); }
  QString fieldText(const QString& key) const;
  void openArchive();
  void refresh();

  AppState& state_;
  std::shared_ptr<Cloud> cloud_;
  std::optional<CloudRecord> record_;
  QJsonObject saved_;
  QJsonObject fields_;
  QString error_;
  bool busy_ = false;
  bool loading_ = true;
  QString identity_;
  QString owner_;
  std::optional<QByteArray> logo_;
  bool logoChanged_ = false;
  std::optional<QImage> preview_;
  bool archive_ = false;
  bool active_ = true;
  bool appeared_ = false;
  std::unique_ptr<LogoChooser> chooser_;

  QLabel* title_;
  QStackedWidget* body_;
  NamedField* name_;
  QWidget* parentRow_;
  QComboBox* parent_;
  QLabel* logoPreview_;
  QPushButton* chooseLogo_;
  QPushButton* removeLogo_;
  NamedField* purpose_;
  NamedField* goal_;
  NamedField* rules_;
  QLabel* errorLine_;
  QPushButton* cancel_;
  QPushButton* delete_;
  QPushButton* archiveButton_;
  QPushButton* save_;
  QPointer<QMessageBox> alert_;
  QPointer<SheetOverlay> archiveSheet_;
};

}  // namespace sylvarin
