#pragma once

#include "event_stream.h"
#include "time_limits.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <map>
#include <vector>

namespace voza {

// One chat completion through the program's network manager, read as it
// comes: an event stream of deltas, or (from a service that ignores
// "stream") one JSON completion. The provider's refusals and in-stream
// errors end it as failed with the provider's own message; so do the
// program's time limits, with a sentence that names them. `finished` tells
// the end, once.
class ChatRequest : public QObject {
  Q_OBJECT

 public:
  struct ToolCall {
    QString id;
    QString name;
    QString arguments;
  };
  // Bounds of one answer, whatever its form.
  static constexpr qint64 maximumAnswerBytes = qint64(64) << 20;
  static constexpr qsizetype maximumToolCalls = 256;
  // The longest provider message passed on, in characters.
  static constexpr qsizetype maximumMessage = 500;

  ChatRequest(QNetworkAccessManager* network, QUrl base, QString key, QByteArray body, Limits limits,
              QObject* parent = nullptr);
  ~ChatRequest() override;
  void start();
  // Closes the connection at once (the bridge sees the request cancelled).
  void abort();

  bool failed() const { return failed_; }
  // Why it failed, as one sentence for the owner.
  QString error() const { return error_; }
  QString content() const { return content_; }
  bool hasContent() const { return hasContent_; }
  QString finishReason() const { return finishReason_; }
  const std::vector<ToolCall>& toolCalls() const { return toolCalls_; }

 signals:
  void text(const QString& delta);
  void finished();

 private:
  enum class Phase { connecting, waiting, reading };
  enum class Form { unknown, events, json, refusal };

  void onRequestSent();
  void onReadable();
  void onFinished();
  void onDeadline();
  void arm(Phase phase);
  void head();
  void events(QByteArrayView bytes);
  void event(const QByteArray& data);
  void completion(const QByteArray& body);
  void toolCallDelta(const QJsonObject& call);
  void streamText(const QString& delta);
  void fail(const QString& error);
  void finish(bool failed);
  QString providerMessage(const QJsonObject& answer) const;

  QPointer<QNetworkAccessManager> network_;
  QUrl base_;
  QString key_;
  QByteArray body_;
  Limits limits_;
  QPointer<QNetworkReply> reply_;
  QTimer deadline_;
  Phase phase_ = Phase::connecting;
  Form form_ = Form::unknown;
  int status_ = 0;
  qint64 received_ = 0;
  QByteArray whole_;  // a JSON completion or a refusal's body, read whole
  EventStream stream_;
  bool failed_ = false;
  bool ended_ = false;
  bool sawDone_ = false;
  QString error_;
  QString content_;
  QString heldHalf_;  // a streamed first half of a pair, not yet shown
  bool hasContent_ = false;
  QString finishReason_;
  std::vector<ToolCall> toolCalls_;
  std::map<qint64, std::size_t> callsByIndex_;
  std::map<QString, std::size_t> callsById_;
};

}  // namespace voza
