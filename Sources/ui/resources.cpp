#include "ui/resources.h"

#include <QDir>
#include <QFileInfo>

namespace sylvarin::Resources {

QString executableDirectory() {
  // Read once, at the first call (main makes it early): once the program's
  // file is replaced while it runs, as an upgrade does, "/proc/self/exe"
  // names "<path> (deleted)", which resolves to nothing, while the folder it
  // was started from still holds its resources.
  static const QString directory =
      QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
  return directory;
}

QString root() {
  // The install tree and the build tree share one shape (bin/ and Resources/
  // side by side). Readers of a missing resource report it themselves.
  return QDir::cleanPath(executableDirectory() + QStringLiteral("/../Resources"));
}

}  // namespace sylvarin::Resources
