// The session life cycle of AppState against the stand-in service over TLS on
// loopback: sign-in, restore from the saved cookie, sign-out, expiry, and the
// recovery of a pending chat message.
#include "app_state_test_support.h"
#include "platform/held_file.h"
#include "chat/chat_drafts.h"
#include "cloud/account_directory.h"
#include "cloud/private_json_file.h"
#include "cloud_test_support.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "stand_in_service.h"
#include "support/setup_writes.h"
#include "support/notice_text.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace sylvarin {
namespace {

using testing::SetupWrites;
using testing::drainCredentialWorker;
using testing::MemoryCredentialStore;
using testing::StandInService;
using testing::StateUnderTest;
using testing::waitUntil;

class AppSession : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.started()); }

  void signIn(AppState& state) {
    runSync(state.signIn(StandInService::demoEmail, StandInService::demoPassword));
    ASSERT_TRUE(state.authenticated()) << testing::noticesText(state.notices()).toStdString();
  }

  // The demo account's id, learnt from one sign-in.
  QString demoAccount() {
    auto cloud = service.makeCloud(MemoryCredentialStore().store());
    StateUnderTest s(cloud.get());
    signIn(*s.state);
    return s->account();
  }

  QStringList paths() {
    QStringList out;
    for (const QJsonValue& entry : service.log())
      out.append(entry.toObject().value("method").toString() + QLatin1Char(' ') +
                 entry.toObject().value("path").toString());
    return out;
  }

  StandInService service;
  MemoryCredentialStore keyring;
};

TEST_F(AppSession, SignInLoadsTheWorkspaceAndRestoreBringsItBack) {
  auto cloud = service.makeCloud(keyring.store());
  {
    StateUnderTest s(cloud.get());
    signIn(*s.state);
    EXPECT_EQ(s->email(), StandInService::demoEmail);
    EXPECT_FALSE(s->account().isEmpty());
    ASSERT_TRUE(s->workspace());
    EXPECT_FALSE(s->workspace()->entities.isEmpty());
    EXPECT_EQ(testing::noticesText(s->notices()), QString());
    EXPECT_EQ(s->workspaceName(), QStringLiteral("Workspace"));
    EXPECT_TRUE(s->scopedCloud());
    EXPECT_TRUE(s->calls().contains(QStringLiteral("connectAgent")) ||
                waitUntil([&] { return s->calls().contains(QStringLiteral("connectAgent")); }));
  }
  drainCredentialWorker();

  // A new process: the saved cookie restores the session.
  auto next = service.makeCloud(keyring.store());
  StateUnderTest r(next.get());
  runSync(r->restore());
  EXPECT_FALSE(r->loading());
  EXPECT_TRUE(r->authenticated()) << testing::noticesText(r->notices()).toStdString() << " saved: " << keyring.item(Cloud::sessionItemKey).value_or("none").toStdString();
  EXPECT_EQ(r->email(), StandInService::demoEmail);
  EXPECT_TRUE(r->workspace());
}

TEST_F(AppSession, AWrongPasswordShowsTheServiceText) {
  auto cloud = service.makeCloud(keyring.store());
  StateUnderTest s(cloud.get());
  runSync(s->signIn(StandInService::demoEmail, QStringLiteral("wrong")));
  EXPECT_FALSE(s->authenticated());
  EXPECT_FALSE(s->busy());
  EXPECT_FALSE(testing::noticesText(s->notices()).isEmpty());
}

TEST_F(AppSession, SignOutPostsTheLogoutAndForgetsTheCookie) {
  auto cloud = service.makeCloud(keyring.store());
  StateUnderTest s(cloud.get());
  signIn(*s.state);
  const QString account = s->account();
  s->setChatInput(QStringLiteral("draft"));
  s->persistDraft();
  HeldFile::flushAll();
  ASSERT_TRUE(QFile::exists(AgentRuntime::accountDirectory(account) + "/chat-drafts.json"));
  service.clearLog();
  s.recorder->log.clear();
  runSync(s->signOut(s->sessionToken()));
  EXPECT_FALSE(s->authenticated());
  EXPECT_FALSE(s->busy());
  EXPECT_EQ(s->email(), QString());
  EXPECT_EQ(s->account(), QString());
  EXPECT_EQ(testing::noticesText(s->notices()), QString());
  EXPECT_FALSE(s->workspace());
  EXPECT_EQ(s->page(), Page::Graph);
  EXPECT_TRUE(paths().contains(QStringLiteral("POST /api/logout")));
  EXPECT_FALSE(QFile::exists(AgentRuntime::accountDirectory(account) + "/chat-drafts.json"));
  // Without a verified connection the worker is not switched off.
  EXPECT_FALSE(s.recorder->log.join(',').contains(QStringLiteral("desktop.disable")));
  EXPECT_TRUE(s.recorder->log.contains(QStringLiteral("executor.stop(true)")));
  EXPECT_TRUE(cloud->cookies().isEmpty());
  drainCredentialWorker();
  auto next = service.makeCloud(keyring.store());
  StateUnderTest r(next.get());
  runSync(r->restore());
  EXPECT_FALSE(r->authenticated());
}

TEST_F(AppSession, SignOutWithAnOldTokenOrWhileBusyDoesNothing) {
  auto cloud = service.makeCloud(keyring.store());
  StateUnderTest s(cloud.get());
  signIn(*s.state);
  service.clearLog();
  runSync(s->signOut(QUuid::createUuid()));
  EXPECT_TRUE(s->authenticated());
  s->setBusy(true);
  runSync(s->signOut(std::nullopt));
  EXPECT_TRUE(s->authenticated());
  EXPECT_TRUE(paths().isEmpty());
}

TEST_F(AppSession, AFailedLogoutStillSignsOut) {
  auto cloud = service.makeCloud(keyring.store());
  StateUnderTest s(cloud.get());
  signIn(*s.state);
  service.setFaults(QJsonArray{QJsonObject{{"path", "/api/logout"},
                                           {"action", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Down."}}}}}}});
  runSync(s->signOut(std::nullopt));
  EXPECT_FALSE(s->authenticated());
  EXPECT_EQ(testing::noticeOf(s->notices(), NoticeOwner::session()), QStringLiteral("Down."));  // the failure's own text, nothing added
  EXPECT_EQ(s->account(), QString());
}

// The window says "signed out" long before the service answers the logout; a
// quit in between (Ctrl+Q, SIGTERM, the desktop session ending) must not
// leave the session in the keyring for the next start to sign in again.
TEST_F(AppSession, AQuitWhileTheLogoutIsHeldLeavesNoSavedSession) {
  auto cloud = service.makeCloud(keyring.store());
  StateUnderTest s(cloud.get());
  signIn(*s.state);
  drainCredentialWorker();
  ASSERT_TRUE(keyring.item(Cloud::sessionItemKey));
  service.setFaults(QJsonArray{QJsonObject{{"path", "/api/logout"}, {"action", QJsonObject{{"hold", true}}}}});
  service.clearLog();
  spawn(s->signOut(std::nullopt));
  ASSERT_TRUE(waitUntil([&] { return paths().contains(QStringLiteral("POST /api/logout")); }));
  EXPECT_FALSE(s->authenticated());
  EXPECT_TRUE(s->busy());  // the logout is still unanswered
  runSync(s->shutdown());
  drainCredentialWorker();
  EXPECT_FALSE(keyring.item(Cloud::sessionItemKey));

  // The logout's own reply saves nothing either, and the sign-out ends.
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return !s->busy(); }));
  drainCredentialWorker();
  EXPECT_FALSE(keyring.item(Cloud::sessionItemKey));
  EXPECT_TRUE(cloud->cookies().isEmpty());
}

// A desktop whose keyring is locked (automatic login): the sign-in prompts
// once; declined, the owner is signed in for this run and told so, and the
// next start is signed out without a prompt.
TEST_F(AppSession, SignInWithALockedKeyring) {
  struct Row {
    const char* name;
    bool answered;
  };
  for (const Row row : {Row{"prompt answered", true}, Row{"prompt declined", false}}) {
    SCOPED_TRACE(row.name);
    MemoryCredentialStore locked;
    locked.lock(row.answered);
    {
      auto cloud = service.makeCloud(locked.store());
      StateUnderTest s(cloud.get());
      signIn(*s.state);
      EXPECT_TRUE(s->workspace());
      EXPECT_EQ(locked.prompts(), 1);
      EXPECT_EQ(testing::noticeOf(s->notices(), NoticeOwner::session()), row.answered ? QString()
                                         : QStringLiteral("This sign-in will not be remembered: the keyring is "
                                                          "locked or unavailable."));
      drainCredentialWorker();
      EXPECT_EQ(locked.item(Cloud::sessionItemKey).has_value(), row.answered);
    }
    drainCredentialWorker();
    auto next = service.makeCloud(locked.store());
    StateUnderTest r(next.get());
    runSync(r->restore());
    EXPECT_EQ(r->authenticated(), row.answered);
    EXPECT_EQ(testing::noticesText(r->notices()), QString());
    EXPECT_EQ(locked.prompts(), 1);  // a restore never prompts
  }
}

// An auto-login desktop: run 1 signed in with the keyring open; run 2 finds
// it locked, its sign-in's prompt declined, then signs out. The older run's
// saved session must not sign the account back in at the next start: the
// sign-out asks the keyring to unlock, once, and deletes it; declined, the
// owner is told that it stays.
TEST_F(AppSession, SignOutWithALockedKeyringRemovesTheOlderSavedSession) {
  struct Row {
    const char* name;
    bool answeredAtSignOut;
  };
  for (const Row row : {Row{"unlocked at the sign-out", true}, Row{"declined again", false}}) {
    SCOPED_TRACE(row.name);
    MemoryCredentialStore keyring;
    {
      auto cloud = service.makeCloud(keyring.store());
      StateUnderTest s(cloud.get());
      signIn(*s.state);
      runSync(s->shutdown());
    }
    drainCredentialWorker();
    ASSERT_TRUE(keyring.item(Cloud::sessionItemKey));
    keyring.lock(false);
    {
      auto cloud = service.makeCloud(keyring.store());
      StateUnderTest s(cloud.get());
      runSync(s->restore());
      EXPECT_FALSE(s->authenticated());
      signIn(*s.state);
      EXPECT_EQ(keyring.prompts(), 1);
      keyring.state->promptAnswered = row.answeredAtSignOut;
      runSync(s->signOut(std::nullopt));
      EXPECT_FALSE(s->busy());
      EXPECT_EQ(keyring.prompts(), 2);
      // Declined, the owner learns that the next start signs in with it and
      // how to remove it.
      EXPECT_EQ(testing::noticeOf(s->notices(), NoticeOwner::session()), row.answeredAtSignOut ? QString() : AppState::signOutLeftSessionText());
      if (!row.answeredAtSignOut) {
        EXPECT_TRUE(testing::noticeOf(s->notices(), NoticeOwner::session()).contains(QStringLiteral("the next start will sign in with it again")));
        EXPECT_TRUE(testing::noticeOf(s->notices(), NoticeOwner::session()).contains(QStringLiteral("unlock the keyring and sign out again")));
      }
    }
    drainCredentialWorker();
    // The owner unlocks the keyring later (the next login).
    keyring.state->locked = false;
    EXPECT_EQ(keyring.item(Cloud::sessionItemKey).has_value(), !row.answeredAtSignOut);
    // As the words said: declined, the next start signs in with the older
    // run's saved sign-in.
    auto next = service.makeCloud(keyring.store());
    StateUnderTest r(next.get());
    runSync(r->restore());
    EXPECT_EQ(r->authenticated(), !row.answeredAtSignOut);
  }
}

// Sign-out with the keyring open deletes the saved session without a prompt.
TEST_F(AppSession, SignOutWithAnOpenKeyringNeverPrompts) {
  MemoryCredentialStore open;
  auto cloud = service.makeCloud(open.store());
  StateUnderTest s(cloud.get());
  signIn(*s.state);
  drainCredentialWorker();
  ASSERT_TRUE(open.item(Cloud::sessionItemKey));
  runSync(s->signOut(std::nullopt));
  drainCredentialWorker();
  EXPECT_FALSE(open.item(Cloud::sessionItemKey));
  EXPECT_EQ(open.prompts(), 0);
  EXPECT_EQ(testing::noticesText(s->notices()), QString());
}

TEST_F(AppSession, ExpiryKeepsTheDraftAndAsksToSignInAgain) {
  auto cloud = service.makeCloud(keyring.store());
  StateUnderTest s(cloud.get());
  signIn(*s.state);
  const QString account = s->account();
  s->navigate(Page::Mail);
  s->setChatInput(QStringLiteral("unsent words"));
  service.expireSessions();
  runSync(s->refreshTasks(QStringLiteral("next")));  // refused with 401
  ASSERT_TRUE(waitUntil([&] { return !s->authenticated() && !s->sessionExpiring(); }));
  EXPECT_EQ(testing::noticeOf(s->notices(), NoticeOwner::session()), QStringLiteral("Your session expired. Sign in again."));
  EXPECT_EQ(s->email(), StandInService::demoEmail);
  EXPECT_EQ(s->page(), Page::Graph);
  EXPECT_EQ(ChatDrafts::load(account).value(QStringLiteral("new")), QStringLiteral("unsent words"));
  EXPECT_TRUE(cloud->cookies().isEmpty());
  // Signing in again puts the draft back into the composer, and the next save
  // keeps it.
  s->setChatInput(QString());
  signIn(*s.state);
  EXPECT_EQ(s->chatInput(), QStringLiteral("unsent words"));
  s->persistDraft();
  EXPECT_EQ(ChatDrafts::load(account).value(QStringLiteral("new")), QStringLiteral("unsent words"));
}

TEST_F(AppSession, ExpiryOfAnotherSessionIsIgnored) {
  auto cloud = service.makeCloud(keyring.store());
  StateUnderTest s(cloud.get());
  signIn(*s.state);
  runSync(s->expireSession(s->account(), QUuid::createUuid()));
  EXPECT_TRUE(s->authenticated());
  runSync(s->expireSession(QStringLiteral("someone-else"), *s->cloudIdentity()));
  EXPECT_TRUE(s->authenticated());
  s->setSessionExpiring(true);
  runSync(s->expireSession(s->account(), *s->cloudIdentity()));
  EXPECT_TRUE(s->authenticated());
}

TEST_F(AppSession, PendingMessageReceipts) {
  const QString account = demoAccount();
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const QString other = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const QString unreadable =
      QStringLiteral("A pending message could not be read. Review its saved receipt before submitting another.");
  const QString reviewDraft = QStringLiteral("Review the saved message draft before continuing.");
  const QString unconfirmed = QStringLiteral("Message delivery is unconfirmed. Retry this exact message.");
  auto receipt = [&](QJsonObject extra) {
    QJsonObject base{{"id", id}, {"path", "/api/agents/" + id + "/control"}, {"payload", QJsonObject{}},
                     {"text", "hello"}, {"receipt_id", "r1"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it.value().isNull())
        base.remove(it.key());
      else
        base.insert(it.key(), it.value());
    }
    return QJsonDocument(base).toJson();
  };
  struct Row {
    const char* name;
    QByteArray file;
    QString error;
    bool opensChat;
    bool fileStays;
    // Changes how the written receipt is held on disk.
    std::function<void(const QByteArray& path)> hold = {};
  };
  const Row rows[] = {
      {"pending, no draft fields", receipt({}), unconfirmed, true, true},
      {"bad uuid", receipt({{"id", "not-a-uuid"}}), unreadable, false, true},
      {"path of another id", receipt({{"path", "/api/agents/" + other + "/control"}}), unreadable, false, true},
      {"empty text", receipt({{"text", ""}}), unreadable, false, true},
      {"not json", QByteArray("{oops"), unreadable, false, true},
      {"draft key without text", receipt({{"draft_key", "new"}}), reviewDraft, false, true},
      {"draft of 16000", receipt({{"draft_key", "new"}, {"draft_text", QString(16000, 'x')}}), unconfirmed, true, true},
      {"draft of 16001", receipt({{"draft_key", "new"}, {"draft_text", QString(16001, 'x')}}), reviewDraft, false, true},
      // Characters as the owner sees them: an accented letter counts once.
      {"draft of 16000 accented letters",
       receipt({{"draft_key", "new"}, {"draft_text", QString(16000, 'e').replace("e", "e\u0301")}}), unconfirmed, true,
       true},
      {"upper-case id", receipt({{"id", id.toUpper()}, {"path", "/api/agents/" + id.toUpper() + "/control"}}),
       unconfirmed, true, true},
      {"phase done", receipt({{"phase", "done"}}), QStringLiteral("Review the saved message receipt before continuing."),
       false, true},
      {"accepted without draft", receipt({{"phase", "accepted"}}), reviewDraft, false, true},
      {"accepted", receipt({{"phase", "accepted"}, {"draft_key", id}, {"draft_text", "hello"}}), QString(), true,
       false},
      // A good receipt that is not held as an owner-only file of its own.
      {"group readable", receipt({}), unreadable, false, true,
       [](const QByteArray& path) { ASSERT_EQ(::chmod(path.constData(), 0640), 0); }},
      {"a second link", receipt({}), unreadable, false, true,
       [](const QByteArray& path) { ASSERT_EQ(::link(path.constData(), (path + ".copy").constData()), 0); }},
      {"a link to a good receipt", receipt({}), unreadable, false, true,
       [](const QByteArray& path) {
         ASSERT_EQ(::rename(path.constData(), (path + ".copy").constData()), 0);
         ASSERT_EQ(::symlink((path + ".copy").constData(), path.constData()), 0);
       }},
  };
  const QString directory = AgentRuntime::accountDirectory(account);
  // The accepted message's conversation exists at the service, which the
  // settlement reopens.
  service.control("PUT", QStringLiteral("/__control/chat/conversations/") + id,
                  QJsonObject{{"account_id", account}, {"state", "completed"}, {"task", "hello"}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetupWrites::around([&] { PrivateJSONFile::write(row.file, directory, QStringLiteral("pending-message.json")); });
    if (row.hold) row.hold(QFile::encodeName(directory + "/pending-message.json"));
    auto cloud = service.makeCloud(MemoryCredentialStore().store());
    StateUnderTest s(cloud.get());
    signIn(*s.state);
    EXPECT_EQ(testing::noticesText(s->notices()), row.error);
    EXPECT_EQ(s->page() == Page::Chat, row.opensChat);
    EXPECT_EQ(QFile::exists(directory + "/pending-message.json"), row.fileStays);
    if (row.error == unconfirmed) {
      EXPECT_EQ(s->chatInput(), QStringLiteral("hello"));
      EXPECT_EQ(s->selectedChatID(), QJsonDocument::fromJson(row.file).object().value("id").toString());
      EXPECT_TRUE(s->pendingChat());
    }
    QFile::remove(directory + "/pending-message.json");
    QFile::remove(directory + "/pending-message.json.copy");
  }
}

// A workspace reload that fails at sign-in does not lose the pending message:
// it is restored for an exact retry (or an accepted one settled), and the
// reload's failure is the graph page's to say while it is read again.
TEST_F(AppSession, APendingMessageIsRecoveredWhenTheWorkspaceReloadFails) {
  const QString account = demoAccount();
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const QString directory = AgentRuntime::accountDirectory(account);
  service.control("PUT", QStringLiteral("/__control/chat/conversations/") + id,
                  QJsonObject{{"account_id", account}, {"state", "completed"}, {"task", "hello"}});
  const QJsonObject base{{"id", id}, {"path", "/api/agents/" + id + "/control"}, {"payload", QJsonObject{}},
                         {"text", "hello"}, {"receipt_id", "r1"}, {"draft_key", id}, {"draft_text", "hello"}};
  const QString down = QStringLiteral("The workspace is down.");
  struct Row {
    const char* name;
    QString phase;  // empty: no receipt at all
    QString error;
    bool pending;
    bool fileStays;
  };
  const Row rows[] = {
      {"pending", "pending", QStringLiteral("Message delivery is unconfirmed. Retry this exact message."), true, true},
      {"accepted", "accepted", QString(), false, false},
      {"no receipt", QString(), QString(), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.phase.isEmpty()) {
      QJsonObject receipt = base;
      receipt.insert("phase", row.phase);
      SetupWrites::around([&] {
        PrivateJSONFile::write(QJsonDocument(receipt).toJson(), directory, QStringLiteral("pending-message.json"));
      });
    }
    service.setFaults(QJsonArray{QJsonObject{
        {"path", "/api/vezivud"}, {"action", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", down}}}}}}});
    auto cloud = service.makeCloud(MemoryCredentialStore().store());
    StateUnderTest s(cloud.get());
    runSync(s->signIn(StandInService::demoEmail, StandInService::demoPassword));
    EXPECT_TRUE(s->authenticated());
    EXPECT_FALSE(s->workspace());
    EXPECT_EQ(testing::noticesText(s->notices()), row.error);
    EXPECT_EQ(s->workspaceNotice().text, QStringLiteral("Could not load the workspace — retrying."));
    EXPECT_EQ(bool(s->pendingChat()), row.pending);
    EXPECT_EQ(QFile::exists(directory + "/pending-message.json"), row.fileStays);
    if (row.pending) {
      EXPECT_EQ(s->page(), Page::Chat);
      EXPECT_EQ(s->selectedChatID(), id);
      EXPECT_EQ(s->chatInput(), QStringLiteral("hello"));
    }
    if (row.phase == QLatin1String("accepted")) {
      EXPECT_EQ(s->selectedChatID(), id) << "the settled conversation opens";
    }
    QFile::remove(directory + "/pending-message.json");
  }
}

// Moves the state's clock 100 ms at a time, whenever something sleeps on
// it, until `done` holds or `span` has passed on it; whether it holds. With
// nothing asleep it waits for the replies under way instead (the bound is a
// failure guard).
bool passUntil(StateUnderTest& s, const std::function<bool()>& done, std::chrono::milliseconds span) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds gone{};
  while (!done()) {
    if (gone > span) return false;
    if (s.clock.sleeperCount() == 0 && !waitUntil([&] { return done() || s.clock.sleeperCount() > 0; }, 5000))
      return false;
    if (done()) break;
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    s.clock.advance(100ms);
    gone += 100ms;
  }
  return true;
}

// One passing fault on the first workspace read at sign-in: the graph page
// says it is retrying, with Retry at hand, and the cards come a second later
// without the owner doing anything; the agent's connection follows.
TEST_F(AppSession, OneFaultOnTheFirstWorkspaceReadIsReadAgainByItself) {
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    const char* path;
    QJsonObject action;
  };
  const Row rows[] = {
      {"a 500 on the entities", "/api/clients", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "boom"}}}}},
      {"a 429 on the entity groups", "/api/entity-groups", QJsonObject{{"status", 429}}},
      {"a 503 on the varrows", "/api/vezivud", QJsonObject{{"status", 503}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", row.path}, {"action", row.action}}});
    auto cloud = service.makeCloud(MemoryCredentialStore().store());
    StateUnderTest s(cloud.get());
    runSync(s->signIn(StandInService::demoEmail, StandInService::demoPassword));
    ASSERT_TRUE(s->authenticated());
    EXPECT_FALSE(s->workspace());
    EXPECT_EQ(testing::noticesText(s->notices()), QString()) << "no raw service text in the banner";
    EXPECT_EQ(s->workspaceNotice().text.toStdString(), "Could not load the workspace — retrying.");
    EXPECT_TRUE(s->workspaceNotice().offersRetry());
    EXPECT_FALSE(s->calls().contains(QStringLiteral("connectAgent")));
    ASSERT_TRUE(passUntil(s, [&] { return bool(s->workspace()); }, 3s));
    EXPECT_FALSE(s->workspace()->entities.isEmpty());
    EXPECT_FALSE(s->scene().allItems.isEmpty()) << "the cards are shown";
    EXPECT_EQ(s->workspaceNotice(), ReadNotice{});
    EXPECT_TRUE(waitUntil([&] { return s->calls().contains(QStringLiteral("connectAgent")); }));
  }
}

// A workspace the service keeps failing: once the shared retry gives out the
// page keeps the failure in words with Retry, asks again by itself 30 s
// later, and the owner's Retry reads it at once.
TEST_F(AppSession, AWorkspaceThatKeepsFailingIsAskedAgainLaterAndOnRetry) {
  using namespace std::chrono_literals;
  service.setFaults(QJsonArray{QJsonObject{
      {"method", "GET"}, {"path", "/api/clients"}, {"times", 0}, {"action", QJsonObject{{"status", 500}}}}});
  auto cloud = service.makeCloud(MemoryCredentialStore().store());
  StateUnderTest s(cloud.get());
  runSync(s->signIn(StandInService::demoEmail, StandInService::demoPassword));
  ASSERT_TRUE(s->authenticated());
  auto asked = [&] {
    int count = 0;
    for (const QJsonValue& entry : service.log())
      if (entry.toObject().value("method").toString() == "GET" && entry.toObject().value("path").toString() == "/api/clients")
        ++count;
    return count;
  };
  const QString gaveOut = QStringLiteral(
      "Could not load the workspace: the Sylvarin service is not answering. Sylvarin asks again in 30 seconds.");
  ASSERT_TRUE(passUntil(s, [&] { return s->workspaceNotice().kind == ReadNotice::Kind::failed; }, 10s))
      << s->workspaceNotice().text.toStdString();
  EXPECT_EQ(s->workspaceNotice().text.toStdString(), gaveOut.toStdString());
  EXPECT_TRUE(s->workspaceNotice().offersRetry());
  EXPECT_EQ(asked(), 4) << "one round: the first read and three more";
  EXPECT_EQ(testing::noticesText(s->notices()), QString());
  // The later round, by itself.
  // The round's words change once its first read has failed, not when it is
  // sent.
  ASSERT_TRUE(passUntil(
      s, [&] { return asked() >= 5 && s->workspaceNotice().kind == ReadNotice::Kind::retrying; }, 31s))
      << s->workspaceNotice().text.toStdString();
  EXPECT_EQ(s->workspaceNotice().text, QStringLiteral("Could not load the workspace — retrying."));
  // The service is back; the owner's Retry does not wait for the round.
  service.setFaults(QJsonArray{});
  s->retryWorkspace();
  ASSERT_TRUE(waitUntil([&] { return bool(s->workspace()); }));
  EXPECT_EQ(s->workspaceNotice(), ReadNotice{});
  EXPECT_TRUE(waitUntil([&] { return s->calls().contains(QStringLiteral("connectAgent")); }));
  const int after = asked();
  s.clock.advance(2min);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(asked(), after) << "nothing more is asked by itself";
}

// A service that does not answer the session read at launch leaves the
// owner signed in in the keyring: the progress view named what it waited
// for, the sign-in view says the service could not be reached, and the next
// start, with the service back, restores the session without a password.
TEST_F(AppSession, ASilentServiceAtLaunchKeepsTheSessionForTheNextStart) {
  using namespace std::chrono_literals;
  auto first = service.makeCloud(keyring.store());
  {
    StateUnderTest s(first.get());
    signIn(*s.state);
  }
  drainCredentialWorker();
  const std::optional<QByteArray> saved = keyring.item(Cloud::sessionItemKey);
  ASSERT_TRUE(saved);

  service.setFaults(QJsonArray{QJsonObject{
      {"method", "GET"}, {"path", "/api/session"}, {"times", 3}, {"action", QJsonObject{{"status", 503}}}}});
  auto next = service.makeCloud(keyring.store());
  StateUnderTest r(next.get());
  EXPECT_EQ(r->loadingStatus(), QStringLiteral("Connecting to the Sylvarin service…"));
  bool restored = false;
  bool retryingSaid = false;
  spawn([](AppState* state, bool* restored) -> QCoro::Task<> {
    co_await state->restore();
    *restored = true;
  }(r.state.get(), &restored));
  ASSERT_TRUE(passUntil(r, [&] {
    retryingSaid = retryingSaid || r->loadingStatus() == QStringLiteral("Could not reach the Sylvarin service — retrying.");
    return restored;
  }, 10s));
  EXPECT_TRUE(retryingSaid);
  EXPECT_FALSE(r->loading());
  EXPECT_FALSE(r->authenticated());
  EXPECT_EQ(testing::noticeOf(r->notices(), NoticeOwner::session()), QStringLiteral(
      "Could not reach the Sylvarin service. A saved sign-in stays kept for the next start."));
  drainCredentialWorker();
  EXPECT_EQ(keyring.item(Cloud::sessionItemKey), saved) << "a passing fault signs no one out";

  auto third = service.makeCloud(keyring.store());
  StateUnderTest t(third.get());
  runSync(t->restore());
  EXPECT_TRUE(t->authenticated()) << testing::noticesText(t->notices()).toStdString();
  EXPECT_EQ(t->email(), StandInService::demoEmail);
}

}  // namespace
}  // namespace sylvarin
