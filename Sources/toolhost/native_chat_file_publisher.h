#pragma once

#include "toolconnection/vezivud_admission.h"
#include "toolconnection/vezivud_mcp_authority.h"
#include "toolhost/vezivud_tool_client.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;
class QNetworkRequest;

namespace sylvarin {

// Input from the agent that it can repair: refused with a fixed sentence.
// Nothing was saved or run when one is thrown, so the call is answered with
// it and the pass goes on.
class NativeWorkspaceInputError : public std::exception {
 public:
  enum class Case { fileReference, range, tooLarge, other };
  static NativeWorkspaceInputError fileReference() { return NativeWorkspaceInputError(Case::fileReference); }
  static NativeWorkspaceInputError range() { return NativeWorkspaceInputError(Case::range); }
  // A file over `NativeChatFilePublisher::maximumFileBytes`.
  static NativeWorkspaceInputError tooLarge() { return NativeWorkspaceInputError(Case::tooLarge); }
  // Any other repairable input, with the sentence that tells how.
  static NativeWorkspaceInputError sentence(const QString& text) {
    NativeWorkspaceInputError error(Case::other);
    error.text_ = text.toStdString();
    return error;
  }

  Case kind() const { return kind_; }
  QString message() const { return QString::fromUtf8(what()); }
  const char* what() const noexcept override;

 private:
  explicit NativeWorkspaceInputError(Case kind) : kind_(kind) {}
  Case kind_;
  std::string text_;
};

// Turning an agent-given path into a path inside the workspace.
namespace NativeWorkspaceFileReference {
// An absolute path, or one relative to the workspace, with "." and ".."
// removed textually (links are not resolved); nothing unless it lies inside
// the workspace. Empty references and NUL characters resolve to nothing.
std::optional<QString> resolve(const QString& reference, const QString& workspace);
}  // namespace NativeWorkspaceFileReference

// Hands one file of the execution's workspace to the owner's chat: checks the
// call against its own execution, reads the file with a walk that refuses
// links and notices change, writes the intent receipt, makes sure the
// execution still runs, asks the service to prepare the chat file, uploads
// the bytes with one HTTPS PUT to the service's own origin, checks the
// service's record against what was sent and writes the publication receipt.
// The receipts are written once per file id, deterministically, so a repeat
// with the same arguments and contents passes them and a changed one fails.
//
// One per execution, main thread only; one publish at a time (a second one
// that arrives while the first waits is refused). Revoking its admission, or
// either parent, aborts an upload in flight and refuses every later call.
class NativeChatFilePublisher : public std::enable_shared_from_this<NativeChatFilePublisher> {
 public:
  static constexpr qint64 maximumFileBytes = 52428800;
  static constexpr qint64 maximumReplyBytes = 65536;
  static constexpr qint64 maximumReceiptBytes = 16384;
  static constexpr qsizetype maximumNameScalars = 240;
  static constexpr qsizetype maximumMessageScalars = 800;

  // The five characters every upload token begins with, after "Bearer ".
  static QString tokenPrefix();

  // How the publisher reaches the service for uploads: its base URL (an
  // upload goes only to this host and port), the authorities its TLS trusts
  // besides the system's, and for tests a maker of the network manager.
  struct Network {
    QUrl origin;
    QList<QSslCertificate> trustedCertificates;
    std::function<QNetworkAccessManager*()> makeNetwork;
  };

  // How the workspace's volume is watched while a file is read from it: how
  // long the read may wait for the volume, and what is done with a volume
  // that did not answer in that time (the assembly attaches it again). The
  // model is then told to publish once more in a moment.
  struct VolumeWatch {
    std::function<std::chrono::milliseconds()> answerLimit;
    std::function<void(const QString& workspace)> unanswering;
  };
  // A read waits this long when no watch says otherwise.
  static constexpr std::chrono::milliseconds defaultVolumeAnswerLimit = std::chrono::seconds(15);

  // Throws VezivudMCPError::invalidResponse unless `id` is a UUID (either
  // case), `lease` 64 ASCII hexadecimal digits and both folders file URLs.
  // The publisher's admission is a new child of `admission` and of the
  // authority's revocation token.
  static std::shared_ptr<NativeChatFilePublisher> make(std::shared_ptr<VezivudToolClient> client,
                                                       VezivudMCPAuthority authority,
                                                       std::shared_ptr<VezivudAdmission> admission,
                                                       const QUrl& workspace, const QUrl& receipts, QString id,
                                                       QString lease, Network network);
  ~NativeChatFilePublisher();
  NativeChatFilePublisher(const NativeChatFilePublisher&) = delete;
  NativeChatFilePublisher& operator=(const NativeChatFilePublisher&) = delete;

  // The tool call's arguments (id, lease, file_id, local_path, optional name
  // and message); returns {"published": true, "file": the service's record}.
  // Errors: VezivudMCPError (invalidResponse, accountChanged, reconnect),
  // NativeWorkspaceInputError::fileReference, the workspace's protection
  // refusal, and file-system, JSON and transport errors unchanged.
  QCoro::Task<QJsonObject> publish(QJsonObject arguments);

  // Writes `bytes` once as the receipt at `path`, in a folder made private
  // on the way; an existing receipt counts only when its bytes are the same.
  static void retain(const QByteArray& bytes, const QString& path);
  // The same on a worker, for the caller to await.
  static QCoro::Task<> retainInBackground(QByteArray bytes, QString path);

  void watchVolume(VolumeWatch watch) { volumeWatch_ = std::move(watch); }

  const std::shared_ptr<VezivudAdmission>& admission() const { return admission_; }
  const QString& workspace() const { return workspace_; }
  const QString& receipts() const { return receipts_; }
  bool isBusy() const { return busy_; }

  // The bytes of one regular file of the workspace, opened component by
  // component without following any link: owned by this user, one link, at
  // most 50 MiB, non-empty unless `allowEmpty`, and unchanged while read.
  // A path the agent can correct (missing, through a link, not a regular
  // file with one link, empty where that is refused) throws
  // NativeWorkspaceInputError::fileReference, a file over 50 MiB
  // NativeWorkspaceInputError::tooLarge; other failures throw
  // VezivudMCPError::invalidResponse, and a protected workspace its own
  // refusal. Blocking: call it off the main thread.
  static QByteArray read(const QString& path, const QString& workspace, bool allowEmpty);

 private:
  NativeChatFilePublisher(std::shared_ptr<VezivudToolClient> client, VezivudMCPAuthority authority,
                          std::shared_ptr<VezivudAdmission> admission, QString workspace, QString receipts, QString id,
                          QString lease, Network network);

  QCoro::Task<> status();
  QCoro::Task<QJsonObject> upload(QNetworkRequest request, QByteArray body, QString identity, QString name,
                                  qint64 size, QString checksum);
  QJsonObject verify(const QJsonObject& reply, const QString& identity, const QString& name, qint64 size,
                     const QString& checksum) const;
  void checkUploadTarget(const QJsonObject& reply, const QString& fileID) const;

  std::shared_ptr<VezivudToolClient> client_;
  VezivudMCPAuthority authority_;
  std::shared_ptr<VezivudAdmission> admission_;
  QString workspace_;
  QString receipts_;
  QString id_;
  QString lease_;
  QUrl origin_;
  QList<QSslCertificate> trustedCertificates_;
  QNetworkAccessManager* network_ = nullptr;
  VolumeWatch volumeWatch_;
  bool busy_ = false;
};

}  // namespace sylvarin
