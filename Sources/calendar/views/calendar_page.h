#pragma once

#include "state/app_state.h"
#include "cloud/read_again.h"
#include "ui/sheet_overlay.h"
#include "calendar/calendar_geometry.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace sylvarin {

class Cloud;
class ReadNoticeBar;
class CalendarMonthGrid;
class CalendarTimeline;

// The event whose details sheet is up: the event as listed, its details as
// read, and the zone the page had when it was opened.
struct CalendarEventSelection {
  CloudRecord event;
  QJsonObject details;
  QString zone;
  QString id() const { return event.id(); }
};

// The Calendar page: the events of the owner's connected calendars in a Day,
// Week or Month view. Reads only (GET under /api/calendar/) through the
// session's scoped client. Every operation takes a token when it starts and
// drops its results when a newer one of its kind began, the account changed
// or (for the event refresh) the owner is no longer current.
class CalendarPage : public QWidget {
  Q_OBJECT

 public:
  // At most this many pages of one list; a service that keeps handing out new
  // cursors is reported as changed pagination instead of looping for ever.
  static constexpr int maximumPages = 10000;
  static constexpr int startMinute = 480;

  explicit CalendarPage(AppState& state, QWidget* parent = nullptr);
  ~CalendarPage() override;

  // The view state. Setting date, mode or enabled to a new value starts an
  // event refresh; setting the same value does nothing.
  const QDateTime& date() const { return date_; }
  void setDate(const QDateTime& date);
  const QString& mode() const { return mode_; }
  void setMode(const QString& mode);
  const QSet<QString>& enabled() const { return enabled_; }
  void setEnabled(const QSet<QString>& enabled);
  const QList<CloudRecord>& calendars() const { return calendars_; }
  const QList<CloudRecord>& events() const { return events_; }
  const QString& account() const { return account_; }
  const QString& zone() const { return zone_; }
  const QString& error() const { return error_; }
  bool loading() const { return loading_; }
  bool selectionInitialized() const { return selectionInitialized_; }
  const std::optional<CalendarEventSelection>& selected() const { return selected_; }
  void clearSelection();

  bool ownerIsCurrent() const;
  QList<QDateTime> days() const;
  CalendarGeometry geometry() const { return CalendarGeometry(zone_); }

  QCoro::Task<> load();
  QCoro::Task<> refreshEvents();
  QCoro::Task<> open(CloudRecord event);
  void move(int step);
  // "Today": the date becomes now (the clock's wall-clock reading).
  void today();
  // A day number, "+n more" or a column header: that day in the Day view.
  void showDay(const QDateTime& day);

  // The parts tests look at.
  QPushButton* todayButton() const { return today_; }
  QPushButton* previousButton() const { return previous_; }
  QPushButton* nextButton() const { return next_; }
  QPushButton* refreshButton() const { return refresh_; }
  QComboBox* modePicker() const { return picker_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* errorLabel() const { return errorLabel_; }
  // "Could not load the calendar — retrying." and its Retry.
  ReadNoticeBar* readNotice() const { return notice_; }
  const ReadAgain& listsRead() const { return *listsRead_; }
  const ReadAgain& eventsRead() const { return *eventsRead_; }
  QProgressBar* spinner() const { return spinner_; }
  QPushButton* connectButton() const { return connect_; }
  QList<QCheckBox*> calendarSwitches() const { return switches_; }
  CalendarMonthGrid* monthGrid() const { return month_; }
  CalendarTimeline* timeline() const { return timeline_; }
  SheetOverlay* detailsSheet() const { return sheet_; }

 signals:
  void stateChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void renewTokens();
  void startRefresh();
  void startLoad();
  void rebuild();
  void rebuildCalendarList();
  void presentSelection();
  void readFailed(ReadAgain& read, const std::exception_ptr& failure);
  QDateTime now() const;

  AppState& state_;
  std::shared_ptr<Cloud> cloud_;
  QDateTime date_;
  QString mode_ = QStringLiteral("Week");
  QList<CloudRecord> calendars_;
  QSet<QString> enabled_;
  QList<CloudRecord> events_;
  // events_ by when they are, shared by the grid and the timeline.
  std::shared_ptr<const CalendarEventIndex> index_;
  QString account_;
  QString zone_;
  QString error_;
  std::optional<CalendarEventSelection> selected_;
  QUuid generation_ = QUuid::createUuid();
  QUuid connectionGeneration_ = QUuid::createUuid();
  QUuid detailGeneration_ = QUuid::createUuid();
  // What the grid or timeline last drew: drawn again only when it changes,
  // not on every change of the page's state (a load changes it several
  // times), so a click on a box is never lost to its box being made again.
  struct Drawn {
    QString mode;
    QString zone;
    QList<QDateTime> days;
    QDateTime date;
    QList<CloudRecord> events;
    bool operator==(const Drawn&) const = default;
  };
  std::optional<Drawn> drawn_;
  bool loading_ = false;
  bool selectionInitialized_ = false;
  bool appeared_ = false;

  QPushButton* today_ = nullptr;
  QPushButton* previous_ = nullptr;
  QPushButton* next_ = nullptr;
  QLabel* title_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QComboBox* picker_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  // The two reads the page makes when it opens; each tells the page when
  // what it says changes (and no longer once it is gone).
  std::unique_ptr<ReadAgain> listsRead_;
  std::unique_ptr<ReadAgain> eventsRead_;
  ReadNoticeBar* notice_ = nullptr;
  QVBoxLayout* calendarList_ = nullptr;
  QList<QCheckBox*> switches_;
  QLabel* accountLabel_ = nullptr;
  QPushButton* connect_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  CalendarMonthGrid* month_ = nullptr;
  CalendarTimeline* timeline_ = nullptr;
  QPointer<SheetOverlay> sheet_;
  QPointer<SheetHost> sheetHost_;
};

}  // namespace sylvarin
