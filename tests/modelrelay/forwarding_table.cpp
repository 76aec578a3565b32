#include "forwarding_table.h"

#include "platform/run_sync.h"
#include "stand_in_model.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace sylvarin::testing {

namespace {

// Also a marker in the table: a row whose reply equals this is compared byte for byte, the others
// only by how they begin and end.
const QByteArray failureReply = "HTTP/1.1 502 Model unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Each line in `headers` must bring its own CRLF, because the last CRLF added here is the blank
// line that ends the head.
QByteArray head(const LocalModelEndpoint& endpoint, const QByteArray& requestLine, const QByteArray& headers = {}) {
  return requestLine + "\r\nHost: 127.0.0.1:" + QByteArray::number(endpoint.url.port()) +
         "\r\nAuthorization: Bearer " + endpoint.key.toUtf8() + "\r\n" + headers + "\r\n";
}

// The body of a chunked reply.
QByteArray dechunked(const QByteArray& reply) {
  qsizetype at = reply.indexOf("\r\n\r\n");
  // Without a complete head there is no body to read, so the result is empty.
  if (at < 0) return {};
  at += 4;
  QByteArray body;
  while (at < reply.size()) {
    const qsizetype line = reply.indexOf("\r\n", at);
    if (line < 0) break;
    bool ok = false;
    // Chunk sizes are hexadecimal: "1a" means 26 bytes.
    const qsizetype size = reply.mid(at, line - at).toLongLong(&ok, 16);
    // Size 0 is the closing chunk. A size that doesn't parse ends the loop too, and what was
    // gathered so far is returned.
    if (!ok || size == 0) break;
    body += reply.mid(line + 2, size);
    // Steps over the size line's CRLF, the data and the CRLF after it. With
    // "5\r\nhello\r\n0\r\n\r\n" read from 0, line is 1 and at becomes 1 + 2 + 5 + 2 = 10, the "0"
    // of the closing chunk.
    at = line + 2 + size + 2;
  }
  return body;
}

}  // namespace

QByteArray modelsRequest(const LocalModelEndpoint& endpoint) { return head(endpoint, "GET /v1/models HTTP/1.1"); }

QByteArray chatRequest(const LocalModelEndpoint& endpoint, const QByteArray& body) {
  return head(endpoint, "POST /v1/chat/completions HTTP/1.1",
              "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n") +
         body;
}

void runForwardingTable(StandInModel& model, const VextrelBridgeSettings& settings, const BridgeStart& start,
                        bool guarded) {
  struct Row {
    const char* name;
    bool post;
    QJsonObject answer;  // the provider's scripted answer
    int status;          // recorded as the latest upstream status
    QByteArray reply;    // the start of the reply, or the whole failure reply
    QByteArray body;     // found in the relayed body
    bool guardFailed;    // the exchange was reported to the guard as failed
    QString reason;      // ... with this reason for the owner
  };
  const auto json = [](int status, const char* message) {
    return QJsonObject{{"status", status}, {"json", QJsonObject{{"error", QJsonObject{{"message", message}}}}}};
  };
  const QByteArray listed = "HTTP/1.1 %1 Model response\r\nContent-Type: application/json\r\n";
  // Works on a copy, since QByteArray::replace changes the array it is called on.
  const auto relayed = [&](int status) { return QByteArray(listed).replace("%1", QByteArray::number(status)); };
  // The last row differs from the other failures: its 200 head and first text are already with the
  // client when the error event comes, so the reply can't become the failure reply and only the
  // guard tells of it. The line break in the provider's message turns into a space in the reason.
  const Row rows[] = {
      {"a GET answered 200 is relayed", false, json(200, "the list"), 200, relayed(200), "the list", false, {}},
      {"a GET answered 404 is relayed with its status", false, json(404, "no list here"), 404, relayed(404),
       "no list here", false, {}},
      {"a GET answered 503 is relayed with its status", false, json(503, "busy"), 503, relayed(503), "busy", false, {}},
      {"a POST answered 200 streams its events", true, QJsonObject{{"text", "streamed"}}, 200,
       "HTTP/1.1 200 Model response\r\nContent-Type: text/event-stream", "streamed", false, {}},
      {"a POST answered 500 records lastUpstreamStatus 500", true, json(500, "x"), 500, failureReply, {}, true,
       "The model service refused the request (HTTP 500): x"},
      {"a POST answered 429 records lastUpstreamStatus 429", true, json(429, "slow down"), 429, failureReply, {}, true,
       "The model service refused the request (HTTP 429): slow down"},
      {"a POST answered 401 records lastUpstreamStatus 401", true, json(401, "bad key"), 401, failureReply, {}, true,
       "The model service refused the request (HTTP 401): bad key"},
      {"a POST answered 400 records lastUpstreamStatus 400", true, json(400, "bad request"), 400, failureReply, {},
       true, "The model service refused the request (HTTP 400): bad request"},
      {"a POST refused without a message is reported with its status", true,
       QJsonObject{{"status", 503}, {"json", QJsonObject{{"detail", QJsonValue::Null}}}}, 503, failureReply, {}, true,
       "The model service refused the request (HTTP 503)."},
      {"a POST refused by a gateway's HTML page is reported with its status", true,
       QJsonObject{{"status", 502}, {"contentType", "text/html"}, {"body", "<html><p>Bad gateway</p></html>"}}, 502,
       failureReply, {}, true, "The model service refused the request (HTTP 502)."},
      {"a POST refused in plain text is reported with its status", true,
       QJsonObject{{"status", 429}, {"contentType", "text/plain"}, {"body", "Too many requests\n"}}, 429, failureReply,
       {}, true, "The model service refused the request (HTTP 429)."},
      {"a POST whose stream ends with an error event is reported in the provider's words", true,
       QJsonObject{{"text", "Let me"}, {"error", QJsonObject{{"message", "Overloaded,\ntry later."}, {"code", "overloaded"}}}},
       200, "HTTP/1.1 200 Model response\r\nContent-Type: text/event-stream", "Overloaded", true,
       "The model service ended its answer with an error: Overloaded, try later."},
  };
  // With a guard, each row needs a bridge of its own: a failed exchange
  // deactivates the guard.
  std::unique_ptr<VextrelBridge> shared;
  // Stays default-constructed in a guarded run, where each row replaces its copy with the endpoint
  // of its own bridge.
  LocalModelEndpoint sharedEndpoint;
  if (!guarded) {
    shared = std::make_unique<VextrelBridge>(settings);
    sharedEndpoint = start(*shared, nullptr);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<VextrelBridge> own;
    std::shared_ptr<ModelContextGuard> guard;
    LocalModelEndpoint endpoint = sharedEndpoint;
    if (guarded) {
      own = std::make_unique<VextrelBridge>(settings);
      guard = std::make_shared<ModelContextGuard>(model.model());
      endpoint = start(*own, guard);
    }
    VextrelBridge& bridge = guarded ? *own : *shared;
    model.setScript(QJsonArray{row.answer});
    // Names the same model that the guard is made for.
    const QByteArray body = QJsonDocument(QJsonObject{{"model", model.model()},
                                                      {"stream", true},
                                                      {"messages", QJsonArray{QJsonObject{{"role", "user"},
                                                                                          {"content", "hi"}}}}})
                                .toJson(QJsonDocument::Compact);
    const RawExchange exchange = rawExchange(quint16(endpoint.url.port()),
                                             {row.post ? chatRequest(endpoint, body) : modelsRequest(endpoint)});
    if (row.reply == failureReply) {
      EXPECT_EQ(exchange.received, failureReply);
    } else {
      EXPECT_TRUE(exchange.received.startsWith(row.reply)) << exchange.received.left(120).toStdString();
      // The closing chunk shows that the relay ended in order; a reply cut off midway would lack
      // it.
      EXPECT_TRUE(exchange.received.endsWith("\r\n0\r\n\r\n")) << "the whole reply";
      // Chunk boundaries may fall inside the expected text, so it is searched for only after the
      // chunks are joined.
      EXPECT_TRUE(dechunked(exchange.received).contains(row.body));
    }
    // Has to be read before the follow-up request below, whose own 200 would become the latest
    // status.
    EXPECT_EQ(runSync(bridge.failureMetadata()).value("upstream_status"), row.status);
    if (guard) {
      EXPECT_EQ(guard->upstreamFailed(), row.guardFailed);
      EXPECT_EQ(guard->upstreamReason().toStdString(), row.reason.toStdString());
    }
    // The upstream serves the next request all the same.
    const RawExchange next = rawExchange(quint16(endpoint.url.port()), {modelsRequest(endpoint)});
    EXPECT_TRUE(next.received.startsWith("HTTP/1.1 200 Model response")) << next.received.left(120).toStdString();
    // The row's bridge is stopped while it still exists; `own` is destroyed at the end of this
    // pass.
    if (own) runSync(own->stop(), std::chrono::seconds(60));
  }
  if (shared) runSync(shared->stop(), std::chrono::seconds(60));
}

}  // namespace sylvarin::testing
