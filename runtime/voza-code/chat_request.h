#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QUrl>

#include <map>

namespace voza {

// One streamed chat completion over a connection of its own: exactly one
// request per connection, Host, Authorization, Content-Type and
// Content-Length once each, nothing after the body, the reply read to its
// end (chunked to the terminator, or its length, or the close). The deltas
// are assembled as they come; `finished` tells the end.
class ChatRequest : public QObject {
  Q_OBJECT

 public:
  struct ToolCall {
    QString id;
    QString name;
    QString arguments;
  };

  ChatRequest(QUrl base, QString key, QByteArray body, QObject* parent = nullptr);
  void start();
  // Closes the connection at once (the bridge sees the request cancelled).
  void abort();

  bool failed() const { return failed_; }
  int status() const { return status_; }
  QString content() const { return content_; }
  bool hasContent() const { return hasContent_; }
  QString finishReason() const { return finishReason_; }
  const std::map<int, ToolCall>& toolCalls() const { return toolCalls_; }

 signals:
  void text(const QString& delta);
  void finished();

 private:
  void onConnected();
  void onReadable();
  void onClosed();
  void finish(bool failed);
  bool parseHead();
  void parseBody();
  void event(const QByteArray& data);

  QUrl base_;
  QString key_;
  QByteArray body_;
  QPointer<QTcpSocket> socket_;
  QByteArray input_;
  bool headDone_ = false;
  bool chunked_ = false;
  qint64 remaining_ = -1;  // Content-Length left, -1 unknown
  bool bodyDone_ = false;
  QByteArray stream_;      // de-chunked event-stream bytes not yet parsed
  int status_ = 0;
  bool failed_ = false;
  bool ended_ = false;
  bool sawDone_ = false;
  QString content_;
  bool hasContent_ = false;
  QString finishReason_;
  std::map<int, ToolCall> toolCalls_;
};

}  // namespace voza
