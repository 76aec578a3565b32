#pragma once

// The fixed pieces of a workspace command's sandbox profile. The application
// writes profiles from them (WorkspaceCommandPolicy::profile) and the sandbox
// helper accepts exactly the text built from them, so both sides include this
// one plain header and can never drift apart. No Qt here: the helper is plain
// C++ over POSIX.

#include <array>
#include <string_view>

namespace sylvarin::SandboxProfileText {

// The system folders a command may read and execute from: the program and
// library trees and the /etc files that the dynamic loader, the C library's
// time functions and OpenSSL (which node loads at start) read. Not the whole
// of /etc: a command running as root without capabilities still owns, and
// could read, /etc/shadow and /etc/ssl/private.
// Entries that do not exist on a machine (no /lib64, say) grant nothing.
inline constexpr std::array<std::string_view, 7> systemRead = {
    "/usr", "/bin", "/lib", "/lib64", "/etc/ld.so.cache", "/etc/localtime", "/etc/ssl/openssl.cnf",
};

// Program locations a command may start, besides the application's node and
// programs inside the workspace. Judged on the resolved path.
inline constexpr std::array<std::string_view, 2> programPrefixes = {"/usr/bin/", "/bin/"};

inline constexpr std::string_view head =
    "(version 1)\n(deny default)\n(allow process-exec)\n(allow file-read-metadata)\n(allow file-read* ";
inline constexpr std::string_view afterRead =
    " (literal \"/dev/null\") (literal \"/dev/urandom\") (literal \"/dev/random\") (subpath \"/dev/fd\"))\n"
    "(allow file-map-executable ";
inline constexpr std::string_view afterMapExecutable = ")\n(allow file-read* (literal \"/\"))\n(allow file-write* ";
inline constexpr std::string_view afterWrite =
    " (literal \"/dev/null\") (subpath \"/dev/fd\"))\n(deny file-read* file-write* ";
inline constexpr std::string_view afterProtected = ")\n";
inline constexpr std::string_view beforeWorkspaceEntry = "\n(deny file-write* (literal ";
inline constexpr std::string_view tail =
    "))\n(allow sysctl-read (sysctl-name \"hw.ncpu\") (sysctl-name \"hw.logicalcpu\") "
    "(sysctl-name \"hw.physicalcpu\") (sysctl-name \"hw.pagesize\") (sysctl-name \"hw.memsize\") "
    "(sysctl-name \"kern.osrelease\") (sysctl-name \"kern.osversion\") (sysctl-name \"kern.ostype\") "
    "(sysctl-name \"kern.argmax\"))\n";
inline constexpr std::string_view network = "(allow network-outbound)";

inline constexpr std::string_view subpathOpen = "(subpath ";
inline constexpr std::string_view readOnlyOpen = "(deny file-write* (subpath ";
inline constexpr std::string_view readOnlyClose = "))";

}  // namespace sylvarin::SandboxProfileText
