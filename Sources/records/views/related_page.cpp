/*
 * Loads an entity's connections, saves additions and removals to the service, and redraws the tab
 * from plain fields such as rows_, query_, target_ and busy_. connectTarget() and mutate() build a
 * request and pass it to changeTask(), which patches rows_ from the reply and then reloads the
 * workspace. The coroutines are static and hold the page through a QPointer, since it can be
 * destroyed while they wait. They note generation_ and the account before the first wait and
 * compare them afterwards, so a late reply cannot alter a page that has moved on.
 */
#include "records/views/related_page.h"

#include "ui/long_text.h"
#include "ui/mnemonic_text.h"
#include "ui/palette.h"
#include "ui/type_scale.h"
#include "cloud/cloud_records.h"
#include "cloud/json_integer.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "organisation/views/sheet_support.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "records/record_rules.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScrollArea>
#include <QShowEvent>

namespace sylvarin {

namespace {

// Starts from the label's own palette so that the other colour roles stay as they were.
void mute(QLabel* label) {
  QPalette colours = label->palette();
  colours.setColor(QPalette::WindowText, Palette::muted());
  label->setPalette(colours);
}

}  // namespace

RelatedPage::RelatedPage(AppState& state, CloudRecord record, QWidget* parent)
    : OnceLoadedView(parent),
      state_(state),
      guard_(&state),
      cloud_(OrganisationSheet::clientOf(state)),
      record_(std::move(record)),
      pendingID_(randomUuidString()) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  auto* title = new QLabel(QStringLiteral("Related entities"));
  title->setFont(TypeScale::native(17.5, QFont::Medium));
  layout->addWidget(title);
  errorLine_ = OrganisationSheet::errorLine();
  layout->addWidget(errorLine_);
  reload_ = new QPushButton(QStringLiteral("Reload connections"));
  layout->addWidget(reload_, 0, Qt::AlignLeft);
  loadedBox_ = new QWidget;
  auto* loaded = new QVBoxLayout(loadedBox_);
  loaded->setContentsMargins(0, 0, 0, 0);
  loaded->setSpacing(16);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* listBox = new QWidget;
  list_ = new QVBoxLayout(listBox);
  list_->setContentsMargins(0, 0, 12, 0);
  list_->setSpacing(16);
  emptyLine_ = new QLabel(QStringLiteral("No related entities yet."));
  mute(emptyLine_);
  list_->addWidget(emptyLine_);
  // The stretch stays last and emptyLine_ first; showConnections() counts on these two fixed items
  // and puts its rows between them.
  list_->addStretch(1);
  scroll->setWidget(listBox);
  loaded->addWidget(scroll, 1);
  undoRow_ = new QWidget;
  auto* undoLayout = new QHBoxLayout(undoRow_);
  undoLayout->setContentsMargins(0, 0, 0, 0);
  undoLayout->addWidget(new QLabel(QStringLiteral("Connection removed.")));
  undo_ = new QPushButton(QStringLiteral("Undo"));
  undoLayout->addWidget(undo_);
  undoLayout->addStretch(1);
  loaded->addWidget(undoRow_);
  search_ = new QLineEdit;
  search_->setPlaceholderText(QStringLiteral("Search entities"));
  loaded->addWidget(search_);
  count_ = new QLabel;
  mute(count_);
  loaded->addWidget(count_);
  auto* connectRow = new QHBoxLayout;
  picker_ = new QComboBox;
  picker_->setAccessibleName(QStringLiteral("Entity"));
  connect_ = new QPushButton(QStringLiteral("Connect"));
  connectRow->addWidget(picker_, 1);
  connectRow->addWidget(connect_);
  loaded->addLayout(connectRow);
  group_ = new QPushButton(QStringLiteral("Show group on graph"));
  loaded->addWidget(group_, 0, Qt::AlignLeft);
  layout->addWidget(loadedBox_, 1);
  progress_ = new QProgressBar;
  // An empty range makes Qt draw a moving busy bar instead of a percentage.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  layout->addWidget(progress_);
  layout->addStretch(0);

  connect(reload_, &QPushButton::clicked, this, [this] { spawn(load()); });
  connect(undo_, &QPushButton::clicked, this, [this] {
    if (removed_) spawn(mutate(*removed_, false));
  });
  // textEdited fires for typing but not for clear() or setText(), so code that empties the box
  // must reset query_ itself.
  connect(search_, &QLineEdit::textEdited, this, &RelatedPage::setQuery);
  // activated reports the user's choice and not index changes made by code, so rebuilding the
  // picker does not overwrite target_.
  connect(picker_, &QComboBox::activated, this, [this](int index) { setTarget(picker_->itemData(index).toString()); });
  connect(connect_, &QPushButton::clicked, this, [this] { spawn(connectTarget()); });
  connect(group_, &QPushButton::clicked, this, &RelatedPage::showGroup);
  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>& fields) {
    if (fields.contains(AppState::Field::Workspace)) refresh();
  });
  // Before the first load this hides the lists and the progress bar, as loaded_ and busy_ are both
  // false.
  refresh();
}

// guard_ is tested first because state_ is a plain reference and must not be touched once the
// AppState is gone.
bool RelatedPage::ownerIsCurrent() const { return guard_ && OrganisationSheet::isCurrent(true, state_, *cloud_); }

// The order matters: ownerIsCurrent() proves that the AppState still exists before
// state_.account() reads it.
bool RelatedPage::currencyHolds(const QUuid& generation, const QString& account) const {
  return generation_ == generation && ownerIsCurrent() && state_.account() == account;
}

QList<CloudRecord> RelatedPage::mine() const { return RecordRules::connectionsOf(rows_, record_.id()); }

QList<CloudRecord> RelatedPage::candidates() const {
  const std::optional<WorkspaceSnapshot>& workspace = state_.workspace();
  if (!workspace) return {};
  return RecordRules::candidates(workspace->entities, workspace->vezivud, rows_, record_.id(), query_);
}

QString RelatedPage::countLine() const { return countLine(candidates().size()); }

// With 12 candidates an empty query gives "12 available", and a typed one gives "12 matches".
QString RelatedPage::countLine(qsizetype count) const {
  return QString::number(count) + (query_.isEmpty() ? QStringLiteral(" available") : QStringLiteral(" matches"));
}

// Gives nullopt without a workspace or when the id is not in it; showConnections() then falls back
// to the word "Entity".
std::optional<CloudRecord> RelatedPage::entityById(const QString& id) const {
  const std::optional<WorkspaceSnapshot>& workspace = state_.workspace();
  if (!workspace) return std::nullopt;
  for (const CloudRecord& entity : workspace->entities)
    if (entity.id() == id) return entity;
  return std::nullopt;
}

// A keystroke changes only the candidates: the connection rows stay.
void RelatedPage::setQuery(const QString& query) {
  query_ = query;
  const QList<CloudRecord> list = candidates();
  // A chosen entity that the new query filters out is dropped, so the user cannot connect
  // something the picker no longer lists.
  if (std::none_of(list.begin(), list.end(), [this](const CloudRecord& c) { return c.id() == target_; })) target_.clear();
  showCandidates(list);
}

// Takes the id unchecked, as connectTarget() tests it against the candidates. The "Choose entity"
// item carries an empty string, so picking it clears the target.
void RelatedPage::setTarget(const QString& target) {
  target_ = target;
  showTarget();
}

void RelatedPage::startLoad() { spawn(load()); }

// Not a coroutine itself: a member coroutine would keep a bare this across its waits, while
// loadTask() gets a QPointer it can test.
QCoro::Task<> RelatedPage::load() { return loadTask(this); }

QCoro::Task<> RelatedPage::loadTask(QPointer<RelatedPage> self) {
  self->busy_ = true;
  self->refresh();
  // Taken before the first wait, so these describe the page that asked and not the one that is
  // there when the reply arrives.
  const QUuid generation = self->generation_;
  const QString account = self->state_.account();
  QPointer<AppState> state = self->guard_;
  std::shared_ptr<Cloud> cloud = self->cloud_;
  // Ends the busy state on the paths where the page survives. If generation_ has changed, busy_ no
  // longer belongs to this run and is left alone. Capturing by reference works because the locals
  // live in the coroutine's frame across waits.
  auto finish = [&] {
    if (self && self->generation_ == generation) {
      self->busy_ = false;
      self->refresh();
    }
  };
  try {
    // The workspace comes first because the rows take their names from it and the candidates are
    // drawn from it. If this throws, the connections are not requested and the error is shown.
    co_await state->reload();
    if (!self) co_return;
    if (!self->ownerIsCurrent()) {
      finish();
      co_return;
    }
    CloudRecords records(cloud);
    const QList<CloudRecord> connections =
        co_await records.collection(QStringLiteral("entity-connections"), QStringLiteral("connections"));
    if (self && self->currencyHolds(generation, account)) {
      // The list is replaced whole. A failed load leaves rows_ and loaded_ untouched, so an
      // earlier list stays visible under the error line.
      self->rows_ = connections;
      self->loaded_ = true;
      self->error_.clear();
    }
  } catch (...) {
    if (self && self->currencyHolds(generation, account)) self->error_ = AppState::describe(std::current_exception());
  }
  finish();
}

QCoro::Task<> RelatedPage::connectTarget() {
  // This function is not a coroutine, so a refusal has to return a task; the empty lambda supplies
  // one that has already finished.
  if (!ownerIsCurrent() || busy_ || target_.isEmpty()) return []() -> QCoro::Task<> { co_return; }();
  const QList<CloudRecord> list = candidates();
  // Checked again at the click, because a workspace reload can remove the chosen entity after it
  // was picked. In that case nothing is sent.
  if (std::none_of(list.begin(), list.end(), [this](const CloudRecord& c) { return c.id() == target_; })) {
    return []() -> QCoro::Task<> { co_return; }();
  }
  // The id of the new connection is tied to its target. A retry for A after a failure sends the
  // same id again, so it repeats the first request instead of describing a second connection.
  // Choosing B and pressing Connect draws a new id, and going back to A after that draws another.
  if (pendingTarget_ != target_) {
    pendingTarget_ = target_;
    pendingID_ = randomUuidString();
  }
  const QJsonObject payload{{QStringLiteral("id"), pendingID_},
                            {QStringLiteral("source_id"), record_.id()},
                            {QStringLiteral("target_id"), target_}};
  return changeTask(this, QStringLiteral("/api/entity-connections"), QStringLiteral("POST"), payload, false);
}

// Disconnect passes true and Undo passes false for the same connection. The record is taken by
// value, so it stays intact when changeTask() later resets removed_ or rebuilds the rows.
QCoro::Task<> RelatedPage::mutate(CloudRecord connection, bool deleted) {
  // The listed id goes into the path as one segment, whatever it holds.
  const std::optional<QString> segment = pathSegment(connection.id());
  // An id that cannot form a path segment ends here with an error, and no request is made.
  if (!segment) {
    error_ = unconfirmedConnection;
    refresh();
    return []() -> QCoro::Task<> { co_return; }();
  }
  // The record's own revision goes back with the change; one that cannot be read as an integer is
  // sent as 0.
  const QJsonObject payload{
      {QStringLiteral("revision"), jsonInteger(connection.fields.value(QStringLiteral("revision"))).value_or(0)},
      {QStringLiteral("deleted"), deleted}};
  return changeTask(this, QStringLiteral("/api/entity-connections/") + *segment, QStringLiteral("PATCH"), payload,
                    deleted);
}

QCoro::Task<> RelatedPage::changeTask(QPointer<RelatedPage> self, QString path, QString method, QJsonObject payload,
                                      bool deleting) {
  // Runs before the first wait, still inside the click, so a second click finds busy_ set and
  // sends nothing.
  if (!self->ownerIsCurrent() || self->busy_) co_return;
  self->busy_ = true;
  self->refresh();
  const QUuid generation = self->generation_;
  const QString account = self->state_.account();
  // These two copies outlive the page: the shared pointer keeps the client alive during the
  // request, and the QPointer tells whether the AppState still exists.
  QPointer<AppState> state = self->guard_;
  std::shared_ptr<Cloud> cloud = self->cloud_;
  auto finish = [&] {
    if (self && self->generation_ == generation) {
      self->busy_ = false;
      self->refresh();
    }
  };
  QJsonObject connection;
  try {
    const QByteArray body = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    const CloudReply reply = co_await cloud->request(path, method, body, QStringLiteral("application/json"));
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parse);
    if (parse.error != QJsonParseError::NoError) throw SylvarinError::message(parse.errorString());
    if (!document.isObject()) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
    const QJsonValue value = document.object().value(QStringLiteral("connection"));
    const QJsonObject object = value.toObject();
    const std::optional<qint64> revision = jsonInteger(object.value(QStringLiteral("revision")));
    const QJsonValue id = object.value(QStringLiteral("id"));
    // toObject() turns a non-object into an empty one, so the original value is tested as well.
    // The revision must be at least 1, and the id is lowercased first so that an uppercase UUID
    // passes. Anything else is reported as unconfirmed, since the service may already have saved
    // the change.
    if (!value.isObject() || !revision || *revision < 1 || !id.isString() || !isStrictUuid(id.toString().toLower())) {
      throw SylvarinError::message(unconfirmedConnection);
    }
    connection = object;
  } catch (...) {
    if (self && self->currencyHolds(generation, account)) self->error_ = AppState::describe(std::current_exception());
    finish();
    co_return;
  }
  // The change is saved, but the page now belongs to another state, so the reply is not merged
  // into rows_.
  if (!self || !self->currencyHolds(generation, account)) {
    finish();
    co_return;
  }
  const CloudRecord returned(connection);
  // Removing by id before appending keeps one row per connection, whether the reply is new,
  // changed or restored. A changed row moves to the end of rows_.
  self->rows_.removeIf([&returned](const CloudRecord& r) { return r.id() == returned.id(); });
  // A connection is live when deleted_at is present and null. With a time in it, or without the
  // key, the row stays out of the list.
  if (connection.contains(QStringLiteral("deleted_at")) && connection.value(QStringLiteral("deleted_at")).isNull()) {
    self->rows_.append(returned);
  }
  // Keeps the record from the reply, not the old row, so Undo sends the newest revision: if
  // revision 3 was disconnected and the reply says 4, Undo sends 4. Another removal replaces it,
  // and a connect or an undo clears it, which limits undo to one step.
  self->removed_ = deleting ? std::optional<CloudRecord>(returned) : std::nullopt;
  if (method == QStringLiteral("POST")) {
    self->target_.clear();
    self->query_.clear();
    // Clearing the box does not run setQuery(), which is why query_ is emptied separately above.
    self->search_->clear();
    self->pendingTarget_.clear();
    // A finished connection uses up its id; the next one needs its own even when the target is the
    // same.
    self->pendingID_ = randomUuidString();
  }
  self->error_.clear();
  // Shows the saved change at once, while the page stays disabled until the workspace reload ends.
  // If that reload fails, rows_ keeps the change and the error is added.
  self->refresh();
  try {
    co_await state->reload();
  } catch (...) {
    if (self && self->currencyHolds(generation, account)) self->error_ = AppState::describe(std::current_exception());
  }
  finish();
}

void RelatedPage::showGroup() {
  if (!ownerIsCurrent()) return;
  const QSet<QString> group = RecordRules::component(rows_, record_.id());
  const std::optional<WorkspaceSnapshot>& workspace = state_.workspace();
  // While the layout is closing, or without a workspace, the saved layout is left alone, but the
  // graph is still arranged and focused below.
  if (!state_.layoutClosing() && workspace) {
    const QSet<QString> above = RecordRules::ancestors(group, RecordRules::parentMap(*workspace));
    // Called before the mutation, so it runs while the old layout is still in place.
    state_.remember();
    state_.mutateWorkspace([&above](WorkspaceSnapshot& w) {
      w.layout.insert(QStringLiteral("group_by"), QStringLiteral("connections"));
      // Takes the group's ancestors out of the collapsed list: ["a","b","c"] with b above the
      // group becomes ["a","c"]. If the value is not an array, or one item is not a string, the
      // list is written back empty.
      QJsonArray kept;
      const QJsonValue collapsed = w.layout.value(QStringLiteral("collapsed"));
      bool texts = collapsed.isArray();
      for (const QJsonValue& v : collapsed.toArray()) texts = texts && v.isString();
      if (texts) {
        for (const QJsonValue& v : collapsed.toArray())
          if (!above.contains(v.toString())) kept.append(v);
      }
      w.layout.insert(QStringLiteral("collapsed"), kept);
    });
    state_.applyFilter();
    state_.queueLayoutSave();
  }
  state_.arrangeGraph();
  state_.navigate(Page::Graph);
  state_.scene().focus(group, std::nullopt);
  OrganisationSheet::dismiss(this);
}

void RelatedPage::refresh() {
  // Redrawing changes widgets and could lead back here; a nested call returns at once instead of
  // rebuilding rows that are half built.
  if (refreshing_) return;
  refreshing_ = true;
  setEnabled(!busy_);
  OrganisationSheet::showError(errorLine_, error_);
  reload_->setVisible(!error_.isEmpty());
  loadedBox_->setVisible(loaded_);
  // The bar belongs to the first load. Later loads and changes keep the content visible and
  // disable the page instead.
  progress_->setVisible(!loaded_ && busy_);
  showConnections();
  showCandidates(candidates());
  refreshing_ = false;
}

void RelatedPage::showConnections() {
  // Rows of the entity's connections.
  while (list_->count() > 2) {
    // Index 1 is the first row as long as more than the two fixed items remain; with three rows
    // the count goes 5, 4, 3, 2. deleteLater() is needed because this can run inside the click of
    // a button in one of these rows.
    QLayoutItem* item = list_->takeAt(1);
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  const QList<CloudRecord> connections = mine();
  emptyLine_->setVisible(connections.isEmpty());
  int at = 1;
  for (const CloudRecord& connection : connections) {
    const QString otherId = RecordRules::otherEntity(connection, record_.id());
    const std::optional<CloudRecord> other = entityById(otherId);
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    // A QPushButton reads "&" as a shortcut mark, so a name like "R&D" passes through
    // withoutMnemonics() first. The accessible name below skips that step.
    auto* name =
        new QPushButton(other ? withoutMnemonics(LongText::labelText(other->name())) : QStringLiteral("Entity"));
    name->setFlat(true);
    name->setCursor(Qt::PointingHandCursor);
    auto* disconnect = new QPushButton(QStringLiteral("Disconnect"));
    disconnect->setAccessibleName(QStringLiteral("Disconnect ") +
                                  (other ? LongText::labelText(other->name()) : QStringLiteral("entity")));
    line->addWidget(name);
    line->addStretch(1);
    line->addWidget(disconnect);
    // The lambdas copy their records, so a click still works on its own data after rows_ has been
    // replaced.
    connect(name, &QPushButton::clicked, this, [this, other] { state_.setSelectedEntity(other); });
    connect(disconnect, &QPushButton::clicked, this, [this, connection] { spawn(mutate(connection, true)); });
    list_->insertWidget(at++, row);
  }
  undoRow_->setVisible(removed_.has_value());
  group_->setVisible(!connections.isEmpty());
}

// Takes the list from the caller, so the count and the picker show one and the same result and the
// filter does not run again.
void RelatedPage::showCandidates(const QList<CloudRecord>& list) {
  count_->setText(countLine(list.size()));
  picker_->clear();
  picker_->addItem(QStringLiteral("Choose entity"), QString());
  const std::optional<WorkspaceSnapshot>& workspace = state_.workspace();
  for (const CloudRecord& candidate : list) {
    const QString varrow = workspace ? RecordRules::varrowName(candidate, workspace->vezivud) : QString();
    picker_->addItem(LongText::labelText(candidate.name()) + QStringLiteral(" \u00b7 ") + LongText::labelText(varrow),
                     candidate.id());
  }
  // Clearing the picker lost its selection, so it is set again from target_.
  showTarget();
}

void RelatedPage::showTarget() {
  // findData() gives -1 for a target that is not listed, and the picker then rests on "Choose
  // entity" at index 0.
  const int index = picker_->findData(target_);
  picker_->setCurrentIndex(index < 0 ? 0 : index);
  connect_->setEnabled(!target_.isEmpty());
}

}  // namespace sylvarin
