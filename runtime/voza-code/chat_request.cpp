#include "chat_request.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSslSocket>

namespace voza {

ChatRequest::ChatRequest(QUrl base, QString key, QByteArray body, QObject* parent)
    : QObject(parent), base_(std::move(base)), key_(std::move(key)), body_(std::move(body)) {}

void ChatRequest::start() {
  const bool tls = base_.scheme() == QStringLiteral("https");
  const int port = base_.port(tls ? 443 : 80);
  if (tls) {
    auto* socket = new QSslSocket(this);
    socket_ = socket;
    connect(socket, &QSslSocket::encrypted, this, &ChatRequest::onConnected);
    socket->connectToHostEncrypted(base_.host(), static_cast<quint16>(port));
  } else {
    socket_ = new QTcpSocket(this);
    connect(socket_, &QTcpSocket::connected, this, &ChatRequest::onConnected);
    socket_->connectToHost(base_.host(), static_cast<quint16>(port));
  }
  connect(socket_, &QTcpSocket::readyRead, this, &ChatRequest::onReadable);
  connect(socket_, &QTcpSocket::disconnected, this, &ChatRequest::onClosed);
  connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
    if (error == QAbstractSocket::RemoteHostClosedError) {
      onClosed();
    } else {
      finish(true);
    }
  });
}

void ChatRequest::abort() {
  if (socket_) socket_->abort();
  finish(true);
}

void ChatRequest::onConnected() {
  QString path = base_.path();
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  path += QStringLiteral("/chat/completions");
  // The authority exactly as the base URL names it.
  QString host = base_.host();
  if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
  if (base_.port() != -1) host += QLatin1Char(':') + QString::number(base_.port());
  QByteArray head;
  head += "POST " + path.toUtf8() + " HTTP/1.1\r\n";
  head += "Host: " + host.toUtf8() + "\r\n";
  head += "Authorization: Bearer " + key_.toUtf8() + "\r\n";
  head += "Content-Type: application/json\r\n";
  head += "Accept: text/event-stream\r\n";
  head += "User-Agent: voza-code/0.1\r\n";
  head += "Connection: close\r\n";
  head += "Content-Length: " + QByteArray::number(body_.size()) + "\r\n\r\n";
  socket_->write(head + body_);
}

void ChatRequest::onReadable() {
  if (ended_ || !socket_) return;
  input_ += socket_->readAll();
  if (!headDone_) {
    if (!parseHead()) return;
  }
  parseBody();
}

bool ChatRequest::parseHead() {
  const qsizetype end = input_.indexOf("\r\n\r\n");
  if (end < 0) return false;
  const QList<QByteArray> lines = input_.left(end).split('\n');
  input_.remove(0, end + 4);
  headDone_ = true;
  const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
  status_ = statusLine.value(1).toInt();
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon < 0) continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "transfer-encoding" && value.toLower().contains("chunked")) chunked_ = true;
    if (name == "content-length") remaining_ = value.toLongLong();
  }
  return true;
}

void ChatRequest::parseBody() {
  if (chunked_) {
    // Whole chunks only; a partial one waits for more bytes.
    for (;;) {
      const qsizetype lineEnd = input_.indexOf("\r\n");
      if (lineEnd < 0) break;
      bool ok = false;
      const qint64 size = input_.left(lineEnd).split(';').value(0).trimmed().toLongLong(&ok, 16);
      if (!ok) {
        finish(true);
        return;
      }
      if (size == 0) {
        if (input_.size() < lineEnd + 4) break;
        bodyDone_ = true;
        input_.clear();
        break;
      }
      if (input_.size() < lineEnd + 2 + size + 2) break;
      stream_ += input_.mid(lineEnd + 2, size);
      input_.remove(0, lineEnd + 2 + size + 2);
    }
  } else {
    stream_ += input_;
    if (remaining_ >= 0) {
      remaining_ -= input_.size();
      if (remaining_ <= 0) bodyDone_ = true;
    }
    input_.clear();
  }
  if (status_ == 200) {
    for (;;) {
      const qsizetype end = stream_.indexOf('\n');
      if (end < 0) break;
      const QByteArray line = stream_.left(end).trimmed();
      stream_.remove(0, end + 1);
      if (line.startsWith("data:")) event(line.mid(5).trimmed());
    }
  }
  if (bodyDone_) finish(status_ != 200 || (!sawDone_ && finishReason_.isEmpty()));
}

void ChatRequest::event(const QByteArray& data) {
  if (data == "[DONE]") {
    sawDone_ = true;
    return;
  }
  const QJsonObject chunk = QJsonDocument::fromJson(data).object();
  const QJsonArray choices = chunk.value(QStringLiteral("choices")).toArray();
  for (const QJsonValue& value : choices) {
    const QJsonObject choice = value.toObject();
    const QJsonObject delta = choice.value(QStringLiteral("delta")).toObject();
    const QJsonValue text = delta.value(QStringLiteral("content"));
    if (text.isString()) {
      hasContent_ = true;
      content_ += text.toString();
      if (!text.toString().isEmpty()) emit this->text(text.toString());
    }
    for (const QJsonValue& callValue : delta.value(QStringLiteral("tool_calls")).toArray()) {
      const QJsonObject call = callValue.toObject();
      const int index = call.value(QStringLiteral("index")).toInt();
      ToolCall& entry = toolCalls_[index];
      if (call.value(QStringLiteral("id")).isString()) entry.id += call.value(QStringLiteral("id")).toString();
      const QJsonObject function = call.value(QStringLiteral("function")).toObject();
      if (function.value(QStringLiteral("name")).isString()) entry.name += function.value(QStringLiteral("name")).toString();
      if (function.value(QStringLiteral("arguments")).isString()) {
        entry.arguments += function.value(QStringLiteral("arguments")).toString();
      }
    }
    if (choice.value(QStringLiteral("finish_reason")).isString()) {
      finishReason_ = choice.value(QStringLiteral("finish_reason")).toString();
    }
  }
}

void ChatRequest::onClosed() {
  if (ended_) return;
  if (socket_) input_ += socket_->readAll();
  if (headDone_ || parseHead()) parseBody();
  if (ended_) return;
  // A reply cut before its end is a failure; one without framing ends here.
  const bool complete = headDone_ && !chunked_ && remaining_ < 0;
  if (complete) {
    bodyDone_ = true;
    finish(status_ != 200 || (!sawDone_ && finishReason_.isEmpty()));
  } else {
    finish(true);
  }
}

void ChatRequest::finish(bool failed) {
  if (ended_) return;
  ended_ = true;
  failed_ = failed;
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
    socket_->deleteLater();
  }
  emit finished();
}

}  // namespace voza
