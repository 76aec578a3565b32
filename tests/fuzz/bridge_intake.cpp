// The model bridge's request intake over raw request bytes as they arrive in
// reads cut at points the fuzzer chooses (flag 1: the last read ends the
// stream, flag 2: it fails). Invariants: a forwarded request is exactly one
// head, of at most the head limit and ending at its first empty line, checked
// against the session's port and key, and a body of exactly its declared
// length; a rejection is 400 or 401; nothing is decided after the first
// decision.
#include "fuzz_support.h"
#include "modelrelay/model_bridge_core.h"

using namespace sylvarin;
using namespace sylvarin::ModelBridgeIntake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Chunks input = fuzz::chunks(data, size);
  const quint16 port = 8123;
  const QString key = QStringLiteral("k-0123");
  QByteArray bytes;
  std::optional<ModelBridgeRequest> request;
  for (std::size_t i = 0; i < input.pieces.size(); ++i) {
    const bool last = i + 1 == input.pieces.size();
    bytes.append(input.pieces[i]);
    const Step next = step(bytes, request, last && (input.flags & 1), last && (input.flags & 2), port, key);
    switch (next.action) {
      case Step::Action::wait:
        continue;
      case Step::Action::reject:
        fuzz::check(next.status == 400 || next.status == 401, "a rejection with another status");
        return 0;
      case Step::Action::cancel:
        fuzz::check(last && (input.flags & 1), "a cancel before the stream ended");
        return 0;
      case Step::Action::forward: {
        fuzz::check(request.has_value(), "a forward without a request");
        const QByteArray head = bytes.left(request->headerSize);
        fuzz::check(request->headerSize <= headLimit && head.endsWith("\r\n\r\n") &&
                        head.indexOf("\r\n\r\n") == head.size() - 4,
                    "a forwarded head does not end at its first empty line");
        fuzz::check(bytes.size() - request->headerSize == request->size, "a forwarded body is not its declared length");
        fuzz::check(request->size <= bodyLimit, "a forwarded body over the limit");
        const bool get = request->method == u"GET" && request->path == u"/v1/models" && request->size == 0;
        const bool post = request->method == u"POST" && request->path == u"/v1/chat/completions" && request->size > 0;
        fuzz::check(get || post, "a forwarded request of another kind");
        fuzz::check(head.contains("Bearer k-0123") && head.contains("127.0.0.1:8123"),
                    "a forwarded request without the session's key or host");
        fuzz::check(!(input.flags & 2) || !last, "a forward after a failed read");
        return 0;
      }
    }
  }
  return 0;
}
