// The real credential store over the Secret Service. Runs only inside
// with_keyring.sh (a private D-Bus session with an unlocked gnome-keyring;
// with --display also a virtual screen for the keyring's unlock prompt).
#include "cloud/cloud_client.h"
#include "cloud/credential_store.h"
#include "cloud/provider_key_store.h"
#include "cloud/sylvarin_error.h"
#include "cloud/vault.h"
#include "platform/run_sync.h"
#include "platform/detached_thread.h"
#include "platform/secret_service.h"
#include "cloud_test_support.h"
#include "fake_network.h"
#include "memory_credential_store.h"
#include "stand_in_service.h"
#include "../toolconnection/minted_grant.h"
#include "platform/clock.h"
#include "toolconnection/vezivud_grant.h"
#include "toolconnection/vezivud_mcp_client.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QThread>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include <signal.h>

namespace sylvarin {
namespace {

const QString key = QStringLiteral("sylvarin-svc-cloud-session-v1");

// Runs a tool to its end; its standard output.
QByteArray run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(QStandardPaths::findExecutable(program), arguments);
  if (!process.waitForFinished(60'000)) return {};
  return process.readAllStandardOutput();
}

// Locks the login collection through the service's own D-Bus call (locking
// never prompts).
void lockLogin() {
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
}

// The owner at the keyring's unlock prompt (gcr-prompter on the test's
// display): waits for the dialog, focuses it, then types the keyring's
// password and Return, or presses Escape.
void answerPrompt(bool answer) {
  const QByteArray found = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                                           QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                                           QStringLiteral("Unlock")});
  const QString window = QString::fromUtf8(found).section(u'\n', 0, 0).trimmed();
  if (window.isEmpty()) return;
  run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
  if (answer) {
    run(QStringLiteral("xdotool"), {QStringLiteral("type"), qEnvironmentVariable("SYLVARIN_TEST_KEYRING_PASSWORD")});
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
  } else {
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
  }
}

// A root client over the real keyring whose network answers every request
// as a sign-in that sets the session cookie.
std::shared_ptr<Cloud> signingInCloud(const QByteArray& session = "s1") {
  CloudConnection connection;
  connection.origin = QUrl(QStringLiteral("https://cloud.test"));
  auto* network = new testing::FakeNetwork;
  network->handler = [session](const testing::SeenRequest&) {
    testing::FakeResponse r =
        testing::FakeResponse::json(200, R"({"authenticated":true,"csrf":"t","account_id":"acct-1"})");
    r.add("Set-Cookie", "__Host-vezivud_session=" + session + "; Path=/; Secure");
    return r;
  };
  connection.network = network;
  return std::make_shared<Cloud>(Vault::store(Vault::serviceFor(std::nullopt)), connection);
}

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
  EXPECT_TRUE(store.open());
  lockLogin();
  // Reads of a locked item give nothing; writes fail with the fixed texts, at
  // once, without a dialog.
  EXPECT_FALSE(store.open());
  EXPECT_FALSE(store.read(QStringLiteral("held")));
  EXPECT_EQ(errorText([&] { store.save(QStringLiteral("held"), "other"); }),
            QStringLiteral("Could not update the keyring."));
  EXPECT_EQ(errorText([&] { store.save(QStringLiteral("new"), "x"); }),
            QStringLiteral("Could not save the credential in the keyring."));
  // A refresh of the session with the keyring locked: kept in memory, no
  // prompt, no failure.
  auto cloud = signingInCloud();
  runSync(cloud->request(QStringLiteral("/api/clients")));
  testing::drainCredentialWorker();
  EXPECT_FALSE(cloud->sessionRemembered());
  EXPECT_EQ(cloud->cookies().size(), 1);
}

// The owner's sign-in on a desktop whose keyring is locked: the keyring's
// own prompt, once. Answered, the session is saved; declined, it lives in
// memory and nothing is saved. (Rows in this order: the declined one leaves
// the keyring locked.)
TEST_F(Keyring, SignInWithALockedKeyringPromptsOnce) {
  if (!qEnvironmentVariableIsSet("DISPLAY")) GTEST_SKIP() << "run through with_keyring.sh --display";
  const CredentialStore store = Vault::store(Vault::serviceFor(std::nullopt));
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "prompt answered" : "prompt declined");
    store.remove(key);
    lockLogin();
    ASSERT_FALSE(store.open());
    auto cloud = signingInCloud();
    std::thread owner([answer] { answerPrompt(answer); });
    runSync(cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")),
            std::chrono::seconds(90));
    owner.join();
    testing::drainCredentialWorker();
    EXPECT_EQ(cloud->sessionRemembered(), answer);
    EXPECT_EQ(store.open(), answer);
    EXPECT_EQ(cloud->cookies().size(), 1);
    if (answer) {
      ASSERT_TRUE(store.read(key));
      EXPECT_TRUE(store.read(key)->contains("s1"));
    } else {
      EXPECT_FALSE(store.read(key));
    }
  }
}

// The owner's sign-out on that desktop, the keyring still locked: run 1's
// saved session (made while the keyring was open) cannot be deleted without
// an unlock, and would sign the account back in at the next start. The
// sign-out asks once; declined, it stays and says so; answered, it goes.
// While the prompt is open, the end of the program is not held by it.
TEST_F(Keyring, SignOutWithALockedKeyringRemovesTheOlderSession) {
  if (!qEnvironmentVariableIsSet("DISPLAY")) GTEST_SKIP() << "run through with_keyring.sh --display";
  const CredentialStore store = Vault::store(Vault::serviceFor(std::nullopt));
  // Run 1 had the keyring open (an earlier case may have left it locked).
  if (!store.open()) {
    std::thread owner([] { answerPrompt(true); });
    store.unlock();
    owner.join();
  }
  ASSERT_TRUE(store.open());
  store.remove(key);
  {
    auto first = signingInCloud();
    runSync(first->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")));
    testing::drainCredentialWorker();
    ASSERT_TRUE(first->sessionRemembered());
  }
  ASSERT_TRUE(store.read(key));
  lockLogin();
  auto cloud = signingInCloud();
  {
    std::thread owner([] { answerPrompt(false); });
    runSync(cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")),
            std::chrono::seconds(90));
    owner.join();
  }
  testing::drainCredentialWorker();
  EXPECT_FALSE(cloud->sessionRemembered());

  // The plain delete of the sign-out's reset leaves the locked item.
  cloud->reset();
  testing::drainCredentialWorker();
  EXPECT_FALSE(store.removeConfirmed(key, false));

  bool heldTheEnd = true;
  {
    std::thread owner([&heldTheEnd] {
      run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                      QStringLiteral("--name"), QStringLiteral("Unlock")});
      heldTheEnd = waitForDetachedThreads(std::chrono::milliseconds(200));
      answerPrompt(false);
    });
    EXPECT_FALSE(runSync(cloud->removeStoredSessionForOwner(), std::chrono::seconds(90)));
    owner.join();
  }
  // The prompt's call counts among the work the program's end waits for,
  // within its bound, instead of holding the process.
  EXPECT_FALSE(heldTheEnd);
  EXPECT_FALSE(store.open());
  {
    std::thread owner([] { answerPrompt(true); });
    EXPECT_TRUE(runSync(cloud->removeStoredSessionForOwner(), std::chrono::seconds(90)));
    owner.join();
  }
  EXPECT_TRUE(store.open());
  EXPECT_FALSE(store.read(key));
}

// A keyring that does not answer (its daemon stopped): the deletes queued by
// a sign-out count among the work the end of the program waits for, within
// its bound, so a quit is not held for the D-Bus timeouts.
// The process id of the keyring's daemon, as the bus knows it; 0 when none.
qint64 keyringDaemon() {
  const QString gdbus = QStandardPaths::findExecutable(QStringLiteral("gdbus"));
  if (gdbus.isEmpty()) return 0;
  QProcess ask;
  ask.start(gdbus, {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("--object-path"),
                    QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                    QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                    QStringLiteral("org.freedesktop.secrets")});
  if (!ask.waitForFinished(30'000)) return 0;
  // "(uint32 1234,)"
  const QString answer = QString::fromUtf8(ask.readAllStandardOutput());
  return answer.section(u' ', 1).remove(QRegularExpression(QStringLiteral("[^0-9]"))).toLongLong();
}

TEST_F(Keyring, AFrozenKeyringDoesNotHoldTheEnd) {
  const qint64 daemon = keyringDaemon();
  ASSERT_GT(daemon, 1) << "the keyring's daemon was not found (gdbus is in libglib2.0-bin)";
  ASSERT_TRUE(waitForDetachedThreads(std::chrono::seconds(30)));
  ASSERT_EQ(::kill(pid_t(daemon), SIGSTOP), 0);
  auto cloud = signingInCloud();
  cloud->forgetStoredSession();
  cloud->reset();
  const bool held = waitForDetachedThreads(std::chrono::milliseconds(200));
  ::kill(pid_t(daemon), SIGCONT);
  EXPECT_FALSE(held) << "the queued deletes were not counted";
  EXPECT_TRUE(waitForDetachedThreads(std::chrono::seconds(120)));
}

// A keyring that stops answering once the program is connected to it (its
// daemon stopped): each call is given up at its bound instead of a D-Bus
// timeout (25 s each), so a save and a read answer within theirs and their
// jobs end, and the next ones after them too.
TEST_F(Keyring, AKeyringThatStopsAnsweringHoldsNoJobPastItsBound) {
  const qint64 daemon = keyringDaemon();
  ASSERT_GT(daemon, 1) << "the keyring's daemon was not found (gdbus is in libglib2.0-bin)";
  const CredentialStore store = Vault::store(Vault::serviceFor(std::nullopt));
  const QString item = QStringLiteral("provider-") + QString(64, u'c');
  ASSERT_TRUE(runSync(ProviderKeyStore::saveInKeyring(store, item, "sk-before"), std::chrono::seconds(60)));
  ASSERT_TRUE(waitForDetachedThreads(std::chrono::seconds(30)));
  ASSERT_EQ(::kill(pid_t(daemon), SIGSTOP), 0);
  for (const char* round : {"first", "second, after it"}) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(runSync(ProviderKeyStore::saveInKeyring(store, item, "sk-stopped"), std::chrono::seconds(60)));
    EXPECT_EQ(runSync(store.readWithoutBlocking(item, ProviderKeyStore::readLimitSeconds), std::chrono::seconds(60)),
              std::nullopt);
    // Well within the D-Bus timeouts that would end them otherwise, and well
    // beyond the bounds of ours (a few seconds) that do.
    EXPECT_TRUE(waitForDetachedThreads(std::chrono::seconds(15))) << "a keyring job is still waiting";
  }
  ::kill(pid_t(daemon), SIGCONT);
  ASSERT_TRUE(waitForDetachedThreads(std::chrono::seconds(120)));
  // Nothing given up on landed later.
  EXPECT_EQ(store.read(item), std::optional<QByteArray>("sk-before"));
  store.remove(item);
}

// Without any Secret Service (no session bus): every read gives nothing,
// every save fails with the fixed text, deletes do nothing, and nothing falls
// back to a file.
// Run twice: with no session bus, and on a bus where no Secret Service can be
// started (with_keyring.sh --bare-bus).
bool secretServiceExpected() {
  return qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS") && !qEnvironmentVariableIsSet("SYLVARIN_TEST_BARE_BUS");
}

TEST(NoKeyring, EveryCallFailsTheSameWay) {
  if (secretServiceExpected()) GTEST_SKIP() << "a Secret Service may be present";
  const CredentialStore store = Vault::store(Vault::serviceFor(std::nullopt));
  const QString unavailable = QStringLiteral("The keyring is unavailable. Try opening Sylvarin again.");
  EXPECT_FALSE(store.open());
  EXPECT_FALSE(store.unlock());
  EXPECT_FALSE(store.read(key));
  EXPECT_EQ(errorText([&] { store.save(key, "x"); }), unavailable);
  store.remove(key);
  EXPECT_EQ(errorText([&] { store.save(key, "y"); }), unavailable);
  EXPECT_EQ(runSync(store.readWithoutBlocking(key, 5.0)), std::nullopt);
}

// A sign-in without any Secret Service: signed in for this run, nothing
// saved, no prompt and no failure.
TEST(NoKeyring, ASignInIsKeptInMemory) {
  if (secretServiceExpected()) GTEST_SKIP() << "a Secret Service may be present";
  auto cloud = signingInCloud();
  runSync(cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")));
  testing::drainCredentialWorker();
  EXPECT_FALSE(cloud->sessionRemembered());
  EXPECT_EQ(cloud->cookies().size(), 1);
  EXPECT_EQ(cloud->sessionBinding().account, QStringLiteral("acct-1"));
}

}  // namespace
}  // namespace sylvarin

namespace sylvarin {
namespace {

// The keyring as a desktop may have it when the program starts, one row per
// state: the ctest entry names the row (SYLVARIN_TEST_KEYRING_ROW) and makes
// its state with with_keyring.sh. In each, a saved session from an earlier
// run (made while the keyring was open) and a newly typed provider key meet
// the keyring: the key is held for the run when the keyring does not take
// it, and the owner's sign-out removes the saved session, asking the
// keyring's own prompt where it is locked, or says it could not; the start
// that cannot read that session keeps it; and every keyring job ends within
// its bound. (The cases run in their order in this file.)
struct KeyringRow {
  const char* name;
  // The state with_keyring.sh made ("" when none: open, or no Secret Service).
  const char* harnessState;
  // Whether a Secret Service is there at all.
  bool service;
  // The provider key goes into the keyring (with a change during the run,
  // after it; so do the session and the tool grant).
  bool keyRemembered;
  // The sign-out's prompt: answered, declined, or none comes (with a change
  // during the run, the sign-in's after it).
  std::optional<bool> ownerAnswers;
  // What the owner's sign-out reports.
  bool signOutRemoved;
  // What the program's start meets of the earlier run's saved session.
  enum class SavedSession { readable, locked, silent, none } savedSession;
  // What happens to the keyring while the program runs, and whether the
  // secrets saved before that went into it. These rows, and the one that
  // refuses every write, are the case of their own at the end.
  enum class During { nothing, restartedUnlocked, restartedLocked, startedLate } during = During::nothing;
  bool rememberedBefore = false;
  bool refusesWrites = false;
  bool ownCase() const { return during != During::nothing || refusesWrites; }
};

const KeyringRow keyringRows[] = {
    {"open", "", true, true, std::nullopt, true, KeyringRow::SavedSession::readable},
    {"started locked", "started-locked", true, false, true, true, KeyringRow::SavedSession::locked},
    {"locked by Lock()", "locked", true, false, true, true, KeyringRow::SavedSession::locked},
    {"prompt declined", "locked", true, false, false, false, KeyringRow::SavedSession::locked},
    {"no Secret Service", "", false, false, std::nullopt, true, KeyringRow::SavedSession::none},
    // Silent: the sign-out cannot learn anything within its bound.
    {"daemon stopped", "stopped", true, false, std::nullopt, true, KeyringRow::SavedSession::silent},
    // Open and unlocked, but every write refused (a full or read-only home).
    {"folder read-only", "read-only", true, false, std::nullopt, false, KeyringRow::SavedSession::readable,
     KeyringRow::During::nothing, false, true},
    {"daemon restarted unlocked", "restarted", true, true, std::nullopt, true, KeyringRow::SavedSession::readable,
     KeyringRow::During::restartedUnlocked, true},
    // The new daemon loads the keyring locked; the owner's sign-in prompts,
    // and the owner declines.
    {"daemon restarted locked", "restarted", true, false, false, false, KeyringRow::SavedSession::locked,
     KeyringRow::During::restartedLocked, true},
    {"keyring started after the program", "late", true, true, std::nullopt, true,
     KeyringRow::SavedSession::readable, KeyringRow::During::startedLate, false},
};

const KeyringRow* currentKeyringRow() {
  const QString name = qEnvironmentVariable("SYLVARIN_TEST_KEYRING_ROW");
  for (const KeyringRow& row : keyringRows) {
    if (name == QLatin1String(row.name)) return &row;
  }
  return nullptr;
}

// The earlier run: signed in while the keyring was open, so its session is
// saved.
void signInWithTheKeyringOpen() {
  const CredentialStore store = Vault::store(Vault::serviceFor(std::nullopt));
  ASSERT_TRUE(store.open());
  auto cloud = signingInCloud();
  runSync(cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")));
  testing::drainCredentialWorker();
  ASSERT_TRUE(cloud->sessionRemembered());
  ASSERT_TRUE(store.read(key));
}

// The keyring store, with every delete the program asks of it counted.
struct CountedDeletes {
  CredentialStore store;
  std::shared_ptr<std::atomic<int>> deletes = std::make_shared<std::atomic<int>>(0);
};

CountedDeletes countingDeletes(CredentialStore store) {
  CountedDeletes counted;
  counted.store = store;
  counted.store.remove = [remove = store.remove, deletes = counted.deletes](const QString& key) {
    ++*deletes;
    remove(key);
  };
  counted.store.removeConfirmed = [removeConfirmed = store.removeConfirmed, deletes = counted.deletes](
                                      const QString& key, bool mayUnlock) {
    ++*deletes;
    return removeConfirmed(key, mayUnlock);
  };
  return counted;
}

// How many items match the program's service and `account`, locked or not,
// as another tool finds them (without unlocking anything).
int itemsListed(const QString& account) {
  QProcess search;
  search.start(QStandardPaths::findExecutable(QStringLiteral("secret-tool")),
               {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("service"),
                Vault::serviceFor(std::nullopt), QStringLiteral("account"), account});
  if (!search.waitForFinished(60'000)) return -1;
  // One "[path]" line per item: a keyring loaded locked knows its items'
  // attributes only as hashes, so they are not listed by name.
  int items = 0;
  for (const QByteArray& line : search.readAllStandardOutput().split('\n'))
    if (line.startsWith('[')) ++items;
  return items;
}

// A start of the program that cannot read the earlier run's saved session:
// the keyring refuses it (locked, its prompt never shown in the background)
// or does not answer, or the item does not decode. The start goes on signed
// out, and the item is kept as it is, not removed: unlocked later, or
// answering again, the keyring gives it to the next start, and only the
// owner's own sign-out deletes it.
TEST(KeyringStates, ASavedSessionTheStartCannotReadIsKept) {
  const KeyringRow* row = currentKeyringRow();
  if (!row) GTEST_SKIP() << "runs as a row of the keyring states (SYLVARIN_TEST_KEYRING_ROW)";
  SCOPED_TRACE(row->name);
  if (row->ownCase()) GTEST_SKIP() << "a row of ASecretTheKeyringDoesNotTakeIsKeptForTheRun";
  // The earlier run's session is seeded by the last case.
  if (qEnvironmentVariable("SYLVARIN_TEST_KEYRING_PHASE") == QLatin1String("seed")) return;
  if (row->savedSession == KeyringRow::SavedSession::none) GTEST_SKIP() << "nothing can be saved";
  if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
    GTEST_SKIP() << "secret-tool (libsecret-tools) is not installed";
  const CredentialStore keyring = Vault::store(Vault::serviceFor(std::nullopt));
  // With the keyring open, the earlier run left an item that does not decode.
  const QByteArray damaged("[{\"name\":\"__Host-vezivud_session\",\"value\":\"a b\"}]");
  if (row->savedSession == KeyringRow::SavedSession::readable) keyring.save(key, damaged);
  const int listedBefore = row->savedSession == KeyringRow::SavedSession::silent ? 0 : itemsListed(key);
  if (row->savedSession != KeyringRow::SavedSession::silent) {
    ASSERT_EQ(listedBefore, 1);
  }

  const CountedDeletes counted = countingDeletes(keyring);
  CloudConnection connection;
  connection.origin = QUrl(QStringLiteral("https://cloud.test"));
  auto* network = new testing::FakeNetwork;
  std::atomic<int> cookiesSent = 0;
  network->handler = [&cookiesSent](const testing::SeenRequest& seen) {
    if (seen.has("Cookie")) ++cookiesSent;
    return testing::FakeResponse::json(200, R"({"authenticated":false})");
  };
  connection.network = network;
  const auto cloud = std::make_shared<Cloud>(counted.store, connection);
  runSync(cloud->restoreStoredSession(), std::chrono::seconds(60));
  EXPECT_TRUE(cloud->cookies().isEmpty());
  const QJsonObject session = runSync(cloud->json(QStringLiteral("/api/session")), std::chrono::seconds(60));
  EXPECT_EQ(session.value(QStringLiteral("authenticated")), QJsonValue(false));
  EXPECT_EQ(cookiesSent.load(), 0);
  testing::drainCredentialWorker();
  EXPECT_EQ(counted.deletes->load(), 0) << "the start asked the keyring to delete its saved session";

  if (row->savedSession == KeyringRow::SavedSession::silent) return;  // nobody can look at it now
  EXPECT_EQ(itemsListed(key), listedBefore);
  if (row->savedSession == KeyringRow::SavedSession::readable) {
    EXPECT_EQ(keyring.read(key), std::optional<QByteArray>(damaged));
    keyring.remove(key);
  } else {
    // Still locked: nothing was shown to the owner to open it.
    EXPECT_FALSE(keyring.open());
  }
}

// A key saved and read back, twice, in each state: every job answers within
// its own bound and then ends, so the credential worker is free for the next
// one. With the daemon stopped, getting the connection is given up at its
// bound: libsecret's own wait is two D-Bus timeouts (25 s each), and every
// later keyring job would wait behind it. (Before the case below: that one
// lets the stopped daemon go on at its end.)
TEST(KeyringStates, EachKeyringJobEndsWithinItsBound) {
  const KeyringRow* row = currentKeyringRow();
  if (!row) GTEST_SKIP() << "runs as a row of the keyring states (SYLVARIN_TEST_KEYRING_ROW)";
  SCOPED_TRACE(row->name);
  if (row->ownCase()) GTEST_SKIP() << "a row of ASecretTheKeyringDoesNotTakeIsKeptForTheRun";
  // The earlier run's session is seeded by the last case.
  if (qEnvironmentVariable("SYLVARIN_TEST_KEYRING_PHASE") == QLatin1String("seed")) return;
  const CredentialStore store = Vault::store(Vault::serviceFor(std::nullopt));
  const QString item = QStringLiteral("provider-") + QString(64, u'b');
  for (const char* round : {"first", "second, after it"}) {
    SCOPED_TRACE(round);
    const bool saved = runSync(ProviderKeyStore::saveInKeyring(store, item, "sk-bound"), std::chrono::seconds(60));
    EXPECT_EQ(saved, row->keyRemembered);
    const std::optional<QByteArray> read =
        runSync(store.readWithoutBlocking(item, ProviderKeyStore::readLimitSeconds), std::chrono::seconds(60));
    EXPECT_EQ(read, row->keyRemembered ? std::optional<QByteArray>("sk-bound") : std::nullopt);
    // Both jobs are over, not waiting on the keyring: well within libsecret's
    // own 50 s for a connection that does not come, and well beyond the
    // bounds of ours (a few seconds) that end them.
    EXPECT_TRUE(waitForDetachedThreads(std::chrono::seconds(30))) << "a keyring job is still waiting";
  }
  if (row->keyRemembered) store.remove(item);
}

TEST(KeyringStates, TheProviderKeyAndTheSignOut) {
  const KeyringRow* row = currentKeyringRow();
  if (!row) GTEST_SKIP() << "runs as a row of the keyring states (SYLVARIN_TEST_KEYRING_ROW)";
  SCOPED_TRACE(row->name);
  if (row->ownCase()) GTEST_SKIP() << "a row of ASecretTheKeyringDoesNotTakeIsKeptForTheRun";
  ASSERT_EQ(qEnvironmentVariable("SYLVARIN_TEST_KEYRING_STATE"), QLatin1String(row->harnessState));
  if (qEnvironmentVariable("SYLVARIN_TEST_KEYRING_PHASE") == QLatin1String("seed")) {
    signInWithTheKeyringOpen();
    return;
  }
  if (row->ownerAnswers && !qEnvironmentVariableIsSet("DISPLAY"))
    GTEST_SKIP() << "run through with_keyring.sh --display";
  if (row->service && !*row->harnessState) signInWithTheKeyringOpen();
  const CredentialStore store = Vault::store(Vault::serviceFor(std::nullopt));

  // A newly typed key, then its read for the connection.
  const QString item = QStringLiteral("provider-") + QString(64, u'a');
  const bool remembered = runSync(ProviderKeyStore::saveInKeyring(store, item, "sk-typed"), std::chrono::seconds(60));
  EXPECT_EQ(remembered, row->keyRemembered);
  ProviderKeyStore keys;
  keys.took(item, "sk-typed", remembered);
  EXPECT_EQ(keys.held(item), !row->keyRemembered);
  EXPECT_EQ(runSync(keys.read(store, item), std::chrono::seconds(60)), std::optional<QByteArray>("sk-typed"));
  // The next run has it only when the keyring took it.
  const ProviderKeyStore nextRun;
  const std::optional<QByteArray> kept = runSync(nextRun.read(store, item), std::chrono::seconds(60));
  EXPECT_EQ(kept.has_value(), row->keyRemembered);

  // The owner's sign-out: the reset's plain delete, then the confirmed one.
  auto cloud = signingInCloud();
  cloud->reset();
  std::optional<std::thread> owner;
  if (row->ownerAnswers) owner.emplace([answer = *row->ownerAnswers] { answerPrompt(answer); });
  const bool removed = runSync(cloud->removeStoredSessionForOwner(), std::chrono::seconds(90));
  if (owner) owner->join();
  EXPECT_EQ(removed, row->signOutRemoved);
  if (row->ownerAnswers) {
    // Unlocked by the answered prompt, the next start finds no session;
    // declined, the keyring stays locked.
    EXPECT_EQ(store.open(), *row->ownerAnswers);
    if (*row->ownerAnswers) {
      EXPECT_FALSE(store.read(key));
    }
  } else if (row->keyRemembered) {
    EXPECT_FALSE(store.read(key));
  }

  if (qEnvironmentVariableIsSet("SYLVARIN_TEST_KEYRING_DAEMON")) {
    // Done with the silent daemon: its queued calls end, and so does the
    // program, without waiting for the D-Bus timeouts.
    ::kill(pid_t(qEnvironmentVariable("SYLVARIN_TEST_KEYRING_DAEMON").toLongLong()), SIGCONT);
    EXPECT_TRUE(waitForDetachedThreads(std::chrono::seconds(120)));
  } else if (remembered) {
    store.remove(item);
  }
}

// Asks the session bus whether the keyring's name has an owner (never
// starts one).
bool keyringOnTheBus() {
  QProcess ask;
  ask.start(QStandardPaths::findExecutable(QStringLiteral("gdbus")),
            {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
             QStringLiteral("org.freedesktop.DBus"), QStringLiteral("--object-path"), QStringLiteral("/org/freedesktop/DBus"),
             QStringLiteral("--method"), QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
             QStringLiteral("org.freedesktop.secrets")});
  if (!ask.waitForFinished(30'000)) return false;
  return ask.readAllStandardOutput().contains("true");
}

// Waits, within a bound far beyond any machine's pace, until the keyring's
// name is owned (or not); a condition, not a time.
bool waitForKeyringOnTheBus(bool owned) {
  for (int round = 0; round < 600; ++round) {
    if (keyringOnTheBus() == owned) return true;
    QThread::msleep(100);
  }
  return false;
}

// A daemon started by the owner's login: unlocked with the password.
void startUnlockedDaemon() {
  QProcess daemon;
  daemon.setStandardOutputFile(QProcess::nullDevice());
  daemon.start(QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")),
               {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
  ASSERT_TRUE(daemon.waitForStarted(30'000)) << "gnome-keyring-daemon did not start";
  daemon.write(qEnvironmentVariable("SYLVARIN_TEST_KEYRING_PASSWORD").toUtf8());
  daemon.closeWriteChannel();
  ASSERT_TRUE(daemon.waitForFinished(60'000));
  ASSERT_TRUE(waitForKeyringOnTheBus(true)) << "the keyring's daemon did not come up";
}

// The daemon ends (as on a crash, an update or a new login) and another takes
// its place: unlocked when started with the password, else started by the
// bus on the program's next call, which loads the keyring locked.
void restartDaemon(bool unlocked) {
  const qint64 daemon = keyringDaemon();
  ASSERT_GT(daemon, 1) << "the keyring's daemon was not found (gdbus is in libglib2.0-bin)";
  ASSERT_EQ(::kill(pid_t(daemon), SIGTERM), 0);
  ASSERT_TRUE(waitForKeyringOnTheBus(false)) << "the keyring's daemon did not end";
  if (unlocked) startUnlockedDaemon();
  // What the program's event loop does meanwhile: the bus's news of the
  // name's new owner reaches the connection the process holds (made by the
  // start's read, on a thread without a loop of its own, so its news comes
  // to the main loop), which then reaches the new daemon, and that does not
  // know the connection's session (rather than no daemon at all). Either
  // way the next call must find the connection lost.
  for (int round = 0; round < 20; ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
}

// The tool connection's grant, minted by the stand-in service for a signed-in
// session and verified by a new client over the real keyring.
struct GrantRoad {
  testing::StandInService service;
  testing::MemoryCredentialStore sessionKeyring;
  std::shared_ptr<Cloud> cloud;
  ManualClock clock;

  void signIn() {
    ASSERT_TRUE(service.started());
    cloud = service.makeCloud(sessionKeyring.store());
    runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                        QJsonObject{{QStringLiteral("email"), testing::StandInService::demoEmail},
                                    {QStringLiteral("password"), testing::StandInService::demoPassword}}));
  }

  // Connects with a new grant; whether the keyring took it, and the grant.
  std::pair<bool, QByteArray> connect(const CredentialStore& store) {
    const QJsonObject reply = runSync(cloud->json(
        QStringLiteral("/api/native/connection"), QStringLiteral("POST"),
        QJsonObject{{QStringLiteral("installation"), QStringLiteral("0f0f0f0f-1111-4222-8333-444444444444")},
                    {QStringLiteral("additional_scopes"), QJsonArray()}}));
    const VezivudGrant grant = testing::grantFromConnectionReply(reply, testing::StandInService::demoEmail,
                                                                 QDateTime::currentDateTimeUtc());
    VezivudMCPClient::Connection connection;
    connection.origin = service.origin();
    connection.trustedCertificates = service.authority();
    auto client = VezivudMCPClient::make(store, connection, QStringLiteral("keyring-test"),
                                         [] { return QDateTime::currentDateTimeUtc(); }, clock);
    runSync(client->connect(grant, testing::StandInService::demoEmail, true), std::chrono::seconds(90));
    const bool remembered = client->credentialRemembered();
    EXPECT_EQ(client->identity().connectionID, *grant.connectionID);
    client->reset();
    client.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return {remembered, grant.refreshToken.toUtf8()};
  }
};

// The keyring refusing every write while open, or changing under the running
// program: restarted, unlocked or locked, or started only after the program.
// A secret the keyring does not take (the session of a sign-in, a typed
// provider key, the tool connection's grant) never stops the sign-in or the
// connection: it is kept for the run, and the next save tries the keyring
// again, over a new connection where the daemon that held the old one is
// gone, and one made only now where there was none.
TEST(KeyringStates, ASecretTheKeyringDoesNotTakeIsKeptForTheRun) {
  const KeyringRow* row = currentKeyringRow();
  if (!row) GTEST_SKIP() << "runs as a row of the keyring states (SYLVARIN_TEST_KEYRING_ROW)";
  SCOPED_TRACE(row->name);
  if (!row->ownCase()) GTEST_SKIP() << "a row of the cases above";
  ASSERT_EQ(qEnvironmentVariable("SYLVARIN_TEST_KEYRING_STATE"), QLatin1String(row->harnessState));
  if (qEnvironmentVariable("SYLVARIN_TEST_KEYRING_PHASE") == QLatin1String("seed")) {
    // The earlier run's session, which the refused writes would replace.
    signInWithTheKeyringOpen();
    return;
  }
  if (row->ownerAnswers && !qEnvironmentVariableIsSet("DISPLAY"))
    GTEST_SKIP() << "run through with_keyring.sh --display";
  for (const char* tool : {"gdbus", "gnome-keyring-daemon"})
    ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) << tool << " is missing";
  const CredentialStore store = Vault::store(Vault::serviceFor(std::nullopt));
  GrantRoad road;
  road.signIn();
  const QString keyItem = QStringLiteral("provider-") + QString(64, u'd');
  const QString grantItem = VezivudMCPClient::key(testing::StandInService::demoEmail);

  std::shared_ptr<Cloud> signedIn;
  // The three saves, each on its own road as the program makes it; each must
  // go through, and reach the keyring exactly when it says it did.
  auto saveAll = [&](const char* round, bool expected, std::optional<bool> ownerAnswers) {
    SCOPED_TRACE(round);
    const QByteArray typed = QByteArray("sk-") + round;
    const bool keyKept = runSync(ProviderKeyStore::saveInKeyring(store, keyItem, typed), std::chrono::seconds(60));
    EXPECT_EQ(keyKept, expected) << "the provider key";
    ProviderKeyStore keys;
    keys.took(keyItem, typed, keyKept);
    EXPECT_EQ(runSync(keys.read(store, keyItem), std::chrono::seconds(60)), std::optional<QByteArray>(typed));

    const auto [grantKept, refreshToken] = road.connect(store);
    EXPECT_EQ(grantKept, expected) << "the tool grant";

    // The owner signs out of the session before (where no prompt would
    // come), then in again, as after a restart of the daemon.
    if (signedIn && !ownerAnswers) {
      signedIn->reset();
      EXPECT_EQ(runSync(signedIn->removeStoredSessionForOwner(), std::chrono::seconds(90)), !row->refusesWrites)
          << "the sign-out";
      testing::drainCredentialWorker();
      EXPECT_FALSE(store.read(key) && store.read(key)->contains("s-before")) << "the sign-out left the session";
    }
    const QByteArray session = QByteArray("s-") + round;
    auto cloud = signingInCloud(session);
    signedIn = cloud;
    std::optional<std::thread> owner;
    if (ownerAnswers) owner.emplace([answer = *ownerAnswers] { answerPrompt(answer); });
    EXPECT_NO_THROW(runSync(cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")),
                            std::chrono::seconds(90)))
        << "the sign-in";
    if (owner) owner->join();
    testing::drainCredentialWorker();
    EXPECT_EQ(cloud->sessionRemembered(), expected) << "the session";
    EXPECT_EQ(cloud->cookies().size(), 1);
    EXPECT_EQ(cloud->sessionBinding().account, QStringLiteral("acct-1"));

    // What the keyring holds now, as the next start would read it.
    const std::optional<QByteArray> keyStored = store.read(keyItem);
    EXPECT_EQ(keyStored == std::optional<QByteArray>(typed), expected) << "the provider key in the keyring";
    const std::optional<QByteArray> grantStored = store.read(grantItem);
    EXPECT_EQ(grantStored && grantStored->contains(refreshToken), expected) << "the grant in the keyring";
    const std::optional<QByteArray> sessionStored = store.read(key);
    EXPECT_EQ(sessionStored && sessionStored->contains(session), expected) << "the session in the keyring";
    EXPECT_TRUE(waitForDetachedThreads(std::chrono::seconds(60))) << "a keyring job is still waiting";
  };

  // The program's first keyring call, as at its start: the read of the
  // saved session, on a thread of its own.
  EXPECT_EQ(runSync(store.readWithoutBlocking(key, 5.0), std::chrono::seconds(60)).has_value(),
            row->refusesWrites);
  saveAll("before", row->rememberedBefore, std::nullopt);
  switch (row->during) {
    case KeyringRow::During::nothing: break;
    case KeyringRow::During::restartedUnlocked: restartDaemon(true); break;
    case KeyringRow::During::restartedLocked: restartDaemon(false); break;
    case KeyringRow::During::startedLate: startUnlockedDaemon(); break;
  }
  if (::testing::Test::HasFatalFailure()) return;
  saveAll("after", row->keyRemembered, row->ownerAnswers);

  if (row->keyRemembered) {
    store.remove(keyItem);
    store.remove(grantItem);
    store.remove(key);
  }
}

}  // namespace
}  // namespace sylvarin
