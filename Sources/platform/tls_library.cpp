#include "platform/tls_library.h"

#include <openssl/crypto.h>

namespace sylvarin {

void keepTlsLibraryThroughExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

namespace {

// A call in main comes too late for a program that reads a certificate or
// makes a request before it reaches the code that calls this; run before any
// main instead, in every program that links this file.
[[maybe_unused]] const bool keptBeforeMain = (keepTlsLibraryThroughExit(), true);

}  // namespace

}  // namespace sylvarin
