// The program entry: one application per user; a second launch brings the
// running one to the front.
#include "shell/application_delegate.h"
#include "shell/fatal_report.h"
#include "ui/palette.h"
#include "ui/reduce_motion.h"
#include "ui/resources.h"
#include "shell/single_instance.h"
#include "platform/detached_thread.h"
#include "platform/tls_library.h"
#include "platform/heap_retention.h"

#include <atomic>
#include <chrono>

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QPalette>
#include <QStyleFactory>


namespace {

// The program writes no log: Qt's own diagnostics could carry request URLs,
// headers or tokens, so they are dropped. A fatal one ends the process (Qt
// aborts after the handler); its text is kept so the cause can be read,
// together with the warnings just before it, which often name the cause.
// Set once the application object is made.
std::atomic<bool> applicationMade{false};
// How the program was started, for the words of a start with no display.
const char* programName = nullptr;

// A fatal message before the application object is made is a start that
// cannot go on (no display, no platform plugin): nothing crashed, so the
// process ends with status 1 after its report instead of Qt's abort and its
// core dump.
void dropDiagnostics(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    sylvarin::FatalReport::note(type, context, message);
    return;
  }
  if (!applicationMade.load()) {
    // No display is no crash: said plainly, with no report of one.
    if (const std::optional<QByteArray> words = sylvarin::FatalReport::displayUnreachable(programName)) {
      [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, words->constData(), size_t(words->size()));
      ::_exit(1);
    }
  }
  sylvarin::FatalReport::write(context, message);
  if (!applicationMade.load()) ::_exit(1);
}

void applyLightLook(QApplication& app) {
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette palette = app.palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::WindowText, sylvarin::Palette::text());
  palette.setColor(QPalette::Text, sylvarin::Palette::text());
  palette.setColor(QPalette::ButtonText, sylvarin::Palette::text());
  palette.setColor(QPalette::Button, QColor(0xf4, 0xf4, 0xf4));
  palette.setColor(QPalette::Highlight, sylvarin::Palette::accent());
  app.setPalette(palette);
}

}  // namespace

int main(int argc, char** argv) {
  sylvarin::keepTlsLibraryThroughExit();
  sylvarin::returnLargeBlocksToTheSystem();
  // Where the program was started from, before an upgrade could replace it.
  sylvarin::Resources::executableDirectory();
  // A write to a relay or agent that has gone fails with EPIPE instead of
  // ending the application; children get the default disposition back.
  ::signal(SIGPIPE, SIG_IGN);
  qInstallMessageHandler(dropDiagnostics);
  programName = argc > 0 ? argv[0] : nullptr;
  if (const std::optional<QByteArray> words = sylvarin::FatalReport::displayMissing(argc, argv)) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, words->constData(), size_t(words->size()));
    return 1;
  }
  QApplication app(argc, argv);
  applicationMade.store(true);
  QApplication::setApplicationName(QStringLiteral("Sylvarin"));
  QApplication::setApplicationVersion(QStringLiteral(SYLVARIN_VERSION));
  QApplication::setQuitOnLastWindowClosed(false);
  // The desktop entry's id: the desktop matches the windows to the entry
  // (its name and icon in the task switcher), and the window, the tray and
  // the About box show the same icon.
  QGuiApplication::setDesktopFileName(QStringLiteral(SYLVARIN_APP_ID));
  QApplication::setWindowIcon(QIcon::fromTheme(
      QStringLiteral(SYLVARIN_APP_ID),
      QIcon(sylvarin::Resources::root() + QStringLiteral("/" SYLVARIN_APP_ID ".svg"))));

  // Never two beside each other: a launch that is not the first hands over
  // to it, or ends when the first does not answer.
  sylvarin::SingleInstance instance;
  switch (instance.claim()) {
    case sylvarin::SingleInstance::Claim::first:
      break;
    case sylvarin::SingleInstance::Claim::handedOver:
      return 0;
    case sylvarin::SingleInstance::Claim::notReached:
      return 1;
  }

  applyLightLook(app);
  sylvarin::ReduceMotion::instance().followDesktop();
  sylvarin::HeapTrimWhenQuiet heapTrim;

  int status = 0;
  {
    sylvarin::ApplicationDelegate delegate;
    QObject::connect(&instance, &sylvarin::SingleInstance::reopenRequested, &delegate,
                     &sylvarin::ApplicationDelegate::reopen);
    delegate.handleTerminationSignals();
    delegate.applicationDidFinishLaunching();
    status = app.exec();
  }
  // The delegate's teardown cancelled the work still waiting; that work ends
  // from queued calls, which no loop runs any more. A blocking call still on
  // a thread of its own (a keyring read, a logo's decode) gets two seconds.
  return sylvarin::endWithDetachedThreads(status, std::chrono::seconds(2));
}
