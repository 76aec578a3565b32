#include "sandbox_confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace sylvarin::sandbox {

namespace {

// Landlock's interface, spelled out here: the system headers of the build
// machine may predate the network and scoping parts.
struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};
struct PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
} __attribute__((packed));

constexpr unsigned createRulesetVersion = 1U << 0;
constexpr int rulePathBeneath = 1;

constexpr std::uint64_t fsExecute = 1ULL << 0;
constexpr std::uint64_t fsWriteFile = 1ULL << 1;
constexpr std::uint64_t fsReadFile = 1ULL << 2;
constexpr std::uint64_t fsReadDir = 1ULL << 3;
constexpr std::uint64_t fsMakeChar = 1ULL << 6;
constexpr std::uint64_t fsMakeBlock = 1ULL << 11;
constexpr std::uint64_t fsTruncate = 1ULL << 14;
constexpr std::uint64_t fsIoctlDev = 1ULL << 15;
constexpr std::uint64_t fsAbi3 = (1ULL << 15) - 1;  // EXECUTE .. TRUNCATE
constexpr std::uint64_t fileRights = fsExecute | fsWriteFile | fsReadFile | fsTruncate | fsIoctlDev;

constexpr std::uint64_t netBindTcp = 1ULL << 0;
constexpr std::uint64_t netConnectTcp = 1ULL << 1;
constexpr std::uint64_t scopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t scopeSignal = 1ULL << 1;

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

long landlockAbi() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, createRulesetVersion); }

// Whether the calling thread is the process's only one. Seccomp, Landlock
// and the namespaces apply to the thread that asks for them (and to threads
// it starts afterwards), not to threads already running: one of those would
// go on unconfined. A new user namespace is refused outright while another
// thread exists. Not knowing counts as not alone.
bool aloneInProcess() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  ::closedir(tasks);
  return count == 1;
}

// What the profile's sysctl line means here: the processor and memory facts
// that runtimes read to size their thread pools and heaps.
constexpr const char* systemInformation[] = {
    "/proc/cpuinfo",
    "/proc/meminfo",
    "/proc/stat",
    "/sys/devices/system/cpu/online",
    "/sys/devices/system/cpu/possible",
};

std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool overlapsResolved(const std::string& a, const std::string& b) {
  if (pathsOverlap(a, b)) return true;
  const std::optional<std::string> ra = realPath(a);
  const std::optional<std::string> rb = realPath(b);
  return pathsOverlap(ra.value_or(a), rb.value_or(b));
}

bool writeFile(const char* path, const std::string& content) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
  ::close(fd);
  return ok;
}

bool enterNamespaces() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) return ::unshare(CLONE_NEWNET | CLONE_NEWIPC) == 0;
  // Unprivileged: a user namespace of our own, mapping only ourselves, is
  // what lets us make the other two.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWIPC) != 0) return false;
  return writeFile("/proc/self/setgroups", "deny") &&
         writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
         writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

int lastCapability() {
  const int fd = ::open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[16] = {};
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return -1;
  char* end = nullptr;
  const long value = std::strtol(buffer, &end, 10);
  if (end == buffer || value < 0 || value > 63) return -1;
  return int(value);
}

bool dropCapabilities() {
  // Root keeps no exemption: no capabilities on exec, none kept or regained
  // through uid changes, no ambient raise, all locked.
  const unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                             SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                             SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
  if (::prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) != 0) return false;
  const int last = lastCapability();
  if (last < 0) return false;
  for (int cap = 0; cap <= last; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;

  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  __user_cap_data_struct check[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, check) != 0) return false;
  for (const auto& word : check) {
    if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) return false;
  }
  return true;
}

// Adds one rule; a path that does not exist grants nothing and is skipped.
bool addRule(int ruleset, const std::string& path, std::uint64_t rights) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  PathBeneathAttr attr{};
  attr.allowedAccess = S_ISDIR(st.st_mode) ? rights : (rights & fileRights);
  attr.parentFd = fd;
  const bool ok = attr.allowedAccess == 0 ||
                  ::syscall(SYS_landlock_add_rule, ruleset, rulePathBeneath, &attr, 0) == 0;
  ::close(fd);
  return ok;
}

// `workspace` empty: no folder is writable at all.
std::optional<int> buildRuleset(const std::vector<std::string>& reads, const std::string& workspaceFolder) {
  const long abi = landlockAbi();
  if (abi < 3) return std::nullopt;

  std::uint64_t handled = fsAbi3;
  if (abi >= 5) handled |= fsIoctlDev;
  RulesetAttr attr{};
  attr.handledAccessFs = handled;
  std::size_t size = sizeof(std::uint64_t);
  if (abi >= 4) {
    attr.handledAccessNet = netBindTcp | netConnectTcp;
    size = 2 * sizeof(std::uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = scopeAbstractUnixSocket | scopeSignal;
    size = sizeof(RulesetAttr);
  }
  const int ruleset = int(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return std::nullopt;

  const std::uint64_t read = fsExecute | fsReadFile | fsReadDir;
  // The workspace gets every right but making device nodes: even without
  // capabilities there is no reason to let one appear.
  const std::uint64_t workspace = handled & ~(fsMakeChar | fsMakeBlock);
  const std::uint64_t device = fsReadFile | fsWriteFile | fsTruncate;
  bool ok = true;
  for (const std::string& path : reads) ok = ok && addRule(ruleset, path, read);
  if (!workspaceFolder.empty()) ok = ok && addRule(ruleset, workspaceFolder, workspace);
  ok = ok && addRule(ruleset, "/dev/null", device);
  ok = ok && addRule(ruleset, "/dev/urandom", fsReadFile);
  ok = ok && addRule(ruleset, "/dev/random", fsReadFile);
  ok = ok && addRule(ruleset, "/dev/fd", fsReadFile | fsReadDir | fsWriteFile | fsTruncate);
  for (const char* path : systemInformation) ok = ok && addRule(ruleset, path, fsReadFile);
  if (!ok) {
    ::close(ruleset);
    return std::nullopt;
  }
  return ruleset;
}

bool denyRule(scmp_filter_ctx ctx, int error, int syscall) {
  return seccomp_rule_add(ctx, SCMP_ACT_ERRNO(error), syscall, 0) == 0;
}

bool loadSeccomp() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return false;
  const pid_t self = ::getpid();
  // Another architecture's system calls (32-bit entry on x86-64) would slip
  // past the rules below; they end the process instead.
  bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;

  for (const int call : {SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(setsid), SCMP_SYS(setpgid),
                         SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv),
                         SCMP_SYS(process_vm_writev), SCMP_SYS(keyctl), SCMP_SYS(add_key),
                         SCMP_SYS(request_key), SCMP_SYS(bpf), SCMP_SYS(perf_event_open), SCMP_SYS(userfaultfd),
                         SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register),
                         SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(pivot_root), SCMP_SYS(chroot),
                         SCMP_SYS(move_mount), SCMP_SYS(open_tree), SCMP_SYS(fsopen), SCMP_SYS(fsconfig),
                         SCMP_SYS(fsmount), SCMP_SYS(fspick), SCMP_SYS(mount_setattr), SCMP_SYS(setns),
                         SCMP_SYS(unshare), SCMP_SYS(init_module), SCMP_SYS(finit_module),
                         SCMP_SYS(delete_module), SCMP_SYS(kexec_load), SCMP_SYS(kexec_file_load),
                         SCMP_SYS(reboot), SCMP_SYS(tkill), SCMP_SYS(pidfd_send_signal), SCMP_SYS(pidfd_getfd)}) {
    ok = ok && denyRule(ctx, EPERM, call);
  }
  // Threads only: a clone without CLONE_THREAD is a new process. clone3 keeps
  // its flags in memory a filter cannot read, so it is reported missing and
  // the C library falls back to clone.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
  ok = ok && denyRule(ctx, ENOSYS, SCMP_SYS(clone3));
  // Signals only to this process itself (its threads included).
  for (const int call : {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo),
                         SCMP_SYS(pidfd_open)}) {
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 1,
                                SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(self))) == 0;
  }
  // No typing into the controlling terminal's input.
  for (const unsigned long request : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)}) {
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                                SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request)) == 0;
  }
  ok = ok && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
}

bool restrict(std::optional<int> ruleset) {
  if (!ruleset) return false;
  const bool restricted = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                          ::syscall(SYS_landlock_restrict_self, *ruleset, 0) == 0;
  ::close(*ruleset);
  return restricted && loadSeccomp();
}

}  // namespace

Grants grantsOf(const SandboxProfile& profile) {
  Grants grants;
  grants.read = profile.read;
  grants.read.insert(grants.read.end(), {"/dev/null", "/dev/urandom", "/dev/random", "/dev/fd"});
  for (const char* path : systemInformation) grants.read.emplace_back(path);
  grants.write = {profile.workspace, "/dev/null", "/dev/fd"};
  return grants;
}

bool consistent(const SandboxProfile& profile) {
  // Landlock only allows; it cannot carve a denied location out of a granted
  // folder, so a profile that asks for that is refused rather than weakened.
  const Grants grants = grantsOf(profile);
  // The one writable folder lies apart from every other grant: a workspace
  // over /usr or /dev would hand a command the system itself.
  for (const std::string& granted : grants.read) {
    if (granted != profile.workspace && overlapsResolved(profile.workspace, granted)) return false;
  }
  for (const std::string& denied : profile.protectedPaths) {
    for (const auto* list : {&grants.read, &grants.write}) {
      for (const std::string& granted : *list) {
        if (overlapsResolved(denied, granted)) return false;
      }
    }
  }
  for (const std::string& denied : profile.readOnly) {
    for (const std::string& granted : grants.write) {
      if (overlapsResolved(denied, granted)) return false;
    }
  }
  return true;
}

bool confine(const SandboxProfile& profile) {
  // Nothing here offers a network, so a profile that allows one is not ours to run.
  if (profile.network) return false;
  if (!consistent(profile)) return false;
  if (!aloneInProcess()) return false;
  if (landlockAbi() < 3) return false;
  if (!enterNamespaces()) return false;
  if (!dropCapabilities()) return false;
  return restrict(buildRuleset(profile.read, profile.workspace));
}

bool confineReader(const std::vector<std::string>& read) {
  if (!aloneInProcess()) return false;
  if (landlockAbi() < 3) return false;
  if (!enterNamespaces()) return false;
  if (!dropCapabilities()) return false;
  return restrict(buildRuleset(read, std::string()));
}

}  // namespace sylvarin::sandbox
