#pragma once

#include <QByteArray>

namespace sylvarin {

// Bytes from the kernel's cryptographic random source (getrandom). The kernel
// does not fail this call once its pool is initialised; if it ever does, this
// throws std::system_error rather than return weak bytes.
QByteArray secureRandomBytes(qsizetype count);

}  // namespace sylvarin
