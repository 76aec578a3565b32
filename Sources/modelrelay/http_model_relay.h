#pragma once

#include "modelrelay/model_http_frames.h"
#include "modelrelay/model_relay_frame.h"
#include "modelrelay/strict_json.h"
#include "platform/clock.h"
#include "platform/promise.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QString>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace sylvarin {

// One model request sent straight to an OpenAI-compatible HTTPS service with
// the owner's key. It checks the request before anything leaves, sends the
// body byte for byte, follows no redirect, uses no cookie, cache or proxy,
// reports 200 or the service's refusal (4xx, 5xx) with its status,
// bounds every size, and never relays the owner's key back: the longest tail
// of what arrived that begins the key (at most key length - 1 bytes) is held
// until more arrives, so a key split across reads is still caught before any
// byte of it is relayed, while everything else goes on at once.
//
// Speaks HTTP/1.1 itself over one connection (TLS verified against the
// system's authorities plus the trusted ones, and the host's name), on the
// thread it runs on: each event of the service is read and passed on in the
// same pass of that thread's event loop. The request is written once and
// never sent again; a connection whose response allows it is kept for the
// next request by the environment's network manager, and parked for the next
// bridge to the same service when that manager's bridge retires
// (UpstreamConnections).
//
// Lives on the bridge's thread with the bridge's network manager; start at
// most once, cancel at any time.
class HTTPModelRelay : public std::enable_shared_from_this<HTTPModelRelay> {
 public:
  static constexpr qsizetype keyLimit = 4096;
  static constexpr qsizetype bodyLimit = 3 * 1024 * 1024;
  static constexpr qint64 replyLimit = 32 * 1024 * 1024;
  static constexpr qsizetype flushSize = 65'536;
  static constexpr Clock::Duration idleTimeout = std::chrono::seconds(60);
  static constexpr Clock::Duration overallTimeout = std::chrono::seconds(900);

  struct Environment {
    QNetworkAccessManager* network = nullptr;  // the owner of kept connections
    QList<QSslCertificate> trustedCertificates;  // beside the system's
    Clock* clock = nullptr;
  };

  // Checks and starts the request and answers its frame stream. Throws
  // VozaError::invalidConnection (a refused request, or a relay already
  // started or cancelled) or JsonError (a POST body that does not parse).
  ModelHTTPFrames& frames(const HTTPModelUpstream& upstream, const QString& method, const QString& path,
                          const QByteArray& body, const Environment& environment);
  // The same for a body read strictly already: its reading is checked, its
  // bytes are sent.
  ModelHTTPFrames& frames(const HTTPModelUpstream& upstream, const QString& method, const QString& path,
                          const StrictJSONBody& body, const Environment& environment);
  void cancel();
  // Returns once the streaming task ended; at once when it never started.
  QCoro::Task<> waitForRetirement();

  bool started() const { return started_; }
  bool cancelled() const { return cancelled_; }
  // Set before the frames end in failure when a time bound ended the
  // transfer: which one, as a sentence for the owner; empty otherwise.
  const QString& overran() const { return overran_; }

  // The streaming task's state.
  struct Transfer;

 private:
  ModelHTTPFrames& start(const HTTPModelUpstream& upstream, const QString& method, const QString& path,
                         const QByteArray& body, const QJsonDocument* read, const Environment& environment);
  static QCoro::Task<> stream(std::shared_ptr<HTTPModelRelay> relay, std::shared_ptr<Transfer> transfer);
  static QCoro::Task<> watch(std::shared_ptr<Transfer> transfer);
  static QCoro::Task<> flush(std::shared_ptr<HTTPModelRelay> relay, std::shared_ptr<Transfer> transfer, bool final);

  bool started_ = false;
  bool cancelled_ = false;
  bool retired_ = false;
  QString overran_;
  std::shared_ptr<Transfer> transfer_;
  Promise<void> retirement_;
  ModelHTTPFrames channel_;
};

}  // namespace sylvarin
