// A process that starts one task preparation and can die at a chosen step:
//   preparation-crash-driver ORIGIN CA_FILE EMAIL PASSWORD TASK REVISION WORKER CONNECTION WORKER_REVISION KILL_AT
// It signs in, reads the task's preparation (publishing a pending request),
// then starts an email preparation. KILL_AT names a step of the start
// ("saved", "sending", "replied", "settled") at which it sends itself SIGKILL,
// or "none". It prints one JSON line: what the read found pending and how the
// start ended.
#include "cloud/cloud_client.h"
#include "cloud/error_description.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "tasks/task_preparation.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSslCertificate>

#include <csignal>
#include <cstdio>

using namespace sylvarin;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList a = app.arguments();
  if (a.size() != 11) {
    std::fprintf(stderr, "usage: ORIGIN CA EMAIL PASSWORD TASK REVISION WORKER CONNECTION WORKER_REVISION KILL_AT\n");
    return 2;
  }
  sylvarin::testing::MemoryCredentialStore keyring;
  CloudConnection connection;
  connection.origin = QUrl(a[1]);
  connection.trustedCertificates = QSslCertificate::fromPath(a[2]);
  Cloud cloud(keyring.store(), connection);
  QJsonObject out;
  try {
    runSync(cloud.json(QStringLiteral("/api/session")));
    runSync(cloud.json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                       QJsonObject{{"email", a[3]}, {"password", a[4]}}));
    const Cloud::SessionBinding binding = cloud.sessionBinding();
    auto model = std::make_shared<TaskPreparation>(Cloud::scoped(&cloud, binding), binding.account, a[5]);
    const QString killAt = a[10];
    model->stepObserver = [killAt](const QString& step) {
      if (step == killAt) ::raise(SIGKILL);
    };
    runSync(model->read([] { return true; }));
    out["pending"] = model->pending() ? model->pending()->json() : QJsonValue(QJsonValue::Null);
    CloudRecord task(QJsonObject{{"id", a[5]}, {"revision", a[6].toLongLong()}});
    const QJsonObject target{{"worker_id", a[7]}, {"connection_id", a[8]}, {"worker_revision", a[9].toLongLong()}};
    const bool confirmed = runSync(model->start(task, QStringLiteral("email"), target, std::nullopt, [] { return true; }), std::chrono::seconds(60));
    out["confirmed"] = confirmed;
    out["error"] = model->error();
    out["still_pending"] = model->pending().has_value();
  } catch (...) {
    out["failure"] = describeError(std::current_exception());
  }
  std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
  return 0;
}
