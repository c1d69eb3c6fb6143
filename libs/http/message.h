// The request and response objects that HTTP handlers and middleware work on.
//
// A Request is filled by the server before the handler chain runs and is not changed by it,
// except that middleware may read the body. A ResponseWriter collects one complete response
// (status, headers, body) that the server sends after the chain returns; nothing is streamed.
//
// Thread-safety: both belong to the one request being served, on its connection's I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"
#include "base/url.h"

namespace http {

// Header fields in their order of arrival; names compare without regard to letter case.
class Headers {
 public:
  // The first value of the field, empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one field.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  // Room for `n` fields, so that adding them moves none.
  void Reserve(size_t n) { fields_.reserve(n); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// What the TLS handshake of a connection established about its client, the same for every
// request of the connection.
struct TlsPeer {
  // The client presented a certificate that verified against the server's client authorities.
  // Only then are the fields below filled.
  bool verified = false;
  // The certificate's subject in RFC 2253 form, most specific first ("CN=partner-1,O=Bank").
  std::string subject;
  // The DNS names, e-mail addresses and URIs among its subject alternative names, as written.
  std::vector<std::string> sans;
};

struct Request {
  // Cancelled when the client closes the connection or the server stops.
  base::Context ctx;
  std::string method;
  // The request target as received ("/ParkingCheck?pretty").
  std::string target;
  // The decoded path and the undecoded query of the target.
  std::string path;
  std::string raw_query;
  // The query's pairs; pairs with malformed escapes are left out.
  base::Query query;
  Headers headers;
  std::string body;
  // "ip:port" of the peer.
  std::string remote_address;
  // The connection's TLS facts; null when it speaks plain HTTP.
  std::shared_ptr<const TlsPeer> tls;
  // The size the client announced in Content-Length, 0 without one.
  uint64_t content_length = 0;
  // The path of the route that serves it, as the route was added; empty when none was found
  // (the server's own 404, 405, 413 and 503 answers). Lives as long as the server.
  std::string_view route;
};

// The peer's address without its port: "ip" of "ip:port", "v6" of "[v6]:port".
std::string_view PeerIP(const Request& request);

class ResponseWriter {
 public:
  // `pretty`: the request asked for indented JSON and XML bodies.
  // Room for the fields most answers carry: its type, its request id and one more.
  explicit ResponseWriter(bool pretty = false) : pretty_(pretty) { headers_.Reserve(3); }

  int status() const { return status_; }
  void SetStatus(int status) { status_ = status; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  // Appends to the body; the response counts as written from the first call on.
  void Write(std::string_view data);
  const std::string& body() const { return body_; }
  // True once a handler wrote a status and body through one of the writers or Write.
  bool committed() const { return committed_; }
  void Commit() { committed_ = true; }

  // True when JSON and XML bodies are to be indented by two blanks per level.
  bool pretty() const { return pretty_; }

  // `json` is one JSON text; it is re-indented when the request asked for `pretty`. Fails
  // (writing nothing) when the text is not JSON.
  base::Error JSON(int status, std::string_view json);
  // `document` is an encoded XML document without declaration, already indented by the
  // caller when pretty() holds.
  base::Error XML(int status, std::string_view document);
  base::Error Text(int status, std::string_view content_type, std::string_view body);

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  bool committed_ = false;
  bool pretty_ = false;
};

// A handler answers through the writer. It is a coroutine on the connection's I/O thread: what
// it waits for (another service, the disk) it awaits, and it resumes on that thread. It returns
// an error only when it could not produce its answer; the server then answers with the error's
// status (see errors.h) or 500. The request and the writer stay valid until it returns. The
// server keeps each handler (and each middleware's) for its own life, so a handler that is a
// lambda may be a coroutine that reads its captures.
using Handler = std::function<base::Async<base::Error>(Request&, ResponseWriter&)>;
// A middleware wraps the rest of the chain.
using Middleware = std::function<Handler(Handler next)>;

}  // namespace http
