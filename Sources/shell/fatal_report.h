#pragma once

#include <QByteArray>
#include <QMessageLogContext>
#include <QString>

namespace sylvarin::FatalReport {

// What a fatal Qt message left behind, so that a start that ends at once
// (no display, a broken plugin) says why. Only fatal messages: the program
// writes no log otherwise, since Qt's diagnostics can carry request URLs,
// headers or tokens.

// The folder of the report: $XDG_STATE_HOME/Sylvarin, or
// ~/.local/state/Sylvarin when that is not set to an absolute path.
QString directory();

// The report file in that folder.
QString file();

// The lines for one fatal message: a fixed first line, then the time, the
// message's category and place (file, line, function, where Qt knows them),
// and its text.
QByteArray describe(const QMessageLogContext& context, const QString& message);

// Writes the lines to standard error and appends them to file() (folder 0700,
// file 0600, never through a symbolic link). Best effort: a failure to write
// the file loses only the file.
void write(const QMessageLogContext& context, const QString& message);

}  // namespace sylvarin::FatalReport
