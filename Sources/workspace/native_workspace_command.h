#pragma once

#include "cloud/sylvarin_error.h"
#include "platform/cancellation_token.h"
#include "workspace/native_command_receipt.h"
#include "workspace/workspace_command_policy.h"
#include "workspace/workspace_isolation.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

class QSocketNotifier;
class QTimer;

namespace sylvarin {

class VezivudAdmission;

// The one judge of what a trustworthy private file is: command and execution
// receipts, captured output, volume records. Both operations are stateless and
// callable from any thread.
//
// One object also runs one approved program inside the account's workspace
// volume: the command launcher proves the volume and starts sylvarin-sandbox
// with the policy's profile, which starts the program. The run captures both
// streams up to a shared budget, stops on its timeout, on revocation of the
// execution's admission and on cancel(), and leaves a receipt folder that
// survives a crash of the application. Lives on the thread that calls run().
class NativeWorkspaceCommand : public QObject {
  Q_OBJECT

 public:
  // The whole file, if PrivateFile::read (the one owner-only reader) takes
  // it: a regular file of this user with one link, no group or other
  // permission bit, at most `maximum` bytes, and exactly as long as it was
  // when checked. Never follows a final symbolic link, never blocks on a
  // FIFO. A missing or refused file throws VozaError::invalidResponse; a
  // failing read(2) throws std::system_error with its error number.
  static QByteArray read(const QString& path, qint64 maximum);

  // Creates `path` exclusively with mode 0600 (whatever the umask), writes all
  // of `data`, and syncs the file and then its directory. Never replaces an
  // existing file or follows a link; a failure leaves what was created in
  // place, so every name is written once. Failures throw
  // VozaError::invalidResponse.
  static void write(QByteArrayView data, const QString& path);

  static constexpr qint64 maximumCapture = 1048576;
  static constexpr double minimumTimeout = 0.01, maximumTimeout = 900.0;
  static constexpr int maximumArguments = 256;
  static constexpr qint64 maximumArgumentBytes = 65536;
  static constexpr qint64 maximumArgumentsBytes = 1048576;

  explicit NativeWorkspaceCommand(QObject* parent = nullptr);
  ~NativeWorkspaceCommand() override;

  // Runs `program` with `arguments` in `policy`'s workspace. `launcher` is the
  // command launcher; the sandbox program beside it is started under the
  // profile. `root` is the receipt folder. Throws before anything is created
  // when a check fails; a stop gives a normal result with review required.
  // The caller keeps this object until the returned task has finished.
  QCoro::Task<NativeCommandResult> run(QString id, QString program, QStringList arguments,
                                       WorkspaceCommandPolicy policy, QString launcher, QString root,
                                       std::shared_ptr<VezivudAdmission> admission, double timeout,
                                       qint64 maximum, CancellationToken cancel = {});

  // Asks for a stop with `reason` ("stopped", "timeout", …); any thread.
  void cancel(const QString& reason);
  // A run was started and has not settled yet.
  bool isRunning() const { return pending_; }

  // How long the pipes may stay open after the launcher has exited, held by
  // something outside its process group, before the run ends without them.
  static constexpr int pipeGraceMilliseconds = 2000;
  // How long the volume may take to answer what a command's start asks of it
  // (its proof, its temporary folder, the hand-over). A volume that has not
  // answered by then is reported ("The local workspace is not answering.")
  // and attached afresh. Tests shorten it.
  static inline std::chrono::milliseconds volumeAnswerLimit = std::chrono::seconds(15);
  // "The local workspace is not answering. …"
  static SylvarinError notAnswering();
  // The spare file in a volume's root whose blocks make room for a command's
  // temporary folder when the volume is full.
  static constexpr const char* spareFileName = ".sylvarin-spare";
  static constexpr qint64 spareFileBytes = 65536;

 signals:
  void settled();

 private:
  struct Mailbox;

  // What the bounded start hands over; given back when the wait gave up.
  struct Staging {
    std::mutex lock;
    bool abandoned = false;
    std::shared_ptr<WorkspaceIsolation> isolation;
    std::unique_ptr<WorkspaceIsolation::CommandLease> lease;
    int input = -1;
    void abandon();
  };
  static bool stage(const std::shared_ptr<Staging>& staging, const QString& workspace, const QString& temporary,
                    const QString& receipt);
  static void makeTemporary(const QString& workspace, const QString& temporary);
  static void returnTemporary(const QString& temporary);
  // Makes the receipt folder and writes the intent (any thread).
  static void prepare(const QString& root, const QByteArray& intent);
  void launch(const QString& program, const QStringList& arguments, const WorkspaceCommandPolicy& policy,
              const QString& launcher, const std::shared_ptr<WorkspaceIsolation>& isolation, double timeout);
  void readStream(bool isError);
  void receive(const QByteArray& chunk, bool isError);
  void endStream(bool isError);
  void launcherExited();
  void stop(const QString& reason);
  void tryFinish();
  void finish();
  QCoro::Task<> record(NativeCommandResult result);
  void fail(std::exception_ptr error);
  void settle();
  void cleanUp();

  std::shared_ptr<Mailbox> mailbox_;
  bool pending_ = false;
  std::optional<NativeCommandResult> result_;
  std::exception_ptr error_;

  pid_t process_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  int err_ = -1;
  QSocketNotifier* outNotifier_ = nullptr;
  QSocketNotifier* errNotifier_ = nullptr;
  QSocketNotifier* exitNotifier_ = nullptr;
  QTimer* timer_ = nullptr;
  QTimer* grace_ = nullptr;
  QByteArray stdout_;
  QByteArray stderr_;
  bool outEnded_ = false;
  bool errEnded_ = false;
  bool exited_ = false;
  bool started_ = false;
  QString reason_;
  QString root_;
  QString id_;
  std::shared_ptr<VezivudAdmission> admission_;
  std::optional<QUuid> observation_;
  qint64 maximum_ = maximumCapture;
  std::exception_ptr pendingError_;
  std::unique_ptr<WorkspaceIsolation::CommandLease> isolationLease_;
  bool launched_ = false;
  bool childRetired_ = false;
  bool finishing_ = false;  // the end's receipts are being written
  int input_ = -1;          // the launcher's standard input until the launch
  QString temporary_;       // the command's temporary folder, given back at the end
};

}  // namespace sylvarin
