#pragma once

#include <QString>

namespace sylvarin {

// mkdir -p where every directory this call creates gets mode 0700 (whatever
// the umask); existing ones are left exactly as they are. Throws
// std::system_error with the file-system error, also when the path exists as
// something other than a directory.
//
// Durable before it returns: the folder of every directory it created is
// synced, and so are the final directory and its folder even when they
// already existed (a crash may have left them unsynced), the first time this
// process asks for them; asked for again with nothing to create, it syncs
// nothing. Receipts of every
// kind (commands, executions, replies, chats, mail) make their folders here,
// so a folder that guards a side effect cannot vanish in a power loss after
// the side effect has started.
void makePrivateDirectories(const QString& path);

// Removes the file at `path` (a missing one counts as removed) and flushes
// its folder, so that a power loss cannot bring a removed receipt back and
// have its side effect repeated. Throws std::system_error.
void removeDurably(const QString& path);

}  // namespace sylvarin
