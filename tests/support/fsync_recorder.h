#pragma once

#include <QStringList>

#include <functional>

namespace sylvarin::testing {

// A test program that links fsync_recorder.cpp has fsync(2) and fdatasync(2)
// replaced by a recording pass-through (interposed over the C library's), so
// a test can tell what was flushed, and in which order, while `work` ran:
// each entry is the path of the flushed descriptor, links resolved. Any
// thread's flushes count.
QStringList syncedDuring(const std::function<void()>& work);

// The same, of the flushes made on the calling thread only (the ones that
// would keep a window waiting when it is the main thread).
QStringList syncedHereDuring(const std::function<void()>& work);

}  // namespace sylvarin::testing
