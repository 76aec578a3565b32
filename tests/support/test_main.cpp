// Test main: every test binary gets a QApplication on the offscreen platform,
// a private temporary home (HOME and the XDG folders point into it, so no test
// touches the developer's files), the application font, and a message handler
// that turns any Qt warning into a test failure; every case starts without
// account folders.
#include "ui/type_scale.h"
#include "support/temporary_home.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QStandardPaths>

#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <cstdio>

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

// Every case starts without account folders, as it does when it runs as a
// process of its own: the cases of one program share the process's home, and
// what one case leaves in an account it signs in to (drafts, receipts, staged
// files) would otherwise meet the next case of the same account.
class FreshAccountFolders : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Sylvarin/Accounts"))
        .removeRecursively();
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // As in the application: a write to a child that has gone fails with EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  sylvarin::testing::TemporaryHome::installProcessHome();
  QApplication app(argc, argv);
  sylvarin::TypeScale::registerApplicationFont();
  qInstallMessageHandler(failOnQtWarnings);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshAccountFolders);
  const int result = RUN_ALL_TESTS();
  // What the last test left queued never ran: no event loop ran after it.
  // Objects it let go with deleteLater() would never be deleted, and a network
  // manager among them keeps its thread at work on open TLS connections while
  // the process exits and the TLS library is torn down. A cancelled sleep's
  // wake is a queued call too: dropped, it leaves the sleeping coroutine's
  // frames suspended for good (a leak). Either may queue more.
  sylvarin::deliverQueuedWork();
  return result;
}
