#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sylvarin::sandbox {

// A workspace command's profile, as the application writes it. Paths are the
// decoded strings, absolute and free of NUL.
struct SandboxProfile {
  std::vector<std::string> read;  // the system folders, the workspace, the node runtime
  std::string workspace;
  std::string runtime;
  std::vector<std::string> protectedPaths;
  std::vector<std::string> readOnly;
  bool network = false;
};

// Accepts exactly the text the application's generator writes and nothing
// else: every fixed piece byte for byte, every path a strict JSON string.
std::optional<SandboxProfile> parseSandboxProfile(std::string_view text);

// Decodes one JSON string literal at the front of `text` and advances past
// it: strict (only JSON escapes, no raw control character, valid UTF-8, no
// lone surrogate) and only in the one form the application's writer gives
// that string.
std::optional<std::string> takeJsonString(std::string_view& text);

// Equal, or one inside the other ("/" contains everything).
bool pathsOverlap(std::string_view a, std::string_view b);

}  // namespace sylvarin::sandbox
