/*
 * Words the messages about a state file that is left on the disk. describe() sorts a failure by
 * its type, phrases the cause and hands it to error(), which closes it as a sentence and adds the
 * path and what stays blocked. refusalReason() examines the path afresh and names the first check
 * that fails.
 */
#include "cloud/kept_file.h"

#include "cloud/error_description.h"
#include "cloud/json_error.h"
#include "cloud/voza_error.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace sylvarin::KeptFile {

namespace {

QString sentence(QString text) {
  text = text.trimmed();
  if (!text.isEmpty() && !text.endsWith(u'.') && !text.endsWith(u'!') && !text.endsWith(u'?')) text.append(u'.');
  return text;
}

}  // namespace

QString refusalReason(const QString& path, qint64 maximum) {
  struct stat st {};
  // lstat reports a link itself; stat would report its target, and the link test below could never
  // match.
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return QStringLiteral("could not be examined");
  if (S_ISLNK(st.st_mode)) return QStringLiteral("is a link, not the file itself (put the file itself in its place)");
  if (!S_ISREG(st.st_mode)) return QStringLiteral("is not a plain file");
  if (st.st_uid != ::geteuid()) return QStringLiteral("belongs to another user");
  // The mask keeps the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0
  // and passes.
  if ((st.st_mode & 077) != 0)
    return QStringLiteral("can be read or changed by other users (make it private with chmod 600)");
  if (st.st_nlink != 1) return QStringLiteral("has a second name, a hard link (remove the other name)");
  if (st.st_size > maximum) return QStringLiteral("is larger than %1 KiB").arg(maximum / 1024);
  // Reached when the file passes each check now, so what the reader met is no longer there to
  // name.
  return QStringLiteral("changed while it was read");
}

SylvarinError error(const QString& cause, const QString& path, const QString& blocked) {
  // arg() with three values fills the places in one pass, so a "%2" inside a path stays as text.
  return SylvarinError::message(
      QStringLiteral("%1 The file %2 was kept aside as it is: %3 until it is repaired or moved away.")
          .arg(sentence(cause), path, blocked));
}

SylvarinError describe(const std::exception_ptr& failure, const QString& what, const QString& path,
                       const QString& blocked) {
  try {
    std::rethrow_exception(failure);
  } catch (const JsonError& e) {
    // The parser's own words ("unterminated object") go in brackets; a
    // sentence of the reader's follows as it is.
    const QString text = e.description().trimmed();
    // Such text already names the file; adding `what` again would say it twice.
    if (text.startsWith(what)) return error(text, path, blocked);
    if (!text.isEmpty() && text.front().isUpper())
      return error(QStringLiteral("%1 cannot be read: the file is damaged. %2").arg(what, text), path, blocked);
    return error(QStringLiteral("%1 cannot be read: the file is damaged (%2).").arg(what, text), path, blocked);
  } catch (const VozaError&) {
    // The shared agent text would blame the agent for a file on this disk.
    return error(QStringLiteral("%1 hold an entry that is not valid.").arg(what), path, blocked);
  } catch (...) {
    return error(describeError(std::current_exception()), path, blocked);
  }
}

}  // namespace sylvarin::KeptFile
