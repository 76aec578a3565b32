#pragma once

#include "later.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>

namespace voza {

// One stdio MCP server the client handed over: started here without a shell,
// in this program's process group, with a minimal environment that holds no
// key; newline-delimited JSON-RPC on its standard streams. Its tools are
// discovered in the background (initialize, initialized, every tools/list
// page); the resources status reads the state.
class McpClient : public QObject {
 public:
  enum class State { inProgress, completed, failed };

  struct Reply {
    bool ok = false;
    QJsonObject result;
    bool timedOut = false;  // no answer within the request's bound
  };

  // `requestMs` bounds the handshake and each page of the tool listing.
  McpClient(QString name, QString command, QStringList arguments, qint64 requestMs, QObject* parent = nullptr);
  ~McpClient() override;

  void start();
  // Fails (not ok) when the server ends; times out after `limitMs`, after
  // which a late answer is dropped.
  QCoro::Task<Reply> request(QString method, QJsonObject params, qint64 limitMs);

  const QString& name() const { return name_; }
  const QString& command() const { return command_; }
  const QStringList& arguments() const { return arguments_; }
  State state() const { return state_; }
  // Called once, when the discovery has ended (completed or failed).
  std::function<void()> settled;
  const QJsonArray& tools() const { return tools_; }

 private:
  QCoro::Task<> discover();
  void settle(State state);
  void onOutput();
  void onEnded();
  void send(const QJsonObject& message);

  QString name_;
  QString command_;
  QStringList arguments_;
  qint64 requestMs_;
  QProcess process_;
  QByteArray buffer_;
  qint64 sequence_ = 0;
  std::map<qint64, Later<Reply>> waiting_;
  State state_ = State::inProgress;
  QJsonArray tools_;
  bool ended_ = false;
};

}  // namespace voza
