/*
 * Declares the widgets through which an entity's meetings are listed, edited and prepared. The
 * page holds the records, the selected id and the sheet state, and hands out its child widgets
 * through plain accessors. The editor takes a copy of one record and two callbacks, one for a save
 * and one for closing, so it needs no knowledge of the page. Both share ownership of the cloud
 * client, which therefore outlives whichever of them goes first.
 */
#pragma once

#include "state/app_state.h"
#include "ui/sheet_overlay.h"
#include "cloud/cloud_record.h"

#include <QJsonObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace sylvarin {

class Cloud;
class NamedField;

// The last saved preparation of an entity's next meeting, read-only.
class MeetingPreparationView : public QWidget {
  Q_OBJECT

 public:
  explicit MeetingPreparationView(const QJsonObject& preparation, QWidget* parent = nullptr);
  QString statusText() const { return status_; }
  QStringList values() const { return values_; }

 private:
  QString status_;
  QStringList values_;
};

// The "Meeting" sheet: twelve text fields of one meeting, saved with one PUT
// under the record's revision (0 for a new meeting). A save keeps running
// when the sheet is closed and still reports an accepted save.
class MeetingEditor : public QWidget {
  Q_OBJECT

 public:
  // Static, so the field list can be read without an editor; it returns a reference to one shared
  // list of string pairs.
  static const QList<std::pair<QString, QString>>& keys();

  MeetingEditor(std::shared_ptr<Cloud> cloud, QString entity, CloudRecord record, std::function<void()> saved,
                std::function<void()> close, QWidget* parent = nullptr);

  // The body a save sends now.
  QJsonObject body() const;
  const QJsonObject& fields() const { return fields_; }
  bool busy() const { return busy_; }
  QString error() const;
  QList<NamedField*> fieldWidgets() const { return widgets_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* cancelButton() const { return cancel_; }
  void save();

 private:
  // Static and given its inputs by value, so the coroutine's frame owns the client, path, body and
  // callbacks while the request is under way. The editor comes as a QPointer, which turns null
  // when the widget is destroyed; test it after a wait before touching the widget.
  static QCoro::Task<> run(std::shared_ptr<Cloud> cloud, QString path, QByteArray body, QPointer<MeetingEditor> editor,
                           std::function<void()> saved, std::function<void()> close);
  void setBusy(bool busy);

  std::shared_ptr<Cloud> cloud_;
  QString entity_;
  CloudRecord record_;
  std::function<void()> saved_;
  std::function<void()> close_;
  QJsonObject fields_;
  // Private state changed through setBusy(); outside code can read it but not set it.
  bool busy_ = false;
  QList<NamedField*> widgets_;
  QLabel* error_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// An entity's "Meetings" tab: the list of its meetings, the selected one's
// details, its last meeting preparation, and the editor and organizer sheets.
class MeetingsPage : public QWidget {
  Q_OBJECT

 public:
  MeetingsPage(AppState& state, std::shared_ptr<Cloud> cloud, CloudRecord entity,
               std::function<void(const QString&)> onBooked, QWidget* parent = nullptr);
  ~MeetingsPage() override;

  QCoro::Task<> load();

  const QList<CloudRecord>& meetings() const { return meetings_; }
  // No value means that no meeting is selected, which differs from an empty id.
  const std::optional<QString>& selected() const { return selected_; }
  void select(const QString& id);
  const QString& error() const { return error_; }
  const std::optional<QJsonObject>& preparation() const { return preparation_; }
  const std::optional<CloudRecord>& editing() const { return editing_; }
  bool organizing() const { return organizing_; }

  void addMeeting();
  void organize();
  void editSelected();

  QPushButton* addButton() const { return add_; }
  QPushButton* organizeButton() const { return organize_; }
  QList<QWidget*> rows() const { return rows_; }
  QWidget* details() const { return details_; }
  QLabel* emptyLabel() const { return empty_; }
  MeetingPreparationView* preparationView() const { return preparationView_; }
  MeetingEditor* editor() const;
  SheetOverlay* sheet() const { return sheet_; }

 signals:
  void loaded();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  void present(QWidget* content, std::function<void()> closed);
  void openEditor(const CloudRecord& record);

  // Held by reference: the application state must outlive the page.
  AppState& state_;
  std::shared_ptr<Cloud> cloud_;
  CloudRecord entity_;
  std::function<void(const QString&)> onBooked_;
  QList<CloudRecord> meetings_;
  std::optional<QString> selected_;
  QString error_;
  std::optional<CloudRecord> editing_;
  bool organizing_ = false;
  std::optional<QJsonObject> preparation_;
  bool appeared_ = false;

  QPushButton* add_ = nullptr;
  QPushButton* organize_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  QList<QWidget*> rows_;
  QVBoxLayout* right_ = nullptr;
  MeetingPreparationView* preparationView_ = nullptr;
  QWidget* details_ = nullptr;
  QLabel* empty_ = nullptr;
  // The overlay can be destroyed while the page lives on. QPointer then reads as null, so sheet()
  // may return null and callers have to test it.
  QPointer<SheetOverlay> sheet_;
  QPointer<SheetHost> sheetHost_;
};

}  // namespace sylvarin
