// A process that sends one meeting proposal behind its receipt and can kill
// itself at a step of the protocol, for the receipts' crash tests. It signs in
// to the stand-in service, then calls NativeMeetingRequests::submit for the
// demo account's entity with the worker target it is given.
//   meeting-request-driver ORIGIN CA_FILE ENTITY WORKER CONNECTION REVISION STEP
// STEP is "receipt" (SIGKILL once the receipt is durable), "reply" (SIGKILL
// once the reply arrived, before settling) or "none". Prints the result or
// "error: <text>" and exits 0 or 1.
#include "calendar/native_meeting_requests.h"
#include "cloud/cloud_client.h"
#include "cloud/error_description.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QSslCertificate>

#include <csignal>
#include <cstdio>

using namespace sylvarin;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 8) {
    std::fprintf(stderr, "usage: meeting-request-driver ORIGIN CA ENTITY WORKER CONNECTION REVISION STEP\n");
    return 2;
  }
  testing::MemoryCredentialStore keyring;
  CloudConnection connection;
  connection.origin = QUrl(args[1]);
  connection.trustedCertificates = QSslCertificate::fromPath(args[2]);
  auto root = std::make_shared<Cloud>(keyring.store(), connection);
  const QString step = args[7];
  try {
    const QJsonObject login{{"email", "owner@sylvarin.test"}, {"password", "sylvarin-demo"}};
    const QJsonObject reply = runSync(root->json(QStringLiteral("/api/login"), QStringLiteral("POST"), login));
    const QString account = reply.value(QStringLiteral("account_id")).toString();
    const QString entity = args[3];
    const QJsonObject details{{"meeting_proposal", QJsonObject{{"entity_id", entity}, {"note", "After the fair"}}}};
    const QJsonObject target{{"worker_id", args[4]}, {"connection_id", args[5]}, {"worker_revision", args[6].toLongLong()}};
    auto observer = [step](NativeMeetingRequests::SubmitStep at) {
      if ((step == "receipt" && at == NativeMeetingRequests::SubmitStep::receiptSaved) ||
          (step == "reply" && at == NativeMeetingRequests::SubmitStep::replied)) {
        std::fflush(stdout);
        ::raise(SIGKILL);
      }
    };
    const QString id = runSync(NativeMeetingRequests::submit(QStringLiteral("proposal"), entity, details, target,
                                                             Cloud::scoped(root.get(), root->sessionBinding()), account,
                                                             [] { return true; }, [] { return true; }, observer));
    std::printf("%s\n", id.toUtf8().constData());
    return 0;
  } catch (...) {
    std::printf("error: %s\n", describeError(std::current_exception()).toUtf8().constData());
    return 1;
  }
}
