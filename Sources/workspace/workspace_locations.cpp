#include "workspace/workspace_locations.h"

#include "ui/resources.h"
#include "cloud/account_directory.h"
#include "cloud/sylvarin_error.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace sylvarin::WorkspaceLocations {

namespace {

// Home-relative stores: the portable list first, then the Linux credential,
// key and browser stores.
const char* const homeRelative[] = {
    ".ssh",
    ".gnupg",
    ".codex",
    ".voza",
    ".aws",
    ".azure",
    ".kube",
    ".docker",
    ".config/gh",
    ".config/gcloud",
    ".local/share/keyrings",
    "Library/Keychains",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/BraveSoftware",
    "Library/Application Support/Microsoft Edge",
    "Library/Safari",
    "Library/Cookies",
    ".config/google-chrome",
    ".config/chromium",
    ".config/BraveSoftware",
    ".mozilla",
    ".password-store",
    ".pki",
    ".netrc",
    ".git-credentials",
};

QString comparisonKey(const QString& path) { return path.normalized(QString::NormalizationForm_C).toLower(); }

QString realPath(const QString& path) {
  char buffer[PATH_MAX];
  if (::realpath(QFile::encodeName(path).constData(), buffer) == nullptr) return {};
  return QFile::decodeName(buffer);
}

}  // namespace

QString resolve(const QString& path) {
  const QString clean = QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
  // Resolve the longest prefix that exists, then keep the rest as written.
  QString head = clean;
  QString tail;
  while (true) {
    const QString resolved = realPath(head);
    if (!resolved.isEmpty()) return QDir::cleanPath(tail.isEmpty() ? resolved : resolved + u'/' + tail);
    const qsizetype slash = head.lastIndexOf(u'/');
    if (slash <= 0) return clean;
    tail = tail.isEmpty() ? head.mid(slash + 1) : head.mid(slash + 1) + u'/' + tail;
    head = head.left(slash);
  }
}

QStringList protectedRoots() {
  const QString home = QDir::homePath();
  QStringList roots;
  for (const char* relative : homeRelative) roots.append(resolve(home + u'/' + QString::fromUtf8(relative)));
  // The application's own data root, wherever the data location points.
  try {
    roots.append(resolve(AgentRuntime::applicationDataRoot()));
  } catch (const std::exception&) {
    roots.append(resolve(home + QStringLiteral("/.local/share/Sylvarin")));
  }
  roots.append(resolve(QStringLiteral("/run/user/") + QString::number(::getuid())));
  return roots;
}

QStringList appRoots() { return {resolve(Resources::executableDirectory() + QStringLiteral("/.."))}; }

bool overlap(const QString& a, const QString& b) {
  const QString x = comparisonKey(a);
  const QString y = comparisonKey(b);
  const auto inside = [](const QString& inner, const QString& outer) {
    // "/" as a root contains everything.
    return inner.startsWith(outer.endsWith(u'/') ? outer : outer + u'/');
  };
  return x == y || inside(x, y) || inside(y, x);
}

void validate(const QString& folder) {
  const QString candidate = resolve(folder);
  for (const QStringList& list : {protectedRoots(), appRoots()}) {
    for (const QString& root : list) {
      if (overlap(candidate, root)) {
        throw SylvarinError::message(
            QStringLiteral("Choose a project folder outside Sylvarin and credential storage."));
      }
    }
  }
}

}  // namespace sylvarin::WorkspaceLocations
