#pragma once

#include "cloud_test_support.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QCoreApplication>
#include <QElapsedTimer>

namespace sylvarin::testing {

// Scripted replies by request path and query, as sent: each request takes
// the next reply queued under its key; a key with nothing queued is a 404.
struct MailScript {
  FakeCloud fake;
  QHash<QString, QList<FakeResponse>> replies;
  QStringList seen;

  MailScript() {
    fake.signIn();
    fake.network->handler = [this](const SeenRequest& request) {
      const QUrl url = request.url();
      QString key = url.path(QUrl::FullyEncoded);
      if (url.hasQuery()) key += u'?' + url.query(QUrl::FullyEncoded);
      seen.append(key);
      QList<FakeResponse>& queue = replies[key];
      if (queue.isEmpty()) return FakeResponse::json(404, R"({"error":"Not scripted."})");
      return queue.takeFirst();
    };
  }
  void add(const QString& key, const QJsonObject& body, bool hold = false) {
    FakeResponse r = FakeResponse::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
    r.hold = hold;
    replies[key].append(r);
  }
  void addRaw(const QString& key, int status, const QByteArray& body) { replies[key].append(FakeResponse::json(status, body)); }
};

// Runs the event loop until `done` holds or the time is up.
template <typename Predicate>
bool spinUntil(Predicate done, int milliseconds = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

}  // namespace sylvarin::testing
