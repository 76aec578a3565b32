// The executor's reading of a claim reply (any JSON object as the service's
// structured answer), and the next claim time it derives. Invariants: a
// verified claim carries a canonical-shaped UUID id (hexadecimal digits and
// hyphens only, so it can go into a request path as it is) and a lease of 64
// hexadecimal digits; a mail review targets exactly this worker and
// connection; "no work" has one of the service's reasons; and the next claim
// is never sooner than 25 s nor later than a year, whatever the time given.
#include "cloud/query_path.h"
#include "execution/voza_executor_rules.h"
#include "fuzz_support.h"

#include <QJsonDocument>
#include <QSet>

#include <cstring>

using namespace sylvarin;
using namespace sylvarin::VozaExecutorRules;

namespace {

bool onlyOf(const QString& text, const char* allowed) {
  for (const QChar c : text)
    if (c.unicode() > 0x7f || !std::strchr(allowed, char(c.unicode()))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QJsonDocument document = QJsonDocument::fromJson(fuzz::bytes(data, size));
  if (!document.isObject()) return 0;
  const QString worker = QStringLiteral("0b7e2a4c-1d3f-4e5a-8b6c-7d8e9f0a1b2c");
  const QString connection = QStringLiteral("c0ffee00-1d3f-4e5a-8b6c-7d8e9f0a1b2c");
  const ClaimAnswer answer = classifyClaim(document.object(), worker, connection);
  switch (answer.kind) {
    case ClaimAnswer::Kind::invalid:
      return 0;
    case ClaimAnswer::Kind::noWork: {
      static const QSet<QString> reasons = {QStringLiteral("empty"), QStringLiteral("worker_busy"),
                                            QStringLiteral("worker_pause"), QStringLiteral("concurrency_limit")};
      fuzz::check(reasons.contains(answer.reason), "no work for a reason the service does not give");
      fuzz::check(!answer.serverPause || answer.reason == QStringLiteral("worker_pause"), "a pause for another reason");
      const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
      for (const auto wall : {std::chrono::system_clock::time_point(), std::chrono::system_clock::now(),
                              std::chrono::system_clock::time_point::max()}) {
        const auto next = nextClaimDeadline(now, wall, answer.nextClaimAt);
        fuzz::check(next >= now + std::chrono::seconds(25) && next <= now + std::chrono::hours(24 * 366),
                    "the next claim is sooner than 25 s or later than a year");
      }
      return 0;
    }
    case ClaimAnswer::Kind::work:
      break;
  }
  if (!answer.error.isEmpty()) return 0;
  fuzz::check(answer.id.size() == 36 && onlyOf(answer.id, "0123456789abcdefABCDEF-") &&
                  pathSegment(answer.id) == answer.id,
              "a verified claim's id is no UUID text");
  fuzz::check(answer.lease.size() == 64 && onlyOf(answer.lease, "0123456789abcdefABCDEF"),
              "a verified claim's lease is not 64 hexadecimal digits");
  if (answer.policy.kind == VezivudExecutionPolicy::Kind::mailReview) {
    const QJsonObject target = answer.context.value(QStringLiteral("native_execution")).toObject();
    fuzz::check(target.value(QStringLiteral("worker_id")).toString() == worker &&
                    target.value(QStringLiteral("connection_id")).toString() == connection,
                "a mail review for another worker or connection");
  }
  return 0;
}
