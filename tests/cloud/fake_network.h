#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <functional>
#include <optional>
#include <utility>

namespace sylvarin::testing {

// What a fake reply answers with. `status` none means a transport failure.
struct FakeResponse {
  std::optional<int> status = 200;
  QByteArray body;
  QList<std::pair<QByteArray, QByteArray>> headers;
  // Held replies finish only when the test releases them.
  bool hold = false;

  static FakeResponse json(int status, const QByteArray& body) { return {status, body, {}, false}; }
  void add(const QByteArray& name, const QByteArray& value) { headers.append(std::pair(name, value)); }
};

struct SeenRequest {
  QByteArray verb;
  QNetworkRequest request;
  QByteArray body;
  QUrl url() const { return request.url(); }
  bool has(const char* name) const { return request.hasRawHeader(name); }
  QByteArray header(const char* name) const { return request.rawHeader(name); }
};

class FakeReply;

// A network manager whose replies are made by a handler, so tests see every
// request exactly as Qt would send it and answer with any status, header or
// failure.
class FakeNetwork : public QNetworkAccessManager {
 public:
  using Handler = std::function<FakeResponse(const SeenRequest&)>;
  Handler handler = [](const SeenRequest&) { return FakeResponse::json(200, "{}"); };
  QList<SeenRequest> requests;

  // Finishes the oldest held reply with `response`.
  void releaseHeld(FakeResponse response);
  qsizetype heldCount() const;

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override;

 private:
  QList<QPointer<FakeReply>> held_;
};

class FakeReply : public QNetworkReply {
 public:
  FakeReply(const QNetworkRequest& request, QByteArray verb, QObject* parent);
  void respond(const FakeResponse& response);
  void abort() override;
  qint64 bytesAvailable() const override { return body_.size() - offset_ + QNetworkReply::bytesAvailable(); }
  bool isSequential() const override { return true; }

 protected:
  qint64 readData(char* data, qint64 maximum) override;

 private:
  void finishLater();
  QByteArray body_;
  qint64 offset_ = 0;
};

}  // namespace sylvarin::testing
