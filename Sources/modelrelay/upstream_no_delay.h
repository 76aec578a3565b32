#pragma once

#include <QtGlobal>

namespace sylvarin {

// Qt's HTTP client leaves Nagle's algorithm on for its connections and has no
// setting to change it. On a reused connection a request's last segment then
// waits for the service's delayed acknowledgement (about 40 ms) before it is
// sent, and every model request starts that much later. This turns the
// algorithm off (TCP_NODELAY) on every TCP connection of this process to
// `port`, found through the process's descriptor table; a connection that has
// it already is left alone. Sending each write at once changes nothing of what
// is sent. Returns how many connections it changed.
int disableNagleOnConnectionsTo(quint16 port);

}  // namespace sylvarin
