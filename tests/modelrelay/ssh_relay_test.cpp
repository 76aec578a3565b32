// The relay command, the request check and frame, the reply reading and the
// hand-over queue, without an SSH server: misbehaving relays are small Python
// programs run under the real runtime launcher.
#include "modelrelay/model_relay_command.h"
#include "modelrelay/ssh_model_connection.h"
#include "modelrelay/ssh_model_relay.h"
#include "modelrelay/ssh_relay_process.h"
#include "platform/clock.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "relay_test_support.h"
#include "support/temporary_home.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <sys/wait.h>

namespace sylvarin::testing {
namespace {

const QString launcher = QStringLiteral(SYLVARIN_RUNTIME_LAUNCHER_PATH);
// Run directly in place of ssh, so a test relay needs no network and no server.
const QString python = QStringLiteral("/usr/bin/python3");

QString readFile(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return QString::fromUtf8(file.readAll());
}

// A missing file gives an empty list and no failure of its own; the comparison in the caller then
// fails instead. Empty words are kept, since they too are arguments.
QStringList nulSeparated(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QStringList words;
  for (const QByteArray& word : file.readAll().split('\0')) words << QString::fromUtf8(word);
  // The recorded words each end in a NUL, so splitting leaves one empty piece too many: `a`, NUL,
  // `b`, NUL splits into `a`, `b` and an empty piece.
  words.removeLast();  // after the last NUL
  return words;
}

TEST(ModelRelayCommand, BothShellsGiveBackTheExactInnerArguments) {
  // Stand-ins for both hops' programs record their arguments; the fake ssh
  // then runs its remote command the way a hop's shell does.
  const QString bin = makePrivateDirectory(QStringLiteral("bin"));
  // The empty loop runs over the arguments and leaves the last one in `last`. That is the remote
  // command, which a new shell then parses just as the login shell on a real host would. The hop
  // below runs with this folder first in PATH, so the plain names `ssh` and `python3` find these
  // programs.
  writeFile(bin + "/ssh",
            QStringLiteral("#!/bin/sh\nprintf '%s\\0' \"$@\" > %1/ssh.args\nfor last; do :; done\nexec /bin/sh -c \"$last\"\n")
                .arg(bin)
                .toUtf8(),
            0700);
  // It records its arguments and does not run the script, so the script text need not be valid
  // Python.
  writeFile(bin + "/python3", QStringLiteral("#!/bin/sh\nprintf '%s\\0' \"$@\" > %1/python.args\n").arg(bin).toUtf8(),
            0700);
  // Holds what a shell could change on the way: both kinds of quote, a variable, backticks, a
  // backslash and line ends. One layer of quoting too few or too many would alter at least one of
  // them.
  const QString script = QStringLiteral("print('it''s')\n# a \"quoted\" $HOME `tick` \\ back'slash\n");
  struct Row {
    bool persistent;
    QStringList inner;
  };
  const Row rows[] = {
      {false, {"-u", "-c", script}},
      {true, {"-u", "-c", script, "--persistent"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.persistent);
    const ModelRelayCommand command = ModelRelayCommand::vextrel(script, row.persistent);
    EXPECT_EQ(command.executable, QStringLiteral("/usr/bin/ssh"));
    // 17 option words, the host and the remote command as a single word make 19.
    ASSERT_EQ(command.arguments.size(), 19);
    EXPECT_EQ(command.arguments.mid(0, 17), ModelRelayCommand::optionWords());
    EXPECT_EQ(command.arguments[17], QStringLiteral("vextrel-jump"));
    // The records of the row before are removed, so a hop that fails to run its programs cannot
    // pass on old files.
    QFile::remove(bin + "/ssh.args");
    QFile::remove(bin + "/python.args");
    // The jump host's shell gets the outer remote command as one word.
    ChildProcess hop = ChildProcess::start(
        {QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command.arguments[18]}, {"PATH=" + bin + ":/usr/bin:/bin"}, {}});
    hop.input().reset();
    ASSERT_TRUE(hop.wait(20'000));
    EXPECT_TRUE(WIFEXITED(hop.status()) && WEXITSTATUS(hop.status()) == 0);
    const QStringList second = nulSeparated(bin + "/ssh.args");
    // The second hop has the same shape as the first: the 17 options, its own host and one remote
    // command.
    ASSERT_EQ(second.size(), 19);
    EXPECT_EQ(second.mid(0, 17), ModelRelayCommand::optionWords());
    EXPECT_EQ(second[17], QStringLiteral("vextrel-model"));
    QStringList innerWords{QStringLiteral("python3")};
    innerWords += row.inner;
    EXPECT_EQ(second[18], ModelRelayCommand::quotedJoin(innerWords));
    // This is the point of the test: after two shells have parsed the command, the innermost
    // program has the same arguments that went in, script included.
    EXPECT_EQ(nulSeparated(bin + "/python.args"), row.inner);
  }
  // A single quote cannot stand inside single quotes, so it is written as: close, a double-quoted
  // quote, open again. The empty word must become a pair of quotes, or the shell would drop it.
  EXPECT_EQ(ModelRelayCommand::quotedJoin({"a'b", "c d", ""}), QStringLiteral("'a'\"'\"'b' 'c d' ''"));
}

TEST(ModelRelayCommand, TheShippedScriptStaysFarBelowTheArgumentLimit) {
  const QString script = readFile(QStringLiteral(SYLVARIN_RELAY_SCRIPT));
  EXPECT_LE(script.toUtf8().size(), 16 * 1024);
  // A single quote grows to five characters when quoted once. Three of those are single quotes
  // again, so a second round gives 3 * 5 + 2 = 17. Without any in the script, its text passes
  // through the quoting at its own length.
  EXPECT_FALSE(script.contains(QChar('\'')));
  // The persistent form is the longer of the two, since it has one more word.
  const ModelRelayCommand command = ModelRelayCommand::vextrel(script, true);
  // Linux passes one argument word of at most 131,072 bytes.
  EXPECT_LT(command.arguments.last().toUtf8().size(), 32 * 1024);
}

TEST(SSHRelayRequest, CheckTable) {
  // Comparisons with a NaN are false, so a check that just rejects values below the minimum or
  // above the maximum would let it through. It needs a row of its own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    QString method;
    QString path;
    qsizetype bodySize;
    double deadline;
    bool passes;
  };
  // The rows stand on both sides of each limit: a body of 3,145,728 bytes (3 MiB) passes and one
  // byte more fails; deadlines of 1 and 3600 seconds pass, 0.5 and 3600.5 fail. A method and a
  // path that are each fine alone are still refused as a wrong pair.
  const Row rows[] = {
      {"models", "GET", "/v1/models", 0, 900, true},
      {"largest body", "POST", "/v1/chat/completions", 3'145'728, 1, true},
      {"longest deadline", "POST", "/v1/chat/completions", 2, 3600, true},
      {"body too large", "POST", "/v1/chat/completions", 3'145'729, 900, false},
      {"lower-case method", "post", "/v1/chat/completions", 2, 900, false},
      {"trailing slash", "GET", "/v1/models/", 0, 900, false},
      {"get with a body", "GET", "/v1/models", 1, 900, false},
      {"crossed pair", "GET", "/v1/chat/completions", 0, 900, false},
      {"deadline too short", "GET", "/v1/models", 0, 0.5, false},
      {"deadline too long", "GET", "/v1/models", 0, 3600.5, false},
      {"deadline infinite", "GET", "/v1/models", 0, inf, false},
      {"deadline not a number", "GET", "/v1/models", 0, nan, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The filler is not JSON, so the rows that pass also show that the check looks at the size of
    // the body and not at what it says.
    const QByteArray body(row.bodySize, 'x');
    std::exception_ptr error;
    try {
      SSHRelay::checkRequest(row.method, row.path, body, row.deadline);
    } catch (...) {
      error = std::current_exception();
    }
    EXPECT_EQ(errorName(error), row.passes ? QStringLiteral("none") : QStringLiteral("invalidConnection"));
  }
}

TEST(SSHRelayRequest, FrameIsLengthJsonHeaderAndBody) {
  // The accented letter takes two bytes in UTF-8, so this body has 9 characters but 10 bytes. A
  // size counted in characters would fail below.
  const QByteArray body = "{\"a\":\"\xc3\xa9\"}";
  const QByteArray frame = SSHRelay::encodeRequest("POST", "/v1/chat/completions", body);
  // The length comes with its highest byte first. The casts to uchar matter because char may be
  // signed, and a byte of 0x80 or more would then spread its sign over the upper bits.
  const quint32 n = (quint32(uchar(frame[0])) << 24) | (quint32(uchar(frame[1])) << 16) |
                    (quint32(uchar(frame[2])) << 8) | quint32(uchar(frame[3]));
  const QJsonObject header = QJsonDocument::fromJson(frame.mid(4, n)).object();
  EXPECT_EQ(header.size(), 4);
  EXPECT_EQ(header.value("v").toInt(), 1);
  EXPECT_EQ(header.value("method").toString(), "POST");
  EXPECT_EQ(header.value("path").toString(), "/v1/chat/completions");
  EXPECT_EQ(header.value("size").toInt(), body.size());
  // The body follows the header directly and ends the frame, with no separator and no terminator.
  EXPECT_EQ(frame.mid(4 + n), body);
}

// A relay program: reads the request frame, then runs `body` (Python).
QString relayProgram(const QString& body) {
  // Helpers for short test programs: rd() and w() go on after short reads and writes, f() sends a
  // frame as one type byte, a four-byte big-endian length and the payload, and req() takes in the
  // request. Types 1, 2 and 3 are header, body and end. The noise is 6 * 20,000 = 120,000 bytes,
  // more than a default Linux pipe holds, so a relay whose error output was piped but not read
  // would hang before it answered.
  return QStringLiteral(
             "import os, struct, sys, json, time\n"
             "def rd(n):\n"
             "    b = b''\n"
             "    while len(b) < n:\n"
             "        c = os.read(0, n - len(b))\n"
             "        if not c: sys.exit(3)\n"
             "        b += c\n"
             "    return b\n"
             "def w(b):\n"
             "    v = memoryview(b)\n"
             "    while v: v = v[os.write(1, v):]\n"
             "def f(t, p=b''): w(struct.pack('>BI', t, len(p)) + p)\n"
             "def hdr(o): f(1, json.dumps(o).encode())\n"
             "def ok(ct='text/plain', status=200): hdr({'v': 1, 'status': status, 'content_type': ct})\n"
             "def req():\n"
             "    n = struct.unpack('>I', rd(4))[0]\n"
             "    h = json.loads(rd(n))\n"
             "    rd(h['size'])\n"
             "    return h\n"
             "sys.stderr.write('noise ' * 20000)\n") +
         body;
}

ModelRelayCommand pythonRelay(const QString& body) {
  return ModelRelayCommand{python, {QStringLiteral("-c"), relayProgram(body)}};
}

// Both results as text, so a table row can state them in one short string and a failed comparison
// shows them readably.
struct Outcome {
  QString frames;
  QString error;
};

// One exchange of a one-shot relay, with the system clock, collected in the
// background (each relay's launcher takes half a second to end its group, so
// tables run their rows side by side).
struct Running {
  std::shared_ptr<SSHModelRelay> relay = std::make_shared<SSHModelRelay>();
  std::shared_ptr<Collected> out = std::make_shared<Collected>();
};

// Returns while the exchange is still running, and finish() collects it later. Runs that overlap
// need different leases, because a second relay on a held lease fails.
Running startOneShot(const QString& body, const QString& lease) {
  Running running;
  try {
    SSHRelayFrames& frames = running.relay->frames(pythonRelay(body), launcher, lease, "POST",
                                                   "/v1/chat/completions", "{}", 60);
    spawn(collectInto(&frames, running.out));
  } catch (...) {
    running.out->error = std::current_exception();
    // A refusal thrown by frames() leaves no stream that could end, so the end is marked by hand.
    // Otherwise finish() would wait its full 60 seconds.
    running.out->ended = true;
  }
  return running;
}

// The stream's end comes first and the retirement after it, so when this returns the relay's
// process is done and its lease can be taken again.
Outcome finish(const Running& running) {
  EXPECT_TRUE(spinUntil([&] { return running.out->ended; }, 60'000));
  runSync(running.relay->waitForRetirement(), std::chrono::seconds(30));
  EXPECT_TRUE(running.relay->retired());
  return {describe(running.out->frames), errorName(running.out->error)};
}

Outcome oneShot(const QString& body, const QString& lease) { return finish(startOneShot(body, lease)); }

TEST(SSHModelRelay, ReplyReaderTable) {
  const QString lease = makePrivateDirectory(QStringLiteral("lease")) + "/relay.lock";
  // Builds a header of an exact size: the object is measured with an empty `x`, which is then
  // filled up with what is missing. With a base of 70 bytes and a target of 8192, `x` would get
  // 8122 letters, one byte each.
  const QString header8192 = QStringLiteral(
      "o = {'v': 1, 'status': 200, 'content_type': 'a/b', 'x': ''}\n"
      "o['x'] = 'y' * (%1 - len(json.dumps(o)))\n"
      "f(1, json.dumps(o).encode())\n"
      "f(3)\n");
  struct Row {
    const char* name;
    QString body;
    QString frames;
    QString error;
  };
  // `frames` lists what reached the consumer before the end: `h200:text/plain` is a header, `b3` a
  // body frame of 3 bytes, `f` the end. Frames delivered before a fault stay delivered. A relay
  // that stops too early gives `invalidConnection`, one that breaks the frame rules
  // `invalidResponse`, and a header that does not parse `json`.
  const Row rows[] = {
      {"complete reply", "req(); ok(); f(2, b'abc'); f(2, b'x' * 65536); f(3)", "h200:text/plain b3 b65536 f", "none"},
      {"silent exit", "req()", "", "invalidConnection"},
      {"exit after the header", "req(); ok()", "h200:text/plain", "invalidConnection"},
      {"cut payload", "req(); ok(); w(struct.pack('>BI', 2, 10) + b'abc')", "h200:text/plain", "invalidConnection"},
      // Only the head is written and the relay stays: a reader that waited
      // for the payload would hang here.
      {"payload too long", "req(); ok(); w(struct.pack('>BI', 2, 65537)); time.sleep(60)", "h200:text/plain",
       "invalidResponse"},
      {"header of 8192 bytes", "req()\n" + header8192.arg(8192), "h200:a/b f", "none"},
      {"header of 8193 bytes", "req()\n" + header8192.arg(8193), "", "invalidResponse"},
      {"status 599", "req(); ok(status=599); f(3)", "h599:text/plain f", "none"},
      {"status 199", "req(); ok(status=199); f(3)", "", "invalidResponse"},
      {"status 600", "req(); ok(status=600); f(3)", "", "invalidResponse"},
      {"status 200.5", "req(); ok(status=200.5); f(3)", "", "invalidResponse"},
      {"status true", "req(); ok(status=True); f(3)", "", "invalidResponse"},
      {"status missing", "req(); hdr({'v': 1, 'content_type': 'a/b'}); f(3)", "", "invalidResponse"},
      {"version 2", "req(); hdr({'v': 2, 'status': 200, 'content_type': 'a/b'}); f(3)", "", "invalidResponse"},
      {"not an object", "req(); f(1, b'[1]'); f(3)", "", "invalidResponse"},
      {"not json", "req(); f(1, b'{nope'); f(3)", "", "json"},
      {"content type of 128 bytes", "req(); ok('a' * 128); f(3)", "h200:" + QString(128, 'a') + " f", "none"},
      {"content type with DEL", "req(); ok('a\\x7f'); f(3)", "h200:a\x7f f", "none"},
      {"content type of 129 bytes", "req(); ok('a' * 129); f(3)", "", "invalidResponse"},
      {"empty content type", "req(); ok(''); f(3)", "", "invalidResponse"},
      {"content type with a tab", "req(); ok('a\\tb'); f(3)", "", "invalidResponse"},
      {"content type with a line feed", "req(); ok('a\\nb'); f(3)", "", "invalidResponse"},
      {"content type not ASCII", "req(); ok('t\\u00e9xt'); f(3)", "", "invalidResponse"},
      {"second header", "req(); ok(); ok(); f(3)", "h200:text/plain", "invalidResponse"},
      {"body before the header", "req(); f(2, b'a'); ok(); f(3)", "", "invalidResponse"},
      {"empty body frame", "req(); ok(); f(2); f(3)", "h200:text/plain", "invalidResponse"},
      {"end before the header", "req(); f(3)", "", "invalidResponse"},
      {"end with a payload", "req(); ok(); f(3, b'x')", "h200:text/plain", "invalidResponse"},
      {"frame type 4", "req(); ok(); f(4); f(3)", "h200:text/plain", "invalidResponse"},
  };
  // The relays are started before the first is waited for. The list's length at that moment is
  // appended to the lease path, so the rows get `relay.lock0`, `relay.lock1` and so on and do not
  // shut each other out.
  QList<Running> running;
  for (const Row& row : rows)
    running.append(startOneShot(row.body, lease + QString::number(running.size())));
  // The runs were added in the order of the rows, so one index serves both lists.
  for (qsizetype i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Outcome outcome = finish(running[i]);
    EXPECT_EQ(outcome.error, rows[i].error);
    EXPECT_EQ(outcome.frames, rows[i].frames);
  }
}

TEST(SSHModelRelay, BodyTotalIsBoundedAt32MiB) {
  const QString lease = makePrivateDirectory(QStringLiteral("lease")) + "/relay.lock";
  // 512 frames of 65,536 bytes are exactly 33,554,432 bytes, or 32 MiB. The placeholder is left
  // empty for the exact run and takes one more frame of a single byte for the other.
  const QString body = QStringLiteral("req(); ok()\nfor i in range(512): f(2, b'x' * 65536)\n%1f(3)\n");
  const Running exactRun = startOneShot(body.arg(QString()), lease);
  const Running overRun = startOneShot(body.arg("f(2, b'x')\n"), lease + "2");
  const Outcome exact = finish(exactRun);
  EXPECT_EQ(exact.error, "none");
  EXPECT_TRUE(exact.frames.endsWith("b65536 f"));
  EXPECT_EQ(exact.frames.count(QStringLiteral("b65536")), 512);
  const Outcome over = finish(overRun);
  EXPECT_EQ(over.error, "invalidResponse");
  // The limit strikes at the extra byte: the 512 frames before it were already handed over and are
  // not taken back.
  EXPECT_EQ(over.frames.count(QStringLiteral("b65536")), 512);
}

TEST(SSHModelRelay, EndFrameThenRunningOnIsCancelledAtTheDeadline) {
  // The deadline is one second on this clock, which moves when the test advances it. The relay's
  // 120-second sleep is real time and is not waited out.
  ManualClock clock;
  const QString lease = makePrivateDirectory(QStringLiteral("lease")) + "/relay.lock";
  auto relay = std::make_shared<SSHModelRelay>();
  auto out = std::make_shared<Collected>();
  SSHRelayFrames& frames =
      relay->frames(pythonRelay("req(); ok(); f(2, b'ab'); f(3); time.sleep(120)"), launcher, lease, "POST",
                    "/v1/chat/completions", "{}", 1, &clock);
  spawn(collectInto(&frames, out));
  // Header and body arrive; `finished` waits for the process's end.
  ASSERT_TRUE(spinUntil([&] { return out->frames.size() == 2; }));
  // Lets pending events run, so an end that came too early would have its chance to show before
  // the check.
  QCoreApplication::processEvents();
  EXPECT_FALSE(out->ended);
  clock.advance(std::chrono::milliseconds(999));
  QCoreApplication::processEvents();
  EXPECT_FALSE(out->ended);
  // Completes 999 + 1 = 1000 ms, the exact deadline, so the limit is reached at this step and not
  // one millisecond sooner.
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(spinUntil([&] { return out->ended; }));
  EXPECT_EQ(errorName(out->error), "cancelled");
  // There is no `f` at the end although the relay did send its end frame: that frame is held back
  // until the process ends, and the cancellation came first.
  EXPECT_EQ(describe(out->frames), "h200:text/plain b2");
  runSync(relay->waitForRetirement());
  EXPECT_TRUE(relay->retired());
}

TEST(SSHModelRelay, RefusesBeforeStartingAndStartsOnce) {
  const QString lease = makePrivateDirectory(QStringLiteral("lease")) + "/relay.lock";
  auto relay = std::make_shared<SSHModelRelay>();
  const ModelRelayCommand command = pythonRelay("req(); ok(); f(3)");
  // A refused request starts nothing, and the relay still serves one.
  EXPECT_EQ(errorName([&] {
              try {
                relay->frames(command, launcher, lease, "GET", "/v1/models", "x", 60);
              } catch (...) {
                return std::current_exception();
              }
              return std::exception_ptr();
            }()),
            "invalidConnection");
  EXPECT_FALSE(relay->started());
  runSync(relay->waitForRetirement());  // never started: at once
  const QString plain = makePrivateDirectory(QStringLiteral("plain")) + "/not-a-program";
  // Mode 0600 gives a file that exists but may not be executed.
  writeFile(plain, "#!/bin/sh\n", 0600);
  // Three ways for a path not to be a program: it does not exist, it lacks the execute permission,
  // or it is a directory. A directory normally has execute permission set, so testing that alone
  // would not be enough. The loop tries each path both as the command and as the launcher.
  for (const QString& missing : {QStringLiteral("/nonexistent/ssh"), plain, QStringLiteral("/usr/bin")}) {
    ModelRelayCommand broken = command;
    broken.executable = missing;
    EXPECT_THROW(relay->frames(broken, launcher, lease, "GET", "/v1/models", {}, 60), VozaError);
    EXPECT_THROW(relay->frames(command, missing, lease, "GET", "/v1/models", {}, 60), VozaError);
  }
  auto out = std::make_shared<Collected>();
  SSHRelayFrames& frames = relay->frames(command, launcher, lease, "GET", "/v1/models", {}, 60);
  // The relay is in use by the call above, so a second one is refused. The first exchange is then
  // read to its end to show that the refusal did not disturb it.
  EXPECT_THROW(relay->frames(command, launcher, lease, "GET", "/v1/models", {}, 60), VozaError);
  runSync(collectInto(&frames, out));
  EXPECT_EQ(describe(out->frames), "h200:text/plain f");
  EXPECT_EQ(errorName(out->error), "none");
  runSync(relay->waitForRetirement());
}

TEST(SSHModelRelay, SecondRelayOnAHeldLeaseFails) {
  const QString lease = makePrivateDirectory(QStringLiteral("lease")) + "/relay.lock";
  auto holder = std::make_shared<SSHModelRelay>();
  auto held = std::make_shared<Collected>();
  SSHRelayFrames& holding = holder->frames(pythonRelay("req(); ok(); time.sleep(120)"), launcher, lease, "GET",
                                           "/v1/models", {}, 60);
  spawn(collectInto(&holding, held));
  // The holder's header has arrived, so its program is running and the lease is taken before the
  // second relay tries for it.
  ASSERT_TRUE(spinUntil([&] { return held->frames.size() == 1; }));
  const Outcome second = oneShot("req(); ok(); f(3)", lease);
  // Two outcomes are possible, depending on timing: the second relay may be gone while its request
  // is still being written, which gives EPIPE, or the write succeeds and the reply ends before it
  // began.
  EXPECT_TRUE(second.error == "invalidConnection" || second.error == QStringLiteral("system:%1").arg(EPIPE))
      << second.error.toStdString();
  EXPECT_EQ(second.frames, "");
  holder->cancel(true);
  ASSERT_TRUE(spinUntil([&] { return held->ended; }));
  EXPECT_EQ(errorName(held->error), "cancelled");
  runSync(holder->waitForRetirement());
}

TEST(SSHModelRelay, CancellingTheStreamEndsItAndTheProcess) {
  const QString lease = makePrivateDirectory(QStringLiteral("lease")) + "/relay.lock";
  auto relay = std::make_shared<SSHModelRelay>();
  auto out = std::make_shared<Collected>();
  // This relay sends without end, so the stream stops because of the cancellation and not because
  // the reply ran out.
  SSHRelayFrames& frames = relay->frames(
      pythonRelay("req(); ok()\nwhile True: f(2, b'x' * 1000)"), launcher, lease, "GET", "/v1/models", {}, 60);
  spawn(collectInto(&frames, out));
  // Three frames are the header and at least two pieces of body, so the cancellation comes while
  // data is flowing.
  ASSERT_TRUE(spinUntil([&] { return out->frames.size() >= 3; }));
  relay->cancel(true);
  ASSERT_TRUE(spinUntil([&] { return out->ended; }));
  EXPECT_EQ(errorName(out->error), "cancelled");
  runSync(relay->waitForRetirement());
  // The lease is free again: the launcher's group has gone.
  const Outcome next = oneShot("req(); ok(); f(3)", lease);
  EXPECT_EQ(next.error, "none");
}

TEST(SSHRelayFrames, FourQueuedStopTheProducerAndEachTakenLetsOneMoreThrough) {
  SSHRelayFrames frames;
  // Counted on the producer's thread and read on the test's, hence atomic. It goes up after send()
  // has returned, so a send that is still blocked is not counted.
  std::atomic<int> sent{0};
  std::thread producer([&] {
    try {
      // Six sends against room for four: the fifth and the sixth each have to wait for a place. An
      // exception that left the thread would end the whole program, so the cancellation is caught
      // here.
      for (int i = 0; i < 6; ++i) {
        frames.send(ModelRelayFrame::bytes(QByteArray(1, char('a' + i))));
        ++sent;
      }
    } catch (...) {
    }
  });
  ASSERT_TRUE(spinUntil([&] { return sent == 4; }));
  // The count could have been read just before a fifth send slipped through. The pause gives such
  // a send time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sent, 4);
  EXPECT_EQ(frames.queued(), 4u);
  const std::optional<ModelRelayFrame> first = runSync(frames.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "a");
  // Taking `a` freed one place, so the fifth frame went in, the queue is at four again and the
  // sixth send blocks.
  ASSERT_TRUE(spinUntil([&] { return sent == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(frames.queued(), 4u);
  // A cancellation drops the queued frames and releases the producer.
  frames.finish(std::make_exception_ptr(OperationCancelled()));
  // Returns because finish() woke the blocked send. That send threw instead of queuing its frame,
  // which is why the count stays at 5.
  producer.join();
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(frames.queued(), 0u);
  auto out = std::make_shared<Collected>();
  runSync(collectInto(&frames, out));
  EXPECT_TRUE(out->frames.isEmpty());
  EXPECT_EQ(errorName(out->error), "cancelled");
  EXPECT_THROW(frames.send(ModelRelayFrame::finished()), OperationCancelled);
}

// Covers the ends other than a cancellation, where queued frames are still delivered, and then the
// rule that a single consumer may wait at a time.
TEST(SSHRelayFrames, OtherEndsKeepQueuedFramesAndOneConsumerWaitsAtATime) {
  struct Row {
    std::exception_ptr error;
    QString name;
  };
  const Row rows[] = {{std::make_exception_ptr(VozaError::invalidResponse()), "invalidResponse"},
                      {nullptr, "none"}};
  for (const Row& row : rows) {
    SSHRelayFrames frames;
    // Two frames stay below the limit of four, so these sends do not block the test's own thread.
    frames.send(ModelRelayFrame::bytes("1"));
    frames.send(ModelRelayFrame::bytes("2"));
    frames.finish(row.error);
    frames.finish(std::make_exception_ptr(OperationCancelled()));  // only the first counts
    auto out = std::make_shared<Collected>();
    runSync(collectInto(&frames, out));
    // The text form gives a body's size and not its content, so the frames `1` and `2` both read
    // `b1`.
    EXPECT_EQ(describe(out->frames), "b1 b1");
    EXPECT_EQ(errorName(out->error), row.name);
    // A producer after the end fails with the end's error, or a cancellation.
    EXPECT_EQ(errorName([&] {
                try {
                  frames.send(ModelRelayFrame::finished());
                } catch (...) {
                  return std::current_exception();
                }
                return std::exception_ptr();
              }()),
              row.error ? row.name : QStringLiteral("cancelled"));
  }
  // A parked consumer is resumed from its own event loop; a second one is
  // refused meanwhile.
  SSHRelayFrames frames;
  auto first = std::make_shared<Collected>();
  // The queue is empty, so this consumer parks and remains the one that is waiting.
  spawn(collectInto(&frames, first));
  auto second = std::make_shared<Collected>();
  spawn(collectInto(&frames, second));
  // No events are processed between the spawn and this check, so the refusal came at once and not
  // through the event loop.
  EXPECT_TRUE(second->ended);
  EXPECT_EQ(errorName(second->error), "invalidResponse");
  // The thread is joined before the next line, so send() has returned by then. If it had resumed
  // the consumer itself, the frame would already be in the list.
  std::thread([&] { frames.send(ModelRelayFrame::bytes("late")); }).join();
  EXPECT_TRUE(first->frames.isEmpty());  // not on the producer's stack
  // Spinning runs this thread's event loop, and there the parked consumer is resumed and takes the
  // frame.
  ASSERT_TRUE(spinUntil([&] { return first->frames.size() == 1; }));
  frames.finish();
  ASSERT_TRUE(spinUntil([&] { return first->ended; }));
  EXPECT_EQ(errorName(first->error), "none");
}

}  // namespace
}  // namespace sylvarin::testing
