// Runs a signed-in LinkedIn reader against a running stand-in service, over
// the temporary home its parent test gave it, and reports what it saw as one
// JSON line. With "send" it sends a reply and kills itself with SIGKILL at
// the named step of the send; with "look" it only opens the conversation,
// tries to send (which must do nothing while a receipt is pending) and,
// with "review", confirms it checked LinkedIn.
//
//   linkedin-crash-driver ORIGIN CA_FILE CONVERSATION send STEP TEXT
//   linkedin-crash-driver ORIGIN CA_FILE CONVERSATION look [review]

#include "mailboxes/linkedin_reader.h"

#include "cloud/cloud_client.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace sylvarin;

namespace {

template <typename Predicate>
void spinUntil(Predicate done, int milliseconds = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void report(const LinkedInReader& reader, const QString& outcome) {
  const QJsonObject line{{"outcome", outcome},
                         {"pending", bool(reader.pending())},
                         {"pendingText", reader.pending() ? reader.pending()->text : QString()},
                         {"reply", reader.reply()},
                         {"error", reader.error()},
                         {"sending", reader.sending()},
                         {"messages", int(reader.messages().size())}};
  std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 5) return 2;
  const QString conversation = args[3];
  const QString mode = args[4];

  CloudConnection connection;
  connection.origin = QUrl(args[1]);
  connection.trustedCertificates = QSslCertificate::fromPath(args[2]);
  sylvarin::testing::MemoryCredentialStore keyring;
  auto cloud = std::make_shared<Cloud>(keyring.store(), connection);
  const QJsonObject credentials{{"email", "owner@sylvarin.test"}, {"password", "sylvarin-demo"}};
  const QJsonObject login = runSync(cloud->json("/api/login", "POST", credentials));
  const QString account = login.value("account_id").toString();
  if (account.isEmpty()) return 3;

  QString killAt;
  if (mode == u"send" && args.size() >= 7) killAt = args[5];
  auto reader = LinkedInReader::make(cloud, [account] { return account; }, [killAt](const QString& step) {
    if (step == killAt) ::kill(::getpid(), SIGKILL);
  });
  runSync(reader->load(false), std::chrono::seconds(30));
  reader->setSelected(conversation);
  spinUntil([&] { return !reader->messages().isEmpty(); });

  if (mode == u"send") {
    reader->setReply(args[6]);
    runSync(reader->send(), std::chrono::seconds(90));
    report(*reader, "sent");
    return 0;
  }
  // Locked: send() must do nothing at all.
  const bool wasPending = bool(reader->pending());
  runSync(reader->send(), std::chrono::seconds(30));
  if (wasPending && (reader->sending() || !reader->pending())) return 4;
  if (args.size() >= 6 && args[5] == u"review") runSync(reader->reviewed(), std::chrono::seconds(30));
  report(*reader, "looked");
  return 0;
}
