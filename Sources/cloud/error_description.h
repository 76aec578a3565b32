#pragma once

#include <QString>

#include <exception>

namespace sylvarin {

// The sentence an error carries, for the status lines and alerts that show a
// failure: each error type's own description, another exception's what(),
// and a fixed sentence for anything else.
QString describeError(const std::exception_ptr& error);

}  // namespace sylvarin
