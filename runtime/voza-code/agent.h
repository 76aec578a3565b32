#pragma once

#include "chat_request.h"
#include "later.h"
#include "time_limits.h"
#include "mcp_client.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <map>
#include <memory>
#include <vector>

namespace voza {

struct Options {
  QString model;
  QString baseUrl;
  QString key;
  QStringList allowedTools;
  QString systemPrompt;   // the system prompt file's text, or empty
  QString instructions;   // the included AGENTS.md text, or empty
  qint64 contextLimit = 131072;
  Limits limits;
};

// The ACP side: one compact JSON object per line on standard input and
// output, each request of the client answered exactly once under its own id.
class Agent : public QObject {
 public:
  // A turn's own bound, well above ordinary work (reading ten files, a build,
  // a fix and a second build are some forty steps): what protects the owner
  // beyond it are the client's context guard and its time limit for a turn.
  static constexpr int maximumModelRequests = 256;
  // The most argument text a call that waits for the owner may carry: the
  // owner's sheet shows it, and the client refuses larger requests.
  static constexpr qsizetype maximumAskedArguments = 1024 * 1024;
  // How long a failed model request waits for its turn's cancellation.
  static constexpr int cancelGraceMs = 200;

  explicit Agent(Options options);
  void start();

 private:
  struct Session {
    QString id;
    QString cwd;
    QString realCwd;
    std::vector<std::unique_ptr<McpClient>> servers;
    QJsonArray messages;
    bool prompting = false;
    bool cancelled = false;
    QPointer<ChatRequest> request;
    std::optional<Later<QJsonObject>> permission;
    // Set while a failed model request waits to see whether its turn is
    // being cancelled.
    std::optional<Later<bool>> cancelGrace;
    QSet<QString> toolCallIds;
    QString pendingText;
    // Resources status requests answered once every server's discovery has
    // ended (or the hold's bound has passed), instead of "in progress".
    QJsonArray heldStatus;
  };

  void onInput();
  void handle(const QByteArray& line);
  void request(const QJsonValue& id, const QString& method, const QJsonObject& params);
  void answer(const QJsonValue& id, const QJsonObject& result);
  void refuse(const QJsonValue& id, int code, const QString& message);
  void write(const QJsonObject& message);

  QJsonObject newSession(const QJsonObject& params, bool* ok);
  QJsonObject resources(Session& session) const;
  void answerHeldStatus(const QString& sessionId, bool always);
  QCoro::Task<> prompt(QJsonValue id, QString sessionId, QString text);
  QCoro::Task<QString> turn(QString sessionId);
  QCoro::Task<QString> runTool(QString sessionId, QString name, QString arguments, QString callId);
  static QString toolResultText(const QJsonObject& result);
  QJsonArray toolList(const Session& session) const;
  // The tool error for a name that is not offered, naming the ones that are.
  QString notOffered(const Session& session, const QString& name) const;
  void queueText(Session& session, const QString& text);
  void flushText();
  Session* find(const QString& id);

  Options options_;
  // One manager for every model request of the program's life.
  QNetworkAccessManager network_;
  QSocketNotifier* input_ = nullptr;
  QByteArray buffer_;
  std::map<QString, std::unique_ptr<Session>> sessions_;
  std::map<QString, Later<QJsonObject>> ownRequests_;
  qint64 ownSequence_ = 0;
  QTimer flush_;
};

}  // namespace voza
