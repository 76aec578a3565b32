// A second process that publishes one chat file and is killed by the test
// wherever the stand-in service holds it:
//   toolhost-publisher-child ORIGIN CA-FILE GRANT-FILE OWNER ID LEASE WORKSPACE RECEIPTS FILE-ID PATH
// Exit 0 and the result on standard output when the publish finishes; 1 and
// the error text otherwise.
#include "../cloud/memory_credential_store.h"
#include "platform/clock.h"
#include "platform/run_sync.h"
#include "toolconnection/vezivud_grant.h"
#include "toolconnection/vezivud_mcp_client.h"
#include "toolhost/native_chat_file_publisher.h"
#include "toolhost/vezivud_mcp_tool_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QSslCertificate>

#include <cstdio>

using namespace sylvarin;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList a = app.arguments();
  if (a.size() != 11) return 64;
  try {
    QFile grantFile(a[3]);
    if (!grantFile.open(QIODevice::ReadOnly)) return 65;
    const std::optional<VezivudGrant> grant = VezivudGrant::decode(grantFile.readAll());
    if (!grant) return 65;
    testing::MemoryCredentialStore keyring;
    ManualClock clock;
    VezivudMCPClient::Connection connection;
    connection.origin = QUrl(a[1]);
    connection.trustedCertificates = QSslCertificate::fromPath(a[2]);
    std::shared_ptr<VezivudMCPClient> client = VezivudMCPClient::make(
        keyring.store(), connection, QStringLiteral("test-namespace"), [] { return QDateTime::currentDateTimeUtc(); },
        clock);
    runSync(client->connect(*grant, a[4], true));
    NativeChatFilePublisher::Network network{connection.origin.value(), connection.trustedCertificates, {}};
    const std::shared_ptr<NativeChatFilePublisher> publisher = NativeChatFilePublisher::make(
        std::make_shared<VezivudMCPToolClient>(client), client->authority(), VezivudAdmission::make(),
        QUrl::fromLocalFile(a[7]), QUrl::fromLocalFile(a[8]), a[5], a[6], network);
    const QJsonObject arguments{{"id", a[5]}, {"lease", a[6]}, {"file_id", a[9]}, {"local_path", a[10]}};
    const QJsonObject result = runSync(publisher->publish(arguments), std::chrono::seconds(120));
    std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fputs(e.what(), stdout);
    return 1;
  }
}
