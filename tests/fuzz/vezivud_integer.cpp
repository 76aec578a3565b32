// The program-wide integer rule over every JSON value the parser makes of the
// input (the input is read as the one element of an array, so any value,
// numbers above all, can be given bare). Invariant: an integer is answered
// exactly when the parsed value is a number with an integral value of
// magnitude at most 2^53 - 1, and the answer is that value.
#include "fuzz_support.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>

#include <cmath>

using namespace sylvarin;

namespace {

constexpr std::int64_t limit = 9007199254740991;

void judge(const QJsonValue& value) {
  const std::optional<std::int64_t> n = vezivudInteger(value);
  fuzz::check(vezivudInteger(std::optional<QJsonValue>(value)) == n, "the two forms disagree");
  if (!value.isDouble()) {
    fuzz::check(!n, "a value that is no number was read as an integer");
    return;
  }
  const QVariant variant = value.toVariant();
  bool integral = false;
  std::int64_t exact = 0;
  if (variant.typeId() == QMetaType::LongLong) {
    exact = variant.toLongLong();
    integral = exact >= -limit && exact <= limit;
  } else {
    const double d = value.toDouble();
    integral = std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= double(limit);
    if (integral) exact = std::int64_t(d);
  }
  fuzz::check(n.has_value() == integral, "the integer rule judged a number wrongly");
  if (n) fuzz::check(*n == exact, "the integer read is not the number's value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QJsonDocument document = QJsonDocument::fromJson("[" + fuzz::bytes(data, size) + "]");
  for (const QJsonValue& value : document.array()) judge(value);
  judge(QJsonValue());
  return 0;
}
