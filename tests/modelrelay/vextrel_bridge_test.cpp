#include "cloud/voza_error.h"
#include "modelrelay/model_bridge_core.h"
#include "modelrelay/upstream_connections.h"
#include "modelrelay/vextrel_bridge.h"
#include "platform/cancellation_token.h"
#include "platform/run_sync.h"
#include "forwarding_table.h"
#include "stand_in_model.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <poll.h>

#include <thread>

namespace sylvarin {
namespace {

using testing::RawExchange;
using testing::StandInModel;
using testing::rawExchange;

// Turns the way a call ended into a word that tables can compare. A VozaError of a kind other than
// invalidConnection is reported as invalidResponse, whatever its kind, and an exception of a type
// not listed here leaves the function and fails the test.
QString outcomeOf(const std::function<void()>& run) {
  try {
    run();
    return "ok";
  } catch (const OperationCancelled&) {
    return "cancelled";
  } catch (const VozaError& e) {
    return e.kind() == VozaError::Case::invalidConnection ? "invalidConnection" : "invalidResponse";
  } catch (const std::system_error&) {
    return "system";
  }
}

// One bridge in front of the HTTPS stand-in, on a manual clock.
class BridgeTest : public ::testing::Test {
 protected:
  // The bridge keeps working against the address of the fixture's clock, so the clock has to exist
  // before it. The root is a path inside a fresh private directory and is not created here:
  // start() makes it, and EndpointAndKey checks its mode.
  BridgeTest() : bridge({&clock, StandInModel::authority(), {}}) {
    root = testing::makePrivateDirectory("bridge") + "/model-relay";
  }
  ~BridgeTest() override { runSync(bridge.stop()); }

  // Without an argument the bridge runs with no guard at all. The returned endpoint carries the
  // local port and the generated key, so port(), head() and chat() give usable results only after
  // this call.
  void start(std::shared_ptr<ModelContextGuard> context = nullptr) {
    guard = context;
    endpoint = runSync(bridge.start(model.base(), model.key(), model.model(), root, guard));
  }
  quint16 port() const { return quint16(endpoint.url.port()); }

  // Runs on the bridge's thread (its clock lives there).
  void advance(Clock::Duration by) {
    // The blocking connection makes the caller wait until the bridge's thread has moved the clock,
    // so the new time holds when this returns. Called from the bridge's own thread it would
    // deadlock, which is why tests use it from theirs.
    QMetaObject::invokeMethod(bridge.threadContext(), [this, by] { clock.advance(by); }, Qt::BlockingQueuedConnection);
  }
  // The timers waiting on the bridge's clock: a deadline runs only once its
  // sleeper is there, however late the bridge's thread gets to it.
  std::size_t sleepers() {
    std::size_t count = 0;
    // Capturing the local by reference works because the call does not return before the lambda
    // has run on the other thread. A plain queued call would return a count of 0 and later write
    // to a variable that is gone.
    QMetaObject::invokeMethod(bridge.threadContext(), [&] { count = clock.sleeperCount(); },
                              Qt::BlockingQueuedConnection);
    return count;
  }

  // Always writes a correct Host and Authorization line and then adds the extra headers, so it can
  // produce a duplicate header but never a missing or altered one. Rows that need a wrong host or
  // key spell out the head by hand.
  QByteArray head(const QByteArray& requestLine, const QList<QByteArray>& headers = {}) const {
    QByteArray out = requestLine + "\r\nHost: 127.0.0.1:" + QByteArray::number(port()) +
                     "\r\nAuthorization: Bearer " + endpoint.key.toUtf8() + "\r\n";
    for (const QByteArray& header : headers) out += header + "\r\n";
    return out + "\r\n";
  }
  // Members of `extra` are inserted last and replace a default of the same name. QJsonObject
  // writes its keys in sorted order, so the bytes do not depend on the order of insertion; a test
  // that cares about spacing or key order builds its body as text.
  QByteArray chatBody(const QString& text = "hi", const QJsonObject& extra = {}) const {
    QJsonObject object{{"model", model.model()},
                       {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", text}}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
  }
  // The length is taken from the encoded bytes, not from characters, so text outside ASCII still
  // gets a matching Content-Length.
  QByteArray chat(const QByteArray& body) const {
    return head("POST /v1/chat/completions HTTP/1.1",
                {"Content-Type: application/json", "Content-Length: " + QByteArray::number(body.size())}) +
           body;
  }
  QByteArray models() const { return head("GET /v1/models HTTP/1.1"); }

  StandInModel model;
  // Declared before the bridge on purpose of lifetime: members are built in this order and
  // destroyed in reverse, so the bridge, which holds a pointer to the clock, goes first. Moving it
  // below the bridge would leave that pointer dangling during destruction.
  ManualClock clock;
  VextrelBridge bridge;
  QString root;
  LocalModelEndpoint endpoint;
  std::shared_ptr<ModelContextGuard> guard;
};

// The complete reply for a request that could not be answered, compared byte for byte. It has no
// body, so a client learns nothing of the cause; that goes to the guard and the metadata. Its 72
// bytes are 32 for the status line, 19 for each header and 2 for the blank line.
const QByteArray failureReply = "HTTP/1.1 502 Model unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Each row sends its writes on a connection of its own to the same bridge, so a rejected row must
// leave the bridge able to serve the next. The expected text also selects how strictly the reply
// is compared, in the loop at the end.
TEST_F(BridgeTest, IntakeTable) {
  start();
  const QByteArray body = chatBody();
  const QByteArray ten = "{\"a\":1234}";
  // Fills the body to exactly 3,145,728 bytes, which is 3 × 1024 × 1024: the filler is that size
  // less the prefix and less the 2 closing characters. It stays valid JSON with the right model
  // name, so only its size is at stake.
  const QByteArray large = [&] {
    QByteArray b = "{\"model\":\"" + model.model().toUtf8() + "\",\"p\":\"";
    return b + QByteArray(3'145'728 - b.size() - 2, 'x') + "\"}";
  }();
  // Takes the length as text rather than as a number, so a row can send forms such as a plus sign,
  // padding blanks or leading zeros that a number could not express.
  const auto post = [&](const QByteArray& length, const QByteArray& type = "application/json") {
    return head("POST /v1/chat/completions HTTP/1.1", {"Content-Type: " + type, "Content-Length: " + length});
  };
  // Measures a head whose X-Pad value is empty, then adds the difference as filler. If that head
  // were 150 bytes, a target of 16,384 would get 16,234 letters, so the total, blank line
  // included, is exactly the target whatever the port's digits and key length.
  const auto padTo = [&](qsizetype size) {
    const QByteArray base = head("GET /v1/models HTTP/1.1", {"X-Pad: "});
    return head("GET /v1/models HTTP/1.1", {"X-Pad: " + QByteArray(size - base.size(), 'p')});
  };
  struct Row {
    const char* name;
    // Each entry is a separate write on the same connection, which lets a row split a request at a
    // chosen place.
    QList<QByteArray> writes;
    QByteArray expected;  // status line prefix; empty: closed without a byte
    // Set when the client ends its side after writing. Rows with an incomplete request need it,
    // because the bridge would otherwise go on waiting for the rest and the manual clock never
    // reaches a deadline.
    bool end = false;
  };
  const QByteArray ok = "HTTP/1.1 200 Model response\r\n";
  const QByteArray unavailable = "HTTP/1.1 502 Model unavailable\r\n";
  const QByteArray r400 = ModelBridgeIntake::rejection(400);
  const QByteArray r401 = ModelBridgeIntake::rejection(401);
  const QByteArray hostPort = "Host: 127.0.0.1:" + QByteArray::number(port());
  const QByteArray bearer = "Authorization: Bearer " + endpoint.key.toUtf8();
  // Several rows come in pairs around a limit. `ten` is 10 bytes long, so "00000010" must be read
  // as decimal 10 to get past the intake and fail later with 502, while nine digits of the same
  // value are rejected with 401. A declared 3,145,729 bytes is refused from the head alone, as no
  // body is sent; with a wrong key the same head gets 401, so the key is judged before the size is
  // explained.
  const Row rows[] = {
      {"models list", {models()}, ok},
      {"lower-case method", {head("get /v1/models HTTP/1.1")}, r401},
      {"query string", {head("GET /v1/models?x=1 HTTP/1.1")}, r401},
      {"two spaces", {head("GET  /v1/models HTTP/1.1")}, r401},
      {"HTTP/1.0", {head("GET /v1/models HTTP/1.0")}, r401},
      {"host by name", {"GET /v1/models HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port()) + "\r\n" + bearer + "\r\n\r\n"}, r401},
      {"host without port", {"GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer + "\r\n\r\n"}, r401},
      {"no host", {"GET /v1/models HTTP/1.1\r\n" + bearer + "\r\n\r\n"}, r401},
      {"two hosts in different case", {head("GET /v1/models HTTP/1.1", {"HOST: 127.0.0.1:" + QByteArray::number(port())})}, r401},
      {"lower-case scheme", {"GET /v1/models HTTP/1.1\r\n" + hostPort + "\r\nAuthorization: bearer " + endpoint.key.toUtf8() + "\r\n\r\n"}, r401},
      {"wrong key", {"GET /v1/models HTTP/1.1\r\n" + hostPort + "\r\nAuthorization: Bearer " + QByteArray(44, 'A') + "\r\n\r\n"}, r401},
      {"no key", {"GET /v1/models HTTP/1.1\r\n" + hostPort + "\r\n\r\n"}, r401},
      {"space before the colon", {"GET /v1/models HTTP/1.1\r\nHost : 127.0.0.1:" + QByteArray::number(port()) + "\r\n" + bearer + "\r\n\r\n"}, r401},
      {"transfer-encoding", {head("GET /v1/models HTTP/1.1", {"Transfer-Encoding: chunked"})}, r401},
      {"origin", {head("GET /v1/models HTTP/1.1", {"Origin: http://evil.test"})}, r401},
      {"cookie", {head("GET /v1/models HTTP/1.1", {"Cookie: a=b"})}, r401},
      {"line without colon", {head("GET /v1/models HTTP/1.1", {"Nonsense"})}, r401},
      {"empty name", {head("GET /v1/models HTTP/1.1", {": x"})}, r401},
      {"invalid UTF-8", {head("GET /v1/models HTTP/1.1", {"X-A: \xff"})}, r401},
      {"length with spaces", {post("  " + QByteArray::number(body.size()) + " ") + body}, ok},
      {"length with a plus sign", {post("+" + QByteArray::number(body.size())) + body}, r401},
      {"eight digits read as 10", {post("00000010") + ten}, unavailable},
      {"nine digits", {post("000000010") + ten}, r401},
      {"largest body", {post("3145728") + large.left(1'000'000), large.mid(1'000'000)}, ok},
      {"body one byte larger", {post("3145729")}, ModelBridgeIntake::tooLarge(3'145'729)},
      {"body one byte larger with a wrong key",
       {"POST /v1/chat/completions HTTP/1.1\r\n" + hostPort + "\r\nAuthorization: Bearer " + QByteArray(44, 'A') +
        "\r\nContent-Type: application/json\r\nContent-Length: 3145729\r\n\r\n"},
       r401},
      {"content type with a character set", {post(QByteArray::number(body.size()), "application/json; charset=utf-8") + body}, ok},
      {"content type in capitals", {post(QByteArray::number(body.size()), "APPLICATION/JSON") + body}, r401},
      {"POST of length 0", {post("0")}, r401},
      {"GET of length 1", {head("GET /v1/models HTTP/1.1", {"Content-Length: 1"}) + "x"}, r401},
      {"head of exactly 16,384 bytes", {padTo(16'384)}, ok},
      {"head of 16,385 bytes", {padTo(16'385)}, r401},
      {"16,385 bytes without the head's end", {QByteArray(16'385, 'a')}, r400},
      {"16,384 bytes without it wait", {QByteArray(16'384, 'a')}, "", true},
      {"pipelined second request", {models() + models()}, r400},
      {"body over several receives", {chat(body).left(300), chat(body).mid(300, 10), chat(body).mid(310)}, ok},
      {"client ends in the middle of the body", {chat(body).chopped(5)}, "", true},
  };
  for (const Row& row : rows) {
    const RawExchange exchange = rawExchange(port(), row.writes, row.end);
    // No expected text means the bridge must close without sending anything.
    if (row.expected.isEmpty()) {
      EXPECT_TRUE(exchange.received.isEmpty()) << row.name << ": " << exchange.received.left(80).toStdString();
      EXPECT_TRUE(exchange.closed) << row.name;
    } else if (row.expected.startsWith("HTTP/1.1 4")) {
      EXPECT_EQ(exchange.received, row.expected) << row.name;
      EXPECT_TRUE(exchange.closed) << row.name;
    } else {
      EXPECT_TRUE(exchange.received.startsWith(row.expected)) << row.name << ": " << exchange.received.left(80).toStdString();
    }
  }
}

// A client that writes its whole request before it reads, as HTTP clients
// do, over a plain socket: what it read, and whether the bridge ended the
// connection in order (its end of stream) rather than with a reset.
struct WholeWriteExchange {
  QByteArray received;
  // True when the kernel took every byte, which does not mean that the bridge read them.
  bool sent = false;
  bool endedInOrder = false;
};

// Sends everything before the first read, so a rejection may arrive while bytes are still on their
// way. If the bridge closed with unread input in its socket, TCP would answer with a reset and the
// client could lose the status. A failed socket or connect returns the defaults, and the caller's
// check of `sent` then fails.
WholeWriteExchange writeWholeThenRead(quint16 port, const QByteArray& bytes) {
  WholeWriteExchange out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  // Applies to each single send and receive, not to the whole exchange. A bridge that stops
  // reading or never closes thus ends the loop with an error after 20 seconds and does not hang
  // the test.
  const timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    qsizetype at = 0;
    while (at < bytes.size()) {
      // A send may take just part of the buffer, so the loop continues from `at`. MSG_NOSIGNAL
      // turns a write to a connection the peer has closed into an error return; the default
      // SIGPIPE would end the whole test process.
      const ssize_t n = ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += n;
    }
    out.sent = at == bytes.size();
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        out.received.append(buffer, n);
        continue;
      }
      // Zero is the peer's orderly end of stream. A negative result is a reset or the time limit,
      // and both leave the flag false.
      out.endedInOrder = n == 0;
      break;
    }
  }
  ::close(fd);
  return out;
}

// The agent's own request (its key was right) with a body over the limit is
// refused with words an agent program passes on as the model service's:
// the limit, the request's size and what the owner can do.
TEST_F(BridgeTest, ABodyOverTheLimitIsRefusedInWordsThatNameTheLimit) {
  // The head declares 3,200,000 bytes and no body follows, so the refusal must come from the
  // declared length. It is a 401 with a JSON body, unlike the 502 without a body that upstream
  // failures get.
  start();
  const QByteArray received =
      rawExchange(port(), {head("POST /v1/chat/completions HTTP/1.1",
                                {"Content-Type: application/json", "Content-Length: 3200000"})})
          .received;
  ASSERT_TRUE(received.startsWith("HTTP/1.1 401 Request rejected\r\nContent-Type: application/json\r\n"))
      << received.toStdString();
  const qsizetype split = received.indexOf("\r\n\r\n");
  ASSERT_GT(split, 0);
  const QByteArray body = received.mid(split + 4);
  // The declared length must match the bytes received, or a client would cut the message short or
  // wait for more.
  EXPECT_TRUE(received.left(split).contains("Content-Length: " + QByteArray::number(body.size())));
  const QJsonObject error = QJsonDocument::fromJson(body).object().value("error").toObject();
  EXPECT_EQ(error.value("message").toString().toStdString(),
            "The conversation is too large to send to the model: this request holds 3,200,000 bytes, and a model "
            "request may carry at most 3 MiB (3,145,728 bytes). Start a new conversation for the rest of the work, "
            "or split the task into smaller ones.");
}

// Bytes the bridge never read must not turn the close after a rejection into
// a reset: the client reads the status.
TEST_F(BridgeTest, ARefusedClientReadsItsRejectionThoughItsBytesWereNotRead) {
  start();
  // Declares one byte over the limit and really sends all of them, so megabytes are still under
  // way when the bridge has already decided from the head.
  const QByteArray oversized = head("POST /v1/chat/completions HTTP/1.1",
                                    {"Content-Type: application/json", "Content-Length: 3145729"}) +
                               QByteArray(3'145'729, 'x');
  struct Row {
    const char* name;
    QByteArray bytes;
    QByteArray expected;
  };
  // Each case leaves unread input at a different point: after a complete head, behind a complete
  // first request (1 << 20 is 1,048,576 bytes of body), and inside a head without an end (2 << 20
  // is 2,097,152 bytes).
  const Row rows[] = {
      {"a body refused for its size", oversized, ModelBridgeIntake::tooLarge(3'145'729)},
      {"a pipelined request", models() + chat(QByteArray(1 << 20, 'x')), ModelBridgeIntake::rejection(400)},
      {"a head that never ends", QByteArray(2 << 20, 'a'), ModelBridgeIntake::rejection(400)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WholeWriteExchange exchange = writeWholeThenRead(port(), row.bytes);
    EXPECT_TRUE(exchange.sent);
    EXPECT_EQ(exchange.received, row.expected);
    EXPECT_TRUE(exchange.endedInOrder);
  }
  // Draining or dropping the unread bytes must not have used up the bridge: an ordinary request is
  // still served.
  EXPECT_TRUE(rawExchange(port(), {models()}).received.startsWith("HTTP/1.1 200"));
}

TEST_F(BridgeTest, EndpointAndKey) {
  start();
  // The form of 32 bytes in Base64: ten groups of three bytes give 40 characters, and the last two
  // bytes give three more and a single equals sign, 44 in all.
  EXPECT_EQ(endpoint.key.size(), 44);
  EXPECT_TRUE(endpoint.key.endsWith('='));
  EXPECT_EQ(endpoint.url.toString(), QString("http://127.0.0.1:%1/v1").arg(port()));
  // A second bridge with the same upstream and model, running at the same time, shows that the
  // local key belongs to the bridge and is not derived from those settings.
  VextrelBridge other;
  const LocalModelEndpoint second =
      runSync(other.start(model.base(), model.key(), model.model(), testing::makePrivateDirectory("b2"), nullptr));
  EXPECT_NE(second.key, endpoint.key);
  runSync(other.stop());
  // Both entries exist before the first request, with 0 for not yet known, so a reader of the
  // metadata need not handle missing keys.
  const QMap<QString, qint64> metadata = runSync(bridge.failureMetadata());
  EXPECT_EQ(metadata, (QMap<QString, qint64>{{"upstream_status", 0}, {"requested_output_budget", 0}}));
  struct stat info {};
  // lstat does not follow a symbolic link, so the mode checked is that of the entry at the root
  // path itself. The mask keeps the nine permission bits and drops the file type.
  ASSERT_EQ(::lstat(QFile::encodeName(root).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Each row gets a new bridge and a new root path, and states the outcome of its last step. No row
// sends a request, so nothing has to listen at the base address.
TEST(VextrelBridgeLifecycle, StartAndStopStates) {
  const QUrl base("https://127.0.0.1:9/v1");
  struct Row {
    const char* name;
    std::function<QString(VextrelBridge&, const QString&)> run;
    QString expected;
  };
  const auto start = [base](VextrelBridge& b, const QString& root) {
    return outcomeOf([&] { runSync(b.start(base, "k", "m", root, nullptr)); });
  };
  // A bridge can be started once, and a failed attempt uses it up: the second row corrects the
  // root's mode to 0700 and is still refused. The mode and link rows create the root beforehand,
  // since start() accepts an existing directory only when it is private and no symbolic link.
  const Row rows[] = {
      {"second start", [&](VextrelBridge& b, const QString& r) { start(b, r); return start(b, r); }, "invalidConnection"},
      {"start after a failed start",
       [&](VextrelBridge& b, const QString& r) {
         QDir().mkpath(r);
         // Read, write and execute for the owner plus read and execute for the group is mode 0750.
         // The group bits are what makes the first attempt fail.
         QFile::setPermissions(r, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                      QFileDevice::ReadGroup | QFileDevice::ExeGroup);
         EXPECT_EQ(start(b, r), "invalidConnection");
         QFile::setPermissions(r, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
         return start(b, r);
       },
       "invalidConnection"},
      {"root with mode 0750",
       [&](VextrelBridge& b, const QString& r) {
         QDir().mkpath(r);
         ::chmod(QFile::encodeName(r).constData(), 0750);
         return start(b, r);
       },
       "invalidConnection"},
      {"root a symbolic link to a directory",
       [&](VextrelBridge& b, const QString& r) {
         // The target is a private directory and would be acceptable by itself, so the refusal is
         // due to the link.
         const QString target = testing::makePrivateDirectory("target");
         QFile::link(target, r);
         return start(b, r);
       },
       "invalidConnection"},
      {"root under a file", [&](VextrelBridge& b, const QString& r) {
         // A directory cannot be created beneath a regular file. That failure comes from the
         // operating system, so it surfaces as a std::system_error and not as the bridge's own
         // error.
         testing::writeFile(r + "-file", "x");
         return start(b, r + "-file/inner");
       }, "system"},
      {"start after stop", [&](VextrelBridge& b, const QString& r) { runSync(b.stop()); return start(b, r); }, "invalidConnection"},
      {"stop of a bridge never started, twice and again",
       [&](VextrelBridge& b, const QString&) {
         runSync(b.stop());
         runSync(b.stop());
         return QString("ok");
       },
       "ok"},
  };
  for (const Row& row : rows) {
    VextrelBridge bridge;
    const QString root = testing::makePrivateDirectory("life") + "/model-relay";
    EXPECT_EQ(row.run(bridge, root), row.expected) << row.name;
    // Follows whatever the row did, including a failed start or an earlier stop, and must complete
    // each time. The metadata must still answer afterwards with its two entries.
    runSync(bridge.stop());
    EXPECT_EQ(runSync(bridge.failureMetadata()).size(), 2) << row.name;
  }
}

TEST(VextrelBridgeLifecycle, ConcurrentStopsCompleteTogether) {
  VextrelBridge bridge;
  runSync(bridge.start(QUrl("https://127.0.0.1:9/v1"), "k", "m", testing::makePrivateDirectory("c") + "/r", nullptr));
  int done = 0;
  // The lambda captures nothing and takes pointers as parameters. Parameters are copied into the
  // coroutine's frame, whereas captures would live in the lambda object, which the frame does not
  // keep alive.
  const auto stopInto = [](VextrelBridge* b, int* counter) -> QCoro::Task<> {
    co_await b->stop();
    ++*counter;
  };
  // A QCoro task runs as soon as it is created, up to its first suspension, so both stops are
  // under way before either is waited for. The counter reaches 2 only if the second caller is
  // released as well as the first.
  auto first = stopInto(&bridge, &done);
  auto second = stopInto(&bridge, &done);
  runSync(std::move(first));
  runSync(std::move(second));
  EXPECT_EQ(done, 2);
  // A third stop, after the others have finished, must return too.
  runSync(bridge.stop());
}

// A connection is closed without a byte of answer (the client may see a
// reset instead of an orderly end).
bool closedSilently(QTcpSocket& socket) {
  // Waiting on a socket that is already unconnected reports failure, so the state is looked at
  // first. The limit is in real time, unlike the bridge's deadlines.
  if (socket.state() == QAbstractSocket::ConnectedState) socket.waitForDisconnected(10'000);
  // Bytes that arrived before the close stay readable in the socket's buffer, so an empty read
  // here shows that nothing was answered.
  return socket.state() != QAbstractSocket::ConnectedState && socket.readAll().isEmpty();
}

// A slot is held by a connection whose head passed the key check; the ninth
// such head is closed without a reply, in whatever order the bridge saw them.
TEST_F(BridgeTest, NinthAdmittedHeadIsClosedWithoutAReply) {
  start();
  // Promises a body of 10 bytes that is never sent, so an admitted connection stays open and keeps
  // its slot. The manual clock is not advanced in this test, so no deadline closes one either.
  const QByteArray waitingForItsBody =
      head("POST /v1/chat/completions HTTP/1.1", {"Content-Type: application/json", "Content-Length: 10"});
  std::vector<std::unique_ptr<QTcpSocket>> open;
  for (int i = 0; i < 9; ++i) {
    open.push_back(std::make_unique<QTcpSocket>());
    open.back()->connectToHost(QHostAddress::LocalHost, port());
    ASSERT_TRUE(open.back()->waitForConnected(5000));
    open.back()->write(waitingForItsBody);
    open.back()->waitForBytesWritten(5000);
  }
  // Starts below zero so that the loop runs at least once. It looks up to 400 times with pauses of
  // 25 ms, about 10 seconds, and stops at the first connection found closed.
  int closed = -1;
  for (int attempt = 0; attempt < 400 && closed < 1; ++attempt) {
    closed = 0;
    for (auto& socket : open) {
      // There is no event loop on this thread; the call with a zero wait is what lets the socket
      // notice a close by the peer and update its state.
      socket->waitForReadyRead(0);
      if (socket->state() != QAbstractSocket::ConnectedState) ++closed;
    }
    if (closed < 1) QThread::msleep(25);
  }
  EXPECT_EQ(closed, 1);
  // Takes the closed socket out of the list, so that the one aborted next is sure to be an
  // admitted one whose slot becomes free. Aborting the refused socket would free nothing.
  std::unique_ptr<QTcpSocket> refused;
  for (auto it = open.begin(); it != open.end(); ++it) {
    if ((*it)->state() != QAbstractSocket::ConnectedState) {
      refused = std::move(*it);
      open.erase(it);
      break;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->readAll().isEmpty());
  open.front()->abort();
  open.erase(open.begin());
  // Once the bridge has seen that close, a new request is served.
  bool served = false;
  // The bridge learns of the aborted connection in its own time, and a request sent too early
  // would still find all the slots taken. Up to 100 tries with pauses of 50 ms allow for that.
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    served = rawExchange(port(), {models()}).received.startsWith("HTTP/1.1 200 Model response");
    if (!served) QThread::msleep(50);
  }
  EXPECT_TRUE(served);
}

// Connections that never showed the key hold no slot: a crowd of idle ones
// (a port scan, a stuck client) leaves the agent program's request served.
TEST_F(BridgeTest, IdleConnectionsWithoutTheKeyHoldNoSlot) {
  start();
  // Eight idle connections would fill all the slots if they counted, and 32 go well beyond. The
  // sockets belong to the loop body and are closed before the next size is tried.
  for (const int idle : {8, 32}) {
    SCOPED_TRACE(idle);
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < idle; ++i) {
      crowd.push_back(std::make_unique<QTcpSocket>());
      crowd.back()->connectToHost(QHostAddress::LocalHost, port());
      ASSERT_TRUE(crowd.back()->waitForConnected(5000));
      // Every second connection sends the beginning of a head, so both kinds are present: silent,
      // and started but never complete.
      if (i % 2) {
        crowd.back()->write("GET /v1/mo");
        crowd.back()->waitForBytesWritten(5000);
      }
    }
    EXPECT_TRUE(rawExchange(port(), {models()}).received.startsWith("HTTP/1.1 200 Model response"));
  }
}

TEST_F(BridgeTest, HeadDeadlineOnTheClock) {
  start();
  // The deadline must run for a client that says nothing as well as for one that stops within the
  // request line; bytes received do not extend it.
  for (const QByteArray& sent : {QByteArray(), QByteArray("GET /v1/mo")}) {
    SCOPED_TRACE(sent.toStdString());
    // Taken before connecting, because the bridge may have other timers waiting. A higher count
    // later shows that the deadline for this connection has been set. Advancing earlier would move
    // the clock before the timer exists, and the timer would then count from the later time.
    const std::size_t before = sleepers();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    if (!sent.isEmpty()) {
      socket.write(sent);
      socket.waitForBytesWritten(5000);
    }
    const auto taken = [&] { return sleepers() > before; };
    QElapsedTimer waited;
    waited.start();
    while (!taken() && waited.elapsed() < 20'000) QThread::msleep(5);
    ASSERT_TRUE(taken());
    // Four seconds and then one more place the limit at 5 seconds: open just before, closed at it.
    // The 300 ms are real time in which a premature close would show.
    advance(std::chrono::seconds(4));
    EXPECT_FALSE(socket.waitForDisconnected(300)) << "still open at 4 s";
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(closedSilently(socket));
  }
}

TEST_F(BridgeTest, AcceptanceDeadlineOnTheClock) {
  start();
  // The same wait as for the head deadline: the count has to rise before the clock is moved.
  const std::size_t before = sleepers();
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port());
  ASSERT_TRUE(socket.waitForConnected(5000));
  // The head passed; the body is still missing.
  socket.write(head("POST /v1/chat/completions HTTP/1.1", {"Content-Type: application/json", "Content-Length: 10"}) +
               "{\"a\"");
  socket.waitForBytesWritten(5000);
  // The deadline starts once the bridge has taken the connection.
  const auto taken = [&] { return sleepers() > before; };
  QElapsedTimer waited;
  waited.start();
  while (!taken() && waited.elapsed() < 20'000) QThread::msleep(5);
  ASSERT_TRUE(taken());
  // The head was complete, so the 5-second limit for heads no longer applies, and the connection
  // with 4 of its 10 body bytes must survive 29 seconds. The next second brings it to the
  // 30-second limit, where it is closed without an answer.
  advance(std::chrono::seconds(29));
  EXPECT_FALSE(socket.waitForDisconnected(300)) << "still open at 29 s";
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(5000));
  EXPECT_TRUE(socket.readAll().isEmpty());
}

// What a process of another user (nobody, 65534) sees of the bridge: `idle`
// connections that send nothing, held until the bridge closes them (at most
// 10 s), and then one whole request with the right key. The child gives up
// root and speaks plain sockets; its answers come back through a pipe.
struct OtherUserVisit {
  // Set when the child's report arrived in full. While it is false the other two fields say
  // nothing about the bridge, so callers check it before they trust an empty answer.
  bool ran = false;
  int closedByBridge = -1;
  QByteArray answer;  // to the request, until the bridge closed
};

// Forks, because a process that has given up root cannot take it back for the remaining tests. If
// `connectedSignal` is a descriptor, the child writes one byte to it once all the idle connections
// stand, which lets the caller act while they are there.
OtherUserVisit visitAsAnotherUser(quint16 port, int idle, const QByteArray& request, int connectedSignal = -1) {
  OtherUserVisit visit;
  int report[2];
  if (::pipe(report) != 0) return visit;
  // Made before the fork: the child of a threaded process must not allocate.
  std::vector<pollfd> crowd(std::size_t(idle), pollfd{-1, POLLIN, 0});
  QByteArray answer(64 * 1024, '\0');
  // The pointer is obtained before the fork, because asking a QByteArray for writable data may
  // allocate if its buffer is shared. The child then writes through the bare pointer.
  char* const into = answer.data();
  const pid_t child = ::fork();
  if (child < 0) return visit;
  if (child == 0) {
    ::close(report[0]);
    // The order matters: groups and group id can be changed only while the process is still root,
    // so the user id goes last. Failures leave through _exit with a distinct code, which skips the
    // exit handlers and buffers copied from the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto dial = [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
      return fd;
    };
    for (pollfd& entry : crowd) entry.fd = dial();
    if (connectedSignal >= 0) {
      const char ready = 'r';
      if (::write(connectedSignal, &ready, 1) != 1) ::_exit(5);
    }
    int closed = 0;
    // At most 100 rounds of up to 100 ms each, ending early once all the idle connections have
    // been closed.
    for (int round = 0; round < 100 && closed < idle; ++round) {
      ::poll(crowd.data(), crowd.size(), 100);
      for (pollfd& entry : crowd) {
        // A closed entry gets the descriptor -1, which poll ignores, so it is not counted twice.
        if (entry.fd < 0 || !entry.revents) continue;
        char byte;
        // An orderly end gives 0 and a reset gives -1, and both count as closed by the bridge. A
        // byte of data would not count, so an answer to a silent connection shows as a missing
        // close.
        if (::recv(entry.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
          ::close(entry.fd);
          entry.fd = -1;
          ++closed;
        }
      }
    }
    ssize_t answered = 0;
    if (!request.isEmpty()) {
      const int fd = dial();
      ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
      pollfd one{fd, POLLIN, 0};
      // Reads until the bridge closes, the buffer of 64 KiB is full or nothing comes for 10
      // seconds.
      while (answered < 64 * 1024 && ::poll(&one, 1, 10'000) > 0) {
        const ssize_t got = ::recv(fd, into + answered, size_t(64 * 1024 - answered), 0);
        if (got <= 0) break;
        answered += got;
      }
    }
    // The report is two ints, the number of closed connections and the answer's length, followed
    // by that many bytes. The parent reads it in the same order; both sides are the same program,
    // so the layout agrees.
    const int sizes[2] = {closed, int(answered)};
    if (::write(report[1], sizes, sizeof sizes) != ssize_t(sizeof sizes)) ::_exit(6);
    if (answered > 0 && ::write(report[1], into, size_t(answered)) != answered) ::_exit(6);
    ::_exit(0);
  }
  ::close(report[1]);
  int sizes[2] = {-1, 0};
  // The parent has closed its own writing end, so if the child exits without a report this read
  // ends at once and `ran` stays false.
  if (::read(report[0], sizes, sizeof sizes) == ssize_t(sizeof sizes)) {
    visit.ran = true;
    visit.closedByBridge = sizes[0];
    visit.answer.resize(sizes[1]);
    qsizetype at = 0;
    // A pipe may deliver a long answer in several parts, so the read goes on until the announced
    // length is there.
    while (at < visit.answer.size()) {
      const ssize_t got = ::read(report[0], visit.answer.data() + at, size_t(visit.answer.size() - at));
      if (got <= 0) break;
      at += got;
    }
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return visit;
}

TEST_F(BridgeTest, AnotherUsersConnectionsAreRefusedAtAccept) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  start();
  // Even with the key, another user gets nothing.
  const OtherUserVisit keyed = visitAsAnotherUser(port(), 0, models());
  // Has to hold before the empty answer means anything, since a child that failed early would
  // report no answer either.
  ASSERT_TRUE(keyed.ran);
  EXPECT_TRUE(keyed.answer.isEmpty()) << keyed.answer.toStdString();

  // A crowd of another user's idle connections: each is closed at once, and
  // the owner's request is served while they are there.
  for (const int idle : {8, 32}) {
    SCOPED_TRACE(idle);
    int connected[2];
    ASSERT_EQ(::pipe(connected), 0);
    OtherUserVisit crowd;
    // The visit blocks until its connections are closed or 10 seconds have passed, so it runs on a
    // thread of its own while this one sends the owner's request.
    std::thread visitor([&] { crowd = visitAsAnotherUser(port(), idle, {}, connected[1]); });
    char ready = 0;
    // Waits for the child's byte, so the owner's request is sent after the whole crowd has
    // connected and not before.
    const bool signalled = ::read(connected[0], &ready, 1) == 1;
    EXPECT_TRUE(signalled);
    if (signalled) {
      EXPECT_TRUE(rawExchange(port(), {models()}).received.startsWith("HTTP/1.1 200 Model response"));
    }
    // `crowd` is written by the other thread, so it must not be read before the join.
    visitor.join();
    ::close(connected[0]);
    ::close(connected[1]);
    EXPECT_TRUE(crowd.ran);
    EXPECT_EQ(crowd.closedByBridge, idle);
  }
  // The owner's own connection is served as before.
  EXPECT_TRUE(rawExchange(port(), {models()}).received.startsWith("HTTP/1.1 200 Model response"));
}

// Undoes chunked transfer encoding, with sizes read as hexadecimal. For "4\r\nabcd\r\n0\r\n\r\n"
// the first line break is at 1, four bytes are taken from 3, the rest starts at 9, and the size 0
// ends the loop. A transfer that was cut yields the bytes that came. `sizes` receives every size
// line read, the closing 0 included.
QByteArray dechunk(const QByteArray& reply, QList<QByteArray>* sizes = nullptr) {
  const qsizetype headEnd = reply.indexOf("\r\n\r\n");
  QByteArray rest = reply.mid(headEnd + 4);
  QByteArray out;
  while (true) {
    const qsizetype line = rest.indexOf("\r\n");
    if (line < 0) break;
    const QByteArray sizeText = rest.left(line);
    if (sizes) sizes->append(sizeText);
    bool ok = false;
    const qsizetype size = sizeText.toLongLong(&ok, 16);
    if (!ok || size == 0) break;
    out += rest.mid(line + 2, size);
    rest = rest.mid(line + 2 + size + 2);
  }
  return out;
}

// Checks and consumes the one record in the folder. It deletes what it found, so a later call sees
// just the record of the next request; skipping the call after a request would make the following
// one fail with two files.
QJsonObject onlyDiagnostics(const QString& folder) {
  const QStringList files = QDir(folder).entryList(QDir::Files);
  EXPECT_EQ(files.size(), 1);
  if (files.isEmpty()) return {};
  QFile file(folder + "/" + files.first());
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  struct stat info {};
  ::lstat(QFile::encodeName(file.fileName()).constData(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(files.first().startsWith("model-request-") && files.first() == files.first().toLower());
  const QJsonObject object = QJsonDocument::fromJson(bytes).object();
  // Writing the parsed object again gives compact text with sorted keys, so equality with the
  // file's bytes proves that the file has that form.
  EXPECT_EQ(QJsonDocument(object).toJson(QJsonDocument::Compact), bytes) << "compact, keys sorted";
  for (const QString& f : files) QFile::remove(folder + "/" + f);
  return object;
}

// A stalled upstream, with the request cut from the client's side: by a
// further byte, or by ending its side of the connection.
TEST_F(BridgeTest, AByteOrTheClientsEndAfterTheHandOverCancelsTheUpstream) {
  const QString diagnostics = testing::makePrivateDirectory("diag");
  start();
  runSync(bridge.setDiagnostics(diagnostics));
  for (const bool byte : {true, false}) {
    SCOPED_TRACE(byte ? "a byte" : "the client's end");
    model.setScript(QJsonArray{QJsonObject{{"text", "abc"}, {"stall", true}}});
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(chat(chatBody()));
    // The first bytes of the answer show that the request has been handed to the upstream. What
    // the client does from here on falls into the forwarding phase and not into the intake.
    ASSERT_TRUE(socket.waitForReadyRead(10'000));
    if (byte) {
      socket.write("x");
      socket.waitForBytesWritten(5000);
    } else {
      ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
    }
    EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(10'000));
    // The final zero-size chunk tells a client that the answer is whole, so a cut answer must not
    // end with it.
    EXPECT_FALSE(socket.readAll().endsWith("0\r\n\r\n"));
    // The forwarding ended without its reply and wrote its record.
    QElapsedTimer timer;
    timer.start();
    while (QDir(diagnostics).entryList(QDir::Files).isEmpty() && timer.elapsed() < 10'000) QThread::msleep(20);
    EXPECT_EQ(onlyDiagnostics(diagnostics).value("http_complete"), QJsonValue(false));
    // The gate is free again.
    EXPECT_TRUE(rawExchange(port(), {models()}).received.startsWith("HTTP/1.1 200"));
    // Removes the record of the models request, so that the next pass waits for its own record and
    // does not find this one.
    onlyDiagnostics(diagnostics);
  }
}

TEST_F(BridgeTest, ForwardsByteForByteAndStreamsChunks) {
  const QString diagnostics = testing::makePrivateDirectory("diag");
  start();
  runSync(bridge.setDiagnostics(diagnostics));
  QStringList previews;
  QMutex lock;
  // The callback and the test use the same list from different threads, hence the lock here and
  // again where the list is read.
  runSync(bridge.setReplyPreview([&](const QString& text) {
    QMutexLocker locked(&lock);
    previews.append(text);
  }));
  // The argument text holds é as a six-character escape at positions 17 to 22, counted from zero,
  // so a cut at 22 falls before its last digit. The preview must still show the whole character
  // and never a half-read escape.
  model.setScript(QJsonArray{QJsonObject{
      {"toolCall", QJsonObject{{"name", "mcp__vezivud__sylvarin_reply"},
                               {"arguments", "{\"result\":\"Hello \\u00e9 world\"}"},
                               {"splits", QJsonArray{8, 16, 22}}}},
      {"usage", true}}});
  // Odd spacing and key order: the provider must get exactly these bytes.
  const QByteArray body = "{ \"stream\": true,\"model\" : \"" + model.model().toUtf8() +
                          "\", \"messages\":[{\"role\":\"user\",\"content\":\"hi/there\"}],"
                          "\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"sylvarin_reply\"}},{\"type\":\"x\"}]}";
  const RawExchange exchange = rawExchange(port(), {chat(body)});
  const QByteArray reply = exchange.received;
  EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 Model response\r\nContent-Type: text/event-stream\r\n"
                               "Transfer-Encoding: chunked\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n"));
  EXPECT_TRUE(reply.endsWith("\r\n0\r\n\r\n"));
  QList<QByteArray> sizes;
  const QByteArray events = dechunk(reply, &sizes);
  EXPECT_TRUE(events.contains("data: [DONE]"));
  for (const QByteArray& size : sizes) EXPECT_EQ(size, size.toLower());
  // The list includes the closing 0, so more than four entries mean at least four chunks with
  // data: the answer was passed on in pieces and not collected first.
  EXPECT_GT(sizes.size(), 4);

  const QList<QJsonObject> log = model.log();
  ASSERT_EQ(log.size(), 1);
  EXPECT_EQ(StandInModel::body(log[0]), body);
  QStringList sent;
  const QJsonArray raw = log[0].value("rawHeaders").toArray();
  // The list alternates names and values, so a step of two visits the names alone.
  for (int i = 0; i < raw.size(); i += 2) sent.append(raw[i].toString().toLower());
  EXPECT_TRUE(sent.contains("authorization") && sent.contains("content-type") && sent.contains("accept"));
  EXPECT_EQ(log[0].value("headers").toObject().value("authorization").toString(), "Bearer " + model.key())
      << "the owner's key upstream, never the bridge's";

  {
    QMutexLocker locked(&lock);
    ASSERT_FALSE(previews.isEmpty());
    EXPECT_EQ(previews.last(), QString::fromUtf8("Hello é world"));
    // Each preview is the whole text so far, not an addition to it, so each must begin with the
    // one before.
    for (qsizetype i = 1; i < previews.size(); ++i) EXPECT_TRUE(previews[i].startsWith(previews[i - 1]));
  }
  // The second tool has no function object; it still counts, with an empty name. The record
  // describes the request by sizes, counts and names, and the check for "hi/there" makes sure that
  // the conversation itself stays out.
  const QJsonObject record = onlyDiagnostics(diagnostics);
  EXPECT_EQ(record.value("method"), QJsonValue("POST"));
  EXPECT_EQ(record.value("input_bytes"), QJsonValue(body.size()));
  EXPECT_EQ(record.value("http_complete"), QJsonValue(true));
  EXPECT_EQ(record.value("tool_count"), QJsonValue(2));
  EXPECT_EQ(record.value("tools").toArray()[0].toObject().value("name"), QJsonValue("sylvarin_reply"));
  EXPECT_EQ(record.value("tools").toArray()[1].toObject().value("name"), QJsonValue(""));
  EXPECT_TRUE(record.contains("headers_seconds") && record.contains("first_chunk_seconds") &&
              record.contains("first_reply_preview_seconds") && record.contains("started_at"));
  EXPECT_LE(record.value("first_chunk_seconds").toDouble(), record.value("elapsed_seconds").toDouble());
  EXPECT_FALSE(QJsonDocument(record).toJson().contains("hi/there")) << "no message text";
  EXPECT_EQ(runSync(bridge.failureMetadata()).value("upstream_status"), 200);
}

// All rows share one bridge, so their order is part of the test: the budget a row expects may have
// been set by an earlier one. Reordering them changes the expected values.
TEST_F(BridgeTest, DiagnosticsAndBudgetTable) {
  const QString diagnostics = testing::makePrivateDirectory("diag");
  start();
  runSync(bridge.setDiagnostics(diagnostics));
  struct Row {
    const char* name;
    QByteArray body;
    qint64 budget;  // after the request
    QJsonValue toolCount;  // undefined: absent
    QJsonValue schemaBytes;
  };
  const auto with = [&](const QJsonObject& extra) { return chatBody("x", extra); };
  const QJsonValue absent(QJsonValue::Undefined);
  // A budget is taken over only if it is a whole number from 1 to 1,000,000. The first row sets
  // 1,000,000 and the six unusable values after it leave that in place, until max_tokens sets 77.
  // A max_completion_tokens that is present but unusable still keeps max_tokens from being read,
  // so 5 is not taken. Without usable tools the schema size is 2, the length of an empty array;
  // the single tool takes 29 bytes, with its slash unescaped.
  const Row rows[] = {
      {"budget 1,000,000", with({{"max_completion_tokens", 1'000'000}}), 1'000'000, 0, 2},
      {"1,000,001 leaves it", with({{"max_completion_tokens", 1'000'001}}), 1'000'000, 0, 2},
      {"0 leaves it", with({{"max_completion_tokens", 0}}), 1'000'000, 0, 2},
      {"-5 leaves it", with({{"max_completion_tokens", -5}}), 1'000'000, 0, 2},
      {"12.5 leaves it", with({{"max_completion_tokens", 12.5}}), 1'000'000, 0, 2},
      {"a Boolean leaves it", with({{"max_completion_tokens", true}}), 1'000'000, 0, 2},
      {"a text leaves it", with({{"max_completion_tokens", "7"}}), 1'000'000, 0, 2},
      {"max_tokens when the other is absent", with({{"max_tokens", 77}}), 77, 0, 2},
      {"max_tokens not consulted when the other is present", with({{"max_completion_tokens", "x"}, {"max_tokens", 5}}), 77, 0, 2},
      {"empty tools", with({{"tools", QJsonArray{}}}), 77, 0, 2},
      {"tools a text", with({{"tools", "x"}}), 77, 0, 2},
      {"one tool", with({{"tools", QJsonArray{QJsonObject{{"function", QJsonObject{{"name", "a/b"}}}}}}}), 77, 1,
       QJsonValue(qint64(QByteArray("[{\"function\":{\"name\":\"a/b\"}}]").size()))},
  };
  for (const Row& row : rows) {
    const RawExchange exchange = rawExchange(port(), {chat(row.body)});
    EXPECT_TRUE(exchange.received.startsWith("HTTP/1.1 200")) << row.name;
    EXPECT_EQ(runSync(bridge.failureMetadata()).value("requested_output_budget"), row.budget) << row.name;
    // Takes the row's record out of the folder, which the next row relies on.
    const QJsonObject record = onlyDiagnostics(diagnostics);
    EXPECT_EQ(record.value("tool_count"), row.toolCount) << row.name;
    EXPECT_EQ(record.value("tool_schema_bytes"), row.schemaBytes) << row.name;
  }
  // A GET never changes the budget and has no tool keys.
  EXPECT_TRUE(rawExchange(port(), {models()}).received.startsWith("HTTP/1.1 200"));
  EXPECT_EQ(runSync(bridge.failureMetadata()).value("requested_output_budget"), 77);
  const QJsonObject record = onlyDiagnostics(diagnostics);
  EXPECT_FALSE(record.contains("tool_count"));
  EXPECT_EQ(record.value("method"), QJsonValue("GET"));
  // Without a folder nothing is written.
  runSync(bridge.setDiagnostics(QString()));
  EXPECT_TRUE(rawExchange(port(), {models()}).received.startsWith("HTTP/1.1 200"));
  EXPECT_TRUE(QDir(diagnostics).entryList(QDir::Files).isEmpty());
}

TEST_F(BridgeTest, UpstreamFailuresGetTheFailureReply) {
  auto context = std::make_shared<ModelContextGuard>(model.model());
  start(context);
  model.setScript(QJsonArray{QJsonObject{{"status", 500}, {"json", QJsonObject{{"error", "x"}}}}});
  const RawExchange exchange = rawExchange(port(), {chat(chatBody())});
  EXPECT_EQ(exchange.received, failureReply);
  EXPECT_EQ(failureReply.size(), 72);
  EXPECT_TRUE(context->upstreamFailed());
  // The metadata keeps the provider's own status, 500, although the client was sent a 502.
  EXPECT_EQ(runSync(bridge.failureMetadata()).value("upstream_status"), 500);
  // What this upstream refuses before any frame fails a GET the same way: a
  // redirect, another success, a success of neither media type.
  for (const QJsonObject& answer :
       {QJsonObject{{"status", 302}, {"location", "/v1/models"}, {"body", ""}},
        QJsonObject{{"status", 201}, {"json", QJsonObject{}}},
        QJsonObject{{"status", 200}, {"contentType", "text/html"}, {"body", "<p>a page</p>"}}}) {
    // These cases use GET because the guard has already failed with the chat above, and a failed
    // guard lets no further completion through. The models list is still forwarded.
    model.setScript(QJsonArray{answer});
    EXPECT_EQ(rawExchange(port(), {models()}).received, failureReply) << answer.value("status").toInt();
  }
  // A refusal is relayed with its status whatever its media type.
  model.setScript(QJsonArray{QJsonObject{{"status", 404}, {"contentType", "text/html"}, {"body", "<p>gone</p>"}}});
  EXPECT_TRUE(rawExchange(port(), {models()}).received.startsWith("HTTP/1.1 404 Model response\r\nContent-Type: text/html"));
  EXPECT_EQ(runSync(bridge.failureMetadata()).value("upstream_status"), 404);
}

TEST_F(BridgeTest, ForwardingStatusRulesOverTheDirectUpstream) {
  testing::runForwardingTable(model, {&Clock::system(), StandInModel::authority(), {}},
                              [&](VextrelBridge& bridge, std::shared_ptr<ModelContextGuard> context) {
                                return runSync(bridge.start(model.base(), model.key(), model.model(),
                                                            testing::makePrivateDirectory("table") + "/model-relay",
                                                            context));
                              },
                              true);
}

// When the answer breaks off, three parties must learn of it: the client by the missing last
// chunk, the guard by its failed state, and the preview's listener by an empty text.
TEST_F(BridgeTest, StreamCutBeforeItsEnd) {
  const QString diagnostics = testing::makePrivateDirectory("diag");
  auto context = std::make_shared<ModelContextGuard>(model.model());
  start(context);
  runSync(bridge.setDiagnostics(diagnostics));
  QStringList previews;
  QMutex lock;
  runSync(bridge.setReplyPreview([&](const QString& text) {
    QMutexLocker locked(&lock);
    previews.append(text);
  }));
  model.setScript(QJsonArray{QJsonObject{
      {"toolCall", QJsonObject{{"name", "sylvarin_reply"}, {"arguments", "{\"result\":\"" + QString(300, 'r') + "\"}"},
                               {"splits", QJsonArray{20, 40, 60, 80, 100, 120}}}},
      {"closeAfter", 900},
      {"dripMs", 30}}});  // the events before the cut arrive well before it
  const RawExchange exchange = rawExchange(port(), {chat(chatBody())});
  EXPECT_TRUE(exchange.received.startsWith("HTTP/1.1 200 Model response"));
  EXPECT_FALSE(exchange.received.endsWith("0\r\n\r\n"));
  EXPECT_TRUE(exchange.closed);
  EXPECT_EQ(onlyDiagnostics(diagnostics).value("http_complete"), QJsonValue(false));
  EXPECT_TRUE(context->upstreamFailed());
  QMutexLocker locked(&lock);
  // At least one real preview and the withdrawal. A listener must therefore take an empty text as
  // an order to clear what it shows.
  ASSERT_GE(previews.size(), 2);
  EXPECT_FALSE(previews.first().isEmpty());
  EXPECT_EQ(previews.last(), QString()) << "the preview is withdrawn";
}

// Every event and the terminator arrived, then the provider's connection
// broke before its transfer's last chunk: the answer is whole, and the agent
// program gets it ended as complete.
TEST_F(BridgeTest, StreamCutAfterItsTerminalEventEndsComplete) {
  auto context = std::make_shared<ModelContextGuard>(model.model());
  start(context);
  model.setScript(QJsonArray{QJsonObject{{"text", "All of the answer."}, {"cutAfterEnd", true}}});
  const RawExchange exchange = rawExchange(port(), {chat(chatBody())});
  EXPECT_TRUE(exchange.received.startsWith("HTTP/1.1 200 Model response")) << exchange.received.toStdString();
  EXPECT_TRUE(exchange.received.endsWith("0\r\n\r\n")) << exchange.received.toStdString();
  const QByteArray events = dechunk(exchange.received);
  EXPECT_TRUE(events.contains("\"content\":\"All of t\""));
  EXPECT_TRUE(events.endsWith("data: [DONE]\n\n"));
  // The broken connection alone is no failure once the terminal event has been seen, so the guard
  // stays usable for the next request.
  EXPECT_FALSE(context->upstreamFailed());
}

TEST_F(BridgeTest, AProvidersMessageEchoingTheOwnersKeyReachesTheGuardAsItsStatusAlone) {
  auto context = std::make_shared<ModelContextGuard>(model.model());
  start(context);
  // The provider's message repeats the key it was sent. The guard's reason can be stored and
  // shown, so the whole message is dropped there and the status alone remains.
  model.setScript(QJsonArray{QJsonObject{
      {"status", 401},
      {"json", QJsonObject{{"error", QJsonObject{{"message", "Incorrect API key provided: " + model.key()}}}}}}});
  EXPECT_EQ(rawExchange(port(), {chat(chatBody())}).received, failureReply);
  EXPECT_TRUE(context->upstreamFailed());
  EXPECT_EQ(context->upstreamReason(), "The model service refused the request (HTTP 401).");
}

// A provider's message is outside text: a lone surrogate escape in it (an
// emoji cut in half) reaches the guard's reason, and so the saved failure,
// as U+FFFD, on every road a message takes; a whole pair stays.
TEST_F(BridgeTest, ALoneSurrogateInTheProvidersMessageReachesTheGuardAsReplacement) {
  // One way in which a provider's message can reach the guard. `before` and `after` enclose the
  // JSON text, so each message can be put on each road.
  struct Road {
    const char* name;
    int status;
    const char* contentType;
    QByteArray before, after;  // the body around the message's JSON text
    QString sentence;          // what the guard hears, %1 the message
  };
  const QString refused = QStringLiteral("The model service refused the request (HTTP 400): %1");
  const Road roads[] = {
      {"an HTTPS 400 with an error object", 400, "application/json", R"({"error":{"message":")", R"("}})", refused},
      {"a 400 with the error as a string", 400, "application/json", R"({"error":")", R"("})", refused},
      {"a 400 with a detail", 400, "application/json", R"({"detail":")", R"("})", refused},
      {"an error event mid-stream", 200, "text/event-stream",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Let me\"}}]}\n\ndata: {\"error\":{\"message\":\"",
       "\"}}\n\n", QStringLiteral("The model service ended its answer with an error: %1")},
  };
  struct Text {
    const char* name;
    QByteArray escaped;
    QString heard;
  };
  const QString fffd(QChar(0xFFFD));
  // Raw strings keep the escapes as written, so the backslash sequences themselves reach the
  // bridge's JSON reader. In the reversed pair neither half has its partner in the right order, so
  // two replacement characters are expected, one for each.
  const Text texts[] = {
      {"a high surrogate alone", R"(Bad \ud83d input)", "Bad " + fffd + " input"},
      {"a low surrogate alone", R"(Bad \udc00 input)", "Bad " + fffd + " input"},
      {"a reversed pair", R"(Bad \ude00\ud83d input)", "Bad " + fffd + fffd + " input"},
      {"a high surrogate at the end", R"(Bad input \ud83d)", "Bad input " + fffd},
      {"a whole pair", R"(Bad \ud83d\ude00 input)", QStringLiteral("Bad \U0001F600 input")},
  };
  for (const Road& road : roads) {
    for (const Text& text : texts) {
      SCOPED_TRACE(std::string(road.name) + ", " + text.name);
      // A failed exchange ends its guard: a bridge and a guard for each.
      VextrelBridge own({&clock, StandInModel::authority(), {}});
      auto context = std::make_shared<ModelContextGuard>(model.model());
      const LocalModelEndpoint at = runSync(own.start(model.base(), model.key(), model.model(),
                                                      testing::makePrivateDirectory("surrogate") + "/model-relay",
                                                      context));
      model.setScript(QJsonArray{QJsonObject{{"status", road.status},
                                             {"contentType", road.contentType},
                                             {"body", QString::fromLatin1(road.before + text.escaped + road.after)}}});
      rawExchange(quint16(at.url.port()), {testing::chatRequest(at, chatBody())});
      EXPECT_TRUE(context->upstreamFailed());
      const QString reason = context->upstreamReason();
      // The sentence's placeholder is filled with the expected text, so the wording for the road
      // and the handling of the message are checked together.
      EXPECT_TRUE(reason == road.sentence.arg(text.heard)) << reason.toStdString();
      // A UTF-16 string with an unpaired surrogate does not come back unchanged from UTF-8, so
      // this equality shows that none is left.
      EXPECT_TRUE(QString::fromUtf8(reason.toUtf8()) == reason) << "the reason survives UTF-8";
      runSync(own.stop(), std::chrono::seconds(60));
    }
  }
}

// A provider nobody listens for: the turn fails naming the address the
// owner typed, not as a bare cut of the answer.
TEST_F(BridgeTest, AnUnreachableUpstreamIsReportedWithItsAddress) {
  // Listening without naming a port makes the system choose a free one. Closing the probe then
  // leaves an address where connecting is refused.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const quint16 closed = probe.serverPort();
  probe.close();
  QUrl base = model.base();
  base.setPort(closed);
  auto context = std::make_shared<ModelContextGuard>(model.model());
  guard = context;
  endpoint = runSync(bridge.start(base, model.key(), model.model(), root, guard));
  // start() succeeded although nobody listens: the upstream is contacted for a request, so the
  // failure shows here and not earlier.
  EXPECT_EQ(rawExchange(port(), {chat(chatBody())}).received, failureReply);
  EXPECT_TRUE(context->upstreamFailed());
  EXPECT_EQ(context->upstreamReason(),
            QStringLiteral("The model server could not be reached at %1. Check the service URL in Settings.")
                .arg(base.toString()));
}

// A provider that goes quiet: the relay's bound on the clock ends the
// request, and the guard hears which bound it was.
TEST_F(BridgeTest, AnUpstreamSilentBeforeItsHeadEndsAfter60SecondsWithThatReason) {
  auto context = std::make_shared<ModelContextGuard>(model.model());
  start(context);
  model.setScript(QJsonArray{QJsonObject{{"hold", true}, {"text", "late"}}});
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port());
  ASSERT_TRUE(socket.waitForConnected(5000));
  socket.write(chat(chatBody()));
  QElapsedTimer timer;
  timer.start();
  while (model.held() != 1 && timer.elapsed() < 10'000) QThread::msleep(20);
  ASSERT_EQ(model.held(), 1);
  // Up to 59 seconds neither the client nor the guard may notice anything. The sixtieth ends the
  // request, and as no byte of an answer had been sent, the client still gets the complete failure
  // reply.
  advance(std::chrono::seconds(59));
  EXPECT_FALSE(socket.waitForDisconnected(300)) << "still waiting at 59 s";
  EXPECT_FALSE(context->upstreamFailed());
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(10'000));
  EXPECT_EQ(socket.readAll(), failureReply);
  EXPECT_TRUE(context->upstreamFailed());
  EXPECT_EQ(context->upstreamReason(), "The model service did not begin its answer within 60 seconds.");
}

TEST_F(BridgeTest, AnUpstreamSilentBetweenEventsEndsAfter60SecondsWithThatReason) {
  auto context = std::make_shared<ModelContextGuard>(model.model());
  start(context);
  // The text goes out in pieces of four characters and stops after the first, "Let ", so the
  // stream has begun and then falls silent.
  model.setScript(QJsonArray{QJsonObject{{"text", "Let me think about it"}, {"textPiece", 4}, {"hangAfter", 1}}});
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port());
  ASSERT_TRUE(socket.waitForConnected(5000));
  socket.write(chat(chatBody()));
  QByteArray received;
  QElapsedTimer timer;
  timer.start();
  // Waits for the first piece to arrive, so the silence that the clock measures lies between
  // events and not before the head.
  while (!received.contains("Let ") && timer.elapsed() < 10'000) {
    socket.waitForReadyRead(100);
    received += socket.readAll();
  }
  ASSERT_TRUE(received.startsWith("HTTP/1.1 200 Model response")) << received.toStdString();
  advance(std::chrono::seconds(59));
  EXPECT_FALSE(socket.waitForDisconnected(300)) << "still open at 59 s";
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(10'000));
  // The status line has already been sent, so no failure reply can follow; the client recognises
  // the cut by the missing last chunk. The earlier bytes are joined on so that the end of the
  // whole reply is examined.
  EXPECT_FALSE((received + socket.readAll()).endsWith("0\r\n\r\n"));
  EXPECT_TRUE(context->upstreamFailed());
  EXPECT_EQ(context->upstreamReason(), "The model service sent nothing more for 60 seconds.");
}

TEST_F(BridgeTest, GuardRefusalNeverReachesTheUpstream) {
  auto context = std::make_shared<ModelContextGuard>(model.model());
  // The guard now expects this prompt in the conversation. The request below does not contain it,
  // so the guard refuses it before anything is sent upstream.
  context->notePrompt("a prompt the agent dropped");
  start(context);
  EXPECT_EQ(rawExchange(port(), {chat(chatBody("something else"))}).received, failureReply);
  EXPECT_TRUE(context->refused());
  EXPECT_TRUE(model.log().isEmpty());
}

// The bridge reads a chat completion strictly once and hands that reading to
// the guard and the relay; a body that fails the strict reader takes the
// guard's and the relay's own reading, and is refused there as before.
TEST_F(BridgeTest, ABodyOnlyALenientReaderAcceptsNeverReachesTheUpstream) {
  const QByteArray modelName = model.model().toUtf8();
  const QByteArray user = "[{\"role\":\"user\",\"content\":\"hi\"}]";
  const struct {
    const char* name;
    QByteArray body;
  } rows[] = {
      {"a repeated member name", "{\"model\":\"" + modelName + "\",\"messages\":[],\"messages\":" + user + "}"},
      {"a lone surrogate escape", "{\"model\":\"" + modelName + "\",\"messages\":" + user + ",\"user\":\"\\ud800\"}"},
      {"invalid UTF-8", "{\"model\":\"" + modelName + "\",\"messages\":" + user + ",\"user\":\"\xff\"}"},
  };
  // Without a guard the relay's own reading has to refuse the body, so both run over the same
  // rows.
  for (const bool guarded : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (guarded ? ", guarded" : ", unguarded"));
      VextrelBridge own({&Clock::system(), StandInModel::authority(), {}});
      auto context = guarded ? std::make_shared<ModelContextGuard>(model.model()) : nullptr;
      const LocalModelEndpoint at = runSync(own.start(model.base(), model.key(), model.model(),
                                                      testing::makePrivateDirectory("lenient") + "/model-relay",
                                                      context));
      const qsizetype logged = model.log().size();
      const QByteArray request = testing::chatRequest(at, row.body);
      EXPECT_EQ(rawExchange(quint16(at.url.port()), {request}).received, failureReply);
      if (context) {
        EXPECT_TRUE(context->refused());
      }
      EXPECT_EQ(model.log().size(), logged);
      // The same conversation read strictly goes through.
      const QByteArray strict = "{\"model\":\"" + modelName + "\",\"messages\":" + user + "}";
      // The expected result depends on the guard. Unguarded, the strict body is answered with 200.
      // Guarded, the earlier refusal is final, so even a correct body gets the failure reply; its
      // first 12 characters are "HTTP/1.1 502".
      EXPECT_TRUE(rawExchange(quint16(at.url.port()), {testing::chatRequest(at, strict)})
                      .received.startsWith(context ? failureReply.left(12) : QByteArray("HTTP/1.1 200")));
      runSync(own.stop(), std::chrono::seconds(60));
    }
  }
}

TEST_F(BridgeTest, OneRequestAtATimeAndTheFifthFailsAtOnce) {
  start();
  // The first answer is delayed by 2 seconds, while the five requests are sent about 50 ms apart.
  // All of them therefore arrive while the first is in progress: one is served, three wait and the
  // fifth finds no place.
  model.setScript(QJsonArray{QJsonObject{{"text", "slow"}, {"delayMs", 2000}}, QJsonObject{{"text", "a"}},
                             QJsonObject{{"text", "b"}}, QJsonObject{{"text", "c"}}});
  QList<QTcpSocket*> sockets;
  for (int i = 0; i < 5; ++i) {
    sockets.append(new QTcpSocket);
    sockets.last()->connectToHost(QHostAddress::LocalHost, port());
    ASSERT_TRUE(sockets.last()->waitForConnected(5000));
    // The message text is the request's number, which is how the log shows their order below.
    sockets.last()->write(chat(chatBody(QString::number(i))));
    sockets.last()->waitForBytesWritten(5000);
    QThread::msleep(50);
  }
  QList<QByteArray> replies;
  for (QTcpSocket* socket : sockets) {
    QByteArray received;
    while (socket->state() == QAbstractSocket::ConnectedState && socket->waitForReadyRead(20'000))
      received += socket->readAll();
    // Collects what was still buffered when the connection ended; without it the end of a reply
    // could be missing.
    replies.append(received + socket->readAll());
  }
  qDeleteAll(sockets);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(replies[i].endsWith("0\r\n\r\n")) << i;
  EXPECT_EQ(replies[4], failureReply);
  // The provider saw them one after another, in order.
  const QList<QJsonObject> log = model.log();
  ASSERT_EQ(log.size(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(StandInModel::body(log[i]).contains("\"content\":\"" + QByteArray::number(i)));
}

TEST_F(BridgeTest, PauseCutsTheRequestInFlightWithoutFailingTheGuard) {
  const QString diagnostics = testing::makePrivateDirectory("diag");
  auto context = std::make_shared<ModelContextGuard>(model.model());
  start(context);
  runSync(bridge.setDiagnostics(diagnostics));
  // 400 pieces of one character, 20 ms apart, take about 8 seconds, so the interruption falls well
  // inside the answer.
  model.setScript(QJsonArray{QJsonObject{{"text", QString(400, 'a')}, {"textPiece", 1}, {"dripMs", 20}}});
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port());
  ASSERT_TRUE(socket.waitForConnected(5000));
  socket.write(chat(chatBody()));
  ASSERT_TRUE(socket.waitForReadyRead(10'000));
  // The guard is paused before the bridge cuts the request, so it can tell the cut from a failure
  // of the provider. The token it returns is needed to resume it.
  const QUuid token = context->pauseGeneration();
  runSync(bridge.interruptGeneration());
  // Returned only after the forwarding ended: its record is there.
  EXPECT_EQ(onlyDiagnostics(diagnostics).value("http_complete"), QJsonValue(false));
  EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(5000));
  EXPECT_FALSE(context->upstreamFailed());
  EXPECT_FALSE(context->refused());
  // Paused: new connections are closed without a byte.
  const RawExchange paused = rawExchange(port(), {models()});
  EXPECT_TRUE(paused.received.isEmpty());
  EXPECT_TRUE(paused.closed);
  // Bridge and guard are paused separately and have to be resumed separately; the guard takes the
  // token from its own pause.
  runSync(bridge.resumeGeneration());
  context->resumeGeneration(token);
  EXPECT_TRUE(rawExchange(port(), {models()}).received.startsWith("HTTP/1.1 200"));
  // Resuming without a pause changes nothing.
  runSync(bridge.resumeGeneration());
  EXPECT_TRUE(rawExchange(port(), {models()}).received.startsWith("HTTP/1.1 200"));
}

TEST_F(BridgeTest, StopClosesTheGuardAndEndsRequests) {
  auto context = std::make_shared<ModelContextGuard>(model.model());
  start(context);
  model.setScript(QJsonArray{QJsonObject{{"text", "abc"}, {"stall", true}}});
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port());
  ASSERT_TRUE(socket.waitForConnected(5000));
  socket.write(chat(chatBody()));
  ASSERT_TRUE(socket.waitForReadyRead(10'000));
  runSync(bridge.stop());
  EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(5000));
  // Stopping the bridge also closes the guard it was given: checking a body afterwards throws a
  // cancellation, not a refusal. The bridge cannot be started again either.
  EXPECT_EQ(outcomeOf([&] { context->verify(chatBody()); }), "cancelled") << "closed";
  EXPECT_EQ(outcomeOf([&] { runSync(bridge.start(model.base(), model.key(), model.model(), root, nullptr)); }),
            "invalidConnection");
}

}  // namespace
}  // namespace sylvarin

namespace sylvarin {
namespace {

// The stand-in's demo model, as the agent program will meet it.
TEST_F(BridgeTest, DemoModelAnswersThroughTheReplyTool) {
  start();
  QStringList previews;
  QMutex lock;
  runSync(bridge.setReplyPreview([&](const QString& text) {
    QMutexLocker locked(&lock);
    previews.append(text);
  }));
  const QJsonArray tools{QJsonObject{{"type", "function"},
                                     {"function", QJsonObject{{"name", "mcp__vezivud__sylvarin_reply"}}}}};
  const QByteArray first = chatBody("Plant the oak", {{"tools", tools}});
  const QByteArray reply = dechunk(rawExchange(port(), {chat(first)}).received);
  EXPECT_TRUE(reply.contains("\"finish_reason\":\"tool_calls\""));
  {
    QMutexLocker locked(&lock);
    ASSERT_FALSE(previews.isEmpty());
    EXPECT_EQ(previews.last(), "You said: Plant the oak");
  }
  QJsonObject afterTool = QJsonDocument::fromJson(first).object();
  QJsonArray messages = afterTool.value("messages").toArray();
  messages.append(QJsonObject{{"role", "assistant"},
                              {"tool_calls", QJsonArray{QJsonObject{{"id", "c"}, {"type", "function"},
                                                                    {"function", QJsonObject{{"name", "x"}}}}}}});
  messages.append(QJsonObject{{"role", "tool"}, {"tool_call_id", "c"}, {"content", "saved"}});
  afterTool.insert("messages", messages);
  const QByteArray second = dechunk(rawExchange(port(), {chat(QJsonDocument(afterTool).toJson(QJsonDocument::Compact))}).received);
  EXPECT_TRUE(second.contains("\"content\":\"Done.\""));
  EXPECT_TRUE(second.contains("\"finish_reason\":\"stop\""));
}

// One execution's bridge, on a thread of its own like each run's: started,
// one chat completion with `key` for the provider, stopped and gone.
QByteArray oneBridgesTurn(StandInModel& model, const QByteArray& body, const QString& key) {
  // Uses the system clock and no guard, and takes the key as a parameter so that a test can appear
  // as another owner. The bridge is stopped and destroyed before the reply is returned, so
  // whatever a later turn reuses was kept outside it.
  VextrelBridge own({&Clock::system(), StandInModel::authority(), {}});
  const LocalModelEndpoint at = runSync(
      own.start(model.base(), key, model.model(), testing::makePrivateDirectory("turn") + "/model-relay", nullptr));
  const QByteArray received = rawExchange(quint16(at.url.port()), {testing::chatRequest(at, body)}).received;
  runSync(own.stop(), std::chrono::seconds(60));
  return received;
}

// The same body as the fixture's chatBody without extras, for the tests below, which have no
// fixture and start their bridges through oneBridgesTurn.
QByteArray plainChat(const StandInModel& model, const QString& text) {
  return QJsonDocument(QJsonObject{{"model", model.model()},
                                   {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", text}}}}})
      .toJson(QJsonDocument::Compact);
}

// The provider's connection outlives the bridge that opened it: the next
// execution's bridge to the same provider, with the same key and the same
// trust, sends its request on it without a new TLS handshake. Another key
// never rides on it.
TEST(VextrelBridgeUpstream, TheNextBridgeToTheProviderReusesTheConnection) {
  StandInModel model;
  const QByteArray first = plainChat(model, "one");
  const QByteArray second = plainChat(model, "two");
  EXPECT_TRUE(oneBridgesTurn(model, first, model.key()).startsWith("HTTP/1.1 200"));
  EXPECT_TRUE(oneBridgesTurn(model, second, model.key()).startsWith("HTTP/1.1 200"));
  EXPECT_EQ(model.modelConnections(), 1) << "one handshake for both executions";
  QList<QJsonObject> log = model.log();
  ASSERT_EQ(log.size(), 2);
  EXPECT_EQ(StandInModel::body(log[0]), first);
  EXPECT_EQ(StandInModel::body(log[1]), second);

  // Refused by the provider, yet sent: on a connection of its own.
  EXPECT_FALSE(oneBridgesTurn(model, first, "another-owners-key").startsWith("HTTP/1.1 200"));
  EXPECT_EQ(model.modelConnections(), 2);
  log = model.log();
  ASSERT_EQ(log.size(), 3);
  EXPECT_EQ(log[2].value("headers").toObject().value("authorization").toString(), "Bearer another-owners-key");
}

// A provider that ended the kept connection while no execution ran: the
// next turn sees it closed before writing anything, and goes on a new one.
// Its body is sent once.
TEST(VextrelBridgeUpstream, AConnectionTheProviderClosedWhileIdleIsReplacedBeforeTheRequest) {
  StandInModel model;
  EXPECT_TRUE(oneBridgesTurn(model, plainChat(model, "one"), model.key()).startsWith("HTTP/1.1 200"));
  // Exactly one connection was kept, and the provider ends it between the two turns. If none had
  // been kept, the test would pass without showing anything, hence the assertion.
  ASSERT_EQ(model.closeIdleConnections(), 1);
  const QByteArray body = plainChat(model, "two");
  EXPECT_TRUE(oneBridgesTurn(model, body, model.key()).startsWith("HTTP/1.1 200"));
  EXPECT_EQ(model.modelConnections(), 2);
  const QList<QJsonObject> log = model.log();
  ASSERT_EQ(log.size(), 2);
  EXPECT_EQ(StandInModel::body(log[1]), body);
}

// A request whose body went out on a kept connection that then ends without
// an answer fails the turn: it is never sent again, on that connection or a
// new one.
TEST(VextrelBridgeUpstream, ABodySentOnAKeptConnectionIsNeverSentAgain) {
  StandInModel model;
  EXPECT_TRUE(oneBridgesTurn(model, plainChat(model, "one"), model.key()).startsWith("HTTP/1.1 200"));
  // Anything sent again would be answered by the entry after the dropped one.
  model.setScript(QJsonArray{QJsonObject{{"drop", true}}, QJsonObject{{"text", "again"}}});
  const QByteArray body = plainChat(model, "two");
  // The client gets the failure reply. Had the body been repeated, the next entry of the script
  // would have answered it and the reply would be a 200 with "again".
  EXPECT_EQ(oneBridgesTurn(model, body, model.key()), failureReply);
  QList<QJsonObject> log = model.log();
  ASSERT_EQ(log.size(), 2);
  EXPECT_EQ(StandInModel::body(log[1]), body);
  EXPECT_EQ(model.modelConnections(), 1) << "the body went on the kept connection";
  // The next turn goes out as usual and gets the entry left for it.
  EXPECT_TRUE(dechunk(oneBridgesTurn(model, plainChat(model, "three"), model.key())).contains("again"));
  log = model.log();
  EXPECT_EQ(log.size(), 3);
}

// A connection idle for the limit or longer serves no later bridge: the
// provider may be closing it just then.
TEST(VextrelBridgeUpstream, AConnectionIdleForTheLimitIsNotReused) {
  struct Row {
    const char* name;
    Clock::Duration idle;
    int connections;
  };
  // The rows lie one millisecond apart on both sides of the limit. An idle time equal to the limit
  // already counts as too long.
  const Row rows[] = {
      {"just within the limit", UpstreamConnections::idleLimit - std::chrono::milliseconds(1), 1},
      {"at the limit", UpstreamConnections::idleLimit, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandInModel model;
    ManualClock idle;
    // The idle clock is shared by all bridges, not set for one of them. It is replaced before the
    // first turn, so that the moment the connection falls idle and the later check are read from
    // the same clock.
    UpstreamConnections::setIdleClock(&idle);
    EXPECT_TRUE(oneBridgesTurn(model, plainChat(model, "one"), model.key()).startsWith("HTTP/1.1 200"));
    idle.advance(row.idle);
    EXPECT_TRUE(oneBridgesTurn(model, plainChat(model, "two"), model.key()).startsWith("HTTP/1.1 200"));
    // Has to come before the end of the loop body, where `idle` is destroyed; otherwise the shared
    // setting would point to a clock that no longer exists.
    UpstreamConnections::setIdleClock(nullptr);
    EXPECT_EQ(model.modelConnections(), row.connections);
  }
}

}  // namespace
}  // namespace sylvarin
