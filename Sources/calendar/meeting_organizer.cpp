#include "calendar/meeting_organizer.h"

#include "cloud/cloud_client.h"
#include "cloud/error_description.h"
#include "cloud/json_error.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"

#include <QJsonDocument>

namespace sylvarin {

namespace {

QString textOf(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  return value.isString() ? value.toString() : QString();
}

std::optional<QJsonObject> objectOf(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  if (!value.isObject()) return std::nullopt;
  return value.toObject();
}

QJsonObject detailsOf(const NativeMeetingIntent& intent) {
  const QJsonDocument document = QJsonDocument::fromJson(intent.details);
  return document.isObject() ? document.object() : QJsonObject();
}

// An optional id text: none when absent or not text.
std::optional<QString> idOf(const std::optional<QJsonObject>& object) {
  if (!object) return std::nullopt;
  const QJsonValue id = object->value(QStringLiteral("id"));
  if (!id.isString()) return std::nullopt;
  return id.toString();
}

}  // namespace

MeetingOrganizer::MeetingOrganizer(std::shared_ptr<Cloud> cloud, QString account, QString entity)
    : cloud_(std::move(cloud)), account_(std::move(account)), entity_(std::move(entity)) {}

bool MeetingOrganizer::active() const {
  return jobState_ == QStringLiteral("queued") || jobState_ == QStringLiteral("running") ||
         jobState_ == QStringLiteral("stopping");
}

void MeetingOrganizer::setNote(const QString& note) {
  if (note == note_) return;
  note_ = note;
  emit changed();
}

void MeetingOrganizer::setBusy(bool busy) {
  busy_ = busy;
  emit changed();
}

void MeetingOrganizer::setError(const QString& error) {
  error_ = error;
  emit changed();
}

void MeetingOrganizer::applyReview(const QJsonObject& review) {
  review_ = review;
  edited_ = true;
  editing_ = false;
  error_.clear();
  emit changed();
}

void MeetingOrganizer::cancelEditing() {
  editing_ = false;
  emit changed();
}

QString MeetingOrganizer::segment(const QString& id) {
  const auto piece = pathSegment(id);
  if (!piece) throw VozaError::invalidResponse();
  return *piece;
}

QCoro::Task<QJsonObject> MeetingOrganizer::getObject(std::shared_ptr<Cloud> cloud, QString path) {
  // Bounded and parsed where its size calls for, as every read of the service.
  QCoro::Task<QJsonObject> reading = cloud->json(path);
  co_return co_await std::move(reading);
}

QCoro::Task<> MeetingOrganizer::load(std::function<bool()> isCurrent) {
  if (busy_ || editing_ || !isCurrent()) co_return;
  const std::shared_ptr<MeetingOrganizer> self = shared_from_this();
  const QUuid generation = generation_;
  auto stale = [this, &generation, &isCurrent] { return generation_ != generation || !isCurrent(); };
  std::shared_ptr<Cloud> cloud = cloud_;
  try {
    const NativeMeetingIntents receipts = NativeMeetingRequests::load(account_);
    pending_ = receipts.contains(entity_) ? std::optional<NativeMeetingIntent>(receipts.value(entity_)) : std::nullopt;
    if (pending_ && pending_->kind == QStringLiteral("proposal")) {
      note_ = textOf(detailsOf(*pending_).value(QStringLiteral("meeting_proposal")).toObject(), QStringLiteral("note"));
    }
    emit changed();

    const QString documentPath = QStringLiteral("/api/agents/meeting-proposal/") + segment(entity_);
    const QJsonObject document = co_await getObject(cloud, documentPath);
    if (stale()) co_return;
    saved_ = document;
    preparation_ = objectOf(document, QStringLiteral("preparation"));
    if (pending_ && pending_->kind == QStringLiteral("booking")) {
      const QJsonObject details = detailsOf(*pending_);
      review_ = objectOf(details, QStringLiteral("meeting_request"));
      reviewID_ = textOf(details, QStringLiteral("proposal_id"));
    } else if (document.value(QStringLiteral("id")).isString()) {
      const QString id = document.value(QStringLiteral("id")).toString();
      if (id != reviewID_) {
        review_.reset();
        edited_ = false;
      }
      reviewID_ = id;
      jobID_ = id;
      if (!review_) {
        review_ = objectOf(document, QStringLiteral("result"));
        if (!review_) review_ = objectOf(document, QStringLiteral("previous"));
      }
    } else if (!active() && !pending_) {
      // Before this load's job read: the state the last load saw.
      review_.reset();
      reviewID_.clear();
    }
    if (pending_ && pending_->kind == QStringLiteral("proposal")) jobID_ = pending_->id;
    emit changed();

    if (!jobID_.isEmpty()) {
      const QString job = segment(jobID_);
      const QString jobPath = QStringLiteral("/api/agents/") + job;
      const QJsonObject reply = co_await getObject(cloud, jobPath);
      if (stale()) co_return;
      const QJsonValue state = reply.value(QStringLiteral("job")).toObject().value(QStringLiteral("state"));
      if (!reply.value(QStringLiteral("job")).isObject() || !state.isString()) throw VozaError::invalidResponse();
      jobState_ = state.toString();
      const std::optional<QJsonObject> question = objectOf(reply, QStringLiteral("question"));
      if (idOf(question) != idOf(question_)) {
        note_ = pending_ && pending_->kind == QStringLiteral("answer")
                    ? textOf(detailsOf(*pending_), QStringLiteral("message"))
                    : QString();
      }
      question_ = question;
      emit changed();
      const QString nativePath = QStringLiteral("/api/native/agents/") + job;
      const QJsonObject native = co_await getObject(cloud, nativePath);
      if (stale()) co_return;
      nativeTarget_ = native;
      emit changed();
    }
    const QString calendarPath = QStringLiteral("/api/calendar/connection");
    const QJsonObject calendar = co_await getObject(cloud, calendarPath);
    if (stale()) co_return;
    calendar_ = calendar;
    emit changed();
  } catch (...) {
    if (!stale()) {
      error_ = describeError(std::current_exception());
      emit changed();
    }
  }
}

void MeetingOrganizer::beginEditing() {
  if (busy_) return;
  generation_ = QUuid::createUuid();
  editing_ = true;
  emit changed();
}

QJsonObject MeetingOrganizer::details(const QString& kind) const {
  if (pending_) return detailsOf(*pending_);
  if (kind == QStringLiteral("proposal")) {
    return {{QStringLiteral("meeting_proposal"),
             QJsonObject{{QStringLiteral("entity_id"), entity_}, {QStringLiteral("note"), note_.trimmed()}}}};
  }
  if (kind == QStringLiteral("answer")) {
    const QString id = question_ ? textOf(*question_, QStringLiteral("id")) : QString();
    const QString work = question_ ? textOf(*question_, QStringLiteral("work_id")) : QString();
    if (!question_ || !question_->value(QStringLiteral("id")).isString() ||
        !question_->value(QStringLiteral("work_id")).isString()) {
      throw VozaError::invalidResponse();
    }
    return {{QStringLiteral("question_id"), id}, {QStringLiteral("work_id"), work},
            {QStringLiteral("message"), note_.trimmed()}};
  }
  if (!review_ || reviewID_.isEmpty()) {
    throw SylvarinError::message(QStringLiteral("Review the current proposal before booking."));
  }
  static const QStringList kept{QStringLiteral("entity_id"), QStringLiteral("guests"),   QStringLiteral("title"),
                                QStringLiteral("purpose"),   QStringLiteral("agenda"),   QStringLiteral("slots"),
                                QStringLiteral("timezone"),  QStringLiteral("duration"), QStringLiteral("mode"),
                                QStringLiteral("location")};
  QJsonObject request;
  for (const QString& key : kept) {
    if (review_->contains(key)) request.insert(key, review_->value(key));
  }
  return {{QStringLiteral("meeting_request"), request}, {QStringLiteral("proposal_id"), reviewID_}};
}

MeetingOrganizer::Submission MeetingOrganizer::reserve(const QString& kind) {
  if (busy_) throw SylvarinError::message(QStringLiteral("Wait for the current meeting request."));
  const QString actual = pending_ ? pending_->kind : kind;
  const QByteArray encoded = NativeMeetingRequests::encodeDetails(details(actual));
  generation_ = QUuid::createUuid();
  busy_ = true;
  emit changed();
  return {actual, encoded, generation_, textOf(nativeTarget_, QStringLiteral("native_worker_id")),
          textOf(nativeTarget_, QStringLiteral("connection_id"))};
}

QCoro::Task<std::optional<QString>> MeetingOrganizer::submit(Submission submission, QJsonObject target,
                                                             std::function<bool()> canSubmit,
                                                             std::function<bool()> isCurrent) {
  if (!busy_ || generation_ != submission.generation || !isCurrent()) co_return std::nullopt;
  const std::shared_ptr<MeetingOrganizer> self = shared_from_this();
  auto current = [this, &submission, &isCurrent] { return generation_ == submission.generation && isCurrent(); };
  std::shared_ptr<Cloud> cloud = cloud_;
  try {
    if (submission.kind == QStringLiteral("answer") &&
        (textOf(target, QStringLiteral("connection_id")) != submission.connection ||
         textOf(target, QStringLiteral("worker_id")) != submission.worker)) {
      throw SylvarinError::message(QStringLiteral("Answer this proposal using its original local connection."));
    }
    QJsonParseError parseError{};
    const QJsonDocument decoded = QJsonDocument::fromJson(submission.details, &parseError);
    if (parseError.error != QJsonParseError::NoError) throw JsonError(parseError.errorString());
    if (!decoded.isObject()) throw VozaError::invalidResponse();
    const QJsonObject details = decoded.object();
    const QString id = co_await NativeMeetingRequests::submit(submission.kind, entity_, details, target, cloud, account_,
                                                              canSubmit, isCurrent);
    if (!current()) co_return std::nullopt;
    pending_.reset();
    jobID_ = id;
    jobState_.clear();
    question_.reset();
    error_.clear();
    if (submission.kind == QStringLiteral("proposal")) {
      review_.reset();
      reviewID_ = id;
      edited_ = false;
    }
    emit changed();
    try {
      const QString jobPath = QStringLiteral("/api/agents/") + segment(id);
      const QJsonObject reply = co_await getObject(cloud, jobPath);
      const QJsonObject job = reply.value(QStringLiteral("job")).toObject();
      if (current() && job.value(QStringLiteral("id")).isString() && job.value(QStringLiteral("id")).toString() == id) {
        jobState_ = textOf(job, QStringLiteral("state"));
        emit changed();
      }
    } catch (...) {
      // The job's state is read again by the next load.
    }
    if (!current()) co_return std::nullopt;
    co_return id;
  } catch (...) {
    if (current()) {
      error_ = describeError(std::current_exception());
      try {
        const NativeMeetingIntents receipts = NativeMeetingRequests::load(account_);
        pending_ = receipts.contains(entity_) ? std::optional<NativeMeetingIntent>(receipts.value(entity_)) : std::nullopt;
      } catch (...) {
        pending_.reset();
      }
      emit changed();
    }
  }
  co_return std::nullopt;
}

}  // namespace sylvarin
