/*
 * Holds the wire format and the child process behind a model relay. The SSHRelay functions check
 * and encode a request, move exact byte counts through blocking descriptors and turn the reply
 * stream into frames for a callback. SSHRelayProcess starts the launcher, takes over its three
 * pipes and runs a thread that empties standard error. Shutdown goes through terminate(),
 * waitForExit() and closeAll(), and the destructor does what is left of it.
 */
#include "modelrelay/ssh_relay_process.h"

#include "cloud/json_error.h"
#include "cloud/voza_error.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <system_error>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sylvarin {

namespace SSHRelay {

void checkRequest(const QString& method, const QString& path, const QByteArray& body, double deadlineSeconds) {
  if (body.size() > bodyLimit) throw VozaError::invalidConnection();
  const bool get = method == QLatin1String("GET") && path == QLatin1String("/v1/models");
  const bool post = method == QLatin1String("POST") && path == QLatin1String("/v1/chat/completions");
  if (!get && !post) throw VozaError::invalidConnection();
  if (get && !body.isEmpty()) throw VozaError::invalidConnection();
  // The finite test is needed because both comparisons are false for NaN. The bounds 1 and 3600
  // themselves are accepted.
  if (!std::isfinite(deadlineSeconds) || deadlineSeconds < 1 || deadlineSeconds > 3600)
    throw VozaError::invalidConnection();
}

QByteArray encodeRequest(const QString& method, const QString& path, const QByteArray& body) {
  const QJsonObject header{{QStringLiteral("v"), 1},
                           {QStringLiteral("method"), method},
                           {QStringLiteral("path"), path},
                           {QStringLiteral("size"), body.size()}};
  const QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
  QByteArray frame;
  frame.reserve(4 + json.size() + body.size());
  // The prefix counts the JSON header only; the body's length travels in the header's "size". A
  // header of 300 bytes, 0x012C, gives the prefix 00 00 01 2C.
  const quint32 n = quint32(json.size());
  frame.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
  frame.append(json).append(body);
  return frame;
}

bool isExecutableFile(const QString& path) {
  struct stat info {};
  const QByteArray encoded = QFile::encodeName(path);
  // stat() follows symbolic links, so a link to an executable file passes. A directory can also
  // have its execute bit set, which is why the file type is tested too.
  return !path.isEmpty() && ::stat(encoded.constData(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(encoded.constData(), X_OK) == 0;
}

bool validContentType(const QString& contentType) {
  const QByteArray bytes = contentType.toUtf8();
  // The length is counted in UTF-8 bytes, 1 to 128. Tabs and line breaks lie below 0x20 and are
  // refused, as are the bytes of non-ASCII characters.
  if (bytes.isEmpty() || bytes.size() > 128) return false;
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7F) return false;
  }
  return true;
}

namespace {

// Reads up to `count` bytes into `into`; 0 at end of file.
qsizetype readSome(int fd, char* into, qsizetype count) {
  for (;;) {
    const ssize_t got = ::read(fd, into, size_t(count));
    if (got >= 0) return got;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category());
  }
}

void readInto(int fd, char* into, qsizetype count) {
  qsizetype have = 0;
  while (have < count) {
    // A pipe may deliver fewer bytes than asked for, so reading goes on until the count is met.
    // End of file before that means a truncated frame.
    const qsizetype got = readSome(fd, into + have, count - have);
    if (got == 0) throw VozaError::invalidConnection();
    have += got;
  }
}

}  // namespace

QByteArray read(int fd, qsizetype count) {
  if (count < 1) return {};
  QByteArray data(count, Qt::Uninitialized);
  readInto(fd, data.data(), count);
  return data;
}

void writeAll(int fd, const QByteArray& data) {
  qsizetype done = 0;
  while (done < data.size()) {
    // One write may take only part of the data; the next starts at the first byte not yet taken.
    const ssize_t wrote = ::write(fd, data.constData() + done, size_t(data.size() - done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    done += wrote;
  }
}

void readReply(int fd, const std::function<void(ModelRelayFrame)>& handOn) {
  // The accepted order is one header frame, any number of body frames and one end frame.
  // headerSeen enforces it, and total counts body bytes only.
  bool headerSeen = false;
  qint64 total = 0;
  for (;;) {
    char head[5];
    readInto(fd, head, 5);
    const int type = static_cast<unsigned char>(head[0]);
    // The casts through unsigned char keep a byte of 0x80 or more from being sign-extended where
    // char is signed. The length bytes 00 01 00 00 give 65536, the largest payload accepted.
    const quint32 length = (quint32(static_cast<unsigned char>(head[1])) << 24) |
                           (quint32(static_cast<unsigned char>(head[2])) << 16) |
                           (quint32(static_cast<unsigned char>(head[3])) << 8) |
                           quint32(static_cast<unsigned char>(head[4]));
    // Refused before anything is allocated for it.
    if (length > payloadLimit) throw VozaError::invalidResponse();
    const QByteArray payload = read(fd, qsizetype(length));
    switch (type) {
      case 1: {
        if (headerSeen || length > headerLimit) throw VozaError::invalidResponse();
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
        if (error.error != QJsonParseError::NoError) throw JsonError(error.errorString());
        if (!document.isObject()) throw VozaError::invalidResponse();
        const QJsonObject object = document.object();
        // An empty optional compares unequal to 1, so a version that yields no integer is refused
        // along with a wrong one.
        if (vezivudInteger(object.value(QLatin1String("v"))) != std::optional<std::int64_t>(1))
          throw VozaError::invalidResponse();
        const std::optional<std::int64_t> status = vezivudInteger(object.value(QLatin1String("status")));
        if (!status || *status < 200 || *status > 599) throw VozaError::invalidResponse();
        const QJsonValue contentType = object.value(QLatin1String("content_type"));
        if (!contentType.isString() || !validContentType(contentType.toString())) throw VozaError::invalidResponse();
        handOn(ModelRelayFrame::headers(*status, contentType.toString()));
        headerSeen = true;
        break;
      }
      case 2:
        if (!headerSeen || payload.isEmpty()) throw VozaError::invalidResponse();
        // Added up before the frame is handed on, so the consumer never gets bytes past the limit.
        // 512 full frames of 65536 bytes reach it exactly.
        total += length;
        if (total > replyLimit) throw VozaError::invalidResponse();
        handOn(ModelRelayFrame::bytes(payload));
        break;
      case 3:
        if (!headerSeen || !payload.isEmpty()) throw VozaError::invalidResponse();
        // Returns without waiting for end of file, so the descriptor stays usable for a further
        // reply from the same process.
        return;
      default:
        throw VozaError::invalidResponse();
    }
  }
}

}  // namespace SSHRelay

namespace {

void setBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category());
}

// Reads and drops everything the relay writes on its standard error until it
// closes, or until `stop` is signalled.
void drain(int diagnostics, int stop) {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{diagnostics, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop signal is looked at first, so a relay that keeps writing cannot hold up the join in
    // closeAll().
    if (fds[1].revents) return;
    // Any event leads to a read, not just POLLIN: after a hang-up the read returns 0 and ends the
    // loop.
    if (fds[0].revents) {
      const ssize_t got = ::read(diagnostics, buffer, sizeof buffer);
      if (got == 0) return;
      if (got < 0 && errno != EINTR && errno != EAGAIN) return;
    }
  }
}

}  // namespace

ChildProcess::Command SSHRelayProcess::processCommand(const ModelRelayCommand& command, const QString& launcher,
                                                      const QString& lease) {
  ChildProcess::Command process;
  process.program = launcher;
  // The launcher takes its own options first; the relay executable and its arguments follow as the
  // command to run.
  process.arguments << QStringLiteral("--owner-pid") << QString::number(::getpid()) << QStringLiteral("--lease")
                    << lease << command.executable;
  process.arguments += command.arguments;
  process.workingDirectory = QFileInfo(lease).absolutePath();
  for (const char* name : {"HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "SSH_AUTH_SOCK"}) {
    // Variables that are unset here are left out rather than passed on as empty. PATH is fixed
    // below and not taken from this process.
    if (qEnvironmentVariableIsSet(name))
      process.environment << QString::fromLatin1(name) + QChar('=') + qEnvironmentVariable(name);
  }
  process.environment << QStringLiteral("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
  return process;
}

SSHRelayProcess::SSHRelayProcess(const ModelRelayCommand& command, const QString& launcher, const QString& lease)
    : child_(ChildProcess::start(processCommand(command, launcher, lease))) {
  // A duplicate numbered 3 or higher, so it cannot land on a standard stream, and closed on exec
  // so that other children do not inherit it.
  signalling_.reset(::fcntl(child_.pidfd(), F_DUPFD_CLOEXEC, 3));
  input_ = std::move(child_.input());
  output_ = std::move(child_.output());
  diagnostics_ = std::move(child_.diagnostics());
  stopDrain_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!signalling_.valid() || !stopDrain_.valid()) throw std::system_error(errno, std::generic_category());
  // The worker blocks in exact reads and whole writes; a write to a relay
  // that has gone fails with EPIPE (SIGPIPE is ignored by the program).
  setBlocking(input_.get());
  setBlocking(output_.get());
  // Started last: if anything after this threw, a joinable std::thread would be destroyed, which
  // ends the program.
  drain_ = std::thread(drain, diagnostics_.get(), stopDrain_.get());
}

SSHRelayProcess::~SSHRelayProcess() {
  // A child still running gets SIGTERM first, which lets the launcher end the relay's process
  // group. SIGKILL gives it no such chance and follows only when the bounded wait fails; the last
  // wait reaps the child.
  if (child_.valid() && !child_.wait(0)) {
    terminate();
    if (!child_.wait(2000)) child_.signal(SIGKILL);
    child_.wait();
  }
  closeAll();
}

void SSHRelayProcess::terminate() const {
  // A pidfd stays bound to its process, so a late call cannot hit an unrelated process that was
  // given the same id. closeAll() leaves this descriptor open.
  if (signalling_.valid()) ::syscall(SYS_pidfd_send_signal, signalling_.get(), SIGTERM, nullptr, 0);
}

bool SSHRelayProcess::running() const { return child_.running(); }

void SSHRelayProcess::waitForExit() { child_.wait(); }

void SSHRelayProcess::closeInput() { input_.reset(); }

void SSHRelayProcess::closeAll() {
  // The drain thread must be joined before its descriptors are closed, or it could poll a number
  // that has since been reused. The eventfd is never read, so it stays readable once written.
  // After the join the thread is no longer joinable, which makes a second call harmless.
  if (drain_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(stopDrain_.get(), &one, sizeof one);
    drain_.join();
  }
  input_.reset();
  output_.reset();
  diagnostics_.reset();
}

}  // namespace sylvarin
