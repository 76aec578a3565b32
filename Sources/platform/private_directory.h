#pragma once

#include <QString>

namespace sylvarin {

// mkdir -p where every directory this call creates gets mode 0700 (whatever
// the umask); existing ones are left exactly as they are. Throws
// std::system_error with the file-system error, also when the path exists as
// something other than a directory.
void makePrivateDirectories(const QString& path);

}  // namespace sylvarin
