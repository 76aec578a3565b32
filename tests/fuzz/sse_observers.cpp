// The reply stream observers over an event stream cut at points the fuzzer
// chooses. Invariants: the outcome does not depend on how the bytes arrive
// (these inputs stay below the line buffer's bound, whose overflow is the one
// place where the cut matters); termination, once seen, stays; the preview
// never grows past its bound; and once it has given up it answers nothing more.
#include "fuzz_support.h"
#include "modelrelay/model_reply_observers.h"
#include "platform/grapheme_count.h"

using namespace sylvarin;

namespace {

struct Outcome {
  bool terminated = false;
  std::optional<QString> preview;  // the last answer the preview gave
  bool gaveUp = false;
};

Outcome observe(const std::vector<QByteArray>& pieces) {
  ModelSSETermination termination;
  ModelReplyPreview preview;
  Outcome outcome;
  for (const QByteArray& piece : pieces) {
    const bool before = termination.terminated();
    termination.feed(piece);
    if (before) fuzz::check(termination.terminated(), "termination was forgotten");
    const std::optional<QString> answer = preview.feed(piece);
    if (!answer) continue;
    fuzz::check(!outcome.gaveUp, "the preview answered after it gave up");
    fuzz::check(graphemeCount(*answer) <= 12'000, "the preview grew past its bound");
    if (answer->isEmpty() && outcome.preview && !outcome.preview->isEmpty()) outcome.gaveUp = true;
    outcome.preview = answer;
  }
  outcome.terminated = termination.terminated();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Chunks input = fuzz::chunks(data, size);
  if (input.payload.size() > 512 * 1024) return 0;
  const Outcome cut = observe(input.pieces);
  const Outcome whole = observe({input.payload});
  fuzz::check(cut.terminated == whole.terminated, "termination depends on how the stream was cut");
  fuzz::check(cut.preview.value_or(QString()) == whole.preview.value_or(QString()),
              "the preview depends on how the stream was cut");
  return 0;
}
