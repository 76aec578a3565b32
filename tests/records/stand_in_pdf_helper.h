#pragma once
// The stand-in document helper (fake_pdf_helper.py), a real process speaking
// the helper's frames, set up to answer as a case asks; and a look at
// whether a process still runs.
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

#include <optional>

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

}  // namespace sylvarin::testing
