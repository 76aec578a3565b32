/*
 * Runs the agent program as a child process and speaks JSON-RPC to it, one message per line over
 * its standard input and output. The constructor writes the settings and starts the program;
 * open() must then succeed before prompt(), which needs the session id it stores. Both go through
 * send(), which numbers a request, and response(), which polls until readLines() has filed the
 * answer under that number. While sorting the output, readLines() also answers the program's own
 * requests and gathers the streamed text, so these move on only while some call is waiting.
 */
#include "direct_program.h"

#include "support/temporary_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace sylvarin::testing {

DirectProgram::DirectProgram(Options options)
    : options_(std::move(options)),
      home_(makePrivateDirectory(QStringLiteral("voza-home"))),
      workspace_(makePrivateDirectory(QStringLiteral("direct-workspace"))) {
  // The fake server is copied into a private folder with mode 0700 so that it can be executed
  // there; a server named by the test is run from where it is.
  if (options_.mcpServer.isEmpty()) {
    mcp_ = makePrivateDirectory(QStringLiteral("direct-mcp")) + QStringLiteral("/fake-mcp");
    QFile source(QStringLiteral(SYLVARIN_FAKE_MCP_PATH));
    EXPECT_TRUE(source.open(QIODevice::ReadOnly));
    writeFile(mcp_, source.readAll(), 0700);
  } else {
    mcp_ = options_.mcpServer;
  }

  QJsonObject generation = options_.generation;
  // Inserted after the test's members are taken over, so a maxRetries among them is replaced by 0.
  generation.insert(QStringLiteral("maxRetries"), 0);
  const QJsonObject provider{{QStringLiteral("id"), options_.model},
                             {QStringLiteral("name"), options_.model},
                             {QStringLiteral("baseUrl"), options_.baseUrl},
                             {QStringLiteral("envKey"), QStringLiteral("OPENAI_API_KEY")},
                             {QStringLiteral("generationConfig"), generation}};
  QJsonObject settings{{QStringLiteral("modelProviders"), QJsonObject{{QStringLiteral("openai"), QJsonArray{provider}}}}};
  if (!options_.mcp.isEmpty()) settings.insert(QStringLiteral("mcp"), options_.mcp);
  writeFile(home_ + QStringLiteral("/settings.json"), QJsonDocument(settings).toJson(QJsonDocument::Compact));

  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("VOZA_HOME"), home_);
  environment.insert(QStringLiteral("OPENAI_API_KEY"), options_.key);
  // The child inherits the test program's environment, so a certificate file set outside the test
  // has to be taken out.
  if (options_.authorities.isEmpty()) {
    environment.remove(QStringLiteral("SSL_CERT_FILE"));
  } else {
    environment.insert(QStringLiteral("SSL_CERT_FILE"), options_.authorities);
  }
  process_.setProcessEnvironment(environment);
  process_.setWorkingDirectory(workspace_);
  // Nothing here reads standard error; on the null device it does not pile up in QProcess's
  // buffer.
  process_.setStandardErrorFile(QProcess::nullDevice());
  QStringList arguments{QStringLiteral("--acp"), QStringLiteral("--model"), options_.model,
                        QStringLiteral("--openai-base-url"), options_.baseUrl};
  if (!options_.allowedTools.isEmpty()) arguments << QStringLiteral("--allowed-tools") << options_.allowedTools.join(QLatin1Char(','));
  process_.start(QStringLiteral(SYLVARIN_VOZA_PATH), arguments);
  EXPECT_TRUE(process_.waitForStarted(30'000));
}

// Leaves the program 10 s to finish by itself, then kills it and waits again for the process to
// end.
DirectProgram::~DirectProgram() {
  if (process_.state() == QProcess::NotRunning) return;
  // The end of its input ends the program.
  process_.closeWriteChannel();
  if (!process_.waitForFinished(10'000)) {
    process_.kill();
    process_.waitForFinished(10'000);
  }
}

qint64 DirectProgram::send(const QString& method, const QJsonObject& params) {
  // Ids start at 1, which leaves 0 for messages without a usable id in readLines().
  const qint64 id = ++sequence_;
  const QJsonObject message{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                            {QStringLiteral("id"), id},
                            {QStringLiteral("method"), method},
                            {QStringLiteral("params"), params}};
  // Compact JSON holds no raw line break, so the newline marks the end of the message.
  process_.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
  return id;
}

// Takes the complete lines out of buffer_ and leaves a partial last line for the next call. A
// message without a method is a response, one with a method and an id is a request to this client,
// and one with a method alone is a notification.
void DirectProgram::readLines() {
  buffer_ += process_.readAllStandardOutput();
  for (;;) {
    const qsizetype end = buffer_.indexOf('\n');
    if (end < 0) return;
    // A line that is not a JSON object becomes an empty object and is filed under id 0, which
    // matches no request sent here.
    const QJsonObject message = QJsonDocument::fromJson(buffer_.left(end)).object();
    buffer_.remove(0, end + 1);
    const QJsonValue method = message.value(QStringLiteral("method"));
    if (!method.isString()) {
      responses_[message.value(QStringLiteral("id")).toInteger()] = message;
    } else if (message.contains(QStringLiteral("id"))) {
      ++permissions_;
      // The id goes back as the JSON value it came as, whether number or string.
      const QJsonObject answer{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                               {QStringLiteral("id"), message.value(QStringLiteral("id"))},
                               {QStringLiteral("result"),
                                QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("selected")},
                                                                                   {QStringLiteral("optionId"), QStringLiteral("allow")}}}}}};
      process_.write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
    } else if (method.toString() == QStringLiteral("session/update")) {
      const QJsonObject update = message.value(QStringLiteral("params")).toObject().value(QStringLiteral("update")).toObject();
      if (update.value(QStringLiteral("sessionUpdate")) == QJsonValue(QStringLiteral("agent_message_chunk"))) {
        // prompt() does not clear this text, so it runs on over several turns.
        streamed_ += update.value(QStringLiteral("content")).toObject().value(QStringLiteral("text")).toString();
      }
    }
  }
}

// Gives nullopt when the limit passes or the program has ended. Answers to other ids that arrive
// meanwhile stay in responses_, so they may come in a different order from the requests.
std::optional<QJsonObject> DirectProgram::response(qint64 id, std::chrono::milliseconds limit) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!responses_.count(id)) {
    if (elapsed.elapsed() > limit.count() || process_.state() == QProcess::NotRunning) return std::nullopt;
    process_.waitForReadyRead(20);
    readLines();
    // The wait above does not run the event loop, so objects in this thread, such as a test's own
    // server, get their events here.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // Updates written just before the answer are read with it.
  readLines();
  return responses_[id];
}

bool DirectProgram::open() {
  const std::optional<QJsonObject> initialized =
      response(send(QStringLiteral("initialize"), QJsonObject{{QStringLiteral("protocolVersion"), 1}}), std::chrono::seconds(30));
  if (!initialized) {
    ADD_FAILURE() << "the program did not answer initialize";
    return false;
  }
  const QJsonObject server{{QStringLiteral("name"), QStringLiteral("vezivud")},
                           {QStringLiteral("command"), mcp_},
                           {QStringLiteral("args"), QJsonArray()},
                           {QStringLiteral("env"), QJsonArray()}};
  const std::optional<QJsonObject> created = response(
      send(QStringLiteral("session/new"), QJsonObject{{QStringLiteral("cwd"), workspace_}, {QStringLiteral("mcpServers"), QJsonArray{server}}}),
      std::chrono::seconds(30));
  // An error response, a missing member and no answer at all lead to the same empty id.
  session_ = created ? created->value(QStringLiteral("result")).toObject().value(QStringLiteral("sessionId")).toString() : QString();
  if (session_.isEmpty()) {
    ADD_FAILURE() << "the program opened no session";
    return false;
  }
  QElapsedTimer elapsed;
  elapsed.start();
  // The 30 s bound is checked between requests; one begun just before it may still wait its own 30
  // s.
  while (elapsed.elapsed() < 30'000) {
    ++statusRequests_;
    const std::optional<QJsonObject> status = response(
        send(QStringLiteral("voza/status/session/resources"), QJsonObject{{QStringLiteral("sessionId"), session_}}),
        std::chrono::seconds(30));
    // With no server listed yet, at(0) gives an undefined value and server_ an empty object, so
    // the loop asks again.
    server_ = status ? status->value(QStringLiteral("result"))
                                           .toObject()
                                           .value(QStringLiteral("mcp"))
                                           .toObject()
                                           .value(QStringLiteral("servers"))
                                           .toArray()
                                           .at(0)
                                           .toObject()
                                     : QJsonObject();
    if (server_.value(QStringLiteral("discoveryState")) == QJsonValue(QStringLiteral("completed"))) return true;
    process_.waitForReadyRead(25);
  }
  ADD_FAILURE() << "the MCP server's tools were never discovered";
  return false;
}

DirectProgram::Outcome DirectProgram::prompt(const QString& text, std::chrono::milliseconds limit) {
  const QJsonObject block{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}};
  const qint64 id = send(QStringLiteral("session/prompt"),
                         QJsonObject{{QStringLiteral("sessionId"), session_}, {QStringLiteral("prompt"), QJsonArray{block}}});
  Outcome outcome;
  const std::optional<QJsonObject> answer = response(id, limit);
  // With neither member set, answered() is false, which tells a timeout or an ended program from a
  // failed turn.
  if (!answer) return outcome;
  if (answer->contains(QStringLiteral("error"))) {
    // An error without a message still sets an empty string, so the turn counts as answered.
    outcome.error = answer->value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
  } else {
    outcome.stopReason = answer->value(QStringLiteral("result")).toObject().value(QStringLiteral("stopReason")).toString();
  }
  return outcome;
}

}  // namespace sylvarin::testing
