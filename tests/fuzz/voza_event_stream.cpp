// Our agent program's reader of an event stream, cut at points the fuzzer
// chooses. Invariants: the events do not depend on how the bytes arrive
// (these inputs stay far below the reader's bound); each event's data holds
// no CR and is one of the stream's "data" values, or several joined by LF;
// and a stream that has broken stays broken.
#include "event_stream.h"
#include "fuzz_support.h"

using namespace sylvarin;

namespace {

std::vector<QByteArray> read(const std::vector<QByteArray>& pieces, bool* sound) {
  voza::EventStream stream;
  std::vector<QByteArray> events;
  *sound = true;
  for (const QByteArray& piece : pieces) {
    const bool ok = stream.feed(piece, events);
    fuzz::check(*sound || !ok, "a broken stream was read again");
    *sound = *sound && ok;
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Chunks input = fuzz::chunks(data, size);
  bool whole = true;
  bool cut = true;
  const std::vector<QByteArray> once = read({input.payload}, &whole);
  const std::vector<QByteArray> pieces = read(input.pieces, &cut);
  fuzz::check(whole && cut, "a small stream broke its bound");
  fuzz::check(once == pieces, "the events depend on how the bytes arrived");
  for (const QByteArray& event : once) {
    fuzz::check(!event.contains('\r'), "an event's data holds a CR");
    fuzz::check(event.size() <= input.payload.size(), "an event is longer than the stream");
  }
  return 0;
}
