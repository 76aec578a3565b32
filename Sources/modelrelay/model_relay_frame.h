#pragma once

#include "modelrelay/model_relay_command.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>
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

class SSHModelConnection;

// The model host behind two SSH hops, with a new relay process for each
// request. No start of the bridge makes it.
struct SSHModelUpstream {
  ModelRelayCommand command;
  QString launcher;  // the runtime launcher
  QString lease;     // the launcher's lease file
};

// One persistent relay process serving the requests one at a time.
struct ConnectionModelUpstream {
  std::shared_ptr<SSHModelConnection> connection;
};

// Where one bridge session's requests go.
using ModelUpstream = std::variant<HTTPModelUpstream, SSHModelUpstream, ConnectionModelUpstream>;

}  // namespace sylvarin
