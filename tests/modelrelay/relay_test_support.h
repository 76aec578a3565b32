/*
 * Lets a test run a relay reply stream on the Qt event loop and compare its outcome as short
 * strings. collectInto() fills a shared Collected while spinUntil() pumps events until it has
 * ended; describe() and errorName() then turn the frames and the exception into text.
 * groupMembers() reads /proc to show whether a relay's process group is still alive.
 */
#pragma once

#include "cloud/json_error.h"
#include "cloud/voza_error.h"
#include "modelrelay/ssh_relay_frames.h"
#include "platform/cancellation_token.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <system_error>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/types.h>

namespace sylvarin::testing {

// What a consumer took from one reply stream, and how the stream ended.
struct Collected {
  QList<ModelRelayFrame> frames;
  bool ended = false;
  std::exception_ptr error;
};

// The coroutine shares ownership of out but holds frames as a bare pointer, so the stream must
// outlive the collecting.
inline QCoro::Task<> collectInto(SSHRelayFrames* frames, std::shared_ptr<Collected> out) {
  try {
    while (true) {
      QCoro::Task<std::optional<ModelRelayFrame>> step = frames->next();
      const std::optional<ModelRelayFrame> frame = co_await std::move(step);
      if (!frame) break;
      out->frames.append(*frame);
    }
  } catch (...) {
    // Kept instead of rethrown, so that ended is still set and a waiting test can read the error;
    // frames taken before the failure stay in the list.
    out->error = std::current_exception();
  }
  out->ended = true;
}

// "none", "invalidConnection", "invalidResponse", "cancelled", "json",
// "system:<errno>" or "other".
inline QString errorName(const std::exception_ptr& error) {
  if (!error) return QStringLiteral("none");
  try {
    std::rethrow_exception(error);
  } catch (const VozaError& e) {
    if (e.kind() == VozaError::Case::invalidConnection) return QStringLiteral("invalidConnection");
    if (e.kind() == VozaError::Case::invalidResponse) return QStringLiteral("invalidResponse");
  } catch (const OperationCancelled&) {
    return QStringLiteral("cancelled");
  } catch (const JsonError&) {
    return QStringLiteral("json");
  } catch (const std::system_error& e) {
    return QStringLiteral("system:%1").arg(e.code().value());
  } catch (...) {
  }
  // Also reached by a VozaError of another kind, whose handler returns nothing.
  return QStringLiteral("other");
}

inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 20'000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // Looked at only after done() has failed, so a condition met late still counts as success.
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Every live process whose process group is `group` (a zombie left to an
// init that does not reap is no longer running).
inline std::set<pid_t> groupMembers(pid_t group) {
  std::set<pid_t> members;
  if (group <= 0) return members;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool number = false;
    const pid_t pid = pid_t(entry.toInt(&number));
    if (!number) continue;
    // A process that has gone since the listing gives -1, which never equals a positive group.
    if (::getpgid(pid) != group) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    // The command name stands in parentheses and may itself contain ')', so the last one is taken.
    // In "42 (a) b) Z" it is at index 8, and the state letter two further on, at 10.
    const qsizetype close = line.lastIndexOf(')');
    if (close >= 0 && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    members.insert(pid);
  }
  return members;
}

// A frame stream's contents in one line: "h200:text/plain b3 b5 f".
inline QString describe(const QList<ModelRelayFrame>& frames) {
  QStringList parts;
  for (const ModelRelayFrame& frame : frames) {
    switch (frame.kind) {
      case ModelRelayFrame::Kind::headers:
        parts << QStringLiteral("h%1:%2").arg(frame.status).arg(frame.contentType);
        break;
      case ModelRelayFrame::Kind::bytes:
        parts << QStringLiteral("b%1").arg(frame.data.size());
        break;
      case ModelRelayFrame::Kind::finished:
        parts << QStringLiteral("f");
        break;
    }
  }
  return parts.join(QChar(' '));
}

}  // namespace sylvarin::testing
