/*
 * Lists the removed entities and restores one on request. load() asks the service for the rows,
 * and restore() posts for one row, reloads the workspace and then takes the row out of rows_. Both
 * hand over to static coroutines that hold the sheet through a QPointer, because it may close
 * during a wait. Results reach the sheet after generation_ and the owner have been compared again.
 * refresh() rebuilds the row widgets from rows_, loading_ and busy_.
 */
#include "records/views/removed_entities_page.h"

#include "cloud/query_path.h"
#include "cloud/service_rows.h"
#include "cloud/sylvarin_error.h"
#include "organisation/views/sheet_support.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "ui/long_text.h"
#include "ui/palette.h"
#include "ui/type_scale.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QJsonArray>
#include <QScrollArea>
#include <QShowEvent>

namespace sylvarin {

RemovedEntitiesPage::RemovedEntitiesPage(AppState& state, QWidget* parent)
    : OnceLoadedView(parent),
      state_(state),
      guard_(&state),
      cloud_(OrganisationSheet::clientOf(state)) {
  setFixedSize(480, 500);
  setFont(TypeScale::native(14, QFont::Normal));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(20);
  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("Removed"));
  title->setFont(TypeScale::native(17.5, QFont::Medium));
  auto* close = new QPushButton(QStringLiteral("Close"));
  header->addWidget(title);
  header->addStretch(1);
  header->addWidget(close);
  layout->addLayout(header);
  connect(close, &QPushButton::clicked, this, [this] { OrganisationSheet::dismiss(this); });
  errorLine_ = OrganisationSheet::errorLine();
  layout->addWidget(errorLine_);
  progress_ = new QProgressBar;
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  layout->addWidget(progress_);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  listBox_ = new QWidget;
  list_ = new QVBoxLayout(listBox_);
  list_->setContentsMargins(0, 0, 12, 0);
  list_->setSpacing(16);
  // The stretch stays behind the rows, which refresh() inserts from index 0, and keeps a short
  // list at the top.
  list_->addStretch(1);
  scroll->setWidget(listBox_);
  layout->addWidget(scroll, 1);
  empty_ = new QLabel(QStringLiteral("No removed entities."));
  QPalette muted = empty_->palette();
  muted.setColor(QPalette::WindowText, Palette::muted());
  empty_->setPalette(muted);
  layout->addWidget(empty_);
  layout->addStretch(0);
  refresh();
}

// Tests guard_ before state_ is used, since the reference would dangle once the AppState is gone.
bool RemovedEntitiesPage::ownerIsCurrent() const {
  return guard_ && OrganisationSheet::isCurrent(true, state_, *cloud_);
}

void RemovedEntitiesPage::startLoad() { spawn(load()); }

QCoro::Task<> RemovedEntitiesPage::load() { return loadTask(this); }
QCoro::Task<> RemovedEntitiesPage::restore(CloudRecord row) { return restoreTask(this, std::move(row)); }

QCoro::Task<> RemovedEntitiesPage::loadTask(QPointer<RemovedEntitiesPage> self) {
  // Noted before the wait, to recognise a reply that belongs to an earlier generation or another
  // account.
  const QUuid generation = self->generation_;
  const QString account = self->state_.account();
  std::shared_ptr<Cloud> cloud = self->cloud_;
  std::optional<QJsonObject> reply;
  std::exception_ptr failure;
  try {
    const QString path = queryPath(QStringLiteral("/api/clients"), {{QStringLiteral("deleted"), QStringLiteral("1")}});
    reply = co_await cloud->json(path);
  } catch (...) {
    // The failure is kept so that success and error pass through the same checks below.
    failure = std::current_exception();
  }
  if (!self) co_return;
  const bool current = self->generation_ == generation && self->ownerIsCurrent() && self->state_.account() == account;
  if (current) {
    if (failure) {
      self->error_ = AppState::describe(failure);
    } else {
      const std::optional<ServiceRows> list = serviceRows(reply->value(QStringLiteral("clients")), RowId::present);
      self->rows_ = list ? list->rows : QList<CloudRecord>();
    }
  }
  // Depends on the generation alone, so the progress bar also stops when the owner or account
  // changed and the reply was dropped.
  if (self->generation_ == generation) self->loading_ = false;
  self->refresh();
}

QCoro::Task<> RemovedEntitiesPage::restoreTask(QPointer<RemovedEntitiesPage> self, CloudRecord row) {
  // Runs before the first wait, so a second click on Restore finds busy_ set and does nothing.
  if (!self->ownerIsCurrent() || self->busy_) co_return;
  self->busy_ = true;
  self->refresh();
  const QUuid generation = self->generation_;
  const QString account = self->state_.account();
  QPointer<AppState> state = self->guard_;
  std::shared_ptr<Cloud> cloud = self->cloud_;
  const QString id = row.id();
  // Tests self first, as the other conditions read through it. It is a lambda because the answer
  // can change with each wait.
  auto mayShow = [&] {
    return self && self->generation_ == generation && self->ownerIsCurrent() && self->state_.account() == account;
  };
  auto finish = [&] {
    if (self && self->generation_ == generation) {
      self->busy_ = false;
      self->refresh();
    }
  };
  std::optional<QJsonObject> reply;
  try {
    const std::optional<QString> segment = pathSegment(id);
    // Thrown inside the try, so an unusable id is reported in the same way as a failed request.
    if (!segment) throw SylvarinError::message(QStringLiteral("Invalid entity."));
    reply = co_await cloud->json(QStringLiteral("/api/clients/") + *segment + QStringLiteral("/restore"),
                                 QStringLiteral("POST"), QJsonObject());
  } catch (...) {
    if (mayShow()) self->error_ = AppState::describe(std::current_exception());
    finish();
    co_return;
  }
  // The restore is done at the service: the workspace is refreshed even
  // when the sheet has closed meanwhile.
  const bool owner = state && state->authenticated() && cloud->boundSession() &&
                     *cloud->boundSession() == state->sessionToken() && state->account() == account;
  // Tested without the sheet, through the AppState and the client. If the user signed out or
  // changed account during the request, the workspace that is loaded now is not reloaded for the
  // old one.
  if (!owner) {
    finish();
    co_return;
  }
  const QJsonValue client = reply->value(QStringLiteral("client"));
  // The reply must name the entity that was asked for. A missing, non-string or different id
  // compares unequal, and the row then stays listed with no reload.
  if (!client.isObject() || client.toObject().value(QStringLiteral("id")) != QJsonValue(id)) {
    finish();
    co_return;
  }
  // The workspace is reloaded before the row goes. If that fails, the row remains with the error;
  // if it succeeds, restoring b from a, b, c leaves a, c.
  try {
    co_await state->reload();
  } catch (...) {
    if (mayShow()) self->error_ = AppState::describe(std::current_exception());
    finish();
    co_return;
  }
  if (self && self->generation_ == generation && self->ownerIsCurrent()) {
    self->rows_.removeIf([&id](const CloudRecord& r) { return r.id() == id; });
  }
  finish();
}

void RemovedEntitiesPage::refresh() {
  // Three states follow from two fields: loading shows the bar, loaded without rows shows the
  // empty text, and loaded with rows shows the list.
  OrganisationSheet::showError(errorLine_, error_);
  progress_->setVisible(loading_);
  empty_->setVisible(!loading_ && rows_.isEmpty());
  // QScrollArea puts its widget inside a viewport, so the scroll area itself is two parents up.
  listBox_->parentWidget()->parentWidget()->setVisible(!loading_ && !rows_.isEmpty());
  for (const Row& row : rowWidgets_) {
    QWidget* box = row.restore->parentWidget();
    // Deletion waits for the event loop, because this can run inside the click of a Restore button
    // in the box. Hiding it at once keeps old and new rows from showing together.
    box->hide();
    box->deleteLater();
  }
  rowWidgets_.clear();
  int at = 0;
  for (const CloudRecord& record : rows_) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    auto* line = new QHBoxLayout;
    Row row;
    row.id = record.id();
    row.name = new QLabel(LongText::labelText(record.name()));
    row.name->setTextFormat(Qt::PlainText);
    row.restore = new QPushButton(QStringLiteral("Restore"));
    // While one restore runs, the other rows cannot start a second; the refresh in finish()
    // enables them again.
    row.restore->setEnabled(!busy_);
    line->addWidget(row.name);
    line->addStretch(1);
    line->addWidget(row.restore);
    column->addLayout(line);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    // The record is copied into the lambda, so the click does not depend on rows_ staying
    // unchanged.
    connect(row.restore, &QPushButton::clicked, this, [this, record] { spawn(restore(record)); });
    list_->insertWidget(at++, box);
    rowWidgets_.append(row);
  }
}

}  // namespace sylvarin
