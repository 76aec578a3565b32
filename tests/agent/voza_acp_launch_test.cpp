// The agent program's launch through the real runtime launcher: what the
// program is given, the bounds of the arguments and the failures that leave
// the account's runtime lease free.
#include "agent/voza_acp_transport.h"
#include "agent_test_support.h"
#include "support/fsync_recorder.h"
#include "support/held_lock.h"
#include "cloud/voza_error.h"
#include "platform/private_directory.h"
#include "platform/run_sync.h"
#include "support/setup_writes.h"
#include "support/temporary_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace sylvarin::testing {
namespace {

// Runs the task to its end and turns a failure into its message. An empty string stands for
// success, which is why the tests compare with QString() where a start should work.
QString errorOf(QCoro::Task<QJsonObject> task) {
  try {
    runSync(std::move(task));
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return QString();
}

// A value that is not an array gives an empty list and an item that is not a string gives an empty
// one, so a malformed dump shows up as a mismatch in the comparison.
QStringList strings(const QJsonValue& value) {
  QStringList out;
  for (const QJsonValue& item : value.toArray()) out.append(item.toString());
  return out;
}

// Refused arguments, a root open to others and a failing launcher all end in this one message. A
// test that expects it cannot tell from the text which check refused, so each case should differ
// from a working start in a single point.
const QString kReconnect = QStringLiteral("Reconnect the local agent.");

// Starts the fixture's agent once per row and has it report what it was given. Arguments,
// environment and settings are compared whole rather than searched, so an extra argument or a
// leaked variable fails the test just as a missing one does.
TEST(VozaACPLaunch, GivesTheProgramExactlyItsArgumentsEnvironmentFolderAndFiles) {
  struct Row {
    const char* name;
    bool hostTools;
    QStringList approved;
    bool instructions;
    bool configureContextLimit;
    QStringList tail;  // the arguments after --openai-base-url URL
  };
  const QString excluded = QStringLiteral("read_file,run_shell_command,edit,notebook_edit,get_goal,update_goal");
  const QString host = QStringLiteral(
      "mcp__vezivud__sylvarin_read_command_output,mcp__vezivud__sylvarin_read_workspace_file,"
      "mcp__vezivud__sylvarin_run_program");
  // In the second row sylvarin_run_program is both a host tool and an approved name, yet is
  // expected once; sylvarin_reply sorts between the read_workspace_file and run_program names.
  // With neither host tools nor approved names, both tool options are left out altogether.
  const std::vector<Row> rows = {
      {"host tools and instructions", true, {}, true, false,
       {QStringLiteral("--exclude-tools"), excluded, QStringLiteral("--allowed-tools"), host,
        QStringLiteral("--include-directories"), QStringLiteral("<instructions>")}},
      {"approved names merged once and sorted", true,
       {QStringLiteral("mcp__vezivud__sylvarin_run_program"), QStringLiteral("mcp__vezivud__sylvarin_reply")}, false, true,
       {QStringLiteral("--exclude-tools"), excluded, QStringLiteral("--allowed-tools"),
        QStringLiteral("mcp__vezivud__sylvarin_read_command_output,mcp__vezivud__sylvarin_read_workspace_file,"
                       "mcp__vezivud__sylvarin_reply,mcp__vezivud__sylvarin_run_program")}},
      {"no host tools, nothing approved", false, {}, false, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentFixture fixture;
    fixture.scenario(QJsonObject{{QStringLiteral("dump"), true}});
    VozaACPTransport::StartOptions options = fixture.options();
    options.hostTools = row.hostTools;
    options.approvedMCPTools = row.approved;
    options.configureContextLimit = row.configureContextLimit;
    // The limit is set in every row, so the settings compared below show that
    // configureContextLimit alone decides whether it is written.
    options.contextLimit = 200000;
    const QString instructions = makePrivateDirectory(QStringLiteral("instructions"));
    if (row.instructions) options.instructions = instructions;
    VozaACPTransport transport;
    runSync(transport.start(options));
    const QJsonObject dump = fixture.dump();

    QStringList expected{fixture.agent,
                         QStringLiteral("--acp"),
                         QStringLiteral("--bare"),
                         QStringLiteral("--no-telemetry"),
                         QStringLiteral("--approval-mode"),
                         QStringLiteral("default"),
                         QStringLiteral("--auth-type"),
                         QStringLiteral("openai"),
                         QStringLiteral("--model"),
                         QStringLiteral("model-a"),
                         QStringLiteral("--openai-base-url"),
                         QStringLiteral("http://127.0.0.1:9/v1")};
    // The folder is made anew for each row, after the table is built, so the table holds a marker
    // that is exchanged for the real path here.
    for (const QString& word : row.tail) expected.append(word == QStringLiteral("<instructions>") ? instructions : word);
    EXPECT_EQ(strings(dump.value(QStringLiteral("argv"))), expected);
    // A process reports its working folder with symbolic links resolved, so the expected path is
    // resolved too; a temporary folder reached through a link would otherwise not match.
    EXPECT_EQ(dump.value(QStringLiteral("cwd")).toString(), QDir(fixture.workspace).canonicalPath());
    EXPECT_TRUE(dump.value(QStringLiteral("pgid_is_parent")).toBool());

    QJsonObject env = dump.value(QStringLiteral("env")).toObject();
    const QString home = fixture.root + QStringLiteral("/VozaACP");
    QJsonObject wanted{{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin")},
                       {QStringLiteral("VOZA_HOME"), home},
                       {QStringLiteral("VOZA_CODE_SIMPLE"), QStringLiteral("1")},
                       {QStringLiteral("VOZA_DISABLE_AUTO_TITLE"), QStringLiteral("1")},
                       {QStringLiteral("OPENAI_API_KEY"), fixture.key},
                       {QStringLiteral("OPENAI_BASE_URL"), QStringLiteral("http://127.0.0.1:9/v1")},
                       {QStringLiteral("OPENAI_MODEL"), QStringLiteral("model-a")}};
    if (row.hostTools) wanted.insert(QStringLiteral("VOZA_SYSTEM_MD"), home + QStringLiteral("/sylvarin-system.md"));
    // These are expected with the test process's own values, and only when set there: an unset
    // variable has to be absent, not present and empty.
    for (const char* name : {"HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "SHELL"}) {
      if (qEnvironmentVariableIsSet(name)) wanted.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
    }
    EXPECT_EQ(env, wanted);

    const QJsonObject files = dump.value(QStringLiteral("files")).toObject();
    const QString settings = files.value(QStringLiteral("settings.json")).toObject().value(QStringLiteral("text")).toString();
    const QString generation = row.configureContextLimit ? QStringLiteral("{\"contextWindowSize\":200000,\"maxRetries\":0}")
                                                         : QStringLiteral("{\"maxRetries\":0}");
    // The file is compared as text, so spacing and the order of the keys count; they stand in
    // alphabetical order at each level. A new setting has to be added here at its sorted place.
    EXPECT_EQ(settings, QStringLiteral("{\"general\":{\"enableAutoUpdate\":false},\"modelProviders\":{\"openai\":[{\"baseUrl\":"
                                       "\"http://127.0.0.1:9/v1\",\"envKey\":\"OPENAI_API_KEY\",\"generationConfig\":%1,"
                                       "\"id\":\"model-a\",\"name\":\"model-a\"}]},\"security\":{\"auth\":{\"selectedType\":"
                                       "\"openai\"}}}")
                            .arg(generation));
    EXPECT_EQ(files.value(QStringLiteral("settings.json")).toObject().value(QStringLiteral("mode")).toString(),
              QStringLiteral("0o600"));
    const QJsonObject prompt = files.value(QStringLiteral("sylvarin-system.md")).toObject();
    if (row.hostTools) {
      EXPECT_EQ(prompt.value(QStringLiteral("text")).toString().toUtf8(), VozaACPTransport::systemPrompt());
      // The comparison above would hold for whatever prompt systemPrompt() returns. The size and
      // the number of line breaks pin the prompt itself, so a change to its wording usually has to
      // be matched here.
      EXPECT_EQ(VozaACPTransport::systemPrompt().size(), 1140);
      EXPECT_EQ(VozaACPTransport::systemPrompt().count('\n'), 15);
      EXPECT_EQ(prompt.value(QStringLiteral("mode")).toString(), QStringLiteral("0o600"));
    } else {
      EXPECT_TRUE(prompt.isEmpty());
    }
    // The settings name the variable OPENAI_API_KEY instead of holding its value; the key reaches
    // the program through the environment.
    EXPECT_FALSE(settings.contains(fixture.key));
    runSync(transport.close());
  }
}

// Asks launchEnvironment() directly, without starting anything. The program lies in bundle/bin and
// node in bundle/node/bin, so the folder is found from the place of the executable, one level up.
TEST(VozaACPLaunch, NodeFolderBesideTheProgramLeadsThePath) {
  AgentFixture fixture;
  const QString bundle = makePrivateDirectory(QStringLiteral("bundle"));
  QDir().mkpath(bundle + QStringLiteral("/bin"));
  QDir().mkpath(bundle + QStringLiteral("/node/bin"));
  VozaACPTransport::StartOptions options = fixture.options();
  options.executable = bundle + QStringLiteral("/bin/voza");
  QFile::copy(fixture.agent, options.executable);
  // The node/bin folder exists at this point but is empty: the folder alone must not change the
  // PATH, only a node program inside it.
  const QStringList without = VozaACPTransport::launchEnvironment(options, {});
  EXPECT_TRUE(without.contains(QStringLiteral("PATH=/usr/bin:/bin:/usr/sbin:/sbin")));
  writeFile(bundle + QStringLiteral("/node/bin/node"), "#!/bin/sh\n", 0700);
  // The second argument is the environment to pick from: LC_ALL is one of the names let through,
  // OTHER is not.
  const QStringList with = VozaACPTransport::launchEnvironment(options, {QStringLiteral("LC_ALL=C"), QStringLiteral("OTHER=1")});
  EXPECT_TRUE(with.contains(QStringLiteral("PATH=%1/node/bin:/usr/bin:/bin:/usr/sbin:/sbin").arg(bundle)));
  EXPECT_TRUE(with.contains(QStringLiteral("LC_ALL=C")));
  EXPECT_FALSE(with.join(QLatin1Char('\n')).contains(QStringLiteral("OTHER")));
}

// Each row changes one thing in options that otherwise work, and the limits are tried in pairs,
// the last accepted value beside the first refused one. Moving a limit means changing both rows of
// its pair.
TEST(VozaACPLaunch, ArgumentBounds) {
  struct Row {
    const char* name;
    std::function<void(VozaACPTransport::StartOptions&)> change;
    bool accepted;
  };
  // The names are captured by value because the returned function is called long after tools() has
  // returned.
  auto tools = [](QStringList names) { return [names](VozaACPTransport::StartOptions& o) { o.approvedMCPTools = names; }; };
  QStringList many;
  for (int i = 0; i < 513; ++i) many.append(QStringLiteral("mcp__t%1").arg(i));
  // The first 512 of the 513 names, so the accepted and the refused list differ by one name and
  // only the count can decide.
  QStringList most = many.mid(0, 512);
  // Key and name lengths count in UTF-8 bytes, not characters: 2,049 times U+00E9 is 4,098 bytes
  // and so over 4,096, although the character count is well below. For names, the five bytes of
  // mcp__ and 195 letters make exactly the 200 allowed.
  const std::vector<Row> rows = {
      {"context 8,191", [](auto& o) { o.contextLimit = 8191; }, false},
      {"context 8,192", [](auto& o) { o.contextLimit = 8192; }, true},
      {"context 1,000,000", [](auto& o) { o.contextLimit = 1000000; }, true},
      {"context 1,000,001", [](auto& o) { o.contextLimit = 1000001; }, false},
      {"empty key", [](auto& o) { o.key.clear(); }, false},
      {"key of 4,096 bytes", [](auto& o) { o.key = QString(4096, QLatin1Char('k')); }, true},
      {"key of 4,097 bytes", [](auto& o) { o.key = QString(4097, QLatin1Char('k')); }, false},
      {"key of 2,049 two-byte characters", [](auto& o) { o.key = QString(2049, QChar(0x00e9)); }, false},
      {"reply tool", tools({QStringLiteral("mcp__vezivud__sylvarin_reply")}), true},
      {"one underscore after mcp", tools({QStringLiteral("mcp_vezivud__x")}), false},
      {"a dot", tools({QStringLiteral("mcp__vezivud.x")}), false},
      {"an accented letter", tools({QStringLiteral("mcp__v\u00e9zivud")}), false},
      {"200 bytes", tools({QStringLiteral("mcp__") + QString(195, QLatin1Char('a'))}), true},
      {"201 bytes", tools({QStringLiteral("mcp__") + QString(196, QLatin1Char('a'))}), false},
      {"repeated name", tools({QStringLiteral("mcp__a"), QStringLiteral("mcp__a")}), false},
      {"512 names", tools(most), true},
      {"513 names", tools(many), false},
      {"executable missing", [](auto& o) { o.executable += QStringLiteral(".missing"); }, false},
      {"launcher not executable",
       [](auto& o) {
         o.launcher = makePrivateDirectory(QStringLiteral("plain")) + QStringLiteral("/launcher");
         // The file exists and holds a script, so what is refused is the missing execute
         // permission rather than a missing launcher.
         writeFile(o.launcher, "#!/bin/sh\n", 0600);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row: the check for the VozaACP folder below would otherwise see the
    // one left by an earlier accepted start.
    AgentFixture fixture;
    VozaACPTransport::StartOptions options = fixture.options();
    row.change(options);
    VozaACPTransport transport;
    const QString error = errorOf(transport.start(options));
    EXPECT_EQ(error, row.accepted ? QString() : kReconnect);
    if (!row.accepted) {
      // Arguments are checked before anything is written, so a refused start leaves no folder
      // behind.
      EXPECT_FALSE(QFileInfo::exists(fixture.root + QStringLiteral("/VozaACP")));
    }
    // This also runs after a refused start, so close() has to finish on a transport that never got
    // a program going.
    runSync(transport.close());
  }
}

// The first start has two faults, a model of blanks and an empty key, and the message shows which
// is reported first. The second has good options but a root folder that others can read.
TEST(VozaACPLaunch, ConfigurationErrorsComeFirstAndARootOpenToOthersIsRefused) {
  AgentFixture fixture;
  VozaACPTransport::StartOptions options = fixture.options();
  options.configuration.model = QStringLiteral("  ");
  options.key.clear();
  VozaACPTransport first;
  EXPECT_EQ(errorOf(first.start(options)), QStringLiteral("Choose a model."));

  ::chmod(QFile::encodeName(fixture.root).constData(), 0755);
  VozaACPTransport second;
  // The folder is there after this refusal but settings.json is not: no settings may be written
  // below a root that is open to others.
  EXPECT_EQ(errorOf(second.start(fixture.options())), kReconnect);
  EXPECT_TRUE(QFileInfo(fixture.root + QStringLiteral("/VozaACP")).isDir());
  EXPECT_FALSE(QFileInfo::exists(fixture.root + QStringLiteral("/VozaACP/settings.json")));
}

// Covers a launcher that ends, with failure or with success, and one that lives on without
// becoming the leader of its process group. An exit status of 0 is no better than 3, since in both
// cases no agent is left to talk to.
TEST(VozaACPLaunch, LauncherThatFailsLeavesTheLeaseFree) {
  struct Row {
    const char* name;
    QByteArray script;
  };
  const std::vector<Row> rows = {
      {"exits at once", "#!/bin/sh\nexit 3\n"},
      {"exits at once with success", "#!/bin/sh\nexit 0\n"},
      {"never leads its group", "#!/bin/sh\nexec sleep 600\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentFixture fixture;
    VozaACPTransport::StartOptions options = fixture.options();
    options.launcher = writeScript(QStringLiteral("launcher"), row.script);
    // The transport and the pumping loop below share this clock.
    ManualClock clock;
    VozaACPTransport transport(clock);
    bool done = false;
    QString error;
    // Everything the coroutine needs comes in as a parameter, since parameters are copied into its
    // frame while captures would live only as long as the lambda object. The options are passed by
    // value for the same reason.
    auto run = [](VozaACPTransport* t, VozaACPTransport::StartOptions o, bool* d, QString* e) -> QCoro::Task<> {
      try {
        QCoro::Task<QJsonObject> starting = t->start(o);
        co_await std::move(starting);
      } catch (const std::exception& failure) {
        *e = QString::fromUtf8(failure.what());
      }
      *d = true;
    };
    // The coroutine runs at once up to its first suspension; the task is kept while the loop below
    // drives the rest until done is set, on success and failure alike.
    auto task = run(&transport, options, &done, &error);
    pumpUntil([&] { return done; }, &clock, &transport);
    EXPECT_EQ(error, kReconnect);
    // No close() comes before this: the failing start itself has to give the lease back and forget
    // the launcher, whose pid reads -1 again.
    EXPECT_TRUE(leaseIsFree(fixture.root));
    EXPECT_EQ(transport.launcherPid(), -1);
  }
}

TEST(VozaACPLaunch, ALauncherSlowToLeadItsGroupIsWaitedFor) {
  // On a busy machine a live launcher may be scheduled long after it was
  // started; a second's delay before the real launcher stands in for that.
  AgentFixture fixture;
  VozaACPTransport::StartOptions options = fixture.options();
  // The exec replaces the shell with the real launcher in the same process, so the pid that was
  // started remains the launcher's, and "$@" hands the arguments on unchanged. The path stands in
  // single quotes, so it must not contain one itself.
  options.launcher = writeScript(QStringLiteral("launcher"),
                                 "#!/bin/sh\nsleep 1\nexec '" + QFile::encodeName(fixture.launcher) + "' \"$@\"\n");
  VozaACPTransport transport;
  EXPECT_EQ(errorOf(transport.start(options)).toStdString(), "");
  EXPECT_GT(transport.launcherPid(), 0);
  runSync(transport.close());
  EXPECT_TRUE(leaseIsFree(fixture.root));
}

// Only the number 1 is accepted as the version. The four answers are another number, a fraction
// that cutting to an integer would turn into 1, a missing field and a string, and each has to end
// the start with the same message.
TEST(VozaACPLaunch, WrongProtocolVersionClosesTheChannel) {
  for (const QString& result : {QStringLiteral("{\"protocolVersion\":2}"), QStringLiteral("{\"protocolVersion\":1.5}"),
                                QStringLiteral("{}"), QStringLiteral("{\"protocolVersion\":\"1\"}")}) {
    SCOPED_TRACE(result.toStdString());
    AgentFixture fixture;
    fixture.scenario(QJsonObject{
        {QStringLiteral("on"),
         QJsonObject{{QStringLiteral("initialize"),
                      QJsonArray{QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":%1}\n").arg(result)}}}}});
    VozaACPTransport transport;
    EXPECT_EQ(errorOf(transport.start(fixture.options())), QStringLiteral("The local agent returned an invalid response."));
    // The transport is still alive and was not closed, so the lease must have been freed by the
    // failed start.
    EXPECT_TRUE(leaseIsFree(fixture.root));
  }
}

TEST(VozaACPLaunch, TheAgentsFilesAreRewrittenOnlyWhenTheyDiffer) {
  AgentFixture fixture;
  const QString home = fixture.root + QStringLiteral("/VozaACP");
  // Replacing a file by a new one gives it another inode, which tells a rewrite apart from a file
  // left alone even when the contents are equal. A file that cannot be examined gives 0, so the
  // first two values are asserted to be real before anything is compared with them.
  const auto inode = [&](const char* name) {
    struct stat info {};
    return ::lstat(QFile::encodeName(home + u'/' + QLatin1String(name)).constData(), &info) == 0 ? info.st_ino : ino_t(0);
  };
  // Each start has a transport of its own, so nothing is remembered from the previous one and the
  // comparison has to be made with the files on disk.
  const auto startAndClose = [](const VozaACPTransport::StartOptions& options) {
    VozaACPTransport transport;
    runSync(transport.start(options));
    runSync(transport.close());
  };
  VozaACPTransport::StartOptions options = fixture.options();
  options.hostTools = true;
  startAndClose(options);
  const ino_t settings = inode("settings.json");
  const ino_t prompt = inode("sylvarin-system.md");
  ASSERT_NE(settings, ino_t(0));
  ASSERT_NE(prompt, ino_t(0));

  // The same start again: both files stay as they are.
  startAndClose(options);
  EXPECT_EQ(inode("settings.json"), settings);
  EXPECT_EQ(inode("sylvarin-system.md"), prompt);

  // Another model: the settings are written anew, the prompt stays.
  options.configuration.model = QStringLiteral("another-model");
  startAndClose(options);
  EXPECT_NE(inode("settings.json"), settings);
  QFile written(home + QStringLiteral("/settings.json"));
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  // A new inode shows only that the file was replaced; reading it shows that the new model got
  // there.
  EXPECT_TRUE(written.readAll().contains("another-model"));
  EXPECT_EQ(inode("sylvarin-system.md"), prompt);

  // A prompt file opened to others is not trusted as it is: it is replaced,
  // private again.
  ASSERT_EQ(::chmod(QFile::encodeName(home + QStringLiteral("/sylvarin-system.md")).constData(), 0644), 0);
  // The options are those of the previous start, so the mode alone makes the prompt file count as
  // different.
  startAndClose(options);
  EXPECT_NE(inode("sylvarin-system.md"), prompt);
  struct stat info {};
  ASSERT_EQ(::lstat(QFile::encodeName(home + QStringLiteral("/sylvarin-system.md")).constData(), &info), 0);
  // The mask drops the file type and keeps the permissions with the set-id and sticky bits, so
  // none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(leaseIsFree(fixture.root));
}

// Records the paths flushed during one start and close and expects none of them below the agent's
// home. Flushes elsewhere are allowed.
TEST(VozaACPLaunch, TheAgentsFilesAreReplacedWithoutFlushes) {
  AgentFixture fixture;
  const QString home = fixture.root + QStringLiteral("/VozaACP");
  VozaACPTransport::StartOptions options = fixture.options();
  options.hostTools = true;
  // The home folder made (and made durable) before: what is left to flush
  // is the two files alone.
  SetupWrites::around([&] { makePrivateDirectories(home); });
  const QStringList flushed = syncedDuring([&] {
    VozaACPTransport transport;
    runSync(transport.start(options));
    runSync(transport.close());
  });
  // Without these two checks the test would also pass if the files had never been written.
  EXPECT_TRUE(QFileInfo::exists(home + QStringLiteral("/settings.json")));
  EXPECT_TRUE(QFileInfo::exists(home + QStringLiteral("/sylvarin-system.md")));
  const QString resolvedHome = QFileInfo(home).canonicalFilePath();
  for (const QString& path : flushed) EXPECT_FALSE(path.startsWith(resolvedHome)) << path.toStdString();
  // No temporary file is left behind.
  EXPECT_TRUE(QDir(home).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".receipt-")).isEmpty());
}

TEST(VozaACPLaunch, APreviousLauncherStillEndingIsWaitedForWithinABound) {
  // A quit and a start again (or a reconnect) meet the previous agent's
  // launcher still ending its program: a real process holds the account's
  // execution lock as that launcher does.
  struct Row {
    const char* name;
    int releaseAfterMilliseconds;  // < 0: never within the patience
    QString error;
  };
  // A release after 600 ms falls well inside the 2,000 ms of patience set below, so that start
  // succeeds; without a release the patience runs out and the start fails with a message of its
  // own instead of the general one.
  const std::vector<Row> rows = {
      {"lets go while the start waits", 600, QString()},
      {"never lets go", -1, QStringLiteral("The previous local agent is still closing. Try connecting again.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentFixture fixture;
    VozaACPTransport::StartOptions options = fixture.options();
    options.closingPatience = std::chrono::milliseconds(2000);
    HeldLock launcher(fixture.root + QStringLiteral("/runtime-execution.lock"));
    // If the lock were not really held, the first row would pass without any waiting, so the test
    // stops here.
    ASSERT_TRUE(launcher.held());
    if (row.releaseAfterMilliseconds >= 0) {
      // The timer fires from the event loop that runs while the start is pending, so the start has
      // to wait without blocking that loop; otherwise the lock would not be released in time.
      QTimer::singleShot(row.releaseAfterMilliseconds, [&launcher] { launcher.release(); });
    }
    VozaACPTransport transport;
    EXPECT_EQ(errorOf(transport.start(options)), row.error);
    EXPECT_EQ(transport.launcherPid() > 0, row.error.isEmpty());
    runSync(transport.close());
    // In the second row the lock is still held here and has to go before the lease can be found
    // free. In the first it was released by the timer already, so this is a repeated release.
    launcher.release();
    EXPECT_TRUE(leaseIsFree(fixture.root));
  }
}

// Two transports in one process share the same root, and the second is refused while the first
// one's agent is running. The message differs from that for a launcher still closing, as waiting
// would not help here.
TEST(VozaACPLaunch, SecondLeaseOfTheAccountIsRefusedWhileTheAgentRuns) {
  AgentFixture fixture;
  VozaACPTransport first;
  runSync(first.start(fixture.options()));
  VozaACPTransport second;
  EXPECT_EQ(errorOf(second.start(fixture.options())),
            QStringLiteral("This account already has a local agent running in another Sylvarin window."));
  runSync(first.close());
  // Only the first transport was closed, so this also shows that the refused one kept no hold on
  // the lease.
  EXPECT_TRUE(leaseIsFree(fixture.root));
}

}  // namespace
}  // namespace sylvarin::testing
