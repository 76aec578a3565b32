/*
 * Builds the JSON records of one command's receipt: the approved intent, the result's metadata and
 * a ready status for a launch that never happened. intent() and metadata() return objects, which
 * encode() can turn into bytes; notLaunchedStatus() returns bytes already encoded.
 */
#include "workspace/native_command_receipt.h"

#include "platform/sha256.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace sylvarin {

QJsonObject NativeCommandResult::metadata() const {
  // Only the length and SHA-256 of each output go in, so the object does not grow with what was
  // captured. Both hashes are computed anew on each call. "complete" is the opposite of
  // "review_required".
  return QJsonObject{
      {"command_id", id},
      {"complete", !reviewRequired},
      {"exit_code", exitCode},
      {"reason", reason},
      {"review_required", reviewRequired},
      {"signal", signal},
      {"stderr_bytes", qint64(stderrBytes.size())},
      {"stderr_sha256", sha256Hex(stderrBytes)},
      {"stdout_bytes", qint64(stdoutBytes.size())},
      {"stdout_sha256", sha256Hex(stdoutBytes)},
  };
}

namespace NativeCommandReceipt {

QString folderName(const QString& commandId) { return QStringLiteral("command-") + commandId; }

QJsonObject intent(const QStringList& arguments, const QString& bootSession, const QString& commandId,
                   qint64 maximumCaptureBytes, const QString& program, double timeoutSeconds,
                   const QString& workspace) {
  return QJsonObject{
      {"arguments", QJsonArray::fromStringList(arguments)},
      {"boot_session", bootSession},
      {"command_id", commandId},
      {"maximum_capture_bytes", maximumCaptureBytes},
      {"phase", "admitted"},
      {"program", program},
      {"timeout_seconds", timeoutSeconds},
      {"workspace", workspace},
  };
}

// Qt writes object keys in sorted order.
QByteArray encode(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QByteArray notLaunchedStatus() {
  // A process that exits reports a code from 0 to 255, so -1 cannot be mistaken for one.
  return encode(QJsonObject{{"v", 1},
                            {"child_pid", 0},
                            {"known", true},
                            {"exit_code", -1},
                            {"signal", 0},
                            {"interrupted", true},
                            {"launched", false}});
}

}  // namespace NativeCommandReceipt

}  // namespace sylvarin
