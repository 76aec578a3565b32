// The application delegate: menus, window close, the ordered quit, SIGTERM,
// single instance; and the whole program path against the stand-in service:
// sign in by typing, quit, launch again and find the session restored.
#include "shell/application_delegate.h"
#include "shell/fatal_report.h"
#include "shell/main_window.h"
#include "ui/named_field.h"
#include "shell/root_view.h"
#include "shell/sign_in_view.h"
#include "shell/single_instance.h"
#include "app_state_test_support.h"
#include "cloud_test_support.h"
#include "memory_credential_store.h"
#include "stand_in_service.h"
#include "ui_test_support.h"
#include "support/notice_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QLineEdit>
#include <QLocalServer>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

using testing::FakeCloud;
using testing::MemoryCredentialStore;
using testing::StandInService;
using testing::waitUntil;

// The offscreen platform cannot raise a window; the delegate raises the main
// window when it shows it. Only that message is dropped.
QtMessageHandler previousHandler = nullptr;
void dropOffscreenRaise(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && message == QLatin1String("This plugin does not support raise()")) return;
  if (previousHandler) previousHandler(type, context, message);
}
class OffscreenRaise final : public ::testing::Environment {
 public:
  void SetUp() override { previousHandler = qInstallMessageHandler(dropOffscreenRaise); }
  void TearDown() override { qInstallMessageHandler(previousHandler); }
};
[[maybe_unused]] ::testing::Environment* const offscreenRaise =
    ::testing::AddGlobalTestEnvironment(new OffscreenRaise);

struct Shell {
  std::shared_ptr<testing::Recorder> recorder;
  std::unique_ptr<UserDefaults> defaults;
  // The state's clock, which must outlive it (the parts below do not).
  ManualClock clock;
  std::unique_ptr<ApplicationDelegate> delegate;

  explicit Shell(std::unique_ptr<Cloud> cloud, bool tray) {
    // The delegate owns its cloud and state; the state's neighbours record.
    testing::StateUnderTest parts(cloud.get(), QString(), &clock);
    recorder = parts.recorder;
    defaults = std::move(parts.defaults);
    delegate = std::make_unique<ApplicationDelegate>(std::move(cloud), std::move(parts.state));
    delegate->setTrayAvailable(tray);
    delegate->terminate = [] {};
  }
  ~Shell() {
    delegate.reset();
    // Cancelled waits on the clock resume from posted events that reach it.
    QCoreApplication::sendPostedEvents();
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  AppState& state() const { return delegate->state(); }
  QAction* menuAction(const QString& menu, const QString& title) const {
    for (QAction* top : delegate->window()->menuBar()->actions())
      if (top->text() == menu)
        for (QAction* a : top->menu()->actions())
          if (a->text() == title) return a;
    return nullptr;
  }
};

std::unique_ptr<Cloud> fakeCloud(testing::FakeNetwork** network) {
  CloudConnection connection;
  connection.origin = QUrl(QStringLiteral("https://cloud.test"));
  connection.network = *network = new testing::FakeNetwork;
  (*network)->handler = [](const testing::SeenRequest&) {
    return testing::FakeResponse::json(200, R"({"authenticated":false})");
  };
  return std::make_unique<Cloud>(MemoryCredentialStore().store(), connection);
}

// Ctrl+Q quits from the main window and from a modal window over it (the
// About box, a question box), whose modality blocks the menu's shortcut.
TEST(Delegate, CtrlQQuitsFromEveryWindow) {
  enum class Where { mainWindow, aboutBox, questionBox };
  for (const Where where : {Where::mainWindow, Where::aboutBox, Where::questionBox}) {
    SCOPED_TRACE(int(where));
    testing::FakeNetwork* network = nullptr;
    Shell shell(fakeCloud(&network), false);
    shell.delegate->applicationDidFinishLaunching();
    QSignalSpy finished(shell.delegate.get(), &ApplicationDelegate::quitFinished);
    if (where == Where::mainWindow) {
      // An application shortcut needs an active window of the application.
      QApplication::setActiveWindow(shell.delegate->window());
      QTest::keyClick(shell.delegate->window(), Qt::Key_Q, Qt::ControlModifier);
      ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
      continue;
    }
    // The box runs its own loop; the owner presses Ctrl+Q in it once it shows.
    bool pressed = false;
    QTimer owner;
    QObject::connect(&owner, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || pressed) return;
      pressed = true;
      QTest::keyClick(modal->focusWidget() ? modal->focusWidget() : modal, Qt::Key_Q, Qt::ControlModifier);
      waitUntil([&] { return finished.count() == 1; });
      modal->close();
    });
    owner.start(20);
    if (where == Where::aboutBox) {
      shell.menuAction(QStringLiteral("Help"), QStringLiteral("About Sylvarin"))->trigger();
    } else {
      QMessageBox::question(shell.delegate->window(), QStringLiteral("Question"), QStringLiteral("Go on?"));
    }
    owner.stop();
    EXPECT_TRUE(pressed);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(shell.recorder->log.count(QStringLiteral("executor.stop(true)")), 1);
  }
}

TEST(Delegate, GraphMenuWhileSignedOut) {
  testing::FakeNetwork* network = nullptr;
  Shell shell(fakeCloud(&network), false);
  shell.delegate->applicationDidFinishLaunching();
  ASSERT_TRUE(waitUntil([&] { return !shell.state().loading(); }));
  for (const char* title : {"Add entity", "Add varrow", "Find entities"}) {
    QAction* action = shell.menuAction(QStringLiteral("Graph"), QString::fromLatin1(title));
    ASSERT_TRUE(action) << title;
    action->trigger();
  }
  EXPECT_FALSE(shell.state().newEntity());
  EXPECT_FALSE(shell.state().newVarrow());
  EXPECT_FALSE(shell.state().findingEntities());
  shell.menuAction(QStringLiteral("Graph"), QStringLiteral("Auto arrange"))->trigger();
  EXPECT_TRUE(shell.state().calls().contains(QStringLiteral("arrangeGraph")));
  ASSERT_TRUE(shell.menuAction(QStringLiteral("Graph"), QStringLiteral("Fit")));
  EXPECT_EQ(shell.menuAction(QStringLiteral("Edit"), QStringLiteral("Redo"))->shortcut(),
            QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
}

// The other platform's application menu, where a Linux user looks for it:
// "Quit Sylvarin" (Ctrl+Q) last in "File", "About Sylvarin" in "Help"; "Edit"
// and "Graph" keep their items and order.
TEST(Delegate, MenusAreWhereALinuxUserLooks) {
  testing::FakeNetwork* network = nullptr;
  Shell shell(fakeCloud(&network), false);
  shell.delegate->applicationDidFinishLaunching();
  auto titles = [](const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* a : actions) out.append(a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
  };
  const QList<QAction*> top = shell.delegate->window()->menuBar()->actions();
  EXPECT_EQ(titles(top), (QStringList{"File", "Edit", "Graph", "Help"}));
  ASSERT_EQ(top.size(), 4);
  const QStringList file = titles(top[0]->menu()->actions());
  ASSERT_FALSE(file.isEmpty());
  EXPECT_EQ(file.last(), QStringLiteral("Quit Sylvarin"));
  QAction* quit = top[0]->menu()->actions().last();
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  EXPECT_EQ(titles(top[1]->menu()->actions()),
            (QStringList{"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"}));
  EXPECT_EQ(titles(top[2]->menu()->actions()),
            (QStringList{"Add entity", "Add varrow", "Find entities", "-", "Fit", "Auto arrange"}));
  EXPECT_EQ(titles(top[3]->menu()->actions()), (QStringList{"About Sylvarin"}));
}

// The first frame: the requested 1400 by 900 clamped to the screen's free
// area and centred; the least size lowered to fit a smaller screen.
TEST(MainWindowFrame, TheFirstFrameFitsTheScreen) {
  struct Row {
    const char* name;
    QRect available;
    QRect frame;
    QSize minimum;
  };
  const Row rows[] = {
      {"a large screen", QRect(0, 0, 2560, 1440), QRect(580, 270, 1400, 900), QSize(900, 640)},
      {"2400 by 1600 at scale 2, a top panel", QRect(0, 32, 1200, 768), QRect(0, 32, 1200, 768), QSize(900, 640)},
      {"a small screen at scale 1", QRect(0, 0, 800, 600), QRect(0, 0, 800, 600), QSize(800, 600)},
      {"a second screen to the right", QRect(1920, 0, 1366, 700), QRect(1920, 0, 1366, 700), QSize(900, 640)},
      {"one dimension fits", QRect(0, 0, 1600, 700), QRect(100, 0, 1400, 700), QSize(900, 640)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(MainWindow::firstFrame(row.available), row.frame);
    EXPECT_EQ(MainWindow::minimumFor(row.available), row.minimum);
    EXPECT_TRUE(row.available.contains(MainWindow::firstFrame(row.available)));
  }
}

// The window as the delegate opens it lies on its screen, whatever the
// screen's size and scale (the suite runs this case again at scale 2).
TEST(Delegate, TheWindowOpensOnTheScreen) {
  testing::FakeNetwork* network = nullptr;
  Shell shell(fakeCloud(&network), false);
  shell.delegate->applicationDidFinishLaunching();
  MainWindow* window = shell.delegate->window();
  QScreen* screen = window->screen();
  ASSERT_TRUE(screen);
  const QRect available = screen->availableGeometry();
  EXPECT_TRUE(available.contains(window->frameGeometry()))
      << "window " << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
      << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " on " << available.width()
      << "x" << available.height() << " at scale " << screen->devicePixelRatio();
  EXPECT_LE(window->minimumWidth(), available.width());
  EXPECT_LE(window->minimumHeight(), available.height());
}

TEST(Delegate, ClosingHidesWithATrayAndQuitsInOrderWithout) {
  {
    testing::FakeNetwork* network = nullptr;
    Shell shell(fakeCloud(&network), true);
    shell.delegate->applicationDidFinishLaunching();
    shell.recorder->log.clear();
    EXPECT_TRUE(shell.delegate->window()->close());
    EXPECT_FALSE(shell.delegate->window()->isVisible());
    EXPECT_FALSE(shell.delegate->quitting());
    EXPECT_TRUE(shell.state().scene().paused());
    EXPECT_EQ(shell.recorder->log, QStringList{QStringLiteral("audio.off")});
    shell.delegate->reopen();
    EXPECT_TRUE(shell.delegate->window()->isVisible());
    EXPECT_FALSE(shell.state().scene().paused());
    // Reopening never restores again: a live session would be torn down.
    EXPECT_TRUE(shell.delegate->window()->rootView()->restoreStarted());
  }
  testing::FakeNetwork* network = nullptr;
  Shell shell(fakeCloud(&network), false);
  shell.delegate->applicationDidFinishLaunching();
  QSignalSpy finished(shell.delegate.get(), &ApplicationDelegate::quitFinished);
  shell.recorder->log.clear();
  EXPECT_FALSE(shell.delegate->window()->close());  // kept until the shutdown ran
  EXPECT_TRUE(shell.delegate->quitting());
  ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
  EXPECT_EQ(shell.recorder->log.count(QStringLiteral("runtime.close")), 1);
  shell.delegate->requestQuit();  // a second request is ignored
  QCoreApplication::processEvents();
  EXPECT_EQ(shell.recorder->log.count(QStringLiteral("executor.stop(true)")), 1);
}

// SIGTERM, SIGINT and SIGHUP (the terminal or the session ending) each take
// the orderly quit, once however often they come.
TEST(Delegate, TerminationSignalsRunTheShutdownOnce) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    testing::FakeNetwork* network = nullptr;
    Shell shell(fakeCloud(&network), false);
    shell.delegate->handleTerminationSignals();
    QSignalSpy finished(shell.delegate.get(), &ApplicationDelegate::quitFinished);
    ::raise(signal);
    ::raise(signal);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(shell.recorder->log.count(QStringLiteral("executor.stop(true)")), 1);
    EXPECT_EQ(shell.recorder->log.last(), QStringLiteral("audio.off"));
  }
}

TEST(Delegate, ASecondLaunchAsksTheFirstToReopen) {
  const QString name = QStringLiteral("sylvarin-test-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
  SingleInstance first(name);
  SingleInstance second(name);
  EXPECT_FALSE(second.activateRunning());  // nobody runs yet
  ASSERT_TRUE(first.listen());
  QSignalSpy reopen(&first, &SingleInstance::reopenRequested);
  EXPECT_TRUE(second.activateRunning());
  ASSERT_TRUE(waitUntil([&] { return reopen.count() == 1; }));
}

TEST(Delegate, TheInstanceLivesInTheSessionsRuntimeFolder) {
  // Each session's runtime folder holds its own guard: a launch under one
  // never reaches (and never hands itself over to) an instance of another,
  // and nothing of it lies in the shared temporary folder.
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  const bool had = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
  QTemporaryDir one, other;
  ASSERT_TRUE(one.isValid() && other.isValid());
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(one.path()));
  const QString first = SingleInstance::defaultName();
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(other.path()));
  const QString second = SingleInstance::defaultName();
  if (had) {
    qputenv("XDG_RUNTIME_DIR", saved);
  } else {
    qunsetenv("XDG_RUNTIME_DIR");
  }
  EXPECT_EQ(QFileInfo(first).absolutePath(), QFileInfo(one.path()).absoluteFilePath());
  EXPECT_EQ(QFileInfo(second).absolutePath(), QFileInfo(other.path()).absoluteFilePath());

  SingleInstance running(first);
  ASSERT_TRUE(running.listen());
  EXPECT_TRUE(QFileInfo::exists(first));
  EXPECT_TRUE(SingleInstance(first).activateRunning());
  EXPECT_FALSE(SingleInstance(second).activateRunning()) << "another session's launch starts on its own";
}

// The lock decides who runs: a launch that does not hold it hands over, or
// ends; it never takes the name from the holder, even when the holder's
// socket is gone.
TEST(Delegate, OnlyTheLockHolderRuns) {
  const QString name = QStringLiteral("sylvarin-test-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
  auto first = std::make_unique<SingleInstance>(name);
  QSignalSpy reopen(first.get(), &SingleInstance::reopenRequested);
  EXPECT_EQ(first->claim(), SingleInstance::Claim::first);
  SingleInstance second(name);
  EXPECT_EQ(second.claim(), SingleInstance::Claim::handedOver);
  ASSERT_TRUE(waitUntil([&] { return reopen.count() == 1; }));
  // What a racing launch did before: the first's socket removed under it.
  QLocalServer::removeServer(name);
  SingleInstance third(name);
  EXPECT_FALSE(third.listen());
  EXPECT_EQ(third.claim(std::chrono::milliseconds(200)), SingleInstance::Claim::notReached);
  // The first has ended: the next launch is the first.
  first.reset();
  SingleInstance fourth(name);
  EXPECT_EQ(fourth.claim(), SingleInstance::Claim::first);
}

// Two launches of the built program at the same moment, a few times over:
// each time one hands over and ends, and the other runs on until it is told
// to quit.
TEST(Program, TwoLaunchesAtOnceLeaveOneRunning) {
  for (int pair = 0; pair < 16; ++pair) {
    // Every other pair after a crash: a socket left where the instance
    // listens, which nobody answers.
    const bool afterACrash = pair % 2 == 1;
    SCOPED_TRACE(QStringLiteral("pair %1%2").arg(pair).arg(afterACrash ? " after a crash" : "").toStdString());
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    if (afterACrash) {
      const QByteArray path = QFile::encodeName(home.path() + "/sylvarin-instance");
      const int left = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(left, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(size_t(path.size()), sizeof address.sun_path);
      std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
      ASSERT_EQ(::bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ::close(left);
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.path() + "/config");
    environment.insert("XDG_DATA_HOME", home.path() + "/data");
    environment.insert("XDG_STATE_HOME", home.path() + "/state");
    environment.insert("XDG_CACHE_HOME", home.path() + "/cache");
    environment.insert("XDG_RUNTIME_DIR", home.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // No keyring to ask and no desktop session to join.
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    QProcess a;
    QProcess b;
    for (QProcess* program : {&a, &b}) {
      program->setProcessEnvironment(environment);
      program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    a.start(QStringLiteral(SYLVARIN_PROGRAM), {});
    b.start(QStringLiteral(SYLVARIN_PROGRAM), {});
    ASSERT_TRUE(a.waitForStarted(30'000) && b.waitForStarted(30'000));
    // One of them ends by itself; the wait only bounds a hang.
    const bool oneEnded =
        waitUntil([&] { return a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning; });
    QProcess& ended = a.state() == QProcess::NotRunning ? a : b;
    QProcess& running = &ended == &a ? b : a;
    EXPECT_TRUE(oneEnded) << "both launches kept running";
    if (oneEnded) {
      EXPECT_EQ(ended.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(ended.exitCode(), 0);
      EXPECT_EQ(running.state(), QProcess::Running) << "the first launch ended too";
    }
    for (QProcess* program : {&a, &b}) {
      if (program->state() == QProcess::NotRunning) continue;
      ::kill(pid_t(program->processId()), SIGTERM);
      if (!program->waitForFinished(60'000)) {
        program->kill();
        program->waitForFinished(10'000);
      }
    }
  }
}

TEST(Program, SignInByTypingQuitAndRestore) {
  StandInService service;
  ASSERT_TRUE(service.started());
  MemoryCredentialStore keyring;
  auto cloudFor = [&] {
    CloudConnection connection;
    connection.origin = service.origin();
    connection.trustedCertificates = service.authority();
    return std::make_unique<Cloud>(keyring.store(), connection);
  };
  {
    Shell shell(cloudFor(), false);
    shell.delegate->applicationDidFinishLaunching();
    RootView* root = shell.delegate->window()->rootView();
    ASSERT_TRUE(waitUntil([&] { return root->content() == RootView::Content::SignIn && root->signInView(); }));
    SignInView* view = root->signInView();
    ASSERT_TRUE(QTest::qWaitForWindowActive(shell.delegate->window()));
    QTest::mouseClick(view->emailField()->lineEdit(), Qt::LeftButton);
    QTest::keyClicks(view->emailField()->lineEdit(), StandInService::demoEmail);
    QTest::mouseClick(view->passwordField(), Qt::LeftButton);
    QTest::keyClicks(view->passwordField(), StandInService::demoPassword);
    QTest::keyClick(view->passwordField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return root->content() == RootView::Content::SignedIn && !shell.state().busy(); }))
        << testing::noticesText(shell.state().notices()).toStdString() << " busy " << shell.state().busy() << " auth "
        << shell.state().authenticated() << " email " << view->emailField()->value().toStdString();
    EXPECT_EQ(testing::noticesText(shell.state().notices()), QString());
    EXPECT_TRUE(shell.state().workspace());
    // A picture for a person to look at, only where one asked for them.
    if (const QString folder = qEnvironmentVariable("SYLVARIN_TEST_SCREENSHOTS"); !folder.isEmpty())
      shell.delegate->window()->grab().save(folder + QStringLiteral("/sylvarin-shell-program-signed-in.png"));
    QSignalSpy finished(shell.delegate.get(), &ApplicationDelegate::quitFinished);
    shell.menuAction(QStringLiteral("File"), QStringLiteral("Quit Sylvarin"))->trigger();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
  }
  testing::drainCredentialWorker();
  ASSERT_TRUE(keyring.item(Cloud::sessionItemKey));

  Shell again(cloudFor(), false);
  again.delegate->applicationDidFinishLaunching();
  RootView* root = again.delegate->window()->rootView();
  // The view follows the state once its change notices have settled.
  ASSERT_TRUE(waitUntil([&] { return !again.state().loading() && root->content() != RootView::Content::Progress; }));
  EXPECT_TRUE(again.state().authenticated());
  EXPECT_EQ(again.state().email(), StandInService::demoEmail);
  // The root view follows the state when its settle notice runs, a turn later.
  waitUntil([&] { return root->content() == RootView::Content::SignedIn; });
  EXPECT_EQ(root->content(), RootView::Content::SignedIn);
}

// A fatal message says what it was and where, on standard error and in the
// report under the XDG state folder.
TEST(FatalReport, KeepsTheTextCategoryAndPlace) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QByteArray previous = qgetenv("XDG_STATE_HOME");
  qputenv("XDG_STATE_HOME", QFile::encodeName(home.path() + "/state"));
  EXPECT_EQ(FatalReport::file(), home.path() + "/state/Sylvarin/fatal.log");
  const QMessageLogContext context("main.cpp", 42, "int main()", "qt.qpa.xcb");
  const QByteArray lines = FatalReport::describe(context, QStringLiteral("could not connect to display :9"));
  EXPECT_TRUE(lines.startsWith("Sylvarin stopped after an internal error.\n"));
  EXPECT_TRUE(lines.contains("category: qt.qpa.xcb\n"));
  EXPECT_TRUE(lines.contains("place: main.cpp:42 (int main())\n"));
  EXPECT_TRUE(lines.contains("message: could not connect to display :9\n"));
  FatalReport::write(context, QStringLiteral("first"));
  FatalReport::write(QMessageLogContext(), QStringLiteral("second"));
  QFile report(FatalReport::file());
  ASSERT_TRUE(report.open(QIODevice::ReadOnly));
  const QByteArray text = report.readAll();
  EXPECT_TRUE(text.contains("message: first\n"));
  EXPECT_TRUE(text.contains("message: second\n"));
  EXPECT_FALSE(text.contains("category: \n"));
  EXPECT_EQ(report.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                    QFileDevice::WriteOther),
            QFileDevice::Permissions());
  EXPECT_EQ(QFileInfo(home.path() + "/state/Sylvarin").permissions() & QFileDevice::ReadOther,
            QFileDevice::Permissions());
  if (previous.isNull())
    qunsetenv("XDG_STATE_HOME");
  else
    qputenv("XDG_STATE_HOME", previous);
}

// The built program started where there is no display: it ends at once,
// with status 1, and says first and plainly that it found no display and how
// to run it, with none of Qt's lines about platform plugins and no report of
// an internal error.
TEST(FatalReport, TheProgramWithoutADisplaySaysSoFirstAndHowToRunIt) {
  struct Row {
    const char* name;
    // DISPLAY's value, or none.
    const char* display;
    QByteArray cause;
  };
  const Row rows[] = {
      {"no display named", nullptr, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      // A display number no X server holds: the program cannot connect.
      {"a display no server holds", ":65000", "could not connect to display :65000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("XDG_STATE_HOME", home.path() + "/state");
    environment.insert("XDG_RUNTIME_DIR", home.path());
    environment.remove("QT_QPA_PLATFORM");
    environment.remove("WAYLAND_DISPLAY");
    environment.remove("XDG_SESSION_TYPE");
    environment.remove("DISPLAY");
    if (row.display) environment.insert("DISPLAY", row.display);
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(SYLVARIN_PROGRAM), {});
    ASSERT_TRUE(program.waitForFinished(60'000));
    // Status 1, not an abort with its core dump: nothing crashed.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    const QByteArray error = program.readAllStandardError();
    EXPECT_TRUE(error.startsWith("Sylvarin found no display to show its window on: " + row.cause + ".\n"))
        << error.toStdString();
    EXPECT_TRUE(error.contains("xvfb-run -a ")) << error.toStdString();
    for (const char* misleading : {"internal error", "Reinstalling", "platform plugin"})
      EXPECT_FALSE(error.contains(misleading)) << misleading << "\n" << error.toStdString();
    EXPECT_FALSE(QFile::exists(home.path() + "/state/Sylvarin/fatal.log"));
  }
}

// The report carries the warnings held before the fatal message, and the file
// keeps only the latest reports.
TEST(FatalReport, CarriesTheWarningsBeforeAndKeepsTheLatestReports) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QByteArray previous = qgetenv("XDG_STATE_HOME");
  qputenv("XDG_STATE_HOME", QFile::encodeName(home.path() + "/state"));
  FatalReport::forgetWarnings();
  const QMessageLogContext xcb("qxcbconnection.cpp", 1, "connect", "qt.qpa.xcb");
  FatalReport::note(QtDebugMsg, xcb, QStringLiteral("a debug line"));
  FatalReport::note(QtInfoMsg, xcb, QStringLiteral("an info line"));
  for (int i = 0; i < FatalReport::warningsKept + 2; ++i)
    FatalReport::note(QtWarningMsg, xcb, QStringLiteral("early %1").arg(i));
  FatalReport::note(QtWarningMsg, xcb, QStringLiteral("could not connect to display :9\nsecond line"));
  const QByteArray lines = FatalReport::describe(QMessageLogContext(), QStringLiteral("no platform plugin"));
  EXPECT_TRUE(lines.contains("before it:\n")) << lines.toStdString();
  EXPECT_TRUE(lines.contains("  warning: qt.qpa.xcb: could not connect to display :9 second line\n"))
      << lines.toStdString();
  EXPECT_FALSE(lines.contains("debug line"));
  EXPECT_FALSE(lines.contains("info line"));
  EXPECT_FALSE(lines.contains("early 0\n"));  // only the latest are held
  EXPECT_FALSE(lines.contains("early 2\n"));
  EXPECT_TRUE(lines.contains("early 3\n"));
  EXPECT_EQ(lines.count("  warning: "), FatalReport::warningsKept);

  FatalReport::forgetWarnings();
  for (int i = 1; i <= FatalReport::reportsKept + 3; ++i) FatalReport::write(QMessageLogContext(), QStringLiteral("report %1").arg(i));
  QFile report(FatalReport::file());
  ASSERT_TRUE(report.open(QIODevice::ReadOnly));
  const QByteArray text = report.readAll();
  EXPECT_EQ(text.count("Sylvarin stopped after an internal error.\n"), FatalReport::reportsKept);
  EXPECT_FALSE(text.contains("message: report 3\n"));
  EXPECT_TRUE(text.contains("message: report 4\n"));
  EXPECT_TRUE(text.endsWith(QStringLiteral("message: report %1\n\n").arg(FatalReport::reportsKept + 3).toUtf8()));
  EXPECT_EQ(report.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
  EXPECT_EQ(QDir(FatalReport::directory()).entryList(QDir::Files | QDir::Hidden).size(), 1);
  if (previous.isNull())
    qunsetenv("XDG_STATE_HOME");
  else
    qputenv("XDG_STATE_HOME", previous);
}

}  // namespace
}  // namespace sylvarin
