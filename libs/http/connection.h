// Serving one accepted client connection of a Server, plain or over TLS as the server is.
//
// Thread-safety: called on the accepting thread; the connection then lives on the thread of
// the io_context that `socket` belongs to.
#pragma once

#include "http/server_impl.h"

namespace http {

// Serves the connection until it closes; it keeps itself alive meanwhile. `refuse`: answer 503
// and close without reading a request (too many connections).
void ServeConnection(Server::Impl& server, Socket socket, bool refuse);

}  // namespace http
