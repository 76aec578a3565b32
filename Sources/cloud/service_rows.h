#pragma once

#include "cloud/cloud_record.h"

#include <QJsonValue>
#include <QList>

#include <optional>

namespace sylvarin {

// How a list's rows must be named for the program to address them.
enum class RowId {
  any,      // rows are only read, never addressed by id
  present,  // a non-empty string "id" that no UTF-8 request or file mangles
  uuid,     // a "id" in this system's one UUID spelling
};

// The rows of a list the service sent. Other clients of the service write
// into it, so a row can be anything: a row that is no object, or that lacks
// the id the program addresses it by, is left out, so that one bad row costs
// only itself and never the list or the feature behind it. Lone UTF-16
// surrogates in a reply's texts became U+FFFD where it was read
// (Cloud::replyJson), so that every later reader, writer and strict peer sees
// the same characters; ids were left as they came, and here an id that holds
// one is no id (a replaced id would name another record), while the other ids
// of a kept row become readable too.
struct ServiceRows {
  QList<CloudRecord> rows;
  qsizetype listed = 0;  // the items the list held, those left out included
};

// Nothing when the value is no array: that is a reply the program cannot
// read, not a bad row.
std::optional<ServiceRows> serviceRows(const QJsonValue& list, RowId id);

// The row's id when it satisfies the rule (for `any`, whatever string it is).
bool hasRowId(const QJsonObject& row, RowId id);

}  // namespace sylvarin
