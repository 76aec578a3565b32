#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sylvarin::testing {

// Paths of the programs under test, from the build.
std::string helperProgram(const char* name);  // "runtime-launcher", "mcp-proxy", ...
std::string probeProgram();

struct SpawnOptions {
  int in = -1;   // descriptor for the child's standard input; -1: /dev/null
  int out = -1;  // -1: /dev/null
  int err = -1;  // -1: /dev/null
  bool blockStopSignals = false;  // start with SIGTERM, SIGINT and SIGHUP blocked
  bool keepDescriptors = false;   // keep every other inherited descriptor open
  int fd3 = -1;                   // descriptor to hand over as descriptor 3
};

// fork + execv of argv[0]; the child closes everything but 0-2 unless told otherwise.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Blocking waitpid for that pid; returns the raw status (or -1).
int waitStatus(pid_t pid);

// Runs argv to its end and returns the raw status.
int run(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Runs argv with the given standard input and collects its standard output.
int runCapture(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               std::string* error = nullptr, int fd3 = -1);

std::string readFile(const std::string& path);
bool exists(const std::string& path);

// Waits (polling) until the file has at least one line; false after a long bound.
bool waitForLine(const std::string& path);

// Makes this process the reaper of orphaned descendants, so that tests can
// collect the launchers' children after the launchers are gone.
void becomeSubreaper();

// A fresh directory (under the test's private home).
std::string privateDirectory(const char* prefix);

}  // namespace sylvarin::testing
