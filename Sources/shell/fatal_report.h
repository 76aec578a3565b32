#pragma once

#include <QByteArray>
#include <QMessageLogContext>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace sylvarin::FatalReport {

// What a fatal Qt message left behind, so that a start that ends at once
// (no display, a broken plugin) says why. Only fatal messages reach the disk:
// the program writes no log otherwise, since Qt's diagnostics can carry
// request URLs, headers or tokens. The warnings just before a fatal message
// often hold its cause (Qt's "could not connect to display" comes as a
// warning, the fatal line only says no platform plugin could start), so the
// last few are held in memory and go into the report, and nowhere else.

// How many of the latest warnings a report carries, and how many reports the
// file keeps (the oldest go first).
inline constexpr int warningsKept = 8;
inline constexpr int reportsKept = 5;

// The folder of the report: $XDG_STATE_HOME/Sylvarin, or
// ~/.local/state/Sylvarin when that is not set to an absolute path.
QString directory();

// The report file in that folder.
QString file();

// Holds a warning or critical message in memory for the next report; other
// kinds are dropped. Callable from any thread.
void note(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Forgets the held warnings (for tests).
void forgetWarnings();

// The lines for one fatal message: a fixed first line, then the time, the
// message's category and place (file, line, function, where Qt knows them),
// its text, and the warnings held before it, oldest first.
QByteArray describe(const QMessageLogContext& context, const QString& message);

// Writes the lines to standard error and adds them to file() (folder 0700,
// file 0600, never through a symbolic link), which keeps only the latest
// `reportsKept` reports. Best effort: a failure to write the file loses only
// the file.
void write(const QMessageLogContext& context, const QString& message);

// A start with no display to show the window on is no internal error, and
// Qt's own fatal line about platform plugins (with its advice to reinstall)
// would hide the cause. These say it plainly, first, with how to run the
// program instead.
//
// Before the application is made: the words when the platform to be used
// (`-platform`, else QT_QPA_PLATFORM) is X11's or the default and neither
// DISPLAY nor WAYLAND_DISPLAY is set; none otherwise.
std::optional<QByteArray> displayMissing(int argc, const char* const* argv);
// At a fatal message before the application is made: the words when the
// warnings held say the display could not be reached; none otherwise.
std::optional<QByteArray> displayUnreachable(const char* program);
// The words themselves, `cause` saying what was found.
QByteArray noDisplayText(const QByteArray& cause, const char* program);

}  // namespace sylvarin::FatalReport
