#pragma once

#include <QByteArray>
#include <QString>

namespace sylvarin {

// Receipts that are written once and never replaced. The bytes go to a
// temporary file in the same folder, which is synced and then moved onto the
// name only if the name is free (renameat2 with RENAME_NOREPLACE, or link and
// unlink where the file system lacks it), and the folder is synced. A reader
// therefore sees no file or the whole file: a crash mid-write cannot leave a
// partial receipt that blocks its name for good.
namespace WriteOnce {

enum class Outcome {
  created,  // the file now holds exactly the bytes, durably
  exists,   // something already has that name; nothing was touched
};

// `folder` is an existing directory (not a link) that the caller has checked;
// `name` one plain file name. Throws std::system_error with the file system's
// error on any other failure, leaving no temporary file behind.
Outcome publish(const QString& folder, const QString& name, const QByteArray& bytes);

namespace detail {
// The same, with the move made by link and unlink: for tests of the path
// taken on file systems without RENAME_NOREPLACE.
Outcome publishByLink(const QString& folder, const QString& name, const QByteArray& bytes);
}  // namespace detail

}  // namespace WriteOnce

}  // namespace sylvarin
