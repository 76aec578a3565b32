/*
 * Takes one HTTP request per connection, records it and answers from the front of a queue of
 * replies, or with a 502 when the queue is empty. Bytes gather per socket until the whole request
 * is in, so parsing starts afresh on each arrival. A reply has to be queued before the request it
 * answers is complete. Sockets of held replies stay open in a shared list until they are cut
 * together.
 */
#include "scripted_model.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace sylvarin::testing {

// Port 0 lets the system pick a free port, which baseUrl() reads back, so several servers can run
// at once.
ScriptedModel::ScriptedModel() {
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, this, [this] { accept(); });
}

QString ScriptedModel::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/v1").arg(server_.serverPort()); }

QJsonObject ScriptedModel::text(const QString& delta) {
  return QJsonObject{{QStringLiteral("choices"),
                      QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                             {QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), delta}}}}}}};
}

QJsonObject ScriptedModel::toolCall(int index, const QString& id, const QString& name, const QString& arguments) {
  QJsonObject call{{QStringLiteral("index"), index},
                   {QStringLiteral("type"), QStringLiteral("function")},
                   {QStringLiteral("function"), QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}}}};
  // An empty id leaves the key out, as in the later deltas of a streamed call, which are joined by
  // index alone.
  if (!id.isEmpty()) call.insert(QStringLiteral("id"), id);
  return QJsonObject{{QStringLiteral("choices"),
                      QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                             {QStringLiteral("delta"), QJsonObject{{QStringLiteral("tool_calls"), QJsonArray{call}}}}}}}};
}

QJsonObject ScriptedModel::finish(const QString& reason) {
  return QJsonObject{{QStringLiteral("choices"), QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                                                        {QStringLiteral("delta"), QJsonObject()},
                                                                        {QStringLiteral("finish_reason"), reason}}}}};
}

void ScriptedModel::accept() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    socket->setParent(this);
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readable(socket); });
  }
}

void ScriptedModel::readable(QTcpSocket* socket) {
  QByteArray& input = input_[socket];
  input += socket->readAll();
  const qsizetype end = input.indexOf("\r\n\r\n");
  if (end < 0) return;
  Request request;
  request.head = input.left(end).split('\n');
  for (QByteArray& line : request.head) line = line.trimmed();
  qsizetype length = 0;
  for (const QByteArray& line : request.head) {
    if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
  }
  // Head and body may arrive apart: with the blank line at offset 100 and a length of 50, nothing
  // is answered before 154 bytes are in.
  if (input.size() < end + 4 + length) return;
  request.body = QJsonDocument::fromJson(input.mid(end + 4, length)).object();
  // This ends the life of the input reference, so the body has to be copied out first.
  input_.erase(socket);
  QObject::disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
  const std::size_t index = requests_.size();
  requests_.push_back(request);
  // The index stays valid when requests_ grows, whereas a reference into the vector could dangle.
  QObject::connect(socket, &QTcpSocket::disconnected, this, [this, index] { requests_[index].closedByClient = true; });

  Reply reply = replies_.empty() ? Reply{502, {}, false} : replies_.front();
  if (!replies_.empty()) replies_.pop_front();
  if (!reply.raw.isEmpty()) {
    socket->write(reply.raw);
    if (reply.hold) {
      held_.push_back(socket);
    } else {
      socket->disconnectFromHost();
    }
    return;
  }
  if (reply.status != 200) {
    socket->write("HTTP/1.1 502 Model unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
    return;
  }
  QByteArray out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Chunk sizes are written in hexadecimal: the 14 bytes of the [DONE] event are announced as e.
  auto chunk = [&out](const QByteArray& data) { out += QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n"; };
  for (const QJsonObject& event : reply.events) chunk("data: " + QJsonDocument(event).toJson(QJsonDocument::Compact) + "\n\n");
  // A held stream gets neither the end event nor the zero-length chunk, so the client sees it as
  // unfinished.
  if (!reply.hold) {
    chunk("data: [DONE]\n\n");
    out += "0\r\n\r\n";
  }
  socket->write(out);
  if (!reply.hold) socket->disconnectFromHost();
  if (reply.hold) held_.push_back(socket);
}

void ScriptedModel::cutHeld() {
  // The list is emptied before any socket is aborted, and a socket deleted meanwhile reads as
  // null.
  for (const QPointer<QTcpSocket>& socket : std::exchange(held_, {}))
    if (socket) socket->abort();
}

}  // namespace sylvarin::testing
