#pragma once

#include <QJsonObject>
#include <QString>

namespace sylvarin::LocalGraphLayout {

// The account's arrangement document, "graph-layout.json" in its directory,
// read and written only under an exclusive lock on ".graph-layout.lock" there.
// Both calls block (the lock waits as long as needed): call them off the main
// thread.

// The stored document ({"schema": 1, "layout": {...}, "revision": n}, extra
// top-level keys included), or {"layout": {}, "revision": 0} when there is
// none. Throws SylvarinError ("Could not open the saved arrangement.", "Could
// not lock the arrangement.", "Could not read the saved arrangement.", "The
// saved arrangement could not be read. Its file has been preserved.") or
// JsonError for a file that is not JSON. Changes nothing on disk.
QJsonObject load(const QString& root);

// Stores {"schema": 1, "revision": revision + 1, "layout": layout} if the
// stored revision is still `revision`, and returns the new revision. A stale
// revision throws SylvarinError::http(409, "The arrangement changed. Reload
// it."); the load failures above are passed on and nothing is written.
qint64 save(const QJsonObject& layout, qint64 revision, const QString& root);

inline constexpr const char* documentName = "graph-layout.json";
inline constexpr const char* lockName = ".graph-layout.lock";

}  // namespace sylvarin::LocalGraphLayout
