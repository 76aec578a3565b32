#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace sylvarin {

// How one workspace command ended, as the agent learns it. `metadata()` is the
// content of the receipt's "result.json".
struct NativeCommandResult {
  QString id;
  qint64 exitCode = 0;
  qint64 signal = 0;
  QString reason;
  QByteArray stdoutBytes;
  QByteArray stderrBytes;
  bool reviewRequired = false;

  QJsonObject metadata() const;
  friend bool operator==(const NativeCommandResult&, const NativeCommandResult&) = default;
};

// The files of one command's receipt folder "command-<id>": written once each,
// in the order intent, status, stdout, stderr, result, so the folder alone
// tells how far a command got.
namespace NativeCommandReceipt {

inline constexpr qint64 intentLimit = 3145728;
inline constexpr qint64 statusLimit = 4096;
inline constexpr qint64 outputLimit = 1048576;
inline constexpr qint64 resultLimit = 16384;

QString folderName(const QString& commandId);

// What the owner approved: compact JSON, keys sorted, phase "admitted".
QJsonObject intent(const QStringList& arguments, const QString& bootSession, const QString& commandId,
                   qint64 maximumCaptureBytes, const QString& program, double timeoutSeconds,
                   const QString& workspace);
QByteArray encode(const QJsonObject& object);

// The status the run writes itself when the launcher never started.
QByteArray notLaunchedStatus();

}  // namespace NativeCommandReceipt

}  // namespace sylvarin
