#pragma once

#include <QString>

namespace sylvarin::testing {

// The process's private home for tests: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and XDG_RUNTIME_DIR point into one fresh 0700 folder, removed
// when the process ends.
class TemporaryHome {
 public:
  static void installProcessHome();
  static QString path();
};

// A fresh 0700 directory under the temporary home, removed with it.
QString makePrivateDirectory(const QString& prefix = QStringLiteral("dir"));

// Writes `data` to `path` (replacing it) and sets `mode`.
void writeFile(const QString& path, const QByteArray& data, unsigned mode = 0600);

// The test child program (see test_child.cpp).
QString testChildProgram();

}  // namespace sylvarin::testing
