#pragma once

#include <QByteArray>
#include <QString>

namespace sylvarin {

// Writes `bytes` to `path` as one atomic replacement (a temporary file in the
// same folder, flushed and renamed over the destination). An empty text on
// success, else the platform's description; the destination is untouched on
// failure. It waits on the disk: call it on a worker.
QString saveFileAtomically(const QString& path, const QByteArray& bytes);

}  // namespace sylvarin
