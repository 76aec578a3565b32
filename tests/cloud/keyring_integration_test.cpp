// The real credential store over the Secret Service. Runs only inside
// with_keyring.sh (a private D-Bus session with an unlocked gnome-keyring).
#include "cloud/credential_store.h"
#include "cloud/sylvarin_error.h"
#include "cloud/vault.h"
#include "platform/run_sync.h"
#include "platform/secret_service.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

const QString key = QStringLiteral("sylvarin-svc-cloud-session-v1");

QString errorText(const std::function<void()>& work) {
  try {
    work();
  } catch (const SylvarinError& error) {
    return error.description();
  }
  return QString();
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) << "run through with_keyring.sh";
    ASSERT_TRUE(SecretService::available());
  }
};

TEST_F(Keyring, SaveReplaceReadDelete) {
  const QString service = Vault::serviceFor(std::nullopt);
  EXPECT_EQ(service, QStringLiteral("nuvrel.sylvarin.native.v1"));
  const CredentialStore store = Vault::store(service);
  EXPECT_FALSE(store.read(key));
  store.save(key, QByteArray("[{\"name\":\"a\"}]"));
  EXPECT_EQ(store.read(key), std::optional<QByteArray>("[{\"name\":\"a\"}]"));
  // Binary data survives.
  const QByteArray binary("\x00\x01\xff\n", 4);
  store.save(key, binary);
  EXPECT_EQ(store.read(key), std::optional<QByteArray>(binary));
  EXPECT_EQ(runSync(store.readWithoutBlocking(key, 5.0)), std::optional<QByteArray>(binary));

  // Other tools find the item by its two attributes, and the replace made no
  // second item.
  const QString tool = QStandardPaths::findExecutable(QStringLiteral("secret-tool"));
  if (!tool.isEmpty()) {
    QProcess search;
    search.start(tool, {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("service"), service,
                        QStringLiteral("account"), key});
    ASSERT_TRUE(search.waitForFinished(30'000));
    const QByteArray listing = search.readAllStandardOutput() + search.readAllStandardError();
    EXPECT_EQ(listing.count("attribute.account = " + key.toUtf8()), 1) << listing.toStdString();
  }

  store.remove(key);
  EXPECT_FALSE(store.read(key));
  store.remove(key);  // absent: nothing happens
}

TEST_F(Keyring, DevelopmentNamespaceIsolatesItems) {
  const CredentialStore normal = Vault::store(Vault::serviceFor(std::nullopt));
  const QString development = Vault::serviceFor(QJsonValue(QStringLiteral("alice")));
  EXPECT_EQ(development, QStringLiteral("nuvrel.sylvarin.native.development.alice"));
  const CredentialStore isolated = Vault::store(development);
  normal.save(QStringLiteral("provider-x"), "normal");
  EXPECT_FALSE(isolated.read(QStringLiteral("provider-x")));
  isolated.save(QStringLiteral("provider-x"), "isolated");
  EXPECT_EQ(normal.read(QStringLiteral("provider-x")), std::optional<QByteArray>("normal"));
  EXPECT_EQ(isolated.read(QStringLiteral("provider-x")), std::optional<QByteArray>("isolated"));
  isolated.remove(QStringLiteral("provider-x"));
  EXPECT_EQ(normal.read(QStringLiteral("provider-x")), std::optional<QByteArray>("normal"));
  normal.remove(QStringLiteral("provider-x"));
}

TEST_F(Keyring, LockedCollectionNeverPrompts) {
  const CredentialStore store = Vault::store(Vault::serviceFor(std::nullopt));
  store.save(QStringLiteral("held"), "secret");
  // Lock the login collection through the service's own D-Bus call (locking
  // never prompts).
  const QString gdbus = QStandardPaths::findExecutable(QStringLiteral("gdbus"));
  ASSERT_FALSE(gdbus.isEmpty()) << "gdbus (libglib2.0-bin) is not installed";
  QProcess lock;
  lock.start(gdbus, {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                     QStringLiteral("org.freedesktop.secrets"), QStringLiteral("--object-path"),
                     QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("--method"),
                     QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                     QStringLiteral("['/org/freedesktop/secrets/collection/login']")});
  ASSERT_TRUE(lock.waitForFinished(30'000));
  ASSERT_EQ(lock.exitCode(), 0) << lock.readAllStandardError().toStdString();
  // Reads of a locked item give nothing; writes fail with the fixed texts, at
  // once, without a dialog.
  EXPECT_FALSE(store.read(QStringLiteral("held")));
  EXPECT_EQ(errorText([&] { store.save(QStringLiteral("held"), "other"); }), QStringLiteral("Could not update Keychain."));
  EXPECT_EQ(errorText([&] { store.save(QStringLiteral("new"), "x"); }),
            QStringLiteral("Could not save the credential in Keychain."));
}

// Without any Secret Service (no session bus): every read gives nothing,
// every save fails with the fixed text, deletes do nothing, and nothing falls
// back to a file.
TEST(NoKeyring, EveryCallFailsTheSameWay) {
  if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "a session bus is present";
  const CredentialStore store = Vault::store(Vault::serviceFor(std::nullopt));
  const QString unavailable = QStringLiteral("Keychain is unavailable. Try opening Sylvarin again.");
  EXPECT_FALSE(store.read(key));
  EXPECT_EQ(errorText([&] { store.save(key, "x"); }), unavailable);
  store.remove(key);
  EXPECT_EQ(errorText([&] { store.save(key, "y"); }), unavailable);
  EXPECT_EQ(runSync(store.readWithoutBlocking(key, 5.0)), std::nullopt);
}

}  // namespace
}  // namespace sylvarin
