#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace sylvarin::testing {

// Our agent program started by a test directly, without launcher or
// application: its settings file is the test's (time limits included), its
// environment the test's own (so SSL_CERT_FILE can name a test CA), and a
// small ACP client here speaks to it: initialize, a session whose MCP server
// is the fake one, prompts. Permission requests are answered "allow".
class DirectProgram {
 public:
  struct Options {
    QString baseUrl;
    QString key;
    QString model;
    QString authorities;         // SSL_CERT_FILE, or empty
    QJsonObject generation;      // extra generationConfig members (time limits)
    QJsonObject mcp;             // the settings' "mcp" object
    QStringList allowedTools;
    QString mcpServer;           // the MCP server's program; empty: the fake one
  };
  struct Outcome {
    std::optional<QString> stopReason;
    std::optional<QString> error;  // the prompt's JSON-RPC error message
    bool answered() const { return stopReason || error; }
  };

  explicit DirectProgram(Options options);
  ~DirectProgram();
  DirectProgram(const DirectProgram&) = delete;
  DirectProgram& operator=(const DirectProgram&) = delete;

  // initialize, session/new and the wait for the MCP server's tools; false
  // (and a test failure) when any of it fails.
  bool open();
  // One turn; waits on the wall clock up to `limit` for its answer.
  Outcome prompt(const QString& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The text of the agent's message chunks so far.
  QString streamed() const { return streamed_; }
  int permissionRequests() const { return permissions_; }
  // The MCP server's entry in the last resources status open() read.
  const QJsonObject& server() const { return server_; }
  // How many resources status requests open() sent before the tools were known.
  int statusRequests() const { return statusRequests_; }

 private:
  qint64 send(const QString& method, const QJsonObject& params);
  std::optional<QJsonObject> response(qint64 id, std::chrono::milliseconds limit);
  void readLines();

  Options options_;
  QString home_;
  QString workspace_;
  QString mcp_;
  QProcess process_;
  QByteArray buffer_;
  qint64 sequence_ = 0;
  std::map<qint64, QJsonObject> responses_;
  QString session_;
  QString streamed_;
  int permissions_ = 0;
  QJsonObject server_;
  int statusRequests_ = 0;
};

}  // namespace sylvarin::testing
