#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <set>

namespace sylvarin::NativeCoreSkills {

// The installed core skills of one manifest.
struct Installation {
  QString directory;         // AgentCore/<manifest digest>
  std::set<QString> defaults;  // previous_agent_defaults, as written
  QStringList names;         // "- <id>: <name>", sorted by the whole line
};

inline constexpr qint64 maximumManifest = 65536;
inline constexpr qint64 maximumSkillFile = 524288;
inline constexpr qint64 maximumSkillTotal = 4194304;
inline constexpr qint64 maximumCompare = 4194304;

// Checks the shipped folder against its manifest and the guide, then installs
// a byte-identical copy under root/AgentCore/<digest of the manifest>/, once.
// Refusals throw VozaError::invalidConnection; a manifest that is no JSON
// throws the parser's error text as SylvarinError.
Installation install(const QString& from, const QString& guide, const QString& root);

// The file's bytes, opened without following a link: a regular file with one
// link and 1..maximum bytes (and with `privateFile`, ours and closed to
// others), read in one bounded read that must match its size.
QByteArray read(const QString& path, qint64 maximum, bool privateFile);

// Publishes `bytes` as a new file of mode 0600 at `path`, or accepts an
// existing file only when it holds exactly these bytes. The name appears
// only complete: the bytes go to an unnamed file in the same folder, are
// flushed, and the file is then linked under the name (which never replaces
// an existing one), and the folder is flushed. An interrupted write leaves no
// file under the name, so the next run simply writes it again.
void writeOnce(const QByteArray& bytes, const QString& path);

// As writeOnce, but an existing file (whatever it holds) is left alone and
// accepted; answers whether this call created it.
bool publishIfAbsent(const QByteArray& bytes, const QString& path);

// For tests: behave as on a file system that refuses unnamed files, so the
// fallback (a temporary in the folder above, renamed without replacing) runs.
void refuseUnnamedFilesForTesting(bool refuse);

// Lowercase hexadecimal SHA-256.
QString digest(const QByteArray& bytes);

// Creates the folder with mode 0700 when it is missing; then it must be a real
// folder of ours with no group or other permission bits.
void directory(const QString& path);

}  // namespace sylvarin::NativeCoreSkills
