#pragma once

#include "state/app_state.h"
#include "ui/once_loaded_view.h"
#include "ui/named_field.h"

#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>

class QScrollArea;

namespace sylvarin {

class PlainButton;
class WrappedText;

// The Dossier tab: the seven research sections and the website link on the
// left; the goal (editable), the next move, "Open tasks", the follow-up
// block, the points still to confirm and the review days on the right.
class DossierPage : public OnceLoadedView {
  Q_OBJECT

 public:
  static constexpr int maximumGoal = 1000;

  DossierPage(AppState& state, std::shared_ptr<Cloud> cloud, CloudRecord record,
              std::function<void(const CloudRecord&)> updated, std::function<void()> openTasks,
              QWidget* parent = nullptr);

  // The sheet hands over its saved record whenever it changes, so a second
  // goal save carries the new revision.
  void setRecord(const CloudRecord& record);
  const CloudRecord& record() const { return record_; }

  QCoro::Task<> load();
  // Shows a dossier reply (its "data" and "followup"), as a current load
  // does: its texts are read on a worker (sections can be megabytes).
  QCoro::Task<> showDossier(QJsonObject reply);

  // What one labelled value shows: its start made fit to draw, and when that
  // is only the start, the whole and the words of "Show all".
  struct Shown {
    QString shown;
    QString whole;
    QString showAll;
  };
  QCoro::Task<> saveGoal();
  void editGoal();
  void cancelGoal();
  void setGoal(const QString& text);

  bool ownerIsCurrent() const;
  const QJsonObject& data() const { return data_; }
  const QJsonObject& followup() const { return followup_; }
  const QString& error() const { return error_; }
  bool editingGoal() const { return editingGoal_; }
  bool busy() const { return busy_; }
  bool goalSavable() const;

  // What the page shows, for tests: each labelled value by its title.
  QString shownValue(const QString& title) const;
  QLabel* statusLabel() const { return status_; }
  QLabel* dueLabel() const { return due_; }
  QLabel* websiteLink() const { return website_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* editButton() const { return edit_; }
  QPushButton* openTasksButton() const { return openTasks_; }
  QLabel* errorLabel() const { return errorLine_; }
  QWidget* outreachBox() const { return outreach_; }

 protected:
  void startLoad() override;

 private:
  static QCoro::Task<> loadTask(QPointer<DossierPage> self);
  static QCoro::Task<> saveTask(QPointer<DossierPage> self);
  static QCoro::Task<> showTask(QPointer<DossierPage> self, QJsonObject reply);
  void fitBody();
  void showValue(const QString& title, const Shown& value);
  WrappedText* section(QVBoxLayout* column, const QString& title);
  void showValues();
  void refresh();

  AppState& state_;
  QPointer<AppState> guard_;
  std::shared_ptr<Cloud> cloud_;
  CloudRecord record_;
  std::function<void(const CloudRecord&)> updated_;
  std::function<void()> openTasksCallback_;
  QJsonObject data_;
  QJsonObject followup_;
  QString error_;
  bool editingGoal_ = false;
  QString goal_;
  bool busy_ = false;

  QHash<QString, WrappedText*> values_;
  QScrollArea* scroll_ = nullptr;
  // The values the last dossier gave, by title.
  QHash<QString, Shown> fromDossier_;
  // Counts the dossiers given to show: a newer one ends the showing of an
  // older one still going section by section.
  int shows_ = 0;
  // Each section's "Show all", shown when its label holds only a start.
  QHash<QString, PlainButton*> showAll_;
  QLabel* errorLine_;
  QLabel* website_;
  QWidget* goalView_;
  QWidget* goalEditor_;
  NamedField* goalField_;
  QPushButton* edit_;
  QPushButton* cancel_;
  QPushButton* save_;
  QPushButton* openTasks_;
  QLabel* status_;
  QLabel* due_;
  QWidget* outreach_;
  QVBoxLayout* outreachLayout_;
};

}  // namespace sylvarin
