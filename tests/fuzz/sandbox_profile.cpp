// The sandbox helper's profile reader over arbitrary text. Invariant: it
// accepts a text only if the application's generator writes exactly that text
// from what was read (a round trip through the generator), and the read
// folders are the system folders, the workspace and the runtime, in order.
#include "fuzz_support.h"
#include "sandbox_profile.h"
#include "workspace/sandbox_profile_text.h"
#include "workspace/workspace_command_policy.h"

using namespace sylvarin;

namespace {

QStringList texts(const std::vector<std::string>& paths) {
  QStringList out;
  for (const std::string& path : paths) out.append(QString::fromStdString(path));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<sandbox::SandboxProfile> profile = sandbox::parseSandboxProfile(text);
  if (!profile) return 0;
  std::vector<std::string> expectedRead(SandboxProfileText::systemRead.begin(), SandboxProfileText::systemRead.end());
  expectedRead.push_back(profile->workspace);
  expectedRead.push_back(profile->runtime);
  fuzz::check(profile->read == expectedRead, "the read folders are not the system folders, workspace and runtime");
  const QString written = WorkspaceCommandPolicy::profileText(
      QString::fromStdString(profile->workspace), QString::fromStdString(profile->runtime),
      texts(profile->protectedPaths), texts(profile->readOnly), profile->network);
  fuzz::check(written.toStdString() == text, "the reader accepted a text the generator does not write");
  return 0;
}
