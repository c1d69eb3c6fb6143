// The middleware of the service's HTTP server and the server's default error answer.
//
// All of them are stateless between requests and may serve any number of requests at once.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"

namespace http {

// The client's address as the access line names it.
using ClientIP = std::function<std::string(const Request&)>;

// After the rest of the chain has answered, writes one JSON line per request to `fd` through
// base::WriteLines (whole, alone or with the other lines of the thread's batch): time, id,
// remote_ip, host, method, uri, user_agent, status, error, latency, latency_human, bytes_in,
// bytes_out. An error of the chain is answered first (WriteError). remote_ip is what
// `client_ip` says, or without it the connection's peer: headers such as X-Forwarded-For are
// believed only where the caller's `client_ip` says whom to believe.
Middleware AccessLog(int fd, ClientIP client_ip = nullptr);

// Echoes the request's "X-Request-Id" in the response, or sets a new one of 32 random letters
// and digits.
Middleware RequestID();

// For request URIs that do not begin with "/metrics": after the handler, logs at trace level
// "request: <body>" and "response: <body>" (each only when not empty) through the entry of
// `ctx` with the field "func" "http.BodyDump".
Middleware BodyDump(const base::Context& ctx);

// Answers `err` unless the response is already written: the status of StatusOf(err) with the
// body {"message":"<reason phrase>"}.
void WriteError(const base::Error& err, ResponseWriter& w);

}  // namespace http
