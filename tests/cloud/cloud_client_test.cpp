/*
 * Drives the cloud client against a scripted network and an in-memory keyring, and checks what it
 * sends, refuses and keeps. A typical test builds a FakeCloud, sets a handler that answers each
 * request, runs the coroutine to its end with runSync, and then reads the recorded requests, the
 * cookies or the keyring item. A generation id marks the current session, and work bound to an
 * older id ends with an error. Where a result depends on late keyring work, the test drains the
 * credential worker before it looks.
 */
#include "cloud/cloud_client.h"

#include "cloud/json_error.h"
#include "cloud/query_path.h"
#include "cloud/service_rows.h"
#include "cloud/sylvarin_error.h"
#include "cloud/transport_error.h"
#include "cloud_test_support.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "support/wait_until.h"
#include "platform/strict_uuid.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sylvarin {
namespace {

using testing::drainCredentialWorker;
using testing::errorText;
using testing::FakeCloud;
using testing::FakeResponse;
using testing::SeenRequest;

// The name of the keyring item that holds the saved cookies. Tests both read and plant items under
// it, so it must equal the name the client uses; otherwise a planted session would not be found.
const QString sessionKey = QStringLiteral("sylvarin-svc-cloud-session-v1");

// Sends one request without a body and turns the outcome into text: the error's words, or an empty
// string when it went through. The middle arguments are spelled out only to reach the last one,
// the session id the caller expects to hold.
QString send(FakeCloud& f, const QString& path, const QString& method = QStringLiteral("GET"),
             std::optional<QUuid> expected = std::nullopt) {
  return errorText([&] {
    runSync(f.cloud->request(path, method, std::nullopt, QStringLiteral("application/json"), {}, std::nullopt, {},
                             expected));
  });
}

TEST(CloudPaths, RefusesOrSendsByTheRules) {
  struct Row {
    const char* name;
    QString path;
    bool bound;
    QString error;  // "" = sent
  };
  const QString invalid = QStringLiteral("Invalid cloud request.");
  const QString signIn = QStringLiteral("Your account changed. Sign in again.");
  // An id that leads to sign-in or sign-out only once decoded is not an
  // account change.
  const QString badId = QStringLiteral(
      "The request was not sent: an id in its address is not valid (it leads to signing in or out). "
      "Reload; if this stays, the item with that id cannot be used.");
  // Some bound and unbound rows share a path and differ only in the session id passed:
  // /api/x/%2e%2e/login is refused when bound and sent when not. The twice encoded path needs two
  // decodings, %252e to %2e to a dot, before it reads as /api/register.
  const Row rows[] = {
      {"query", "/api/clients?x=1", false, ""},
      {"assets", "/assets/logo.png", false, ""},
      {"other prefix", "/other/x", false, invalid},
      {"no leading slash", "api/clients", false, invalid},
      {"backslash", "/api/a\\b", false, invalid},
      {"raw space", "/api/a b", false, invalid},
      {"bare api", "/api", false, invalid},
      {"encoded dots bound", "/api/x/%2e%2e/login", true, signIn},
      {"twice encoded dots bound", "/api/x/%252e%252e/register", true, badId},
      {"dot segments bound", "/api/x/../logout", true, signIn},
      {"encoded dot segment bound", "/api/%2e/login", true, signIn},
      {"skill id ../../api/logout bound", "/api/skills/" + *pathSegment("../../api/logout"), true, badId},
      {"plain logout bound", "/api/logout", true, signIn},
      {"encoded dots unbound", "/api/x/%2e%2e/login", false, ""},
      {"twice encoded unbound", "/api/x/%252e%252e/login", false, ""},
      {"plain path bound", "/api/clients", true, ""},
  };
  for (const Row& row : rows) {
    FakeCloud f;
    // A bound row passes the id in force at this moment, so the session check holds and only the
    // path rule can refuse the request.
    const std::optional<QUuid> expected =
        row.bound ? std::optional<QUuid>(f.cloud->sessionBinding().id) : std::nullopt;
    EXPECT_EQ(send(f, row.path, QStringLiteral("GET"), expected), row.error) << row.name;
    // A refusal has to come before the network, so a refused row leaves the request list empty.
    EXPECT_EQ(f.network->requests.size(), row.error.isEmpty() ? 1 : 0) << row.name;
  }
}

TEST(CloudPaths, NormalisationStopsAtFourRoundsAndAtBadEscapes) {
  // Each round turns one %25 into %, so %252525252e becomes %2525252e, %25252e, %252e and then
  // %2e. A fifth round would give dots and swallow the segment before them; the limit leaves the
  // escapes standing.
  EXPECT_EQ(Cloud::normalisedPath(QStringLiteral("/api/%252525252e%252525252e/x")), QStringLiteral("/api/%2e%2e/x"));
  // The escape %zz is malformed, so even the valid %25 in front of it stays undecoded.
  EXPECT_EQ(Cloud::normalisedPath(QStringLiteral("/api/%252e%zz/x")), QStringLiteral("/api/%252e%zz/x"));
  // Steps above the root are dropped, the single dot and the empty segment vanish, and c is
  // cancelled by the two dots after it.
  EXPECT_EQ(Cloud::normalisedPath(QStringLiteral("/../../a/./b//c/..")), QStringLiteral("/a/b"));
  EXPECT_EQ(Cloud::normalisedPath(QStringLiteral("/")), QStringLiteral("/"));
}

TEST(CloudPaths, ExpectedSessionMustStillHold) {
  FakeCloud f;
  // A random id stands for a session that is no longer the current one. The words ask for another
  // try, not for a new sign-in as the path rule does.
  EXPECT_EQ(send(f, QStringLiteral("/api/clients"), QStringLiteral("GET"), randomUuid()),
            QStringLiteral("Your account changed. Try again."));
  EXPECT_TRUE(f.network->requests.isEmpty());
}

TEST(CloudHeaders, FixedSessionAndAccountHeaders) {
  FakeCloud f;
  send(f, QStringLiteral("/api/clients"));
  send(f, QStringLiteral("/api/clients"), QStringLiteral("POST"));
  ASSERT_EQ(f.network->requests.size(), 2);
  const SeenRequest& get = f.network->requests[0];
  EXPECT_EQ(get.verb, "GET");
  EXPECT_EQ(get.header("Origin"), "https://cloud.test");
  EXPECT_EQ(get.header("Accept"), "application/json");
  EXPECT_TRUE(get.header("User-Agent").startsWith("Sylvarin/"));
  // The prefix Sylvarin/ has 9 characters, so a longer value shows that something follows the
  // slash.
  EXPECT_GT(get.header("User-Agent").size(), 9);
  EXPECT_FALSE(get.has("X-CSRF-Token"));
  EXPECT_FALSE(get.has("Cookie"));
  EXPECT_FALSE(get.has("X-Vezivud-Account"));
  const SeenRequest& post = f.network->requests[1];
  // Before a sign-in there is no token, yet a POST carries the header with an empty value, while
  // the GET above has no such header.
  EXPECT_TRUE(post.has("X-CSRF-Token"));
  EXPECT_EQ(post.header("X-CSRF-Token"), "");

  f.signIn();
  // The list still holds the two requests from above; clearing it lets the indexes below start at
  // 0.
  f.network->requests.clear();
  f.network->handler = [](const SeenRequest&) {
    return FakeResponse::json(200, R"({"authenticated":true,"csrf":"tok-1","account_id":"acct-1"})");
  };
  send(f, QStringLiteral("/api/session"));
  send(f, QStringLiteral("/api/session?x=1"));
  send(f, QStringLiteral("/api/clients"), QStringLiteral("DELETE"));
  ASSERT_EQ(f.network->requests.size(), 3);
  // The bare address /api/session goes out without the account header, while the same path with a
  // query carries it.
  EXPECT_FALSE(f.network->requests[0].has("X-Vezivud-Account"));
  EXPECT_EQ(f.network->requests[0].header("Cookie"), "__Host-vezivud_session=s1");
  EXPECT_EQ(f.network->requests[1].header("X-Vezivud-Account"), "acct-1");
  EXPECT_EQ(f.network->requests[2].verb, "DELETE");
  EXPECT_EQ(f.network->requests[2].header("X-CSRF-Token"), "tok-1");
  EXPECT_EQ(f.network->requests[2].header("X-Vezivud-Account"), "acct-1");
}

TEST(CloudHeaders, CallerHeaderRules) {
  struct Row {
    QString name;
    QString value;
    QString error;
  };
  const QString logo = QStringLiteral("Reload the entity before changing its logo.");
  const QString unverified = QStringLiteral("The request could not be verified.");
  // A revision must be a positive decimal number in its plain form, at most 9223372036854775807,
  // the largest signed 64-bit value; a sign, a leading zero or a trailing space is refused. A line
  // break gets the general refusal instead, even in a revision. A connection value may have up to
  // 8192 characters, and header names must match in their exact case.
  const Row rows[] = {
      {"X-Vezivud-Logo-Revision", "7", ""},
      {"X-Vezivud-Logo-Revision", "12", ""},
      {"X-Vezivud-Logo-Revision", "9223372036854775807", ""},
      {"X-Vezivud-Logo-Revision", "9223372036854775808", logo},
      {"X-Vezivud-Logo-Revision", "0", logo},
      {"X-Vezivud-Logo-Revision", "-3", logo},
      {"X-Vezivud-Logo-Revision", "+7", logo},
      {"X-Vezivud-Logo-Revision", "07", logo},
      {"X-Vezivud-Logo-Revision", "7 ", logo},
      {"X-Vezivud-Logo-Revision", "", logo},
      {"X-Vezivud-Logo-Revision", "7\r\nX: y", unverified},
      {"X-LinkedIn-Connection", "conn-1", ""},
      {"X-LinkedIn-Connection", QString(8192, u'a'), ""},
      {"X-LinkedIn-Connection", QString(8193, u'a'), unverified},
      {"X-LinkedIn-Connection", "a\nb", unverified},
      {"X-LinkedIn-Connection", "a\rb", unverified},
      {"x-linkedin-connection", "conn-1", unverified},
      {"Cookie", "a=b", unverified},
      {"X-Vezivud-Account", "other", unverified},
  };
  for (const Row& row : rows) {
    FakeCloud f;
    const QString error = errorText([&] {
      runSync(f.cloud->request(QStringLiteral("/api/clients"), QStringLiteral("GET"), std::nullopt,
                               QStringLiteral("application/json"), {{row.name, row.value}}));
    });
    EXPECT_EQ(error, row.error) << row.name.toStdString() << " = " << row.value.left(20).toStdString();
    // This ends the test on a mismatch, because index 0 is read below and would be out of range if
    // no request had been recorded.
    ASSERT_EQ(f.network->requests.size(), row.error.isEmpty() ? 1 : 0);
    if (row.error.isEmpty()) {
      // An accepted value goes out as the caller gave it, with nothing trimmed or rewritten.
      EXPECT_EQ(f.network->requests[0].header(row.name.toLatin1()), row.value.toUtf8());
    }
  }
}

TEST(CloudRequest, BodyMethodAndContentType) {
  FakeCloud f;
  runSync(f.cloud->request(QStringLiteral("/api/files"), QStringLiteral("PUT"), QByteArray("abc"),
                           QStringLiteral("multipart/form-data; boundary=x")));
  runSync(f.cloud->request(QStringLiteral("/api/files"), QStringLiteral("PATCH")));
  // The method becomes part of the request line, where a space separates the fields, so a method
  // with a space is refused. It adds nothing to the two requests counted below.
  EXPECT_EQ(errorText([&] { runSync(f.cloud->request(QStringLiteral("/api/files"), QStringLiteral("GET x"))); }),
            QStringLiteral("Invalid cloud request."));
  ASSERT_EQ(f.network->requests.size(), 2);
  EXPECT_EQ(f.network->requests[0].verb, "PUT");
  EXPECT_EQ(f.network->requests[0].body, "abc");
  EXPECT_EQ(f.network->requests[0].header("Content-Type"), "multipart/form-data; boundary=x");
  EXPECT_EQ(f.network->requests[1].verb, "PATCH");
  // Without a body there is nothing to describe, so the header is left out.
  EXPECT_FALSE(f.network->requests[1].has("Content-Type"));
  // Every request keeps redirects, cookies and the cache in the client's hands.
  const QNetworkRequest& r = f.network->requests[0].request;
  EXPECT_EQ(r.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(), int(QNetworkRequest::ManualRedirectPolicy));
  EXPECT_EQ(r.attribute(QNetworkRequest::CookieLoadControlAttribute).toInt(), int(QNetworkRequest::Manual));
  EXPECT_EQ(r.attribute(QNetworkRequest::CacheLoadControlAttribute).toInt(), int(QNetworkRequest::AlwaysNetwork));
  // With VerifyPeer the TLS handshake fails when the server's certificate does not check out.
  EXPECT_EQ(r.sslConfiguration().peerVerifyMode(), QSslSocket::VerifyPeer);
}

TEST(CloudRequest, Timeouts) {
  struct Row {
    std::optional<double> timeout;
    int milliseconds;
  };
  // A given timeout is in seconds and is held between 1 and 45: 0.2 and -5 become 1000 ms, 300
  // becomes 45000 ms, and 10.5 passes as 10500 ms. NaN and infinity count as 45 seconds. With no
  // timeout given the wait is 60 seconds, longer than a caller can ask for.
  const Row rows[] = {{0.2, 1000}, {300, 45000}, {std::nullopt, 60000}, {10.5, 10500},
                      {std::numeric_limits<double>::quiet_NaN(), 45000}, {-5, 1000},
                      {std::numeric_limits<double>::infinity(), 45000}};
  for (const Row& row : rows) {
    FakeCloud f;
    runSync(f.cloud->request(QStringLiteral("/api/clients"), QStringLiteral("GET"), std::nullopt,
                             QStringLiteral("application/json"), {}, row.timeout));
    ASSERT_EQ(f.network->requests.size(), 1);
    EXPECT_EQ(f.network->requests[0].request.transferTimeout(), row.milliseconds);
  }
}

TEST(CloudRequest, Statuses) {
  struct Row {
    const char* name;
    int status;
    QByteArray body;
    QSet<int> accepted;
    QString error;  // "" = accepted
    int errorStatus;
  };
  // Listing 409 turns it into an ordinary reply, but listing 404 does not help: it fails all the
  // same. The service's own words are used when the body is an object with a string under error;
  // otherwise the text names the status. A message of 50,000 letters is cut to 1000 and an
  // ellipsis.
  const Row rows[] = {
      {"200", 200, "{}", {}, "", 0},
      {"204", 204, "", {}, "", 0},
      {"409 listed", 409, R"({"error":"Changed."})", {409}, "", 0},
      {"409 not listed", 409, R"({"error":"Changed."})", {}, "Changed.", 409},
      {"404 listed", 404, "", {404}, "Cloud request failed (404).", 404},
      {"302 not followed", 302, "", {}, "Cloud request failed (302).", 302},
      {"500 with error", 500, R"({"error":"The service is down."})", {}, "The service is down.", 500},
      {"500 error not a string", 500, R"({"error":5})", {}, "Cloud request failed (500).", 500},
      {"400 array body", 400, R"(["x"])", {}, "Cloud request failed (400).", 400},
      {"500 with an error of pages", 500, R"({"error":")" + QByteArray(50'000, 'e') + R"("})", {},
       QString(1000, u'e') + QChar(0x2026), 500},
  };
  for (const Row& row : rows) {
    FakeCloud f;
    f.network->handler = [&](const SeenRequest&) {
      FakeResponse r = FakeResponse::json(row.status, row.body);
      // The reply names a place to go, so the single request counted at the end shows that the
      // client did not go there.
      if (row.status == 302) r.add("Location", "https://cloud.test/api/elsewhere");
      return r;
    };
    // Both keep these start values when the request is accepted, which is what the accepted rows
    // expect: status 0 and no text.
    int status = 0;
    QString error;
    try {
      const CloudReply reply = runSync(f.cloud->request(QStringLiteral("/api/clients"), QStringLiteral("GET"),
                                                        std::nullopt, QStringLiteral("application/json"), {},
                                                        std::nullopt, row.accepted));
      EXPECT_EQ(reply.status, row.status) << row.name;
      EXPECT_EQ(reply.body, row.body) << row.name;
    } catch (const SylvarinError& e) {
      error = e.description();
      status = e.status();
      // A caller must be able to tell a refused status from a lost connection, so the error has to
      // say that it came from an HTTP reply.
      EXPECT_TRUE(e.isHttp()) << row.name;
    }
    EXPECT_EQ(error, row.error) << row.name;
    EXPECT_EQ(status, row.errorStatus) << row.name;
    EXPECT_EQ(f.network->requests.size(), 1) << row.name;
  }
}

TEST(CloudRequest, JsonReplyShapes) {
  FakeCloud f;
  // Three answers by path: valid JSON that is not an object, text that is no JSON, and an object
  // for everything else.
  f.network->handler = [](const SeenRequest& r) {
    if (r.url().path() == "/api/array") return FakeResponse::json(200, "[1]");
    if (r.url().path() == "/api/text") return FakeResponse::json(200, "not json");
    return FakeResponse::json(200, R"({"a":1})");
  };
  // An array parses but is not the object that json() returns, so it is refused in the client's
  // words. Text that does not parse raises JsonError instead.
  EXPECT_EQ(errorText([&] { runSync(f.cloud->json(QStringLiteral("/api/array"))); }),
            QStringLiteral("Invalid cloud response."));
  EXPECT_THROW(runSync(f.cloud->json(QStringLiteral("/api/text"))), JsonError);
  // The sent body is compared as a parsed object, so spacing and the order of members do not
  // matter.
  const QJsonObject sent{{"b", 2}};
  EXPECT_EQ(runSync(f.cloud->json(QStringLiteral("/api/object"), QStringLiteral("POST"), sent)).value("a").toInt(), 1);
  EXPECT_EQ(QJsonDocument::fromJson(f.network->requests.last().body).object(), sent);
  EXPECT_EQ(f.network->requests.last().header("Content-Type"), "application/json");
}

// A reply past the size it is parsed on a worker from reads the same, and
// fails the same when it is no JSON; one past the bound is refused in words.
TEST(CloudRequest, LargeJsonRepliesAndTheBound) {
  FakeCloud f;
  // The text alone is ten bytes over the limit, so the body around it is certain to be parsed on
  // the worker.
  const QByteArray text(Cloud::backgroundParseBytes + 10, 'x');
  const QByteArray large = R"({"body":")" + text + R"("})";
  // The closing quote and brace are left out, so the reply is just as long but cannot be parsed.
  const QByteArray broken = R"({"body":")" + text;
  // The value alone fills the bound; the 11 bytes of JSON around it push the reply over.
  QByteArray over = R"({"body":")" + QByteArray(Cloud::maximumJsonReplyBytes, 'y') + R"("})";
  f.network->handler = [&](const SeenRequest& r) {
    if (r.url().path() == "/api/large") return FakeResponse::json(200, large);
    if (r.url().path() == "/api/broken") return FakeResponse::json(200, broken);
    return FakeResponse::json(200, over);
  };
  EXPECT_EQ(runSync(f.cloud->json(QStringLiteral("/api/large"))).value("body").toString().toLatin1(), text);
  try {
    runSync(f.cloud->json(QStringLiteral("/api/broken")));
    ADD_FAILURE() << "a body that is no JSON was taken";
  } catch (const JsonError& error) {
    EXPECT_EQ(error.description(), QStringLiteral("The server's reply could not be read."));
  }
  EXPECT_EQ(errorText([&] { runSync(f.cloud->json(QStringLiteral("/api/over"))); }),
            QStringLiteral("The cloud's reply is too large."));
  over.clear();
}

// Text from a client that cut an emoji in half, in a reply read on the
// window's thread and in one read on a worker: every caller gets U+FFFD for
// each lone surrogate, nested ones and member names included, while pairs,
// an escaped backslash and ids stay as they came (serviceRows refuses such
// an id: a replaced one would name another record).
TEST(CloudRequest, LoneSurrogatesInAReplyBecomeReplacementCharacters) {
  // 0xD83D is the first half of a surrogate pair. With no second half after it, it does not make a
  // character.
  const QString lone = QStringLiteral("a") + QChar(0xd83d);
  const QString replaced = QStringLiteral("a") + QChar(0xfffd);
  // With padding of 0 the body stays small; with padding of backgroundParseBytes the other members
  // take it past the limit. The same checks run for both, so the two ways of parsing cannot drift
  // apart.
  for (const qsizetype pad : {qsizetype(0), Cloud::backgroundParseBytes}) {
    SCOPED_TRACE(pad);
    FakeCloud f;
    const QByteArray body = R"({"pad":")" + QByteArray(pad, 'x') +
                            R"(","name":"a\ud83d","smile":"\uD83D\uDE00","upper":"\uDC00z","tags":["a\ud83d",3],)"
                            R"("contact":{"a\ud83d":"a\ud83d"},"plain":"\\ud83d","id":"a\ud83d",)"
                            R"("items":[{"id":"a\udfff","note":"\udfff"}]})";
    f.network->handler = [&](const SeenRequest&) { return FakeResponse::json(200, body); };
    const QJsonObject read = runSync(f.cloud->json(QStringLiteral("/api/mail/thread")));
    EXPECT_EQ(read.value("name").toString(), replaced);
    EXPECT_EQ(read.value("smile").toString(), QStringLiteral("\U0001F600"));
    EXPECT_EQ(read.value("upper").toString(), QString(QChar(0xfffd)) + u'z');
    EXPECT_EQ(read.value("tags").toArray(), (QJsonArray{replaced, 3}));
    EXPECT_EQ(read.value("contact").toObject(), (QJsonObject{{replaced, replaced}}));
    EXPECT_EQ(read.value("plain").toString(), QStringLiteral("\\ud83d"));
    EXPECT_EQ(read.value("id").toString(), lone);
    // The exception for ids also holds inside a nested item: the id keeps its broken half, while
    // the note beside it is replaced.
    EXPECT_EQ(read.value("items").toArray(),
              (QJsonArray{QJsonObject{{"id", QStringLiteral("a") + QChar(0xdfff)}, {"note", QString(QChar(0xfffd))}}}));
    EXPECT_EQ(read.value("pad").toString().size(), pad);
  }
}

// Text from a client that cut an emoji in half: the row is kept, and every
// lone surrogate in it, nested ones and member names included, is U+FFFD
// once the reply is read and its rows taken; a row addressed by a broken id
// is left out, one only read keeps it made readable.
TEST(ServiceRows, LoneSurrogatesInTextsBecomeReplacementCharacters) {
  const QString replaced = QStringLiteral("a") + QChar(0xfffd);
  for (const qsizetype pad : {qsizetype(0), Cloud::backgroundParseBytes}) {
    SCOPED_TRACE(pad);
    FakeCloud f;
    // Two rows: b has a good id and broken texts, and the second row has a broken id.
    const QByteArray body = R"({"pad":")" + QByteArray(pad, 'x') +
                            R"(","rows":[{"id":"b","name":"a\ud83d","smile":"\ud83d\ude00","tags":["a\ud83d",3],)"
                            R"("contact":{"a\ud83d":"a\ud83d"}},{"id":"a\ud83d","name":"n"}]})";
    f.network->handler = [&](const SeenRequest&) { return FakeResponse::json(200, body); };
    const QJsonObject reply = runSync(f.cloud->json(QStringLiteral("/api/rows")));
    // With present a row needs a usable id, so the second row is dropped and b is the only one
    // left.
    const std::optional<ServiceRows> read = serviceRows(reply.value("rows"), RowId::present);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->rows.size(), 1);
    const QJsonObject kept = read->rows.front().fields;
    EXPECT_EQ(kept.value("name").toString(), replaced);
    EXPECT_EQ(kept.value("smile").toString(), QStringLiteral("\U0001F600"));
    EXPECT_EQ(kept.value("tags").toArray(), (QJsonArray{replaced, 3}));
    EXPECT_EQ(kept.value("contact").toObject(), (QJsonObject{{replaced, replaced}}));
    EXPECT_EQ(read->rows.front().id(), QStringLiteral("b"));
    // The same rows read with any are both kept, and the broken id is replaced like the other
    // texts. That is why the expected row has the U+FFFD form of it.
    const std::optional<ServiceRows> any = serviceRows(reply.value("rows"), RowId::any);
    ASSERT_TRUE(any);
    ASSERT_EQ(any->rows.size(), 2);
    EXPECT_EQ(any->rows.back().fields, (QJsonObject{{"id", replaced}, {"name", "n"}}));
  }
}

TEST(CloudRequest, TransportFailureIsNotAnHttpError) {
  FakeCloud f;
  // No status means that no HTTP reply came at all, so the caller must get a TransportError and
  // not an error that carries a status.
  f.network->handler = [](const SeenRequest&) { return FakeResponse{std::nullopt, {}, {}, false}; };
  EXPECT_THROW(runSync(f.cloud->request(QStringLiteral("/api/clients"))), TransportError);
}

// A service that is down: the program's own words, not the socket call's.
TEST(CloudRequest, AServiceThatCannotBeReachedIsSaidPlainly) {
  quint16 port = 0;
  {
    // The system picks a free port, and the listener closes at the end of this block. That leaves
    // a port number with no listener behind it, so the connection below is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    port = closed.serverPort();
  }
  testing::MemoryCredentialStore keyring;
  CloudConnection connection;
  connection.origin = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port));
  // Built without a fake network, so the client opens a real socket and the words are tested on a
  // real connection error.
  Cloud cloud(keyring.store(), connection);
  QString text;
  try {
    runSync(cloud.json(QStringLiteral("/api/session")), std::chrono::seconds(60));
  } catch (const TransportError& error) {
    text = error.description();
  }
  EXPECT_EQ(text, QStringLiteral("Could not connect to the server."));
}

TEST(CloudCookies, Intake) {
  struct Row {
    const char* name;
    QByteArray setCookie;
    bool kept;
    QByteArray saved;  // "" = nothing saved
  };
  // The last column has three forms: empty means that no item was written, the word value means
  // one entry that is taken apart below, and other bytes must match the item exactly. The expired
  // cookie is of the last kind: it is not kept, yet a save takes place and writes an empty list.
  const Row rows[] = {
      {"session cookie", "__Host-vezivud_session=abc; Path=/; Secure; HttpOnly", true, "value"},
      {"without Secure", "__Host-vezivud_session=abc; Path=/", false, ""},
      {"path /api", "__Host-vezivud_session=abc; Path=/api; Secure", false, ""},
      {"no path from /api/login", "__Host-vezivud_session=abc; Secure", false, ""},
      {"other name", "tracker=abc; Path=/; Secure", false, ""},
      {"domain attribute", "__Host-vezivud_session=abc; Path=/; Secure; Domain=cloud.test", false, ""},
      {"already expired", "__Host-vezivud_session=abc; Path=/; Secure; Max-Age=0", false, "[]"},
      // The keyring item could not carry these values as they came.
      {"value not UTF-8", "__Host-vezivud_session=a\xc3(; Path=/; Secure", false, ""},
      {"value with a control character", "__Host-vezivud_session=a\x01b; Path=/; Secure", false, ""},
  };
  for (const Row& row : rows) {
    FakeCloud f;
    f.network->handler = [&](const SeenRequest&) {
      FakeResponse r = FakeResponse::json(200, "{}");
      r.add("Set-Cookie", row.setCookie);
      return r;
    };
    // The address matters for the row without a Path attribute: by the cookie rules the default is
    // the directory of the request path, here /api, and that is not the path / the client asks
    // for.
    runSync(f.cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST")));
    EXPECT_EQ(f.cloud->cookies().size(), row.kept ? 1 : 0) << row.name;
    const std::optional<QByteArray> saved = f.keyring.item(sessionKey);
    if (row.saved.isEmpty()) {
      EXPECT_FALSE(saved) << row.name;
    } else if (row.saved == "value") {
      ASSERT_TRUE(saved) << row.name;
      const QJsonArray list = QJsonDocument::fromJson(*saved).array();
      ASSERT_EQ(list.size(), 1);
      EXPECT_EQ(list[0].toObject().value("name").toString(), QStringLiteral("__Host-vezivud_session"));
      EXPECT_EQ(list[0].toObject().value("value").toString(), QStringLiteral("abc"));
      // The cookie came without an expiry, so the saved entry must not make one up.
      EXPECT_FALSE(list[0].toObject().contains("expires"));
    } else {
      ASSERT_TRUE(saved) << row.name;
      EXPECT_EQ(*saved, row.saved) << row.name;
    }
  }
}

TEST(CloudCookies, MergeExpiryAndSaveFailure) {
  FakeCloud f;
  f.signIn();
  ASSERT_EQ(f.cloud->cookies().size(), 1);
  // A reply with an expiry: saved as seconds since 2001-01-01 UTC.
  f.network->handler = [](const SeenRequest&) {
    FakeResponse r = FakeResponse::json(200, "{}");
    r.add("Set-Cookie", "__Host-vezivud_session=s2; Path=/; Secure; Expires=Wed, 01 Jan 2031 00:00:00 GMT");
    r.add("Set-Cookie", "other=x; Path=/; Secure");
    return r;
  };
  runSync(f.cloud->request(QStringLiteral("/api/clients")));
  // There is still one cookie: s2 took the place of s1, and the cookie named other was left out.
  ASSERT_EQ(f.cloud->cookies().size(), 1);
  EXPECT_EQ(f.cloud->cookies()[0].value(), "s2");
  const QJsonArray list = QJsonDocument::fromJson(*f.keyring.item(sessionKey)).array();
  ASSERT_EQ(list.size(), 1);
  // The start of 2031 is 1924992000 in Unix seconds. Less the 978307200 seconds up to 2001 that
  // makes 946684800.
  EXPECT_DOUBLE_EQ(list[0].toObject().value("expires").toDouble(), 1924992000.0 - 978307200.0);

  // A save the keyring refuses does not fail the request: the merged cookie
  // lives in memory for the run, and the next save tries the keyring again.
  f.keyring.state->saveFailure = QStringLiteral("Could not update the keyring.");
  f.network->handler = [](const SeenRequest&) {
    FakeResponse r = FakeResponse::json(200, "{}");
    r.add("Set-Cookie", "__Host-vezivud_session=s3; Path=/; Secure");
    return r;
  };
  EXPECT_EQ(errorText([&] { runSync(f.cloud->request(QStringLiteral("/api/clients"))); }), QString());
  EXPECT_EQ(f.cloud->cookies()[0].value(), "s3");
  EXPECT_FALSE(f.cloud->sessionRemembered());
  f.keyring.state->saveFailure.reset();
  // The handler still answers with s3, so this request brings about the save that now succeeds.
  runSync(f.cloud->request(QStringLiteral("/api/clients")));
  drainCredentialWorker();
  EXPECT_TRUE(f.cloud->sessionRemembered());
  ASSERT_TRUE(f.keyring.item(sessionKey));
  EXPECT_TRUE(f.keyring.item(sessionKey)->contains("s3"));
}

// A keyring that is locked, or that the owner will not open, or one that is
// open but refuses the write (its folder cannot be written): the session is
// kept in memory and the requests go on; only the owner's sign-in prompts,
// once, and only where the keyring is locked.
TEST(CloudCookies, ALockedKeyringKeepsTheSessionInMemory) {
  struct Row {
    const char* name;
    const char* path;
    bool locked;
    bool answered;
    std::optional<QString> saveFailure;
    bool remembered;
    int prompts;
  };
  const QString refused = QStringLiteral("Could not save the credential in the keyring.");
  // A prompt comes only where a sign-in meets a locked keyring. The refresh row has an owner who
  // would answer, and still shows 0 prompts. Where the keyring is open but refuses the write,
  // there is nothing to unlock and so no prompt either. Remembered is true only if the item was
  // really written.
  const Row rows[] = {
      {"sign-in, prompt answered", "/api/login", true, true, std::nullopt, true, 1},
      {"sign-in, prompt declined", "/api/login", true, false, std::nullopt, false, 1},
      {"a refresh never prompts", "/api/clients", true, true, std::nullopt, false, 0},
      {"sign-in, open but refusing the write", "/api/login", false, false, refused, false, 0},
      {"a refresh, open but refusing the write", "/api/clients", false, false, refused, false, 0},
      {"sign-in, prompt answered, then the write refused", "/api/login", true, true, refused, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCloud f;
    // The argument is the owner's answer, should a prompt come.
    if (row.locked) f.keyring.lock(row.answered);
    f.keyring.state->saveFailure = row.saveFailure;
    f.network->handler = [](const SeenRequest&) {
      FakeResponse r = FakeResponse::json(200, R"({"authenticated":true,"csrf":"t","account_id":"acct-1"})");
      r.add("Set-Cookie", "__Host-vezivud_session=s1; Path=/; Secure");
      return r;
    };
    runSync(f.cloud->request(QString::fromUtf8(row.path), QStringLiteral("POST"), QByteArray("{}")));
    // The save is done by the credential worker, so the prompts and the item are read only after
    // it has been drained.
    drainCredentialWorker();
    EXPECT_EQ(f.keyring.prompts(), row.prompts);
    EXPECT_EQ(f.cloud->sessionRemembered(), row.remembered);
    EXPECT_EQ(f.keyring.item(sessionKey).has_value(), row.remembered);
    // Saved or not, the cookie is in memory in each row, so the next request can still carry it.
    ASSERT_EQ(f.cloud->cookies().size(), 1);
    EXPECT_EQ(f.cloud->cookies()[0].value(), "s1");
  }
}

// A keyring that does not answer holds a sign-in a few seconds, not for the
// D-Bus timeouts. The owner is told the sign-in will not be remembered, so
// the late save must not be: one that had not begun saves nothing, one under
// way is undone after it.
TEST(CloudCookies, AKeyringThatDoesNotAnswerDoesNotHoldTheSignIn) {
  struct Row {
    const char* name;
    bool inTheSave;  // else in the check whether the store is open
  };
  // The two rows stop the worker at different points, so one covers a save that has not begun and
  // the other a save already under way.
  for (const Row row : {Row{"silent before the save", false}, Row{"silent during the save", true}}) {
    SCOPED_TRACE(row.name);
    FakeCloud f;
    if (row.inTheSave) {
      f.keyring.gateSaves(true);
    } else {
      f.keyring.gateOpen(true);
    }
    f.network->handler = [](const SeenRequest&) {
      FakeResponse r = FakeResponse::json(200, R"({"authenticated":true,"csrf":"t","account_id":"acct-1"})");
      r.add("Set-Cookie", "__Host-vezivud_session=s1; Path=/; Secure");
      return r;
    };
    // The keyring stays blocked during the whole call. The 20 seconds are the limit for runSync,
    // well above the few seconds for which a sign-in may be held.
    runSync(f.cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")),
            std::chrono::seconds(20));
    EXPECT_FALSE(f.cloud->sessionRemembered());
    EXPECT_EQ(f.keyring.prompts(), 0);
    ASSERT_EQ(f.cloud->cookies().size(), 1);
    // Opening the gates lets the blocked work run on. Only after the drain does a missing item
    // prove that the late save left nothing behind; before it, the save might just not have
    // happened yet.
    f.keyring.gateOpen(false);
    f.keyring.gateSaves(false);
    drainCredentialWorker();
    EXPECT_FALSE(f.keyring.item(sessionKey).has_value());
  }
}

TEST(CloudCookies, ReplyAfterTheSessionChangedIsDropped) {
  FakeCloud f;
  f.network->handler = [](const SeenRequest&) {
    FakeResponse r;
    // A held reply keeps the request open until releaseHeld() supplies the answer.
    r.hold = true;
    return r;
  };
  // A QCoro task starts running when it is called, not when it is awaited, so the request is
  // already waiting for its reply when reset() ends the session.
  auto task = f.cloud->request(QStringLiteral("/api/clients"));
  f.cloud->reset();
  FakeResponse late = FakeResponse::json(200, "{}");
  // The cookie is well formed and would be kept in a current session, so an empty list at the end
  // shows that the whole reply was dropped.
  late.add("Set-Cookie", "__Host-vezivud_session=late; Path=/; Secure");
  f.network->releaseHeld(late);
  EXPECT_EQ(errorText([&] { runSync(std::move(task)); }), QStringLiteral("Your account changed. Try again."));
  EXPECT_TRUE(f.cloud->cookies().isEmpty());
}

// Awaits one request and records how it ended. The outcome is passed by value, so the suspended
// coroutine holds its own share of the string and can write to it whenever it is resumed.
QCoro::Task<> awaitRequest(Cloud* cloud, std::shared_ptr<QString> outcome) {
  try {
    co_await cloud->request(QStringLiteral("/api/clients"));
    *outcome = QStringLiteral("answered");
  } catch (const std::exception& error) {
    *outcome = QString::fromUtf8(error.what());
  }
}

// A client destroyed while a request waits for its reply: the reply would die
// with the network manager without finishing, leaving the request suspended
// for good; it ends instead, as a changed account, before the client is gone.
TEST(CloudRequest, AClientDestroyedMidRequestEndsTheRequest) {
  FakeCloud f;
  f.network->handler = [](const SeenRequest&) {
    FakeResponse r;
    r.hold = true;
    return r;
  };
  auto outcome = std::make_shared<QString>();
  spawn(awaitRequest(f.cloud.get(), outcome));
  // The client has to be destroyed while the request is suspended, so the test waits until the
  // network holds it. The empty outcome then confirms that the request has not ended by itself.
  ASSERT_TRUE(testing::waitUntil([&] { return f.network->heldCount() == 1; }));
  ASSERT_TRUE(outcome->isEmpty());
  // This resets the pointer and so destroys the client. It is not Cloud::reset(), which ends the
  // session and keeps the client.
  f.cloud.reset();
  // Read right after the destruction with no event loop in between, so the coroutine must have run
  // to its end while the client was being destroyed.
  EXPECT_EQ(*outcome, QStringLiteral("Your account changed. Try again."));
}

// The saved item is a JSON array even for a single cookie, so the entries are put in brackets.
QByteArray savedList(const QString& entries) { return QStringLiteral("[%1]").arg(entries).toUtf8(); }

TEST(CloudRestore, Cases) {
  struct Row {
    const char* name;
    std::optional<QByteArray> item;
    QByteArray cookieValue;  // "" = no cookie
  };
  // Saved expiries count from the start of 2001, so 978307200 is taken off the Unix time. One date
  // lies a day ahead, the other a minute back.
  const double future = double(QDateTime::currentSecsSinceEpoch()) - 978307200.0 + 86400.0;
  const double past = double(QDateTime::currentSecsSinceEpoch()) - 978307200.0 - 60.0;
  // An item or entry that breaks a rule restores nothing and raises no error. An entry needs the
  // session cookie's name and a value, and an expiry, if there is one, must be a number that lies
  // ahead; other members are ignored. The value goes into the Cookie header, where v; other=1
  // would read as two cookies.
  const Row rows[] = {
      {"no item", std::nullopt, ""},
      {"session cookie", savedList(R"({"name":"__Host-vezivud_session","value":"v1"})"), "v1"},
      {"with future expiry",
       savedList(QStringLiteral(R"({"name":"__Host-vezivud_session","value":"v2","expires":%1})").arg(future, 0, 'f', 3)),
       "v2"},
      {"expired", savedList(QStringLiteral(R"({"name":"__Host-vezivud_session","value":"v3","expires":%1})").arg(past, 0, 'f', 3)), ""},
      {"other name", savedList(R"({"name":"other","value":"v"})"), ""},
      {"extra keys ignored", savedList(R"({"name":"__Host-vezivud_session","value":"v4","x":1})"), "v4"},
      {"without value", savedList(R"({"name":"__Host-vezivud_session"})"), ""},
      {"not JSON", QByteArray("[{"), ""},
      {"not an array", QByteArray(R"({"name":"__Host-vezivud_session","value":"v"})"), ""},
      {"expires not a number", savedList(R"({"name":"__Host-vezivud_session","value":"v","expires":"soon"})"), ""},
      {"line break in value", savedList(R"({"name":"__Host-vezivud_session","value":"v\r\nX: y"})"), ""},
      // Only cookie-octets: anything else would change the "Cookie" header.
      {"a second cookie in the value", savedList(R"({"name":"__Host-vezivud_session","value":"v; other=1"})"), ""},
      {"a space in the value", savedList(R"({"name":"__Host-vezivud_session","value":"v w"})"), ""},
      {"a comma in the value", savedList(R"({"name":"__Host-vezivud_session","value":"v,w"})"), ""},
      {"a quote in the value", savedList(R"({"name":"__Host-vezivud_session","value":"v\"w"})"), ""},
      {"a backslash in the value", savedList(R"({"name":"__Host-vezivud_session","value":"v\\w"})"), ""},
      {"a non-ASCII value", savedList("{\"name\":\"__Host-vezivud_session\",\"value\":\"v\u00e9\"}"), ""},
      {"every cookie-octet", savedList(R"({"name":"__Host-vezivud_session","value":"!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~"})"),
       "!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~"},
  };
  for (const Row& row : rows) {
    FakeCloud f;
    if (row.item) f.keyring.put(sessionKey, *row.item);
    runSync(f.cloud->restoreStoredSession());
    if (row.cookieValue.isEmpty()) {
      EXPECT_TRUE(f.cloud->cookies().isEmpty()) << row.name;
    } else {
      ASSERT_EQ(f.cloud->cookies().size(), 1) << row.name;
      EXPECT_EQ(f.cloud->cookies()[0].value(), row.cookieValue) << row.name;
      // The saved entry holds neither a domain nor the Secure flag. The restored cookie must get
      // both back, or it would not be tied to the service's host and to https.
      EXPECT_EQ(f.cloud->cookies()[0].domain(), QStringLiteral("cloud.test"));
      EXPECT_TRUE(f.cloud->cookies()[0].isSecure());
    }
    // The item is never rewritten by a restore.
    EXPECT_EQ(f.keyring.item(sessionKey), row.item) << row.name;
  }
}

TEST(CloudRestore, ReadsOnceAndNotAfterReset) {
  FakeCloud twice;
  runSync(twice.cloud->restoreStoredSession());
  runSync(twice.cloud->restoreStoredSession());
  // The second restore finds that the first has been made and does not ask the keyring again.
  EXPECT_EQ(twice.keyring.reads(), 1);

  FakeCloud reset;
  // A reset ends the session, so a restore that comes after it must not bring the saved one back.
  reset.cloud->reset();
  runSync(reset.cloud->restoreStoredSession());
  EXPECT_EQ(reset.keyring.reads(), 0);
  drainCredentialWorker();
}

TEST(CloudRestore, SignInDuringTheReadDropsIt) {
  FakeCloud f;
  f.keyring.put(sessionKey, savedList(R"({"name":"__Host-vezivud_session","value":"old"})"));
  // The closed gate holds the keyring read, so the restore has begun but cannot finish while the
  // sign-in below runs to its end.
  f.keyring.gate(true);
  auto restore = f.cloud->restoreStoredSession();
  f.network->handler = [](const SeenRequest&) {
    // This reply sets no cookie. An empty list at the end therefore means that the old cookie was
    // dropped, not that a new one replaced it.
    return FakeResponse::json(200, R"({"csrf":"t","account_id":"a"})");
  };
  runSync(f.cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST")));
  f.keyring.gate(false);
  runSync(std::move(restore));
  EXPECT_TRUE(f.cloud->cookies().isEmpty());
}

TEST(CloudSession, TokenAndAccountIntake) {
  FakeCloud f;
  f.signIn();
  EXPECT_EQ(f.cloud->csrf(), QStringLiteral("tok-1"));
  EXPECT_EQ(f.cloud->localAccount(), QStringLiteral("acct-1"));
  // Only the session endpoints' accepted replies carry them.
  f.network->handler = [](const SeenRequest&) { return FakeResponse::json(200, R"({"csrf":"x","account_id":"y"})"); };
  // This path is not a session endpoint, so x and y in its body are plain data and the token
  // stays.
  runSync(f.cloud->request(QStringLiteral("/api/clients")));
  EXPECT_EQ(f.cloud->csrf(), QStringLiteral("tok-1"));
  // A reply that is not an object changes nothing; one without them clears them.
  f.network->handler = [](const SeenRequest&) { return FakeResponse::json(200, "[]"); };
  runSync(f.cloud->request(QStringLiteral("/api/session")));
  EXPECT_EQ(f.cloud->csrf(), QStringLiteral("tok-1"));
  f.network->handler = [](const SeenRequest&) { return FakeResponse::json(200, R"({"authenticated":false})"); };
  runSync(f.cloud->request(QStringLiteral("/api/session")));
  EXPECT_EQ(f.cloud->csrf(), QString());
  // With the account cleared there is nothing to return, so the call throws and does not hand out
  // an empty account.
  EXPECT_EQ(errorText([&] { f.cloud->localAccount(); }), QStringLiteral("Sign in again."));
}

TEST(CloudSession, AnotherAccountFromTheSessionReplyMovesTheGeneration) {
  FakeCloud f;
  f.signIn(QStringLiteral("acct-1"));
  const auto before = f.cloud->sessionBinding();
  // Bound to the session before the change, to show what older work meets afterwards.
  auto scoped = Cloud::scoped(f.cloud.get(), before);
  f.network->handler = [](const SeenRequest&) {
    return FakeResponse::json(200, R"({"authenticated":true,"csrf":"t","account_id":"acct-2"})");
  };
  runSync(f.cloud->request(QStringLiteral("/api/session")));
  // The session reply names acct-2 where acct-1 was signed in. That counts as a new session
  // although no sign-in went through this client.
  EXPECT_NE(f.cloud->sessionBinding().id, before.id);
  EXPECT_EQ(errorText([&] { runSync(scoped->request(QStringLiteral("/api/clients"))); }),
            QStringLiteral("Your account changed. Try again."));
  // The same account again keeps the session.
  const auto same = f.cloud->sessionBinding();
  // The handler names acct-2 again, which is now the current account. If the id moved here too,
  // each routine session check would cut off the work bound to it.
  runSync(f.cloud->request(QStringLiteral("/api/session")));
  EXPECT_EQ(f.cloud->sessionBinding().id, same.id);
}

TEST(CloudSession, ResetDropsEverythingAndTheItem) {
  FakeCloud f;
  f.signIn();
  // The save made by the sign-in has to reach the keyring first; otherwise the missing item at the
  // end would prove nothing.
  drainCredentialWorker();
  ASSERT_TRUE(f.keyring.item(sessionKey));
  const QUuid before = f.cloud->sessionBinding().id;
  f.cloud->reset();
  drainCredentialWorker();
  EXPECT_TRUE(f.cloud->cookies().isEmpty());
  EXPECT_EQ(f.cloud->csrf(), QString());
  EXPECT_EQ(f.cloud->sessionBinding().account, QString());
  // The id changes as well, not just the contents, so replies still on their way can be recognised
  // as belonging to the old session.
  EXPECT_NE(f.cloud->sessionBinding().id, before);
  EXPECT_FALSE(f.keyring.item(sessionKey));
}

TEST(CloudSession, RecheckOn401) {
  struct Row {
    const char* name;
    bool signedIn;
    QString path;
    std::optional<FakeResponse> recheck;  // none = no re-check expected
    bool reset;
  };
  // Only an explicit false ends the session. A missing member, the number 0, a second 401 or a
  // lost connection leave it as it is, so a faulty answer does not sign the owner out. The last
  // three rows expect no re-check: either there is no session to check, or the 401 came from the
  // session or login path itself.
  const Row rows[] = {
      {"authenticated false", true, "/api/clients", FakeResponse::json(200, R"({"authenticated":false})"), true},
      {"authenticated true", true, "/api/clients", FakeResponse::json(200, R"({"authenticated":true,"account_id":"acct-1"})"), false},
      {"authenticated missing", true, "/api/clients", FakeResponse::json(200, R"({"account_id":"acct-1"})"), false},
      {"authenticated not a bool", true, "/api/clients", FakeResponse::json(200, R"({"authenticated":0})"), false},
      {"re-check 401", true, "/api/clients", FakeResponse::json(401, R"({"error":"No."})"), false},
      {"re-check transport failure", true, "/api/clients", FakeResponse{std::nullopt, {}, {}, false}, false},
      {"not signed in", false, "/api/clients", std::nullopt, false},
      {"401 on the session itself", true, "/api/session", std::nullopt, false},
      {"401 on login", true, "/api/login", std::nullopt, false},
  };
  for (const Row& row : rows) {
    FakeCloud f;
    if (row.signedIn) f.signIn();
    int hookCalls = 0;
    QString hookAccount;
    QUuid hookGeneration;
    f.cloud->onSessionExpired([&](const QString& account, const QUuid& generation) {
      ++hookCalls;
      hookAccount = account;
      hookGeneration = generation;
    });
    // Taken before the request, because the hook has to report the session the request belonged to
    // and not the one that follows the reset.
    const QUuid requestGeneration = f.cloud->sessionBinding().id;
    const qsizetype before = f.network->requests.size();
    bool first = true;
    // The first answer is the 401 that sets things off; the next one, if it is asked for, is the
    // row's re-check.
    f.network->handler = [&](const SeenRequest&) {
      if (first) {
        first = false;
        return FakeResponse::json(401, R"({"error":"Sign in again."})");
      }
      return *row.recheck;
    };
    int status = 0;
    QString text;
    try {
      runSync(f.cloud->request(row.path, row.path == "/api/login" ? QStringLiteral("POST") : QStringLiteral("GET")));
    } catch (const SylvarinError& e) {
      status = e.status();
      text = e.description();
    }
    // The caller gets the first 401 and its words in every row, whatever the re-check brings.
    EXPECT_EQ(status, 401) << row.name;
    EXPECT_EQ(text, QStringLiteral("Sign in again.")) << row.name;
    // Counted from just before the request, so earlier traffic does not matter.
    ASSERT_EQ(f.network->requests.size() - before, row.recheck ? 2 : 1) << row.name;
    if (row.recheck) {
      EXPECT_EQ(f.network->requests.last().url().path(), QStringLiteral("/api/session")) << row.name;
      EXPECT_EQ(f.network->requests.last().verb, "GET") << row.name;
    }
    EXPECT_EQ(hookCalls, row.reset ? 1 : 0) << row.name;
    if (row.reset) {
      EXPECT_EQ(hookAccount, QStringLiteral("acct-1"));
      // The hook is given the old id, although the client has moved on to a new one by the end of
      // the request.
      EXPECT_EQ(hookGeneration, requestGeneration);
      EXPECT_TRUE(f.cloud->cookies().isEmpty());
      EXPECT_NE(f.cloud->sessionBinding().id, requestGeneration);
    }
    drainCredentialWorker();
  }
}

TEST(CloudSession, OneSignInAtATime) {
  FakeCloud f;
  f.network->handler = [](const SeenRequest& r) {
    FakeResponse response = FakeResponse::json(200, "{}");
    // Only the POST to the login path is held. The others are answered at once, so a single
    // sign-in stays open during the checks below.
    response.hold = r.url().path() == "/api/login" && r.verb == "POST";
    return response;
  };
  auto login = f.cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"));
  const QString busy = QStringLiteral("Sign-in is already in progress.");
  // While it is open, a second sign-in, a registration and both a GET and a POST of /api/session
  // are refused. Ordinary requests go on.
  EXPECT_EQ(send(f, QStringLiteral("/api/login"), QStringLiteral("POST")), busy);
  EXPECT_EQ(send(f, QStringLiteral("/api/register"), QStringLiteral("POST")), busy);
  EXPECT_EQ(send(f, QStringLiteral("/api/session")), busy);
  EXPECT_EQ(send(f, QStringLiteral("/api/session"), QStringLiteral("POST")), busy);
  EXPECT_EQ(send(f, QStringLiteral("/api/clients")), QString());
  // A GET of the login path is no sign-in.
  EXPECT_EQ(send(f, QStringLiteral("/api/login")), QString());
  // These are the held login, the clients request and the GET of the login path; the four that
  // were told to wait were not sent.
  EXPECT_EQ(f.network->requests.size(), 3);
  // The sign-in ends with an error here, and that has to free the way for the next one just as a
  // success does.
  f.network->releaseHeld(FakeResponse::json(500, "{}"));
  EXPECT_EQ(errorText([&] { runSync(std::move(login)); }), QStringLiteral("Cloud request failed (500)."));
  // Any end clears the flag.
  EXPECT_EQ(send(f, QStringLiteral("/api/session")), QString());
}

TEST(CloudSession, SignInMovesTheGenerationWhenSent) {
  FakeCloud f;
  const QUuid before = f.cloud->sessionBinding().id;
  f.network->handler = [](const SeenRequest& r) {
    FakeResponse response = FakeResponse::json(200, "{}");
    response.hold = r.url().path() == "/api/clients";
    return response;
  };
  // Started before the sign-in and held by the network, so it belongs to the old id.
  auto clients = f.cloud->request(QStringLiteral("/api/clients"));
  // The reply is a bare {} without an account, and the id moves all the same: sending the sign-in
  // does it, not what the reply says.
  send(f, QStringLiteral("/api/login"), QStringLiteral("POST"));
  EXPECT_NE(f.cloud->sessionBinding().id, before);
  f.network->releaseHeld(FakeResponse::json(200, "{}"));
  // The held request gets a good 200, but it answers the earlier session and must not reach the
  // caller as data of the new one.
  EXPECT_EQ(errorText([&] { runSync(std::move(clients)); }), QStringLiteral("Your account changed. Try again."));
}

TEST(CloudScoped, ForwardsBoundAndRefusesSessionChanges) {
  FakeCloud f;
  f.signIn();
  // The scoped client passes its calls on to the root client together with the id of this binding,
  // so they succeed only as long as that session lasts.
  auto scoped = Cloud::scoped(f.cloud.get(), f.cloud->sessionBinding());
  EXPECT_TRUE(scoped->isScoped());
  EXPECT_EQ(scoped->boundSession(), std::optional<QUuid>(f.cloud->sessionBinding().id));
  EXPECT_EQ(scoped->localAccount(), QStringLiteral("acct-1"));
  const QString signIn = QStringLiteral("Your account changed. Sign in again.");
  // The query on the last path does not hide it: the path is judged without ?x=1.
  for (const char* path : {"/api/login", "/api/register", "/api/logout?x=1"}) {
    EXPECT_EQ(errorText([&] { runSync(scoped->request(QString::fromLatin1(path), QStringLiteral("POST"))); }), signIn)
        << path;
  }
  const qsizetype before = f.network->requests.size();
  // An ordinary call goes through the root once and carries the account of the bound session.
  runSync(scoped->request(QStringLiteral("/api/clients")));
  EXPECT_EQ(f.network->requests.size(), before + 1);
  EXPECT_EQ(f.network->requests.last().header("X-Vezivud-Account"), "acct-1");
  // A bound request whose path only normalises to logout is refused by the root.
  EXPECT_EQ(errorText([&] { runSync(scoped->request(QStringLiteral("/api/x/%2e%2e/logout"))); }), signIn);

  f.cloud->reset();
  // The same scoped client is now out of date, and its words differ by call: a request asks for
  // another try, while localAccount() asks for a reload of the workspace.
  EXPECT_EQ(errorText([&] { runSync(scoped->request(QStringLiteral("/api/clients"))); }),
            QStringLiteral("Your account changed. Try again."));
  EXPECT_EQ(errorText([&] { scoped->localAccount(); }), QStringLiteral("Your account changed. Reload the workspace."));
  // Neither call may fail on the ended session, and neither may lead to a read of the keyring.
  scoped->reset();
  runSync(scoped->restoreStoredSession());
  EXPECT_EQ(f.keyring.reads(), 0);
  drainCredentialWorker();
}

}  // namespace
}  // namespace sylvarin
