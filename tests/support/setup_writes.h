#pragma once

#include <utility>

namespace sylvarin::testing {

// Every sync of ours on the GUI thread fails the running case, also one made
// straight from a test body. A test's own setup is not the program at work: a
// fixture writing the files it then reads through the product, a check that
// reads an id the product keeps (and makes it on first read), or a unit test
// of a blocking writer the program only ever calls on a worker. Alive around
// those writes only. What the GUI thread runs from an event meanwhile (a
// nested event loop, a coroutine resumed) is the program at work and stays
// reported.
class SetupWrites {
 public:
  SetupWrites();
  ~SetupWrites();
  SetupWrites(const SetupWrites&) = delete;
  SetupWrites& operator=(const SetupWrites&) = delete;

  // The same for one write: SetupWrites::around([&] { ... }) returns what it
  // returns.
  template <typename Write>
  static decltype(auto) around(Write&& write) {
    const SetupWrites setup;
    return std::forward<Write>(write)();
  }

  // Whether a sync made now, on this thread, is a test's setup write.
  static bool covers();
};

}  // namespace sylvarin::testing
