#pragma once

#include <QString>
#include <QStringList>

namespace sylvarin::WorkspaceLocations {

// The places a workspace folder, and anything a workspace command touches,
// must stay clear of: the user's credential and browser stores, the
// application's own data, the session's runtime directory and the running
// application's install tree. Built afresh on every call; each entry resolved
// through symbolic links and cleaned.
QStringList protectedRoots();
// The install tree of the running executable (the folder that holds bin/ and
// Resources/), resolved; one entry.
QStringList appRoots();

// Throws SylvarinError::message("Choose a project folder outside Sylvarin and
// credential storage.") when the folder, after resolving links, equals, lies
// inside or contains a protected or application root.
void validate(const QString& folder);

// Whether two paths overlap: equal, or one inside the other, compared in NFC
// and lower case with "/" appended. The strings are taken exactly as passed.
bool overlap(const QString& a, const QString& b);

// The path with symbolic links resolved as far as it exists (a missing tail is
// kept as written) and dot segments removed.
QString resolve(const QString& path);

}  // namespace sylvarin::WorkspaceLocations
