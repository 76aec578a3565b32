/*
 * Writes through a QSaveFile, where only a successful commit replaces the destination.
 */
#include "platform/saved_file.h"

#include "platform/gui_thread_disk.h"

#include <QSaveFile>

namespace sylvarin {

QString saveFileAtomically(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return file.errorString();
  if (file.write(bytes) != bytes.size()) {
    // Taken before cancelWriting, which sets an error text of its own.
    const QString text = file.errorString();
    file.cancelWriting();
    return text;
  }
  GuiThreadDisk::noteSync("saveFileAtomically");
  if (!file.commit()) return file.errorString();
  return QString();
}

}  // namespace sylvarin
