// The supervised run of one workspace command: the launcher, its pipes and its
// end are watched from this object's thread with socket notifiers, so no part
// of the run blocks or needs a lock of its own.
#include "workspace/native_workspace_command.h"

#include "cloud/background_call.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/detached_thread.h"
#include "platform/gui_thread_disk.h"
#include "platform/private_directory.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_admission.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolconnection/vezivud_mcp_result.h"
#include "workspace/workspace_locations.h"
#include "workspace/workspace_volume_store.h"

#include <QCoroSignal>
#include <QPointer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace sylvarin {

namespace {

SylvarinError unavailable() {
  return SylvarinError::message(
      QStringLiteral("The local workspace is unavailable. Reconnect it before running commands."));
}

SylvarinError full() {
  return SylvarinError::message(
      QStringLiteral("The workspace is full. Remove files from it, then run the command again."));
}

bool isExecutableFile(const QString& path) {
  struct stat st {};
  const QByteArray native = QFile::encodeName(path);
  return ::stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(native.constData(), X_OK) == 0;
}

bool inside(const QString& path, const QString& folder) {
  return path == folder || path.startsWith(folder.endsWith(u'/') ? folder : folder + u'/');
}

int openPidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

SylvarinError NativeWorkspaceCommand::notAnswering() {
  return SylvarinError::message(
      QStringLiteral("The local workspace is not answering. Sylvarin is attaching it again; try the command once "
                     "more in a moment."));
}

// Lets any thread (an admission's revocation, a caller's cancel) post a stop to
// the command's own thread, and nothing once the command is gone.
struct NativeWorkspaceCommand::Mailbox {
  std::mutex lock;
  NativeWorkspaceCommand* target = nullptr;

  void post(const QString& reason) {
    std::lock_guard guard(lock);
    if (!target) return;
    NativeWorkspaceCommand* command = target;
    QMetaObject::invokeMethod(command, [command, reason] { command->stop(reason); }, Qt::QueuedConnection);
  }
};

NativeWorkspaceCommand::NativeWorkspaceCommand(QObject* parent)
    : QObject(parent), mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->target = this;
}

NativeWorkspaceCommand::~NativeWorkspaceCommand() {
  {
    std::lock_guard guard(mailbox_->lock);
    mailbox_->target = nullptr;
  }
  if (admission_ && observation_) admission_->removeObserver(*observation_);
  closeFd(out_);
  closeFd(err_);
  closeFd(pidfd_);
}

void NativeWorkspaceCommand::cancel(const QString& reason) { mailbox_->post(reason); }

QCoro::Task<NativeCommandResult> NativeWorkspaceCommand::run(QString id, QString program, QStringList arguments,
                                                             WorkspaceCommandPolicy policy, QString launcher,
                                                             QString root, std::shared_ptr<VezivudAdmission> admission,
                                                             double timeout, qint64 maximum,
                                                             CancellationToken cancel) {
  // Checks before anything is created.
  if (!isStrictUuid(id)) throw VozaError::invalidConnection();
  if (arguments.size() > maximumArguments) throw VozaError::invalidConnection();
  qint64 total = 0;
  for (const QString& argument : arguments) {
    const qint64 bytes = argument.toUtf8().size();
    total += bytes;
    if (bytes > maximumArgumentBytes || argument.contains(QChar(0))) throw VozaError::invalidConnection();
  }
  if (total > maximumArgumentsBytes) throw VozaError::invalidConnection();
  if (maximum < 1 || maximum > maximumCapture) throw VozaError::invalidConnection();
  if (!isExecutableFile(launcher)) throw VozaError::invalidConnection();
  const QString receipt = WorkspaceLocations::resolve(root);
  if (!receipt.startsWith(u'/') || inside(receipt, policy.workspace()) || inside(policy.workspace(), receipt)) {
    throw VozaError::invalidConnection();
  }
  if (std::none_of(policy.protectedLocations().begin(), policy.protectedLocations().end(),
                   [&](const QString& location) { return inside(receipt, location); })) {
    throw VozaError::invalidConnection();
  }
  if (policy.program(program) != WorkspaceLocations::resolve(program)) throw VozaError::invalidConnection();
  cancel.throwIfCancelled();
  if (started_ || !reason_.isEmpty()) throw VozaError::invalidConnection();

  // Everything that asks the volume goes to a worker, and is given a bound:
  // a daemon that does not answer would otherwise hold this thread (and the
  // window) for as long as it does not.
  const QString workspace = policy.workspace();
  const QString temporary = policy.temporary();
  auto staging = std::make_shared<Staging>();
  auto stagingWork = [staging, workspace, temporary, receipt] { return stage(staging, workspace, temporary, receipt); };
  QCoro::Task<std::optional<bool>> staged = callInBackgroundWithin(std::move(stagingWork), volumeAnswerLimit);
  const std::optional<bool> answered = co_await std::move(staged);
  if (!answered) {
    staging->abandon();
    WorkspaceVolumeStore::reattachUnanswering(workspace);
    throw notAnswering();
  }
  std::shared_ptr<WorkspaceIsolation> isolation = staging->isolation;

  started_ = true;
  pending_ = true;
  id_ = id;
  root_ = receipt;
  maximum_ = maximum;
  admission_ = std::move(admission);
  isolationLease_ = std::move(staging->lease);
  input_ = std::exchange(staging->input, -1);
  temporary_ = temporary;
  try {
    admission_->withLock([](bool active) {
      if (!active) throw VezivudMCPError::accountChanged();
    });
    // The receipt's folder and its intent (up to a few MiB of arguments)
    // are made durable off this thread, before anything is started.
    const QByteArray intent = NativeCommandReceipt::encode(NativeCommandReceipt::intent(
        arguments, WorkspaceIsolation::bootSession(), id_, maximum_, policy.program(program),
        std::clamp(timeout, minimumTimeout, maximumTimeout), policy.workspace()));
    QCoro::Task<> preparing = callInBackground([receipt, intent] { prepare(receipt, intent); });
    co_await std::move(preparing);
    launch(policy.program(program), arguments, policy, launcher, isolation, timeout);
  } catch (...) {
    fail(std::current_exception());
  }
  if (pending_) co_await qCoro(this, &NativeWorkspaceCommand::settled);
  if (error_) std::rethrow_exception(error_);
  co_return *result_;
}

void NativeWorkspaceCommand::Staging::abandon() {
  std::lock_guard guard(lock);
  abandoned = true;
  if (lease) lease->release();
  lease.reset();
  closeFd(input);
}

// On a worker, with a bound on how long it may take: the proof of the volume
// (with the root's mode put back), the lease, the command's temporary folder
// and the launcher's hand-over. A late outcome of an abandoned stage gives
// its lease and descriptor back.
bool NativeWorkspaceCommand::stage(const std::shared_ptr<Staging>& staging, const QString& workspace,
                                   const QString& temporary, const QString& receipt) {
  const std::shared_ptr<WorkspaceIsolation> isolation = WorkspaceIsolation::require(workspace);
  if (!receipt.startsWith(isolation->authorityRoot() + QStringLiteral("/WorkspaceRuns/"))) throw unavailable();
  std::unique_ptr<WorkspaceIsolation::CommandLease> lease = isolation->commandLease();
  int input = -1;
  try {
    makeTemporary(workspace, temporary);
    input = isolation->supervisorInput();
  } catch (...) {
    lease->release();
    throw;
  }
  std::lock_guard guard(staging->lock);
  if (staging->abandoned) {
    lease->release();
    closeFd(input);
    return false;
  }
  staging->isolation = isolation;
  staging->lease = std::move(lease);
  staging->input = input;
  return true;
}

// A command's temporary folder needs blocks of the volume, and a full volume
// has none (fuse2fs also keeps a few back for itself, and refuses even a
// rename without them): the one command that would clean it could never
// start. A spare file kept in the volume's root holds a few blocks back;
// removing it (which needs none) makes the room the folder needs. It is made
// again by the next command that finds room.
void NativeWorkspaceCommand::makeTemporary(const QString& workspace, const QString& temporary) {
  const QByteArray path = QFile::encodeName(temporary);
  const QByteArray spare = QFile::encodeName(workspace + u'/' + QLatin1String(spareFileName));
  if (::mkdir(path.constData(), 0700) != 0) {
    const int error = errno;
    if (error == ENOENT) {
      makePrivateDirectories(temporary);
      return;
    }
    if (error != ENOSPC && error != EDQUOT) throw std::system_error(error, std::generic_category(), "mkdir");
    if (::unlink(spare.constData()) != 0 || ::mkdir(path.constData(), 0700) != 0) throw full();
    return;
  }
  // No spare (the first command, or the last one used it or removed it):
  // made now, while there is room. A spare that does not fit is not needed
  // yet; what was written of it stays.
  const int fd = ::open(spare.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const QByteArray zeros(qsizetype(spareFileBytes), '\0');
  qsizetype written = 0;
  while (written < zeros.size()) {
    const ssize_t n = ::write(fd, zeros.constData() + written, size_t(zeros.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += n;
  }
  ::close(fd);
}

// After the run, off this thread: an emptied temporary folder goes; one that
// still holds the command's files is left to the workspace.
void NativeWorkspaceCommand::returnTemporary(const QString& temporary) {
  ::rmdir(QFile::encodeName(temporary).constData());
}

// On a worker, awaited before the launch.
void NativeWorkspaceCommand::prepare(const QString& root, const QByteArray& intent) {
  makePrivateDirectories(root);
  struct stat st {};
  if (::lstat(QFile::encodeName(root).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    throw VozaError::invalidConnection();
  }
  write(intent, root + QStringLiteral("/intent.json"));
}

void NativeWorkspaceCommand::launch(const QString& program, const QStringList& arguments,
                                    const WorkspaceCommandPolicy& policy, const QString& launcher,
                                    const std::shared_ptr<WorkspaceIsolation>& isolation, double timeout) {
  const double clamped = std::clamp(timeout, minimumTimeout, maximumTimeout);

  // The launcher's command line: its own options, then the sandbox with the
  // profile, the program and its arguments.
  const QString sandbox = QFileInfo(launcher).absolutePath() + QStringLiteral("/sylvarin-sandbox");
  const WorkspaceVolumeProof& proof = isolation->proof();
  QStringList argv{launcher,
                   QStringLiteral("--owner-pid"),
                   QString::number(::getpid()),
                   QStringLiteral("--status-file"),
                   root_ + QStringLiteral("/status.json"),
                   QStringLiteral("--workspace"),
                   isolation->workspace(),
                   QStringLiteral("--uuid"),
                   proof.uuid,
                   QStringLiteral("--capacity"),
                   QString::number(proof.capacityBytes),
                   QStringLiteral("--covered-dev"),
                   QString::number(isolation->covered().device()),
                   QStringLiteral("--covered-ino"),
                   QString::number(isolation->covered().inode()),
                   QStringLiteral("--"),
                   sandbox,
                   QStringLiteral("-p"),
                   policy.profile(false),
                   program};
  argv += arguments;
  std::vector<QByteArray> argvBytes;
  for (const QString& a : argv) argvBytes.push_back(QFile::encodeName(a));
  std::vector<char*> argvPointers;
  for (QByteArray& a : argvBytes) argvPointers.push_back(a.data());
  argvPointers.push_back(nullptr);

  std::vector<QByteArray> envBytes{
      "PATH=" + QFile::encodeName(QFileInfo(policy.node()).absolutePath()) + ":/usr/bin:/bin",
      "HOME=" + QFile::encodeName(isolation->workspace()), "TMPDIR=" + QFile::encodeName(policy.temporary()),
      "LANG=en_US.UTF-8"};
  std::vector<char*> envPointers;
  for (QByteArray& e : envBytes) envPointers.push_back(e.data());
  envPointers.push_back(nullptr);

  int input = std::exchange(input_, -1);
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  struct Guard {
    int* fds[5];
    ~Guard() {
      for (int* fd : fds) closeFd(*fd);
    }
  } guard{{&input, &outPipe[1], &errPipe[1], &outPipe[0], &errPipe[0]}};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK) != 0 || ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK) != 0) {
    throw VozaError::invalidConnection();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // No chdir here: the spawn waits for its child, and a chdir into a volume
  // whose daemon does not answer would hold this thread. The launcher enters
  // the proven root through its descriptor before it starts anything.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The launcher starts with its stop signals blocked and unblocks them once
  // its handlers are in place, so an early stop is never lost.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  posix_spawnattr_setsigmask(&attributes, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The launcher leads its own process group from its first instruction, so
  // an empty group later proves that nothing it started is left.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  out_ = outPipe[0];
  err_ = errPipe[0];
  outPipe[0] = errPipe[0] = -1;
  outNotifier_ = new QSocketNotifier(out_, QSocketNotifier::Read, this);
  errNotifier_ = new QSocketNotifier(err_, QSocketNotifier::Read, this);
  connect(outNotifier_, &QSocketNotifier::activated, this, [this] { readStream(false); });
  connect(errNotifier_, &QSocketNotifier::activated, this, [this] { readStream(true); });

  std::shared_ptr<Mailbox> mailbox = mailbox_;
  observation_ = admission_->observe([mailbox] { mailbox->post(QStringLiteral("stopped")); });
  if (!observation_) stop(QStringLiteral("stopped"));

  int spawned = 0;
  admission_->withLock([&](bool active) {
    if (!active) {
      spawned = -1;
      return;
    }
    spawned = ::posix_spawn(&process_, argvPointers[0], &actions, &attributes, argvPointers.data(),
                            envPointers.data());
    if (spawned == 0) launched_ = true;
  });
  // A stop asked for while the receipt was being written takes effect now;
  // the launcher keeps it until its handlers are in place.
  if (launched_ && !reason_.isEmpty()) ::kill(process_, SIGTERM);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned < 0) throw VezivudMCPError::accountChanged();
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn");

  pidfd_ = openPidfd(process_);
  if (pidfd_ < 0) {
    // Without a process descriptor the end is still seen, by polling.
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this, poll] {
      if (::waitpid(process_, nullptr, WNOHANG) == process_) {
        poll->stop();
        launcherExited();
      }
    });
    poll->start(20);
  } else {
    exitNotifier_ = new QSocketNotifier(pidfd_, QSocketNotifier::Read, this);
    connect(exitNotifier_, &QSocketNotifier::activated, this, [this] {
      if (::waitpid(process_, nullptr, WNOHANG) == process_) launcherExited();
    });
  }
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, [this] { stop(QStringLiteral("timeout")); });
  timer_->start(std::chrono::milliseconds(qint64(clamped * 1000)));
}

void NativeWorkspaceCommand::readStream(bool isError) {
  if (!pending_) return;
  const int fd = isError ? err_ : out_;
  if (fd < 0) return;
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
    endStream(isError);
    fail(std::make_exception_ptr(VozaError::invalidResponse()));
    tryFinish();
    return;
  }
  if (n == 0) {
    endStream(isError);
    tryFinish();
    return;
  }
  receive(QByteArray(buffer, qsizetype(n)), isError);
}

void NativeWorkspaceCommand::receive(const QByteArray& chunk, bool isError) {
  if (!pending_) return;
  const qint64 room = std::max<qint64>(0, maximum_ - stdout_.size() - stderr_.size());
  (isError ? stderr_ : stdout_).append(chunk.left(qsizetype(std::min<qint64>(room, chunk.size()))));
  if (chunk.size() > room) stop(QStringLiteral("output_limit"));
}

void NativeWorkspaceCommand::endStream(bool isError) {
  QSocketNotifier*& notifier = isError ? errNotifier_ : outNotifier_;
  if (notifier) {
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
  }
  closeFd(isError ? err_ : out_);
  (isError ? errEnded_ : outEnded_) = true;
}

void NativeWorkspaceCommand::launcherExited() {
  if (exited_) return;
  exited_ = true;
  if (exitNotifier_) exitNotifier_->setEnabled(false);
  if (timer_) timer_->stop();
  if (!outEnded_ || !errEnded_) {
    // Something outside the launcher's group may still hold a pipe end; do not
    // wait for it for ever.
    grace_ = new QTimer(this);
    grace_->setSingleShot(true);
    connect(grace_, &QTimer::timeout, this, [this] {
      if (outEnded_ && errEnded_) return;
      if (reason_.isEmpty()) reason_ = QStringLiteral("interrupted");
      if (!outEnded_) endStream(false);
      if (!errEnded_) endStream(true);
      tryFinish();
    });
    grace_->start(pipeGraceMilliseconds);
  }
  tryFinish();
}

void NativeWorkspaceCommand::stop(const QString& reason) {
  if (reason_.isEmpty()) reason_ = reason;
  if (!pending_) return;
  if (launched_ && !exited_) ::kill(process_, SIGTERM);
}

void NativeWorkspaceCommand::tryFinish() {
  if (pending_ && !finishing_ && exited_ && outEnded_ && errEnded_) finish();
}

void NativeWorkspaceCommand::finish() {
  try {
    if (pendingError_) {
      const std::exception_ptr error = pendingError_;
      pendingError_ = nullptr;
      std::rethrow_exception(error);
    }
    QJsonParseError parse{};
    const QJsonDocument document =
        QJsonDocument::fromJson(read(root_ + QStringLiteral("/status.json"), NativeCommandReceipt::statusLimit), &parse);
    const QJsonObject status = document.object();
    const std::optional<std::int64_t> version = vezivudInteger(status.value(QStringLiteral("v")));
    const std::optional<std::int64_t> exitCode = vezivudInteger(status.value(QStringLiteral("exit_code")));
    const std::optional<std::int64_t> signal = vezivudInteger(status.value(QStringLiteral("signal")));
    const QJsonValue interrupted = status.value(QStringLiteral("interrupted"));
    if (parse.error != QJsonParseError::NoError || !document.isObject() || version != 1 ||
        status.value(QStringLiteral("known")) != QJsonValue(true) || !exitCode || !signal || !interrupted.isBool()) {
      throw VozaError::invalidResponse();
    }
    childRetired_ = true;

    NativeCommandResult result;
    result.id = id_;
    result.exitCode = *exitCode;
    result.signal = *signal;
    if (!reason_.isEmpty()) {
      result.reviewRequired = true;
      result.reason = reason_;
    } else {
      result.reviewRequired = *signal != 0 || interrupted.toBool();
      // A command that wrote past its file-size bound (the launcher's) was
      // ended by that bound, not from outside.
      result.reason = !result.reviewRequired ? QStringLiteral("exited")
                      : *signal == SIGXFSZ   ? QStringLiteral("file_size_limit")
                                             : QStringLiteral("interrupted");
    }
    result.stdoutBytes = stdout_;
    result.stderrBytes = stderr_;
    finishing_ = true;
    spawn(record(std::move(result)));
    return;
  } catch (...) {
    error_ = std::current_exception();
  }
  settle();
}

// The captured output (up to 1 MiB of each stream) and the result are
// written and synced off this thread; the run settles once they are durable.
QCoro::Task<> NativeWorkspaceCommand::record(NativeCommandResult result) {
  const QPointer<NativeWorkspaceCommand> self(this);
  const QString root = root_;
  const QByteArray out = result.stdoutBytes, err = result.stderrBytes;
  const QByteArray metadata = NativeCommandReceipt::encode(result.metadata());
  QCoro::Task<> writing = callInBackground([root, out, err, metadata] {
    write(out, root + QStringLiteral("/stdout.bin"));
    write(err, root + QStringLiteral("/stderr.bin"));
    write(metadata, root + QStringLiteral("/result.json"));
  });
  std::exception_ptr failure;
  try {
    co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    error_ = failure;
  } else {
    result_ = std::move(result);
  }
  settle();
}

void NativeWorkspaceCommand::fail(std::exception_ptr error) {
  if (!pending_) return;
  if (launched_ && !exited_) {
    if (!pendingError_) pendingError_ = error;
    stop(QStringLiteral("runtime_error"));
    return;
  }
  if (!launched_ && !root_.isEmpty() && QFile::exists(root_ + QStringLiteral("/intent.json"))) {
    try {
      {
        const GuiThreadDisk::Allowance allowed("the not-launched status is on the disk before the failure is reported");
        write(NativeCommandReceipt::notLaunchedStatus(), root_ + QStringLiteral("/status.json"));
      }
    } catch (const std::exception&) {
      // The launcher may have written one already; that one stands.
    }
  }
  error_ = error;
  settle();
}

void NativeWorkspaceCommand::settle() {
  pending_ = false;
  cleanUp();
  emit settled();
}

void NativeWorkspaceCommand::cleanUp() {
  if (isolationLease_) {
    // A launched command whose end no status proved keeps its workspace
    // leased, unless its launcher's process group is provably empty: the
    // launcher leads its own group and the sandbox lets nothing leave it.
    const bool groupGone = launched_ && exited_ && ::kill(-process_, 0) != 0 && errno == ESRCH;
    if (!launched_ || childRetired_ || groupGone) {
      isolationLease_->release();
    } else {
      isolationLease_->abandon();
    }
    isolationLease_.reset();
  }
  if (!temporary_.isEmpty() && (!launched_ || childRetired_)) {
    const QString temporary = std::exchange(temporary_, QString());
    startDetachedThread([temporary] { returnTemporary(temporary); });
  }
  closeFd(input_);
  if (admission_ && observation_) admission_->removeObserver(*observation_);
  observation_.reset();
  admission_.reset();
  for (QSocketNotifier** notifier : {&outNotifier_, &errNotifier_, &exitNotifier_}) {
    if (*notifier) {
      (*notifier)->setEnabled(false);
      (*notifier)->deleteLater();
      *notifier = nullptr;
    }
  }
  if (timer_) timer_->stop();
  if (grace_) grace_->stop();
  closeFd(out_);
  closeFd(err_);
  closeFd(pidfd_);
}

}  // namespace sylvarin
