#pragma once

#include "calendar/calendar_geometry.h"

#include <QAbstractButton>
#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QList>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <memory>

class QGridLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace sylvarin {

namespace CalendarColours {
QColor text();
QColor fill();
QColor outline();
}  // namespace CalendarColours

// One event as a clickable rounded box: its title ("(No title)" when empty)
// and, unless compact, its start time.
class CalendarEventButton : public QAbstractButton {
  Q_OBJECT

 public:
  CalendarEventButton(const CloudRecord& event, const CalendarGeometry& geometry, bool compact,
                      QWidget* parent = nullptr);

  const CloudRecord& event() const { return event_; }
  bool compact() const { return compact_; }
  QString title() const;
  QString timeText() const { return time_; }

  // One line of text as drawn, in the button's coordinates.
  struct Line {
    QString text;
    QRectF box;
    bool time = false;
  };
  // The lines drawn at the button's present size; every one lies whole
  // inside the box. A compact box's one title line is elided at its end;
  // otherwise the title wraps at words and shows whole words only;
  // the last line shown ends with an ellipsis when words are left out, and
  // a box too narrow for the first word shows no title (its tooltip and
  // accessible name have it). A timed button keeps its start time where it
  // fits whole, before giving more lines to the title, and never shows it
  // cut. A box too low for its padding and a line gives up padding, never
  // the line. Whatever is left out is in the tooltip.
  QList<Line> lines() const;
  QStringList titleLines() const;
  // The title and time shown on hover when the box leaves some of them out;
  // empty when it shows both whole.
  QString hoverText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // The fonts at the screen's present density, and the lines at the
  // present size: worked out once, not on every paint and hover (a busy
  // day paints dozens of boxes).
  struct Fonts {
    double dpi = -1;
    QFont title, time;
    double titleLine = 0, timeLine = 0;
  };
  const Fonts& fonts() const;
  struct Laid {
    QSize size;
    double dpi = -1;
    QList<Line> lines;
  };
  QList<Line> layLines() const;

  CloudRecord event_;
  QString time_;
  QString title_;
  bool compact_;
  mutable Fonts fonts_;
  mutable Laid laid_;
};

// What the views ask of the page.
struct CalendarViewActions {
  std::function<void(const CloudRecord&)> open;
  std::function<void(const QDateTime&)> showDay;
};

// The month grid: weekday names, then 42 day cells of up to three events and
// a "+n more" link.
class CalendarMonthGrid : public QWidget {
  Q_OBJECT

 public:
  static constexpr int shownEvents = 3;
  // The least width of each of the seven columns.
  static constexpr int minimumColumnWidth = 65;
  // The events a cell shows, and the n of its "+n more" link (0: no link).
  static int visibleEvents(int dayEvents) { return dayEvents < shownEvents + 1 ? dayEvents : shownEvents; }
  static int moreCount(int dayEvents) { return dayEvents > shownEvents ? dayEvents - shownEvents : 0; }

  explicit CalendarMonthGrid(CalendarViewActions actions, QWidget* parent = nullptr);
  void show(const QList<QDateTime>& days, const QDateTime& date, const QList<CloudRecord>& events,
            const CalendarGeometry& geometry);
  // The same from an index of the events, which the page shares with the
  // timeline: switching views reads the events no more.
  void show(const QList<QDateTime>& days, const QDateTime& date, std::shared_ptr<const CalendarEventIndex> index,
            const CalendarGeometry& geometry);

  QList<QWidget*> cells() const { return cells_; }
  // How many times show() has drawn the grid (each time its boxes are new).
  int drawings() const { return drawings_; }

 private:
  CalendarViewActions actions_;
  QGridLayout* grid_;
  QList<QWidget*> cells_;
  int drawings_ = 0;
  std::shared_ptr<const CalendarEventIndex> index_;
};

// The Day and Week timeline: column headers, the all-day row when any of its
// days has an all-day event, and the hour grid from 08:00 with one point per
// minute.
class CalendarTimeline : public QWidget {
  Q_OBJECT

 public:
  static constexpr int hourColumn = 56;
  static constexpr int headerHeight = 48;
  static constexpr int gridHeight = 960;
  static constexpr int compactBelow = 40;
  // The least height of a box, in points (a minute is a point).
  static constexpr int minimumBoxHeight = 22;

  // Where a slot's button sits in a day column `width` wide.
  static QRectF slotRect(double width, const CalendarGeometry::Slot& slot);
  static bool isCompact(const CalendarGeometry::Slot& slot) { return slot.end - slot.start < compactBelow; }

  explicit CalendarTimeline(CalendarViewActions actions, QWidget* parent = nullptr);
  // Each day shows the events onDay puts on it: found through the index,
  // so a day of a busy month costs its own events, not the month's.
  void show(const QList<QDateTime>& days, const QList<CloudRecord>& events, const CalendarGeometry& geometry);
  void show(const QList<QDateTime>& days, std::shared_ptr<const CalendarEventIndex> index,
            const CalendarGeometry& geometry);

  QList<QAbstractButton*> headers() const { return headers_; }
  // How many times show() has drawn the timeline (each time its boxes are new).
  int drawings() const { return drawings_; }
  QWidget* allDayRow() const { return allDay_; }
  // The day columns of the hour grid; their children are the slot buttons.
  QList<QWidget*> columns() const { return columns_; }

 private:
  CalendarViewActions actions_;
  QHBoxLayout* headerRow_;
  QWidget* allDay_;
  QHBoxLayout* allDayColumns_;
  QHBoxLayout* gridRow_;
  QList<QAbstractButton*> headers_;
  int drawings_ = 0;
  QList<QWidget*> columns_;
  QList<QWidget*> allDayCells_;
  std::shared_ptr<const CalendarEventIndex> index_;
};

}  // namespace sylvarin
