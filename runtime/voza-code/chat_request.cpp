#include "chat_request.h"

#include "lone_surrogates.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace voza {

namespace {

const QString kFailed = QStringLiteral("Model request failed.");
const QString kUnreadable = QStringLiteral("The model service sent an answer this program cannot read.");
const QString kTooLarge = QStringLiteral("The model service sent an answer larger than this program accepts.");
// The most of a refusal's body read for its message.
constexpr qsizetype kMaximumRefusalBytes = 64 * 1024;

QString compactJson(const QJsonValue& value) {
  if (value.isObject()) return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
  if (value.isArray()) return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
  return QString();
}

std::optional<qint64> wholeNumber(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (!(number >= 0 && number <= 9007199254740991.0) || std::floor(number) != number) return std::nullopt;
  return qint64(number);
}

// The request body, handed to Qt once. Qt's HTTP client silently sends a
// request again on a new connection when the server closes the first
// without a byte of answer, and repeats the body after a 307 or 308. For a
// chat completion neither is right: the model bridge cuts a turn that way
// when the owner steers it, and the replayed history would lack what came
// after the cut; a redirect ends the request as failed anyway. Refusing the
// rewind makes Qt end the reply with an error instead.
class OnceSentBody final : public QIODevice {
 public:
  OnceSentBody(QByteArray body, QObject* parent) : QIODevice(parent), body_(std::move(body)) {
    open(ReadOnly | Unbuffered);
  }

  bool isSequential() const override { return false; }
  qint64 size() const override { return body_.size(); }
  bool seek(qint64 position) override {
    if (position < read_ || position > body_.size()) return false;
    if (!QIODevice::seek(position)) return false;
    at_ = read_ = position;
    return true;
  }
  bool reset() override { return seek(0); }

 protected:
  qint64 readData(char* data, qint64 maximum) override {
    const qint64 count = std::min(maximum, qint64(body_.size()) - at_);
    if (count <= 0) return 0;
    std::memcpy(data, body_.constData() + at_, size_t(count));
    at_ = read_ = at_ + count;
    return count;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  const QByteArray body_;
  qint64 at_ = 0;
  qint64 read_ = 0;  // the furthest byte handed to Qt: no rewind behind it
};

}  // namespace

ChatRequest::ChatRequest(QNetworkAccessManager* network, QUrl base, QString key, QByteArray body, Limits limits,
                         QObject* parent)
    : QObject(parent),
      network_(network),
      base_(std::move(base)),
      key_(std::move(key)),
      body_(std::move(body)),
      limits_(limits) {
  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, &ChatRequest::onDeadline);
}

ChatRequest::~ChatRequest() {
  if (reply_) {
    reply_->disconnect(this);
    reply_->abort();
    reply_->deleteLater();
  }
}

void ChatRequest::start() {
  if (!network_) {
    fail(kFailed);
    return;
  }
  QUrl url = base_;
  QString path = url.path();
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  url.setPath(path + QStringLiteral("/chat/completions"));
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("voza-code/0.1"));
  request.setRawHeader("Authorization", "Bearer " + key_.toUtf8());
  request.setRawHeader("Accept", "text/event-stream, application/json");
  // A plain connection carries this one request (the model bridge takes one
  // per connection); over TLS the manager may speak HTTP/2, which has no
  // such header.
  if (url.scheme() != QStringLiteral("https")) request.setRawHeader("Connection", "close");
  // The key goes to the configured origin only.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setHeader(QNetworkRequest::ContentLengthHeader, body_.size());
  auto* body = new OnceSentBody(body_, this);
  reply_ = network_->post(request, body);
  // Lives as long as the reply that reads it.
  body->setParent(reply_);
  connect(reply_, &QNetworkReply::encrypted, this, &ChatRequest::onRequestSent);
  connect(reply_, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
    if (sent > 0) onRequestSent();
  });
  connect(reply_, &QNetworkReply::requestSent, this, &ChatRequest::onRequestSent);
  connect(reply_, &QNetworkReply::metaDataChanged, this, &ChatRequest::head);
  connect(reply_, &QNetworkReply::readyRead, this, &ChatRequest::onReadable);
  connect(reply_, &QNetworkReply::finished, this, &ChatRequest::onFinished);
  arm(Phase::connecting);
}

void ChatRequest::abort() { fail(kFailed); }

void ChatRequest::arm(Phase phase) {
  phase_ = phase;
  switch (phase) {
    case Phase::connecting:
      deadline_.start(std::chrono::milliseconds(limits_.connectMs));
      break;
    case Phase::waiting:
      deadline_.start(std::chrono::milliseconds(limits_.firstByteMs));
      break;
    case Phase::reading:
      deadline_.start(std::chrono::milliseconds(limits_.idleMs));
      break;
  }
}

void ChatRequest::onRequestSent() {
  // Each part of the request that goes out shows the connection alive; the
  // wait for the answer counts from the last one.
  if (!ended_ && phase_ != Phase::reading) arm(Phase::waiting);
}

void ChatRequest::onDeadline() {
  switch (phase_) {
    case Phase::connecting:
      fail(QStringLiteral("The model service did not take the request within %1.").arg(seconds(limits_.connectMs)));
      break;
    case Phase::waiting:
      fail(QStringLiteral("The model service did not begin its answer within %1.").arg(seconds(limits_.firstByteMs)));
      break;
    case Phase::reading:
      fail(QStringLiteral("The model service sent nothing more for %1.").arg(seconds(limits_.idleMs)));
      break;
  }
}

void ChatRequest::head() {
  if (ended_ || form_ != Form::unknown || !reply_) return;
  const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return;
  status_ = status.toInt();
  arm(Phase::reading);
  const QString type = reply_->header(QNetworkRequest::ContentTypeHeader).toString();
  const QString media = type.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
  if (status_ < 200 || status_ > 299) {
    form_ = Form::refusal;
  } else if (media == QStringLiteral("application/json")) {
    form_ = Form::json;
  } else {
    form_ = Form::events;
  }
}

void ChatRequest::onReadable() {
  if (ended_ || !reply_) return;
  head();
  const QByteArray bytes = reply_->readAll();
  if (bytes.isEmpty()) return;
  received_ += bytes.size();
  if (received_ > maximumAnswerBytes) {
    fail(kTooLarge);
    return;
  }
  arm(Phase::reading);
  switch (form_) {
    case Form::events:
      events(bytes);
      break;
    case Form::json:
      whole_ += bytes;
      break;
    case Form::refusal:
      if (whole_.size() < kMaximumRefusalBytes) whole_ += bytes.first(std::min(bytes.size(), kMaximumRefusalBytes - whole_.size()));
      break;
    case Form::unknown:
      break;
  }
}

void ChatRequest::onFinished() {
  if (ended_ || !reply_) return;
  onReadable();
  if (ended_) return;
  if (form_ == Form::refusal) {
    const QString message = providerMessage(QJsonDocument::fromJson(whole_).object());
    fail(message.isEmpty() ? QStringLiteral("Model request failed (%1).").arg(status_)
                           : QStringLiteral("Model request failed (%1): %2").arg(status_).arg(message));
    return;
  }
  // After its terminator an event stream is whole, even when the connection
  // then broke before the transfer's own end.
  if (form_ == Form::events && sawDone_) {
    finish(false);
    return;
  }
  if (form_ == Form::unknown || reply_->error() != QNetworkReply::NoError) {
    fail(kFailed);
    return;
  }
  if (form_ == Form::json) {
    completion(whole_);
    if (!ended_) finish(false);
    return;
  }
  // An event stream must end with its terminator or a finish reason; one
  // that stops short is a cut answer.
  if (!sawDone_ && finishReason_.isEmpty()) {
    fail(kFailed);
    return;
  }
  finish(false);
}

void ChatRequest::events(QByteArrayView bytes) {
  std::vector<QByteArray> complete;
  const bool sound = stream_.feed(bytes, complete);
  for (const QByteArray& data : complete) {
    event(data);
    if (ended_) return;
  }
  if (!sound) fail(kTooLarge);
}

void ChatRequest::event(const QByteArray& data) {
  if (data == "[DONE]") {
    sawDone_ = true;
    return;
  }
  QJsonParseError parsed{};
  const QJsonDocument document = QJsonDocument::fromJson(data, &parsed);
  if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
    fail(kUnreadable);
    return;
  }
  const QJsonObject chunk = document.object();
  // Providers report rate limits, overload and overlong contexts inside the
  // stream, after its head said 200.
  if (chunk.contains(QStringLiteral("error"))) {
    const QString message = providerMessage(chunk);
    fail(message.isEmpty() ? QStringLiteral("Model request failed: the model service reported an error.")
                           : QStringLiteral("Model request failed: %1").arg(message));
    return;
  }
  for (const QJsonValue& value : chunk.value(QStringLiteral("choices")).toArray()) {
    const QJsonObject choice = value.toObject();
    const QJsonObject delta = choice.value(QStringLiteral("delta")).toObject();
    const QJsonValue text = delta.value(QStringLiteral("content"));
    if (text.isString()) {
      hasContent_ = true;
      content_ += text.toString();
      streamText(text.toString());
    }
    for (const QJsonValue& call : delta.value(QStringLiteral("tool_calls")).toArray()) {
      toolCallDelta(call.toObject());
      if (ended_) return;
    }
    if (choice.value(QStringLiteral("finish_reason")).isString()) {
      finishReason_ = choice.value(QStringLiteral("finish_reason")).toString();
    }
  }
}

void ChatRequest::completion(const QByteArray& body) {
  QJsonParseError parsed{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
  if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
    fail(kUnreadable);
    return;
  }
  const QJsonObject answer = document.object();
  if (answer.contains(QStringLiteral("error"))) {
    const QString message = providerMessage(answer);
    fail(message.isEmpty() ? QStringLiteral("Model request failed: the model service reported an error.")
                           : QStringLiteral("Model request failed: %1").arg(message));
    return;
  }
  const QJsonObject choice = answer.value(QStringLiteral("choices")).toArray().at(0).toObject();
  const QJsonValue messageValue = choice.value(QStringLiteral("message"));
  if (!messageValue.isObject()) {
    fail(kUnreadable);
    return;
  }
  const QJsonObject message = messageValue.toObject();
  const QJsonValue text = message.value(QStringLiteral("content"));
  if (text.isString()) {
    hasContent_ = true;
    content_ = text.toString();
  } else if (text.isArray()) {
    hasContent_ = true;
    for (const QJsonValue& part : text.toArray()) {
      if (part.toObject().value(QStringLiteral("type")) == QJsonValue(QStringLiteral("text"))) {
        content_ += part.toObject().value(QStringLiteral("text")).toString();
      }
    }
  }
  streamText(content_);
  // Whole calls: keyed by id, each a call of its own.
  for (const QJsonValue& call : message.value(QStringLiteral("tool_calls")).toArray()) {
    QJsonObject whole = call.toObject();
    whole.remove(QStringLiteral("index"));
    toolCallDelta(whole);
    if (ended_) return;
  }
  if (choice.value(QStringLiteral("finish_reason")).isString()) {
    finishReason_ = choice.value(QStringLiteral("finish_reason")).toString();
  }
}

void ChatRequest::streamText(const QString& delta) {
  // A first half at the end waits for its partner in the next delta.
  QString out = heldHalf_ + delta;
  heldHalf_.clear();
  if (!out.isEmpty() && out.back().isHighSurrogate()) {
    heldHalf_ = out.back();
    out.chop(1);
  }
  replaceLoneSurrogates(out);
  if (!out.isEmpty()) emit text(out);
}

void ChatRequest::toolCallDelta(const QJsonObject& call) {
  // Parallel calls arrive as deltas keyed by "index"; some providers send
  // each call whole without one, with an id or with nothing to join on.
  const std::optional<qint64> index = wholeNumber(call.value(QStringLiteral("index")));
  const QJsonValue idValue = call.value(QStringLiteral("id"));
  const QString id = idValue.isString() ? idValue.toString() : QString();
  std::optional<std::size_t> at;
  if (index) {
    if (const auto found = callsByIndex_.find(*index); found != callsByIndex_.end()) at = found->second;
  } else if (!id.isEmpty()) {
    if (const auto found = callsById_.find(id); found != callsById_.end()) at = found->second;
  }
  if (!at) {
    if (qsizetype(toolCalls_.size()) >= maximumToolCalls) {
      fail(kTooLarge);
      return;
    }
    toolCalls_.push_back(ToolCall{});
    at = toolCalls_.size() - 1;
    if (index) callsByIndex_.emplace(*index, *at);
  }
  ToolCall& entry = toolCalls_[*at];
  if (!id.isEmpty() && entry.id.isEmpty()) {
    entry.id = id;
    callsById_.emplace(id, *at);
  }
  const QJsonObject function = call.value(QStringLiteral("function")).toObject();
  const QJsonValue name = function.value(QStringLiteral("name"));
  if (name.isString()) entry.name += name.toString();
  const QJsonValue arguments = function.value(QStringLiteral("arguments"));
  if (arguments.isString()) {
    entry.arguments += arguments.toString();
  } else if (arguments.isObject() || arguments.isArray()) {
    // A few services send the arguments as JSON rather than as its text.
    entry.arguments += compactJson(arguments);
  }
}

QString ChatRequest::providerMessage(const QJsonObject& answer) const {
  // Only the message the provider wrote for people: never its headers or the
  // rest of its body.
  QString text;
  const QJsonValue error = answer.value(QStringLiteral("error"));
  if (error.isObject()) {
    text = error.toObject().value(QStringLiteral("message")).toString();
  } else if (error.isString()) {
    text = error.toString();
  }
  if (text.isEmpty()) text = answer.value(QStringLiteral("message")).toString();
  if (text.isEmpty()) text = answer.value(QStringLiteral("detail")).toString();
  if (!key_.isEmpty()) text.replace(key_, QStringLiteral("[API key]"));
  // The message travels on into the saved conversation, whose strict readers
  // refuse a lone surrogate as the replies' texts would.
  replaceLoneSurrogates(text);
  for (QChar& c : text) {
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
        c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph) {
      c = QLatin1Char(' ');
    }
  }
  text = text.simplified();
  if (text.size() > maximumMessage) {
    qsizetype cut = maximumMessage;
    if (text.at(cut - 1).isHighSurrogate()) --cut;
    text = text.left(cut) + QStringLiteral("…");
  }
  return text;
}

void ChatRequest::fail(const QString& error) {
  if (ended_) return;
  error_ = error;
  finish(true);
}

void ChatRequest::finish(bool failed) {
  if (ended_) return;
  ended_ = true;
  failed_ = failed;
  deadline_.stop();
  if (!failed) {
    // Whole now: each text is repaired once, after its deltas were joined.
    if (!heldHalf_.isEmpty()) emit text(QString(QChar(0xFFFD)));
    heldHalf_.clear();
    replaceLoneSurrogates(content_);
    for (ToolCall& call : toolCalls_) {
      replaceLoneSurrogates(call.id);
      replaceLoneSurrogates(call.name);
      replaceLoneSurrogatesInJson(call.arguments);
    }
  }
  if (reply_) {
    reply_->disconnect(this);
    if (reply_->isRunning()) reply_->abort();
    reply_->deleteLater();
    reply_ = nullptr;
  }
  emit finished();
}

}  // namespace voza
