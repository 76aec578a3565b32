// The ACP transport's intake of the agent's standard output: reads cut at
// points the fuzzer chooses become lines, each line is judged, and every
// response completes a call (ids 1 to 3 wait, for initialize, authenticate
// and session/prompt). The buffer bound is small here (4 KiB, flag 1 lifts it
// to the transport's own) so that oversize partial lines are reached.
// Invariants: the lines and what stays buffered are exactly the bytes read;
// a request has a string method and a string or integer id; a response has
// an integer id; a call completes with a value or an error, never both; and
// the provider's key, which the agent knows, never survives in a text that is
// handed on: neither in a delivered message's values nor in an error's text.
#include "agent/voza_acp_lines.h"
#include "agent/voza_acp_transport.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "fuzz_support.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QJsonArray>

using namespace sylvarin;
using VozaACPLines::Message;

namespace {

const QString secret = QStringLiteral("sk-SECRET");

bool carriesSecret(const QJsonValue& value) {
  if (value.isString()) return value.toString().contains(secret);
  if (value.isArray()) {
    for (const QJsonValue& item : value.toArray())
      if (carriesSecret(item)) return true;
  }
  if (value.isObject()) {
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it)
      if (carriesSecret(it.value())) return true;
  }
  return false;
}

void judge(const QByteArray& line) {
  fuzz::check(!line.contains('\n'), "a line holds a line feed");
  const Message message = VozaACPLines::classify(line);
  switch (message.kind) {
    case Message::Kind::invalid:
      return;
    case Message::Kind::request:
      fuzz::check(message.object.value(QStringLiteral("method")).isString() &&
                      (message.id.isString() || vezivudInteger(message.id)),
                  "a request without a string method and a string or integer id");
      break;
    case Message::Kind::notification:
      fuzz::check(message.object.value(QStringLiteral("method")).isString() &&
                      !message.object.contains(QStringLiteral("id")),
                  "a notification with an id or without a method");
      break;
    case Message::Kind::response: {
      fuzz::check(vezivudInteger(message.object.value(QStringLiteral("id"))) == message.responseId,
                  "a response whose id is not its integer id");
      static const QString methods[] = {QStringLiteral("initialize"), QStringLiteral("authenticate"),
                                        QStringLiteral("session/prompt")};
      const VozaACPLines::Answer answer =
          VozaACPLines::answer(message.object, methods[std::uint64_t(message.responseId) % 3], secret,
                               VozaACPTransport::maximumErrorCharacters);
      if (!answer.error) return;
      fuzz::check(answer.value.isEmpty(), "a call completed with both a value and an error");
      try {
        std::rethrow_exception(answer.error);
      } catch (const SylvarinError& error) {
        fuzz::check(!error.description().contains(secret), "an error's text carries the key");
      } catch (const VozaError&) {
      }
      return;
    }
  }
  fuzz::check(!carriesSecret(VozaACPLines::redacted(message.object, secret)), "a delivered message carries the key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Chunks input = fuzz::chunks(data, size);
  const qint64 limit = (input.flags & 1) ? VozaACPTransport::maximumBuffer : 4096;
  QByteArray buffer;
  QByteArray taken;
  for (const QByteArray& piece : input.pieces) {
    QList<QByteArray> lines;
    const QByteArray before = buffer;
    if (!VozaACPLines::take(buffer, piece, limit, lines)) {
      fuzz::check(before.size() + piece.size() > limit && buffer == before && lines.isEmpty(),
                  "a refused read changed the buffer or was within the bound");
      return 0;
    }
    fuzz::check(buffer.size() <= limit && !buffer.contains('\n'), "the buffer keeps a whole line or passed its bound");
    for (const QByteArray& line : lines) {
      taken += line + '\n';
      judge(line);
    }
    fuzz::check(taken + buffer == input.payload.left(taken.size() + buffer.size()),
                "the lines and the buffer are not the bytes read");
  }
  return 0;
}
