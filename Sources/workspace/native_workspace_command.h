#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace sylvarin {

// The one judge of what a trustworthy private file is: command and execution
// receipts, captured output, volume records. Both operations are stateless and
// callable from any thread.
class NativeWorkspaceCommand {
 public:
  // The whole file, if it is a regular file of this user with one link, no
  // group or other permission bit, at most `maximum` bytes, and exactly as
  // long as it was when checked. Never follows a final symbolic link, never
  // blocks on a FIFO. Refusals throw VozaError::invalidResponse; a failing
  // read(2) throws std::system_error with its error number.
  static QByteArray read(const QString& path, qint64 maximum);

  // Creates `path` exclusively with mode 0600 (whatever the umask), writes all
  // of `data`, and syncs the file and then its directory. Never replaces an
  // existing file or follows a link; a failure leaves what was created in
  // place, so every name is written once. Failures throw
  // VozaError::invalidResponse.
  static void write(QByteArrayView data, const QString& path);
};

}  // namespace sylvarin
