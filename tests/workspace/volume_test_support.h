#pragma once

#include <QString>

namespace sylvarin::testing {

// Real workspace volumes need the FUSE device and the right to mount (root,
// or a normal user with a setuid fusermount3 and user namespaces).
bool canMountVolumes();
// The real command chain also runs python3 in the sandbox.
bool canRunCommands();
// Forgets every registered isolation and detaches every volume under the
// test's mount bases, so nothing outlives a test.
void detachTestVolumes();

}  // namespace sylvarin::testing
