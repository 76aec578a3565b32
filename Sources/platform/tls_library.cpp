#include "platform/tls_library.h"

#include <openssl/crypto.h>

namespace sylvarin {

void keepTlsLibraryThroughExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace sylvarin
