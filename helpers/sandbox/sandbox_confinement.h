#pragma once

#include "sandbox_profile.h"

#include <string>
#include <vector>

namespace sylvarin::sandbox {

// Puts the profile's confinement on the calling process, for good. The
// process must have no thread but the caller (threads it starts afterwards
// are confined with it; one already running would not be): otherwise it is
// refused before anything is changed.
//   - refuses a profile whose denied locations Landlock cannot express (a
//     protected location overlapping a granted folder, a read-only one
//     overlapping a writable one), a workspace overlapping another grant, and
//     a profile that asks for the network;
//   - new network and IPC namespaces (inside a new user namespace when not
//     root): no network of any kind, no abstract sockets, no SysV IPC of others;
//   - every capability gone for good (bounding, ambient, effective, permitted,
//     inheritable) with the root exemptions locked off;
//   - Landlock: only the profile's read and write grants, no TCP bind or
//     connect, no abstract Unix sockets or signals outside the domain (where
//     the kernel's ABI has them); ABI 3 or newer is required;
//   - no_new_privs;
//   - seccomp: no new processes (threads only), no new session or process
//     group, no sockets, no signals to other processes, no tracing, keyrings,
//     bpf, perf, userfaultfd, io_uring, mounts, namespaces, modules, kexec,
//     reboot or terminal input injection.
// Returns false, with the process possibly partly restricted, on any failure.
bool confine(const SandboxProfile& profile);

// The same confinement for a program that only reads: the namespaces, the
// capabilities, no_new_privs and seccomp as above, and Landlock granting
// reading (and running) of `read` alone, nothing writable but /dev/null and
// the process's own descriptors.
// For the document helper, which is handed its only input on a descriptor.
bool confineReader(const std::vector<std::string>& read);

// The grants the profile makes, as the confinement applies them; exposed so
// the consistency rule can be tested on its own.
struct Grants {
  std::vector<std::string> read;
  std::vector<std::string> write;
};
Grants grantsOf(const SandboxProfile& profile);
bool consistent(const SandboxProfile& profile);

}  // namespace sylvarin::sandbox
