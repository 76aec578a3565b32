/*
 * Runs the broker on real Unix sockets and checks what its clients see, what it leaves on disk and
 * which folders it refuses. A test starts it with a handler coroutine, connects to the path it
 * returns and exchanges frames: a four-byte big-endian length, then the body. The broker works
 * from the event loop of the test's own thread, so client calls that wait for an answer go through
 * offThread; blocking here would keep the broker from ever answering. For the same reason, tests
 * wait for the peer count before they rely on a connection having been accepted.
 */
#include "broker_client.h"
#include "support/wait_until.h"

#include "platform/promise.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolhost/vezivud_mcp_broker.h"
#include "platform/user_runtime_directory.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sylvarin::testing {
namespace {

// Handlers: coroutines without captures, bound to their state by wrappers.
QCoro::Task<std::optional<QByteArray>> answerSize(QByteArray request) {
  // Answers with the size alone, so the reply stays short even for the largest request.
  co_return QByteArray("size ") + QByteArray::number(request.size());
}

// The request text chooses the outcome: no reply, an exception, a reply of a given length, or an
// echo. One broker can thus be led through several cases without changing its handler.
QCoro::Task<std::optional<QByteArray>> answerScripted(QByteArray request) {
  if (request == "nothing") co_return std::nullopt;
  if (request == "throw") throw std::runtime_error("the handler failed");
  // Skips the six characters of "reply ", so "reply 3" gives "rrr". A length that isn't a number
  // reads as 0 and gives an empty reply.
  if (request.startsWith("reply ")) co_return QByteArray(request.mid(6).toLongLong(), 'r');
  co_return "echo " + request;
}

// The handler keeps its own reference to the reply it gives, as a tool host
// that answers from a buffer it holds does.
QCoro::Task<std::optional<QByteArray>> answerHeld(QByteArray, std::shared_ptr<const QByteArray> held) {
  // Through a const reference: QCoro moves from a non-const lvalue given
  // to co_return.
  const QByteArray& bytes = *held;
  // Copying a QByteArray shares its buffer and raises the reference count. That shared count is
  // what the test later looks at through isDetached().
  co_return bytes;
}

// Lets a test hold a handler in the middle of its work. The test and the coroutine share it
// through a shared_ptr, so it lives until the last of them is done.
struct Gate {
  Promise<void> open;
  int calls = 0;
};

// Both parameters are taken by value, so the coroutine frame still owns them when it resumes, long
// after the call that started it has returned.
QCoro::Task<std::optional<QByteArray>> answerWhenOpen(QByteArray request, std::shared_ptr<Gate> gate) {
  // Counted before the wait, so a test that sees a call here knows the request has reached the
  // handler and no reply has been given yet.
  ++gate->calls;
  QCoro::Task<> waiting = gate->open.wait();
  co_await std::move(waiting);
  co_return "late " + request;
}

const QString reconnect = QStringLiteral("Reconnect Sylvarin.");

// Gives each test a parent folder of its own, so sockets and folders made by one test can't
// disturb another.
class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short parent of our own: the socket path must fit in 104 bytes.
    QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/sb-XXXXXX";
    // mkdtemp writes the final name over the X characters in `pattern`, so the path can be decoded
    // only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    parent = QFile::decodeName(pattern);
  }
  void TearDown() override {
    // The order matters: the broker goes first, then objects left to deleteLater are deleted,
    // since no event loop is running here to do it, and only then is the folder removed from under
    // them.
    broker.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QDir(parent).removeRecursively();
  }

  QString start(VezivudMCPBroker::Handler handler = answerScripted) {
    // A test may call start() repeatedly. The assignment destroys the previous broker before the
    // new one starts; to restart the same broker, call broker->start() directly.
    broker = std::make_unique<VezivudMCPBroker>(parent);
    return broker->start(std::move(handler));
  }

  // The broker's error text of a start that must fail.
  QString failedStart() {
    broker = std::make_unique<VezivudMCPBroker>(parent);
    try {
      // Only the broker's own error type is turned into text. Any other exception leaves the
      // function and fails the test. The broker object stays in the fixture, so its state can be
      // checked afterwards.
      broker->start(answerScripted);
    } catch (const VezivudMCPError& e) {
      return e.description();
    }
    // A text that differs from the expected error, so an unexpected success shows up plainly in
    // the comparison.
    return QStringLiteral("(started)");
  }

  // connect() can succeed before the broker has accepted the connection, so the count lags behind
  // the clients. The check after the wait reports the actual count if the time runs out.
  void waitForPeers(std::size_t count) {
    waitUntil([&] { return broker->peerCount() == count; });
    EXPECT_EQ(broker->peerCount(), count);
  }

  QString parent;
  std::unique_ptr<VezivudMCPBroker> broker;
};

TEST_F(Broker, MakesAnOwnerOnlySocketInAnOwnerOnlyFolder) {
  const QString path = start();
  const QString folder = VezivudMCPBroker::directory(parent);
  EXPECT_EQ(folder, parent + QStringLiteral("/mcp"));
  EXPECT_TRUE(path.startsWith(folder + u'/'));
  EXPECT_TRUE(path.endsWith(QStringLiteral(".sock")));
  // Cuts off the folder with its slash and the five characters of ".sock", which leaves the 16 hex
  // digits checked next.
  const QString name = path.mid(folder.size() + 1).chopped(5);
  EXPECT_EQ(name.size(), 16);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(name).hasMatch()) << name.toStdString();
  struct stat info {};
  ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
  // The mask takes in the set-id and sticky bits too, so the folder must have mode 0700 and
  // nothing more. lstat keeps a symbolic link from passing as the folder.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  BrokerClient client = BrokerClient::connectTo(path);
  ASSERT_TRUE(client.connected());
  // Two requests on one connection show that it outlives a reply. C++ doesn't fix which call runs
  // first, but each reads its own reply before the other starts.
  const auto replies = offThread([&] { return std::make_pair(client.call("one"), client.call("two")); });
  EXPECT_EQ(replies.first, QByteArray("echo one"));
  EXPECT_EQ(replies.second, QByteArray("echo two"));

  broker->stop();
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_TRUE(QFileInfo(folder).isDir());  // the folder stays
}

TEST_F(Broker, RequestLengthLimits) {
  struct Row {
    const char* name;
    quint32 length;
    bool served;
  };
  const Row rows[] = {
      {"empty request", 0, false},
      {"largest request", VezivudMCPBroker::maximumRequestBytes, true},
      {"one byte too many", VezivudMCPBroker::maximumRequestBytes + 1, false},
  };
  const QString path = start(answerSize);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BrokerClient client = BrokerClient::connectTo(path);
    ASSERT_TRUE(client.connected());
    // Capped so that the row above the limit builds no larger buffer. That row sends just a
    // header, and its payload is never used.
    const QByteArray payload(qsizetype(std::min(row.length, VezivudMCPBroker::maximumRequestBytes)), 'q');
    const auto outcome = offThread([&]() -> std::pair<std::optional<QByteArray>, bool> {
      if (row.served) return {client.call(payload), false};
      // Only the header: the broker must refuse on the length alone.
      client.sendRaw(BrokerClient::header(row.length));
      return {std::nullopt, client.closedWithoutData()};
    });
    if (row.served) {
      EXPECT_EQ(outcome.first, "size " + QByteArray::number(row.length));
    } else {
      EXPECT_TRUE(outcome.second);
    }
  }
}

TEST_F(Broker, EndOfFileInsideAFrameDropsTheConnection) {
  struct Row {
    const char* name;
    QByteArray bytes;
  };
  // The explicit length 2 is needed because a QByteArray built from a plain C string would stop at
  // the first zero byte. The second row announces ten bytes and sends five.
  const Row rows[] = {
      {"two header bytes", QByteArray("\0\0", 2)},
      {"half a body", BrokerClient::header(10) + "abcde"},
  };
  const QString path = start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BrokerClient client = BrokerClient::connectTo(path);
    // Without this wait, the count of 0 expected at the end could be seen before the broker had
    // accepted the connection at all.
    waitForPeers(1);
    const bool closed = offThread([&] {
      client.sendRaw(row.bytes);
      // Ends the sending side while the client can still read, so the broker meets the end of
      // input inside the frame and the client can see how it reacts.
      client.finishSending();
      return client.closedWithoutData();
    });
    EXPECT_TRUE(closed);
    waitForPeers(0);
  }
}

TEST_F(Broker, NoReplyIsAnEmptyFrameAndTheConnectionGoesOn) {
  BrokerClient client = BrokerClient::connectTo(start());
  const auto frames = offThread([&] {
    client.sendFrame("nothing");
    // Reads the raw header into a variable first. The order of make_pair's arguments isn't fixed,
    // so reading it there could let the next call take the empty frame as its own answer.
    const std::optional<QByteArray> raw = client.readExactly(4);
    return std::make_pair(raw, client.call("after"));
  });
  EXPECT_EQ(frames.first, QByteArray(4, '\0'));
  EXPECT_EQ(frames.second, QByteArray("echo after"));
}

// Each half uses its own connection, because a reply over the limit costs the client its
// connection. At the limit the whole body arrives; one byte more and the client sees the
// connection close without even a header.
TEST_F(Broker, ReplyLengthLimit) {
  const QString path = start();
  {
    BrokerClient client = BrokerClient::connectTo(path);
    const std::optional<QByteArray> reply = offThread(
        [&] { return client.call("reply " + QByteArray::number(VezivudMCPBroker::maximumReplyBytes)); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), qsizetype(VezivudMCPBroker::maximumReplyBytes));
    EXPECT_EQ(reply->count('r'), reply->size());
  }
  {
    BrokerClient client = BrokerClient::connectTo(path);
    const bool closed = offThread([&] {
      client.sendFrame("reply " + QByteArray::number(VezivudMCPBroker::maximumReplyBytes + 1));
      return client.closedWithoutData();
    });
    EXPECT_TRUE(closed);
  }
}

TEST_F(Broker, SendsAReplyTheHandlerStillHoldsWithoutCopyingIt) {
  // Larger than any socket buffer: the broker still holds the reply while
  // the client has not read.
  auto held = std::make_shared<const QByteArray>(8 * 1024 * 1024, 'h');
  BrokerClient client =
      BrokerClient::connectTo(start([held](QByteArray request) { return answerHeld(std::move(request), held); }));
  ASSERT_TRUE(client.sendFrame("big"));
  // Bytes waiting at the client mean that the broker has begun to write. Nothing has been read
  // yet, so most of the 8 MiB must still be on the broker's side when sharing is checked below.
  waitUntil([&] {
    int waiting = 0;
    return ::ioctl(client.fd(), FIONREAD, &waiting) == 0 && waiting > 0;
  });
  // Still shared with the broker: it writes from the handler's own bytes.
  EXPECT_FALSE(held->isDetached());
  const std::optional<QByteArray> reply = offThread([&] { return client.readFrame(); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, *held);
}

TEST_F(Broker, AThrowingHandlerDropsOnlyItsConnection) {
  const QString path = start();
  BrokerClient failing = BrokerClient::connectTo(path);
  BrokerClient other = BrokerClient::connectTo(path);
  // Both must be accepted before one fails, or the second might be served only because it arrived
  // after the failure.
  waitForPeers(2);
  const auto outcome = offThread([&] {
    failing.sendFrame("throw");
    const bool closed = failing.closedWithoutData();
    return std::make_pair(closed, other.call("still here"));
  });
  EXPECT_TRUE(outcome.first);
  EXPECT_EQ(outcome.second, QByteArray("echo still here"));
}

TEST_F(Broker, ServesFourPeersAtATime) {
  const QString path = start();
  std::vector<BrokerClient> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(BrokerClient::connectTo(path));
  waitForPeers(4);
  BrokerClient fifth = BrokerClient::connectTo(path);
  // The fifth connect still succeeds, because the kernel queues it on the listening socket. The
  // refusal shows as a close without data.
  ASSERT_TRUE(fifth.connected());
  EXPECT_TRUE(offThread([&] { return fifth.closedWithoutData(); }));
  EXPECT_EQ(broker->peerCount(), 4u);
  for (const BrokerClient& c : clients) EXPECT_EQ(offThread([&] { return c.call("hi"); }), QByteArray("echo hi"));

  clients.pop_back();  // one leaves
  // Wait until the broker has noticed the departure; otherwise the next client could still be
  // counted as a fifth and be turned away.
  waitForPeers(3);
  BrokerClient next = BrokerClient::connectTo(path);
  EXPECT_EQ(offThread([&] { return next.call("welcome"); }), QByteArray("echo welcome"));
}

// The child becomes another user but keeps the right to pass the owner-only
// folder, so only the broker's own check can turn it away. Its exit status:
// 0 closed without data, 1 set-up failed, 2 it was answered; the negated
// signal when it was killed, -1000 when it did not end in time.
int connectAsOtherUser(const QString& path) {
  const QByteArray bytes = path.toUtf8();
  const pid_t child = ::fork();
  if (child == 0) {
    // Leaving user 0 normally clears the permitted capabilities. PR_SET_KEEPCAPS keeps them, but
    // the effective set is still emptied, so capset has to raise the one capability again.
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface takes two words of 32 capabilities each. CAP_DAC_OVERRIDE lies in
    // the first, and the second stays zero.
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), std::size_t(bytes.size()) + 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    // A complete frame: the length 4 in big-endian order, then "ping". A broker that let this user
    // in would answer it and so lead to exit status 2. MSG_NOSIGNAL keeps an early close by the
    // broker from killing the child with SIGPIPE.
    const char frame[] = {0, 0, 0, 4, 'p', 'i', 'n', 'g'};
    ::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    ::_exit(n > 0 ? 2 : 0);
  }
  int status = 0;
  // Polls with WNOHANG because the broker must go on running in this process while the child waits
  // for it. A blocking waitpid would leave both waiting for each other.
  if (waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }))
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1000;
}

TEST_F(Broker, RefusesAPeerOfAnotherUser) {
  // Just root can change a child's user id, so other runs skip the test instead of failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  const QString path = start();
  EXPECT_EQ(connectAsOtherUser(path), 0);
  EXPECT_EQ(broker->peerCount(), 0u);
  BrokerClient own = BrokerClient::connectTo(path);
  EXPECT_EQ(offThread([&] { return own.call("mine"); }), QByteArray("echo mine"));
}

TEST_F(Broker, StopDuringAHandlerDropsTheLateReply) {
  auto gate = std::make_shared<Gate>();
  const QString path = start([gate](QByteArray request) { return answerWhenOpen(std::move(request), gate); });
  BrokerClient client = BrokerClient::connectTo(path);
  ASSERT_TRUE(offThread([&] { return client.sendFrame("pending"); }));
  // Stopping before the handler has been entered would test an ordinary stop, not one with a
  // request in progress.
  waitUntil([&] { return gate->calls != 0; });
  ASSERT_EQ(gate->calls, 1);
  broker->stop();
  // The handler finishes after the broker has stopped. Processing events gives a late reply the
  // chance to be written, so the close without data shows that it was dropped.
  gate->open.resolve();
  QCoreApplication::processEvents();
  EXPECT_TRUE(offThread([&] { return client.closedWithoutData(); }));
  EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(Broker, StopLeavesAReplacedSocketFileAlone) {
  struct Row {
    const char* name;
    std::function<void(const QByteArray&)> replace;
  };
  const Row rows[] = {
      {"a regular file",
       [](const QByteArray& p) {
         QFile f(QFile::decodeName(p));
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
       }},
      {"another socket",
       [](const QByteArray& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::memcpy(address.sun_path, p.constData(), std::size_t(p.size()) + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QByteArray path = QFile::encodeName(start());
    // The name is freed and taken again by something else. To leave that alone, stop() can't go by
    // the path; it has to tell its own socket from whatever stands there now.
    ASSERT_EQ(::unlink(path.constData()), 0);
    row.replace(path);
    broker->stop();
    EXPECT_EQ(::access(path.constData(), F_OK), 0);
    ::unlink(path.constData());
  }
  // Here the file is still the very socket the broker made and just its owner has changed, which
  // is also enough for stop() to leave it. Changing the owner needs root.
  if (::geteuid() == 0) {
    SCOPED_TRACE("the same socket, now owned by another user");
    const QByteArray path = QFile::encodeName(start());
    ASSERT_EQ(::lchown(path.constData(), 65534, 65534), 0);
    broker->stop();
    EXPECT_EQ(::access(path.constData(), F_OK), 0);
  }
}

TEST_F(Broker, RefusesAFolderItDoesNotOwnAlone) {
  struct Row {
    const char* name;
    bool needsRoot;
    std::function<void(const QByteArray&)> prepare;
  };
  const QByteArray elsewhere = QFile::encodeName(parent) + "/elsewhere";
  // mkdir's mode is reduced by the umask, so the first row sets 0755 again with chmod to be sure
  // the folder is open. The link's target has a fitting mode and owner, so that row can fail only
  // because of the link itself.
  const Row rows[] = {
      {"open to others", false, [](const QByteArray& folder) { ::mkdir(folder.constData(), 0755); ::chmod(folder.constData(), 0755); }},
      {"owned by another user", true,
       [](const QByteArray& folder) {
         ::mkdir(folder.constData(), 0700);
         ::chown(folder.constData(), 65534, 65534);
       }},
      {"a symbolic link to a good folder", false,
       [elsewhere](const QByteArray& folder) {
         ::mkdir(elsewhere.constData(), 0700);
         ::symlink(elsewhere.constData(), folder.constData());
       }},
  };
  const QByteArray folder = QFile::encodeName(VezivudMCPBroker::directory(parent));
  // Each row makes `folder` anew, so the previous one must be gone: at the end of the loop rmdir
  // removes a real folder and unlink removes the link.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsRoot && ::geteuid() != 0) continue;
    row.prepare(folder);
    struct stat before {};
    ASSERT_EQ(::lstat(folder.constData(), &before), 0);
    EXPECT_EQ(failedStart(), reconnect);
    EXPECT_FALSE(broker->isListening());
    struct stat after {};
    ASSERT_EQ(::lstat(folder.constData(), &after), 0);
    // The refusal must leave the folder as it was: the broker may not tighten the mode or take
    // over the owner to make it fit. The listing after this shows that it created nothing through
    // the link either.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(QDir(QFile::decodeName(elsewhere)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 0);
    ::rmdir(folder.constData());
    ::unlink(folder.constData());
  }
}

TEST_F(Broker, RefusesASocketPathTooLongForTheAddress) {
  // The 80 characters, the slashes, "mcp" and a 21-character socket name already come to 107
  // bytes, before the temporary parent in front is counted. The folder itself can still be made,
  // so the refusal comes from the length of the address.
  parent += QStringLiteral("/") + QString(80, u'p');
  ASSERT_TRUE(QDir().mkpath(parent));
  EXPECT_EQ(failedStart(), reconnect);
  EXPECT_EQ(QDir(VezivudMCPBroker::directory(parent)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 0);
}

TEST(BrokerFolder, LivesInTheUsersOwnRuntimeFolderWhateverOthersMadeInTheTemporaryOne) {
  // Another user made the folder the broker's sockets once lived in, in the
  // shared temporary folder, first: it must cost this user nothing.
  const QString squat = QStringLiteral("/tmp/sylvarin-mcp.") + QString::number(::getuid());
  // Set only when this run created the folder, so the clean-up at the end doesn't remove one that
  // was there before.
  bool made = false;
  if (::getuid() == 0) {
    made = ::mkdir(QFile::encodeName(squat).constData(), 0700) == 0;
    if (made) {
      ASSERT_EQ(::chown(QFile::encodeName(squat).constData(), 65534, 65534), 0);
    }
  }
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  // Kept beside the value because qgetenv returns an empty array both for an unset variable and
  // for an empty one, and the two are restored differently.
  const bool had = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
  struct Row {
    const char* name;
    bool sessionFolder;  // XDG_RUNTIME_DIR names a private folder of ours
  };
  QTemporaryDir session;
  ASSERT_TRUE(session.isValid());
  ASSERT_EQ(::chmod(QFile::encodeName(session.path()).constData(), 0700), 0);
  // With the variable set, the runtime folder must be exactly that folder; without it, a private
  // one under the user's cache. In both cases a broker made without a parent must put its socket
  // in the `mcp` folder there and serve a client.
  for (const Row& row : {Row{"the session's runtime folder", true}, Row{"none: a private folder in the cache", false}}) {
    SCOPED_TRACE(row.name);
    if (row.sessionFolder) {
      qputenv("XDG_RUNTIME_DIR", QFile::encodeName(session.path()));
    } else {
      qunsetenv("XDG_RUNTIME_DIR");
    }
    const QString runtime = userRuntimeDirectory();
    if (row.sessionFolder) {
      EXPECT_EQ(runtime, QDir::cleanPath(session.path()));
    } else {
      EXPECT_EQ(runtime, QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                             QStringLiteral("/Sylvarin/run"));
    }
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(runtime).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, ::getuid());
    // Neither the group nor others may have any right on the folder.
    EXPECT_EQ(info.st_mode & 077, 0u);

    VezivudMCPBroker broker;
    const QString path = broker.start(answerScripted);
    EXPECT_TRUE(path.startsWith(runtime + QStringLiteral("/mcp/"))) << path.toStdString();
    BrokerClient client = BrokerClient::connectTo(path);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(offThread([&] { return client.call("ping"); }), QByteArray("echo ping"));
    broker.stop();
  }
  // A session folder that others may enter is not the user's own.
  ASSERT_EQ(::chmod(QFile::encodeName(session.path()).constData(), 0755), 0);
  // Same path as in the first row, but now with mode 0755. The mode alone makes the difference, so
  // setting the variable isn't enough for a folder to be used.
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(session.path()));
  EXPECT_NE(userRuntimeDirectory(), QDir::cleanPath(session.path()));
  if (had) {
    qputenv("XDG_RUNTIME_DIR", saved);
  } else {
    qunsetenv("XDG_RUNTIME_DIR");
  }
  if (made) ::rmdir(QFile::encodeName(squat).constData());
}

TEST_F(Broker, ASecondStartReplacesTheFirst) {
  const QString first = start();
  BrokerClient old = BrokerClient::connectTo(first);
  waitForPeers(1);
  // Calls the same broker object again, since the fixture's start() would make a new one. The
  // second start has to close the old client, remove the old socket file and listen under a new
  // name.
  const QString second = broker->start(answerScripted);
  EXPECT_NE(first, second);
  EXPECT_FALSE(QFileInfo::exists(first));
  EXPECT_TRUE(offThread([&] { return old.closedWithoutData(); }));
  BrokerClient fresh = BrokerClient::connectTo(second);
  EXPECT_EQ(offThread([&] { return fresh.call("again"); }), QByteArray("echo again"));
}

// Runs the proxy program as a separate process between plain text lines and the broker's frames.
TEST_F(Broker, CarriesTheRealProxysLines) {
  QProcess proxy;
  proxy.start(QStringLiteral(SYLVARIN_MCP_PROXY_PATH), {start()});
  ASSERT_TRUE(proxy.waitForStarted());
  // Lines in, lines out; a request without a reply writes nothing.
  proxy.write("{\"id\":1}\nnothing\n{\"id\":2}\n");
  QByteArray out;
  QElapsedTimer elapsed;
  elapsed.start();
  // Three lines go in but two come back, because "nothing" has no reply, so the loop waits for two
  // line ends or ten seconds. Events are processed by hand because both the broker and QProcess
  // depend on this thread.
  while (out.count('\n') < 2 && elapsed.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    out += proxy.readAllStandardOutput();
  }
  EXPECT_EQ(out, QByteArray("echo {\"id\":1}\necho {\"id\":2}\n"));
  // Closing its standard input is how the proxy is told to end. The timer isn't restarted, so the
  // 20 seconds below include the time already spent on the replies.
  proxy.closeWriteChannel();
  while (proxy.state() != QProcess::NotRunning && elapsed.elapsed() < 20'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  EXPECT_EQ(proxy.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(proxy.exitCode(), 0);
  if (proxy.state() != QProcess::NotRunning) proxy.kill();
  proxy.waitForFinished();
}

}  // namespace
}  // namespace sylvarin::testing
