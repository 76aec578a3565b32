/*
 * Lists, uploads and downloads the files of one entity, reporting each change of state through
 * changed(). Picked files wait in pending_ until uploadTask() has sent them one by one, and then
 * the first page of the list is read again. The tasks are static and hold a QPointer, because the
 * object may be destroyed during a wait; after each one they test the pointer first and then
 * compare generation_, which leave() replaces. Errors pass through fail(), which makes the same
 * comparison.
 */
#include "records/entity_files.h"

#include "cloud/error_description.h"
#include "cloud/json_integer.h"
#include "cloud/multipart_body.h"
#include "cloud/query_path.h"
#include "cloud/service_rows.h"
#include "cloud/sylvarin_error.h"
#include "platform/sha256.h"
#include "platform/strict_uuid.h"
#include "records/verified_download.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentRun>

#include <qcorofuture.h>

namespace sylvarin {

namespace {

// Carries the worker's outcome back as a value; an empty `error` means that `body` is complete.
struct BodyResult {
  QByteArray body;
  QString error;
};

}  // namespace

EntityFiles::EntityFiles(std::shared_ptr<Cloud> cloud, QString entity, QObject* parent)
    : QObject(parent), cloud_(std::move(cloud)), entity_(std::move(entity)), generation_(randomUuid()) {}

// Cancels nothing: requests run on, but their saved generation no longer matches. Pending files
// are kept.
void EntityFiles::leave() { generation_ = randomUuid(); }

bool EntityFiles::mayChoose() {
  if (pending_.isEmpty()) return true;
  error_ = pendingRefusal;
  emit changed();
  return false;
}

// Repeats the check of mayChoose(), since replacing pending entries would lose the ids their
// retries depend on. Nothing is sent until upload() is called.
void EntityFiles::choose(const QStringList& paths) {
  if (!pending_.isEmpty()) return;
  for (const QString& path : paths) pending_.append({randomUuidString(), path});
  emit changed();
}

void EntityFiles::fail(const QString& text, const QUuid& generation) {
  if (generation != generation_) return;
  error_ = text;
  emit changed();
}

QString EntityFiles::filesPath() const {
  const std::optional<QString> segment = pathSegment(entity_);
  if (!segment) throw SylvarinError::message(QStringLiteral("Invalid entity."));
  return QStringLiteral("/api/clients/") + *segment + QStringLiteral("/files");
}

// The bound is exclusive: a space (0x20) passes, a tab (0x09) does not.
bool EntityFiles::acceptableName(const QString& name) {
  if (name.isEmpty()) return false;
  for (const QChar c : name) {
    if (c.unicode() < 0x20 || c == u'"' || c == u'\\') return false;
  }
  return true;
}

// Takes its arguments by value and touches no member, so the worker never reaches into the object.
QCoro::Task<QByteArray> EntityFiles::uploadBody(QString path, QString uploadId) {
  QFuture<BodyResult> future = QtConcurrent::run([path, uploadId]() -> BodyResult {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {{}, file.errorString()};
    // One byte past the limit tells an oversized file without reading it whole.
    const QByteArray bytes = file.read(maximumFileBytes + 1);
    // A read that fails part way is a failure too: never a cut file sent as whole.
    const bool failed = file.error() != QFileDevice::NoError;
    // Taken before close(), which can clear the error.
    const QString readError = file.errorString();
    file.close();
    if (failed) return {{}, readError};
    // A file of exactly 52,428,800 bytes passes; the extra byte requested above makes a larger one
    // show up here.
    if (bytes.size() > maximumFileBytes) return {{}, sizeRefusal};
    const QString name = QFileInfo(path).fileName();
    return {multipartFileBody(QStringLiteral("Sylvarin") + uploadId, QStringLiteral("file"), name, bytes).bytes, {}};
  });
  BodyResult result = co_await std::move(future);
  if (!result.error.isEmpty()) throw SylvarinError::message(result.error);
  co_return std::move(result.body);
}

QCoro::Task<> EntityFiles::load(bool more) { return loadTask(this, more); }
QCoro::Task<> EntityFiles::upload() { return uploadTask(this); }
QCoro::Task<> EntityFiles::download(CloudRecord record, QString destination) {
  return downloadTask(this, std::move(record), std::move(destination));
}

QCoro::Task<> EntityFiles::loadTask(QPointer<EntityFiles> self, bool more) {
  const QUuid generation = self->generation_;
  // With no further page known, `more` starts again at 0, and the id check below keeps rows
  // already listed from appearing twice.
  const qint64 offset = more ? self->next_.value_or(0) : 0;
  std::shared_ptr<Cloud> cloud = self->cloud_;
  try {
    const QString path = encodedQueryPath(self->filesPath(), {{QStringLiteral("offset"), QString::number(offset)}});
    const QJsonObject reply = co_await cloud->json(path);
    if (!self || self->generation_ != generation) co_return;
    std::optional<ServiceRows> list = serviceRows(reply.value(QStringLiteral("files")), RowId::present);
    if (!list) co_return;
    QList<CloudRecord> records = std::move(list->rows);
    if (more) {
      QSet<QString> known;
      for (const CloudRecord& file : self->files_) known.insert(file.id());
      for (const CloudRecord& file : records) {
        if (!known.contains(file.id())) self->files_.append(file);
      }
    } else {
      self->files_ = std::move(records);
    }
    // Becomes empty when the reply has no integer here.
    self->next_ = jsonInteger(reply.value(QStringLiteral("next")));
    emit self->changed();
  } catch (...) {
    if (self) self->fail(describeError(std::current_exception()), generation);
  }
}

// Stops at the first failure, leaving that entry and those behind it pending. With nothing pending
// it still refreshes the list.
QCoro::Task<> EntityFiles::uploadTask(QPointer<EntityFiles> self) {
  if (self->busy_) co_return;
  self->busy_ = true;
  emit self->changed();
  const QUuid generation = self->generation_;
  std::shared_ptr<Cloud> cloud = self->cloud_;
  try {
    while (!self->pending_.isEmpty()) {
      const Upload entry = self->pending_.first();
      const QString name = QFileInfo(entry.path).fileName();
      if (!acceptableName(name)) throw SylvarinError::message(nameRefusal);
      const QString path = self->filesPath() + u'/' + *pathSegment(entry.id);
      QByteArray body = co_await uploadBody(entry.path, entry.id);
      if (!self) co_return;
      // busy_ is cleared even when the result is dropped; otherwise every later upload would
      // return at once.
      if (self->generation_ != generation) {
        self->busy_ = false;
        emit self->changed();
        co_return;
      }
      // Must spell the same boundary as uploadBody(), "Sylvarin" followed by the upload id, or the
      // service could not split the body.
      const QString contentType = QStringLiteral("multipart/form-data; boundary=Sylvarin") + entry.id;
      co_await cloud->request(path, QStringLiteral("PUT"), body, contentType);
      if (!self) co_return;
      if (self->generation_ != generation) {
        self->busy_ = false;
        emit self->changed();
        co_return;
      }
      // Removed only once the request has succeeded, so a retry begins with the same entry and id.
      self->pending_.removeFirst();
      emit self->changed();
    }
  } catch (...) {
    if (!self) co_return;
    self->fail(describeError(std::current_exception()), generation);
    self->busy_ = false;
    emit self->changed();
    co_return;
  }
  // Still busy during this reload, so the new files are listed before the tab shows as idle.
  co_await loadTask(self, false);
  if (!self) co_return;
  self->busy_ = false;
  emit self->changed();
}

// The destination is not touched until the bytes have matched the record, so a failed or
// mismatched download leaves an existing file there as it was.
QCoro::Task<> EntityFiles::downloadTask(QPointer<EntityFiles> self, CloudRecord record, QString destination) {
  const QUuid generation = self->generation_;
  std::shared_ptr<Cloud> cloud = self->cloud_;
  QByteArray bytes;
  try {
    const std::optional<QString> file = pathSegment(record.id());
    if (!file) throw SylvarinError::message(fileVerificationFailed);
    const QString path = self->filesPath() + u'/' + *file + QStringLiteral("/download");
    const CloudReply reply = co_await cloud->request(path);
    bytes = reply.body;
  } catch (...) {
    if (self) self->fail(describeError(std::current_exception()), generation);
    co_return;
  }
  if (!self || self->generation_ != generation) co_return;
  if (!matchesRecord(record, bytes)) {
    self->fail(fileVerificationFailed, generation);
    co_return;
  }
  // Returns an error text, empty on success. Once begun, the write is not stopped by leave(); only
  // its message is dropped.
  const QString written = co_await writeAtomically(destination, bytes);
  if (self && !written.isEmpty()) self->fail(written, generation);
}

}  // namespace sylvarin
