// Test main: every test binary gets a QApplication on the offscreen platform,
// a private temporary home (HOME and the XDG folders point into it, so no test
// touches the developer's files), the application font, and a message handler
// that turns any Qt warning into a test failure, and a reporter that fails the
// running case when one of our syncing writers flushes on the GUI thread;
// every case starts without account folders.
#include "ui/type_scale.h"
#include "support/setup_writes.h"
#include "support/temporary_home.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QStandardPaths>

#include "platform/detached_thread.h"
#include "platform/gui_thread_disk.h"
#include "platform/held_file.h"
#include "platform/spawn.h"
#include "platform/tls_library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <execinfo.h>

#include <signal.h>

namespace {

void failOnQtWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QByteArray text = message.toLocal8Bit();
  if (type == QtDebugMsg || type == QtInfoMsg) {
    std::fprintf(stderr, "%s\n", text.constData());
    return;
  }
  ADD_FAILURE() << "Qt " << (type == QtWarningMsg ? "warning" : "error") << ": " << text.constData() << " ("
                << (context.file ? context.file : "?") << ":" << context.line << ")";
}

// Counts the events being delivered on each thread: a test's setup writes
// are its own direct calls, at the depth its SetupWrites was made at; what
// runs from an event delivered inside that (a nested event loop) is the
// program at work.
class TestApplication final : public QApplication {
 public:
  using QApplication::QApplication;
  static inline thread_local int delivering = 0;

  bool notify(QObject* receiver, QEvent* event) override {
    ++delivering;
    struct Delivered {
      ~Delivered() { --delivering; }
    } delivered;
    return QApplication::notify(receiver, event);
  }
};

thread_local std::vector<int> setupDepths;

// The window never waits on the disk. The frames are the caller's, raw (the
// programs export no symbols): `addr2line -Cfe PROGRAM OFFSET` names them.
// Reported wherever the GUI thread makes it: from an event the user's work
// runs from, and from a test body's direct call into the program alike (a
// state object's method that writes before its first wait, a constructor).
// A test's own setup writes say so with testing::SetupWrites.
void failOnGuiThreadSync(const char* writer) {
  if (sylvarin::testing::SetupWrites::covers()) return;
  void* frames[24];
  const int count = ::backtrace(frames, 24);
  char** names = ::backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 1; names != nullptr && i < count; ++i) trace.append("  ").append(names[i]).append("\n");
  std::free(names);
  ADD_FAILURE() << writer
                << " synced to the disk on the GUI thread: move the write to a worker and await it, or, where what "
                   "follows on the GUI thread needs it on the disk first, allow it there with "
                   "GuiThreadDisk::Allowance and say why (a test's own setup writes: testing::SetupWrites). "
                   "Called from:\n"
                << trace;
}

// Every case starts without account folders, as it does when it runs as a
// process of its own: the cases of one program share the process's home, and
// what one case leaves in an account it signs in to (drafts, receipts, staged
// files) would otherwise meet the next case of the same account.
//
// What a case handed to the held files' worker is on the disk when it ends,
// so that no write of one case lands in the next one's folders, and no
// content it left held stands in for the next case's files.
class FreshAccountFolders : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override { sylvarin::HeldFile::flushAll(); }
  void OnTestStart(const testing::TestInfo&) override {
    QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Sylvarin/Accounts"))
        .removeRecursively();
  }
};

}  // namespace

namespace sylvarin::testing {

SetupWrites::SetupWrites() { setupDepths.push_back(TestApplication::delivering); }

SetupWrites::~SetupWrites() { setupDepths.pop_back(); }

bool SetupWrites::covers() { return !setupDepths.empty() && setupDepths.back() == TestApplication::delivering; }

}  // namespace sylvarin::testing

int main(int argc, char** argv) {
  sylvarin::keepTlsLibraryThroughExit();
  testing::InitGoogleTest(&argc, argv);
  // As in the application: a write to a child that has gone fails with EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // An offscreen platform with options (a screen configuration of a ctest
  // entry) is kept.
  if (!qgetenv("QT_QPA_PLATFORM").startsWith("offscreen:")) qputenv("QT_QPA_PLATFORM", "offscreen");
  sylvarin::testing::TemporaryHome::installProcessHome();
  TestApplication app(argc, argv);
  sylvarin::TypeScale::registerApplicationFont();
  qInstallMessageHandler(failOnQtWarnings);
  sylvarin::GuiThreadDisk::installReporter(failOnGuiThreadSync);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshAccountFolders);
  const int result = RUN_ALL_TESTS();
  // What the last test left queued never ran: no event loop ran after it.
  // Objects it let go with deleteLater() would never be deleted, and a network
  // manager among them keeps its thread at work on open TLS connections while
  // the process exits and the TLS library is torn down. A cancelled sleep's
  // wake is a queued call too: dropped, it leaves the sleeping coroutine's
  // frames suspended for good (a leak). Either may queue more. A call a case
  // left on a thread of its own (a logo's decode) would otherwise still run
  // while Qt is torn down.
  return sylvarin::endWithDetachedThreads(result, std::chrono::seconds(30));
}
