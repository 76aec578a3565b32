// A second process for the tool connection's tests:
//   toolconnection-child worker-id DIR
//       prints the account directory's worker id (or the error's text)
//   toolconnection-child own OWNER NAMESPACE
//       takes the account's MCP ownership lock, prints "owned" (or the error),
//       holds it until standard input closes
//   toolconnection-child restore ORIGIN CA STORE OWNER SHIFT
//       restores OWNER's stored grant with the clock moved SHIFT seconds ahead
//       (so that it refreshes first), over the file store in STORE; prints
//       the outcome; the test kills it while the refresh is held
#include "cloud/sylvarin_error.h"
#include "file_credential_store.h"
#include "platform/clock.h"
#include "platform/spawn.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_mcp_client.h"
#include "toolconnection/vezivud_mcp_ownership.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace sylvarin;

namespace {

void say(const QString& text) {
  std::puts(text.toUtf8().constData());
  std::fflush(stdout);
}

QString describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
}

QCoro::Task<> restore(std::shared_ptr<VezivudMCPClient> client, QString owner) {
  co_await client->restore(owner);
  say(QStringLiteral("restored"));
  QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() == 3 && args[1] == QStringLiteral("worker-id")) {
    try {
      say(LocalWorkerIdentity::load(args[2]));
    } catch (const std::exception& e) {
      say(QString::fromUtf8(e.what()));
    }
    return 0;
  }
  if (args.size() == 4 && args[1] == QStringLiteral("own")) {
    std::unique_ptr<VezivudMCPOwnership> held;
    try {
      held = VezivudMCPOwnership::acquire(args[2], args[3]);
      say(QStringLiteral("owned"));
    } catch (const std::exception& e) {
      say(QString::fromUtf8(e.what()));
      return 1;
    }
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (args.size() == 7 && args[1] == QStringLiteral("restore")) {
    VezivudMCPClient::Connection connection;
    connection.origin = QUrl(args[2]);
    connection.trustedCertificates = QSslCertificate::fromPath(args[3]);
    const double shift = args[6].toDouble();
    auto client = VezivudMCPClient::make(
        testing::fileCredentialStore(args[4]), connection, QStringLiteral("test-namespace"),
        [shift] { return QDateTime::currentDateTimeUtc().addMSecs(qint64(shift * 1000)); }, Clock::system());
    spawn(restore(client, args[5]), [](std::exception_ptr error) {
      say(describe(error));
      QCoreApplication::exit(1);
    });
    return app.exec();
  }
  std::fputs("usage: toolconnection-child worker-id DIR | own OWNER NS | restore ORIGIN CA STORE OWNER SHIFT\n",
             stderr);
  return 64;
}
