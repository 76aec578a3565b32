#pragma once

#include <QString>

namespace sylvarin {

// The file name a save panel may propose for a name that came from outside
// (the service, a mail): its last path component with the leading dots taken
// off, so that the name can neither pick the folder ("../../x",
// "/root/.bashrc") nor make a hidden file. Both separators count, so a name
// written on another system cannot carry a path either. Empty when nothing is
// left; the caller then proposes its own name.
QString proposedSaveName(const QString& name);

}  // namespace sylvarin
