#pragma once

#include <optional>

#include <sys/types.h>

namespace sylvarin {

// The user that owns the other end of a connected local socket: for a Unix
// socket the credentials the kernel recorded at connect; for a TCP
// connection over loopback the owner of the peer's socket in the kernel's
// socket table (the connecting process's user). None when it cannot be
// told, such as when the peer is already gone or is not on this machine.
std::optional<uid_t> socketPeerUser(int descriptor);

// True only when the peer is known to run as this process's own user. Every
// local listener refuses other users at accept: a loopback port is open to
// every account on the machine.
bool socketPeerIsThisUser(int descriptor);

}  // namespace sylvarin
