#pragma once

#include <QString>

namespace sylvarin {

// The user's own folder for rendezvous: sockets, their folders, and locks
// that another process of this user must find. $XDG_RUNTIME_DIR when it names
// an absolute folder of this user's that nobody else may enter (the session's
// folder, as logind makes it); otherwise "<XDG cache>/Sylvarin/run", made 0700
// on first use. Never a fixed name in a folder that other users can write
// (/tmp, /var/tmp, /dev/shm): whoever makes such a name first owns it, and a
// folder of another user's there would refuse this user for good.
//
// Throws std::system_error when neither can be had, or when the cache's
// folder exists but is not a private folder of this user's (it is neither
// repaired nor removed: it is not ours to judge).
QString userRuntimeDirectory();

}  // namespace sylvarin
