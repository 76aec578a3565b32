#pragma once

#include "modelrelay/model_context_guard.h"
#include "modelrelay/model_relay_command.h"
#include "platform/clock.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QObject;
class QThread;

namespace sylvarin {

class ModelBridgeCore;
class SSHModelConnection;

// The loopback endpoint and bearer key the agent program uses as its model
// service.
struct LocalModelEndpoint {
  QUrl url;     // http://127.0.0.1:<port>/v1
  QString key;  // standard Base64 of 32 secure random bytes
};

// What a bridge is built with. The defaults are the production ones; tests
// pass a ManualClock, the stand-in provider's CA and their own network
// manager.
struct VextrelBridgeSettings {
  Clock* clock = &Clock::system();
  // Trusted beside the system's CAs and the build's development CA file.
  QList<QSslCertificate> extraCertificates;
  // Makes the bridge's one network manager, on the bridge's thread.
  std::function<QNetworkAccessManager*()> networkFactory;
};

// The agent program's model service: a loopback HTTP/1.1 endpoint speaking
// the OpenAI-compatible protocol (/v1/models, /v1/chat/completions) for the
// callers that present this bridge's bearer key. Requests wait their turn at
// the session's gate, chat completions pass the context guard, and each goes
// byte for byte to the upstream, its reply streamed back in chunks.
//
// The bridge owns one thread with its own event loop: its listener, the
// connections, timers, the gate, the forwarding and the HTTPS upstream live
// there, so a busy user interface never stalls a stream and verification never
// runs on the interface's thread. The operations below are called from the
// thread that made the bridge and complete there; the reply preview callback
// runs on the bridge's thread. Started at most once; stop() before the bridge
// is destroyed.
class VextrelBridge {
 public:
  explicit VextrelBridge(VextrelBridgeSettings settings = {});
  ~VextrelBridge();
  VextrelBridge(const VextrelBridge&) = delete;
  VextrelBridge& operator=(const VextrelBridge&) = delete;

  // Starts with an HTTPS upstream. Throws VozaError::invalidConnection
  // (started before, stopping, `root` not a private directory of this user,
  // no listener), std::system_error when `root` cannot be made, or
  // OperationCancelled when stop() came first.
  QCoro::Task<LocalModelEndpoint> start(QUrl base, QString key, QString model, QString root,
                                        std::shared_ptr<ModelContextGuard> context);
  // Starts with the persistent relay: `prepared` when given (it stays the
  // caller's), else a new connection whose lease is `root`/model-relay.lock.
  // Either is asked to open its relay in the background at once. Fails as
  // start() does; a new connection is closed again when the start fails
  // after making it.
  QCoro::Task<LocalModelEndpoint> startConnection(ModelRelayCommand command, QString launcher, QString root,
                                                  std::shared_ptr<ModelContextGuard> context,
                                                  QString diagnostics = {},
                                                  std::shared_ptr<SSHModelConnection> prepared = nullptr);
  // The folder for per-request diagnostics files; empty clears it.
  QCoro::Task<> setDiagnostics(QString folder);
  QCoro::Task<> setReplyPreview(std::function<void(QString)> preview);
  // {"upstream_status", "requested_output_budget"} of the latest request that
  // recorded them.
  QCoro::Task<QMap<QString, qint64>> failureMetadata();
  // Idempotent; every caller completes when the bridge has retired.
  QCoro::Task<> stop();

  // Cuts every request in flight without reporting it to the guard, refuses
  // new connections until resumeGeneration().
  QCoro::Task<> interruptGeneration();
  QCoro::Task<> resumeGeneration();

  // An object living on the bridge's thread (tests move their clock there).
  QObject* threadContext() const;

 private:
  QThread* thread_;
  ModelBridgeCore* core_;
};

}  // namespace sylvarin
