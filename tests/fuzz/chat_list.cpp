// The chat list reader (Conversations::readHistoryPage) over one page body.
// Invariants: it either fails with its error types or returns only object
// rows whose "id" is a UUID, no more rows than the page listed; and the rows
// it keeps are the same when the page is read again.
#include "fuzz_support.h"

#include "chat/conversations.h"
#include "cloud/json_error.h"
#include "cloud/sylvarin_error.h"
#include "platform/strict_uuid.h"

using namespace sylvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray body = fuzz::bytes(data, size);
  try {
    const Conversations::HistoryPage page = Conversations::readHistoryPage(body);
    fuzz::check(page.rows.size() <= page.listed, "no more rows than listed");
    for (const QJsonObject& row : page.rows) {
      const QJsonValue id = row.value(QStringLiteral("id"));
      fuzz::check(id.isString() && parseStrictUuid(id.toString().toLower()).has_value(), "a UUID id");
    }
    fuzz::check(Conversations::readHistoryPage(body).rows == page.rows, "the same rows again");
  } catch (const SylvarinError&) {
  } catch (const JsonError&) {
  }
  return 0;
}
