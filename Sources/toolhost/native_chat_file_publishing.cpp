// Publishing one workspace file to the owner's chat: the arguments, the
// receipts, the service's preparation, the upload and its verification.
#include "toolhost/native_chat_file_publisher.h"

#include "cloud/background_call.h"
#include "cloud/guarded_request.h"
#include "cloud/json_error.h"
#include "cloud/network_reply_steps.h"
#include "cloud/transport_error.h"
#include "platform/private_directory.h"
#include "platform/tls_library.h"
#include "platform/private_file.h"
#include "platform/sha256.h"
#include "platform/strict_uuid.h"
#include "platform/write_once.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include "cloud/null_cookie_jar.h"

#include <atomic>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace sylvarin {

namespace {

// The two limits end a transfer in different ways: the first runs out after 60 seconds without any
// bytes moving, the second 120 seconds after sending began. An upload that trickles along keeps
// passing the first and is still cut off by the second.
constexpr int transferTimeoutMilliseconds = 60'000;
constexpr int deadlineMilliseconds = 120'000;

const QString octetStream = QStringLiteral("application/octet-stream");

// Accepts exactly 64 ASCII hex digits in either case. The ranges are spelled out because a Unicode
// digit test would also admit digits of other scripts.
bool isLease(const QString& lease) {
  if (lease.size() != 64) return false;
  for (QChar c : lease) {
    const char16_t u = c.unicode();
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) return false;
  }
  return true;
}

// Lower-cases a copy for the check alone. The id keeps the spelling it came with, and publish
// later compares it character for character.
bool isUuidEitherCase(const QString& text) { return text.size() == 36 && isStrictUuid(text.toLower()); }

// A folder given as a file URL: its path with links resolved where it exists.
std::optional<QString> folderOf(const QUrl& url) {
  if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
  const QString path = url.toLocalFile();
  if (!path.startsWith(u'/')) return std::nullopt;
  // canonicalFilePath is empty for a path that does not exist. The receipts folder may not exist
  // until retain creates it, so the cleaned path stands in.
  const QString resolved = QFileInfo(path).canonicalFilePath();
  return resolved.isEmpty() ? QDir::cleanPath(path) : resolved;
}

// Counts code points, not UTF-16 units: an emoji outside the basic plane counts as 1 here, where
// size() would say 2.
qsizetype scalarCount(const QString& text) { return text.toUcs4().size(); }

// Controls here are U+0000 to U+001F and U+007F. U+0080 to U+009F are not counted.
bool hasControl(const QString& text) {
  for (char32_t c : text.toUcs4()) {
    if (c <= 0x1F || c == 0x7F) return true;
  }
  return false;
}

// Compares in composed form, so "é" as one code point equals "e" followed by U+0301. A name that
// comes back in the other form still matches the one sent.
bool sameText(const QString& a, const QString& b) {
  return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

// The media type of a Content-Type value, without its parameters.
QString mediaType(const QByteArray& header) {
  // For example "Application/JSON; charset=utf-8" becomes "application/json"; a missing header
  // becomes an empty string and matches no type.
  const qsizetype semicolon = header.indexOf(';');
  return QString::fromLatin1(semicolon < 0 ? header : header.left(semicolon)).trimmed().toLower();
}

// QJsonObject keeps its keys sorted, so equal objects give equal bytes. retain depends on this
// when it compares a repeated receipt with the stored one.
QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

void require(bool condition) {
  if (!condition) throw VezivudMCPError::invalidResponse();
}

// Clears the busy flag on every way out of a publish.
class BusyScope {
 public:
  // The caller checks the flag first; this only sets it. Held in a coroutine's frame, it keeps the
  // flag set across every co_await until the coroutine ends.
  explicit BusyScope(bool& busy) : busy_(busy) { busy_ = true; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  ~BusyScope() { busy_ = false; }

 private:
  bool& busy_;
};

// Unregisters the upload's revocation observer on every way out.
class ObserverScope {
 public:
  // An empty key means nothing was registered, and the destructor then removes nothing.
  ObserverScope(std::shared_ptr<VezivudAdmission> admission, std::optional<QUuid> key)
      : admission_(std::move(admission)), key_(key) {}
  ObserverScope(const ObserverScope&) = delete;
  ObserverScope& operator=(const ObserverScope&) = delete;
  ~ObserverScope() {
    if (key_) admission_->removeObserver(*key_);
  }

 private:
  std::shared_ptr<VezivudAdmission> admission_;
  std::optional<QUuid> key_;
};

QJsonObject statusArguments(const QString& id, const QString& lease) {
  return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("lease"), lease}};
}

// Keeps only the file object of a reply, so a file found already published and one just uploaded
// leave receipts of the same shape.
QJsonObject verified(const QJsonObject& file) {
  return QJsonObject{{QStringLiteral("file"), file}, {QStringLiteral("published"), true}};
}

}  // namespace

QString NativeChatFilePublisher::tokenPrefix() { return QStringLiteral(SYLVARIN_CHAT_FILE_TOKEN_PREFIX); }

std::shared_ptr<NativeChatFilePublisher> NativeChatFilePublisher::make(std::shared_ptr<VezivudToolClient> client,
                                                                       VezivudMCPAuthority authority,
                                                                       std::shared_ptr<VezivudAdmission> admission,
                                                                       const QUrl& workspace, const QUrl& receipts,
                                                                       QString id, QString lease, Network network) {
  const std::optional<QString> workspaceFolder = folderOf(workspace);
  const std::optional<QString> receiptFolder = folderOf(receipts);
  // Tested before anything is moved, and before the constructor joins admission with the
  // authority's revocation, which therefore must not be null.
  require(isUuidEitherCase(id) && isLease(lease) && workspaceFolder && receiptFolder && client && admission &&
          authority.revocation);
  // Shared ownership is required: publish calls shared_from_this to stay alive while it waits.
  return std::shared_ptr<NativeChatFilePublisher>(
      new NativeChatFilePublisher(std::move(client), std::move(authority), std::move(admission), *workspaceFolder,
                                  *receiptFolder, std::move(id), std::move(lease), std::move(network)));
}

// Joins the given admission with the authority's revocation, and later checks go through the
// joined one. Its initializer reads authority_, because the parameter has been moved from by then,
// so authority_ must be declared before admission_.
NativeChatFilePublisher::NativeChatFilePublisher(std::shared_ptr<VezivudToolClient> client,
                                                 VezivudMCPAuthority authority,
                                                 std::shared_ptr<VezivudAdmission> admission, QString workspace,
                                                 QString receipts, QString id, QString lease, Network network)
    : client_(std::move(client)),
      authority_(std::move(authority)),
      admission_(VezivudAdmission::make({admission, authority_.revocation})),
      workspace_(std::move(workspace)),
      receipts_(std::move(receipts)),
      id_(std::move(id)),
      lease_(std::move(lease)),
      origin_(std::move(network.origin)),
      trustedCertificates_(std::move(network.trustedCertificates)) {
  keepTlsLibraryThroughExit();  // done before main already; the call keeps the guard linked in
  // A supplied makeNetwork must return a manager, since it is used at once. The settings below
  // apply to either kind.
  network_ = network.makeNetwork ? network.makeNetwork() : new QNetworkAccessManager;
  // Cookies, cache and proxy are switched off so that an upload depends on its request alone. With
  // manual redirects a 3xx comes back as the reply and fails the status check in upload, instead
  // of leading the bearer token to another address.
  network_->setCookieJar(new NullCookieJar);
  network_->setCache(nullptr);
  network_->setProxy(QNetworkProxy::NoProxy);
  network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  network_->setStrictTransportSecurityEnabled(false);
}

NativeChatFilePublisher::~NativeChatFilePublisher() {
  // Never deleted inside one of its replies' signals.
  if (network_) network_->deleteLater();
}

// The receipt is written and synced on a worker; the tool's answer waits for
// it. Made outside any coroutine (GCC 12 miscompiles captures of lambdas made
// inside one).
QCoro::Task<> NativeChatFilePublisher::retainInBackground(QByteArray bytes, QString path) {
  return callInBackground([bytes = std::move(bytes), path = std::move(path)] { retain(bytes, path); });
}

// Leaves the receipt at path with exactly these bytes, or throws. Running it again with the same
// bytes succeeds, which lets a publish be repeated; different bytes under the same name fail and
// the stored receipt stays.
void NativeChatFilePublisher::retain(const QByteArray& bytes, const QString& path) {
  const QFileInfo info(path);
  const QString folder = info.path();
  makePrivateDirectories(folder);
  struct stat folderInfo {};
  // lstat does not follow links, so a link in the folder's place fails the directory test. The
  // folder must belong to this user and grant nothing to others: mode 0700 passes, while 0750
  // leaves 050 after the mask and fails.
  require(::lstat(QFile::encodeName(folder).constData(), &folderInfo) == 0 && S_ISDIR(folderInfo.st_mode) &&
          folderInfo.st_uid == ::getuid() && (folderInfo.st_mode & 077) == 0);
  WriteOnce::Outcome outcome;
  try {
    outcome = WriteOnce::publish(folder, info.fileName(), bytes);
  } catch (const std::system_error&) {
    throw VezivudMCPError::invalidResponse();
  }
  if (outcome == WriteOnce::Outcome::created) return;
  // A repeat: the receipt stands only when it says exactly the same.
  const PrivateFile existing = PrivateFile::read(path, maximumReceiptBytes);
  require(existing.status == PrivateFile::Status::Read && existing.bytes == bytes);
}

// Works in a fixed order: check the arguments, read and hash the file, write the intent receipt,
// ask for the task's status, prepare, and then either verify a file already published or upload
// it. The arguments come by value because the coroutine outlives the call that started it.
QCoro::Task<QJsonObject> NativeChatFilePublisher::publish(QJsonObject arguments) {
  // No co_await lies between this test and BusyScope below, so two calls on one thread cannot both
  // get past it. The second throws; it is not queued.
  require(!busy_ && !arguments.isEmpty());
  const QJsonValue id = arguments.value(QStringLiteral("id"));
  const QJsonValue lease = arguments.value(QStringLiteral("lease"));
  require(id.isString() && id.toString() == id_ && lease.isString() && lease.toString() == lease_);
  const QJsonValue fileIDValue = arguments.value(QStringLiteral("file_id"));
  // The file id becomes part of two receipt names and of the upload path, so nothing but a strict
  // UUID may pass.
  require(fileIDValue.isString() && isStrictUuid(fileIDValue.toString()));
  const QString fileID = fileIDValue.toString();

  const QJsonValue localPath = arguments.value(QStringLiteral("local_path"));
  // Faults in the path throw an input error of their own, distinct from the invalidResponse that
  // require throws.
  if (!localPath.isString()) throw NativeWorkspaceInputError::fileReference();
  const std::optional<QString> resolved = NativeWorkspaceFileReference::resolve(localPath.toString(), workspace_);
  if (!resolved) throw NativeWorkspaceInputError::fileReference();

  // Keeps the publisher alive across the waits. It is declared before busy, so it is destroyed
  // after it, and the flag is cleared while the object still exists.
  std::shared_ptr<NativeChatFilePublisher> self = shared_from_this();
  BusyScope busy(busy_);
  admission_->check();
  // The worker gets copies and no pointer to the publisher, because a read that was given up on
  // may still be running after this object is gone.
  const QString path = *resolved;
  const QString workspace = workspace_;
  // Looked at, read and hashed off this thread and within the volume's
  // bound: a volume whose daemon stopped answering would hold the window,
  // and a file of many megabytes would stop it for its digest as for its
  // read. A read given up on ends by itself, its bytes dropped.
  struct Taken {
    QByteArray bytes;
    QString checksum;
  };
  const std::chrono::milliseconds limit =
      volumeWatch_.answerLimit ? volumeWatch_.answerLimit() : defaultVolumeAnswerLimit;
  QCoro::Task<std::optional<Taken>> reading = callInBackgroundWithin([path, workspace] {
    // Checked before the file is opened, since opening a pipe could block. Links, files with a
    // second hard link and empty files are refused; a second link would mean the same content also
    // lives under another name.
    struct stat found {};
    if (::lstat(QFile::encodeName(path).constData(), &found) != 0 || !S_ISREG(found.st_mode) ||
        found.st_nlink != 1 || found.st_size < 1) {
      throw NativeWorkspaceInputError::fileReference();
    }
    QByteArray bytes = read(path, workspace, false);
    // Checksum, size and upload body all come from this one read, so a later change to the file
    // cannot make them disagree.
    QString checksum = sha256Hex(bytes);
    return Taken{std::move(bytes), std::move(checksum)};
  }, limit);
  const std::optional<Taken> answered = co_await std::move(reading);
  // No value means the limit passed. No receipt has been written and the service has not been
  // called yet, so a second attempt starts from the beginning.
  if (!answered) {
    if (volumeWatch_.unanswering) volumeWatch_.unanswering(workspace);
    throw NativeWorkspaceInputError::sentence(QStringLiteral(
        "The local workspace is not answering. Sylvarin is attaching it again; publish the file once more in a moment."));
  }
  const Taken& taken = *answered;
  const QByteArray& bytes = taken.bytes;
  // Access may have been revoked during the wait. The check is repeated after waits for this
  // reason, before the next step has any effect.
  admission_->check();

  const QJsonValue nameValue = arguments.value(QStringLiteral("name"));
  const QJsonValue messageValue = arguments.value(QStringLiteral("message"));
  // A missing or non-string name falls back to the file's own name, and such a message becomes
  // empty. An empty name that was given as a string is not replaced and fails below.
  const QString name = nameValue.isString() ? nameValue.toString() : QFileInfo(path).fileName();
  const QString message = messageValue.isString() ? messageValue.toString() : QString();
  // The name must be one path component with something visible in it. Trimming serves the test
  // only, and surrounding spaces are kept. The message is limited in length alone, so it may hold
  // line breaks.
  require(!name.trimmed().isEmpty() && scalarCount(name) <= maximumNameScalars && !name.contains(u'/') &&
          !name.contains(u'\\') && !hasControl(name) && scalarCount(message) <= maximumMessageScalars);
  const QString& checksum = taken.checksum;
  const qint64 size = bytes.size();

  // The same object is written as the receipt and sent to the service, so the receipt records
  // exactly what was asked for.
  const QJsonObject intent{
      {QStringLiteral("file_id"), fileID}, {QStringLiteral("id"), id_},     {QStringLiteral("lease"), lease_},
      {QStringLiteral("message"), message}, {QStringLiteral("name"), name}, {QStringLiteral("sha256"), checksum},
      {QStringLiteral("size"), size},
  };
  {
    // On disk before the service hears of the file. A repeat with the same file id must match in
    // every field: with a changed message the bytes differ, and retain throws here.
    QCoro::Task<> retaining = retainInBackground(compact(intent), receipts_ + QStringLiteral("/file-") + fileID +
                                                                     QStringLiteral(".json"));
    co_await std::move(retaining);
  }
  admission_->check();

  QCoro::Task<> checking = status();
  co_await std::move(checking);
  QCoro::Task<VezivudMCPResult> preparing =
      client_->tool(QStringLiteral("vezivud_prepare_chat_file"), intent, authority_, admission_);
  const QJsonObject prepared = (co_await std::move(preparing)).structured();

  const QJsonValue published = prepared.value(QStringLiteral("published"));
  // A missing value is not a bool and fails, so it cannot be taken for "not published yet".
  require(published.isBool());
  const QString receipt = receipts_ + QStringLiteral("/published-") + fileID + QStringLiteral(".json");
  // The service already holds the file, as it may on a repeat. The reply gets the same
  // verification and receipt as an upload, but no bytes are sent.
  if (published.toBool()) {
    const QJsonObject result = verify(prepared, fileID, name, size, checksum);
    QCoro::Task<> retaining = retainInBackground(compact(result), receipt);
    co_await std::move(retaining);
    co_return result;
  }
  // Must come before the request is built: the lines below take the address and the token from the
  // reply without testing them again.
  checkUploadTarget(prepared, fileID);
  // Preparing involved a wait, so the task must still be running before the file leaves.
  QCoro::Task<> again = status();
  co_await std::move(again);
  admission_->check();

  QNetworkRequest request =
      guardedRequest(QUrl(prepared.value(QStringLiteral("upload_url")).toString(), QUrl::StrictMode),
                     trustedCertificates_);
  request.setTransferTimeout(transferTimeoutMilliseconds);
  // Only the authorization value is copied from the reply. The content type was already required
  // to equal the constant set here.
  const QJsonObject headers = prepared.value(QStringLiteral("upload_headers")).toObject();
  request.setRawHeader("Authorization", headers.value(QStringLiteral("Authorization")).toString().toUtf8());
  request.setRawHeader("Content-Type", octetStream.toUtf8());
  request.setRawHeader("Accept", "application/json");
  QCoro::Task<QJsonObject> uploading = upload(request, bytes, fileID, name, size, checksum);
  QJsonObject result = co_await std::move(uploading);
  co_return result;
}

void NativeChatFilePublisher::checkUploadTarget(const QJsonObject& reply, const QString& fileID) const {
  const QJsonValue address = reply.value(QStringLiteral("upload_url"));
  require(address.isString());
  const QUrl url(address.toString(), QUrl::StrictMode);
  // port(443) fills in the default, so an address without a port and one with ":443" compare
  // equal. The path is compared in encoded form, where an escape such as "%2F" stays visible and
  // cannot pass for a slash.
  require(url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty() &&
          url.host() == origin_.host() && url.port(443) == origin_.port(443) && url.userName().isEmpty() &&
          url.password().isEmpty() && !url.hasQuery() && !url.hasFragment() &&
          url.path(QUrl::FullyEncoded) == QStringLiteral("/api/chat-files/") + id_ + u'/' + fileID);

  const QJsonValue headersValue = reply.value(QStringLiteral("upload_headers"));
  require(headersValue.isObject());
  const QJsonObject headers = headersValue.toObject();
  // Two entries with both names present rule out any further header. The string test matters
  // because toString turns other types into an empty string.
  require(headers.size() == 2 && headers.contains(QStringLiteral("Authorization")) &&
          headers.contains(QStringLiteral("Content-Type")));
  for (auto it = headers.begin(); it != headers.end(); ++it) require(it.value().isString());
  const QString authorization = headers.value(QStringLiteral("Authorization")).toString();
  // The size is counted in UTF-8 bytes, as the header is sent. A line break in the value could
  // start another header.
  require(authorization.startsWith(QStringLiteral("Bearer ") + tokenPrefix()) &&
          authorization.toUtf8().size() <= maximumReceiptBytes && !authorization.contains(u'\r') &&
          !authorization.contains(u'\n'));
  require(headers.value(QStringLiteral("Content-Type")).toString() == octetStream);
}

// Returns only while the task is running and carries no message; a non-empty message stops the
// publish even in the running state. Both cases throw reconnect, not invalidResponse.
QCoro::Task<> NativeChatFilePublisher::status() {
  admission_->check();
  QCoro::Task<VezivudMCPResult> calling =
      client_->tool(QStringLiteral("vezivud_task_status"), statusArguments(id_, lease_), authority_, admission_);
  const QJsonObject reply = (co_await std::move(calling)).structured();
  const QJsonValue state = reply.value(QStringLiteral("state"));
  const QJsonValue message = reply.value(QStringLiteral("message"));
  if (!state.isString() || state.toString() != QStringLiteral("running") ||
      (message.isString() && !message.toString().isEmpty())) {
    throw VezivudMCPError::reconnect();
  }
}

// Sends the body, waits for the status, reads a bounded reply, verifies it and stores the receipt.
// Parameters are taken by value because they must last across the waits.
QCoro::Task<QJsonObject> NativeChatFilePublisher::upload(QNetworkRequest request, QByteArray body, QString identity,
                                                         QString name, qint64 size, QString checksum) {
  admission_->check();
  // Sent once: a connection that closes before the answer is a failure to
  // report, never a reason to send the file again unasked.
  request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
  // Without this Qt may buffer a sequential body in full before sending it. The explicit content
  // length set above is what makes unbuffered sending possible.
  request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
  auto* stream = new OneShotBody(std::move(body));
  QNetworkReply* reply = network_->put(request, stream);
  stream->setParent(reply);
  // The reply can be deleted while the coroutine is suspended, so live is tested after each wait
  // on it before reply is used again.
  QPointer<QNetworkReply> live(reply);
  TransferGuard guard(reply);

  // Revocation may come from any thread; the transfer ends on this one.
  auto revoked = std::make_shared<std::atomic<bool>>(false);
  // The callback may run after this coroutine has ended, so it shares ownership of the flag and
  // holds a weak pointer instead of references to locals. The flag is set at once; the abort
  // follows from the event loop.
  const std::optional<QUuid> key = admission_->observe([revoked, live] {
    revoked->store(true);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [live] {
          if (live && !live->isFinished()) live->abort();
        },
        Qt::QueuedConnection);
  });
  ObserverScope observing(admission_, key);
  // Without an observer a later revocation would go unnoticed, so the request already started is
  // aborted.
  if (!key) {
    reply->abort();
    throw VezivudMCPError::accountChanged();
  }
  auto deadlineHit = std::make_shared<bool>(false);
  QTimer deadline;
  deadline.setSingleShot(true);
  // The flag is set before abort, which can finish the reply immediately; otherwise the failure
  // would look like a plain cancellation.
  QObject::connect(&deadline, &QTimer::timeout, reply, [reply, deadlineHit] {
    *deadlineHit = true;
    reply->abort();
  });
  deadline.start(deadlineMilliseconds);

  // Picks the reason to report, revocation first: an abort also leaves an error on the reply,
  // which would hide the cause. A reply that is gone is ruled out before its error is read, and a
  // failure without an error code is reported as unknown.
  const auto failed = [&]() -> std::exception_ptr {
    if (revoked->load() || !admission_->isActive()) return std::make_exception_ptr(VezivudMCPError::accountChanged());
    if (!live) return std::make_exception_ptr(VezivudMCPError::accountChanged());
    const QNetworkReply::NetworkError code = reply->error();
    if (*deadlineHit || code == QNetworkReply::TimeoutError) return std::make_exception_ptr(TransportError::timedOut());
    return std::make_exception_ptr(
        TransportError(code == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : code, reply->errorString()));
  };

  // Ends as soon as the status is known, before the body is complete. A reply that finishes
  // without a status never got an answer and fails below.
  while (live && !reply->isFinished() && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
    co_await ReplyProgress(reply);
  }
  if (!live || revoked->load()) std::rethrow_exception(failed());
  const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!statusAttribute.isValid()) std::rethrow_exception(failed());
  const int code = statusAttribute.toInt();
  const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
  // An unsuitable reply is refused before its body is read. A reply that announces no length
  // passes here and is bounded by the loop below.
  require((code == 200 || code == 201) &&
          !(announced.isValid() && announced.toLongLong() > maximumReplyBytes) &&
          mediaType(reply->rawHeader("Content-Type")) == QStringLiteral("application/json"));

  QByteArray buffer;
  while (true) {
    const qint64 available = reply->bytesAvailable();
    if (available > 0) {
      // Tested before the bytes are added, so the buffer never grows past the limit.
      require(buffer.size() + available <= maximumReplyBytes);
      buffer += reply->read(available);
    }
    // A finished reply may still hold unread bytes, so both conditions are needed to end the loop.
    if (reply->isFinished() && reply->bytesAvailable() == 0) break;
    co_await ReplyProgress(reply);
    if (!live || revoked->load()) std::rethrow_exception(failed());
  }
  // A connection can break after a good status and part of the body, so the error is looked at
  // once more before parsing.
  if (reply->error() != QNetworkReply::NoError || revoked->load()) std::rethrow_exception(failed());

  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(buffer, &error);
  if (error.error != QJsonParseError::NoError) throw JsonError(error.errorString());
  require(document.isObject());
  // The receipt is written before the result is returned. If it cannot be stored, the publish
  // fails even though the service accepted the file.
  const QJsonObject result = verify(document.object(), identity, name, size, checksum);
  QCoro::Task<> retaining =
      retainInBackground(compact(result), receipts_ + QStringLiteral("/published-") + identity + QStringLiteral(".json"));
  co_await std::move(retaining);
  co_return result;
}

QJsonObject NativeChatFilePublisher::verify(const QJsonObject& reply, const QString& identity, const QString& name,
                                            qint64 size, const QString& checksum) const {
  const QJsonValue fileValue = reply.value(QStringLiteral("file"));
  require(fileValue.isObject());
  const QJsonObject file = fileValue.toObject();
  // All nine members must be present, but only id, work_id, name, size and sha256 are compared
  // below. The other four are passed on as they came, whatever their type.
  for (const char* key : {"id", "work_id", "message_id", "name", "extension", "size", "sha256", "kind", "created_at"}) {
    require(file.contains(QLatin1String(key)));
  }
  const QJsonValue fileID = file.value(QStringLiteral("id"));
  const QJsonValue work = file.value(QStringLiteral("work_id"));
  const QJsonValue fileName = file.value(QStringLiteral("name"));
  const QJsonValue digest = file.value(QStringLiteral("sha256"));
  // A size that does not convert to an integer gives no value and fails the comparison below.
  const std::optional<std::int64_t> fileSize = vezivudInteger(file.value(QStringLiteral("size")));
  require(fileID.isString() && fileID.toString() == identity);
  require(work.isString() && work.toString() == id_);
  require(fileName.isString() && sameText(fileName.toString(), name));
  require(fileSize && *fileSize == size);
  require(digest.isString() && digest.toString() == checksum);
  return verified(file);
}

}  // namespace sylvarin
