#include "mailreview/views/mail_review_controls.h"

#include "ui/palette.h"
#include "ui/sheet_overlay.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"
#include "mailreview/views/mail_review_briefings.h"
#include "mailreview/mail_review_tables.h"
#include "mailreview/views/stranded_request_prompt.h"
#include "platform/spawn.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

const QString mailScope = QStringLiteral("vezivud:mail:read");

std::shared_ptr<Cloud> clientOf(AppState& state) {
  std::shared_ptr<Cloud> client = state.scopedCloud();
  if (!client) client = Cloud::scoped(state.cloud(), Cloud::SessionBinding{state.identity(), state.account()});
  return client;
}

void colour(QWidget* widget, const QColor& color) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, color);
  widget->setPalette(p);
}

}  // namespace

MailReviewControls::MailReviewControls(AppState& state, QString mailbox, std::function<void()> openDrafts,
                                       QWidget* parent)
    : QWidget(parent),
      state_(state),
      model_(new NativeMailReview(clientOf(state), state.account(), std::move(mailbox), this)),
      openDrafts_(std::move(openDrafts)) {
  setObjectName(QStringLiteral("mail-review-controls"));
  const QFont font = TypeScale::native(14, QFont::Normal);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* row = new QHBoxLayout();
  statusButton_ = new QPushButton(this);
  statusText_ = new QLabel(this);
  statusText_->setTextFormat(Qt::PlainText);
  colour(statusText_, Palette::muted());
  allowButton_ = new QPushButton(QStringLiteral("Allow Mail access"), this);
  mainButton_ = new QPushButton(this);
  errorLabel_ = new QLabel(this);
  errorLabel_->setTextFormat(Qt::PlainText);
  errorLabel_->setWordWrap(true);
  colour(errorLabel_, Palette::accent());
  for (QWidget* w : {static_cast<QWidget*>(statusButton_), static_cast<QWidget*>(statusText_),
                     static_cast<QWidget*>(allowButton_), static_cast<QWidget*>(mainButton_),
                     static_cast<QWidget*>(errorLabel_)})
    w->setFont(font);
  row->addWidget(statusButton_);
  row->addWidget(statusText_);
  row->addStretch(1);
  row->addWidget(allowButton_);
  row->addWidget(mainButton_);
  column->addLayout(row);
  column->addWidget(errorLabel_);

  connect(statusButton_, &QPushButton::clicked, this, [this] { showBriefings(); });
  connect(allowButton_, &QPushButton::clicked, this, [this] { spawn(allowMailAccess()); });
  connect(mainButton_, &QPushButton::clicked, this, [this] {
    if (stranded())
      confirmDiscard();
    else
      spawn(change());
  });
  connect(model_, &NativeMailReview::changed, this, [this] { refresh(); });
  connect(&state_, &AppState::changed, this, [this] { refresh(); });
  refresh();
}

MailReviewControls::~MailReviewControls() {
  stopPolling();
  if (sheet_ && sheet_->host()) sheet_->host()->close(sheet_);
}

bool MailReviewControls::current() const {
  const std::optional<QUuid>& bound = model_->cloud()->boundSession();
  return state_.authenticated() && bound && *bound == state_.sessionToken() && state_.account() == model_->account();
}

QString MailReviewControls::status() const { return MailReviewTables::reviewStatus(model_->view()); }

void MailReviewControls::refresh() {
  const QJsonObject& view = model_->view();
  const bool enabled = MailReviewTables::reviewEnabled(view);
  statusButton_->setText(MailReviewTables::statusButtonLabel(view));
  statusText_->setText(status());
  allowButton_->setVisible(state_.agentConnected() && !state_.mcp().verifiedScopes().contains(mailScope));
  allowButton_->setEnabled(!model_->busy() && !state_.agentConnecting());
  const bool strandedRequest = stranded();
  if (strandedRequest) statusText_->setText(StrandedRequestPrompt::note);
  mainButton_->setText(strandedRequest ? QStringLiteral("Discard pending request")
                                       : MailReviewTables::mainButtonLabel(model_->pending().has_value(), enabled));
  mainButton_->setEnabled(!model_->busy() && (!view.isEmpty() || strandedRequest));
  errorLabel_->setText(model_->error());
  errorLabel_->setVisible(!model_->error().isEmpty());
}

void MailReviewControls::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (polling_) return;
  polling_.emplace();
  spawn(poll(QPointer<MailReviewControls>(this), polling_->token()));
}

void MailReviewControls::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A minimised window is still the page on show: a change under way must
  // still finish and clear its busy state.
  if (!viewLeaves(*this, *event)) return;
  stopPolling();
}

void MailReviewControls::stopPolling() {
  if (!polling_) return;
  polling_->cancel();
  polling_.reset();
  model_->renewGeneration();
}

QCoro::Task<> MailReviewControls::poll(QPointer<MailReviewControls> self, CancellationToken token) {
  if (!self) co_return;
  QPointer<NativeMailReview> model(self->model_);
  auto isCurrent = [self] { return self && self->current(); };
  QCoro::Task<bool> first = model->read(isCurrent);
  co_await std::move(first);
  while (self && !token.isCancelled()) {
    Clock& clock = self->state_.mailClock();
    QCoro::Task<> sleeping = clock.sleepFor(pollInterval, token);
    co_await std::move(sleeping);
    if (!self || token.isCancelled()) co_return;
    if (!self->state_.applicationActive()) continue;
    QCoro::Task<bool> again = self->model_->read(isCurrent);
    co_await std::move(again);
  }
}

QCoro::Task<> MailReviewControls::change() {
  QPointer<MailReviewControls> self(this);
  QPointer<NativeMailReview> model(model_);
  QPointer<AppState> state(&state_);
  if (!current()) co_return;
  const bool start = model->pending() ? model->pending()->operation == QLatin1String("start")
                                      : !MailReviewTables::reviewEnabled(model->view());
  const std::optional<QUuid> bound = model->cloud()->boundSession();
  auto isCurrent = [self] { return self && self->current(); };
  std::optional<AppState::MailTarget> target;
  if (start) {
    std::exception_ptr failure;
    try {
      QCoro::Task<AppState::MailTarget> taking = state->nativeMailTarget(bound);
      target = co_await std::move(taking);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (self && self->current()) model->setError(AppState::describe(failure));
      co_return;
    }
  }
  if (!self || !current()) co_return;
  if (start && !state->nativeMailTargetIsCurrent(*target)) co_return;
  std::function<bool()> canSubmit = isCurrent;
  if (start) {
    const AppState::MailTarget taken = *target;
    canSubmit = [state, taken] { return state && state->nativeMailTargetIsCurrent(taken); };
  }
  const std::optional<QJsonObject> payload = start ? std::optional<QJsonObject>(target->payload) : std::nullopt;
  QCoro::Task<bool> changing = model->change(start, payload, canSubmit, isCurrent);
  const bool accepted = co_await std::move(changing);
  if (!accepted || !self || !model || !state) co_return;
  if (!start) {
    const QJsonObject execution = model->acceptedExecution();
    // A stop the service accepted with an empty execution id names nothing
    // that runs: there is nothing to terminate, only the state to re-read.
    const bool named = execution.value(QStringLiteral("id")).isString() &&
                       !execution.value(QStringLiteral("id")).toString().isEmpty();
    if (execution.contains(QStringLiteral("worker_id")) && named) {
      std::exception_ptr failure;
      try {
        QCoro::Task<> stopping = state->stopPrivateExecution(execution, bound);
        co_await std::move(stopping);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (self && model && self->current()) model->setError(AppState::describe(failure));
        co_return;
      }
      if (!self || !model) co_return;
    }
  }
  QCoro::Task<bool> reading = model->read(isCurrent);
  const bool fresh = co_await std::move(reading);
  if (!start || !fresh || !self || !model || !state) co_return;
  const QJsonObject& view = model->view();
  const QJsonValue run = view.value(QStringLiteral("run"));
  if (MailReviewTables::reviewEnabled(view) && run.isString() && run.toString() == model->acceptedRun() &&
      state->nativeMailTargetIsCurrent(*target))
    state->setWorkerEnabled(true);
}

QCoro::Task<> MailReviewControls::allowMailAccess() {
  QPointer<MailReviewControls> self(this);
  QPointer<NativeMailReview> model(model_);
  const QString mailbox = model->mailbox();
  const std::optional<QUuid> bound = model->cloud()->boundSession();
  std::exception_ptr failure;
  try {
    QCoro::Task<> authorizing = state_.authorizeMailAccess(mailbox, bound);
    co_await std::move(authorizing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && self && model && self->current()) model->setError(AppState::describe(failure));
  if (self) self->refresh();
}

bool MailReviewControls::stranded() const {
  const std::optional<NativeMailIntent>& pending = model_->pending();
  return pending && NativeMailRequests::isStranded(*pending, state_.mcp().verifiedConnectionID());
}

void MailReviewControls::confirmDiscard() {
  if (confirmation_ || !stranded() || model_->busy()) return;
  const NativeMailIntent intent = *model_->pending();
  QPointer<MailReviewControls> self(this);
  confirmation_ = StrandedRequestPrompt::ask(window(), [self, intent] {
    if (self) spawn(self->discard(intent));
  });
}

QCoro::Task<> MailReviewControls::discard(NativeMailIntent intent) {
  QPointer<MailReviewControls> self(this);
  QPointer<NativeMailReview> model(model_);
  if (!current() || model->busy()) co_return;
  QString failure;
  try {
    QCoro::Task<> discarding =
        NativeMailRequests::discard(intent, state_.mcp().verifiedConnectionID(), model->account()).wait();
    co_await std::move(discarding);
  } catch (...) {
    failure = AppState::describe(std::current_exception());
  }
  if (!self || !model) co_return;
  // The review's state and what is still saved, read again; a refusal is
  // shown over what the read found.
  auto isCurrent = [self] { return self && self->current(); };
  QCoro::Task<bool> reading = model->read(isCurrent);
  co_await std::move(reading);
  if (!self || !model) co_return;
  if (!failure.isEmpty() && self->current()) model->setError(failure);
  self->refresh();
}

MailReviewBriefings* MailReviewControls::briefings() const {
  return sheet_ ? qobject_cast<MailReviewBriefings*>(sheet_->content()) : nullptr;
}

void MailReviewControls::showBriefings() {
  if (sheet_) return;
  QWidget* top = window();
  SheetHost* host = top->findChild<SheetHost*>();
  if (!host) host = new SheetHost(top);
  QPointer<MailReviewControls> self(this);
  auto close = [self] {
    if (!self || !self->sheet_) return;
    if (self->sheet_->host()) self->sheet_->host()->close(self->sheet_);
    self->sheet_.clear();
  };
  auto open = [self, close] {
    close();
    if (self && self->openDrafts_) self->openDrafts_();
  };
  auto* sheet = new MailReviewBriefings(model_->cloud(), model_->mailbox(), open, close);
  sheet_ = host->present(sheet, [self] {
    if (self) self->sheet_.clear();
  });
}

}  // namespace sylvarin
