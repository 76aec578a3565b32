#pragma once

#include "modelrelay/model_relay_command.h"
#include "modelrelay/model_relay_frame.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <thread>

namespace sylvarin {

// What both relay kinds share: the request check and frame, the relay
// process under the runtime launcher, and the reading of one reply.
namespace SSHRelay {

inline constexpr qsizetype bodyLimit = 3'145'728;
inline constexpr quint32 payloadLimit = 65'536;
inline constexpr quint32 headerLimit = 8'192;
inline constexpr qint64 replyLimit = 33'554'432;

// Throws VozaError::invalidConnection unless the request may be relayed.
void checkRequest(const QString& method, const QString& path, const QByteArray& body, double deadlineSeconds);
// u32 big-endian header length, the compact JSON header {"v","method","path","size"}, the body.
QByteArray encodeRequest(const QString& method, const QString& path, const QByteArray& body);
// A regular file this process may execute.
bool isExecutableFile(const QString& path);
bool validContentType(const QString& contentType);

// Reads one reply's frames. Each header and body frame goes to `handOn`
// (which may throw to stop); returns at the end frame. Throws
// VozaError::invalidConnection at end of file, VozaError::invalidResponse for
// a broken frame or limit, JsonError for a header that is not JSON, and
// std::system_error for a failed read.
void readReply(int fd, const std::function<void(ModelRelayFrame)>& handOn);
// Exactly `count` bytes; VozaError::invalidConnection at end of file.
QByteArray read(int fd, qsizetype count);
// All of `data`; std::system_error (EPIPE once the relay is gone).
void writeAll(int fd, const QByteArray& data);

}  // namespace SSHRelay

// One relay process: the runtime launcher holding the lease and running the
// relay command, its standard input and output as blocking pipes for the
// worker thread, its standard error drained and discarded by a small thread
// of its own so the relay never stalls on it. terminate() may be called from
// any thread; everything else belongs to the worker.
class SSHRelayProcess {
 public:
  // Throws std::system_error when the launcher cannot be started.
  SSHRelayProcess(const ModelRelayCommand& command, const QString& launcher, const QString& lease);
  ~SSHRelayProcess();
  SSHRelayProcess(const SSHRelayProcess&) = delete;
  SSHRelayProcess& operator=(const SSHRelayProcess&) = delete;

  static ChildProcess::Command processCommand(const ModelRelayCommand& command, const QString& launcher,
                                              const QString& lease);

  int input() const { return input_.get(); }
  int output() const { return output_.get(); }
  pid_t pid() const { return child_.pid(); }

  // SIGTERM to the launcher, which then ends the relay's whole process group.
  void terminate() const;
  bool running() const;
  // Until the launcher has ended; reaps it.
  void waitForExit();
  void closeInput();
  // Stops the drain and closes the remaining pipes.
  void closeAll();

 private:
  ChildProcess child_;
  UniqueFd signalling_;  // a pidfd of its own, for terminate() from other threads
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd diagnostics_;
  UniqueFd stopDrain_;
  std::thread drain_;
};

}  // namespace sylvarin
