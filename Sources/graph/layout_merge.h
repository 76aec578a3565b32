#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <optional>

namespace sylvarin::LayoutMerge {

struct Result {
  QJsonObject layout;
  QStringList conflicts;  // dotted paths, sorted ascending
};

// Two JSON values, either possibly absent: numbers by value (3 equals 3.0),
// a Boolean never equals a number, null equals only null, arrays in order,
// objects by key set and values. Absent equals only absent.
bool equal(const std::optional<QJsonValue>& a, const std::optional<QJsonValue>& b);

// Three-way merge of arrangement layouts. A side that kept the base value
// takes the other side's value (a removal included); objects changed on both
// sides merge key by key; anything else changed on both sides differently
// keeps the local value and is reported at its dotted path ("positions.A.x";
// keys are not escaped).
Result merge(const QJsonObject& base, const QJsonObject& local, const QJsonObject& remote);

}  // namespace sylvarin::LayoutMerge
