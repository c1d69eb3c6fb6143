// TLS for the server's connections: the context made from TlsOptions, and what a finished
// handshake tells about the client.
//
// Thread-safety: plain functions. A context is set up once and then only used to make
// sessions, from any thread.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "http/message.h"
#include "http/server.h"

namespace http {

// A server context with the certificate, key and client authorities of `options` and the
// protocol settings of TlsOptions. Fails, naming the file, when a file cannot be read or holds
// no usable certificate or key, when the key file is open to its group or others, or when the
// key does not match the certificate. Key material never appears in an error.
base::Result<boost::asio::ssl::context> NewTlsContext(const TlsOptions& options);

// What the finished handshake of `ssl` proved about the client.
std::shared_ptr<const TlsPeer> TlsPeerOf(SSL* ssl);

}  // namespace http
