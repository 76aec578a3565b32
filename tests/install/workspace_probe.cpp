// A probe for the install test: copied into an install tree's bin/ beside the
// program, it answers as the installed program would whether a workspace
// folder is allowed, from its own location: "accepted", or "refused: " and
// the owner-facing text.
#include "cloud/sylvarin_error.h"
#include "workspace/workspace_locations.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: sylvarin-workspace-probe FOLDER\n", stderr);
    return 2;
  }
  try {
    sylvarin::WorkspaceLocations::validate(QString::fromLocal8Bit(argv[1]));
  } catch (const sylvarin::SylvarinError& error) {
    std::printf("refused: %s\n", error.what());
    return 1;
  }
  std::puts("accepted");
  return 0;
}
