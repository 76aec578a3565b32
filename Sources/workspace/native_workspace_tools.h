#pragma once

#include "workspace/native_command_receipt.h"
#include "workspace/native_workspace_activity.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>

namespace sylvarin {

class NativeWorkspaceCommand;
class VezivudAdmission;

// The three local workspace tools of one execution: reading exact byte ranges
// of a workspace file through a private snapshot, running one owner-approved
// program at most once per command id, and reading a finished command's
// retained output. Calls run on this object's thread one at a time: a call that
// arrives while another waits (for the owner, the service or a command) is
// refused, while retire() may always run.
class NativeWorkspaceTools : public QObject {
  Q_OBJECT

 public:
  using Approve = std::function<QCoro::Task<bool>(NativeCommandApproval)>;
  using Authorize = std::function<QCoro::Task<>()>;

  static constexpr int maximumSnapshots = 32;
  static constexpr qint64 maximumSnapshotBytes = 134217728;
  static constexpr int maximumCommands = 32;
  static constexpr qint64 defaultLimit = 32768;
  static constexpr qint64 maximumLimit = 65536;
  static constexpr qint64 maximumEnvelope = 200000;

  NativeWorkspaceTools(const QString& workspace, const QString& root, QString node, QString launcher,
                       QStringList protectedLocations, QStringList readOnly,
                       std::shared_ptr<VezivudAdmission> admission, Approve approve, Authorize authorize,
                       std::shared_ptr<NativeWorkspaceActivity> activity, QObject* parent = nullptr);
  ~NativeWorkspaceTools() override;

  static QSet<QString> names();
  static QJsonArray definitions();

  QCoro::Task<QJsonObject> call(QString name, QJsonObject arguments);
  QCoro::Task<> retire();

  // The byte range a reading tool asks for: offset (0 when absent, at most
  // `total`) and limit (32768 when absent, 1 to 65536).
  static std::pair<qint64, qint64> range(const QJsonObject& arguments, qint64 total);
  // One range as the agent receives it: UTF-8 text where the bytes are (a
  // character cut at the end is left for the next range), else Base64; cut in
  // half until the tool host's reply envelope fits in 200000 bytes.
  static QJsonObject chunk(const QByteArray& bytes, qint64 offset, qint64 total, const QJsonObject& extra);
  static QString digest(QByteArrayView bytes);

  const QString& workspace() const { return workspace_; }
  const QString& root() const { return root_; }

 private:
  struct Snapshot {
    QString id;
    QString path;
    QString file;
    qint64 size = 0;
    QString sha256;
    quint64 device = 0;
    quint64 inode = 0;
    timespec mtime{};
    timespec ctime{};
  };

  QCoro::Task<QJsonObject> readFile(QJsonObject arguments);
  QJsonObject readRange(const Snapshot& snapshot, const QJsonObject& arguments) const;
  QCoro::Task<QJsonObject> run(QJsonObject arguments, QUuid ticket);
  QJsonObject repeat(const QString& folder, const QJsonObject& intent, const QString& commandId) const;
  QJsonObject output(const QJsonObject& arguments) const;
  void checkAdmission() const;

  QString workspace_;
  QString root_;
  QString node_;
  QString launcher_;
  QStringList protected_;
  QStringList readOnly_;
  std::shared_ptr<VezivudAdmission> admission_;
  Approve approve_;
  Authorize authorize_;
  QHash<QString, Snapshot> snapshots_;
  qint64 snapshotBytes_ = 0;
  QHash<QString, NativeCommandResult> commands_;
  QSet<QString> attemptedCommands_;
  bool busy_ = false;
  std::shared_ptr<NativeWorkspaceActivity> activity_;
  QPointer<NativeWorkspaceCommand> activeCommand_;
};

}  // namespace sylvarin
