#pragma once
// The stand-in document helper (fake_pdf_helper.py), a real process speaking
// the helper's frames, set up to answer as a case asks; and a look at
// whether a process still runs.
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <set>

namespace sylvarin::testing {

struct StandInPdfHelper {
  QString program;  // for PdfSession::start
  QString record;   // holds the stand-in's process id once it reads a render
};

// `mode` is one of the stand-in's modes; the program and its record are
// made in `dir`.
inline StandInPdfHelper standInPdfHelper(const QTemporaryDir& dir, const QString& mode) {
  StandInPdfHelper helper{dir.filePath(QStringLiteral("helper-") + mode), dir.filePath(QStringLiteral("record-") + mode)};
  QFile file(helper.program);
  if (file.open(QIODevice::WriteOnly)) {
    file.write("#!/bin/sh\nexec python3 '" + QByteArray(SYLVARIN_FAKE_PDF_HELPER_PATH) + "' '" + mode.toUtf8() + "' '" +
               helper.record.toUtf8() + "' \"$@\"\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  }
  return helper;
}

// The process id in `record`, once written.
inline std::optional<pid_t> recordedProcess(const QString& record) {
  QFile file(record);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  bool ok = false;
  const long pid = file.readAll().trimmed().toLong(&ok);
  if (!ok || pid <= 0) return std::nullopt;
  return pid_t(pid);
}

// Running: neither gone nor a zombie waiting to be reaped.
inline bool processRuns(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray line = stat.readAll();
  const qsizetype close = line.lastIndexOf(')');
  return close >= 0 && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Gone for good: ended and reaped, no zombie left.
inline bool processGone(pid_t pid) { return !QFile::exists(QStringLiteral("/proc/%1").arg(pid)); }

// The document helpers (sylvarin-pdf) this process started that are still
// there: running, or ended and not yet reaped.
inline std::set<pid_t> documentHelpers() {
  std::set<pid_t> found;
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    bool number = false;
    const pid_t pid = pid_t(entry.toLong(&number));
    if (!number) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    const qsizetype open = line.indexOf('(');
    const qsizetype close = line.lastIndexOf(')');
    if (open < 0 || close < open || line.mid(open + 1, close - open - 1) != "sylvarin-pdf") continue;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() > 1 && fields[1].toLong() == long(::getpid())) found.insert(pid);
  }
  return found;
}

// The helpers in `now` that are not in `before`.
inline std::set<pid_t> startedSince(const std::set<pid_t>& before, const std::set<pid_t>& now) {
  std::set<pid_t> started;
  for (const pid_t pid : now) {
    if (!before.contains(pid)) started.insert(pid);
  }
  return started;
}

}  // namespace sylvarin::testing
