#include "app/resources.h"

#include <QDir>
#include <QFileInfo>

namespace sylvarin::Resources {

QString executableDirectory() {
  return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

QString root() {
  // The install tree and the build tree share one shape (bin/ and Resources/
  // side by side). Readers of a missing resource report it themselves.
  return QDir::cleanPath(executableDirectory() + QStringLiteral("/../Resources"));
}

}  // namespace sylvarin::Resources
