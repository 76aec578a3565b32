/*
 * Tests what a stored grant must satisfy, how it is written and read back, how it is named in the
 * keychain, how the token request is encoded, and the lock that lets one client at a time use an
 * account. The grant tests work on values alone. The lock tests use real files under the
 * application data folder and a second process, and they undo their changes to the folder and
 * files because later acquisitions rely on them.
 */
#include "cloud/account_directory.h"
#include "support/temporary_home.h"
#include "toolconnection/vezivud_grant.h"
#include "toolconnection/vezivud_mcp_client.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolconnection/vezivud_mcp_ownership.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace sylvarin;

namespace {

// Sits at the edge of what is accepted: an upper-case client id, an e-mail in mixed case and an
// access token with the allowed punctuation. The fraction .125 is exact in binary, so the expiry
// can be compared for equality after a round trip. The connection id stays unset, which the JSON
// test relies on.
VezivudGrant validGrant() {
  VezivudGrant g;
  g.clientID = QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  g.accessToken = QStringLiteral("access.token_~+/=-");
  g.refreshToken = QStringLiteral("refresh");
  g.expiresAt = 789012345.125;
  g.scopes = {QStringLiteral("vezivud:read"), QStringLiteral("vezivud:write"), QStringLiteral("vezivud:execute"),
              QStringLiteral("vezivud:manage")};
  g.email = QStringLiteral("Owner@Sylvarin.test");
  return g;
}

// A row may change the grant, the owner it is checked against, or both.
struct ValidationRow {
  const char* name;
  std::function<void(VezivudGrant&, QString&)> change;
  bool valid;
};

}  // namespace

TEST(VezivudGrant, Validation) {
  // The rows come in pairs around a limit where there is one, such as 4096 and 4097 letters. QUuid
  // would parse the id in braces, so that row needs a stricter check than a plain parse. An expiry
  // in the distant past is valid because validation looks only at the form; whether a grant has
  // run out is decided elsewhere.
  const std::vector<ValidationRow> rows = {
      {"as minted", [](VezivudGrant&, QString&) {}, true},
      {"e-mail differs only in case", [](VezivudGrant&, QString& owner) { owner = QStringLiteral("OWNER@sylvarin.TEST"); }, true},
      {"another e-mail", [](VezivudGrant&, QString& owner) { owner = QStringLiteral("other@sylvarin.test"); }, false},
      {"empty owner, empty e-mail", [](VezivudGrant& g, QString& owner) { g.email.clear(); owner.clear(); }, false},
      {"client id not a UUID", [](VezivudGrant& g, QString&) { g.clientID = QStringLiteral("client-1"); }, false},
      {"client id in braces", [](VezivudGrant& g, QString&) { g.clientID = u'{' + g.clientID + u'}'; }, false},
      {"refresh uncertain", [](VezivudGrant& g, QString&) { g.refreshUncertain = true; }, false},
      {"without manage", [](VezivudGrant& g, QString&) { g.scopes.removeAll(QStringLiteral("vezivud:manage")); }, false},
      {"with mail read and a repeat",
       [](VezivudGrant& g, QString&) { g.scopes << QStringLiteral("vezivud:mail:read") << QStringLiteral("vezivud:read"); },
       true},
      {"access token of 4096 letters", [](VezivudGrant& g, QString&) { g.accessToken = QString(4096, u'a'); }, true},
      {"access token of 4097 letters", [](VezivudGrant& g, QString&) { g.accessToken = QString(4097, u'a'); }, false},
      {"access token with a space", [](VezivudGrant& g, QString&) { g.accessToken = QStringLiteral("a b"); }, false},
      {"access token with a colon", [](VezivudGrant& g, QString&) { g.accessToken = QStringLiteral("a:b"); }, false},
      {"access token with a non-ASCII letter", [](VezivudGrant& g, QString&) { g.accessToken = QStringLiteral("aé"); }, false},
      {"access token ending in ==", [](VezivudGrant& g, QString&) { g.accessToken = QStringLiteral("abc=="); }, true},
      {"empty access token", [](VezivudGrant& g, QString&) { g.accessToken.clear(); }, false},
      {"refresh token with a space", [](VezivudGrant& g, QString&) { g.refreshToken = QStringLiteral("r t"); }, false},
      {"expiry not finite", [](VezivudGrant& g, QString&) { g.expiresAt = std::numeric_limits<double>::infinity(); }, false},
      {"long expired (the clock is not read)", [](VezivudGrant& g, QString&) { g.expiresAt = -1e9; }, true},
  };
  // Each row starts from a fresh grant and owner, so no change carries over. A refusal must be the
  // reconnect error; an exception of another type would escape and fail the test.
  for (const ValidationRow& row : rows) {
    VezivudGrant grant = validGrant();
    QString owner = QStringLiteral("owner@sylvarin.test");
    row.change(grant, owner);
    bool valid = true;
    try {
      grant.validate(owner);
    } catch (const VezivudMCPError& e) {
      valid = false;
      EXPECT_EQ(e.kind(), VezivudMCPError::Case::reconnect) << row.name;
    }
    EXPECT_EQ(valid, row.valid) << row.name;
  }
}

TEST(VezivudGrant, JsonForm) {
  VezivudGrant grant = validGrant();
  grant.connectionID = QStringLiteral("c0ffee00-0000-4000-8000-000000000001");
  const QByteArray encoded = grant.encode();
  // The encoded form is compact JSON on a single line.
  EXPECT_FALSE(encoded.contains('\n'));
  EXPECT_EQ(VezivudGrant::decode(encoded), grant);

  QJsonObject object = QJsonDocument::fromJson(encoded).object();
  // A missing connection id and an unknown member are both tolerated, so the grant still decodes,
  // only without an id.
  object.remove(QStringLiteral("connectionID"));
  object.insert(QStringLiteral("unknown"), 1);
  const std::optional<VezivudGrant> withoutConnection = VezivudGrant::decode(QJsonDocument(object).toJson());
  ASSERT_TRUE(withoutConnection);
  EXPECT_FALSE(withoutConnection->connectionID);
  // An unset id is left out altogether and not written as null.
  EXPECT_FALSE(validGrant().encode().contains("connectionID"));

  // The connection id may be missing, but if present it must be a string. The other members tried
  // here are required with their exact type: 0 does not pass for false, nor "1" for a number.
  const struct {
    const char* name;
    const char* key;
    QJsonValue value;  // undefined removes the member
  } broken[] = {
      {"no refreshUncertain", "refreshUncertain", QJsonValue(QJsonValue::Undefined)},
      {"refreshUncertain as a number", "refreshUncertain", 0},
      {"expiresAt as text", "expiresAt", QStringLiteral("1")},
      {"scopes not strings", "scopes", QJsonArray{1}},
      {"connectionID as a number", "connectionID", 5},
      {"no email", "email", QJsonValue(QJsonValue::Undefined)},
  };
  for (const auto& row : broken) {
    QJsonObject o = QJsonDocument::fromJson(encoded).object();
    if (row.value.isUndefined()) o.remove(QLatin1String(row.key));
    else o.insert(QLatin1String(row.key), row.value);
    EXPECT_FALSE(VezivudGrant::decode(QJsonDocument(o).toJson())) << row.name;
  }
  // Valid JSON that is not an object and text that is cut short both give an empty result, not an
  // exception.
  EXPECT_FALSE(VezivudGrant::decode("[]"));
  EXPECT_FALSE(VezivudGrant::decode("{"));
}

TEST(VezivudGrant, ExpiryCountsFromTheReferenceDate) {
  // Expiry is counted in seconds from the start of 2001 in UTC, not from the Unix epoch, and keeps
  // milliseconds: 1 s and 500 ms give 1.5.
  EXPECT_EQ(VezivudGrant::referenceSeconds(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC)), 0.0);
  EXPECT_EQ(VezivudGrant::referenceSeconds(QDateTime(QDate(2001, 1, 1), QTime(0, 0, 1, 500), Qt::UTC)), 1.5);
}

TEST(VezivudGrant, KeychainNameAndLockIgnoreLetterCase) {
  const QString key = VezivudMCPClient::key(QStringLiteral("Owner@Sylvarin.TEST"));
  EXPECT_EQ(key, VezivudMCPClient::key(QStringLiteral("owner@sylvarin.test")));
  EXPECT_TRUE(key.startsWith(QStringLiteral("sylvarin-svc-oauth-")));
  // The prefix has 19 characters and the rest is always 64 here, so the name does not grow with
  // the address.
  EXPECT_EQ(key.size(), 19 + 64);
  EXPECT_NE(VezivudMCPOwnership::lockPath(QStringLiteral("owner@sylvarin.test"), QStringLiteral("a")),
            VezivudMCPOwnership::lockPath(QStringLiteral("owner@sylvarin.test"), QStringLiteral("b")));
}

TEST(VezivudGrant, TokenFormKeepsPlusSignsAndDelimiters) {
  // The refresh token contains the characters that would break a form body: a bare "&" would end
  // the value after "d", and a bare "+" would be read as a space.
  const QByteArray body = VezivudMCPClient::formEncode(
      {{QStringLiteral("client_id"), QStringLiteral("c")},
       {QStringLiteral("refresh_token"), QStringLiteral("a+b/c=d&e")},
       {QStringLiteral("resource"), QStringLiteral("https://cloud.test:8443/mcp")}});
  EXPECT_FALSE(body.contains('+'));
  // What a standard form decoder reads back ("+" would read as a space).
  QUrlQuery decoded(QString::fromUtf8(body).replace(u'+', u' '));
  EXPECT_EQ(decoded.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded), QStringLiteral("a+b/c=d&e"));
  EXPECT_EQ(decoded.queryItemValue(QStringLiteral("resource"), QUrl::FullyDecoded),
            QStringLiteral("https://cloud.test:8443/mcp"));
  // The pairs are written in the order given.
  EXPECT_TRUE(body.startsWith("client_id=c&refresh_token="));
}

namespace {

const QString owner = QStringLiteral("owner@sylvarin.test");
const QString ns = QStringLiteral("lock-test");

// Expects the lock to be refused and returns the reason. If it is granted, the unused result
// releases it at once, the test is marked as failed, and the kind returned is one that no caller
// here expects.
VezivudMCPError::Case acquireFailure(const QString& who = owner) {
  try {
    VezivudMCPOwnership::acquire(who, ns);
  } catch (const VezivudMCPError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "the lock was taken";
  return VezivudMCPError::Case::remote;
}

}  // namespace

TEST(VezivudMCPOwnership, OneHolderPerProcessAndAcrossProcesses) {
  {
    // The block limits the lifetime of this holder. While it lives, a second attempt in the same
    // process is refused as well, not only one from another process.
    auto first = VezivudMCPOwnership::acquire(owner, ns);
    EXPECT_EQ(acquireFailure(), VezivudMCPError::Case::busy);
    EXPECT_EQ(acquireFailure(QStringLiteral("owner@sylvarin.test")), VezivudMCPError::Case::busy);
  }
  // The result is a temporary, so the lock is taken and released within this statement and is free
  // for the child process below.
  EXPECT_TRUE(VezivudMCPOwnership::acquire(owner, ns));

  QProcess other;
  other.start(QStringLiteral(SYLVARIN_TOOLCONNECTION_CHILD), {QStringLiteral("own"), owner, ns});
  // The child prints only after it has tried for the lock. Waiting for its line rules out testing
  // the lock before the child holds it.
  ASSERT_TRUE(other.waitForReadyRead(30'000));
  EXPECT_EQ(other.readLine().trimmed(), "owned");
  EXPECT_EQ(acquireFailure(), VezivudMCPError::Case::busy);
  // The child holds the lock until its standard input ends. Closing the channel lets it return,
  // and the wait that follows makes sure it is gone before the lock is tried again.
  other.closeWriteChannel();
  ASSERT_TRUE(other.waitForFinished(30'000));
  EXPECT_TRUE(VezivudMCPOwnership::acquire(owner, ns));

  const QString path = VezivudMCPOwnership::lockPath(owner, ns);
  struct stat st {};
  // The file outlives its holders: it stays behind empty and readable and writable by its owner
  // alone.
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(VezivudMCPOwnership, RefusesAnOpenFolderAndForeignFiles) {
  const QString folder = AgentRuntime::applicationDataRoot() + QStringLiteral("/OAuthLocks");
  const QString path = VezivudMCPOwnership::lockPath(QStringLiteral("links@sylvarin.test"), ns);
  VezivudMCPOwnership::acquire(QStringLiteral("links@sylvarin.test"), ns);  // makes the folder and the file

  // Opening the folder to others for reading is enough to be refused, with the reconnect error and
  // not the busy one. The mode is put back because the steps below use the same folder.
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
  EXPECT_EQ(acquireFailure(), VezivudMCPError::Case::reconnect);
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
  EXPECT_TRUE(VezivudMCPOwnership::acquire(owner, ns));

  const QString second = folder + QStringLiteral("/second-link");
  // A hard link gives the lock file a second name and a link count of 2. Its content and mode are
  // unchanged, so the extra name alone must cause the refusal.
  ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(second).constData()), 0);
  EXPECT_EQ(acquireFailure(QStringLiteral("links@sylvarin.test")), VezivudMCPError::Case::reconnect);
  ASSERT_EQ(::unlink(QFile::encodeName(second).constData()), 0);

  const QString target = sylvarin::testing::makePrivateDirectory() + QStringLiteral("/target");
  sylvarin::testing::writeFile(target, QByteArray());
  ASSERT_EQ(::unlink(QFile::encodeName(path).constData()), 0);
  // The lock path now leads to an ordinary empty file elsewhere. The link must be refused and not
  // followed, although its target could be opened.
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
  EXPECT_EQ(acquireFailure(QStringLiteral("links@sylvarin.test")), VezivudMCPError::Case::reconnect);
  ASSERT_EQ(::unlink(QFile::encodeName(path).constData()), 0);
  // With the link removed nothing exists at the path, and acquiring creates the file anew.
  EXPECT_TRUE(VezivudMCPOwnership::acquire(QStringLiteral("links@sylvarin.test"), ns));
}
