/*
 * Carries out the server calls behind one mail draft and holds the state its view draws from. An
 * action turns away a stale owner or a second start, sets busy_, and captures generation_ and the
 * account before it first suspends. Approve and reject post to the draft's endpoint, while
 * regenerate submits an intent through NativeMailRequests and then looks up the resulting
 * execution. After an await, the capture is compared with the present state, and a result that no
 * longer fits is dropped. Failures of these three meet in fail(), which shows the error and
 * refreshes. Coroutines watch this object through a QPointer, because it can be destroyed while
 * they are suspended.
 */
#include "mailreview/views/mail_draft_actions.h"

#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "mailreview/draft_receipts.h"
#include "mailreview/mail_review_tables.h"
#include "platform/grapheme_count.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QPointer>

namespace sylvarin {

namespace {

// A missing key and a value that is no string both give an empty string, so callers cannot tell
// these cases from empty text.
QString textOf(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}

// A missing or non-integer revision counts as 0.
qint64 revisionOf(const QJsonObject& draft) {
  return vezivudInteger(draft.value(QStringLiteral("revision"))).value_or(0);
}

}  // namespace

MailDraftActions::MailDraftActions(AppState& state, std::shared_ptr<Cloud> cloud, QJsonObject draft,
                                   QJsonObject sending, bool comments, Refresh refresh, QObject* parent)
    : QObject(parent),
      state_(state),
      cloud_(std::move(cloud)),
      draft_(std::move(draft)),
      sending_(std::move(sending)),
      comments_(comments),
      refresh_(std::move(refresh)) {}

void MailDraftActions::setDraft(QJsonObject draft, QJsonObject sending) {
  // version() is computed from draft_, so the old value has to be read before the new record moves
  // in.
  const QString before = version();
  draft_ = std::move(draft);
  sending_ = std::move(sending);
  // A record with the same version only replaces the data: a half-typed comment, a shown error and
  // a running action all survive it.
  if (version() != before) {
    // Actions still under way hold the old generation, so their clearBusy() no longer has any
    // effect. That is why busy_ has to be reset here as well.
    generation_ = QUuid::createUuid();
    error_.clear();
    busy_ = false;
    commenting_ = false;
    comment_.clear();
    readPendingRevision();
  }
  emit changed();
}

QString MailDraftActions::version() const { return MailReviewTables::draftVersion(draft_); }
bool MailDraftActions::canSend() const { return MailReviewTables::canSend(draft_, sending_); }

// A cloud client without a bound session never counts as current, even while the user is signed
// in.
bool MailDraftActions::ownerIsCurrent() const {
  const std::optional<QUuid>& bound = cloud_->boundSession();
  return state_.authenticated() && bound && *bound == state_.sessionToken();
}

void MailDraftActions::setComment(QString comment) {
  comment_ = std::move(comment);
  emit changed();
}

void MailDraftActions::setCommenting(bool commenting) {
  commenting_ = commenting;
  emit changed();
}

void MailDraftActions::setError(QString error) {
  error_ = std::move(error);
  emit changed();
}

bool MailDraftActions::canRegenerate() const {
  return !busy_ && !MailReviewTables::trimmedComment(comment_).isEmpty() &&
         graphemeCount(comment_) <= NativeMailRequests::maximumCommentLength;
}

std::optional<NativeMailIntent> MailDraftActions::savedRevision(const QString& account) const {
  try {
    const NativeMailRequests::Requests requests = NativeMailRequests::load(account);
    // The key holds the draft's id but no revision: id "d7" looks up "draft:d7", so a request
    // saved under an earlier revision of the same draft is found too.
    const auto found = requests.constFind(QStringLiteral("draft:") + textOf(draft_, "id"));
    if (found != requests.cend()) return found.value();
  } catch (...) {
  }
  return std::nullopt;
}

void MailDraftActions::readPendingRevision() {
  // With a stale owner, pendingRevision_ keeps its last value and no signal goes out.
  if (!ownerIsCurrent()) return;
  pendingRevision_ = savedRevision(state_.account());
  emit changed();
}

bool MailDraftActions::revisionStranded() const {
  return pendingRevision_ && NativeMailRequests::isStranded(*pendingRevision_, state_.mcp().verifiedConnectionID());
}

// The intent is taken by value, so the coroutine keeps its own copy even if pendingRevision_
// changes while it waits.
QCoro::Task<> MailDraftActions::discardRevision(NativeMailIntent revision) {
  if (!ownerIsCurrent() || busy_) co_return;
  QPointer<MailDraftActions> self(this);
  QString failure;
  try {
    QCoro::Task<> discarding =
        NativeMailRequests::discard(revision, state_.mcp().verifiedConnectionID(), state_.account()).wait();
    co_await std::move(discarding);
  } catch (...) {
    // The language allows no co_await inside a catch handler, so the error is carried out as text
    // and dealt with below.
    failure = AppState::describe(std::current_exception());
  }
  if (!self) co_return;
  // No signal is sent here: readPendingRevision() emits changed() for the error and the reread
  // request together, provided the owner is still current.
  if (!failure.isEmpty()) error_ = failure;
  readPendingRevision();
}

// Requests already sent are not cancelled; their results just stop matching the generation they
// captured.
void MailDraftActions::disappeared() { generation_ = QUuid::createUuid(); }

// The generation covers a new draft version and the view's disappearance. Session and account are
// compared separately, because a change of user does not renew it.
bool MailDraftActions::currentFor(const Capture& c) const {
  return generation_ == c.generation && ownerIsCurrent() && state_.account() == c.account;
}

// Compares the generation alone, so busy_ is also released after a sign-out, while an action from
// an older generation cannot release the busy_ of a newer one.
void MailDraftActions::clearBusy(const Capture& c) {
  if (generation_ != c.generation) return;
  busy_ = false;
  emit changed();
}

QCoro::Task<> MailDraftActions::runRefresh() {
  if (!refresh_) co_return;
  // The coroutine runs a copy, since setRefresh() may replace refresh_ during the wait. Nothing of
  // this object is touched after the await.
  Refresh refresh = refresh_;
  QCoro::Task<> running = refresh();
  co_await std::move(running);
}

QCoro::Task<> MailDraftActions::action(QString kind, std::optional<NativeMailIntent> retrying) {
  if (!ownerIsCurrent() || busy_) co_return;
  // A retry skips this check because it resends a saved intent and builds nothing from draft_.
  if (!retrying && !MailReviewTables::isActionable(draft_)) co_return;
  if (kind == QLatin1String("approve") && !canSend()) co_return;
  // Nothing suspends between the busy_ check above and this line, so two quick clicks cannot both
  // get through.
  busy_ = true;
  error_.clear();
  const Capture c{generation_, state_.account()};
  // The comment is fixed here; typing during the request does not alter what is sent.
  const QString comment = MailReviewTables::trimmedComment(comment_);
  emit changed();
  if (kind == QLatin1String("regenerate")) {
    QCoro::Task<> regenerating = regenerate(std::move(retrying), c, comment);
    co_await std::move(regenerating);
  } else {
    QCoro::Task<> acting = approveOrReject(kind, c);
    co_await std::move(acting);
  }
}

QCoro::Task<> MailDraftActions::approveOrReject(QString kind, Capture c) {
  QPointer<MailDraftActions> self(this);
  const bool approve = kind == QLatin1String("approve");
  // Built before the first await, so recording and settling use the same key even if setDraft()
  // replaces draft_ in between.
  const QString key = QStringLiteral("approve:") + version() + u':';
  std::exception_ptr failure;
  try {
    QJsonObject body{{QStringLiteral("revision"), revisionOf(draft_)},
                     {QStringLiteral("content_hash"), textOf(draft_, "content_hash")}};
    // The draft's id is the service's text: as one path segment it can name
    // no other draft and no other endpoint.
    const std::optional<QString> segment = pathSegment(textOf(draft_, "id"));
    // Thrown inside the try, a bad id reaches fail() like a network error, before any receipt is
    // recorded or anything is sent.
    if (!segment) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
    if (approve) {
      const DraftReceipts::Request recorded = DraftReceipts::request(c.account, key);
      body.insert(QStringLiteral("request_id"), recorded.id);
      // The receipt has to be stored before the POST. If recording fails, the exception skips the
      // request and nothing is approved.
      QCoro::Task<> recording = recorded.durable.wait();
      co_await std::move(recording);
      if (!self) co_return;
      if (approvalObserver) approvalObserver(QStringLiteral("recorded"));
    }
    // The kind is the last path segment, so the strings "approve" and "reject" are part of the
    // endpoint and not just labels.
    const QString path = QStringLiteral("/api/mail-drafts/") + *segment + u'/' + kind;
    const QString method = QStringLiteral("POST");
    const std::optional<QJsonObject> object = body;
    std::shared_ptr<Cloud> client = cloud_;
    QCoro::Task<QJsonObject> sending = client->json(path, method, object);
    co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    QCoro::Task<> failing = fail(failure, c);
    co_await std::move(failing);
    co_return;
  }
  if (approve && approvalObserver) approvalObserver(QStringLiteral("replied"));
  if (!currentFor(c)) {
    clearBusy(c);
    co_return;
  }
  if (approve) {
    // The service has already accepted the approval, so a failure to settle the receipt is not
    // shown as a failed approval.
    try {
      QCoro::Task<> settling = DraftReceipts::settle(c.account, key).wait();
      co_await std::move(settling);
    } catch (...) {
    }
    if (!self) co_return;
  }
  // busy_ stays set during the refresh, so the old record's buttons cannot be used again. If the
  // refresh brings a new version, setDraft() has already reset busy_ and clearBusy() does nothing.
  QCoro::Task<> refreshing = runRefresh();
  co_await std::move(refreshing);
  if (self) clearBusy(c);
}

QCoro::Task<> MailDraftActions::regenerate(std::optional<NativeMailIntent> retrying, Capture c, QString comment) {
  QPointer<MailDraftActions> self(this);
  // state_ is a plain reference and cannot tell when its object is gone, so the application state
  // is watched separately from this object.
  QPointer<AppState> state(&state_);
  std::exception_ptr failure;
  try {
    const std::optional<QUuid> bound = cloud_->boundSession();
    QCoro::Task<AppState::MailTarget> taking = state_.nativeMailTarget(bound);
    const AppState::MailTarget target = co_await std::move(taking);
    if (!self || !state) co_return;
    if (!currentFor(c) || !state->nativeMailTargetIsCurrent(target)) {
      clearBusy(c);
      co_return;
    }
    NativeMailIntent intent;
    if (retrying) {
      // The saved intent goes out unchanged, with its original id, comment and content hash; the
      // text now in the editor plays no part.
      intent = *retrying;
    } else {
      intent.id = randomUuidString();
      intent.operation = QStringLiteral("revise");
      intent.worker = textOf(target.payload, "worker_id");
      intent.connection = textOf(target.payload, "connection_id");
      intent.draft = textOf(draft_, "id");
      intent.contentHash = textOf(draft_, "content_hash");
      intent.comment = comment;
      intent.revision = revisionOf(draft_);
    }
    // Both callbacks hold guarded pointers by value and answer false once their object is gone, so
    // they can be called at any point of the request.
    auto canSubmit = [state, target] { return state && state->nativeMailTargetIsCurrent(target); };
    auto isCurrent = [self, c] { return self && self->currentFor(c); };
    QCoro::Task<QJsonObject> performing =
        NativeMailRequests::perform(intent, target.payload, cloud_, c.account, canSubmit, isCurrent, revisionObserver);
    const QJsonObject receipt = co_await std::move(performing);
    if (!self) co_return;
    if (!currentFor(c)) {
      clearBusy(c);
      co_return;
    }
    // The revision was accepted, so the retry offer goes away before the lookup. If the lookup
    // fails, fail() reads the saved request again.
    pendingRevision_.reset();
    emit changed();
    const QJsonValue executionId = receipt.value(QStringLiteral("execution_id"));
    if (!executionId.isString()) throw VozaError::invalidResponse();
    const QString id = executionId.toString();
    // An accepted revision without an execution id names nothing to check
    // or to run: the worker is left as it is.
    if (!id.isEmpty()) {
      const QString path = queryPath(QStringLiteral("/api/native/executions/") + id,
                                     {{QStringLiteral("worker_id"), intent.worker},
                                      {QStringLiteral("connection_id"), intent.connection}});
      std::shared_ptr<Cloud> client = cloud_;
      QCoro::Task<QJsonObject> reading = client->json(path);
      const QJsonObject reply = co_await std::move(reading);
      if (!self || !state) co_return;
      if (!currentFor(c)) {
        clearBusy(c);
        co_return;
      }
      const QJsonValue executionValue = reply.value(QStringLiteral("execution"));
      const QJsonObject execution = executionValue.toObject();
      const auto is = [&execution](const char* key, const QString& expected) {
        const QJsonValue v = execution.value(QLatin1String(key));
        return v.isString() && v.toString() == expected;
      };
      // The reply must describe exactly the execution asked for before it may switch the worker
      // on. An empty optional compares unequal to 1, so a missing protocol is refused too.
      if (vezivudInteger(reply.value(QStringLiteral("protocol"))) != 1 || !executionValue.isObject() ||
          !is("id", id) || !is("kind", QStringLiteral("mail_review:revision")) || !is("worker_id", intent.worker) ||
          !is("connection_id", intent.connection))
        throw VozaError::invalidResponse();
      // An execution in any other state, such as one already finished, leaves the worker setting
      // alone. The target is checked again because it may have changed during the lookup.
      const QString runState = textOf(execution, "state");
      if ((runState == QLatin1String("queued") || runState == QLatin1String("running")) &&
          state->nativeMailTargetIsCurrent(target))
        state->setWorkerEnabled(true);
    }
    QCoro::Task<> refreshing = runRefresh();
    co_await std::move(refreshing);
    if (self) clearBusy(c);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  QCoro::Task<> failing = fail(failure, c);
  co_await std::move(failing);
}

QCoro::Task<> MailDraftActions::fail(std::exception_ptr failure, Capture c) {
  QPointer<MailDraftActions> self(this);
  if (!currentFor(c)) {
    clearBusy(c);
    co_return;
  }
  error_ = AppState::describe(failure);
  // A failed revision may have left its request saved; reading it here lets the view offer a
  // retry.
  pendingRevision_ = savedRevision(c.account);
  emit changed();
  QCoro::Task<> refreshing = runRefresh();
  co_await std::move(refreshing);
  if (self) clearBusy(c);
}

// Uses the generation and owner directly instead of a Capture. An earlier error_ stays until a new
// failure replaces it, because it is not cleared at the start.
QCoro::Task<> MailDraftActions::stopRevision(QJsonObject execution) {
  QPointer<MailDraftActions> self(this);
  if (!ownerIsCurrent() || busy_) co_return;
  busy_ = true;
  const QUuid generation = generation_;
  emit changed();
  std::exception_ptr failure;
  try {
    QCoro::Task<> stopping = state_.stopPrivateExecution(execution, cloud_->boundSession());
    co_await std::move(stopping);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (generation_ == generation && ownerIsCurrent()) {
    if (failure) {
      error_ = AppState::describe(failure);
      emit changed();
    }
    QCoro::Task<> refreshing = runRefresh();
    co_await std::move(refreshing);
    if (!self) co_return;
  }
  // The owner is not asked here, so busy_ is released even when the session ended during the stop.
  if (generation_ == generation) {
    busy_ = false;
    emit changed();
  }
}

}  // namespace sylvarin
