/*
 * Checks how HTTP responses are read, first on bare bytes and then over real sockets. A table of
 * raw responses goes straight into HTTPResponseReader, cut in different places, and the outcome
 * must not depend on the cuts. The later tests queue answers in a scripted loopback server, send
 * requests through a new relay per run, and fold the relay's frames into one outcome. They compare
 * that outcome, and the server's counts of connections and requests, with what the response's
 * framing allows. Kept connections carry over from one run to the next within a test, so the order
 * of runs and of queued answers matters.
 */
#include "cloud/voza_error.h"
#include "modelrelay/http_model_relay.h"
#include "modelrelay/http_response_reader.h"
#include "platform/cancellation_token.h"
#include "platform/run_sync.h"
#include "relay_test_support.h"
#include "stand_in_model.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace sylvarin {
namespace {

using Step = HTTPResponseReader::Step;

struct Read {
  Step step = Step::more;
  QByteArray body;
  bool reusable = false;
  int status = 0;
};

// Reads `bytes` in the given pieces, then (if `close`) the connection's end.
Read readInPieces(const QByteArray& bytes, const QList<qsizetype>& cuts, bool close) {
  HTTPResponseReader reader;
  Read out;
  qsizetype at = 0;
  // Cuts are offsets from the start, in ascending order and no greater than the size. With ten
  // bytes, cuts of 3 and 7 give the pieces 0 to 2, 3 to 6 and 7 to 9.
  for (const qsizetype cut : cuts) {
    // The step returned here is dropped, so a reader that has already completed or failed is still
    // fed the later pieces and must keep its outcome. The body gathers in the same array across
    // calls.
    reader.read(QByteArrayView(bytes).sliced(at, cut - at), out.body);
    at = cut;
  }
  // The remainder is empty when the last cut equals the size; the reader then has to report its
  // state without new bytes.
  out.step = reader.read(QByteArrayView(bytes).sliced(at), out.body);
  // The end of the connection decides the final step: a body without a stated length becomes
  // complete here, while one short of its length or its last chunk becomes failed.
  if (close) out.step = reader.closed();
  // Asked last, because bytes after the response or the connection's end can still rule out reuse.
  out.reusable = reader.reusable();
  out.status = reader.status();
  return out;
}

const char* stepName(Step step) {
  return step == Step::more ? "more" : step == Step::complete ? "complete" : "failed";
}

// One response and its expected outcome. For a failed row, body is the most that may have been
// handed out before the failure, not an exact expectation.
struct ReaderRow {
  const char* name;
  QByteArray bytes;
  bool close;  // the connection ends after the bytes
  Step step;
  QByteArray body;
  bool reusable;
};

// Sizes in chunk lines are hexadecimal, so "a" in the row closed mid-chunk promises ten bytes and
// only five arrive. The row with 101 fields counts the Content-Type already in the shared prefix
// plus 100 repeated ones. Completion and reuse are separate results: a response followed by stray
// bytes is complete, yet its connection must not be used again.
QList<ReaderRow> readerRows() {
  // This head already ends with its blank line, so rows append chunks directly.
  const QByteArray chunked = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  // This head is left open: rows add further fields and must supply the blank line themselves. A
  // lone line end after it therefore closes the head with no length stated, which makes the body
  // run to the connection's end.
  const QByteArray json = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  return {
      {"length", json + "Content-Length: 5\r\n\r\nhello", false, Step::complete, "hello", true},
      {"length of zero", json + "Content-Length: 0\r\n\r\n", false, Step::complete, "", true},
      {"chunked with an extension and a trailer",
       chunked + "5;name=\"v;x\"\r\nhello\r\n6 ; ext\r\n world\r\n0\r\nX-Trailer: t\r\nY: u\r\n\r\n", false,
       Step::complete, "hello world", true},
      {"chunk sizes in upper-case hex", chunked + "A\r\n0123456789\r\n0\r\n\r\n", false, Step::complete, "0123456789",
       true},
      {"bare line feeds", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n", false, Step::complete, "abc",
       true},
      {"field names in any case", "HTTP/1.1 200 OK\r\ntransfer-ENCODING: Chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", false,
       Step::complete, "x", true},
      {"to the connection's end", json + "\r\nall of it", true, Step::complete, "all of it", false},
      {"to the end, not yet closed", json + "\r\npart", false, Step::more, "part", false},
      {"Connection: close", json + "Connection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok", false,
       Step::complete, "ok", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, Step::complete, "ok", false},
      {"an interim 100 first", "HTTP/1.1 100 Continue\r\n\r\n" + json + "Content-Length: 1\r\n\r\n!", false,
       Step::complete, "!", true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, Step::complete, "", true},
      {"equal lengths twice", json + "Content-Length: 2\r\nContent-Length: 2, 2\r\n\r\nok", false, Step::complete,
       "ok", true},
      {"bytes after the end", json + "Content-Length: 2\r\n\r\nokHTTP/1.1", false, Step::complete, "ok", false},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", false, Step::complete, "x", true},
      // Failures.
      {"a bad chunk size", chunked + "zz\r\nhello\r\n0\r\n\r\n", false, Step::failed, "", false},
      {"a chunk size with junk after it", chunked + "5 x\r\nhello\r\n0\r\n\r\n", false, Step::failed, "", false},
      {"a negative chunk size", chunked + "-5\r\nhello\r\n0\r\n\r\n", false, Step::failed, "", false},
      {"a chunk size beyond any reply", chunked + "1000000000000000\r\n", false, Step::failed, "", false},
      {"chunk data without its line end", chunked + "5\r\nhelloXY\r\n0\r\n\r\n", false, Step::failed, "hello", false},
      {"an overlong chunk-size line", chunked + "5;" + QByteArray(2000, 'e') + "\r\nhello\r\n0\r\n\r\n", false,
       Step::failed, "", false},
      {"an oversized head", json + "X-Big: " + QByteArray(70'000, 'b') + "\r\n\r\n", false, Step::failed, "", false},
      {"an endless head", json + "X-Big: " + QByteArray(70'000, 'b'), false, Step::failed, "", false},
      {"101 fields", json + QByteArray("X: y\r\n").repeated(100) + "\r\n", false, Step::failed, "", false},
      {"oversized trailers", chunked + "0\r\nX: " + QByteArray(70'000, 't') + "\r\n\r\n", false, Step::failed, "",
       false},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, Step::failed, "", false},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", false, Step::failed, "", false},
      {"HTTP/2 in the status line", "HTTP/2 200\r\n\r\n", false, Step::failed, "", false},
      {"a field without a colon", json + "Content-Length 5\r\n\r\nhello", false, Step::failed, "", false},
      {"a space before the colon", json + "Content-Length : 5\r\n\r\nhello", false, Step::failed, "", false},
      {"a folded field", json + "X-A: 1\r\n 2\r\nContent-Length: 0\r\n\r\n", false, Step::failed, "", false},
      {"a carriage return inside a field", json + "X-A: 1\r2\r\nContent-Length: 0\r\n\r\n", false, Step::failed, "",
       false},
      {"both Transfer-Encoding and Content-Length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       Step::failed, "", false},
      {"two different lengths", json + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, Step::failed, "",
       false},
      {"a length that is not a number", json + "Content-Length: 0x10\r\n\r\n", false, Step::failed, "", false},
      {"a coding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
       Step::failed, "", false},
      {"101 Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, Step::failed, "", false},
      {"closed mid-body", json + "Content-Length: 10\r\n\r\nhello", true, Step::failed, "hello", false},
      {"closed mid-chunk", chunked + "a\r\nhello", true, Step::failed, "hello", false},
      {"closed before the last chunk", chunked + "5\r\nhello\r\n", true, Step::failed, "hello", false},
      {"closed in the trailers", chunked + "0\r\nX: y\r\n", true, Step::failed, "", false},
      {"closed in the head", json + "Content-Le", true, Step::failed, "", false},
      {"closed before anything", "", true, Step::failed, "", false},
  };
}

// Every response read whole, cut in two at every byte, and byte by byte,
// gives the same outcome and the same body.
TEST(HTTPResponseReader, EveryCaseReadsTheSameInAnyPieces) {
  for (const ReaderRow& row : readerRows()) {
    SCOPED_TRACE(row.name);
    const Read whole = readInPieces(row.bytes, {}, row.close);
    // One side is a std::string so that the names are compared as text and not as pointers.
    EXPECT_EQ(stepName(whole.step), std::string(stepName(row.step))) << row.name;
    if (row.step != Step::failed) {
      EXPECT_EQ(whole.body, row.body) << row.name;
    } else {
      // A failed row accepts any prefix of its body, the empty one included: for "hello" the
      // reader may have handed out nothing, "hel" or all of it.
      EXPECT_TRUE(row.body.startsWith(whole.body)) << row.name;
    }
    EXPECT_EQ(whole.reusable, row.reusable) << row.name;
    // The big rows are cut at a sample of places (each cut reads it whole).
    const qsizetype stride = row.bytes.size() > 4096 ? 997 : 1;
    // The first cut, at 0, puts an empty piece before the response, and a cut at the size puts one
    // after it. A stride of 997 over roughly 70,000 bytes makes about 71 cuts, where a stride of 1
    // would read the whole row some 70,000 times.
    for (qsizetype cut = 0; cut <= row.bytes.size(); cut += stride) {
      const Read split = readInPieces(row.bytes, {cut}, row.close);
      EXPECT_EQ(split.step, whole.step) << row.name << " cut at " << cut;
      // Stricter than the prefix check above: even when a response fails, the bytes handed out
      // before the failure must not depend on where the pieces were cut.
      EXPECT_EQ(split.body, whole.body) << row.name << " cut at " << cut;
      EXPECT_EQ(split.reusable, whole.reusable) << row.name << " cut at " << cut;
    }
    if (row.bytes.size() <= 4096) {
      QList<qsizetype> every;
      // Cuts run from 1 to the size less one, and the final read takes the last byte. Five bytes
      // give cuts 1 to 4 and so five pieces of one byte; an empty response gives no cuts and one
      // empty read.
      for (qsizetype i = 1; i < row.bytes.size(); ++i) every.append(i);
      const Read bytewise = readInPieces(row.bytes, every, row.close);
      EXPECT_EQ(bytewise.step, whole.step) << row.name << " byte by byte";
      EXPECT_EQ(bytewise.body, whole.body) << row.name << " byte by byte";
    }
  }
}

TEST(HTTPResponseReader, FieldsAreFoundInAnyCase) {
  HTTPResponseReader reader;
  QByteArray body;
  // The value has two spaces before it and one after it; the lookup below expects them trimmed,
  // with the space inside the value kept.
  reader.read("HTTP/1.1 429 Too Many\r\ncontent-TYPE:  application/json; charset=utf-8 \r\nContent-Length: 0\r\n\r\n",
              body);
  EXPECT_TRUE(reader.hasHead());
  EXPECT_EQ(reader.status(), 429);
  EXPECT_EQ(reader.field("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reader.fieldCount("CONTENT-type"), 1);
  // A null array tells a field that was not sent from one sent with an empty value, which isEmpty
  // could not do.
  EXPECT_TRUE(reader.field("Location").isNull());
  EXPECT_EQ(reader.contentLength(), 0);
}

// A loopback HTTP/1.1 service that answers each request (read to the end of
// its declared body) with the next scripted answer, written in its pieces a
// millisecond apart; over TLS with the stand-in's certificate when asked.
class ScriptedService : public QTcpServer {
 public:
  // The tests fill this by position, so the order of the members matters: {{}, false, true} means
  // no pieces, no close after them, and a drop. The close hangs on the last piece, so without
  // pieces closeAfter has no effect.
  struct Answer {
    QList<QByteArray> pieces;
    bool closeAfter = false;   // close the connection after the last piece
    bool dropUnanswered = false;  // close on the request without answering
  };

  explicit ScriptedService(bool tls = false) : tls_(tls) {
    if (tls_) {
      const QString folder = QFileInfo(testing::StandInModel::authorityFile()).absolutePath();
      // An unreadable file gives a null certificate here instead of an access past the end of the
      // list, and the TLS rows then fail in the handshake.
      certificate_ = QSslCertificate::fromPath(folder + "/server.pem").value(0);
      QFile keyFile(folder + "/server-key.pem");
      // The algorithm is fixed, so the key file must hold an elliptic-curve key; another kind
      // would load as a null key.
      if (keyFile.open(QIODevice::ReadOnly)) key_ = QSslKey(keyFile.readAll(), QSsl::Ec);
    }
    listen(QHostAddress::Any, 0);
  }

  // Answers are taken from the front, one for each request read whole, whichever connection it
  // came on. A request sent again on a new connection therefore gets the next answer.
  QList<Answer> script;
  // Counted on acceptance, before any TLS handshake, so a refused service can show a connection
  // but no request.
  int connections = 0;
  int requests = 0;

 protected:
  // Takes over each accepted descriptor itself, so the sockets do not pass through QTcpServer's
  // queue of pending connections.
  void incomingConnection(qintptr descriptor) override {
    ++connections;
    QTcpSocket* socket = nullptr;
    if (tls_) {
      auto* secure = new QSslSocket(this);
      secure->setSocketDescriptor(descriptor);
      // The certificate and key must be in place before startServerEncryption, since the handshake
      // presents them.
      secure->setLocalCertificate(certificate_);
      secure->setPrivateKey(key_);
      secure->startServerEncryption();
      // From here TLS and plain connections are handled alike, because readyRead on the secure
      // socket delivers decrypted bytes.
      socket = secure;
    } else {
      socket = new QTcpSocket(this);
      socket->setSocketDescriptor(descriptor);
    }
    // Each piece goes out when written, not after the acknowledgement of
    // the one before.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // One buffer per connection, kept alive by the lambda that holds it, so a request split over
    // several reads is put together.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      *buffer += socket->readAll();
      // One read may bring part of a request or more than one, so this goes on until no whole
      // request is left in the buffer.
      while (true) {
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        const QByteArray head = buffer->left(end).toLower();
        const qsizetype at = head.indexOf("content-length: ");
        // 16 is the length of "content-length: ", so the slice starts at the digits. The chat
        // request's body, {"model":"m"}, is 13 bytes; a model list without the field counts as
        // length 0.
        const qsizetype length = at < 0 ? 0 : head.mid(at + 16, head.indexOf('\r', at) - at - 16).toLongLong();
        // The 4 is the blank line's "\r\n\r\n". With a head of 100 bytes and a body of 13, nothing
        // is answered until 117 bytes are here; answering earlier would leave the late body to be
        // taken for the start of the next request.
        if (buffer->size() < end + 4 + length) return;
        buffer->remove(0, end + 4 + length);
        ++requests;
        // A request beyond the script gets a 500 instead of silence, so the test sees an
        // unexpected answer and does not wait for one.
        answer(socket, script.isEmpty() ? Answer{{"HTTP/1.1 500 Unscripted\r\nContent-Length: 0\r\n\r\n"}} : script.takeFirst());
      }
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }

 private:
  void answer(QTcpSocket* socket, Answer answer) {
    if (answer.dropUnanswered) {
      // Ends the connection at once with nothing written, which the client sees as a kept
      // connection failing under its request.
      socket->abort();
      return;
    }
    QPointer<QTcpSocket> guarded(socket);
    for (qsizetype i = 0; i < answer.pieces.size(); ++i) {
      // Piece i is due i milliseconds from now. Each timer owns a copy of its piece, because the
      // answer is gone when the timer fires, and has the socket as its context, so it dies with
      // the socket.
      QTimer::singleShot(int(i), socket, [guarded, piece = answer.pieces[i], last = i + 1 == answer.pieces.size(),
                                          close = answer.closeAfter] {
        if (!guarded) return;
        guarded->write(piece);
        // Hands the piece to the system now, so that it is not joined with the next one and the
        // cut under test has a chance to reach the client.
        guarded->flush();
        // disconnectFromHost sends what is still waiting before it closes; abort could lose the
        // last piece.
        if (last && close) guarded->disconnectFromHost();
      });
    }
  }

  bool tls_;
  QSslCertificate certificate_;
  QSslKey key_;
};

struct RelayOutcome {
  QByteArray bytes;
  QString error;  // "" for a normal end
  bool finished = false;
  int status = 0;
};

// Pulls frames until next() returns an empty optional, so the relay that owns them has to stay
// alive until this task ends. Bytes gathered before an exception stay in the outcome beside the
// error.
QCoro::Task<RelayOutcome> drainRelay(ModelHTTPFrames* frames) {
  RelayOutcome outcome;
  try {
    while (const std::optional<ModelRelayFrame> frame = co_await frames->next()) {
      if (frame->kind == ModelRelayFrame::Kind::headers) outcome.status = frame->status;
      if (frame->kind == ModelRelayFrame::Kind::bytes) outcome.bytes += frame->data;
      if (frame->kind == ModelRelayFrame::Kind::finished) outcome.finished = true;
    }
  } catch (const VozaError&) {
    // Any VozaError gets this one name, whatever its details, so the tests tell failures of this
    // type from others but not from each other.
    outcome.error = "invalidResponse";
  } catch (const OperationCancelled&) {
    outcome.error = "cancelled";
  } catch (...) {
    // No test expects this value, so an exception of an unforeseen type shows up as a mismatch and
    // does not escape the task.
    outcome.error = "other";
  }
  co_return outcome;
}

class UpstreamClientTest : public ::testing::Test {
 protected:
  // Sends one request through a new relay and returns once that relay has retired, so one run does
  // not overlap the next. The method decides the rest: POST sends a chat completion with a body,
  // anything else asks for the model list without one.
  RelayOutcome run(ScriptedService& service, const QString& method = "POST", const QString& host = "127.0.0.1",
                   bool tls = false) {
    const HTTPModelUpstream upstream{QUrl(QString("%1://%2:%3/v1").arg(tls ? "https" : "http", host).arg(service.serverPort())),
                                     "key-0123456789", "m"};
    auto relay = std::make_shared<HTTPModelRelay>();
    const QByteArray body = method == "POST" ? QByteArray("{\"model\":\"m\"}") : QByteArray();
    const QString path = method == "POST" ? "/v1/chat/completions" : "/v1/models";
    // The trusted list is passed anew on each run, which lets a test change it between two
    // requests.
    ModelHTTPFrames& frames = relay->frames(upstream, method, path, body, {&network, trusted, &clock});
    RelayOutcome outcome = runSync(drainRelay(&frames), std::chrono::seconds(20));
    runSync(relay->waitForRetirement(), std::chrono::seconds(20));
    return outcome;
  }

  // These live as long as one test: its runs share them, while the next test gets a new fixture.
  QNetworkAccessManager network;
  QList<QSslCertificate> trusted;
  ManualClock clock;
};

// What the relay passes on of each response, read from a real connection in
// pieces: a body only when the response is whole, never a success for a
// response that ended early or could not be read.
TEST_F(UpstreamClientTest, ResponsesFromALoopbackServiceEndAsTheirFramingSays) {
  struct Row {
    const char* name;
    QList<QByteArray> pieces;
    bool closeAfter;
    QString error;
    QByteArray bytes;
  };
  const QByteArray sse = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  const QByteArray chunked = sse + "Transfer-Encoding: chunked\r\n\r\n";
  // Lengths match the data unless the row is meant to fail: "data: one" with its two line feeds is
  // 11 bytes, hexadecimal b. In the row closed mid-chunk, 64 promises 100 bytes and 9 arrive. The
  // endless head comes in two halves of 40,000 bytes and the connection stays open, so the failure
  // must come from the head's size and not from a close.
  const Row rows[] = {
      {"chunked with extension and trailer",
       {chunked + "b;ext=1\r\ndata: one\n\n\r\n", "B\r\ndata: two\n\n\r\n0\r\nX-T: 1\r\n\r\n"}, false, "",
       "data: one\n\ndata: two\n\n"},
      {"Content-Length", {sse + "Content-Length: 11\r\n\r\ndata: x\n\n", "\n\n"}, false, "", "data: x\n\n\n\n"},
      {"to the connection's end", {sse + "\r\ndata: a\n\n", "data: b\n\n"}, true, "", "data: a\n\ndata: b\n\n"},
      {"a bad chunk size", {chunked + "5\r\nabcde\r\n", "zz\r\n"}, false, "invalidResponse", ""},
      {"an oversized head", {sse + "X-Big: " + QByteArray(70'000, 'b') + "\r\n\r\n"}, false, "invalidResponse", ""},
      {"an endless head", {sse + "X-Big: " + QByteArray(40'000, 'b'), QByteArray(40'000, 'b')}, false,
       "invalidResponse", ""},
      {"garbage", {"SSH-2.0-OpenSSH_9.2\r\n"}, true, "invalidResponse", ""},
      {"closed mid-body of a length", {sse + "Content-Length: 100\r\n\r\ndata: x\n\n"}, true, "invalidResponse", ""},
      {"closed mid-chunk", {chunked + "64\r\ndata: x\n\n"}, true, "invalidResponse", ""},
      {"closed before the last chunk", {chunked + "9\r\ndata: x\n\n\r\n"}, true, "invalidResponse", ""},
      {"closed before the head's end", {sse + "Content-Len"}, true, "invalidResponse", ""},
      {"a compressed body", {sse + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\nxx"}, false, "invalidResponse",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedService service;
    service.script = {{row.pieces, row.closeAfter}};
    const RelayOutcome outcome = run(service);
    EXPECT_EQ(outcome.error, row.error) << row.name;
    EXPECT_EQ(outcome.finished, row.error.isEmpty()) << row.name;
    // A failed row may have passed on some bytes before the fault was reached, so there only the
    // error and the absence of a finished frame are checked.
    if (row.error.isEmpty()) { EXPECT_EQ(outcome.bytes, row.bytes) << row.name; }
  }
}

// A chunked response cut in two at every byte, over a real connection: the
// same events and a normal end at every cut.
TEST_F(UpstreamClientTest, AChunkedResponseSplitAtEveryByteArrivesWhole) {
  // The second event is spread over chunks of 4, 6 and 1 bytes, so chunk borders fall inside an
  // event as well as the cuts.
  const QByteArray response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "b;n=v\r\ndata: one\n\n\r\n4\r\ndata\r\n6\r\n: two\n\r\n1\r\n\n\r\n0\r\nX-Trailer: end\r\n\r\n";
  ScriptedService service;
  for (qsizetype cut = 1; cut < response.size(); ++cut)
    service.script.append({{response.left(cut), response.mid(cut)}, false});
  // Taken before the runs, because each request removes an answer and the size would shrink under
  // the loop.
  const qsizetype cuts = service.script.size();
  // Answers leave the script in the order they were queued, so run number n meets the response cut
  // at byte n.
  for (qsizetype cut = 1; cut <= cuts; ++cut) {
    const RelayOutcome outcome = run(service);
    ASSERT_EQ(outcome.error, "") << "cut at " << cut;
    EXPECT_TRUE(outcome.finished) << "cut at " << cut;
    EXPECT_EQ(outcome.bytes, "data: one\n\ndata: two\n\n") << "cut at " << cut;
  }
  // Every response allowed the next request on its connection.
  EXPECT_EQ(service.connections, 1);
}

// A connection carries the next request only when its response allowed it.
TEST_F(UpstreamClientTest, AConnectionIsReusedOnlyWhenTheResponseAllowsIt) {
  const QByteArray json = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Row {
    const char* name;
    QByteArray response;
    bool closeAfter;
    int connections;  // for three requests
  };
  // Each row makes three requests: one connection means it was kept throughout, three mean a new
  // one each time. In the last row the stray bytes look like the start of another response, and on
  // a reused connection they would be read as the answer to the next request.
  const Row rows[] = {
      {"kept", json + "Content-Length: 2\r\n\r\n{}", false, 1},
      {"Connection: close", json + "Connection: close\r\nContent-Length: 2\r\n\r\n{}", false, 3},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", false, 3},
      {"a body to the connection's end", json + "\r\n{}", true, 3},
      {"bytes after the response", json + "Content-Length: 2\r\n\r\n{}HTTP/1.1 200 OK\r\n", false, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedService service;
    for (int i = 0; i < 3; ++i) service.script.append({{row.response}, row.closeAfter});
    for (int i = 0; i < 3; ++i) {
      const RelayOutcome outcome = run(service);
      EXPECT_EQ(outcome.error, "") << row.name << " request " << i;
      EXPECT_EQ(outcome.bytes, "{}") << row.name << " request " << i;
    }
    EXPECT_EQ(service.connections, row.connections) << row.name;
    EXPECT_EQ(service.requests, 3) << row.name;
  }
}

// A kept connection the service closes as the request arrives: a model list
// (no body) is asked for once more on a new connection; a chat completion
// never goes twice.
TEST_F(UpstreamClientTest, OnlyARequestWithoutBodyIsSentAgainAfterAKeptConnectionDropsIt) {
  const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  for (const QString method : {"GET", "POST"}) {
    SCOPED_TRACE(method.toStdString());
    ScriptedService service;
    // The first answer leaves a kept connection, the second drops the request that arrives on it,
    // and the third serves whatever comes next. For GET that is the repeat within the same run,
    // making three requests on two connections.
    service.script = {{{ok}}, {{}, false, true}, {{ok}}};
    EXPECT_EQ(run(service, method).error, "");
    const RelayOutcome dropped = run(service, method);
    if (method == "GET") {
      EXPECT_EQ(dropped.error, "");
      EXPECT_EQ(dropped.bytes, "{}");
      EXPECT_EQ(service.requests, 3);
      EXPECT_EQ(service.connections, 2);
    } else {
      EXPECT_EQ(dropped.error, "invalidResponse");
      // Checked before the next run, which brings the count to three; two here shows that the
      // dropped chat completion was not repeated.
      EXPECT_EQ(service.requests, 2);
      EXPECT_EQ(run(service, method).error, "") << "the next one goes on a new connection";
      EXPECT_EQ(service.connections, 2);
    }
  }
}

// TLS verifies the service's chain against the trusted authorities and its
// certificate against the host's name: a service the relay cannot verify
// never receives the request.
TEST_F(UpstreamClientTest, ACertificateOfAnotherHostOrAnUntrustedAuthorityIsRefused) {
  const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  struct Row {
    const char* name;
    QString host;
    bool trust;
    QString error;
  };
  // The certificate names localhost and 127.0.0.1.
  const Row rows[] = {
      {"trusted, its own name", "127.0.0.1", true, ""},
      {"trusted, by the name localhost", "localhost", true, ""},
      {"trusted, another address of the same machine", "127.0.0.2", true, "invalidResponse"},
      {"an authority nobody trusts", "127.0.0.1", false, "invalidResponse"},
  };
  // A new service per row starts both counts at zero, so the request count below belongs to this
  // row alone.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedService service(true);
    service.script = {{{ok}}};
    trusted = row.trust ? testing::StandInModel::authority() : QList<QSslCertificate>{};
    const RelayOutcome outcome = run(service, "POST", row.host, true);
    EXPECT_EQ(outcome.error, row.error) << row.name;
    // Zero requests shows that the refusal came before the service had read a request, not merely
    // that its answer was rejected.
    EXPECT_EQ(service.requests, row.error.isEmpty() ? 1 : 0) << row.name;
  }
  // A connection verified with the authority never serves a request that
  // does not trust it.
  ScriptedService service(true);
  // Two good answers are queued so that a request wrongly sent on the first connection would
  // succeed and be noticed.
  service.script = {{{ok}}, {{ok}}};
  trusted = testing::StandInModel::authority();
  EXPECT_EQ(run(service, "POST", "127.0.0.1", true).error, "");
  // The first response allows reuse by its framing, so only the changed trust can keep the second
  // request off that connection.
  trusted = {};
  EXPECT_EQ(run(service, "POST", "127.0.0.1", true).error, "invalidResponse");
  EXPECT_EQ(service.requests, 1);
}

}  // namespace
}  // namespace sylvarin
