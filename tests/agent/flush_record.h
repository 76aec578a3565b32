#pragma once

#include <QStringList>

namespace sylvarin::testing {

// Every fsync this test program makes, anywhere, goes through a recorder
// that notes the path of the descriptor and then flushes it as asked.
QStringList flushedPaths();
void forgetFlushes();

}  // namespace sylvarin::testing
