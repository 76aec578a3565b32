/*
 * Shows an account's calendars and their events as days, a week or a month, and keeps the widgets
 * in step with what the service returns. The first show starts load(), which reads the connection
 * and the calendar list, settles which calendars are enabled and goes on to refreshEvents() for
 * the visible days; a click on an event runs open(), which puts the details on a sheet. These
 * coroutines write their results into members and call rebuild(), which carries that state to the
 * widgets. The page can be destroyed or outdated during an await, so a coroutine checks its
 * QPointer and its own generation token before it touches a member again.
 */
#include "calendar/views/calendar_page.h"

#include "ui/icons.h"
#include "ui/long_text.h"
#include "ui/mnemonic_text.h"
#include "ui/palette.h"
#include "ui/read_notice_bar.h"
#include "ui/sheet_overlay.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"
#include "calendar/views/calendar_event_page.h"
#include "calendar/views/calendar_views.h"
#include "cloud/cloud_client.h"
#include "cloud/error_description.h"
#include "cloud/json_error.h"
#include "cloud/passing_fault.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "platform/spawn.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QApplication>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

// A calendar's name as its switch shows it: the start of a name of any
// length (a check box measures its whole text), ampersands as written.
QString switchText(const CloudRecord& calendar) {
  // The name is shortened before its ampersands are doubled, so the cut cannot fall inside a
  // doubled pair.
  return withoutMnemonics(LongText::labelText(calendar[QStringLiteral("summary")]));
}

// Both ways a list can fail to end come here: a cursor that comes round again, and a page count
// that reaches maximumPages.
SylvarinError paginationChanged() {
  return SylvarinError::message(QStringLiteral("Calendar pagination changed. Refresh again."));
}

// The parameters are taken by value because a coroutine's references could dangle once the
// caller's temporaries are gone. An empty query leaves the path as it is.
QCoro::Task<QJsonObject> getObject(std::shared_ptr<Cloud> cloud, QString path, QMap<QString, QString> query) {
  const QString target = query.isEmpty() ? path : queryPath(path, query);
  // A month of a busy calendar is megabytes: bounded and parsed as the
  // cloud client parses every large reply, off the window's thread.
  QCoro::Task<QJsonObject> reading = cloud->json(target);
  co_return co_await std::move(reading);
}

// A reply without an "items" array counts as an empty page, and entries that are not objects are
// dropped, so neither one fails the read.
QList<QJsonObject> objectItems(const QJsonObject& reply) {
  QList<QJsonObject> items;
  const QJsonValue list = reply.value(QStringLiteral("items"));
  if (!list.isArray()) return items;
  for (const QJsonValue& item : list.toArray()) {
    if (item.isObject()) items.append(item.toObject());
  }
  return items;
}

// A missing key, a null and a number all give an empty string. nextCursor() relies on this: a null
// "next" ends the list just as a missing one does.
QString textOf(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  return value.isString() ? value.toString() : QString();
}

// Climbs from the widget through its parents and looks at the direct children of each, so the
// nearest host wins. Null means there is none up to the top, and presentSelection() then makes
// one.
SheetHost* sheetHostFor(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* host = w->findChild<SheetHost*>(QString(), Qt::FindDirectChildrenOnly)) return host;
  }
  return nullptr;
}

}  // namespace

// The system's zone serves until load() reads a "timezone" from the connection. The closing
// rebuild() uses both readers and nearly all the widgets, so it has to stay after their creation.
CalendarPage::CalendarPage(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), cloud_(state.sessionCloud()), zone_(QString::fromUtf8(QTimeZone::systemTimeZoneId())) {
  date_ = now();
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(28, 28, 28, 28);
  page->setSpacing(20);

  auto* header = new QHBoxLayout;
  today_ = new QPushButton(QStringLiteral("Today"), this);
  connect(today_, &QPushButton::clicked, this, [this] { today(); });
  previous_ = new QPushButton(this);
  previous_->setIcon(Icons::symbol(QStringLiteral("chevron.left"), Palette::text()));
  previous_->setAccessibleName(QStringLiteral("Previous period"));
  previous_->setToolTip(QStringLiteral("Previous period"));
  connect(previous_, &QPushButton::clicked, this, [this] { move(-1); });
  next_ = new QPushButton(this);
  next_->setIcon(Icons::symbol(QStringLiteral("chevron.right"), Palette::text()));
  next_->setAccessibleName(QStringLiteral("Next period"));
  next_->setToolTip(QStringLiteral("Next period"));
  connect(next_, &QPushButton::clicked, this, [this] { move(1); });
  title_ = new QLabel(this);
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(TypeScale::native(17.5, QFont::Normal));
  spinner_ = new QProgressBar(this);
  // An empty range makes Qt show a busy indicator instead of a percentage.
  spinner_->setRange(0, 0);
  spinner_->setFixedSize(60, 8);
  spinner_->setTextVisible(false);
  spinner_->setAccessibleName(QStringLiteral("Loading"));
  refresh_ = new QPushButton(QStringLiteral("Refresh"), this);
  connect(refresh_, &QPushButton::clicked, this, [this] { startLoad(); });
  picker_ = new QComboBox(this);
  picker_->setAccessibleName(QStringLiteral("Calendar view"));
  // The text is stored as the item's data too, because mode_ holds these same strings: rebuild()
  // finds the entry by findData(mode_), and move() compares against them.
  for (const QString& option : {QStringLiteral("Day"), QStringLiteral("Week"), QStringLiteral("Month")}) {
    picker_->addItem(option, option);
  }
  picker_->setFixedWidth(120);
  picker_->setCurrentIndex(picker_->findData(mode_));
  // activated comes from the user's choice only, not from the setCurrentIndex() in rebuild(), so
  // bringing the picker in line with mode_ does not call setMode() again.
  connect(picker_, &QComboBox::activated, this, [this](int index) { setMode(picker_->itemData(index).toString()); });
  for (QWidget* w : std::initializer_list<QWidget*>{today_, previous_, next_, title_}) header->addWidget(w);
  header->addStretch(1);
  header->addWidget(spinner_);
  header->addWidget(refresh_);
  header->addWidget(picker_);
  page->addLayout(header);

  errorLabel_ = new QLabel(this);
  errorLabel_->setTextFormat(Qt::PlainText);
  errorLabel_->setWordWrap(true);
  QPalette accent = errorLabel_->palette();
  accent.setColor(QPalette::WindowText, Palette::accent());
  errorLabel_->setPalette(accent);
  page->addWidget(errorLabel_);

  // What the page says about a list it could not load, with Retry.
  listsRead_ = std::make_unique<ReadAgain>(QStringLiteral("the calendar"), &state_.clock());
  eventsRead_ = std::make_unique<ReadAgain>(QStringLiteral("the calendar's events"), &state_.clock());
  notice_ = new ReadNoticeBar(this);
  page->addWidget(notice_);
  connect(notice_, &ReadNoticeBar::retry, this, [this] {
    // Without a list there is nothing to read events for, so Retry starts from the connection.
    // Only when the list is there and its own notice offers no retry are the events alone read
    // again.
    if (listsRead_->notice().offersRetry() || calendars_.isEmpty())
      startLoad();
    else
      startRefresh();
  });
  for (ReadAgain* read : {listsRead_.get(), eventsRead_.get()}) read->onNotice([this](const ReadNotice&) { rebuild(); });

  auto* main = new QHBoxLayout;
  main->setSpacing(28);
  auto* list = new QWidget(this);
  list->setFixedWidth(210);
  calendarList_ = new QVBoxLayout(list);
  calendarList_->setContentsMargins(0, 0, 0, 0);
  calendarList_->setSpacing(16);
  auto* listTitle = new QLabel(QStringLiteral("My calendars"), list);
  listTitle->setFont(TypeScale::native(17.5, QFont::Normal));
  calendarList_->addWidget(listTitle);
  accountLabel_ = new QLabel(list);
  accountLabel_->setTextFormat(Qt::PlainText);
  accountLabel_->setWordWrap(true);
  QPalette muted = accountLabel_->palette();
  muted.setColor(QPalette::WindowText, Palette::muted());
  accountLabel_->setPalette(muted);
  calendarList_->addWidget(accountLabel_);
  calendarList_->addStretch(1);
  main->addWidget(list, 0, Qt::AlignTop);

  // Shares its place with the scroll area below: rebuild() shows this button while calendars_ is
  // empty and the scroll area otherwise, never both.
  connect_ = new QPushButton(QStringLiteral("Connect Google Calendar"), this);
  connect_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  connect(connect_, &QPushButton::clicked, this, [this] {
    QUrl url = Cloud::origin();
    url.setPath(QStringLiteral("/"));
    url.setQuery(QStringLiteral("view=calendar"));
    if (state_.openLink) state_.openLink(url);
  });
  main->addWidget(connect_, 1);

  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setMinimumWidth(500);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* holder = new QWidget(scroll_);
  auto* stack = new QVBoxLayout(holder);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  // The grid and the timeline get copies of these actions, so the actions hold a pointer that
  // turns null with the page instead of a bare this.
  QPointer<CalendarPage> self(this);
  CalendarViewActions actions;
  actions.open = [self](const CloudRecord& event) {
    if (self) spawn(self->open(event));
  };
  actions.showDay = [self](const QDateTime& day) {
    if (self) self->showDay(day);
  };
  month_ = new CalendarMonthGrid(actions, holder);
  timeline_ = new CalendarTimeline(actions, holder);
  stack->addWidget(month_);
  stack->addWidget(timeline_);
  scroll_->setWidget(holder);
  main->addWidget(scroll_, 1);
  page->addLayout(main, 1);

  rebuild();
}

CalendarPage::~CalendarPage() {
  // The host may be gone first (it is the window's child too).
  if (sheetHost_ && sheet_) sheetHost_->close(sheet_);
}

// The result is in UTC. The calendar day it falls on depends on the page's zone, so convert it
// first, as move() does, before taking a date from it.
QDateTime CalendarPage::now() const {
  const auto wall = state_.clock().wallNow();
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count(), QTimeZone::utc());
}

// cloud_ was taken when the page was built, so the session it is bound to is compared with the
// token the state holds now. A missing or unbound client counts as not current.
bool CalendarPage::ownerIsCurrent() const {
  return state_.authenticated() && cloud_ && cloud_->boundSession() && *cloud_->boundSession() == state_.sessionToken();
}

QList<QDateTime> CalendarPage::days() const { return geometry().days(date_, mode_); }

// QDateTime's == compares instants, so 12:00 UTC equals 14:00 at UTC+2. The time spec is compared
// as well, so that the same instant given in another spec still counts as a change.
void CalendarPage::setDate(const QDateTime& date) {
  if (date == date_ && date.timeSpec() == date_.timeSpec()) return;
  date_ = date;
  rebuild();
  startRefresh();
}

void CalendarPage::setMode(const QString& mode) {
  if (mode == mode_) return;
  mode_ = mode;
  rebuild();
  startRefresh();
}

// The switches call this when toggled. enabled_ is set before rebuild(), which then finds the
// clicked box already in agreement and leaves it alone.
void CalendarPage::setEnabled(const QSet<QString>& enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  rebuild();
  startRefresh();
}

void CalendarPage::today() { setDate(now()); }

void CalendarPage::showDay(const QDateTime& day) {
  // From a month cell's day number or "+N more": the grid goes, and the
  // keyboard with it would land on the next control of the window. It
  // goes to the day's header in the Day view instead.
  QWidget* focused = QApplication::focusWidget();
  const bool fromMonth = focused && month_->isAncestorOf(focused);
  // Focus is parked on the scroll area before rebuild() hides the month grid; afterwards it would
  // already have moved on.
  if (fromMonth) scroll_->setFocus(Qt::OtherFocusReason);
  // Day and mode change together: one drawing and one refresh, never the
  // month drawn again for the new date on the way to the Day view.
  const QString mode = QStringLiteral("Day");
  // The same test as in setDate(), repeated here because calling setDate() and setMode() in turn
  // would draw and refresh twice.
  const bool sameDate = day == date_ && day.timeSpec() == date_.timeSpec();
  if (!sameDate || mode_ != mode) {
    date_ = day;
    mode_ = mode;
    rebuild();
    startRefresh();
  }
  // The headers are made by the drawing above, so focus can move only now. When the timeline is
  // not visible, focus stays where it was parked.
  if (fromMonth && !timeline_->headers().isEmpty() && timeline_->isVisible())
    timeline_->headers().first()->setFocus(Qt::OtherFocusReason);
}

void CalendarPage::move(int step) {
  const QTimeZone zone = geometry().timeZone();
  const QDateTime local = date_.toTimeZone(zone);
  if (mode_ == QStringLiteral("Month")) {
    // Counting from the first of the month keeps the day from being clamped: from 31 January a
    // step of 1 goes through 1 January to 1 February, while adding a month to the 31st would give
    // the last day of February. startOfDay() copes with a midnight that the zone's clocks skip.
    const QDate first(local.date().year(), local.date().month(), 1);
    const QDateTime moved = first.addMonths(step).startOfDay(zone);
    if (moved.isValid()) setDate(moved);
    return;
  }
  // A step counts periods, so move(-1) in the Week view goes back 7 days and in the Day view 1.
  const int days = step * (mode_ == QStringLiteral("Day") ? 1 : 7);
  // The day is stepped first; a time of day the new day's clocks skip is
  // taken forward, and a day skipped whole is stepped over, instead of
  // leaving the page where it was.
  if (const std::optional<QDateTime> moved = geometry().steppedByDays(date_, days)) setDate(*moved);
}

void CalendarPage::clearSelection() {
  selected_.reset();
  if (sheetHost_ && sheet_) sheetHost_->close(sheet_);
  sheet_.clear();
  emit stateChanged();
}

// Nothing is cancelled here. Replacing the three tokens makes a load, refresh or detail read under
// way find itself outdated at its next check and drop its result.
void CalendarPage::renewTokens() {
  generation_ = QUuid::createUuid();
  connectionGeneration_ = QUuid::createUuid();
  detailGeneration_ = QUuid::createUuid();
}

void CalendarPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example when a minimised window is
  // restored. appeared_ limits the automatic load to the page's first real show.
  if (!appeared_ && !event->spontaneous()) {
    appeared_ = true;
    startLoad();
  }
}

void CalendarPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The main window hidden to the tray hides the page without leaving it: a
  // refresh in flight must still land (or its spinner never stops).
  if (viewLeaves(*this, *event)) {
    renewTokens();
    listsRead_->stop();
    eventsRead_->stop();
  }
}

// Nobody awaits these coroutines: their outcome reaches the page through its members and
// rebuild(), so failures have to be caught inside them.
void CalendarPage::startLoad() { spawn(load()); }
void CalendarPage::startRefresh() { spawn(refreshEvents()); }

namespace {

// The connection and, when connected, every calendar of the list.
struct CalendarLists {
  QJsonObject connection;
  bool connected = false;
  QList<CloudRecord> calendars;
};

// Thrown between two pages of a read whose page has gone: not a fault, so
// it is not asked again, and nobody is told.
struct ReadLeft : std::exception {
  const char* what() const noexcept override { return "The calendar read was left."; }
};

// Takes the reply's "next" as the cursor of the next page: false when the
// list ends; a cursor met before in this list is changed pagination.
bool nextCursor(const QJsonObject& reply, QSet<QString>& seen, QString& cursor) {
  // The set remembers all cursors of one list, not just the last: after "a" and "b", a second "a"
  // throws, though it differs from the one before it.
  const QString next = textOf(reply, QStringLiteral("next"));
  if (next.isEmpty()) return false;
  if (seen.contains(next)) throw paginationChanged();
  seen.insert(next);
  cursor = next;
  return true;
}

// Pages are read one after another, since each cursor comes from the reply before. The result is
// built in a local, so a failure on a later page never leaves half a list on the page, and a new
// call begins at the first page.
QCoro::Task<CalendarLists> readLists(std::shared_ptr<Cloud> cloud, std::function<bool()> wanted, int maximumPages) {
  CalendarLists lists;
  const QString connectionPath = QStringLiteral("/api/calendar/connection");
  const QMap<QString, QString> none;
  lists.connection = co_await getObject(cloud, connectionPath, none);
  if (!wanted()) throw ReadLeft();
  // Only a JSON true counts as connected; the string "true" or the number 1 does not.
  const QJsonValue connected = lists.connection.value(QStringLiteral("connected"));
  lists.connected = connected.isBool() && connected.toBool();
  if (!lists.connected) co_return lists;
  QString cursor;
  QSet<QString> seen;
  for (int page = 0;; ++page) {
    // Checked before the request: with a limit of 10000, pages 0 to 9999 are read, and a list that
    // ends on the last of them still succeeds.
    if (page >= maximumPages) throw paginationChanged();
    const QString path = QStringLiteral("/api/calendar/calendars");
    QMap<QString, QString> query;
    query.insert(QStringLiteral("cursor"), cursor);
    const QJsonObject reply = co_await getObject(cloud, path, query);
    if (!wanted()) throw ReadLeft();
    for (const QJsonObject& item : objectItems(reply)) lists.calendars.append(CloudRecord(item));
    if (!nextCursor(reply, seen, cursor)) break;
  }
  co_return lists;
}

// What one event refresh asks for.
struct EventRange {
  // A snapshot handed over by value, so a switch toggled or a list reloaded during the read cannot
  // change what is being asked for. endKey is the start of the day after the last visible one.
  QStringList ids;
  QList<CloudRecord> calendars;
  QString startKey;
  QString endKey;
  QString zone;
};

QCoro::Task<QList<CloudRecord>> readEvents(std::shared_ptr<Cloud> cloud, EventRange range,
                                           std::function<bool()> wanted, int maximumPages) {
  QList<CloudRecord> collected;
  for (const QString& id : range.ids) {
    // Cursors belong to one calendar's list, so the set, the cursor and the page count start anew
    // for each; the same cursor from two calendars is no repeat.
    QSet<QString> seen;
    QString cursor;
    // The id stands in as the name when the calendar is not in the list.
    QString summary = id;
    for (const CloudRecord& calendar : range.calendars) {
      if (calendar.id() == id) {
        summary = calendar[QStringLiteral("summary")];
        break;
      }
    }
    for (int page = 0;; ++page) {
      if (page >= maximumPages) throw paginationChanged();
      const QString path = QStringLiteral("/api/calendar/events");
      QMap<QString, QString> query;
      query.insert(QStringLiteral("calendar"), id);
      query.insert(QStringLiteral("start"), range.startKey);
      query.insert(QStringLiteral("end"), range.endKey);
      query.insert(QStringLiteral("timezone"), range.zone);
      query.insert(QStringLiteral("cursor"), cursor);
      const QJsonObject reply = co_await getObject(cloud, path, query);
      if (!wanted()) throw ReadLeft();
      for (QJsonObject item : objectItems(reply)) {
        // Taken before "id" is overwritten below; open() needs the service's own value.
        const QJsonValue original = item.value(QStringLiteral("id"));
        item.insert(QStringLiteral("calendarId"), id);
        item.insert(QStringLiteral("calendarSummary"), summary);
        // Joined with the calendar's id so that one event listed in two calendars gives two
        // distinct records: event "42" of calendar "work" becomes "work:42".
        item.insert(QStringLiteral("id"), id + QLatin1Char(':') + (original.isString() ? original.toString() : QString()));
        // Undefined means the reply had no "id" at all. An "eventId" the reply brought itself is
        // then removed, so that it is not taken for the event's id later.
        if (original.isUndefined()) {
          item.remove(QStringLiteral("eventId"));
        } else {
          item.insert(QStringLiteral("eventId"), original);
        }
        collected.append(CloudRecord(item));
      }
      if (!nextCursor(reply, seen, cursor)) break;
    }
  }
  co_return collected;
}

}  // namespace

// A read that met a passing fault is the notice's to say (the shared retry
// asks again, then a later round); anything else keeps its own words in the
// page's error line.
void CalendarPage::readFailed(ReadAgain& read, const std::exception_ptr& failure) {
  if (isPassingFault(failure)) return;
  read.stop();
  error_ = describeError(failure);
}

// Goes on to the events only when the list was read and the account is connected. Calendars
// already on the page stay there while the read runs and if it fails.
QCoro::Task<> CalendarPage::load() {
  QPointer<CalendarPage> self(this);
  const QUuid token = QUuid::createUuid();
  // Starting a load outdates the one before: after two quick clicks on Refresh, the first finds
  // the second's token here and drops its lists.
  connectionGeneration_ = token;
  const QString account = state_.account();
  // This copy keeps the client alive for the whole read, even when the page goes first.
  std::shared_ptr<Cloud> cloud = cloud_;
  // Copies, not references, are captured because the read keeps this function and may call it
  // after the page is gone; self is therefore tested first.
  auto wanted = [self, token, account] {
    return self && self->connectionGeneration_ == token && self->state_.account() == account;
  };
  auto again = [self] {
    if (self) self->startLoad();
  };
  try {
    QCoro::Task<CalendarLists> reading =
        listsRead_->read([cloud, wanted] { return readLists(cloud, wanted, maximumPages); }, again, wanted);
    CalendarLists lists = co_await std::move(reading);
    // The page may have been deleted during the await, so this check has to come before any member
    // is touched.
    if (!wanted()) co_return;
    account_ = textOf(lists.connection, QStringLiteral("account"));
    // A missing or mistyped zone keeps the present one. It has to be set before rebuild() and
    // refreshEvents(), which work out their days from zone_.
    if (lists.connection.value(QStringLiteral("timezone")).isString())
      zone_ = lists.connection.value(QStringLiteral("timezone")).toString();
    // The lists are emptied but enabled_ stays, so an account connected again gets back its
    // earlier choice among the calendars that still exist.
    if (!lists.connected) {
      calendars_.clear();
      events_.clear();
      rebuild();
      co_return;
    }
    calendars_ = std::move(lists.calendars);
    QSet<QString> ids;
    for (const CloudRecord& calendar : calendars_) ids.insert(calendar.id());
    // The first list decides the selection from the service's "primary" and "selected" flags;
    // later lists respect what is on the page.
    if (!selectionInitialized_) {
      enabled_.clear();
      for (const CloudRecord& calendar : calendars_) {
        const QJsonValue primary = calendar.fields.value(QStringLiteral("primary"));
        const QJsonValue selected = calendar.fields.value(QStringLiteral("selected"));
        if ((primary.isBool() && primary.toBool()) || (selected.isBool() && selected.toBool())) {
          enabled_.insert(calendar.id());
        }
      }
    } else {
      // Calendars that vanished are dropped and new ones stay off: {a, b} with a new list of {b,
      // c} leaves {b}.
      enabled_ &= ids;
    }
    selectionInitialized_ = true;
    rebuild();
  } catch (...) {
    // A read that was left throws as well, but it is no longer wanted, so it ends here without a
    // message.
    if (wanted()) {
      readFailed(*listsRead_, std::current_exception());
      rebuild();
    }
    co_return;
  }
  // Outside the try, because refreshEvents() deals with its own failures through eventsRead_ and
  // they must not count against the list.
  co_await refreshEvents();
}

// Replaces events_ as a whole, and only after all enabled calendars have been read; until then,
// and on failure, the old events stay on view.
QCoro::Task<> CalendarPage::refreshEvents() {
  QPointer<CalendarPage> self(this);
  const QUuid token = QUuid::createUuid();
  generation_ = token;
  const QString account = state_.account();
  const QList<QDateTime> visible = days();
  if (visible.isEmpty()) co_return;
  const CalendarGeometry geometry(zone_);
  // Steps by calendar date and not by 24 hours, since a day on which the clocks change lasts 23 or
  // 25. If the last visible day is the 8th, the range ends where the 9th begins.
  const QDateTime rangeEnd = visible.back().toTimeZone(geometry.timeZone()).date().addDays(1).startOfDay(geometry.timeZone());
  if (!rangeEnd.isValid()) co_return;
  EventRange range;
  range.startKey = geometry.key(visible.front());
  range.endKey = geometry.key(rangeEnd);
  range.zone = zone_;
  range.calendars = calendars_;
  loading_ = true;
  rebuild();
  // The ids follow the order of the list, not the arbitrary order of the set. With nothing enabled
  // no request is made, and the read ends with an empty list that clears the events.
  for (const CloudRecord& calendar : calendars_) {
    if (enabled_.contains(calendar.id())) range.ids.append(calendar.id());
  }
  std::shared_ptr<Cloud> cloud = cloud_;
  // Stricter than in load(): the session must still be the one the client is bound to.
  auto wanted = [self, token, account] {
    return self && self->generation_ == token && self->state_.account() == account && self->ownerIsCurrent();
  };
  auto again = [self] {
    if (self) self->startRefresh();
  };
  bool changed = false;
  try {
    QCoro::Task<QList<CloudRecord>> reading = eventsRead_->read(
        [cloud, range, wanted] { return readEvents(cloud, range, wanted, maximumPages); }, again, wanted);
    QList<CloudRecord> collected = co_await std::move(reading);
    if (wanted()) {
      events_ = std::move(collected);
      // Clears whatever the error line held, including a message left by open() or load().
      error_.clear();
      changed = true;
    }
  } catch (...) {
    if (wanted()) {
      readFailed(*eventsRead_, std::current_exception());
      changed = true;
    }
  }
  // Tested by the token alone, not by wanted(): after a change of account the events are dropped,
  // yet the spinner must stop. If a newer refresh has begun, the spinner is left for that one to
  // stop.
  if (self && self->generation_ == token) {
    self->loading_ = false;
    changed = true;
  }
  if (changed && self) self->rebuild();
}

// The event is a copy, because the button that was clicked and its record can be replaced while
// the details are read. There is no retry here: any failure goes to the error line, and the user
// can click again.
QCoro::Task<> CalendarPage::open(CloudRecord event) {
  QPointer<CalendarPage> self(this);
  const QUuid token = QUuid::createUuid();
  detailGeneration_ = token;
  const QString account = state_.account();
  std::shared_ptr<Cloud> cloud = cloud_;
  // Capturing by reference works because this function never leaves the coroutine, whose frame
  // holds the locals across the await.
  auto stale = [&self, &token, &account] {
    return !self || self->detailGeneration_ != token || self->state_.account() != account;
  };
  try {
    const QString path = QStringLiteral("/api/calendar/event");
    QMap<QString, QString> query;
    // These two fields were added by readEvents(). The record's "id" is the joined form, which is
    // not the service's own id.
    query.insert(QStringLiteral("calendar"), event[QStringLiteral("calendarId")]);
    query.insert(QStringLiteral("event"), event[QStringLiteral("eventId")]);
    const QJsonObject reply = co_await getObject(cloud, path, query);
    if (stale()) co_return;
    const QJsonValue inner = reply.value(QStringLiteral("event"));
    // The event may be nested under "event" or be the reply itself. A "series" beside a nested
    // event is copied in, so that the sheet gets one object.
    QJsonObject details = inner.isObject() ? inner.toObject() : reply;
    if (reply.contains(QStringLiteral("series"))) details.insert(QStringLiteral("series"), reply.value(QStringLiteral("series")));
    selected_ = CalendarEventSelection{event, details, zone_};
    presentSelection();
  } catch (...) {
    if (!stale()) {
      error_ = describeError(std::current_exception());
      rebuild();
    }
  }
}

void CalendarPage::presentSelection() {
  if (sheetHost_ && sheet_) sheetHost_->close(sheet_);
  sheet_.clear();
  if (!selected_) return;
  SheetHost* host = sheetHostFor(this);
  // Made as a direct child of the window, so the next search by sheetHostFor() finds it and no
  // second host is made.
  if (!host) host = new SheetHost(window());
  sheetHost_ = host;
  QPointer<CalendarPage> self(this);
  AppState* state = &state_;
  auto* content = new CalendarEventPage(
      selected_->event, selected_->details, selected_->zone,
      [state](const QUrl& url) {
        if (state->openLink) state->openLink(url);
      },
      [self] {
        if (self && self->sheet_) self->sheet_->dismiss();
      });
  sheet_ = host->present(content, [self] {
    if (!self) return;
    self->selected_.reset();
    self->sheet_.clear();
    emit self->stateChanged();
  });
  emit stateChanged();
}

// The old boxes are hidden at once and deleted later, since one of them may still be delivering a
// signal.
void CalendarPage::rebuildCalendarList() {
  for (QCheckBox* box : switches_) {
    calendarList_->removeWidget(box);
    box->hide();
    box->deleteLater();
  }
  switches_.clear();
  // Index 0 is the title, so the switches go right below it and push the account label and the
  // stretch down.
  int at = 1;
  for (const CloudRecord& calendar : calendars_) {
    auto* box = new QCheckBox(switchText(calendar), calendarList_->parentWidget());
    // Set before the signal is connected; otherwise making a checked box would call setEnabled().
    box->setChecked(enabled_.contains(calendar.id()));
    const QString id = calendar.id();
    connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
      // Worked on as a copy: setEnabled() compares with enabled_, so a change made in place would
      // look like no change and start no refresh.
      QSet<QString> next = enabled_;
      if (on) {
        next.insert(id);
      } else {
        next.remove(id);
      }
      setEnabled(next);
    });
    calendarList_->insertWidget(at++, box);
    switches_.append(box);
  }
}

// Can be called after any change of state: the costly parts compare first and are redone only when
// they differ. stateChanged goes out each time, whether or not anything looks different.
void CalendarPage::rebuild() {
  const CalendarGeometry g = geometry();
  title_->setText(g.label(date_, QStringLiteral("MMMM yyyy")));
  spinner_->setVisible(loading_);
  errorLabel_->setText(error_);
  errorLabel_->setVisible(!error_.isEmpty());
  // The calendar list first: without it there are no events to read.
  const ReadNotice& notice =
      listsRead_->notice().kind != ReadNotice::Kind::none ? listsRead_->notice() : eventsRead_->notice();
  notice_->say(notice.text, notice.offersRetry());
  const int index = picker_->findData(mode_);
  if (picker_->currentIndex() != index) picker_->setCurrentIndex(index);
  accountLabel_->setText(LongText::labelText(account_));
  // The switches are made again only when the list or the selection changed,
  // so a toggle never deletes the box that sent it while it is still busy.
  bool same = switches_.size() == calendars_.size();
  // The size test above keeps both indexes in range, and the loop stops at the first difference.
  for (qsizetype i = 0; same && i < switches_.size(); ++i) {
    // The box holds the label as shown ("R&&D" for "R&D"): compared as such.
    same = switches_[i]->text() == switchText(calendars_[i]) &&
           switches_[i]->isChecked() == enabled_.contains(calendars_[i].id());
  }
  if (!same) rebuildCalendarList();
  const bool listed = !calendars_.isEmpty();
  connect_->setVisible(!listed);
  scroll_->setVisible(listed);
  if (listed) {
    const QList<QDateTime> visible = days();
    const bool monthly = mode_ == QStringLiteral("Month");
    month_->setVisible(monthly);
    timeline_->setVisible(!monthly);
    // The month grid tints by the month of `date`; the timeline needs only
    // its days.
    Drawn drawing{mode_, zone_, visible, monthly ? date_ : QDateTime(), events_};
    // In the Day and Week views the date is left out of the comparison, so a new date for which
    // days() gives the same list draws nothing again.
    if (drawn_ != drawing) {
      index_ = CalendarEventIndex::of(events_, index_);
      if (monthly) {
        month_->show(visible, date_, index_, g);
      } else {
        timeline_->show(visible, index_, g);
      }
      drawn_ = std::move(drawing);
    }
  } else {
    // Forgotten while the views are hidden, so the next list draws afresh even if its days and
    // events match the last drawing.
    drawn_.reset();
  }
  emit stateChanged();
}

}  // namespace sylvarin
