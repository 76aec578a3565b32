/*
 * Shows the tasks of the chosen filter as a list beside a pane for one task, and sends the owner's
 * changes to the service. AppState holds the tasks, the filter and the chosen task; its changed
 * signal queues one refresh, which redraws header, list and pane from that state. Clicks start
 * update() or undo(), or open a sheet. Both coroutines write to the service and then have AppState
 * read the tasks again. updating_ holds the ids whose update() is still running, which keeps a
 * second one for the same task from starting.
 */
#include "tasks/views/task_page.h"

#include "ui/icons.h"
#include "ui/focus_kept.h"
#include "ui/long_text.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/sheet_overlay.h"
#include "ui/type_scale.h"
#include "cloud/json_error.h"
#include "cloud/json_integer.h"
#include "cloud/query_path.h"
#include "cloud/cloud_records.h"
#include "cloud/revised_write.h"
#include "cloud/sylvarin_error.h"
#include "platform/spawn.h"
#include "tasks/views/day_field.h"
#include "tasks/task_date.h"
#include "tasks/views/task_editor.h"
#include "tasks/views/task_preparation_view.h"

#include <QButtonGroup>

#include <algorithm>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

const QString next = QStringLiteral("next");

// Sets both text roles, so the colour holds whichever of the two a widget paints with.
void tone(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  widget->setPalette(palette);
}

QLabel* plainLabel(const QString& text, QWidget* parent, bool selectable = false) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

// Throws for a body that is not JSON and for JSON that is not an object, so undo() handles a
// malformed reply in the same catch block as a failed request.
QJsonObject objectReply(const QByteArray& body) {
  QJsonParseError parse;
  const QJsonDocument document = QJsonDocument::fromJson(body, &parse);
  if (parse.error != QJsonParseError::NoError) throw JsonError(parse.errorString());
  if (!document.isObject()) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
  return document.object();
}

// taskPath("42", "/undo") gives /api/tasks/42/undo. It throws for an unusable id, so update() and
// undo() call it inside their try blocks, where the failure becomes a notice.
QString taskPath(const QString& id, const QString& suffix = {}) {
  // An id that cannot be one path segment (the empty id, "." or "..") names
  // no task at the service.
  const std::optional<QString> segment = pathSegment(id);
  if (!segment) throw SylvarinError::message(QStringLiteral("This task cannot be changed. Reload tasks."));
  return QStringLiteral("/api/tasks/") + *segment + suffix;
}

const QString taskChangedText = QStringLiteral(
    "This task was changed elsewhere. It now shows how it stands; change it again if you still want to.");

// The task lists a task may stand in after `change`, the one it aims at
// first.
QStringList listsAfter(const QJsonObject& change) {
  QStringList lists{QStringLiteral("next"), QStringLiteral("snoozed"), QStringLiteral("done"),
                    QStringLiteral("dismissed")};
  const QString status = change.value(QStringLiteral("status")).toString();
  QString aimed = QStringLiteral("next");
  if (status == u"done" || status == u"dismissed")
    aimed = status;
  else if (change.contains(QStringLiteral("snoozed_until")))
    aimed = QStringLiteral("snoozed");
  // Moves the aimed list to the front and keeps the other three, since the task may have been
  // moved elsewhere meanwhile. A status of "done" gives done, next, snoozed, dismissed; a
  // snoozed_until gives snoozed, next, done, dismissed; a status of "open" leaves next in front.
  lists.removeAll(aimed);
  lists.prepend(aimed);
  return lists;
}

// The service has no read of one task: it is looked up in the lists, narrowed
// to its entity's tasks.
QCoro::Task<std::optional<QJsonObject>> readTask(std::shared_ptr<Cloud> client, QString id, QString entity,
                                                 QStringList lists) {
  // The parameters are taken by value because the coroutine suspends and must own what it uses
  // afterwards. records lives in the coroutine's frame and so outlasts the lookup it started.
  CloudRecords records(std::move(client));
  QCoro::Task<std::optional<CloudRecord>> finding = records.findTask(id, entity, lists);
  const std::optional<CloudRecord> found = co_await std::move(finding);
  if (!found) co_return std::nullopt;
  co_return found->fields;
}

// Made outside any coroutine (GCC 12 miscompiles captures of lambdas made
// inside one).
RevisedWrite taskWrite(std::shared_ptr<Cloud> client, const QString& path, const CloudRecord& task,
                       const QJsonObject& change, const QJsonObject& body) {
  RevisedWrite write;
  write.path = path;
  write.method = QStringLiteral("PATCH");
  write.body = body;
  write.key = QStringLiteral("task");
  write.id = task.id();
  // changes holds the altered fields alone, while body also carries the revision they were based
  // on.
  write.changes = change;
  // Captures the shared client and copies of the ids, not the page or the task, so the read does
  // not depend on either still existing when it runs.
  write.read = [client, id = task.id(), entity = task[QStringLiteral("client_id")], lists = listsAfter(change)] {
    return readTask(client, id, entity, lists);
  };
  write.conflictText = taskChangedText;
  return write;
}

// A change is asked again only while the page's owner and account are the
// ones it began under.
RetryRoad ownerRoad(QPointer<TaskPage> page, QPointer<AppState> state, QString account) {
  // The guarded pointers turn null when the page or the state is destroyed, and they are tested
  // first, so wanted then answers false instead of reaching a dead object.
  RetryRoad road;
  road.wanted = [page, state, account] { return page && state && page->ownerIsCurrent() && state->account() == account; };
  return road;
}

// Someone else's change of the task, as the service holds it, in place of
// the page's record.
void takeConflict(AppState& state, const std::exception_ptr& failure) {
  // Rethrows the failure to learn its type. Only a conflict that brings the service's current task
  // replaces the record; other failures are swallowed here because update() reports them itself
  // afterwards.
  try {
    std::rethrow_exception(failure);
  } catch (const WriteConflict& conflict) {
    if (conflict.current()) state.replaceTask(CloudRecord(*conflict.current()));
  } catch (...) {
  }
}

// Takes the state and not the page, so a reload asked for by the editor's callback does not depend
// on the page. If the state is already gone, nothing is read.
QCoro::Task<> reloadTasks(QPointer<AppState> state) {
  if (!state) co_return;
  co_await state->refreshTasks(state->taskFilter());
}

// The snooze sheet: the task's title and the day until which it sleeps.
class SnoozeSheet : public QWidget {
 public:
  // Only lays out the widgets; openSnooze() connects them through the public members.
  SnoozeSheet(const CloudRecord& task, const QString& day, const Clock& clock, QWidget* parent = nullptr)
      : QWidget(parent) {
    setObjectName(QStringLiteral("snooze-sheet"));
    setFixedWidth(480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);
    auto* heading = plainLabel(QStringLiteral("Snooze task"), this);
    heading->setFont(TypeScale::native(21, QFont::DemiBold));
    layout->addWidget(heading);
    layout->addWidget(plainLabel(LongText::labelText(task[QStringLiteral("title")]), this));
    field = new DayField(QStringLiteral("Until"), day, this, &clock);
    layout->addWidget(field);
    auto* row = new QHBoxLayout;
    cancel = new QPushButton(QStringLiteral("Cancel"), this);
    snooze = new QPushButton(QStringLiteral("Snooze"), this);
    snooze->setDefault(true);
    row->addWidget(cancel);
    row->addStretch(1);
    row->addWidget(snooze);
    layout->addLayout(row);
  }
  DayField* field;
  QPushButton* cancel;
  QPushButton* snooze;
};

}  // namespace

// Draws what the state already holds and starts no read of the task list. sheets may be null, in
// which case sheetHost() finds or makes one when it is first needed. shownFilter_ starts at the
// state's filter, so a signal that repeats this filter does not count as a change.
TaskPage::TaskPage(AppState& state, QWidget* parent, SheetHost* sheets)
    : QWidget(parent), state_(state), scopedCloud_(state.sessionCloud()), sheets_(sheets),
      shownFilter_(state.taskFilter()) {
  setObjectName(QStringLiteral("task-page"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(28, 28, 28, 28);
  layout->setSpacing(20);

  auto* header = new QHBoxLayout;
  auto* title = plainLabel(QStringLiteral("Tasks"), this);
  title->setWordWrap(false);
  title->setFont(TypeScale::native(21, QFont::DemiBold));
  header->addWidget(title);
  progress_ = new QProgressBar(this);
  // A range from 0 to 0 makes Qt show a moving busy bar without a percentage.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedSize(60, 6);
  progress_->setAccessibleName(QStringLiteral("Loading tasks"));
  header->addWidget(progress_);
  header->addStretch(1);
  undoButton_ = new QPushButton(QStringLiteral("Undo"), this);
  addButton_ = new QPushButton(QStringLiteral("Add task"), this);
  header->addWidget(undoButton_);
  header->addWidget(addButton_);
  layout->addLayout(header);
  connect(undoButton_, &QPushButton::clicked, this, [this] { spawn(undo()); });
  connect(addButton_, &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });

  auto* filterBar = new QWidget(this);
  filterBar->setMaximumWidth(520);
  filterBar->setAccessibleName(QStringLiteral("Tasks"));
  auto* filterLayout = new QHBoxLayout(filterBar);
  filterLayout->setContentsMargins(0, 0, 0, 0);
  filterLayout->setSpacing(0);
  filters_ = new QButtonGroup(this);
  filters_->setExclusive(true);
  const std::pair<const char*, const char*> segments[] = {
      {"Next", "next"}, {"Snoozed", "snoozed"}, {"Done", "done"}, {"Dismissed", "dismissed"}};
  for (const auto& [label, value] : segments) {
    auto* button = new QToolButton(filterBar);
    button->setText(QString::fromUtf8(label));
    button->setAccessibleName(QString::fromUtf8(label));
    button->setCheckable(true);
    // The property ties a button to its filter value; the click handler, filterButton() and
    // refreshHeader() read it back.
    button->setProperty("filter", QString::fromUtf8(value));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    filters_->addButton(button);
    filterLayout->addWidget(button);
  }
  // Another filter is only stored in the state, and the changed handler below then starts the
  // reload. Clicking the filter already shown would change nothing there, so it reads the tasks
  // directly, unless a read is already running.
  connect(filters_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* button) {
    const QString value = button->property("filter").toString();
    if (value != state_.taskFilter())
      state_.setTaskFilter(value);
    else if (!state_.tasksLoading())
      spawn(reloadTasks(QPointer<AppState>(&state_)));  // the shown filter, read again
  });
  layout->addWidget(filterBar);

  split_ = new QSplitter(Qt::Horizontal, this);
  split_->setChildrenCollapsible(false);
  listScroll_ = new QScrollArea(split_);
  listScroll_->setWidgetResizable(true);
  listScroll_->setFrameShape(QFrame::NoFrame);
  listScroll_->setMinimumWidth(400);
  detailScroll_ = new QScrollArea(split_);
  detailScroll_->setWidgetResizable(true);
  detailScroll_->setFrameShape(QFrame::NoFrame);
  detailScroll_->setMinimumWidth(320);
  split_->addWidget(listScroll_);
  connect(listScroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    QScrollBar* bar = listScroll_->verticalScrollBar();
    // Builds the next block once the bar is within two page steps of its end: with a maximum of
    // 3000 and a page step of 600, from 1800 on. When every task has its row, scrolling builds
    // nothing.
    if (builtRows_ >= state_.tasks().size() || value < bar->maximum() - 2 * bar->pageStep()) return;
    wantedRows_ = builtRows_ + rowBlock;
    extendList();
  });
  split_->addWidget(detailScroll_);
  // Extra width goes to the list, while the pane keeps its own.
  split_->setStretchFactor(0, 1);
  split_->setStretchFactor(1, 0);
  layout->addWidget(split_, 1);

  connect(&state_, &AppState::changed, this, [this](AppState::Field field) {
    using F = AppState::Field;
    // shownFilter_ tells a real change from a repeated signal. The list goes back to one block of
    // rows, because the number built while scrolling belonged to the former filter.
    if (field == F::TaskFilter && state_.taskFilter() != shownFilter_) {
      // A filter change (not the first show) closes the pane and reloads.
      shownFilter_ = state_.taskFilter();
      wantedRows_ = rowBlock;
      state_.setTaskDetail(std::nullopt);
      spawn(reloadTasks(QPointer<AppState>(&state_)));
    }
    if (field == F::Tasks || field == F::TasksLoading || field == F::TaskDetail || field == F::TaskFilter ||
        field == F::Workspace || field == F::Authenticated)
      scheduleRefresh();
  });
  refreshNow();
}

TaskPage::~TaskPage() {
  // The page's sheets are its view state: they go with it (a new session
  // builds a new page).
  if (sheet_ && sheets_) sheets_->close(sheet_);
}

// Compares the session the page's client is bound to with the one in use now, so a page left from
// an earlier session starts no update() or undo().
bool TaskPage::ownerIsCurrent() const {
  return state_.authenticated() && scopedCloud_ && scopedCloud_->boundSession() == state_.sessionToken();
}

// Prefers a host already in the window and makes one owned by this page only if there is none. The
// result is kept for later calls.
SheetHost* TaskPage::sheetHost() {
  if (!sheets_ && window()) sheets_ = window()->findChild<SheetHost*>();
  if (!sheets_) sheets_ = new SheetHost(this);
  return sheets_;
}

// Closes the sheet that is open first, so the page has one at a time. The callback clears sheet_
// when the new sheet closes, and its guarded pointer covers a page that is gone by then.
void TaskPage::present(QWidget* content) {
  if (sheet_) sheetHost()->close(sheet_);
  QPointer<TaskPage> self(this);
  sheet_ = sheetHost()->present(content, [self] {
    if (self) self->sheet_ = nullptr;
  });
}

// Proposes tomorrow by the state's clock and works on a copy of the task, so the sheet does not
// depend on the row that opened it.
void TaskPage::openSnooze(const CloudRecord& task) {
  auto* sheet = new SnoozeSheet(task, TaskDate::tomorrow(state_.clock()), state_.clock());
  const QString id = task.id();
  QPointer<SnoozeSheet> guard(sheet);
  QPointer<TaskPage> self(this);
  // The button needs a day and no running change of this task. Both can change while the sheet is
  // open, so this runs once now and again on valueChanged and updatingChanged.
  const auto enable = [self, guard, id] {
    if (!self || !guard) return;
    guard->snooze->setEnabled(!guard->field->value().isEmpty() && !self->updating_.contains(id));
  };
  enable();
  connect(sheet->field, &DayField::valueChanged, sheet, enable);
  connect(sheet->cancel, &QPushButton::clicked, sheet, [self, guard] {
    if (self && guard && self->sheet_) self->sheetHost()->close(self->sheet_);
  });
  connect(sheet->snooze, &QPushButton::clicked, sheet, [self, guard, task] {
    if (!self || !guard) return;
    const QString day = guard->field->value();
    // Remembers this very sheet, so that after the wait no other sheet opened meanwhile is closed
    // in its place.
    QPointer<SheetOverlay> overlay = SheetOverlay::of(guard);
    // The lambda captures nothing and gets its values as parameters: a coroutine's frame keeps its
    // parameters, but the lambda object, with its captures, is gone after the full expression
    // while the coroutine may still be suspended.
    spawn([](QPointer<TaskPage> page, CloudRecord task, QString day, QPointer<SheetOverlay> overlay) -> QCoro::Task<> {
      if (!page) co_return;
      const QJsonObject change{{QStringLiteral("snoozed_until"), day}};
      co_await page->update(task, change);
      // Closed whether the change was accepted or refused.
      if (page && overlay) page->sheetHost()->close(overlay);
    }(self, task, day, overlay));
  });
  // The sheet's button follows the task's change in flight.
  connect(this, &TaskPage::updatingChanged, sheet, enable);
  present(sheet);
}

// Without a record the editor adds a new task. The callback needs only the state, which it holds
// through a guarded pointer.
void TaskPage::openEditor(std::optional<CloudRecord> task) {
  QPointer<AppState> state(&state_);
  auto* editor = new TaskEditor(state_, std::move(task), [state] { spawn(reloadTasks(state)); });
  present(editor);
}

// Gives null when no button carries the value.
QAbstractButton* TaskPage::filterButton(const QString& value) const {
  for (QAbstractButton* button : filters_->buttons())
    if (button->property("filter").toString() == value) return button;
  return nullptr;
}

// Waits for the next turn of the event loop, so several signals in one turn cost one rebuild. A
// direct refreshNow() clears the flag, and the timer still pending then does nothing.
void TaskPage::scheduleRefresh() {
  if (refreshQueued_) return;
  refreshQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    if (refreshQueued_) refreshNow();
  });
}

void TaskPage::refreshNow() {
  refreshQueued_ = false;
  refreshHeader();
  rebuildList();
  rebuildDetail();
}

void TaskPage::refreshHeader() {
  progress_->setVisible(state_.tasksLoading());
  undoButton_->setVisible(lastUndo_.has_value());
  addButton_->setEnabled(!state_.tasksLoading());
  // setChecked() does not emit buttonClicked, so following the state here cannot start a reload.
  // The exclusive group unchecks the former button when the matching one is checked.
  for (QAbstractButton* button : filters_->buttons())
    button->setChecked(button->property("filter").toString() == state_.taskFilter());
}

// Falls back to a fixed text while no workspace is loaded or when it holds no entity with this id.
QString TaskPage::entityName(const QString& id) const {
  if (const std::optional<WorkspaceSnapshot>& workspace = state_.workspace()) {
    for (const CloudRecord& entity : workspace->entities)
      if (entity.id() == id) return entity.name();
  }
  return QStringLiteral("Client unavailable");
}

// Starts update() for a single field and returns without waiting; a failure shows up as a notice
// from there.
void TaskPage::request(const CloudRecord& task, const QString& key, const QString& value) {
  spawn(update(task, QJsonObject{{key, value}}));
}

// The handlers hold copies of the task or its client id, not references into the state's list,
// which a reload may replace. The revision sent later is thus the one the row was drawn from. The
// row has no parent until extendList() puts it into the layout.
QWidget* TaskPage::makeRow(const CloudRecord& task) {
  const QString filter = state_.taskFilter();
  const QString id = task.id();
  // Turns off the circle, the first button and Edit while a change is running; the title and the
  // entity can still be clicked.
  const bool busy = updating_.contains(id);
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("task-row"));
  row->setProperty("taskID", id);
  // Focus on a row's button is kept by the task across a rebuild.
  row->setProperty("focusKey", QStringLiteral("task:") + id);
  const bool marked = state_.taskDetail() && state_.taskDetail()->id() == id;
  row->setProperty("marked", marked);
  if (marked) {
    row->setAutoFillBackground(true);
    QPalette palette = row->palette();
    QColor border = Palette::border();
    border.setAlphaF(0.75);
    palette.setColor(QPalette::Window, border);
    row->setPalette(palette);
  }
  auto* layout = new QHBoxLayout(row);
  // A gap before the list's scroll bar: the right-aligned day and buttons
  // would otherwise end on its edge, their last pixels under it.
  layout->setContentsMargins(0, 16, 12, 16);
  layout->setSpacing(12);

  const bool done = task[QStringLiteral("status")] == u"done";
  // The task's texts come from the service, and the agent writes many: a
  // row lays out their start (the pane opens the long fields whole, the
  // editor changes them).
  const QString title = LongText::labelText(task[QStringLiteral("title")]);
  auto* circle = new PlainButton(QString(), row);
  circle->setObjectName(QStringLiteral("status-circle"));
  circle->setSymbol(done ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"));
  circle->setAccessibleName(QStringLiteral("Complete ") + title);
  circle->setEnabled(!busy);
  connect(circle, &QAbstractButton::clicked, this, [this, task, done] {
    // The circle works both ways: a done task goes back to open, a task in another status becomes
    // done.
    request(task, QStringLiteral("status"), done ? QStringLiteral("open") : QStringLiteral("done"));
  });
  layout->addWidget(circle, 0, Qt::AlignTop);

  auto* middle = new QVBoxLayout;
  middle->setSpacing(8);
  auto* titleButton = new PlainButton(title, row);
  titleButton->setObjectName(QStringLiteral("task-title"));
  titleButton->setTextColor(Palette::text());
  titleButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(titleButton, &QAbstractButton::clicked, this, [this, task] { state_.setTaskDetail(task); });
  middle->addWidget(titleButton);
  auto* entity = new PlainButton(LongText::labelText(entityName(task[QStringLiteral("client_id")])), row);
  entity->setObjectName(QStringLiteral("task-entity"));
  entity->setTextColor(Palette::muted());
  const QString client = task[QStringLiteral("client_id")];
  connect(entity, &QAbstractButton::clicked, this, [this, client] {
    // Closes the pane before the record opens, whereas the pane's own "Open entity" button leaves
    // the chosen task in place.
    state_.setTaskDetail(std::nullopt);
    state_.openRecord(client);
  });
  middle->addWidget(entity);
  // The title and client stay at the top beside the circle when the day,
  // priority and buttons make the row taller.
  middle->addStretch(1);
  layout->addLayout(middle, 1);

  auto* right = new QVBoxLayout;
  right->setSpacing(8);
  // The snoozed list shows the day the task sleeps until, the other lists its due date.
  const QString day = filter == u"snoozed" ? task[QStringLiteral("snoozed_until")] : task[QStringLiteral("due_on")];
  if (!day.isEmpty()) {
    // A day the service wrote in no known form is shown as written.
    auto* label = plainLabel(LongText::labelText(TaskDate::label(day, state_.clock())), row);
    label->setObjectName(QStringLiteral("task-day"));
    label->setWordWrap(false);
    // Days are compared as text, which matches date order for yyyy-MM-dd: "2024-03-09" sorts
    // before "2024-03-10". A task due today is not yet overdue, and outside the next list none is
    // marked.
    const bool overdue = filter == next && day < TaskDate::today(state_.clock());
    label->setProperty("overdue", overdue);
    tone(label, overdue ? Palette::accent() : Palette::muted());
    right->addWidget(label, 0, Qt::AlignRight);
  }
  if (task[QStringLiteral("priority")] == u"high" && filter == next) {
    auto* high = plainLabel(QStringLiteral("High priority"), row);
    high->setObjectName(QStringLiteral("task-priority"));
    high->setWordWrap(false);
    tone(high, Palette::accent());
    right->addWidget(high, 0, Qt::AlignRight);
  }
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  auto* first = new QPushButton(filter == next ? QStringLiteral("Snooze") : QStringLiteral("Reopen"), row);
  first->setEnabled(!busy);
  // Snoozing needs a day first and so goes through the sheet; reopening is a plain change of one
  // field.
  if (filter == next) {
    connect(first, &QPushButton::clicked, this, [this, task] { openSnooze(task); });
  } else {
    connect(first, &QPushButton::clicked, this, [this, task] { request(task, QStringLiteral("status"), QStringLiteral("open")); });
  }
  first->setObjectName(QStringLiteral("task-first-action"));
  auto* edit = new QPushButton(QStringLiteral("Edit"), row);
  edit->setObjectName(QStringLiteral("task-edit"));
  edit->setEnabled(!busy);
  connect(edit, &QPushButton::clicked, this, [this, task] { openEditor(task); });
  buttons->addWidget(first);
  buttons->addWidget(edit);
  right->addLayout(buttons);
  layout->addLayout(right);
  return row;
}

void TaskPage::rebuildList() {
  // The row the owner clicked or tabbed to keeps the focus (by its task),
  // instead of the first row's circle taking it as the old rows go.
  const FocusKept focus(listScroll_);
  // Read before the old list is taken out, since the bar's range changes with its widget.
  const int scroll = listScroll_->verticalScrollBar()->value();
  auto* list = new QWidget;
  list->setObjectName(QStringLiteral("task-list"));
  listLayout_ = new QVBoxLayout(list);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(0);
  // extendList() relies on this stretch staying the last item; it also keeps a short list at the
  // top.
  listLayout_->addStretch(1);
  // extendList() goes on from this count, so it must be 0 while the new list is empty.
  builtRows_ = 0;
  // The old rows go on the next turn: one of them may be the button whose
  // click led here.
  if (QWidget* old = listScroll_->takeWidget()) {
    // The old widget exists until the event loop deletes it; without its name it no longer answers
    // to "task-list".
    old->setObjectName(QString());
    old->deleteLater();
  }
  list_ = list;
  // As many rows as were shown before (so a reload keeps the place), at
  // least one block.
  wantedRows_ = std::max(wantedRows_, rowBlock);
  extendList();
  // Waits until no read is running, and gives way to the rows if the state still holds tasks.
  if (!state_.tasksLoading() && !state_.tasksFailure().isEmpty() && state_.tasks().isEmpty()) {
    // An empty list after a failed read is not "no tasks": it says so, in
    // words, with a way to read it again.
    auto* failed = new QWidget(list);
    failed->setObjectName(QStringLiteral("tasks-failed"));
    auto* column = new QVBoxLayout(failed);
    column->setContentsMargins(0, 16, 12, 16);
    column->setSpacing(10);
    auto* text = new QLabel(failed);
    text->setObjectName(QStringLiteral("tasks-failed-text"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setText(state_.tasksFailure());
    tone(text, Palette::accent());
    column->addWidget(text);
    auto* retry = new QPushButton(QStringLiteral("Retry"), failed);
    retry->setObjectName(QStringLiteral("tasks-retry"));
    connect(retry, &QPushButton::clicked, this, [this] { spawn(reloadTasks(QPointer<AppState>(&state_))); });
    column->addWidget(retry, 0, Qt::AlignLeft);
    listLayout_->insertWidget(0, failed);
  }
  listScroll_->setWidget(list);
  // The scroll bar limits the value to its range, so a list that became shorter ends at its last
  // position.
  listScroll_->verticalScrollBar()->setValue(scroll);
}

void TaskPage::extendList() {
  const QList<CloudRecord>& tasks = state_.tasks();
  // Adds only what is lacking: with 120 tasks, 50 rows built and 100 wanted, it makes the rows
  // with index 50 to 99. If enough rows exist, the loop does not run.
  const qsizetype end = std::min<qsizetype>(tasks.size(), wantedRows_);
  for (; builtRows_ < end; ++builtRows_) {
    // A task takes two places in the layout, its row and a divider. With two tasks built there are
    // five items including the stretch, so the next row goes to index 4 and its divider to 5, both
    // ahead of the stretch.
    const qsizetype at = listLayout_->count() - 1;  // before the stretch
    listLayout_->insertWidget(int(at), makeRow(tasks[builtRows_]));
    auto* divider = new QFrame(list_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    tone(divider, Palette::border());
    listLayout_->insertWidget(int(at + 1), divider);
  }
}

// Works in two layers. The pane and its preparation view last as long as the same task id is
// shown, while the parts above and below them are made anew when the record differs from
// detailRecord_. Without a chosen task the pane is removed and its pointers are cleared.
void TaskPage::rebuildDetail() {
  const std::optional<CloudRecord>& shown = state_.taskDetail();
  detailScroll_->setVisible(shown.has_value());
  if (!shown) {
    // takeWidget() hands the widget over to the caller, so it has to be deleted here; this waits a
    // turn because the click may have come from a button inside it.
    if (QWidget* old = detailScroll_->takeWidget()) old->deleteLater();
    detail_ = nullptr;
    detailTop_ = detailBottom_ = nullptr;
    preparation_ = nullptr;
    detailRecord_.reset();
    return;
  }
  const CloudRecord task = *shown;
  if (!detail_) {
    // The pane opens at its ideal width beside the list.
    const int total = std::max(split_->width(), 400 + 380);
    split_->setSizes({total - 380, 380});
  }
  // The pane and its preparation view belong to the task's id: a refreshed
  // copy of the same task keeps them (the view's model and polling go on);
  // another task starts anew.
  if (!detail_ || detail_->property("taskID").toString() != task.id()) {
    if (QWidget* old = detailScroll_->takeWidget()) old->deleteLater();
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("task-detail"));
    pane->setProperty("taskID", task.id());
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(20);
    preparation_ = new TaskPreparationView(state_, task, pane);
    layout->addWidget(preparation_);
    layout->addStretch(1);
    detailTop_ = detailBottom_ = nullptr;
    // Forgets the last record, so the comparison below does not skip filling the new pane.
    detailRecord_.reset();
    detailScroll_->setWidget(pane);
    detail_ = pane;
  }
  // A refresh that brings the same record leaves the widgets alone, which keeps a text selection
  // in them.
  if (detailRecord_ == task) return;
  detailRecord_ = task;
  preparation_->setTask(task);
  auto* paneLayout = static_cast<QVBoxLayout*>(detail_->layout());

  auto* top = new QWidget(detail_);
  auto* layout = new QVBoxLayout(top);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(20);
  auto* header = new QHBoxLayout;
  auto* title = plainLabel(LongText::labelText(task[QStringLiteral("title")]), top);
  title->setFont(TypeScale::native(17.5, QFont::DemiBold));
  header->addWidget(title, 1);
  auto* close = new PlainButton(QString(), top);
  close->setSymbol(QStringLiteral("xmark"));
  close->setAccessibleName(QStringLiteral("Close task"));
  connect(close, &QAbstractButton::clicked, this, [this] { state_.setTaskDetail(std::nullopt); });
  header->addWidget(close, 0, Qt::AlignTop);
  layout->addLayout(header);
  // What blocks the task and when it is done are read in full before acting
  // on it: the label holds the start, "Show all" the rest.
  const auto section = [&](const QString& caption, const QString& text) {
    // An empty field leaves out its caption too.
    if (text.isEmpty()) return;
    auto* box = new QVBoxLayout;
    box->setSpacing(6);
    auto* label = plainLabel(caption, top);
    label->setFont(TypeScale::native(14, QFont::DemiBold));
    box->addWidget(label);
    auto* value = plainLabel(QString(), top, true);
    box->addWidget(value);
    LongText::showStart(value, box, text, caption);
    layout->addLayout(box);
  };
  section(QStringLiteral("Blocker"), task[QStringLiteral("reason")]);
  section(QStringLiteral("Done when"), task[QStringLiteral("outcome")]);
  auto* due = plainLabel(LongText::labelText(task[QStringLiteral("due_on")]), top);
  due->setObjectName(QStringLiteral("task-due"));
  tone(due, Palette::muted());
  layout->addWidget(due);
  const QString source = task[QStringLiteral("source_url")];
  const QUrl url(source, QUrl::StrictMode);
  // The scheme as written: "HTTP://" is not offered.
  const QString scheme = source.section(u':', 0, 0);
  // Offers a link only for an absolute http or https address that parses strictly; an empty source
  // gives none. QUrl lowers the case of a scheme, which is why it is compared in the text itself.
  if (url.isValid() && !url.isRelative() && (scheme == u"http" || scheme == u"https")) {
    auto* link = new PlainButton(QStringLiteral("Original source"), top);
    link->setObjectName(QStringLiteral("task-source"));
    link->setTextColor(Palette::accent());
    connect(link, &QAbstractButton::clicked, this, [this, url] {
      if (state_.openLink) state_.openLink(url);
    });
    layout->addWidget(link, 0, Qt::AlignLeft);
  }

  auto* bottom = new QWidget(detail_);
  auto* lower = new QVBoxLayout(bottom);
  lower->setContentsMargins(0, 0, 0, 0);
  lower->setSpacing(20);
  auto* open = new QPushButton(QStringLiteral("Open entity"), bottom);
  const QString client = task[QStringLiteral("client_id")];
  connect(open, &QPushButton::clicked, this, [this, client] { state_.openRecord(client); });
  lower->addWidget(open, 0, Qt::AlignLeft);
  // The pane goes by the task's own status, whereas the rows choose their buttons by the filter.
  const bool isOpen = task[QStringLiteral("status")] == u"open";
  auto* actions = new QHBoxLayout;
  auto* edit = new QPushButton(QStringLiteral("Edit"), bottom);
  connect(edit, &QPushButton::clicked, this, [this, task] { openEditor(task); });
  actions->addWidget(edit);
  if (isOpen) {
    auto* snooze = new QPushButton(QStringLiteral("Snooze"), bottom);
    connect(snooze, &QPushButton::clicked, this, [this, task] { openSnooze(task); });
    actions->addWidget(snooze);
  }
  actions->addStretch(1);
  lower->addLayout(actions);
  auto* changes = new QHBoxLayout;
  const auto change = [&](const QString& label, const QString& status) {
    auto* button = new QPushButton(label, bottom);
    connect(button, &QPushButton::clicked, this,
            [this, task, status] { request(task, QStringLiteral("status"), status); });
    changes->addWidget(button);
  };
  if (isOpen) {
    change(QStringLiteral("Done"), QStringLiteral("done"));
    change(QStringLiteral("Dismiss"), QStringLiteral("dismissed"));
  } else {
    change(QStringLiteral("Reopen"), QStringLiteral("open"));
  }
  changes->addStretch(1);
  lower->addLayout(changes);

  // The old parts go on the next turn (one of their buttons may have led
  // here); the preparation view stays where it is.
  for (QWidget* old : {detailTop_.data(), detailBottom_.data()}) {
    if (!old) continue;
    // Hidden at once, because the deletion waits for the event loop and the old part could
    // otherwise still be seen beside the new one.
    old->hide();
    paneLayout->removeWidget(old);
    old->deleteLater();
  }
  // With the old parts removed, the layout holds the preparation view and the stretch. Inserting
  // at 0 and then at 2 gives top, preparation view, bottom, stretch; the other order would
  // misplace the bottom part.
  paneLayout->insertWidget(0, top);
  paneLayout->insertWidget(2, bottom);
  detailTop_ = top;
  detailBottom_ = bottom;
}

// Sends one change of one task and then has the tasks read again. The arguments are taken by value
// because the coroutine outlasts the call. During a wait the page can go or the account can
// change, so results are used only while current() holds.
QCoro::Task<> TaskPage::update(CloudRecord task, QJsonObject change) {
  QPointer<TaskPage> self(this);
  if (!ownerIsCurrent()) co_return;
  const QString id = task.id();
  // A second change of the same task is dropped, not queued.
  if (updating_.contains(id)) co_return;
  AppState* state = &state_;
  QPointer<AppState> stateGuard(state);
  const QString account = state_.account();
  // Entered before the first wait, so the guard above already holds. The signal reaches an open
  // snooze sheet, and the refresh turns off the row's buttons.
  updating_.insert(id);
  emit updatingChanged();
  scheduleRefresh();
  QJsonObject body = change;
  // The revision goes into a copy, leaving change with the altered fields alone. A value that is
  // not an integer is sent as 0.
  body.insert(QStringLiteral("revision"), jsonInteger(task.fields.value(QStringLiteral("revision"))).value_or(0));
  std::shared_ptr<Cloud> client = scopedCloud_;
  // The two pointers are tested before anything is reached through them, so the order of these
  // tests matters.
  const auto current = [&] { return self && stateGuard && self->ownerIsCurrent() && state->account() == account; };
  // Every exit after the insert has to call this: an id left in updating_ would keep the task's
  // buttons disabled and its later changes dropped.
  const auto leave = [&] {
    if (!self) return;
    self->updating_.remove(id);
    emit self->updatingChanged();
    self->scheduleRefresh();
  };
  WrittenItem written;
  try {
    const QString path = taskPath(id);
    QCoro::Task<WrittenItem> writing = writeUnderRevision(client, taskWrite(client, path, task, change, body),
                                                          &state->clock(), ownerWriteBound(),
                                                          ownerRoad(self, stateGuard, account));
    written = co_await std::move(writing);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (current()) {
      // Comes before the notice, because the conflict text says that the task now shows how it
      // stands.
      takeConflict(*state, failure);
      state->raiseNotice(NoticeOwner::onPage(Page::Tasks), AppState::describe(failure));
    }
    leave();
    co_return;
  }
  // The write went through, but its owner is no longer current: only the id is released, and the
  // state stays untouched.
  if (!current()) {
    leave();
    co_return;
  }
  if (!written.reply) {
    // The service showed the change made, its reply lost on the way: there
    // is no event to undo it by.
    if (state->taskDetail() && state->taskDetail()->id() == id) state->setTaskDetail(CloudRecord(written.item));
    scheduleRefresh();
  } else {
    const QJsonObject& reply = *written.reply;
    const QJsonValue event = reply.value(QStringLiteral("event_id"));
    const QJsonValue stored = reply.value(QStringLiteral("task"));
    const std::optional<qint64> revision = jsonInteger(stored.toObject().value(QStringLiteral("revision")));
    // An undo needs the event id and the stored task with its new revision. If one is missing,
    // lastUndo_ and the pane stay as they were, and the read below still renews the list.
    if (event.isString() && stored.isObject() && revision) {
      lastUndo_ = Undo{id, event.toString(), *revision};
      // The owner may have opened another task during the wait, so the pane takes the new record
      // only if it still shows this one.
      if (state->taskDetail() && state->taskDetail()->id() == id) state->setTaskDetail(CloudRecord(stored.toObject()));
      scheduleRefresh();
    }
  }
  co_await state->refreshTasks(state->taskFilter());
  // Comes after the read, so the buttons stay disabled until the list has had the chance to bring
  // the task's new revision; a click on the old row would send the former one.
  leave();
}

// Asks the service to take back the change recorded in lastUndo_, which holds one step. After a
// failure it stays, so the Undo button remains for another try; after a success it is cleared,
// which hides the button.
QCoro::Task<> TaskPage::undo() {
  QPointer<TaskPage> self(this);
  if (!ownerIsCurrent() || !lastUndo_) co_return;
  const Undo last = *lastUndo_;
  AppState* state = &state_;
  QPointer<AppState> stateGuard(state);
  const QString account = state_.account();
  std::shared_ptr<Cloud> client = scopedCloud_;
  const auto current = [&] { return self && stateGuard && self->ownerIsCurrent() && state->account() == account; };
  try {
    const QString path = taskPath(last.id, QStringLiteral("/undo"));
    const QJsonObject body{{QStringLiteral("event_id"), last.event}, {QStringLiteral("revision"), last.revision}};
    const QByteArray encoded = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const QString method = QStringLiteral("POST");
    CloudReply answer = co_await client->request(path, method, encoded);
    // The returned object is not used; the call only checks that the reply is a JSON object before
    // the undo counts as done.
    objectReply(answer.body);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (current()) state->raiseNotice(NoticeOwner::onPage(Page::Tasks), AppState::describe(failure));
    co_return;
  }
  // If the page, the session or the account changed during the wait, the result is left alone, as
  // there is no current owner to show it to.
  if (!current()) co_return;
  lastUndo_.reset();
  scheduleRefresh();
  co_await state->refreshTasks(state->taskFilter());
}

}  // namespace sylvarin
