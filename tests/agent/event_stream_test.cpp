// The agent program's own reading of an event stream: line endings, events
// joined from several data lines, comments and bounds.
#include "event_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace sylvarin::testing {
namespace {

// Feeds the pieces to one stream in order and returns the events; `sound` becomes false if one
// feed failed. feed() stands left of && so that pieces after a failure are still fed.
std::vector<QByteArray> read(const std::vector<QByteArray>& pieces, bool* sound = nullptr) {
  voza::EventStream stream;
  std::vector<QByteArray> events;
  bool ok = true;
  for (const QByteArray& piece : pieces) ok = stream.feed(piece, events) && ok;
  if (sound) *sound = ok;
  return events;
}

TEST(EventStream, FramesEventsAsTheStandardDoes) {
  struct Row {
    const char* name;
    std::vector<QByteArray> pieces;
    std::vector<QByteArray> events;
  };
  // Two rows lie close together: a blank line with no data before it gives no event, while a bare
  // "data" line gives one event with empty text.
  const std::vector<Row> rows = {
      {"one event", {"data: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
      {"two events in one piece", {"data: a\n\ndata: b\n\n"}, {"a", "b"}},
      {"an event cut anywhere", {"da", "ta: x", "y\n", "\n"}, {"xy"}},
      {"data lines joined", {"data: a\ndata: b\n\n"}, {"a\nb"}},
      {"CR LF, CR and LF endings", {"data: a\r\n\r\ndata: b\r\rdata: c\n\n"}, {"a", "b", "c"}},
      {"CR LF split between pieces", {"data: a\r", "\n\r", "\n"}, {"a"}},
      {"no space after the colon", {"data:x\n\n"}, {"x"}},
      {"comments and other fields dropped", {": keep-alive\nevent: message\nid: 7\ndata: x\nretry: 5\n\n"}, {"x"}},
      {"a blank line without data is no event", {"\n\n: ping\n\n"}, {}},
      {"an unended event is not dispatched", {"data: x\n"}, {}},
      {"an empty data line", {"data\n\n"}, {""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read(row.pieces), row.events);
  }
}

TEST(EventStream, ALineOverTheBoundBreaksTheStream) {
  bool sound = true;
  // "data: " takes 6 bytes, so the whole line is exactly maximumBytes long; the "y" added below
  // makes it one byte longer.
  const QByteArray atBound(voza::EventStream::maximumBytes - 6, 'x');
  EXPECT_EQ(read({"data: " + atBound, "\n\n"}, &sound), std::vector<QByteArray>{atBound});
  EXPECT_TRUE(sound);
  EXPECT_TRUE(read({"data: " + atBound + "y"}, &sound).empty());
  EXPECT_FALSE(sound);
  // Once broken it stays broken.
  voza::EventStream stream;
  std::vector<QByteArray> events;
  EXPECT_FALSE(stream.feed(QByteArray(voza::EventStream::maximumBytes + 1, 'x'), events));
  // The newline ends the oversized line and a well-formed event follows, yet the feed must fail
  // and yield nothing.
  EXPECT_FALSE(stream.feed("\ndata: a\n\n", events));
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace sylvarin::testing
