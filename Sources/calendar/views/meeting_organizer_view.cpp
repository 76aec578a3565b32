/*
 * Shows the sheet for arranging a meeting about one cloud record, and turns its buttons into work
 * on a shared MeetingOrganizer. The model holds the request's state; its changed signal leads to
 * refresh(), which redraws the widgets from it and picks the editor, the review or the request
 * form. Input goes the other way: the note is written straight into the model, while editor text
 * gathers in fields_ until applyEdit() turns it into a proposal. Network work runs in coroutines
 * that own the model but hold the view weakly, so they test the view again after waiting. The
 * model's generation ties a reply to the sheet that asked for it, and leaving the sheet renews it.
 */
#include "calendar/views/meeting_organizer_view.h"

#include "ui/long_text.h"
#include "ui/named_field.h"
#include "ui/palette.h"
#include "ui/sheet_overlay.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"
#include "calendar/meeting_review.h"
#include "calendar/views/meetings_page.h"
#include "cloud/cloud_client.h"
#include "cloud/error_description.h"
#include "platform/clock.h"
#include "platform/spawn.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

QFont body() { return TypeScale::native(14, QFont::Normal); }

// Plain text format keeps markup in a record name or a generated message from being rendered; it
// shows as the characters it is made of.
QLabel* textLabel(QWidget* parent, const QColor& colour, bool selectable = false) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(body());
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// Both colours are read when the button is made and then stay fixed in its style sheet: the accent
// while enabled, the muted colour while disabled.
QPushButton* prominent(const QString& title, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; padding: 5px 12px; }"
                                       "QPushButton:disabled { background: %2; color: white; }")
                            .arg(Palette::accent().name(), Palette::muted().name()));
  return button;
}

// Prefers the state's own scoped cloud and otherwise binds a new one to the present identity and
// account. current() later compares that binding with the live session, so a model made here stops
// counting as current when the session changes.
std::shared_ptr<Cloud> modelCloud(AppState& state) {
  if (state.scopedCloud()) return state.scopedCloud();
  return Cloud::scoped(state.cloud(), Cloud::SessionBinding{state.identity(), state.account()});
}

}  // namespace

// The model's id is read from entity_ because the entity parameter has already been moved from.
// Members are initialised in their order of declaration, so entity_ has to stay declared ahead of
// model_. The body only builds widgets and connections; loading waits for the first show.
MeetingOrganizerView::MeetingOrganizerView(AppState& state, CloudRecord entity,
                                           std::function<void(const QString&)> onBooked, QWidget* parent)
    : QWidget(parent),
      state_(state),
      entity_(std::move(entity)),
      onBooked_(std::move(onBooked)),
      model_(std::make_shared<MeetingOrganizer>(modelCloud(state), state.account(), entity_.id())) {
  setFixedSize(720, 660);
  setFont(body());
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(20);
  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("Organize a meeting"), this);
  title->setFont(TypeScale::native(17.5, QFont::Normal));
  header->addWidget(title);
  header->addStretch(1);
  header_ = new QPushButton(QStringLiteral("Close"), this);
  connect(header_, &QPushButton::clicked, this, [this] { spawn(close()); });
  header->addWidget(header_);
  stack->addLayout(header);
  QLabel* name = textLabel(this, Palette::muted());
  name->setText(LongText::labelText(entity_.name()));
  stack->addWidget(name);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* holder = new QWidget(scroll);
  content_ = new QVBoxLayout(holder);
  // The right margin holds the content 8 points off the scroll bar, which is always shown.
  content_->setContentsMargins(0, 0, 8, 0);
  content_->setSpacing(20);
  scroll->setWidget(holder);
  stack->addWidget(scroll, 1);

  // The order of these calls is the order on screen: editor, review, form, pending request,
  // status, error and the two buttons. refresh() inserts the preparation block at index 0, above
  // them all.
  buildEditor(content_);
  buildReview(content_);

  // The request form.
  form_ = new QWidget(holder);
  auto* form = new QVBoxLayout(form_);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(16);
  message_ = textLabel(form_, Palette::text(), true);
  form->addWidget(message_);
  note_ = new NamedField(QStringLiteral("Anything to add? (Optional)"), true, true, form_);
  connect(note_, &NamedField::valueChanged, this, [this](const QString& text) { model_->setNote(text); });
  form->addWidget(note_);
  auto* sendRow = new QHBoxLayout;
  sendRow->addStretch(1);
  send_ = prominent(QStringLiteral("Propose a meeting"), form_);
  // The kind is decided at the click, not when the button is built, because the same button sends
  // a first proposal and the answer to a question. The test matches the one refresh() uses for the
  // button's text.
  connect(send_, &QPushButton::clicked, this, [this] {
    submit(model_->question() ? QStringLiteral("answer") : QStringLiteral("proposal"));
  });
  sendRow->addWidget(send_);
  form->addLayout(sendRow);
  content_->addWidget(form_);

  // The pending request.
  pending_ = new QWidget(holder);
  auto* pending = new QVBoxLayout(pending_);
  pending->setContentsMargins(0, 0, 0, 0);
  pending->setSpacing(8);
  pendingTitle_ = textLabel(pending_, Palette::muted());
  pendingMessage_ = textLabel(pending_, Palette::text(), true);
  retry_ = new QPushButton(QStringLiteral("Retry pending request"), pending_);
  // Sends again under the kind the pending request was made with, so an unconfirmed booking is
  // retried as a booking and not as a proposal. The test covers a request that was settled before
  // the click arrived.
  connect(retry_, &QPushButton::clicked, this, [this] {
    if (model_->pending()) submit(model_->pending()->kind);
  });
  pending->addWidget(pendingTitle_);
  pending->addWidget(pendingMessage_);
  pending->addWidget(retry_, 0, Qt::AlignLeft);
  content_->addWidget(pending_);

  status_ = textLabel(holder, Palette::muted());
  content_->addWidget(status_);
  error_ = textLabel(holder, Palette::accent());
  content_->addWidget(error_);
  refresh_ = new QPushButton(QStringLiteral("Refresh"), holder);
  connect(refresh_, &QPushButton::clicked, this, [this] {
    // The earlier error is cleared before the new load starts, so the old text does not stand for
    // the result of this attempt.
    model_->setError(QString());
    spawn(model_->load(currentTest()));
  });
  content_->addWidget(refresh_, 0, Qt::AlignLeft);
  connection_ = new QPushButton(holder);
  // One button has two jobs, chosen by the same connection test that refresh() uses for its
  // caption: without an agent it leads to Settings, with one it asks for mail access.
  connect(connection_, &QPushButton::clicked, this, [this] {
    if (!state_.agentConnected()) {
      if (!current()) return;
      // The reference is taken before dismiss() so that the steps after it do not reach through
      // this view, which the dismissal may take away.
      AppState& state = state_;
      dismiss();
      state.setSelectedEntity(std::nullopt);
      state.setMeetingEntity(std::nullopt);
      state.navigate(sylvarin::Page::Settings);
      return;
    }
    spawn(allowMailAccess(QPointer<MeetingOrganizerView>(this), model_));
  });
  content_->addWidget(connection_, 0, Qt::AlignLeft);
  content_->addStretch(1);

  // The view is the context of this connection, so it ends with the view even when a running
  // coroutine keeps the model alive longer.
  connect(model_.get(), &MeetingOrganizer::changed, this, [this] { refresh(); });
  // Only the agent's connection fields are drawn here, so other changes of the state cause no
  // redraw.
  connect(&state_, &AppState::changed, this, [this](AppState::Field field) {
    if (field == AppState::Field::AgentConnected || field == AppState::Field::AgentConnecting) refresh();
  });
  refresh();
}

// Cancelling ends the polling loop at its next test and reaches its sleep through the token. The
// coroutine owns a share of the model, so destroying the view alone would not release it.
MeetingOrganizerView::~MeetingOrganizerView() {
  polling_.cancel();
  // Replies and releases still in flight for this sheet are dropped.
  model_->renewGeneration();
}

// Builds the editor's fields once. Typing updates fields_ under the field's key, and edit() later
// uses the same keys to fill the widgets, so a key must match those of MeetingReview's edit
// fields.
void MeetingOrganizerView::buildEditor(QVBoxLayout* column) {
  editor_ = new QWidget(column->parentWidget());
  auto* stack = new QVBoxLayout(editor_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(16);
  // Makes one field and files it under its key. Without a layout of its own it goes into the
  // editor's column; date and time pass a row instead and so stand side by side.
  auto field = [this, stack](const QString& key, const QString& title, bool multiline, QBoxLayout* into = nullptr) {
    auto* f = new NamedField(title, multiline, true, editor_);
    f->setObjectName(key);
    connect(f, &NamedField::valueChanged, this, [this, key](const QString& text) {
      fields_.insert(key, text);
      if (key == QStringLiteral("mode")) refresh();
    });
    (into ? into : static_cast<QBoxLayout*>(stack))->addWidget(f);
    editorFields_.insert(key, f);
  };
  field(QStringLiteral("guests"), QStringLiteral("Invitee email addresses"), false);
  field(QStringLiteral("title"), QStringLiteral("Title"), false);
  field(QStringLiteral("purpose"), QStringLiteral("Purpose"), true);
  field(QStringLiteral("agenda"), QStringLiteral("Shared agenda"), true);
  auto* when = new QHBoxLayout;
  field(QStringLiteral("date"), QStringLiteral("Date"), false, when);
  field(QStringLiteral("time"), QStringLiteral("Time"), false, when);
  stack->addLayout(when);
  editorZone_ = textLabel(editor_, Palette::muted());
  stack->addWidget(editorZone_);
  mode_ = new QComboBox(editor_);
  mode_->setAccessibleName(QStringLiteral("Meeting format"));
  mode_->addItem(QStringLiteral("Online"), QStringLiteral("online"));
  mode_->addItem(QStringLiteral("In person"), QStringLiteral("in-person"));
  // The activated signal comes from a user's choice only. refresh() sets the index from code,
  // which therefore does not come back here and start another refresh.
  connect(mode_, &QComboBox::activated, this, [this](int index) {
    fields_.insert(QStringLiteral("mode"), mode_->itemData(index).toString());
    refresh();
  });
  stack->addWidget(mode_, 0, Qt::AlignLeft);
  field(QStringLiteral("location"), QStringLiteral("Location"), false);
  field(QStringLiteral("duration"), QStringLiteral("Duration (minutes)"), false);
  auto* actions = new QHBoxLayout;
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), editor_);
  connect(cancel, &QPushButton::clicked, this, [this] { model_->cancelEditing(); });
  apply_ = prominent(QStringLiteral("Apply changes"), editor_);
  connect(apply_, &QPushButton::clicked, this, [this] { applyEdit(); });
  actions->addWidget(cancel);
  actions->addStretch(1);
  actions->addWidget(apply_);
  stack->addLayout(actions);
  column->addWidget(editor_);
}

// Builds the review once with empty values; refresh() fills and shows it. The buttons read the
// model when clicked, so they act on the proposal held at that moment.
void MeetingOrganizerView::buildReview(QVBoxLayout* column) {
  review_ = new QWidget(column->parentWidget());
  auto* stack = new QVBoxLayout(review_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(16);
  auto* heading = new QLabel(QStringLiteral("Review meeting"), review_);
  heading->setFont(TypeScale::native(14.875, QFont::Normal));
  stack->addWidget(heading);
  summary_ = textLabel(review_, Palette::text(), true);
  stack->addWidget(summary_);
  for (const auto& [key, label] : MeetingReview::rows()) {
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    QLabel* name = textLabel(review_, Palette::muted());
    name->setText(label);
    name->setFixedWidth(100);
    QLabel* value = textLabel(review_, Palette::text(), true);
    // The key is kept as the object name, and refresh() reads it back to ask for that row's text.
    // Renaming the label would leave its row without the right value.
    value->setObjectName(key);
    row->addWidget(name, 0, Qt::AlignTop);
    row->addWidget(value, 1, Qt::AlignTop);
    stack->addLayout(row);
    reviewRows_.append(value);
  }
  rationale_ = textLabel(review_, Palette::text(), true);
  stack->addWidget(rationale_);
  auto* actions = new QHBoxLayout;
  editReview_ = new QPushButton(QStringLiteral("Edit"), review_);
  connect(editReview_, &QPushButton::clicked, this, [this] {
    if (model_->review()) edit(*model_->review());
  });
  enableBooking_ = new QPushButton(QStringLiteral("Enable calendar booking"), review_);
  connect(enableBooking_, &QPushButton::clicked, this, [this] {
    // Opens the calendar view of the cloud's own origin: the path is replaced by the root and the
    // query becomes view=calendar. Without an openLink handler the click does nothing.
    QUrl url = Cloud::origin();
    url.setPath(QStringLiteral("/"));
    url.setQuery(QStringLiteral("view=calendar"));
    if (state_.openLink) state_.openLink(url);
  });
  book_ = prominent(QStringLiteral("Book and invite"), review_);
  connect(book_, &QPushButton::clicked, this, [this] { submit(QStringLiteral("booking")); });
  actions->addWidget(editReview_);
  actions->addStretch(1);
  actions->addWidget(enableBooking_);
  actions->addWidget(book_);
  stack->addLayout(actions);
  warning_ = textLabel(review_, Palette::accent());
  warning_->setText(QStringLiteral("The calendar time zone changed. Request a new proposal."));
  stack->addWidget(warning_);
  column->addWidget(review_);
}

// True only while the user is signed in, the model's cloud is bound to a session, that session is
// the state's present one, and the account is the model's. A model without a cloud, or with an
// unbound one, is never current.
bool MeetingOrganizerView::current() const {
  const auto& bound = model_->cloud() ? model_->cloud()->boundSession() : std::optional<QUuid>();
  return state_.authenticated() && bound && *bound == state_.sessionToken() && state_.account() == model_->account();
}

// Gives a coroutine a test it can keep longer than the view: the weak pointer makes it answer
// false once the view is gone, instead of calling into it.
std::function<bool()> MeetingOrganizerView::currentTest() const {
  QPointer<const MeetingOrganizerView> self(this);
  return [self] { return self && self->current(); };
}

bool MeetingOrganizerView::bookingReady() const { return MeetingReview::bookingReady(model_->calendar(), model_->review()); }

// Does nothing when the view is not inside a sheet.
void MeetingOrganizerView::dismiss() {
  if (SheetOverlay* sheet = SheetOverlay::of(this)) sheet->dismiss();
}

// Runs the mail grant for the session the model is bound to. A failure is kept until the wait is
// over and reported only if the view is still current; a view that is still there is redrawn
// either way, so its button follows the new scopes.
QCoro::Task<> MeetingOrganizerView::allowMailAccess(QPointer<MeetingOrganizerView> view,
                                                    std::shared_ptr<MeetingOrganizer> model) {
  if (!view) co_return;
  AppState& state = view->state_;
  // The mailbox is not the organizer's to name; the grant covers the account.
  const std::optional<QUuid> session = model->cloud() ? model->cloud()->boundSession() : std::nullopt;
  std::exception_ptr failure;
  try {
    QCoro::Task<> authorizing = state.authorizeMailAccess(QString(), session);
    co_await std::move(authorizing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && view && view->current()) model->setError(describeError(failure));
  if (view) view->refresh();
}

// Reserves the request before anything is awaited. When the reservation throws, its error is shown
// and nothing is sent; otherwise send() takes over the submission and must release it.
void MeetingOrganizerView::submit(const QString& kind) {
  if (!current()) return;
  MeetingOrganizer::Submission submission;
  try {
    submission = model_->reserve(kind);
  } catch (...) {
    model_->setError(describeError(std::current_exception()));
    return;
  }
  spawn(send(QPointer<MeetingOrganizerView>(this), model_, submission));
}

// Finds the mail target, submits with it, then either closes the sheet for a booking or loads the
// new state. The exits after the reservation go through release(), since a path without it would
// leave the model busy and close() refusing to act.
QCoro::Task<> MeetingOrganizerView::send(QPointer<MeetingOrganizerView> view, std::shared_ptr<MeetingOrganizer> model,
                                         MeetingOrganizer::Submission submission) {
  // Clears busy only while the model is still in the generation of this submission. If the sheet
  // left in between, for example generation 4 reserved and 5 now current, the late release changes
  // nothing.
  auto release = [&model, &submission] {
    if (model->generation() == submission.generation) model->setBusy(false);
  };
  auto current = [&view] { return view && view->current(); };
  if (!view) {
    release();
    co_return;
  }
  AppState* state = &view->state_;
  const std::optional<QUuid> session = model->cloud() ? model->cloud()->boundSession() : std::nullopt;
  AppState::MailTarget target;
  try {
    target = co_await state->nativeMailTarget(session);
  } catch (...) {
    if (current()) model->setError(describeError(std::current_exception()));
    release();
    co_return;
  }
  // The sheet can close or the account change while the target is being found, so the test is made
  // again before anything is submitted.
  if (!current()) {
    release();
    co_return;
  }
  // Both tests are handed to the model and may be called late, so they hold weak pointers:
  // canSubmit turns false when the state is gone or its mail target has changed, isCurrent when
  // the view is gone or stale.
  QPointer<AppState> guarded(state);
  auto canSubmit = [guarded, target] { return guarded && guarded->nativeMailTargetIsCurrent(target); };
  QPointer<MeetingOrganizerView> weak = view;
  auto isCurrent = [weak] { return weak && weak->current(); };
  const std::optional<QString> id = co_await model->submit(submission, target.payload, canSubmit, isCurrent);
  if (!id || !current()) {
    release();
    co_return;
  }
  // The local worker is turned on only for a job that still waits or runs, and only while the
  // target the request was made for is still the present one.
  if ((model->jobState() == QStringLiteral("queued") || model->jobState() == QStringLiteral("running")) && canSubmit()) {
    state->setWorkerEnabled(true);
  }
  if (submission.kind == QStringLiteral("booking")) {
    // The callback is copied out first because dismissing may destroy the view that holds it. The
    // id and the model belong to this coroutine and stay valid.
    std::function<void(const QString&)> onBooked = view->onBooked_;
    view->dismiss();
    if (onBooked) onBooked(*id);
    release();
    co_return;
  }
  release();
  co_await model->load(isCurrent);
  release();
}

// Closes an idle sheet at once. With an active job it stops the job and loads the result but
// leaves the sheet open, so leaving takes a second call once the job is no longer active. Calls
// while busy, already stopping or no longer current are ignored.
QCoro::Task<> MeetingOrganizerView::close() {
  if (!current() || model_->busy() || stopping_) co_return;
  if (!model_->active()) {
    dismiss();
    co_return;
  }
  QPointer<MeetingOrganizerView> self(this);
  std::shared_ptr<MeetingOrganizer> model = model_;
  // Set and drawn before the first wait, so that the header button is disabled and a click outside
  // is refused while the stop is under way. Success and failure both reach the reset below.
  stopping_ = true;
  refresh();
  AppState* state = &state_;
  const std::optional<QUuid> session = model->cloud() ? model->cloud()->boundSession() : std::nullopt;
  try {
    co_await state->stopExecution(model->jobID(), session);
    // With the view gone there is no stopping_ to reset, and currentTest() on the next line would
    // be called on a destroyed object.
    if (!self) co_return;
    co_await model->load(currentTest());
  } catch (...) {
    if (self && self->current()) model->setError(describeError(std::current_exception()));
  }
  if (self) {
    self->stopping_ = false;
    self->refresh();
  }
}

// Copies the proposal into fields_ and from there into the widgets before editing begins, so the
// editor appears already filled. Keys the proposal does not supply keep the value they had in
// fields_, and a key never set gives an empty field.
void MeetingOrganizerView::edit(const QJsonObject& proposal) {
  if (model_->busy()) return;
  const QMap<QString, QString> loaded = MeetingReview::editFields(proposal);
  for (auto it = loaded.begin(); it != loaded.end(); ++it) fields_.insert(it.key(), it.value());
  for (auto it = editorFields_.begin(); it != editorFields_.end(); ++it) it.value()->setValue(fields_.value(it.key()));
  model_->beginEditing();
  refresh();
}

// The result is either an error text or a finished proposal. An error goes to the model and leaves
// fields_ and the editor as they are, so the user can correct the input.
void MeetingOrganizerView::applyEdit() {
  if (model_->busy()) return;
  const auto result = MeetingReview::applyEdit(fields_, model_->review());
  if (const QString* error = std::get_if<QString>(&result)) {
    model_->setError(*error);
    return;
  }
  model_->applyReview(std::get<QJsonObject>(result));
}

void MeetingOrganizerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  installPolicy();
  // A sheet that comes back with the main window is shown again while its first loop still runs;
  // the flag keeps a second loop from starting beside it.
  if (!polled_) {
    polled_ = true;
    spawn(poll(QPointer<MeetingOrganizerView>(this), model_, polling_.token(), &state_.clock()));
  }
}

void MeetingOrganizerView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The main window hidden to the tray hides the open sheet with it; the sheet
  // comes back with the window and must keep its refresh and the release of
  // a request in flight, or it could never be closed again.
  if (!viewLeaves(*this, *event)) return;
  polling_.cancel();
  model_->renewGeneration();
}

// Ties the sheet's other ways out to the same rules as the header button. A click outside is
// allowed only when nothing is active, busy or stopping, while Escape goes through close() and can
// therefore stop a job. Without a sheet there is nothing to set.
void MeetingOrganizerView::installPolicy() {
  SheetOverlay* sheet = SheetOverlay::of(this);
  if (!sheet) return;
  QPointer<MeetingOrganizerView> self(this);
  sheet->setOutsideClickAllowed([self] {
    return self && !self->model_->active() && !self->model_->busy() && !self->stopping_;
  });
  sheet->setEscapeHandler([self] {
    if (self) spawn(self->close());
  });
}

// Loads once at once, then again after each interval. Cancellation and the view are tested on both
// sides of the sleep, because either can change during the load or during the sleep.
QCoro::Task<> MeetingOrganizerView::poll(QPointer<MeetingOrganizerView> view, std::shared_ptr<MeetingOrganizer> model,
                                         CancellationToken cancelled, Clock* clock) {
  if (!view) co_return;
  co_await model->load(view->currentTest());
  while (true) {
    // The clock is the state's: a load that ended after the view (or the
    // state) went sleeps on nothing.
    if (cancelled.isCancelled() || !view) co_return;
    co_await clock->sleepFor(refreshInterval, cancelled);
    if (cancelled.isCancelled() || !view) co_return;
    // An application in the background skips the load but keeps the loop going, so refreshing
    // resumes within one interval of its return. Without a handler it counts as active.
    if (view->state_.applicationActive && !view->state_.applicationActive()) continue;
    co_await model->load(view->currentTest());
  }
}

// Redraws the whole sheet from the model and the state. It runs on every change, so it must give
// the same picture when called twice and set visibility in both directions.
void MeetingOrganizerView::refresh() {
  const MeetingOrganizer& m = *model_;
  const bool active = m.active();
  const bool question = m.question().has_value();
  header_->setText(active ? QStringLiteral("Stop") : QStringLiteral("Close"));
  header_->setEnabled(!m.busy() && !stopping_ && m.jobState() != QStringLiteral("stopping"));

  // The preparation block is made again only when the preparation changed.
  const bool hasPreparation = m.preparation().has_value();
  // Compares with the copy last shown, so polling that brings the same preparation leaves the
  // existing widget alone.
  if (hasPreparation != preparationShown_ || (hasPreparation && *m.preparation() != shownPreparation_)) {
    delete preparationView_;
    preparationView_ = nullptr;
    if (hasPreparation) {
      preparationView_ = new MeetingPreparationView(*m.preparation(), content_->parentWidget());
      content_->insertWidget(0, preparationView_);
      shownPreparation_ = *m.preparation();
    }
    preparationShown_ = hasPreparation;
  }

  const bool editing = m.editing();
  // Exactly one of the three panes shows. Editing comes first, then a review without an open
  // question; a question puts the form in front even when a proposal exists, because it has to be
  // answered there.
  const bool reviewing = !editing && m.review() && !question;
  editor_->setVisible(editing);
  review_->setVisible(reviewing);
  form_->setVisible(!editing && !reviewing);

  if (editing) {
    editorZone_->setText(
        LongText::labelText(m.review() ? m.review()->value(QStringLiteral("timezone")).toString() : QString()));
    // An unknown or unset mode gives index -1, which leaves the box with no choice selected.
    const int index = mode_->findData(fields_.value(QStringLiteral("mode")));
    mode_->setCurrentIndex(index);
    editorFields_.value(QStringLiteral("location"))->setVisible(fields_.value(QStringLiteral("mode")) == QStringLiteral("in-person"));
  }
  if (reviewing) {
    const QJsonObject& proposal = *m.review();
    const QJsonValue summary = proposal.value(QStringLiteral("summary"));
    const QJsonValue rationale = proposal.value(QStringLiteral("rationale"));
    // The proposal and the questions are the model's words, of any length,
    // and set again on every change of the request: their start only.
    summary_->setText(LongText::labelText(summary.toString()));
    summary_->setVisible(!m.edited() && summary.isString());
    rationale_->setText(LongText::labelText(rationale.toString()));
    rationale_->setVisible(!m.edited() && rationale.isString());
    for (QLabel* row : reviewRows_)
      row->setText(LongText::labelText(MeetingReview::reviewText(row->objectName(), proposal)));
    // A running job, an active request or an unconfirmed one blocks editing and booking alike, so
    // the proposal under review cannot change beneath a request already sent.
    const bool blocked = m.busy() || active || m.pending().has_value();
    editReview_->setEnabled(!blocked);
    const bool ready = bookingReady();
    enableBooking_->setVisible(!ready);
    const QJsonValue configured = m.calendar().value(QStringLiteral("configured"));
    // The value must be a real JSON true: a missing one, or the string "true", leaves the button
    // disabled.
    enableBooking_->setEnabled(!blocked && configured.isBool() && configured.toBool());
    book_->setEnabled(ready && !blocked);
    warning_->setVisible(MeetingReview::timeZoneWarning(m.calendar(), proposal));
  }
  if (!editing && !reviewing) {
    QString message;
    // The question's message wins over the saved one. A question without a text message shows
    // nothing and does not fall back to the saved message.
    if (question && m.question()->value(QStringLiteral("message")).isString()) {
      message = m.question()->value(QStringLiteral("message")).toString();
    } else if (!question && m.saved().value(QStringLiteral("message")).isString()) {
      message = m.saved().value(QStringLiteral("message")).toString();
    }
    message_->setText(LongText::labelText(message));
    message_->setVisible(!message.isEmpty());
    note_->caption()->setText(question ? QStringLiteral("Answer") : QStringLiteral("Anything to add? (Optional)"));
    note_->setValue(m.note());
    // While a job is active the note is locked, unless the job waits on a question: active with a
    // question can be typed in, active without one cannot.
    note_->setEnabled(!m.busy() && !m.pending() && !(active && !question));
    send_->setText(question ? QStringLiteral("Send answer") : QStringLiteral("Propose a meeting"));
    send_->setEnabled(MeetingReview::canSend(m.busy(), m.pending().has_value(), m.note(), active, question));
  }

  pending_->setVisible(m.pending().has_value());
  if (m.pending()) {
    const QString kind = m.pending()->kind;
    pendingTitle_->setText(kind == QStringLiteral("booking") ? QStringLiteral("Booking status is unconfirmed.")
                                                             : QStringLiteral("Request status is unconfirmed."));
    QString saved;
    if (kind == QStringLiteral("answer")) {
      // Details that are not a JSON object parse to an empty one, so the message is then simply
      // hidden.
      const QJsonObject details = QJsonDocument::fromJson(m.pending()->details).object();
      if (details.value(QStringLiteral("message")).isString()) saved = details.value(QStringLiteral("message")).toString();
    }
    pendingMessage_->setText(LongText::labelText(saved));
    pendingMessage_->setVisible(!saved.isEmpty());
    retry_->setEnabled(!m.busy());
  }

  const QString status = MeetingReview::statusLine(m.jobState(), active, question);
  status_->setText(status);
  status_->setVisible(!status.isEmpty());
  error_->setText(m.error());
  error_->setVisible(!m.error().isEmpty());
  refresh_->setVisible(!m.error().isEmpty());
  refresh_->setEnabled(!m.busy());

  // The agent comes first, since mail access is asked for through it. With an agent but no mail
  // read scope the button offers the grant, and with both it disappears.
  if (!state_.agentConnected()) {
    connection_->setText(QStringLiteral("Connect local agent"));
    connection_->setVisible(true);
    connection_->setEnabled(!state_.agentConnecting());
  } else if (!state_.mcp().verifiedScopes().contains(QStringLiteral("vezivud:mail:read"))) {
    connection_->setText(QStringLiteral("Allow Mail access"));
    connection_->setVisible(true);
    connection_->setEnabled(!m.busy() && !state_.agentConnecting());
  } else {
    connection_->setVisible(false);
  }
}

}  // namespace sylvarin
