#include "calendar/views/calendar_views.h"

#include "ui/focus_kept.h"
#include "ui/long_text.h"
#include "ui/mnemonic_text.h"
#include "ui/outside_text.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/type_scale.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QHelpEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace sylvarin {

namespace CalendarColours {
QColor text() { return QColor(110, 24, 62); }
QColor fill() { return QColor(248, 231, 238); }
QColor outline() { return QColor(233, 179, 201); }
}  // namespace CalendarColours

namespace {

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

QString dayNumber(const QDateTime& day, const CalendarGeometry& geometry) {
  return QString::number(day.toTimeZone(geometry.timeZone()).date().day());
}

QFont titleFont() { return TypeScale::native(14, QFont::Medium); }
QFont timeFont() { return TypeScale::native(13.125, QFont::Normal); }
// Whole pixels per line, so that stacked lines never share a pixel row.
double lineHeight(const QFont& font) { return std::ceil(QFontMetricsF(font).height()); }

// Text in at most `lines` lines of `width`, broken at words and showing
// whole words only: a word is never cut. Where the text goes on past the
// last line, or its next word is wider than a line, the last line shown ends
// with an ellipsis (its last word gives way to it when both do not fit).
// None when not even the first word fits: the box then shows its colour,
// and the title is in its tooltip and accessible name.
QStringList wrapped(const QString& text, const QFont& font, double width, int lines) {
  const QFontMetricsF metrics(font);
  const QString ellipsis(QChar(0x2026));
  const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  QStringList out;
  qsizetype next = 0;
  while (next < words.size() && out.size() < lines) {
    QString line;
    while (next < words.size()) {
      const QString longer = line.isEmpty() ? words[next] : line + QLatin1Char(' ') + words[next];
      if (metrics.horizontalAdvance(longer) > width) break;
      line = longer;
      ++next;
    }
    if (line.isEmpty()) break;  // the next word is wider than a line
    out.append(line);
  }
  if (next < words.size() && !out.isEmpty()) {
    // Something is left out: the last line says so.
    QString last = out.takeLast();
    while (metrics.horizontalAdvance(last + ellipsis) > width) {
      const qsizetype space = last.lastIndexOf(QLatin1Char(' '));
      if (space < 0) {
        last.clear();
        break;
      }
      last.truncate(space);
    }
    if (!last.isEmpty()) out.append(last + ellipsis);
  }
  return out;
}

// A day column of the hour grid: its lines and a leading edge.
class HourColumn final : public QWidget {
 public:
  explicit HourColumn(QWidget* parent) : QWidget(parent) {
    setFixedHeight(CalendarTimeline::gridHeight);
    setMinimumWidth(1);
  }
  QList<QPair<QWidget*, CalendarGeometry::Slot>> placed;

 protected:
  void resizeEvent(QResizeEvent*) override {
    for (auto& [button, slot] : placed) button->setGeometry(CalendarTimeline::slotRect(width(), slot).toRect());
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(QPen(Palette::border(), 0.5));
    for (int hour = 0; hour <= 16; ++hour) painter.drawLine(QPointF(0, hour * 60.0), QPointF(width(), hour * 60.0));
    painter.drawLine(QPointF(0.25, 0), QPointF(0.25, height()));
  }
};

// The hour labels, hanging just below their lines.
class HourLabels final : public QWidget {
 public:
  explicit HourLabels(QWidget* parent) : QWidget(parent) {
    setFixedSize(CalendarTimeline::hourColumn, CalendarTimeline::gridHeight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(TypeScale::native(13.125, QFont::Normal));
    painter.setPen(Palette::muted());
    for (int hour = 8; hour <= 23; ++hour) {
      const QRectF box(0, (hour - 8) * 60.0, width() - 10, 20);
      painter.drawText(box, Qt::AlignRight | Qt::AlignTop, QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0')));
    }
  }
};

// A month cell's background and border.
class MonthCell final : public QWidget {
 public:
  MonthCell(bool inMonth, QWidget* parent) : QWidget(parent), inMonth_(inMonth) {}
  bool inMonth() const { return inMonth_; }
  // At least 65 by 120, and never below what its day number and chips need:
  // a fixed minimum would let the grid squeeze them over each other.
  QSize minimumSizeHint() const override { return QWidget::minimumSizeHint().expandedTo(QSize(65, 120)); }
  QSize sizeHint() const override { return QWidget::sizeHint().expandedTo(minimumSizeHint()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QColor tint = Palette::border();
    tint.setAlphaF(0.2);
    painter.fillRect(rect(), inMonth_ ? QColor(Qt::white) : tint);
    painter.setPen(QPen(Palette::border(), 0.5));
    painter.drawRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25));
  }

 private:
  bool inMonth_;
};

// A column header: the weekday name over the day number, centred.
class DayHeader final : public QAbstractButton {
 public:
  DayHeader(const QString& weekday, const QString& number, QWidget* parent) : QAbstractButton(parent), weekday_(weekday), number_(number) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(weekday + QLatin1Char(' ') + number);
    setText(weekday + QLatin1Char(' ') + number);
  }
  QSize sizeHint() const override { return QSize(40, CalendarTimeline::headerHeight); }
  QSize minimumSizeHint() const override { return QSize(1, CalendarTimeline::headerHeight); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (underMouse()) {
      QColor hover = Palette::border();
      hover.setAlphaF(0.3);
      painter.fillRect(rect(), hover);
    }
    painter.setPen(Palette::text());
    painter.setFont(TypeScale::native(14, QFont::Normal));
    const QRect top(0, 4, width(), height() / 2 - 4);
    const QRect bottom(0, height() / 2, width(), height() / 2 - 4);
    painter.drawText(top, Qt::AlignHCenter | Qt::AlignBottom, weekday_);
    painter.drawText(bottom, Qt::AlignHCenter | Qt::AlignTop, number_);
  }
  void enterEvent(QEnterEvent* event) override {
    QAbstractButton::enterEvent(event);
    update();
  }
  void leaveEvent(QEvent* event) override {
    QAbstractButton::leaveEvent(event);
    update();
  }

 private:
  QString weekday_;
  QString number_;
};

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Hidden now, deleted later: the sender of a click may be among them.
    // Nameless, so that focus kept by name (FocusKept) finds only its
    // successor.
    if (QWidget* w = item->widget()) {
      w->setObjectName(QString());
      w->hide();
      w->deleteLater();
    }
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

}  // namespace

// --- Event button ----------------------------------------------------------

CalendarEventButton::CalendarEventButton(const CloudRecord& event, const CalendarGeometry& geometry, bool compact,
                                         QWidget* parent)
    : QAbstractButton(parent), event_(event), time_(geometry.time(event)), compact_(compact) {
  // The service's text, its directional controls kept to itself: an
  // override must not draw "evil" as "live". Wrapped into the box when laid
  // out: a summary of megabytes gives its start only.
  const QString summary = confinedText(LongText::labelText(event_[QStringLiteral("summary")]));
  title_ = summary.isEmpty() ? QStringLiteral("(No title)") : summary;
  setCursor(Qt::PointingHandCursor);
  setObjectName(QStringLiteral("event:") + event_.id());
  setAccessibleName(summary + QStringLiteral(", ") + time_);
  setText(withoutMnemonics(title()));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // In cells and the all-day row the layout sizes the box; never below its text.
  setMinimumHeight(sizeHint().height());
}

QString CalendarEventButton::title() const { return title_; }

const CalendarEventButton::Fonts& CalendarEventButton::fonts() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  if (fonts_.dpi != dpi) {
    fonts_.title = titleFont();
    fonts_.time = timeFont();
    fonts_.titleLine = lineHeight(fonts_.title);
    fonts_.timeLine = lineHeight(fonts_.time);
    fonts_.dpi = dpi;
  }
  return fonts_;
}

QString CalendarEventButton::hoverText() const {
  QString shown;
  bool timeShown = false;
  for (const Line& line : lines()) {
    if (line.time) {
      timeShown = true;
    } else {
      shown += (shown.isEmpty() ? QString() : QStringLiteral(" ")) + line.text;
    }
  }
  const bool whole = shown == title() && (compact_ || timeShown);
  return whole ? QString() : title() + QStringLiteral(", ") + time_;
}

bool CalendarEventButton::event(QEvent* event) {
  // Worked out when asked: what the box cannot show whole is one hover away.
  if (event->type() == QEvent::ToolTip) {
    const QString text = hoverText();
    if (text.isEmpty()) {
      QToolTip::hideText();
      event->ignore();
    } else {
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text, this);
    }
    return true;
  }
  return QAbstractButton::event(event);
}

QSize CalendarEventButton::sizeHint() const {
  const int padding = compact_ ? 4 : 7;
  double height = fonts().titleLine + 2 * padding;
  if (!compact_) height += 4 + fonts().timeLine;
  return QSize(60, int(std::ceil(height)));
}

QSize CalendarEventButton::minimumSizeHint() const { return QSize(1, sizeHint().height()); }

QList<CalendarEventButton::Line> CalendarEventButton::lines() const {
  const Fonts& f = fonts();
  if (laid_.size != size() || laid_.dpi != f.dpi) {
    laid_.lines = layLines();
    laid_.size = size();
    laid_.dpi = f.dpi;
  }
  return laid_.lines;
}

QList<CalendarEventButton::Line> CalendarEventButton::layLines() const {
  // Inside the 1-point outline, whatever the padding gives up.
  constexpr double outline = 1;
  const double padding = compact_ ? 4 : 7;
  const Fonts& f = fonts();
  const double titleLine = f.titleLine;
  const double timeLine = f.timeLine;
  const double width = std::max(0.0, double(this->width()) - 2 * padding);
  double top = padding;
  if (height() - 2 * padding < titleLine) top = std::max(outline, (height() - titleLine) / 2);
  const double room = height() - top - std::max(top, outline);
  QList<Line> out;
  if (room < titleLine || width <= 0) return out;
  const bool withTime = !compact_ && room >= titleLine + 4 + timeLine;
  const int count = compact_ ? 1 : std::clamp(int(std::floor((withTime ? room - 4 - timeLine : room) / titleLine)), 1, 4);
  double y = top;
  // Whole words only, in a chip's one line as in a box of lines: "Te…" or a
  // bare "…" reads as nothing. A box too narrow for its first word shows its
  // time when that fits whole, a short one as a chip does (no room below a
  // title for the time); the title is one hover away.
  const QStringList titleLines = wrapped(title_, f.title, width, count);
  if (titleLines.isEmpty() && QFontMetricsF(f.time).horizontalAdvance(time_) <= width) {
    out.append({time_, QRectF(padding, y, width, timeLine), true});
    return out;
  }
  for (const QString& text : titleLines) {
    if (text.isEmpty()) continue;
    out.append({text, QRectF(padding, y, width, titleLine), false});
    y += titleLine;
  }
  // The time whole, or not at all: a cut time reads as another time.
  if (withTime && QFontMetricsF(f.time).horizontalAdvance(time_) <= width) {
    out.append({time_, QRectF(padding, y + 4, width, timeLine), true});
  }
  return out;
}

QStringList CalendarEventButton::titleLines() const {
  QStringList out;
  for (const Line& line : lines()) {
    if (!line.time) out.append(line.text);
  }
  return out;
}

void CalendarEventButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The outline as a filled ring, not a stroke: filling is what the raster
  // engine does fast, and a busy day paints dozens of boxes.
  painter.setPen(Qt::NoPen);
  painter.setBrush(CalendarColours::outline());
  painter.drawRoundedRect(QRectF(rect()), 6.5, 6.5);
  painter.setBrush(CalendarColours::fill());
  painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5.5, 5.5);
  // Every line lies whole inside the outline (lines() sees to it); the clip
  // only keeps a glyph's overhang off it, and a rectangle is cheap to clip
  // by where a rounded path is not.
  painter.setClipRect(rect().adjusted(1, 1, -1, -1));
  painter.setPen(CalendarColours::text());
  const Fonts& f = fonts();
  for (const Line& line : lines()) {
    painter.setFont(line.time ? f.time : f.title);
    painter.drawText(line.box, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, line.text);
  }
}

// --- Month grid --------------------------------------------------------------

CalendarMonthGrid::CalendarMonthGrid(CalendarViewActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), grid_(new QGridLayout(this)) {
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setSpacing(0);
}

void CalendarMonthGrid::show(const QList<QDateTime>& days, const QDateTime& date, const QList<CloudRecord>& events,
                             const CalendarGeometry& geometry) {
  show(days, date, CalendarEventIndex::of(events, index_), geometry);
}

void CalendarMonthGrid::show(const QList<QDateTime>& days, const QDateTime& date,
                             std::shared_ptr<const CalendarEventIndex> index, const CalendarGeometry& geometry) {
  index_ = std::move(index);
  const FocusKept focus(this);
  ++drawings_;
  clearLayout(grid_);
  cells_.clear();
  static const char* names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  for (int column = 0; column < 7; ++column) {
    QLabel* name = plainLabel(QString::fromLatin1(names[column]), TypeScale::native(14, QFont::Normal), Palette::muted());
    name->setAlignment(Qt::AlignCenter);
    name->setContentsMargins(0, 10, 0, 10);
    grid_->addWidget(name, 0, column);
    grid_->setColumnStretch(column, 1);
    grid_->setColumnMinimumWidth(column, minimumColumnWidth);
  }
  const QTimeZone zone = geometry.timeZone();
  const QDate shown = date.toTimeZone(zone).date();
  // Only the events near the grid's days are read, each once; a cell makes
  // widgets only for the events it shows and counts the rest.
  const QList<QList<CloudRecord>> byDay = index_->byDay(days, geometry);
  for (qsizetype i = 0; i < days.size(); ++i) {
    const QDateTime day = days[i];
    const QDate local = day.toTimeZone(zone).date();
    auto* cell = new MonthCell(local.year() == shown.year() && local.month() == shown.month(), this);
    cell->setObjectName(geometry.key(day));
    auto* column = new QVBoxLayout(cell);
    column->setContentsMargins(5, 5, 5, 5);
    column->setSpacing(4);
    auto* number = new PlainButton(dayNumber(day, geometry), cell);
    number->setObjectName(QStringLiteral("dayNumber"));
    number->setPadding(QMargins(6, 6, 6, 6));
    number->setTextColor(Palette::text());
    connect(number, &QAbstractButton::clicked, this, [this, day] {
      if (actions_.showDay) actions_.showDay(day);
    });
    column->addWidget(number, 0, Qt::AlignLeft);
    const QList<CloudRecord>& onDay = byDay[i];
    for (int e = 0; e < visibleEvents(int(onDay.size())); ++e) {
      auto* button = new CalendarEventButton(onDay[e], geometry, true, cell);
      const CloudRecord event = onDay[e];
      connect(button, &QAbstractButton::clicked, this, [this, event] {
        if (actions_.open) actions_.open(event);
      });
      column->addWidget(button);
    }
    if (const int more = moreCount(int(onDay.size())); more > 0) {
      auto* link = new PlainButton(QStringLiteral("+%1 more").arg(more), cell);
      link->setObjectName(QStringLiteral("more"));
      link->setTextColor(Palette::muted());
      connect(link, &QAbstractButton::clicked, this, [this, day] {
        if (actions_.showDay) actions_.showDay(day);
      });
      column->addWidget(link, 0, Qt::AlignLeft);
    }
    column->addStretch(1);
    grid_->addWidget(cell, 1 + int(i / 7), int(i % 7));
    cells_.append(cell);
  }
}

// --- Timeline ------------------------------------------------------------------

QRectF CalendarTimeline::slotRect(double width, const CalendarGeometry::Slot& slot) {
  const double lanes = std::max(slot.lanes, 1);
  const double duration = slot.end - slot.start;
  const double height = std::max(duration, double(minimumBoxHeight));
  // A short event near midnight keeps its whole box inside the column.
  const double top = std::max(0.0, std::min(double(slot.start - 480), gridHeight - height));
  return QRectF(width * slot.lane / lanes + 3, top, std::max(width / lanes - 6, 1.0), height);
}

CalendarTimeline::CalendarTimeline(CalendarViewActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  headerRow_ = new QHBoxLayout;
  headerRow_->setSpacing(0);
  stack->addLayout(headerRow_);
  allDay_ = new QWidget(this);
  allDayColumns_ = new QHBoxLayout(allDay_);
  allDayColumns_->setContentsMargins(0, 8, 0, 8);
  allDayColumns_->setSpacing(0);
  stack->addWidget(allDay_);
  gridRow_ = new QHBoxLayout;
  gridRow_->setSpacing(0);
  stack->addLayout(gridRow_);
  stack->addStretch(1);
}

void CalendarTimeline::show(const QList<QDateTime>& days, const QList<CloudRecord>& events,
                            const CalendarGeometry& geometry) {
  show(days, CalendarEventIndex::of(events, index_), geometry);
}

void CalendarTimeline::show(const QList<QDateTime>& days, std::shared_ptr<const CalendarEventIndex> index,
                            const CalendarGeometry& geometry) {
  index_ = std::move(index);
  const FocusKept focus(this);
  ++drawings_;
  clearLayout(headerRow_);
  clearLayout(allDayColumns_);
  clearLayout(gridRow_);
  headers_.clear();
  columns_.clear();
  allDayCells_.clear();

  auto* corner = new QWidget(this);
  corner->setFixedSize(hourColumn, headerHeight);
  headerRow_->addWidget(corner);
  for (const QDateTime& day : days) {
    auto* header = new DayHeader(geometry.label(day, QStringLiteral("EEE")), dayNumber(day, geometry), this);
    header->setObjectName(geometry.key(day));
    header->setFixedHeight(headerHeight);
    header->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    connect(header, &QAbstractButton::clicked, this, [this, day] {
      if (actions_.showDay) actions_.showDay(day);
    });
    headerRow_->addWidget(header, 1);
    headers_.append(header);
  }

  // The days' own events, each read once: a month's list holds thousands
  // that none of these days shows.
  const QList<QList<CloudRecord>> byDay = index_->byDay(days, geometry);
  const auto isAllDay = [](const CloudRecord& event) {
    return event.fields.value(QStringLiteral("start")).toObject().value(QStringLiteral("date")).isString();
  };
  const bool anyAllDay = std::any_of(byDay.cbegin(), byDay.cend(), [&](const QList<CloudRecord>& onDay) {
    return std::any_of(onDay.cbegin(), onDay.cend(), isAllDay);
  });
  allDay_->setVisible(anyAllDay);
  if (anyAllDay) {
    QLabel* title = plainLabel(QStringLiteral("All day"), TypeScale::native(13, QFont::Normal), Palette::muted(), allDay_);
    title->setFixedWidth(hourColumn);
    title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    allDayColumns_->addWidget(title, 0, Qt::AlignTop);
    for (qsizetype d = 0; d < days.size(); ++d) {
      const QDateTime& day = days[d];
      auto* cell = new QWidget(allDay_);
      cell->setObjectName(geometry.key(day));
      cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      auto* column = new QVBoxLayout(cell);
      column->setContentsMargins(2, 0, 2, 0);
      column->setSpacing(4);
      for (const CloudRecord& event : byDay[d]) {
        if (!isAllDay(event)) continue;
        auto* button = new CalendarEventButton(event, geometry, true, cell);
        connect(button, &QAbstractButton::clicked, this, [this, event] {
          if (actions_.open) actions_.open(event);
        });
        column->addWidget(button);
      }
      column->addStretch(1);
      allDayColumns_->addWidget(cell, 1);
      allDayCells_.append(cell);
    }
  }

  gridRow_->addWidget(new HourLabels(this), 0, Qt::AlignTop);
  for (qsizetype d = 0; d < days.size(); ++d) {
    const QDateTime& day = days[d];
    // Lanes as the boxes are drawn: a 15-minute box is taller than its time.
    const QList<CalendarGeometry::Slot> laid = geometry.layout(byDay[d], day, 480, minimumBoxHeight);
    auto* column = new HourColumn(this);
    column->setObjectName(geometry.key(day));
    column->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    for (const CalendarGeometry::Slot& slot : laid) {
      auto* button = new CalendarEventButton(slot.event, geometry, isCompact(slot), column);
      // Placed by slotRect alone: a 15-minute box is minimumBoxHeight tall.
      button->setMinimumSize(1, 1);
      const CloudRecord event = slot.event;
      connect(button, &QAbstractButton::clicked, this, [this, event] {
        if (actions_.open) actions_.open(event);
      });
      column->placed.append({button, slot});
      button->setGeometry(slotRect(column->width(), slot).toRect());
    }
    gridRow_->addWidget(column, 1);
    columns_.append(column);
  }
}

}  // namespace sylvarin
