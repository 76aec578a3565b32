// sylvarin-sandbox -p PROFILE PROGRAM [ARGS...]
//
// Runs PROGRAM with ARGS under a workspace command's sandbox profile. Every
// restriction is put on this very process and then PROGRAM replaces it: no
// extra process, so whoever started the sandbox sees the program's own pid,
// exit status and signal. Prints nothing; a malformed command line, a profile
// that is not exactly the application's grammar, any failure to set up the
// confinement, and a program that cannot be started all exit 125 with nothing
// run.
#include "sandbox_confinement.h"
#include "sandbox_profile.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

extern char** environ;

namespace {

constexpr int setupFailure = 125;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "-p") != 0) return setupFailure;
  const std::optional<sylvarin::sandbox::SandboxProfile> profile =
      sylvarin::sandbox::parseSandboxProfile(std::string_view(argv[2]));
  if (!profile) return setupFailure;

  // The program is named by its path; nothing is searched for.
  const char* program = argv[3];
  if (program[0] != '/') return setupFailure;

  if (!sylvarin::sandbox::confine(*profile)) return setupFailure;
  ::execve(program, argv + 3, environ);
  return setupFailure;
}
