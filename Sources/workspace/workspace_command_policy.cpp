/*
 * Decides which folders and which program a workspace command gets, and writes the sandbox text
 * that enforces it. The constructor resolves the paths it is given and refuses overlaps, so
 * program() and profile() work from stored paths that no longer change. profile() derives the
 * runtime folder from node's path and passes everything to the static profileText(), which joins
 * the shared pieces in one fixed order. Errors in the folders end construction, while a bad
 * program name gives the agent a sentence to act on.
 */
#include "workspace/workspace_command_policy.h"

#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "toolhost/native_chat_file_publisher.h"
#include "workspace/sandbox_profile_text.h"
#include "workspace/workspace_locations.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <sys/stat.h>
#include <unistd.h>

namespace sylvarin {

namespace {

SylvarinError refusal() {
  return SylvarinError::message(QStringLiteral("Choose a project folder outside Sylvarin and credential storage."));
}

QString fromView(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

bool hasControlCharacter(const QString& path) {
  for (const char32_t c : path.toUcs4()) {
    if (c < 32 || c == 127) return true;
  }
  return false;
}

// Byte-exact overlap: equal, or one inside the other. Unlike the protected
// locations' rule this does not fold case: it guards what the sandbox will
// see, which compares bytes.
bool overlapsExactly(const QByteArray& a, const QByteArray& b) {
  // The added slash keeps neighbours apart: /a/b/c is inside /a/b, but /a/bc is not. An outer path
  // that already ends in a slash, such as the root, is used as it is, since a doubled slash would
  // match nothing.
  const auto inside = [](const QByteArray& inner, const QByteArray& outer) {
    return inner.startsWith(outer.endsWith('/') ? outer : outer + '/');
  };
  return a == b || inside(a, b) || inside(b, a);
}

QString subpath(const QString& path) {
  return fromView(SandboxProfileText::subpathOpen) + WorkspaceCommandPolicy::quote(path) + u')';
}

}  // namespace

WorkspaceCommandPolicy::WorkspaceCommandPolicy(const QString& workspace, const QString& temporary,
                                               const QString& node, const QStringList& protectedLocations,
                                               const QStringList& readOnly) {
  WorkspaceLocations::validate(workspace);

  workspace_ = WorkspaceLocations::resolve(workspace);
  temporary_ = WorkspaceLocations::resolve(temporary);
  node_ = WorkspaceLocations::resolve(node);
  for (const QString& entry : protectedLocations) protected_.append(WorkspaceLocations::resolve(entry));
  for (const QString& entry : WorkspaceLocations::protectedRoots()) protected_.append(WorkspaceLocations::resolve(entry));
  for (const QString& entry : readOnly) readOnly_.append(WorkspaceLocations::resolve(entry));
  for (const QString& entry : WorkspaceLocations::appRoots()) readOnly_.append(WorkspaceLocations::resolve(entry));

  // A path that is not absolute is not a location at all.
  if (protected_.isEmpty() || !workspace.startsWith(u'/') || !temporary_.startsWith(workspace_ + u'/') ||
      hasControlCharacter(workspace_)) {
    // The slash in the prefix test makes the temporary folder a true descendant: for workspace /p,
    // /p/tmp passes, while /p itself and /p2/tmp do not. An empty protected list is refused as
    // well, because the profile's deny rule would then name no location.
    throw refusal();
  }

  // Compared in the file system's own encoding, the bytes the sandbox will see. Both the workspace
  // and the temporary folder are held against each entry of both lists.
  const QByteArray paths[] = {QFile::encodeName(workspace_), QFile::encodeName(temporary_)};
  for (const QStringList* list : {&protected_, &readOnly_}) {
    for (const QString& entry : *list) {
      const QByteArray e = QFile::encodeName(entry);
      for (const QByteArray& path : paths) {
        if (overlapsExactly(path, e)) throw refusal();
      }
    }
  }

  // lstat does not follow a link in the last component, so a workspace path that has become a link
  // since it was resolved fails the directory test.
  struct stat st {};
  if (::lstat(paths[0].constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw VozaError::invalidConnection();
  }
}

namespace {

// The agent's own words, shortened, inside a sentence it reads.
QString named(const QString& name) { return QLatin1Char('"') + name.left(200) + QLatin1Char('"'); }

bool isExecutableFile(const QString& path) {
  struct stat st {};
  const QByteArray encoded = QFile::encodeName(path);
  // The regular-file test is needed beside X_OK, because a directory with search permission passes
  // access() too. stat() follows links, so a link to a program counts as that program.
  return ::stat(encoded.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(encoded.constData(), X_OK) == 0;
}

}  // namespace

QString WorkspaceCommandPolicy::program(const QString& name) const {
  // Each refusal is a choice the agent can correct before anything runs or
  // is asked of the owner, so it says how.
  const bool isNode = name == QStringLiteral("node");
  // A bare name is never started, only used for a hint: "python3" is tried as /usr/bin/python3,
  // then /bin/python3, and the first that exists is named in the error. An empty name, or a
  // relative one with a slash such as "bin/tool", goes straight to the general sentence.
  if (!isNode && !name.startsWith(u'/')) {
    if (!name.contains(u'/') && !name.isEmpty()) {
      for (const std::string_view prefix : SandboxProfileText::programPrefixes) {
        const QString installed = fromView(prefix) + name;
        if (isExecutableFile(installed)) {
          throw NativeWorkspaceInputError::sentence(
              QStringLiteral("%1 is not a full path; give the program's full path, for example %2.")
                  .arg(named(name), installed));
        }
      }
    }
    throw NativeWorkspaceInputError::sentence(
        QStringLiteral("%1 is not a full path, and no program of that name is installed in /usr/bin or /bin; give "
                       "the program's full path, for example /usr/bin/python3.")
            .arg(named(name)));
  }
  // From here on the link's target is judged and returned: a link inside the workspace that leads
  // to /opt/tool counts as /opt/tool and is refused below.
  const QString candidate = isNode ? node_ : WorkspaceLocations::resolve(name);
  if (!isExecutableFile(candidate)) {
    throw NativeWorkspaceInputError::sentence(
        QStringLiteral("%1 is not an installed program; give the full path of an executable file, for example "
                       "/usr/bin/python3.")
            .arg(named(name)));
  }

  // Comparing resolved paths also accepts node by its full path, wherever it is installed.
  if (candidate == node_) return candidate;
  for (const std::string_view prefix : SandboxProfileText::programPrefixes) {
    if (candidate.startsWith(fromView(prefix))) return candidate;
  }
  if (candidate.startsWith(workspace_ + u'/')) return candidate;
  throw NativeWorkspaceInputError::sentence(
      QStringLiteral("%1 is outside the programs a command may run; use one in /usr/bin or /bin, a program inside the "
                     "workspace, or \"node\".")
          .arg(named(name)));
}

QString WorkspaceCommandPolicy::quote(const QString& path) {
  // Qt writes forward slashes as they are and non-ASCII text as UTF-8; only
  // quotes, backslashes and control characters are escaped.
  const QByteArray json = QJsonDocument(QJsonArray{path}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QString WorkspaceCommandPolicy::profile(bool network) const {
  // The folder that holds node's own folder: the whole runtime node belongs to.
  const QString runtime = QFileInfo(QFileInfo(node_).absolutePath()).absolutePath();
  return profileText(workspace_, runtime, protected_, readOnly_, network);
}

QString WorkspaceCommandPolicy::profileText(const QString& workspace, const QString& runtime,
                                            const QStringList& protectedLocations, const QStringList& readOnly,
                                            bool network) {
  using namespace SandboxProfileText;

  QStringList read;
  for (const std::string_view entry : systemRead) read.append(subpath(fromView(entry)));
  read.append(subpath(workspace));
  read.append(subpath(runtime));
  // Used twice below, so the folders a command may read are the same ones it may map executable
  // code from.
  const QString readPiece = read.join(u' ');

  QStringList protectedPiece;
  for (const QString& entry : protectedLocations) protectedPiece.append(subpath(entry));

  QStringList readOnlyPiece;
  for (const QString& entry : readOnly) {
    readOnlyPiece.append(fromView(readOnlyOpen) + quote(entry) + fromView(readOnlyClose));
  }

  // The pieces carry their own brackets, spaces and line breaks. The sandbox helper accepts just
  // this exact text, so a changed order or separator here has to be matched there.
  QString text;
  text += fromView(head);
  text += readPiece;
  text += fromView(afterRead);
  text += readPiece;
  text += fromView(afterMapExecutable);
  text += subpath(workspace);
  text += fromView(afterWrite);
  text += protectedPiece.join(u' ');
  text += fromView(afterProtected);
  // With no read-only entries this adds nothing and the next piece still starts with a line break.
  // The blank line that results is part of the expected text.
  text += readOnlyPiece.join(u'\n');
  text += fromView(beforeWorkspaceEntry);
  // A literal rule names the workspace folder itself, whereas the subpath rule above opened the
  // writes for what it contains.
  text += quote(workspace);
  text += fromView(tail);
  if (network) text += fromView(SandboxProfileText::network);
  return text;
}

}  // namespace sylvarin
