#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <deque>
#include <vector>

namespace sylvarin::testing {

// An OpenAI-compatible chat endpoint on loopback for the agent program's
// tests: each connection's request is recorded as received (head and body),
// and answered with the next scripted reply as a chunked event stream.
class ScriptedModel : public QObject {
 public:
  struct Reply {
    Reply(int status = 200, std::vector<QJsonObject> events = {}, bool hold = false, QByteArray raw = {})
        : status(status), events(std::move(events)), hold(hold), raw(std::move(raw)) {}
    int status;
    std::vector<QJsonObject> events;  // each one "data:" event
    bool hold;                        // keep the stream open after the events
    QByteArray raw;                   // instead of all of the above: these bytes as the whole answer
  };
  struct Request {
    QList<QByteArray> head;  // request line, then header lines
    QJsonObject body;
    bool closedByClient = false;
  };

  ScriptedModel();
  QString baseUrl() const;
  void script(Reply reply) { replies_.push_back(std::move(reply)); }
  const std::vector<Request>& requests() const { return requests_; }
  // Drops the connection of every reply that is held open (a cut stream).
  void cutHeld();

  static QJsonObject text(const QString& delta);
  static QJsonObject toolCall(int index, const QString& id, const QString& name, const QString& arguments);
  static QJsonObject finish(const QString& reason);

 private:
  void accept();
  void readable(QTcpSocket* socket);

  QTcpServer server_;
  std::deque<Reply> replies_;
  std::vector<Request> requests_;
  std::map<QTcpSocket*, QByteArray> input_;
  std::vector<QPointer<QTcpSocket>> held_;
};

}  // namespace sylvarin::testing
