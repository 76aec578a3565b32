/*
 * Answers Qt network requests from a test's handler, without a socket. createRequest records the
 * request, makes a reply and asks the handler, whose answer is applied at once or, if held, waits
 * for releaseHeld. Either way the reply finishes through a zero timer, so the caller has time to
 * connect its signals and an event loop must run.
 */
#include "fake_network.h"

#include <QMetaObject>
#include <QTimer>

#include <cstring>

namespace sylvarin::testing {

QNetworkReply* FakeNetwork::createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) {
  SeenRequest seen;
  seen.verb = op == CustomOperation ? request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray()
                                    : QByteArray("GET");
  seen.request = request;
  if (data) seen.body = data->readAll();
  requests.append(seen);
  auto* reply = new FakeReply(request, seen.verb, this);
  const FakeResponse response = handler(seen);
  if (response.hold) {
    held_.append(reply);
  } else {
    reply->respond(response);
  }
  return reply;
}

void FakeNetwork::releaseHeld(FakeResponse response) {
  while (!held_.isEmpty()) {
    // Replies are held by QPointer, so one the client has deleted reads as null and is skipped.
    // One call finishes at most one reply, and with none left it does nothing.
    QPointer<FakeReply> reply = held_.takeFirst();
    if (!reply) continue;
    response.hold = false;
    reply->respond(response);
    return;
  }
}

qsizetype FakeNetwork::heldCount() const {
  qsizetype n = 0;
  for (const auto& reply : held_) n += reply ? 1 : 0;
  return n;
}

FakeReply::FakeReply(const QNetworkRequest& request, QByteArray verb, QObject* parent) : QNetworkReply(parent) {
  setRequest(request);
  setUrl(request.url());
  setOperation(QNetworkAccessManager::CustomOperation);
  setAttribute(QNetworkRequest::CustomVerbAttribute, verb);
  open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void FakeReply::respond(const FakeResponse& response) {
  // Without a status there is no HTTP reply at all: the status attribute stays unset and only the
  // transport error is reported.
  if (!response.status) {
    setError(QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused"));
    finishLater();
    return;
  }
  setAttribute(QNetworkRequest::HttpStatusCodeAttribute, *response.status);
  QByteArray cookies;
  for (const auto& [name, value] : response.headers) {
    if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0) {
      // Qt joins several Set-Cookie lines with a line feed.
      if (!cookies.isEmpty()) cookies.append('\n');
      cookies.append(value);
    } else {
      setRawHeader(name, value);
    }
  }
  if (!cookies.isEmpty()) setRawHeader("Set-Cookie", cookies);
  // Qt flags 4xx and 5xx as errors while keeping status and body.
  if (*response.status == 401) setError(QNetworkReply::AuthenticationRequiredError, QStringLiteral("401"));
  else if (*response.status == 404) setError(QNetworkReply::ContentNotFoundError, QStringLiteral("404"));
  else if (*response.status == 409) setError(QNetworkReply::ContentConflictError, QStringLiteral("409"));
  else if (*response.status >= 500) setError(QNetworkReply::InternalServerError, QStringLiteral("500"));
  else if (*response.status >= 400) setError(QNetworkReply::UnknownContentError, QStringLiteral("4xx"));
  body_ = response.body;
  finishLater();
}

void FakeReply::finishLater() {
  QTimer::singleShot(0, this, [this] {
    // An abort may come before the timer fires and has then already emitted finished(); this check
    // prevents a second one. With `this` as context, Qt drops the call if the reply is deleted.
    if (isFinished()) return;
    setFinished(true);
    if (!body_.isEmpty()) emit readyRead();
    emit finished();
  });
}

void FakeReply::abort() {
  if (isFinished()) return;
  setError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
  setFinished(true);
  emit finished();
}

qint64 FakeReply::readData(char* data, qint64 maximum) {
  const qint64 n = std::min<qint64>(maximum, body_.size() - offset_);
  // Before the end 0 means "nothing yet"; -1 means the end of the stream. A finished 10-byte body
  // read 4 at a time gives 4, 4, 2, then -1.
  if (n <= 0) return isFinished() ? -1 : 0;
  std::memcpy(data, body_.constData() + offset_, size_t(n));
  offset_ += n;
  return n;
}

}  // namespace sylvarin::testing
