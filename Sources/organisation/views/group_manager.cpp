/*
 * Shows the entity groups of one varrow and edits one of them at a time as a draft. load() fills
 * the stored rows, edit() copies a row or the graph's selection into the draft fields, and the
 * setters change those fields and call refresh(), which redraws the widgets from them. save()
 * sends the draft, reloads the state and closes the sheet. The coroutines share busy_, which locks
 * the controls, and after a wait they first check that the sheet and the state still exist, then
 * that the account is still the one recorded in appear().
 */
#include "organisation/views/group_manager.h"

#include "ui/long_text.h"
#include "ui/palette.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"
#include "cloud/cloud_records.h"
#include "cloud/json_integer.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "graph/graph_groups.h"
#include "organisation/views/sheet_support.h"
#include "platform/grapheme_count.h"
#include "platform/plain_name_order.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QJsonArray>
#include <QShowEvent>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

QString newRequestID() { return randomUuidString(); }

// The "members" of a row when it is an array of strings.
std::optional<QSet<QString>> memberSet(const CloudRecord& row) {
  const QJsonValue value = row.fields.value(QStringLiteral("members"));
  // No list and an empty list differ for edit(): an empty array gives an empty set, while a
  // missing value gives nullopt. One bad element refuses the whole list: ["a", "a", "b"] gives two
  // members, ["a", 3] gives nullopt.
  if (!value.isArray()) return std::nullopt;
  QSet<QString> members;
  for (const QJsonValue& member : value.toArray()) {
    if (!member.isString()) return std::nullopt;
    members.insert(member.toString());
  }
  return members;
}

// QSet iterates in no fixed order; sorting makes the same members produce the same request body.
QJsonArray sortedMembers(const QSet<QString>& members) {
  QStringList list(members.begin(), members.end());
  std::sort(list.begin(), list.end(), plainNameLess);
  return QJsonArray::fromStringList(list);
}

// A borderless row: the group's name, a spacer and its member count.
QWidget* rowWidget(const CloudRecord& row) {
  auto* widget = new QWidget;
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(4, 6, 4, 6);
  auto* name = new QLabel(LongText::labelText(row.name()));
  // Without this, QLabel would guess the format, and a name that looks like markup would be
  // rendered as rich text.
  name->setTextFormat(Qt::PlainText);
  // A value that is not an array converts to an empty one and counts as 0.
  const qsizetype count = row.fields.value(QStringLiteral("members")).toArray().size();
  auto* members = new QLabel(QString::number(count) + QStringLiteral(" entities"));
  members->setTextFormat(Qt::PlainText);
  QPalette colours = members->palette();
  colours.setColor(QPalette::WindowText, Palette::muted());
  members->setPalette(colours);
  layout->addWidget(name);
  layout->addStretch(1);
  layout->addWidget(members);
  return widget;
}

}  // namespace

GroupManager::GroupManager(AppState& state, QWidget* parent)
    : QWidget(parent),
      state_(state),
      stateAlive_(&state),
      cloud_(OrganisationSheet::clientOf(state)),
      requestID_(newRequestID()) {
  setFixedSize(700, 650);
  setFont(TypeScale::native(14, QFont::Normal));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(20);
  QPushButton* close = nullptr;
  layout->addWidget(OrganisationSheet::header(title_, close, QStringLiteral("Entity groups")));
  connect(close, &QPushButton::clicked, this, [this] { OrganisationSheet::dismiss(this); });

  auto* pickerRow = new QWidget;
  auto* pickerLayout = new QHBoxLayout(pickerRow);
  pickerLayout->setContentsMargins(0, 0, 0, 0);
  pickerLayout->addWidget(new QLabel(QStringLiteral("Varrow")));
  picker_ = new QComboBox;
  pickerLayout->addWidget(picker_, 1);
  layout->addWidget(pickerRow);
  // activated fires for the user's choice but not for changes made in code, so refresh() can clear
  // and refill the picker without coming back through setVarrow().
  connect(picker_, &QComboBox::activated, this, [this](int index) { setVarrow(picker_->itemData(index).toString()); });

  pages_ = new QStackedWidget;
  groupList_ = new QListWidget;
  groupList_->setFrameShape(QFrame::NoFrame);
  pages_->addWidget(groupList_);
  connect(groupList_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    // Items carry no id here: the row number is looked up in a freshly computed listRows(), which
    // has the same filter and order refresh() used to fill the list. The range check covers rows
    // that have gone since.
    const QList<CloudRecord> shown = listRows();
    const int at = groupList_->row(item);
    if (at >= 0 && at < shown.size()) edit(shown[at]);
  });

  auto* editorPage = new QWidget;
  auto* editorLayout = new QVBoxLayout(editorPage);
  editorLayout->setContentsMargins(0, 0, 0, 0);
  editorLayout->setSpacing(12);
  nameField_ = new NamedField(QStringLiteral("Group name"), false, true);
  editorLayout->addWidget(nameField_);
  connect(nameField_, &NamedField::valueChanged, this, [this](const QString& text) { setName(text); });
  query_ = new QLineEdit;
  query_->setPlaceholderText(QStringLiteral("Find group members"));
  editorLayout->addWidget(query_);
  connect(query_, &QLineEdit::textChanged, this, [this](const QString& text) { setQuery(text); });
  count_ = new QLabel;
  count_->setTextFormat(Qt::PlainText);
  QPalette muted = count_->palette();
  muted.setColor(QPalette::WindowText, Palette::muted());
  count_->setPalette(muted);
  editorLayout->addWidget(count_);
  memberList_ = new QListWidget;
  memberList_->setFrameShape(QFrame::NoFrame);
  editorLayout->addWidget(memberList_, 1);
  connect(memberList_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    // itemChanged reports a change of an item's data whoever made it; those made while refresh()
    // runs must not be taken for the user's ticks.
    if (refreshing_) return;
    setMember(item->data(Qt::UserRole).toString(), item->checkState() == Qt::Checked);
  });
  pages_->addWidget(editorPage);
  layout->addWidget(pages_, 1);

  errorLine_ = OrganisationSheet::errorLine();
  layout->addWidget(errorLine_);

  listButtons_ = new QWidget;
  auto* listRow = new QHBoxLayout(listButtons_);
  listRow->setContentsMargins(0, 0, 0, 0);
  newGroup_ = new QPushButton(QStringLiteral("New group"));
  reload_ = new QPushButton(QStringLiteral("Reload groups"));
  done_ = new QPushButton(QStringLiteral("Done"));
  listRow->addWidget(newGroup_);
  listRow->addWidget(reload_);
  listRow->addStretch(1);
  listRow->addWidget(done_);
  connect(newGroup_, &QPushButton::clicked, this, [this] { edit(std::nullopt); });
  connect(reload_, &QPushButton::clicked, this, [this] { spawn(load()); });
  connect(done_, &QPushButton::clicked, this, [this] { OrganisationSheet::dismiss(this); });

  editorButtons_ = new QWidget;
  auto* editorRow = new QHBoxLayout(editorButtons_);
  editorRow->setContentsMargins(0, 0, 0, 0);
  delete_ = new QPushButton(QStringLiteral("Delete group"));
  cancel_ = new QPushButton(QStringLiteral("Cancel"));
  select_ = new QPushButton(QStringLiteral("Select members"));
  save_ = new QPushButton(QStringLiteral("Save"));
  save_->setDefault(true);
  editorRow->addWidget(delete_);
  editorRow->addWidget(cancel_);
  editorRow->addStretch(1);
  editorRow->addWidget(select_);
  editorRow->addWidget(save_);
  connect(delete_, &QPushButton::clicked, this, [this] { spawn(confirmDelete()); });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    // Just the editor closes. editing_ and the draft keep their values until the next edit()
    // replaces them, so code that cares whether a group is being edited has to look at editor_
    // too.
    editor_ = false;
    refresh();
  });
  connect(select_, &QPushButton::clicked, this, [this] {
    // Takes the draft, so ticks not yet saved count as well. The copy keeps the set steady
    // whatever the call into the state sets off in this sheet.
    const QSet<QString> chosen = members_;
    state_.selectGroupMembers(chosen);
    OrganisationSheet::dismiss(this);
  });
  connect(save_, &QPushButton::clicked, this, [this] { spawn(save(false)); });
  layout->addWidget(listButtons_);
  layout->addWidget(editorButtons_);

  // The automatic rows, the picker and the member list are computed from the workspace, so a new
  // one needs a full redraw.
  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>& fields) {
    if (fields.contains(AppState::Field::Workspace)) refresh();
  });
  // Has to come last, since refresh() writes to the widgets created above. Nothing is requested
  // from the service until the sheet is first shown.
  refresh();
}

GroupManager::~GroupManager() { active_ = false; }

void GroupManager::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A sheet hidden with its minimised window is shown again later. A second appear() would choose
  // the varrow afresh, and its load() would close an open editor.
  if (appeared_) return;
  appeared_ = true;
  spawn(appear());
}

void GroupManager::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A minimised window hides its sheets too; only a sheet taken away ends.
  if (viewLeaves(*this, *event)) active_ = false;
}

bool GroupManager::ownerIsCurrent() const { return OrganisationSheet::isCurrent(active_, state_, *cloud_); }

// A new group has no row in editing_ and so is not automatic; "country" is the kind that
// automaticRows() writes into its rows.
bool GroupManager::automatic() const {
  return editing_ && (*editing_)[QStringLiteral("kind")] == u"country";
}

QList<CloudRecord> GroupManager::automaticRows(const std::optional<WorkspaceSnapshot>& workspace) {
  if (!workspace) return {};
  // The hash has no useful order, so this list remembers the keys as first met. Entities v1/FR,
  // v1/DE, v1/FR give the keys "v1:FR" and "v1:DE", hence two rows with 2 and 1 members.
  QList<QString> order;
  QHash<QString, QList<const CloudRecord*>> byKey;
  for (const CloudRecord& entity : workspace->entities) {
    const QString country = entity[QStringLiteral("country")];
    const QString varrow = entity[QStringLiteral("varrow")];
    // An entity without a country or a varrow belongs to no automatic row.
    if (country.isEmpty() || varrow.isEmpty()) continue;
    const QString key = varrow + QLatin1Char(':') + country;
    if (!byKey.contains(key)) order.append(key);
    // The pointers lead into the caller's workspace, which must stay unchanged until the rows are
    // built; they do not leave this function.
    byKey[key].append(&entity);
  }
  QList<CloudRecord> rows;
  for (const QString& key : order) {
    const QList<const CloudRecord*>& entities = byKey.value(key);
    const QString varrow = (*entities.first())[QStringLiteral("varrow")];
    const QString country = (*entities.first())[QStringLiteral("country")];
    QJsonArray members;
    for (const CloudRecord* entity : entities) members.append(entity->id());
    // The id is derived from varrow and country, as in "country:v1:FR", so it is the same on each
    // call and appear() can find the row by it.
    rows.append(CloudRecord(QJsonObject{{QStringLiteral("id"), QStringLiteral("country:") + varrow + QLatin1Char(':') + country},
                                        {QStringLiteral("varrow_id"), varrow},
                                        {QStringLiteral("kind"), QStringLiteral("country")},
                                        {QStringLiteral("name"), GraphGroups::countryName(country)},
                                        {QStringLiteral("members"), members}}));
  }
  return rows;
}

// Covers every varrow, with the automatic rows computed anew on each call; listRows() narrows them
// to the chosen one.
QList<CloudRecord> GroupManager::displayedRows() const { return rows_ + automaticRows(state_.workspace()); }

QList<CloudRecord> GroupManager::listRows() const {
  QList<CloudRecord> shown;
  for (const CloudRecord& row : displayedRows())
    if (row[QStringLiteral("varrow_id")] == varrow_) shown.append(row);
  sortByPlainName(shown, [](const CloudRecord& r) { return r.name(); });
  return shown;
}

QList<CloudRecord> GroupManager::entities() const {
  QList<CloudRecord> found;
  if (!state_.workspace()) return found;
  for (const CloudRecord& entity : state_.workspace()->entities) {
    if (entity[QStringLiteral("varrow")] != varrow_) continue;
    // The query hides entities from the list but does not touch members_: a ticked entity that no
    // longer matches stays a member and is saved.
    if (!query_text_.isEmpty() && !entity.name().contains(query_text_, Qt::CaseInsensitive)) continue;
    found.append(entity);
  }
  sortByPlainName(found, [](const CloudRecord& r) { return r.name(); });
  return found;
}

bool GroupManager::canSave() const {
  // The limit counts user-visible characters of the name as typed, outer spaces included: 80 pass,
  // 81 do not. A name of spaces alone counts as empty.
  if (busy_ || OrganisationSheet::trimmed(name_).isEmpty() || graphemeCount(name_) > nameLimit) return false;
  // An existing group may be emptied of its members, but a new one needs at least one.
  return editing_ || !members_.isEmpty();
}

void GroupManager::setVarrow(const QString& varrow) {
  // The draft belongs to the varrow it was opened for: its members were chosen there, and a new
  // group is posted with varrow_. Switching under an open editor would mix the two.
  if (editor_ || busy_) return;
  varrow_ = varrow;
  refresh();
}

void GroupManager::setName(const QString& name) {
  name_ = name;
  // The lists do not depend on the name, so a keystroke updates the Save button and the other
  // controls without rebuilding them.
  refresh(false);
}

void GroupManager::setMember(const QString& id, bool on) {
  // The disabled rows already show this lock; the check holds it for callers that do not come
  // through the list.
  if (automatic() || busy_) return;
  if (on)
    members_.insert(id);
  else
    members_.remove(id);
  // The toggle that changed stays: rebuilding the list here would delete it
  // inside its own signal.
  refresh(false);
}

void GroupManager::setQuery(const QString& query) {
  query_text_ = query;
  refresh();
}

QCoro::Task<> GroupManager::appear() {
  QPointer<GroupManager> self(this);
  // Must be set before load(), which returns at once unless owner_ equals the current account.
  owner_ = state_.account();
  // The varrow asked for wins, then the first in the workspace. With neither, varrow_ is empty and
  // refresh() disables "New group".
  if (!state_.groupVarrow().isEmpty())
    varrow_ = state_.groupVarrow();
  else if (state_.workspace() && !state_.workspace()->vezivud.isEmpty())
    varrow_ = state_.workspace()->vezivud.first().id();
  else
    varrow_.clear();
  refresh();
  co_await load();
  if (!self || !self->stateAlive_ || !ownerIsCurrent()) co_return;
  // Has to follow load(), which fills rows_ and closes the editor when it succeeds. Automatic rows
  // can be asked for too. An id that matches no row falls through to the check for a new group.
  if (const std::optional<QString> wanted = state_.groupEditorID()) {
    for (const CloudRecord& row : displayedRows())
      if (row.id() == *wanted) {
        edit(row);
        co_return;
      }
  }
  if (state_.newGroupFromSelection()) edit(std::nullopt);
}

QCoro::Task<> GroupManager::load() {
  QPointer<GroupManager> self(this);
  if (!ownerMatches()) co_return;
  busy_ = true;
  refresh();
  // Both outcomes wait in locals: the sheet may be destroyed during the request, so no member may
  // be written before the check after it.
  std::optional<QList<CloudRecord>> loaded;
  std::exception_ptr failure;
  try {
    CloudRecords records(cloud_);
    loaded = co_await records.collection(QStringLiteral("entity-groups"), QStringLiteral("groups"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !self->stateAlive_) co_return;
  // A result that arrives after the account has changed is dropped, yet busy_ is cleared below in
  // either case, or the controls would stay locked. A failed load keeps the earlier rows and an
  // open editor.
  if (ownerMatches()) {
    if (loaded) {
      rows_ = *loaded;
      editor_ = false;
      error_.clear();
    } else {
      error_ = AppState::describe(failure);
    }
  }
  busy_ = false;
  refresh();
}

void GroupManager::edit(const std::optional<CloudRecord>& row) {
  editing_ = row;
  // Made once per opening of the editor and not per save, so saving a new group again after a
  // failure posts the same id.
  requestID_ = newRequestID();
  name_ = row ? row->name() : QString();
  query_text_.clear();
  error_.clear();
  // A readable list is used even when empty. A new group, or a row whose members cannot be read,
  // starts from the graph's selection instead.
  const std::optional<QSet<QString>> stored = row ? memberSet(*row) : std::nullopt;
  if (stored) {
    members_ = *stored;
  } else {
    members_.clear();
    if (state_.workspace())
      for (const QString& id : state_.scene().selected)
        for (const CloudRecord& entity : state_.workspace()->entities)
          if (entity.id() == id) {
            // Keeps the selected entities of this varrow: with a in v1 and b in v2 selected and v1
            // chosen, the draft starts with a alone.
            if (entity[QStringLiteral("varrow")] == varrow_) members_.insert(id);
            break;
          }
  }
  // Must precede refresh(), because refreshMembers() leaves the list empty while editor_ is false.
  editor_ = true;
  refresh();
}

QCoro::Task<> GroupManager::save(bool deleted) {
  QPointer<GroupManager> self(this);
  if (!ownerIsCurrent() || busy_ || owner_ != state_.account() || !state_.authenticated()) co_return;
  // Set before the first wait, so that a second save() returns at the check above and refresh()
  // draws the controls locked.
  busy_ = true;
  refresh();
  const std::optional<CloudRecord> editing = editing_;
  // A new group's id is chosen here and sent in the body, so the grouping can be set afterwards
  // without reading the reply. The id and the varrow are copied now because they are needed after
  // the waits.
  const QString groupID = editing ? editing->id() : requestID_;
  const QString varrow = varrow_;
  std::exception_ptr failure;
  try {
    QString path = QStringLiteral("/api/entity-groups");
    QString method = QStringLiteral("POST");
    QJsonObject body;
    if (editing) {
      // The id comes from the service: one path segment, whatever it holds.
      const std::optional<QString> segment = pathSegment(editing->id());
      if (!segment) throw SylvarinError::message(QStringLiteral("Invalid entity group."));
      path += QLatin1Char('/') + *segment;
      method = QStringLiteral("PATCH");
      // When no integer can be read from the stored revision, 0 is sent.
      body.insert(QStringLiteral("revision"), jsonInteger(editing->fields.value(QStringLiteral("revision"))).value_or(0));
      if (deleted) {
        // Deleting is a PATCH with the revision and this mark; name or member changes still in the
        // draft are not sent.
        body.insert(QStringLiteral("deleted"), true);
      } else {
        body.insert(QStringLiteral("name"), OrganisationSheet::trimmed(name_));
        body.insert(QStringLiteral("members"), sortedMembers(members_));
      }
    } else {
      body = QJsonObject{{QStringLiteral("id"), requestID_},
                         {QStringLiteral("varrow_id"), varrow},
                         {QStringLiteral("name"), OrganisationSheet::trimmed(name_)},
                         {QStringLiteral("members"), sortedMembers(members_)}};
    }
    // This copy lives in the coroutine's frame and keeps the client alive until the request ends,
    // even if the sheet is destroyed meanwhile.
    const std::shared_ptr<Cloud> cloud = cloud_;
    co_await cloud->json(path, method, body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !self->stateAlive_) co_return;
  if (!failure) {
    if (!ownerMatches()) {
      busy_ = false;
      refresh();
      co_return;
    }
    // The service has accepted the change by now, so an error caught here means that refreshing
    // the state failed, not the save.
    try {
      co_await state_.reload();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self || !self->stateAlive_) co_return;
    if (!failure) {
      busy_ = false;
      if (ownerIsCurrent()) {
        // A group just deleted is not made its varrow's grouping.
        if (!deleted) state_.setVarrowGrouping(varrow, groupID);
        OrganisationSheet::dismiss(this);
        co_return;
      }
      refresh();
      co_return;
    }
  }
  // A failure is shown just to the account that asked for the save.
  if (ownerMatches()) error_ = AppState::describe(failure);
  busy_ = false;
  refresh();
}

QCoro::Task<> GroupManager::confirmDelete() {
  QPointer<GroupManager> self(this);
  const Promise<bool> answer =
      OrganisationSheet::confirm(this, QStringLiteral("Delete this group?"),
                                 QStringLiteral("Its entities and other groups will stay."),
                                 QStringLiteral("Delete group"), alert_);
  // Stays false when the wait ends in an exception, so anything but a clear yes deletes nothing.
  bool chosen = false;
  try {
    chosen = co_await answer.wait();
  } catch (...) {
  }
  // The question can stay open for long, so the sheet and the state are checked again here; save()
  // itself checks the account and busy_.
  if (!self || !self->stateAlive_ || !chosen) co_return;
  co_await save(true);
}

void GroupManager::refresh(bool lists) {
  refreshing_ = true;
  title_->setText(!editor_ ? QStringLiteral("Entity groups")
                           : (editing_ ? QStringLiteral("Edit group") : QStringLiteral("New group")));
  picker_->clear();
  if (state_.workspace())
    for (const CloudRecord& varrow : state_.workspace()->vezivud)
      picker_->addItem(LongText::labelText(state_.workspace()->varrowPath(varrow.id())), varrow.id());
  // A varrow no longer in the workspace gives index -1, which leaves the picker without a choice.
  picker_->setCurrentIndex(picker_->findData(varrow_));
  picker_->setEnabled(!editor_ && !busy_);
  pages_->setCurrentIndex(editor_ ? 1 : 0);

  // Passing false for lists keeps the existing items, which matters when the call comes from one
  // of their own signals.
  if (lists) groupList_->clear();
  if (lists && !editor_) {
    for (const CloudRecord& row : listRows()) {
      auto* item = new QListWidgetItem;
      QWidget* widget = rowWidget(row);
      // The list does not measure a row's widget, so the item needs its size spelled out. It must
      // also be in the list before setItemWidget() can attach the widget.
      item->setSizeHint(widget->sizeHint());
      groupList_->addItem(item);
      groupList_->setItemWidget(item, widget);
    }
  }
  const bool locked = automatic() || busy_;
  nameField_->setValue(name_);
  nameField_->setEnabled(!locked);
  // Equal text is left alone, as setText() would move the cursor while the user types. Different
  // text emits textChanged, which runs setQuery() and a nested refresh(); that one finds the texts
  // equal and goes no deeper.
  if (query_->text() != query_text_) query_->setText(query_text_);
  // Counts the whole draft: with 5 members ticked and a query that shows 2 of them, it still says
  // 5.
  count_->setText(QStringLiteral("Choose entities (") + QString::number(members_.size()) + QLatin1Char(')'));
  if (lists) refreshMembers();
  OrganisationSheet::showError(errorLine_, error_);

  listButtons_->setVisible(!editor_);
  editorButtons_->setVisible(editor_);
  newGroup_->setEnabled(!varrow_.isEmpty());
  reload_->setEnabled(!busy_);
  // New groups have nothing to delete yet, and automatic rows do not exist on the service.
  delete_->setVisible(editing_ && !automatic());
  delete_->setEnabled(!busy_);
  cancel_->setEnabled(!busy_);
  select_->setEnabled(!members_.isEmpty());
  save_->setVisible(!automatic());
  save_->setEnabled(canSave());
  refreshing_ = false;
}

void GroupManager::refreshMembers() {
  memberList_->clear();
  if (!editor_) return;
  const bool locked = automatic() || busy_;
  for (const CloudRecord& entity : entities()) {
    // Elided on every paint, so measured whole: a name of megabytes gives its start.
    auto* item = new QListWidgetItem(LongText::labelText(entity.name()));
    item->setData(Qt::UserRole, entity.id());
    // Replaces the default flags: a locked row still shows its tick but cannot be changed, and no
    // row can be selected.
    Qt::ItemFlags flags = Qt::ItemIsUserCheckable;
    if (!locked) flags |= Qt::ItemIsEnabled;
    item->setFlags(flags);
    // Set before the item joins the list, so that filling it emits no itemChanged.
    item->setCheckState(members_.contains(entity.id()) ? Qt::Checked : Qt::Unchecked);
    memberList_->addItem(item);
  }
}

}  // namespace sylvarin
