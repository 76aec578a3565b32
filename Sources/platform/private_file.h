#pragma once

#include <QByteArray>
#include <QString>

namespace sylvarin {

// The one reader of the program's own private files: receipts, state files
// and captured output. A file counts only if it is a regular file of this
// user with one link and no group or other permission bit, at most `maximum`
// bytes, and exactly as long as it was when checked. The checks are made on
// the open descriptor, so nothing can swap the file between check and read;
// a final symbolic link is never followed and a FIFO never blocks.
struct PrivateFile {
  enum class Status {
    Read,     // `bytes` holds the whole file
    Missing,  // no file (or folder) of that name
    Refused,  // something is there, but not a file to trust
  };
  Status status = Status::Missing;
  QByteArray bytes;

  // A failing read(2) throws std::system_error with its error number.
  static PrivateFile read(const QString& path, qint64 maximum);
};

}  // namespace sylvarin
