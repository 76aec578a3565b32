/*
 * Builds the form for adding or editing one task and sends it to the cloud service. The change
 * handlers copy each field into a member string, and save() builds its request from those members,
 * not from the widgets. refresh() derives the enabled state and the error line from busy_, the
 * title, the entity and error_, so it has to run after one of them changes. On success save()
 * calls the saved callback and then closes the sheet.
 */
#include "tasks/views/task_editor.h"

#include "ui/long_text.h"
#include "ui/named_field.h"
#include "ui/palette.h"
#include "ui/sheet_overlay.h"
#include "ui/type_scale.h"
#include "cloud/json_error.h"
#include "cloud/json_integer.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "platform/plain_name_order.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "tasks/views/day_field.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

// Selects the item carrying `value`, or none (-1) when no item does; the
// value itself stays the editor's.
void choose(QComboBox* box, const QString& value) {
  const QSignalBlocker block(box);
  box->setCurrentIndex(box->findData(value));
}

}  // namespace

// Takes the session's cloud client once, and save() keeps to it: after a change of session the
// editor counts as stale instead of sending through another client. Without a record the priority
// stays "normal" and the other values start empty.
TaskEditor::TaskEditor(AppState& state, std::optional<CloudRecord> record, std::function<void()> saved,
                       QWidget* parent)
    : QWidget(parent), state_(state), scopedCloud_(state.sessionCloud()), record_(std::move(record)),
      saved_(std::move(saved)), identity_(randomUuidString()) {
  setObjectName(QStringLiteral("task-editor"));
  setFixedWidth(680);
  if (record_) {
    title_ = (*record_)[QStringLiteral("title")];
    entity_ = (*record_)[QStringLiteral("client_id")];
    reason_ = (*record_)[QStringLiteral("reason")];
    outcome_ = (*record_)[QStringLiteral("outcome")];
    due_ = (*record_)[QStringLiteral("due_on")];
    priority_ = (*record_)[QStringLiteral("priority")];
  }
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  // The error line and the buttons lie outside form_, so disabling form_ during a save freezes the
  // fields alone and refresh() sets the buttons by their own rules.
  form_ = new QWidget(this);
  outer->addWidget(form_);
  auto* layout = new QVBoxLayout(form_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(20);
  auto* heading = new QLabel(record_ ? QStringLiteral("Edit task") : QStringLiteral("Add task"), form_);
  heading->setTextFormat(Qt::PlainText);
  heading->setFont(TypeScale::native(21, QFont::DemiBold));
  layout->addWidget(heading);

  titleField_ = new NamedField(QStringLiteral("Action"), false, true, form_);
  titleField_->setValue(title_);
  layout->addWidget(titleField_);
  connect(titleField_, &NamedField::valueChanged, this, [this](const QString& text) {
    title_ = text;
    refresh();
  });

  auto* entityBox = new QVBoxLayout;
  entityBox->setSpacing(6);
  auto* entityCaption = new QLabel(QStringLiteral("Entity"), form_);
  entityBox->addWidget(entityCaption);
  entityChoice_ = new QComboBox(form_);
  entityChoice_->setAccessibleName(QStringLiteral("Entity"));
  entityChoice_->addItem(QStringLiteral("Choose entity"), QString());
  QList<CloudRecord> entities;
  if (state_.workspace()) entities = state_.workspace()->entities;
  // Sorts a local list, so the workspace keeps its own order.
  sortByPlainName(entities, [](const CloudRecord& entity) { return entity.name(); });
  // A combo box measures every item for its width: each gets its name's start.
  for (const CloudRecord& entity : entities) entityChoice_->addItem(LongText::labelText(entity.name()), entity.id());
  choose(entityChoice_, entity_);
  entityBox->addWidget(entityChoice_);
  layout->addLayout(entityBox);
  // activated fires on the user's choice and not on setCurrentIndex, so an entity missing from the
  // list stays in entity_ until another one is picked.
  connect(entityChoice_, &QComboBox::activated, this, [this](int index) {
    entity_ = entityChoice_->itemData(index).toString();
    refresh();
  });

  reasonField_ = new NamedField(QStringLiteral("Reason"), true, true, form_);
  reasonField_->setValue(reason_);
  layout->addWidget(reasonField_);
  // No refresh() here or for the outcome: Save depends on the title and the entity alone.
  connect(reasonField_, &NamedField::valueChanged, this, [this](const QString& text) { reason_ = text; });
  outcomeField_ = new NamedField(QStringLiteral("Outcome"), true, true, form_);
  outcomeField_->setValue(outcome_);
  layout->addWidget(outcomeField_);
  connect(outcomeField_, &NamedField::valueChanged, this, [this](const QString& text) { outcome_ = text; });

  auto* row = new QHBoxLayout;
  dueField_ = new DayField(QStringLiteral("Due date"), due_, form_, &state_.clock());
  row->addWidget(dueField_, 0, Qt::AlignVCenter);
  connect(dueField_, &DayField::valueChanged, this, [this](const QString& day) { due_ = day; });
  auto* priorityBox = new QVBoxLayout;
  priorityBox->addWidget(new QLabel(QStringLiteral("Priority"), form_));
  priorityChoice_ = new QComboBox(form_);
  priorityChoice_->setAccessibleName(QStringLiteral("Priority"));
  priorityChoice_->addItem(QStringLiteral("High"), QStringLiteral("high"));
  priorityChoice_->addItem(QStringLiteral("Normal"), QStringLiteral("normal"));
  priorityChoice_->addItem(QStringLiteral("Low"), QStringLiteral("low"));
  choose(priorityChoice_, priority_);
  priorityBox->addWidget(priorityChoice_);
  row->addLayout(priorityBox);
  row->addStretch(1);
  layout->addLayout(row);
  connect(priorityChoice_, &QComboBox::activated, this,
          [this](int index) { priority_ = priorityChoice_->itemData(index).toString(); });

  errorLabel_ = new QLabel(this);
  errorLabel_->setTextFormat(Qt::PlainText);
  errorLabel_->setWordWrap(true);
  QPalette palette = errorLabel_->palette();
  palette.setColor(QPalette::WindowText, Palette::accent());
  errorLabel_->setPalette(palette);
  outer->addSpacing(20);
  outer->addWidget(errorLabel_);

  auto* buttons = new QHBoxLayout;
  cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
  saveButton_ = new QPushButton(QStringLiteral("Save"), this);
  saveButton_->setDefault(true);
  buttons->addWidget(cancelButton_);
  buttons->addStretch(1);
  buttons->addWidget(saveButton_);
  outer->addSpacing(20);
  outer->addLayout(buttons);
  connect(cancelButton_, &QPushButton::clicked, this, [this] {
    if (!busy_) close();
  });
  connect(saveButton_, &QPushButton::clicked, this, [this] { spawn(save()); });
  refresh();
}

// True while someone is signed in and the client taken at construction is still bound to the
// session token in use now. A null client counts as stale.
bool TaskEditor::ownerIsCurrent() const {
  return state_.authenticated() && scopedCloud_ && scopedCloud_->boundSession() == state_.sessionToken();
}

void TaskEditor::refresh() {
  form_->setEnabled(!busy_);
  cancelButton_->setEnabled(!busy_);
  saveButton_->setEnabled(!busy_ && !title_.isEmpty() && !entity_.isEmpty());
  errorLabel_->setText(LongText::labelText(error_));
  errorLabel_->setVisible(!error_.isEmpty());
}

// Dismisses the sheet around the editor, or hides the editor itself when it stands in none.
void TaskEditor::close() {
  if (SheetOverlay* sheet = SheetOverlay::of(this)) {
    sheet->dismiss();
  } else {
    hide();
  }
}

void TaskEditor::keyPressEvent(QKeyEvent* event) {
  // A running save keeps the sheet: Escape stops here instead of reaching it.
  if (busy_ && event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Looks for the sheet when the editor is shown, because the constructor runs before the editor is
// placed in one. filtered_ skips a repeated show and lets eventFilter() recognise the sheet's
// events.
void TaskEditor::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  SheetOverlay* sheet = SheetOverlay::of(this);
  if (sheet && filtered_ != sheet) {
    sheet->installEventFilter(this);
    filtered_ = sheet;
  }
}

// Returning true consumes the event before the sheet handles it. With no save running, the events
// pass on as usual.
bool TaskEditor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == filtered_ && busy_) {
    // Neither a click outside nor Escape on the backdrop closes a busy sheet.
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) return true;
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Can outlast the editor: after the wait, self is tested before a member is touched. busy_ is set
// before the request goes out, so a second click on Save returns at once.
QCoro::Task<> TaskEditor::save() {
  QPointer<TaskEditor> self(this);
  if (!ownerIsCurrent() || busy_) co_return;
  busy_ = true;
  refresh();
  AppState* state = &state_;
  QPointer<AppState> stateGuard(state);
  const QString account = state_.account();
  QJsonObject body{{QStringLiteral("client_id"), entity_}, {QStringLiteral("title"), title_},
                   {QStringLiteral("reason"), reason_},    {QStringLiteral("outcome"), outcome_},
                   {QStringLiteral("due_on"), due_},       {QStringLiteral("priority"), priority_}};
  QString path = QStringLiteral("/api/tasks");
  QString method = QStringLiteral("POST");
  std::optional<QString> segment;
  if (record_) {
    // A revision that is not an integer is sent as 0.
    body.insert(QStringLiteral("revision"), jsonInteger(record_->fields.value(QStringLiteral("revision"))).value_or(0));
    segment = pathSegment(record_->id());
    method = QStringLiteral("PATCH");
  } else {
    body.insert(QStringLiteral("id"), identity_);
    body.insert(QStringLiteral("status"), QStringLiteral("open"));
  }
  // Holds the client through the wait even if the editor is deleted meanwhile.
  std::shared_ptr<Cloud> client = scopedCloud_;
  bool accepted = false;
  try {
    if (record_) {
      // Thrown inside the try block, not where the segment is made, so that an unusable id ends as
      // the editor's error text and busy_ is released. With the id 42 the path becomes
      // /api/tasks/42.
      if (!segment) throw SylvarinError::message(QStringLiteral("This task cannot be changed. Reload tasks."));
      path += u'/' + *segment;
    }
    const QByteArray encoded = QJsonDocument(body).toJson(QJsonDocument::Compact);
    CloudReply reply = co_await client->request(path, method, encoded);
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parse);
    if (parse.error != QJsonParseError::NoError) throw JsonError(parse.errorString());
    if (!document.isObject()) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
    // Set only after the reply has parsed as a JSON object. An unreadable reply therefore leaves
    // the sheet open with the error and the entered values.
    accepted = true;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (!self) co_return;
    error_ = AppState::describe(failure);
  }
  // Both outcomes pass here, so the form is enabled again after a failure and Save can be pressed
  // once more.
  if (!self) co_return;
  busy_ = false;
  refresh();
  // The reply may arrive after a sign-out or a change of account; then neither the callback nor
  // the close runs. self is tested again after saved_() because the callback may have deleted the
  // editor.
  if (accepted && stateGuard && ownerIsCurrent() && state->account() == account && state->authenticated()) {
    if (saved_) saved_();
    if (self) close();
  }
}

}  // namespace sylvarin
