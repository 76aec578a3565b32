#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <variant>

namespace sylvarin {

// One event of an upstream's reply. Every upstream keeps this order: at most
// one `headers`, first; then non-empty `bytes`; then one `finished`; then the
// end of the stream.
struct ModelRelayFrame {
  enum class Kind { headers, bytes, finished };

  Kind kind = Kind::finished;
  qint64 status = 0;     // headers
  QString contentType;   // headers
  QByteArray data;       // bytes

  static ModelRelayFrame headers(qint64 status, const QString& contentType) {
    return ModelRelayFrame{Kind::headers, status, contentType, {}};
  }
  static ModelRelayFrame bytes(const QByteArray& data) { return ModelRelayFrame{Kind::bytes, 0, {}, data}; }
  static ModelRelayFrame finished() { return ModelRelayFrame{}; }
};

// An OpenAI-compatible HTTPS service, reached directly with the owner's key.
struct HTTPModelUpstream {
  QUrl base;
  QString key;
  QString model;
};

// Where one bridge session's requests go. The relay-process cases join this
// variant as further alternatives.
using ModelUpstream = std::variant<HTTPModelUpstream>;

}  // namespace sylvarin
